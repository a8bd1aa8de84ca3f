// The real jov_vevazo answering the SMTP, RADIUS and NTP tests of the Python link peer,
// which plays the server on loopback, against aiosmtpd, freeradius and chronyd.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "support/linked_agent.h"
#include "support/udp_socket.h"
#include "support/service_peers.h"
#include "support/socat_peer.h"

namespace {

using jovtest::LinkedAgent;
using ::testing::MatchesRegex;

// The address of 127.0.0.1 and of a name that does not resolve, as the result's first lines.

class ServiceProbesE2E : public ::testing::Test {
protected:
    // Each test starts its own linked agent, with extra ini text for its switches. agent_ is empty
    // until this runs, so Test and Server must come after it.
    void StartAgent(const std::string& extraIni) {
        agent_ = std::make_unique<LinkedAgent>(
            LinkedAgent::Options{.NamePrefix = "e2e-svc", .ExtraIni = extraIni});
    }

    // Every request goes through the agent with the same fixed limit of 30.
    std::string Test(const std::string& name, const std::string& params) { return agent_->Test(name, params, 30); }

    std::unique_ptr<LinkedAgent> agent_;
};

// Result codes as pinned here: 7 for a known recipient, 1 for no recipient, 8 for an unknown
// recipient or a 554 greeting, 2 for a silent peer within the 300 timeout, and 4 for a host that
// does not resolve.
TEST_F(ServiceProbesE2E, Smtp) {
    StartAgent("");
    jovtest::SmtpPeer real("aiosmtpd");
    ASSERT_TRUE(real.Ok()) << real.Error();
    jovtest::SmtpPeer refusing("greet554");
    ASSERT_TRUE(refusing.Ok()) << refusing.Error();
    jovtest::SmtpPeer silent("silent");
    ASSERT_TRUE(silent.Ok()) << silent.Error();
    const std::string at = "127.0.0.1\n";

    EXPECT_THAT(Test("TEST-SMTP", at + std::to_string(real.Port()) + "\n5000\nknown@example.org"),
                MatchesRegex(jovtest::kLoopbackResolvedReply + "200\n7\n[0-9]+"));
    EXPECT_THAT(Test("TEST-SMTP", at + std::to_string(real.Port()) + "\n5000\n"),
                MatchesRegex(jovtest::kLoopbackResolvedReply + "200\n1\n[0-9]+"));
    EXPECT_THAT(Test("TEST-SMTP", at + std::to_string(real.Port()) + "\n5000\nother@example.org"),
                MatchesRegex(jovtest::kLoopbackResolvedReply + "200\n8\n[0-9]+"));
    EXPECT_THAT(Test("TEST-SMTP", at + std::to_string(refusing.Port()) + "\n5000\n"),
                MatchesRegex(jovtest::kLoopbackResolvedReply + "200\n8\n[0-9]+"));
    EXPECT_THAT(Test("TEST-SMTP", at + std::to_string(silent.Port()) + "\n300\n"),
                MatchesRegex(jovtest::kLoopbackResolvedReply + "200\n2\n[0-9]+"));
    EXPECT_THAT(Test("TEST-SMTP", "no-such-host.invalid\n25\n2000\n"),
                MatchesRegex(jovtest::kUnresolvedReply + "200\n4\n[0-9]+"));
    // A port given by name, or an empty host, is refused as 501 rather than probed.
    EXPECT_EQ(Test("TEST-SMTP", "127.0.0.1\nsmtp\n2000\n"), "501\nWrong parameter");
    EXPECT_EQ(Test("TEST-SMTP", "\n25\n2000\n"), "501\nWrong parameter");
    // The link peer's errors query must still answer OK after all the requests.
    EXPECT_EQ(agent_->Server().Cmd("errors"), "OK");
}

// The right password gives 2 and a wrong one 3. A wrong secret is reported as -201 with its text,
// silence within 1 second as 0 with Timeout, and a name that does not resolve as -2.
TEST_F(ServiceProbesE2E, Radius) {
    StartAgent("");
    jovtest::FreeRadius radius;
    ASSERT_TRUE(radius.Start()) << radius.Error();
    jovtest::UdpSocket silent;  // never answers
    const std::string server = "127.0.0.1\n" + std::to_string(radius.Port()) + "\n5\n";
    const std::string secret = jovtest::kRadiusSecret;

    EXPECT_THAT(Test("TEST-RADIUS", server + "alice\nwonderland\n" + secret),
                MatchesRegex(jovtest::kLoopbackResolvedReply + "200\n2\n\n[0-9]+"));
    EXPECT_THAT(Test("TEST-RADIUS", server + "alice\nmirror\n" + secret),
                MatchesRegex(jovtest::kLoopbackResolvedReply + "200\n3\n\n[0-9]+"));
    EXPECT_THAT(Test("TEST-RADIUS", server + "alice\nwonderland\nanother-secret"),
                MatchesRegex(jovtest::kLoopbackResolvedReply + "200\n-201\nincorrect reply packet\n[0-9]+"));
    EXPECT_THAT(Test("TEST-RADIUS", "127.0.0.1\n" + std::to_string(silent.Port()) + "\n1\nalice\nx\n" + secret),
                MatchesRegex(jovtest::kLoopbackResolvedReply + "200\n0\nTimeout\n[0-9]+"));
    EXPECT_THAT(Test("TEST-RADIUS", "no-such-host.invalid\n1812\n1\nalice\nx\n" + secret),
                MatchesRegex(jovtest::kUnresolvedReply +
                             "200\n-2\nCannot resolve server name to IP address\n[0-9]+"));
    // 129 bytes is one over the limit, so the request is refused with 501 and nothing is sent.
    EXPECT_EQ(Test("TEST-RADIUS", server + "alice\n" + std::string(129, 'p') + "\n" + secret),
              "501\nPassword longer than 128 bytes");
    // A third line of 0 is refused as a wrong parameter.
    EXPECT_EQ(Test("TEST-RADIUS", "127.0.0.1\n1812\n0\nalice\nx\ny"), "501\nWrong parameter");
    EXPECT_EQ(agent_->Server().Cmd("errors"), "OK");
}

TEST_F(ServiceProbesE2E, Ntp) {
    StartAgent("");
    jovtest::Chrony synced;
    ASSERT_TRUE(synced.Start(true)) << synced.Error();
    jovtest::Chrony unsynced;
    ASSERT_TRUE(unsynced.Start(false)) << unsynced.Error();
    jovtest::UdpSocket silent;  // never answers
    jov::test_support::SocatPeer echo;
    ASSERT_TRUE(echo.Start(jov::test_support::SocatPeer::UdpRecvFrom(), "PIPE")) << echo.Error();
    // Timestamps in the reply are 14 digits each.
    const std::string stamp = "[0-9]{14}";

    EXPECT_THAT(Test("TEST-NTP", "127.0.0.1\n" + std::to_string(synced.Port()) + "\n5\n1"),
                MatchesRegex(jovtest::kLoopbackResolvedReply + "200\n48\n[0-9]+\n" + stamp + "\n" + stamp));
    // Whenever no valid server time arrives, the last line is the same fixed value, as in the
    // silent, echo and unresolved cases below.
    EXPECT_THAT(Test("TEST-NTP", "127.0.0.1\n" + std::to_string(unsynced.Port()) + "\n5\n3"),
                MatchesRegex(jovtest::kLoopbackResolvedReply + "200\n-100\n[0-9]+\n" + stamp + "\n30121899000000"));
    EXPECT_THAT(Test("TEST-NTP", "127.0.0.1\n" + std::to_string(silent.Port()) + "\n1\n1"),
                MatchesRegex(jovtest::kLoopbackResolvedReply + "200\n0\n[0-9]+\n" + stamp + "\n30121899000000"));
    // An echo sends the client's own request back: no server answer.
    EXPECT_THAT(Test("TEST-NTP", "127.0.0.1\n" + std::to_string(echo.Port()) + "\n5\n3"),
                MatchesRegex(jovtest::kLoopbackResolvedReply + "200\n-101\n[0-9]+\n" + stamp + "\n30121899000000"));
    EXPECT_THAT(Test("TEST-NTP", "no-such-host.invalid\n123\n1\n2"),
                MatchesRegex(jovtest::kUnresolvedReply + "200\n-2\n[0-9]+\n" + stamp + "\n30121899000000"));
    // A last line of 0 is refused as a wrong parameter.
    EXPECT_EQ(Test("TEST-NTP", "127.0.0.1\n123\n1\n0"), "501\nWrong parameter");
    EXPECT_EQ(agent_->Server().Cmd("errors"), "OK");
}

TEST_F(ServiceProbesE2E, SwitchedOff) {
    // The ini section switches all three kinds off, and each request is then answered with 600.
    StartAgent("[Vevazo_EnabledTests]\nSMTP=0\nRADIUS=0\nNTP=0\n");
    EXPECT_EQ(Test("TEST-SMTP", "127.0.0.1\n25\n1000\n"), "600\noperation is not allowed");
    EXPECT_EQ(Test("TEST-RADIUS", "127.0.0.1\n1812\n1\nu\np\ns"), "600\noperation is not allowed");
    EXPECT_EQ(Test("TEST-NTP", "127.0.0.1\n123\n1\n1"), "600\noperation is not allowed");
    EXPECT_EQ(agent_->Server().Cmd("errors"), "OK");
}

}  // namespace
