// The RADIUS client: password hiding and the Access-Request against known bytes (RFC 2865
// section 7.1 and digests computed apart from the agent), the answer check, and the whole
// exchange against freeradius, a misbehaving scripted server and radclient's own packet.
#include "probes/radius.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/sync_socket.h"
#include "support/daemon_peer.h"
#include "support/service_peers.h"
#include "support/run_program.h"
#include "support/test_support.h"

namespace jov {
namespace {

using jovtest::DaemonPeer;
using jovtest::Hex;
using jovtest::Unhex;

// RFC 2865 section 7.1: secret, request authenticator and the hidden "arctangent".
constexpr char kRfcSecret[] = "xyzzy5461";
// The sixteen-byte request authenticator written as 32 hex digits; RfcAuthenticator turns it into
// the binary array the codec takes.
constexpr char kRfcAuthenticator[] = "0F403F9473978057BD83D5CB98F4227A";

// Decodes the hex and copies as many bytes as the authenticator array holds into a
// zero-initialised one.
TRadiusAuthenticator RfcAuthenticator() {
    TRadiusAuthenticator a{};
    const std::string bytes = Unhex(kRfcAuthenticator);
    std::memcpy(a.data(), bytes.data(), a.size());
    return a;
}

// A random source that hands out the given bytes in turn.
RandomSource FixedRandom(std::string bytes) {
    // The mutable lambda owns its copy of the bytes and a position that advances with every byte
    // handed out, wrapping to the start once all are used, so each draw continues where the last
    // one stopped.
    return [bytes, at = size_t{0}](uint8_t* dst, size_t len) mutable {
        for (size_t i = 0; i < len; ++i) dst[i] = static_cast<uint8_t>(bytes[at++ % bytes.size()]);
    };
}

// Passwords are padded with zeros to a multiple of 16 bytes, so "arctangent" (10 bytes) and
// "0123456789abcdef" (16) hide to one 16-byte block and the 17-byte one to two; the expected hex
// was computed apart from the agent.
TEST(RadiusCodec, HidesPasswordsBlockByBlock) {
    struct Case {
        const char* password;
        const char* hidden;
    } cases[] = {
        {"arctangent", "0DBE708D93D413CE3196E43F782A0AEE"},
        // Empty: one block of zeros, so the mask itself.
        {"", "6CCC13F9F2BA74AB5FE2E43F782A0AEE"},
        {"0123456789abcdef", "5CFD21CAC68F429C67DB855D1B4E6F88"},
        // 17 bytes: a second block hides "g" and 15 zeros under MD5(secret + first block).
        {"0123456789abcdefg",
         "5CFD21CAC68F429C67DB855D1B4E6F88A5D4009C1713827BF27E710FCB3F96B4"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Hex(RadiusHidePassword(c.password, kRfcSecret, RfcAuthenticator())), c.hidden)
            << c.password;
}

TEST(RadiusCodec, BuildsTheAccessRequestFromFixedRandomness) {
    // The first drawn byte, 0x2A, becomes the identifier and the next sixteen the authenticator,
    // so the packet can match the RFC bytes exactly.
    TRadiusClient client(FixedRandom(Unhex(std::string("2A") + kRfcAuthenticator)));
    const std::string packet =
        BuildAccessRequest(client, "nemo", "arctangent", kRfcSecret, inet_addr("192.168.1.16"));
    // Length 0x32 is 50: a 20-byte header, User-Name 2 + 4 for "nemo", User-Password 2 + 16 for
    // "arctangent" padded from 10 bytes, and NAS-IP-Address 2 + 4.
    EXPECT_EQ(Hex(packet), std::string("012A0032") + kRfcAuthenticator +
                               "01066E656D6F"                             // User-Name
                               "027C886D56AF3720D11141ACA49E03528868"     // User-Password
                               "0406C0A80110");                           // NAS-IP-Address
    EXPECT_EQ(client.Identifier(), 0x2A);
}

TEST(RadiusCodec, EveryPacketDrawsFreshRandomness) {
    TRadiusClient client;
    const std::string a = BuildAccessRequest(client, "u", "p", "s", 0);
    const std::string b = BuildAccessRequest(client, "u", "p", "s", 0);
    // Byte 1 is the identifier and bytes 4 to 19 the authenticator; two requests with equal
    // contents are expected to differ there.
    EXPECT_NE(a.substr(1, 1) + a.substr(4, 16), b.substr(1, 1) + b.substr(4, 16));
}

// Each limit is checked on its own: values exactly at the limits give an empty text, and one byte
// more on any value names that value and its limit.
TEST(RadiusCodec, RefusesValuesAboveTheirLimits) {
    EXPECT_EQ(RadiusLimitError(std::string(253, 'u'), std::string(128, 'p'),
                               std::string(113, 's')),
              "");
    EXPECT_EQ(RadiusLimitError(std::string(254, 'u'), "", ""), "User name longer than 253 bytes");
    EXPECT_EQ(RadiusLimitError("", std::string(129, 'p'), ""), "Password longer than 128 bytes");
    EXPECT_EQ(RadiusLimitError("", "", std::string(114, 's')),
              "Shared secret longer than 113 bytes");
    TRadiusClient client;
    // An over-long password makes BuildAccessRequest throw ERadiusException instead of returning a
    // packet.
    EXPECT_THROW(BuildAccessRequest(client, "u", std::string(129, 'p'), "s", 0), ERadiusException);
    // The longest values still make a packet that a server can parse.
    const std::string packet = BuildAccessRequest(client, std::string(253, 'u'),
                                                  std::string(128, 'p'), std::string(113, 's'), 0);
    // 20 header bytes, the 253-byte name plus 2, the 128-byte password plus 2 (already a multiple
    // of 16, so no padding), and NAS-IP-Address 4 plus 2.
    EXPECT_EQ(packet.size(), 20u + 255u + 130u + 6u);
}

TEST(RadiusCodec, AcceptsOnlyAProperlySignedAnswer) {
    // RFC 2865 section 7.1: the Access-Accept to the request above (identifier 0).
    const std::string accept = Unhex(
        "0200002686FE220E7624BA2A1005F6BF9B55E0B20606000000010F06000000000E06C0A80103");
    const auto ra = RfcAuthenticator();
    // The check returns the answer's code, 2 here, when identifier, length and signature under
    // this request's authenticator and secret all hold.
    EXPECT_EQ(RadiusCheckAnswer(accept, 0, ra, kRfcSecret), 2);
    // Bytes past the length field are padding and not signed.
    EXPECT_EQ(RadiusCheckAnswer(accept + "pad", 0, ra, kRfcSecret), 2);

    std::string tampered = accept;
    // Byte 25 lies past the 20-byte header, inside the attributes, so flipping one of its bits
    // breaks the signature while the header stays intact.
    tampered[25] ^= 1;
    std::string longLength = accept;
    // The answer is 38 bytes long; 0x27 (39) claims one byte more than arrived, and 0x13 (19)
    // below sets a length shorter than the 20-byte header.
    longLength[3] = 0x27;
    std::string shortLength = accept;
    shortLength[3] = 0x13;
    struct Case {
        const char* what;
        std::string answer;
        uint8_t identifier;
        const char* secret;
    } bad[] = {
        {"another secret", accept, 0, "xyzzy5462"},
        {"another identifier", accept, 1, kRfcSecret},
        {"an attribute changed", tampered, 0, kRfcSecret},
        {"length beyond the datagram", longLength, 0, kRfcSecret},
        {"length below a header", shortLength, 0, kRfcSecret},
        {"a runt", accept.substr(0, 19), 0, kRfcSecret},
    };
    // Every fault yields the same kRadiusIncorrectReply, so the case name is streamed to tell
    // which one failed.
    for (const auto& c : bad)
        EXPECT_EQ(RadiusCheckAnswer(c.answer, c.identifier, ra, c.secret), kRadiusIncorrectReply)
            << c.what;
}

// ---- against real servers ----------------------------------------------------------------

using jovtest::FreeRadius;
constexpr const char* kSecret = jovtest::kRadiusSecret;

class RadiusServer : public ::testing::Test {
protected:
    // One freeradius serves every test of the suite; its start result is kept rather than asserted
    // so that SetUp can fail each test with the server's error text.
    static void SetUpTestSuite() {
        server_ = new FreeRadius;
        started_ = server_->Start();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(started_) << "freeradius: " << server_->Error(); }

    static FreeRadius* server_;
    static bool started_;
};
FreeRadius* RadiusServer::server_ = nullptr;
bool RadiusServer::started_ = false;

TEST_F(RadiusServer, AnswersAcceptRejectOrAnIncorrectReply) {
    struct Case {
        const char* user;
        const char* password;
        const char* secret;
        int32_t result;
        const char* text;
    } cases[] = {
        {"alice", "wonderland", kSecret, 2, ""},
        {"bob", "0123456789abcdefg", kSecret, 2, ""},
        {"alice", "looking-glass", kSecret, 3, ""},
        {"carol", "wonderland", kSecret, 3, ""},
        // The server signs its answer with its own secret, which the check catches.
        {"alice", "wonderland", "not-the-secret", kRadiusIncorrectReply, "incorrect reply packet"},
    };
    for (const auto& c : cases) {
        // The text starts non-empty, so expecting it empty proves the call overwrote it.
        std::string text = "unset";
        EXPECT_EQ(RadiusAuthenticate("127.0.0.1", server_->Port(), 5, c.user, c.password, c.secret,
                                     text),
                  c.result)
            << c.user << " / " << c.password << " / " << c.secret;
        EXPECT_EQ(text, c.text);
    }
}

TEST(RadiusExchange, CountsOnlyAnswersToThisRequestFromTheServer) {
    struct Case {
        const char* mode;
        int32_t result;
        const char* text;
    } cases[] = {
        {"stalethenright", 2, ""},
        {"stale", kRadiusIncorrectReply, "incorrect reply packet"},
        {"runt", kRadiusIncorrectReply, "incorrect reply packet"},
        {"otherport", 0, "Timeout"},
    };
    for (const auto& c : cases) {
        DaemonPeer peer;
        // The scripted peer answers as its mode says; WaitLog("PORT ") holds the probe back until
        // the peer has announced the port it listens on.
        ASSERT_TRUE(peer.Start({"/usr/bin/python3", std::string(JOV_PEER_DIR) + "/radius_peer.py",
                                c.mode, kSecret}) &&
                    peer.WaitLog("PORT "))
            << peer.Error();
        std::string text;
        // A stale answer followed by the right one is accepted, stale or runt answers alone are an
        // incorrect reply, and answers from another port are ignored until the wait ends in
        // "Timeout".
        EXPECT_EQ(RadiusAuthenticate("127.0.0.1", peer.AnnouncedPort(), 1, "alice", "pw", kSecret,
                                     text),
                  c.result)
            << c.mode;
        EXPECT_EQ(text, c.text) << c.mode;
    }
}

TEST(RadiusExchange, ReportsTransportFailures) {
    std::string text;
    // A name in the .invalid domain never resolves, so resolution fails with its own code and
    // text.
    EXPECT_EQ(RadiusAuthenticate("no-such-host.invalid", 1812, 1, "u", "p", "s", text),
              kSockResolveError);
    EXPECT_EQ(text, "Cannot resolve server name to IP address");
    // A password over its limit surfaces as kRadiusRequestError, with the limit's text.
    EXPECT_EQ(RadiusAuthenticate("127.0.0.1", 1812, 1, "u", std::string(129, 'p'), "s", text),
              kRadiusRequestError);
    EXPECT_EQ(text, "Password longer than 128 bytes");
}

// radclient, freeradius's own client, hides the same password under the same authenticator
// to the same bytes as the agent.
TEST(RadiusExchange, HidesThePasswordAsRadclientDoes) {
    // A bound UDP socket that never answers catches radclient's request; getsockname learns the
    // free port handed to radclient as host:port.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    const std::string password = "a password of 23 bytes!";
    jov::testing::RunOptions options;
    // radclient reads the attributes from stdin; the 23-byte password fills two hidden blocks, so
    // the chained second block is compared as well.
    options.Stdin = "User-Name = \"alice\"\nUser-Password = \"" + password + "\"\n";
    options.TimeoutMs = 10000;
    const auto run =
        jov::testing::RunProgram("/usr/bin/radclient", {"-r", "1", "-t", "1", target, "auth",
                                                        kSecret},
                                 options);
    // A zero timeout only checks whether the datagram is already queued by the time RunProgram has
    // returned.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 0), 1) << "radclient sent nothing: " << run.Out;
    std::string packet(4096, '\0');
    const ssize_t n = ::recv(fd, packet.data(), packet.size(), 0);
    ::close(fd);
    ASSERT_GE(n, 20);
    packet.resize(static_cast<size_t>(n));

    TRadiusAuthenticator ra{};
    // Bytes 4 to 19 of the request are its authenticator, which the agent must hide the password
    // under to match.
    std::memcpy(ra.data(), packet.data() + 4, 16);
    std::string hidden;
    // Attributes are walked as type byte, length byte, value; the walk stops when fewer than two
    // bytes remain or a length below 2 would keep it from advancing, and the last User-Password
    // seen is kept.
    for (size_t at = 20; at + 2 <= packet.size() && packet[at + 1] >= 2;
         at += static_cast<uint8_t>(packet[at + 1]))
        if (packet[at] == raUserPassword)
            hidden = packet.substr(at + 2, static_cast<uint8_t>(packet[at + 1]) - 2);
    ASSERT_FALSE(hidden.empty()) << Hex(packet);
    EXPECT_EQ(Hex(RadiusHidePassword(password, kSecret, ra)), Hex(hidden));
}

}  // namespace
}  // namespace jov
