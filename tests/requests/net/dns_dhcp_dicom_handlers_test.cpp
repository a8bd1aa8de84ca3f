// The TEST-DNS, TEST-DHCP and TEST-DICOM handlers: their switches, their parameter lines
// and the shape of their replies, run the way the workers run them.
#include "requests/net/dns_dhcp_dicom_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/message_codec.h"
#include "config/config.h"
#include "net/target.h"
#include "requests/registry.h"
#include "support/probe_peers.h"
#include "support/test_support.h"

namespace jov {
namespace {

using ::testing::MatchesRegex;


// Each test starts with every switch on and leaves a default TAgentConfig behind, so a test that
// switches some off does not carry over into the next.
class DnsDhcpDicomHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        TAgentConfig config;
        config.EnabledTests.fill(true);
        SetConfig(config);
    }
    void TearDown() override { SetConfig(TAgentConfig{}); }

    // Runs the handler as a worker does. The reply text comes back through reply, and rec gets the
    // host fields the handler fills (HostIP, Alive).
    static std::string Test(std::string_view name, const std::string& params, TTestHostRec& rec) {
        std::string reply;
        EXPECT_TRUE(RunTestHandler(name, reply, params, rec));
        return reply;
    }
    // For cases whose host record is not checked.
    static std::string Test(std::string_view name, const std::string& params) {
        TTestHostRec rec;
        return Test(name, params, rec);
    }
};

// Switched-off requests are refused before their lines are parsed: even a first line of x gets
// 600. rec.HostIP stays 0, so no host was resolved.
TEST_F(DnsDhcpDicomHandlers, SwitchedOffRequestsAreRefusedUntouched) {
    TAgentConfig config;
    config.EnabledTests.fill(true);
    config.EnabledTests[static_cast<size_t>(TestSwitch::DNS)] = false;
    config.EnabledTests[static_cast<size_t>(TestSwitch::DHCP)] = false;
    config.EnabledTests[static_cast<size_t>(TestSwitch::DICOM)] = false;
    SetConfig(config);
    for (const char* name : {"TEST-DNS", "TEST-DHCP", "TEST-DICOM"}) {
        TTestHostRec rec;
        EXPECT_EQ(Test(name, "x\n1\n2\n3\n4\n5\n6\n7"), "600\noperation is not allowed") << name;
        EXPECT_EQ(rec.HostIP, 0u);
    }
    std::string reply;
    // The service path checks the same DNS switch and refuses the same way.
    ASSERT_TRUE(RunServiceHandler("TEST-DNS", reply, "0\n127.0.0.1\n53\n0\n1000\n1\n1\na.test"));
    EXPECT_EQ(reply, "600\noperation is not allowed");
}

// Each bad line gets 501 and leaves HostIP at 0, so no host was resolved for any of them.
TEST_F(DnsDhcpDicomHandlers, BadParameterLines) {
    struct Case {
        const char* name;
        const char* params;
    } cases[] = {
        {"TEST-DNS", "0\n127.0.0.1\n53\n0\n999\n1\n1\na.test"},    // below one second
        {"TEST-DNS", "0\n127.0.0.1\n0\n0\n1000\n1\n1\na.test"},     // port 0
        {"TEST-DNS", "0\n127.0.0.1\n65536\n0\n1000\n1\n1\na.test"}, // port 0 in 16 bits
        {"TEST-DNS", "0\n127.0.0.1\nx\n0\n1000\n1\n1\na.test"},
        {"TEST-DNS", "0\n\n53\n0\n1000\n1\n1\na.test"},             // no server
        {"TEST-DNS", "0\n127.0.0.1\n53\n0\n1000\n1\nA\na.test"},    // type not a number
        {"TEST-DHCP", "10.0.0.1\nsoon\n\n1"},
        {"TEST-DICOM", "127.0.0.1\nx\n1000\nA\nB"},
        {"TEST-DICOM", "127.0.0.1\n104\n\nA\nB"},
    };
    for (const auto& c : cases) {
        TTestHostRec rec;
        // The name and parameters are printed with a failure, so the failing case can be told
        // apart.
        EXPECT_EQ(Test(c.name, c.params, rec), "501\nWrong parameter") << c.name << " " << c.params;
        EXPECT_EQ(rec.HostIP, 0u);
    }
}

TEST_F(DnsDhcpDicomHandlers, DnsReplyCarriesTheAnswerBytes) {
    jovtest::DnsmasqDns server;
    ASSERT_TRUE(server.Start({"alpha.test,10.1.2.3"})) << server.Error();
    const std::string port = std::to_string(server.Port());
    for (const char* tcp : {"0", "1"}) {
        TTestHostRec rec;
        const std::string reply =
            Test("TEST-DNS", "1\n127.0.0.1\n" + port + "\n" + tcp + "\n5000\n1\n1\nalpha.test", rec);
        ASSERT_THAT(reply, MatchesRegex("200\n[0-9]+\n\n[0-9]+\n.+")) << reply;
        const auto lines = jovtest::SplitLines(reply);
        const std::string answer = HexUnescape(lines[4]);
        // Reply lines: 0 is 200, 1 is the answer's byte count, 2 is the empty text, 3 is the
        // elapsed ms, and 4 is the hex-escaped answer. The count must equal the unescaped size.
        EXPECT_EQ(std::to_string(answer.size()), lines[1]);
        EXPECT_EQ(FirstAddressOfDnsAnswer(answer), 0x0A010203);
        // An answer marks the host alive and records loopback as its address.
        EXPECT_TRUE(rec.Alive);
        EXPECT_EQ(rec.HostIP, jovtest::kLoopbackIPv4);
    }
    // As a service request the same handler answers.
    std::string reply;
    ASSERT_TRUE(RunServiceHandler("TEST-DNS", reply, "1\n127.0.0.1\n" + port + "\n0\n5000\n1\n1\nalpha.test"));
    EXPECT_THAT(reply, MatchesRegex("200\n[0-9]+\n\n[0-9]+\n.+"));
}

TEST_F(DnsDhcpDicomHandlers, DnsWithoutAnAnswer) {
    jovtest::ScriptPeer silent;
    ASSERT_TRUE(silent.Start("udp-silent")) << silent.Error();
    TTestHostRec rec;
    // 1500 ms are one whole second.
    const std::string reply = Test(
        "TEST-DNS", "0\n127.0.0.1\n" + std::to_string(silent.Port()) + "\n0\n1500\n1\n1\nalpha.test", rec);
    ASSERT_THAT(reply, MatchesRegex("200\n0\nTimeout\n[0-9]+\n"));
    // The reported wait is never below the whole second the limit stands for.
    EXPECT_GE(std::stoi(jovtest::SplitLines(reply)[3]), 1000);
    // A timeout leaves the host marked not alive.
    EXPECT_FALSE(rec.Alive);

    EXPECT_THAT(Test("TEST-DNS", "0\n127.0.0.1\n53\n0\n1000\n1\n1\n" + std::string(64, 'x') + ".test"),
                MatchesRegex("200\n-3\nLabel longer than 63 bytes in the name to query\n[0-9]+\n"));
}

TEST_F(DnsDhcpDicomHandlers, DhcpUnknownServer) {
    TTestHostRec rec;
    // The server name does not resolve, so the reply is status 4 even with mode x. HostIP is all
    // ones here, not the 0 left by refused or badly formed requests.
    EXPECT_EQ(Test("TEST-DHCP", "no-such-host.invalid\n1000\n\nx", rec), "200\n4\n");
    EXPECT_FALSE(rec.Alive);
    EXPECT_EQ(rec.HostIP, 0xFFFFFFFFu);

    // The server is known but the address to ask for is not: not the server's fault, and
    // the text says so (nothing is sent, so no namespace is needed).
    TTestHostRec request;
    EXPECT_EQ(Test("TEST-DHCP", "127.0.0.1\n1000\nno-such-host.invalid\n0", request),
              "200\n3\nCannot resolve the requested address");
    EXPECT_FALSE(request.Alive);
    // The server resolved before the requested address failed, so HostIP still holds loopback.
    EXPECT_EQ(request.HostIP, jovtest::kLoopbackIPv4);
}

TEST_F(DnsDhcpDicomHandlers, DicomReplies) {
    jovtest::ScriptPeer echo, abort;
    ASSERT_TRUE(echo.Start("dicom-echo-split")) << echo.Error();
    ASSERT_TRUE(abort.Start("dicom-abort")) << abort.Error();
    TTestHostRec rec;
    // A peer that answers the echo, even split over several pieces, gives status 1 with the time,
    // and marks the host alive at loopback.
    EXPECT_THAT(Test("TEST-DICOM", "127.0.0.1\n" + std::to_string(echo.Port()) + "\n2000\nNODE\nJOV", rec),
                MatchesRegex("200\n1\n[0-9]+ ms"));
    EXPECT_TRUE(rec.Alive);
    EXPECT_EQ(rec.HostIP, jovtest::kLoopbackIPv4);

    EXPECT_EQ(Test("TEST-DICOM", "127.0.0.1\n" + std::to_string(abort.Port()) + "\n2000\nNODE\nJOV"),
              "200\n8\nA-ABORT service recieved; Reason: Unrecognized PDU");
    const uint16_t closed = jovtest::FreeLoopbackPort(jovtest::PeerProto::Tcp);
    TTestHostRec down;
    // A closed port gives status 2 with an empty text and leaves the host not alive.
    EXPECT_EQ(Test("TEST-DICOM", "127.0.0.1\n" + std::to_string(closed) + "\n2000\nNODE\nJOV", down),
              "200\n2\n");
    EXPECT_FALSE(down.Alive);
    // An unresolvable node gives status 4 with an empty text, as TEST-DHCP does.
    EXPECT_EQ(Test("TEST-DICOM", "no-such-host.invalid\n104\n2000\nNODE\nJOV"), "200\n4\n");
}

}  // namespace
}  // namespace jov
