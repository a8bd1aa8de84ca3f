// The SMTP check against aiosmtpd (a real SMTP server) and scripted peers for what a real
// server rarely does: a refusing greeting, replies cut into pieces, silence.
#include "probes/smtp.h"

#include <gtest/gtest.h>

#include <string>

#include "support/service_peers.h"
#include "support/test_support.h"

namespace jov {
namespace {


TEST(SmtpCodec, ReadsCodesAndFindsTheEndOfAReply) {
    EXPECT_EQ(SmtpReplyCode("250-first"), 250);
    EXPECT_EQ(SmtpReplyCode("250 last"), 250);
    EXPECT_EQ(SmtpReplyCode("25"), 0);
    EXPECT_EQ(SmtpReplyCode("2x0 odd"), 0);

    struct Case {
        const char* reply;
        bool complete;
        size_t length;
    } cases[] = {
        {"220 ready\r\n", true, 11},
        {"220 ready", false, 0},
        {"220-one\r\n220-two\r\n", false, 0},
        {"220-one\r\n220 two\r\n250 next\r\n", true, 18},
        {"250\r\n", true, 5},
        {"22", false, 0},
    };
    for (const auto& c : cases) {
        size_t length = 0;
        EXPECT_EQ(SmtpReplyComplete(c.reply, length), c.complete) << c.reply;
        if (c.complete) {
            EXPECT_EQ(length, c.length) << c.reply;
        }
    }
    EXPECT_TRUE(SmtpAddressIsSafe("user@example.org"));
    EXPECT_FALSE(SmtpAddressIsSafe("user@example.org\rRSET"));
}

using jovtest::SmtpPeer;

TEST(SmtpCheck, RealServerGreetsAndVerifies) {
    SmtpPeer peer("aiosmtpd");
    ASSERT_TRUE(peer.Ok()) << peer.Error();
    struct Case {
        const char* address;
        int32_t result;
    } cases[] = {
        {"", kSmtpGreeted},
        {"known@example.org", kSmtpVerified},
        {"nobody@example.org", kSmtpRefused},      // 550
        {"someone@example.org", kSmtpRefused},     // 252: cannot verify
    };
    for (const auto& c : cases)
        EXPECT_EQ(CheckSmtpServer("127.0.0.1", peer.Port(), 5000, c.address, false), c.result)
            << c.address;
}

TEST(SmtpCheck, ScriptedServers) {
    struct Case {
        const char* mode;
        const char* address;
        int32_t result;
        bool quits;  // QUIT reaches the server
    } cases[] = {
        // Every reply arrives in pieces, one cut inside its code.
        {"split", "known@example.org", kSmtpVerified, true},
        // The rest of a greeting read after HELO is skipped once, not twice.
        {"twogreetings", "", kSmtpGreeted, true},
        {"threegreetings", "", kSmtpRefused, true},
        // A refusing greeting ends the dialogue: nothing is sent.
        {"greet554", "known@example.org", kSmtpRefused, false},
    };
    for (const auto& c : cases) {
        SmtpPeer peer(c.mode);
        ASSERT_TRUE(peer.Ok()) << peer.Error();
        EXPECT_EQ(CheckSmtpServer("127.0.0.1", peer.Port(), 5000, c.address, false), c.result)
            << c.mode;
        if (c.quits) {
            EXPECT_TRUE(jovtest::WaitFor([&] { return peer.Log().find("GOT QUIT") != std::string::npos; }))
                << c.mode << ": " << peer.Log();
        } else {
            EXPECT_EQ(peer.Log().find("GOT "), std::string::npos) << c.mode << ": " << peer.Log();
        }
    }
}

TEST(SmtpCheck, SilenceRefusalAndUnknownHosts) {
    SmtpPeer silent("silent");
    ASSERT_TRUE(silent.Ok()) << silent.Error();
    EXPECT_EQ(CheckSmtpServer("127.0.0.1", silent.Port(), 300, "", false), kSmtpConnectionFailed);
    // A greeting that stops half-way is no greeting: the time limit ends the wait.
    SmtpPeer unended("unended");
    ASSERT_TRUE(unended.Ok()) << unended.Error();
    EXPECT_EQ(CheckSmtpServer("127.0.0.1", unended.Port(), 300, "", false), kSmtpConnectionFailed);
    // A reply that never ends is read up to 64 KiB and taken by its code: the greeting 220,
    // then 220 twice more for HELO, which is a refusal.
    SmtpPeer endless("endless");
    ASSERT_TRUE(endless.Ok()) << endless.Error();
    EXPECT_EQ(CheckSmtpServer("127.0.0.1", endless.Port(), 5000, "", false), kSmtpRefused);

    // A port nobody listens on: the refusal surfaces at the first read.
    const uint16_t closed = jovtest::FreeLoopbackPort(jovtest::PeerProto::Tcp);
    EXPECT_EQ(CheckSmtpServer("127.0.0.1", closed, 2000, "", false), kSmtpConnectionFailed);
    EXPECT_EQ(CheckSmtpServer("no-such-host.invalid", 25, 2000, "", false), kSmtpNotResolved);
    // An address that would smuggle a second command is never sent.
    EXPECT_EQ(CheckSmtpServer("127.0.0.1", closed, 2000, "a@b\r\nRSET", false), kSmtpOtherFailure);
}

}  // namespace
}  // namespace jov
