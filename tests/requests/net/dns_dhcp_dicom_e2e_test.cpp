// The real jov_vevazo answering TEST-DNS, TEST-DHCP and TEST-DICOM requests of the Python
// link peer, which plays the server, against dnsmasq, dcmtk's nodes and scripted peers. For
// DHCP the agent and the link peer run on the client side of a veth pair whose other side
// holds dnsmasq.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/message_codec.h"
#include "net/target.h"
#include "support/linked_agent.h"
#include "support/probe_peers.h"

namespace {

using jovtest::LinkedAgent;
using ::testing::MatchesRegex;


// Every test makes its own LinkedAgent, through StartAgent or by assigning agent_ directly. Test
// and Service call through agent_, so a test may use them only after the agent is made.
class DnsDhcpDicomE2E : public ::testing::Test {
protected:
    // `netns`: the network namespace the agent and the link peer run in; empty: this one.
    void StartAgent(const std::string& extraIni = "", const std::string& netns = "") {
        // The scope is kept in a unique_ptr so it can stay empty when netns is empty. It lasts to
        // the end of StartAgent, which covers building the LinkedAgent, so the agent and its link
        // peer start inside netns.
        std::unique_ptr<jovtest::ScopedNetns> inside;
        if (!netns.empty()) {
            inside = std::make_unique<jovtest::ScopedNetns>(netns);
            // A failed switch returns from StartAgent before any agent is made.
            ASSERT_TRUE(inside->Ok()) << netns;
        }
        agent_ = std::make_unique<LinkedAgent>(
            LinkedAgent::Options{.NamePrefix = "e2e-svcprobe", .ExtraIni = extraIni});
    }

    // The 30 s default stays above every time limit these tests pass, the largest being 5000 ms.
    std::string Test(const std::string& name, const std::string& params, int seconds = 30) {
        return agent_->Test(name, params, seconds);
    }
    // Sends the same words as a service request instead of a test request; the switches refuse
    // these too.
    std::string Service(const std::string& word, const std::string& params) { return agent_->Service(word, params); }

    // Null until StartAgent runs or a test assigns it.
    std::unique_ptr<LinkedAgent> agent_;
};

// With all three switches off in the agent's ini, each request is refused with 600 and carries no
// 201 line, whatever its parameters.
TEST_F(DnsDhcpDicomE2E, SwitchedOffAndBadLines) {
    StartAgent("[Vevazo_EnabledTests]\nDNS=0\nDHCP=0\nDICOM=0\n");
    const std::string refused = "600\noperation is not allowed";
    EXPECT_EQ(Test("TEST-DNS", "0\n127.0.0.1\n53\n0\n1000\n1\n1\na.test"), refused);
    EXPECT_EQ(Service("TEST-DNS", "0\n127.0.0.1\n53\n0\n1000\n1\n1\na.test"), refused);
    EXPECT_EQ(Test("TEST-DHCP", "127.0.0.1\n1000\n\n1"), refused);
    EXPECT_EQ(Test("TEST-DICOM", "127.0.0.1\n104\n1000\nA\nB"), refused);
}

// For a name that does not resolve, each reply starts with kUnresolvedReply. DNS then gives -2
// with its text and a time line. DHCP and DICOM give status 4 with an empty text line.
TEST_F(DnsDhcpDicomE2E, UnresolvedHosts) {
    StartAgent();
    EXPECT_THAT(Test("TEST-DNS", "1\nno-such-host.invalid\n53\n0\n1000\n1\n1\nalpha.test"),
                MatchesRegex(jovtest::kUnresolvedReply +
                             "200\n-2\nCannot resolve DNS server name to IP address\n[0-9]+\n"));
    EXPECT_EQ(Test("TEST-DHCP", "no-such-host.invalid\n1000\n\n1"), jovtest::kUnresolvedReply + "200\n4\n");
    EXPECT_EQ(Test("TEST-DICOM", "no-such-host.invalid\n104\n1000\nN\nJOV"),
              jovtest::kUnresolvedReply + "200\n4\n");
}

TEST_F(DnsDhcpDicomE2E, Dns) {
    jovtest::DnsmasqDns dns;
    ASSERT_TRUE(dns.Start({"alpha.test,10.1.2.3"})) << dns.Error();
    jovtest::ScriptPeer silent;
    ASSERT_TRUE(silent.Start("udp-silent")) << silent.Error();
    StartAgent();
    const std::string port = std::to_string(dns.Port());

    // The fourth parameter line picks UDP (0) or TCP (1); both must give the same answer.
    for (const char* tcp : {"0", "1"}) {
        const std::string reply =
            Test("TEST-DNS", "1\n127.0.0.1\n" + port + "\n" + tcp + "\n5000\n1\n1\nalpha.test");
        ASSERT_THAT(reply, MatchesRegex(jovtest::kLoopbackResolvedReply + "200\n[0-9]+\n\n[0-9]+\n.+")) << reply;
        EXPECT_EQ(jov::FirstAddressOfDnsAnswer(jov::HexUnescape(jovtest::SplitLines(reply)[6])),
                  0x0A010203);
    }
    EXPECT_THAT(Service("TEST-DNS", "1\n127.0.0.1\n" + port + "\n0\n5000\n1\n1\nalpha.test"),
                MatchesRegex("200\n[0-9]+\n\n[0-9]+\n.+"));
    // A peer that never answers within the 1000 ms limit gives result 0, the text Timeout and the
    // time line.
    EXPECT_THAT(Test("TEST-DNS", "1\n127.0.0.1\n" + std::to_string(silent.Port()) +
                                         "\n0\n1000\n1\n1\nalpha.test"),
                MatchesRegex(jovtest::kLoopbackResolvedReply + "200\n0\nTimeout\n[0-9]+\n"));
    // A label of 64 x characters is over the 63-byte limit and gives -3.
    EXPECT_THAT(Test("TEST-DNS", "1\n127.0.0.1\n" + port + "\n0\n1000\n1\n1\n" +
                                         std::string(64, 'x') + ".test"),
                MatchesRegex(jovtest::kLoopbackResolvedReply + "200\n-3\nLabel longer than 63 bytes in the name to query\n[0-9]+\n"));
    // 999 ms is below the one-second floor. The reply is 501 with no 201 line, so no resolved
    // address is reported.
    EXPECT_EQ(Test("TEST-DNS", "1\n127.0.0.1\n" + port + "\n0\n999\n1\n1\nalpha.test"),
              "501\nWrong parameter");
}

TEST_F(DnsDhcpDicomE2E, Dicom) {
    jovtest::ScriptPeer silent, abort;
    ASSERT_TRUE(silent.Start("dicom-silent")) << silent.Error();
    ASSERT_TRUE(abort.Start("dicom-abort")) << abort.Error();
    jovtest::DicomNode storescp;
    ASSERT_TRUE(storescp.StartStorescp()) << storescp.Error();
    const uint16_t port = storescp.Port();
    StartAgent();

    EXPECT_THAT(Test("TEST-DICOM", "127.0.0.1\n" + std::to_string(port) + "\n5000\nSTORESCP\nJOV"),
                MatchesRegex(jovtest::kLoopbackResolvedReply + "200\n1\n[0-9]+ ms"));
    // A peer that aborts the association gives status 8, with the abort reason as the text.
    EXPECT_EQ(Test("TEST-DICOM", "127.0.0.1\n" + std::to_string(abort.Port()) + "\n5000\nN\nJOV"),
              jovtest::kLoopbackResolvedReply + "200\n8\nA-ABORT service recieved; Reason: Unrecognized PDU");
    // A peer that never confirms within 1000 ms also gives status 8, with a different text.
    EXPECT_EQ(Test("TEST-DICOM", "127.0.0.1\n" + std::to_string(silent.Port()) + "\n1000\nN\nJOV"),
              jovtest::kLoopbackResolvedReply + "200\n8\nMessage has not been confirmed");
    // A free loopback port has no listener, so the connection fails with status 2 and an empty
    // text.
    const uint16_t closed = jovtest::FreeLoopbackPort(jovtest::PeerProto::Tcp);
    EXPECT_EQ(Test("TEST-DICOM", "127.0.0.1\n" + std::to_string(closed) + "\n1000\nN\nJOV"),
              jovtest::kLoopbackResolvedReply + "200\n2\n");
    EXPECT_EQ(Test("TEST-DICOM", "127.0.0.1\nport\n1000\nN\nJOV"), "501\nWrong parameter");
}

// Targets named in the agent's hosts file: the "201" line carries the name's IPv4 address,
// and a name with only an IPv6 address has none to carry.
TEST_F(DnsDhcpDicomE2E, NamedTargetsAndTheir201Line) {
    jovtest::DicomNode node;
    ASSERT_TRUE(node.StartStorescp()) << node.Error();
    jovtest::TempDir dir;
    jovtest::WriteFile(dir.File("hosts"), "127.0.0.1 localhost\n127.0.0.1 dicom-node.test\n"
                                          "::1 v6-node.test\n");
    // The agent is built here instead of through StartAgent, so it can get a private lock and the
    // hosts file that maps both names used below.
    agent_ = std::make_unique<LinkedAgent>(LinkedAgent::Options{
        .NamePrefix = "e2e-named", .PrivateLock = true, .HostsFile = dir.File("hosts")});
    const std::string port = std::to_string(node.Port());
    EXPECT_THAT(Test("TEST-DICOM", "dicom-node.test\n" + port + "\n5000\nSTORESCP\nJOV"),
                MatchesRegex(jovtest::kLoopbackResolvedReply + "200\n1\n[0-9]+ ms"));
    // storescp listens on IPv4 only: ::1 refuses, and the result names no address.
    EXPECT_THAT(Test("TEST-DICOM", "v6-node.test\n" + port + "\n2000\nSTORESCP\nJOV"),
                MatchesRegex("200\n[12]\n.*"));
}

TEST_F(DnsDhcpDicomE2E, DicomRejection) {
    jovtest::DicomNode node;
    ASSERT_TRUE(node.StartDcmqrscp()) << node.Error();
    const uint16_t port = node.Port();
    StartAgent();
    // An unknown called title gets ASSOCIATE_RJ, reported under status 8 with its reason. The
    // title ARCHIVE is accepted and gives status 1.
    EXPECT_EQ(Test("TEST-DICOM", "127.0.0.1\n" + std::to_string(port) + "\n5000\nNOSUCH\nALLOWED"),
              jovtest::kLoopbackResolvedReply + "200\n8\nASSOCIATE_RJ service recieved; Reason: Called AE Title Not Recognized");
    EXPECT_THAT(Test("TEST-DICOM", "127.0.0.1\n" + std::to_string(port) + "\n5000\nARCHIVE\nALLOWED"),
                MatchesRegex(jovtest::kLoopbackResolvedReply + "200\n1\n[0-9]+ ms"));
}

TEST_F(DnsDhcpDicomE2E, Dhcp) {
    jovtest::DhcpNetns net;
    ASSERT_TRUE(net.Start()) << net.Error();
    // The agent and link peer start in the client namespace, on the segment dnsmasq serves.
    StartAgent("", net.ClientNs());
    const std::string server = "201\n172818433\n";  // 10.77.0.1

    EXPECT_THAT(Test("TEST-DHCP", "10.77.0.1\n5000\n\n1"), MatchesRegex(server + "200\n1\n[0-9]+ ms"))
        << net.Log();
    EXPECT_TRUE(net.LogShows("DHCPINFORM(jv0) 10.77.0.2"));

    // Mode 2 is a DHCPREQUEST like mode 0.
    EXPECT_THAT(Test("TEST-DHCP", "10.77.0.1\n5000\n10.77.0.61\n2"),
                MatchesRegex(server + "200\n1\n[0-9]+ ms"))
        << net.Log();
    EXPECT_TRUE(net.LogShows("DHCPRELEASE(jv0) 10.77.0.61")) << net.Log();

    EXPECT_THAT(Test("TEST-DHCP", "10.77.0.1\n5000\n10.99.0.5\n0"),
                MatchesRegex(server + "200\n1\n[0-9]+ ms"));
    EXPECT_TRUE(net.LogShows("DHCPNAK(jv0) 10.99.0.5"));

    EXPECT_EQ(Test("TEST-DHCP", "10.77.0.3\n1000\n\n1"), "201\n172818435\n200\n2\n");
    // A time limit that is not a number gives 501 and no 201 line.
    EXPECT_EQ(Test("TEST-DHCP", "10.77.0.1\nsoon\n\n1"), "501\nWrong parameter");
}

}  // namespace
