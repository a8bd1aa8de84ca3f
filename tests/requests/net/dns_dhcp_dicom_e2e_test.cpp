// The real jov_vevazo answering TEST-DNS, TEST-DHCP and TEST-DICOM requests of the Python
// link peer, which plays the server, against dnsmasq, dcmtk's nodes and scripted peers. For
// DHCP the agent and the link peer run on the client side of a veth pair whose other side
// holds dnsmasq.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "base/cipher_helpers.h"
#include "base/message_codec.h"
#include "net/target.h"
#include "support/agent_process.h"
#include "support/link_peer_process.h"
#include "support/probe_peers.h"

namespace {

using jovtest::AgentProcess;
using jovtest::PeerProcess;
using jovtest::TempDir;
using ::testing::MatchesRegex;

const char* kPassword = "service probes";
const std::string kLoopback = "201\n2130706433\n";
const std::string kUnresolved = "201\n4294967295\n";

class DnsDhcpDicomE2E : public ::testing::Test {
protected:
    // `netns`: the network namespace the agent and the link peer run in; empty: this one.
    void StartAgent(const std::string& extraIni = "", const std::string& netns = "") {
        std::unique_ptr<jovtest::ScopedNetns> inside;
        if (!netns.empty()) {
            inside = std::make_unique<jovtest::ScopedNetns>(netns);
            ASSERT_TRUE(inside->Ok()) << netns;
        }
        server_ = std::make_unique<PeerProcess>("server", kPassword);
        agent_ = std::make_unique<AgentProcess>(JOV_AGENT_BIN, dir_.File("jov.ini"),
                                                dir_.File("stdout.txt"),
                                                jovtest::UniqueAgentName("e2e-svcprobe"));
        std::ofstream(dir_.File("jov.ini"))
            << "[Vevazo_Basic]\nmarlHost=127.0.0.1\nPort=" << server_->Port()
            << "\nTimeout=" << jovtest::kLinkTimeoutMs << "\nagentName=" << agent_->Name()
            << "\nData2=" << jov::EncodeStoredPassword(kPassword)
            << "\nFullAccess=0\n[Vevazo_Logging]\nLogSuccess=0\nLogFails=0\n" << extraIni;
        agent_->Start();
        server_->Ok("login " + std::to_string(jovtest::kEventDeadlineSeconds));
    }
    void TearDown() override {
        agent_.reset();
        if (server_) server_->Cmd("quit", 5000);
        server_.reset();
    }

    // A test request and the reply of its result message.
    std::string Test(int id, const std::string& name, const std::string& params, int seconds = 30) {
        EXPECT_EQ(server_->Cmd("test " + std::to_string(id) + " 0 " + name + " " +
                               jovtest::Escape(params)),
                  "OK")
            << name;
        return Answer("result " + std::to_string(id) + " " + std::to_string(seconds));
    }
    std::string Service(int id, const std::string& word, const std::string& params) {
        EXPECT_EQ(server_->Cmd("service " + std::to_string(id) + " 0 " + word + " " +
                               jovtest::Escape(params)),
                  "OK");
        const std::string head = "GUISReply\n" + std::to_string(id) + "\n0\n";
        const std::string message = Answer("expect 30 ^GUISReply\\n" + std::to_string(id) + "\\n");
        if (message.size() < head.size() + 2) return message;
        return message.substr(head.size(), message.size() - head.size() - 2);
    }
    std::string Answer(const std::string& command) {
        const std::string answer = server_->Cmd(command);
        EXPECT_THAT(answer, ::testing::StartsWith("OK ")) << command;
        return answer.size() > 3 ? jovtest::Unescape(answer.substr(3)) : std::string();
    }

    TempDir dir_;
    std::unique_ptr<PeerProcess> server_;
    std::unique_ptr<AgentProcess> agent_;
};

TEST_F(DnsDhcpDicomE2E, SwitchedOffAndBadLines) {
    StartAgent("[Vevazo_EnabledTests]\nDNS=0\nDHCP=0\nDICOM=0\n");
    const std::string refused = "600\noperation is not allowed";
    EXPECT_EQ(Test(1, "TEST-DNS", "0\n127.0.0.1\n53\n0\n1000\n1\n1\na.test"), refused);
    EXPECT_EQ(Service(2, "TEST-DNS", "0\n127.0.0.1\n53\n0\n1000\n1\n1\na.test"), refused);
    EXPECT_EQ(Test(3, "TEST-DHCP", "127.0.0.1\n1000\n\n1"), refused);
    EXPECT_EQ(Test(4, "TEST-DICOM", "127.0.0.1\n104\n1000\nA\nB"), refused);
}

TEST_F(DnsDhcpDicomE2E, UnresolvedHosts) {
    StartAgent();
    EXPECT_THAT(Test(5, "TEST-DNS", "1\nno-such-host.invalid\n53\n0\n1000\n1\n1\nalpha.test"),
                MatchesRegex(kUnresolved +
                             "200\n-2\nCannot resolve DNS server name to IP address\n[0-9]+\n"));
    EXPECT_EQ(Test(6, "TEST-DHCP", "no-such-host.invalid\n1000\n\n1"), kUnresolved + "200\n4\n");
    EXPECT_EQ(Test(7, "TEST-DICOM", "no-such-host.invalid\n104\n1000\nN\nJOV"),
              kUnresolved + "200\n4\n");
}

TEST_F(DnsDhcpDicomE2E, Dns) {
    jovtest::DnsmasqDns dns;
    ASSERT_TRUE(dns.Start({"alpha.test,10.1.2.3"})) << dns.Error();
    jovtest::ScriptPeer silent;
    ASSERT_TRUE(silent.Start("udp-silent")) << silent.Error();
    StartAgent();
    const std::string port = std::to_string(dns.Port());

    for (const char* tcp : {"0", "1"}) {
        const std::string reply =
            Test(10, "TEST-DNS", "1\n127.0.0.1\n" + port + "\n" + tcp + "\n5000\n1\n1\nalpha.test");
        ASSERT_THAT(reply, MatchesRegex(kLoopback + "200\n[0-9]+\n\n[0-9]+\n.+")) << reply;
        EXPECT_EQ(jov::FirstAddressOfDnsAnswer(jov::HexUnescape(jovtest::SplitLines(reply)[6])),
                  0x0A010203);
    }
    EXPECT_THAT(Service(11, "TEST-DNS", "1\n127.0.0.1\n" + port + "\n0\n5000\n1\n1\nalpha.test"),
                MatchesRegex("200\n[0-9]+\n\n[0-9]+\n.+"));
    EXPECT_THAT(Test(12, "TEST-DNS", "1\n127.0.0.1\n" + std::to_string(silent.Port()) +
                                         "\n0\n1000\n1\n1\nalpha.test"),
                MatchesRegex(kLoopback + "200\n0\nTimeout\n[0-9]+\n"));
    EXPECT_THAT(Test(14, "TEST-DNS", "1\n127.0.0.1\n" + port + "\n0\n1000\n1\n1\n" +
                                         std::string(64, 'x') + ".test"),
                MatchesRegex(kLoopback + "200\n-3\nLabel longer than 63 bytes in the name to query\n[0-9]+\n"));
    EXPECT_EQ(Test(15, "TEST-DNS", "1\n127.0.0.1\n" + port + "\n0\n999\n1\n1\nalpha.test"),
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

    EXPECT_THAT(Test(20, "TEST-DICOM", "127.0.0.1\n" + std::to_string(port) + "\n5000\nSTORESCP\nJOV"),
                MatchesRegex(kLoopback + "200\n1\n[0-9]+ ms"));
    EXPECT_EQ(Test(21, "TEST-DICOM", "127.0.0.1\n" + std::to_string(abort.Port()) + "\n5000\nN\nJOV"),
              kLoopback + "200\n8\nA-ABORT service recieved; Reason: Unrecognized PDU");
    EXPECT_EQ(Test(22, "TEST-DICOM", "127.0.0.1\n" + std::to_string(silent.Port()) + "\n1000\nN\nJOV"),
              kLoopback + "200\n8\nMessage has not been confirmed");
    const uint16_t closed = jovtest::FreeLoopbackPort(jovtest::PeerProto::Tcp);
    EXPECT_EQ(Test(23, "TEST-DICOM", "127.0.0.1\n" + std::to_string(closed) + "\n1000\nN\nJOV"),
              kLoopback + "200\n2\n");
    EXPECT_EQ(Test(25, "TEST-DICOM", "127.0.0.1\nport\n1000\nN\nJOV"), "501\nWrong parameter");
}

TEST_F(DnsDhcpDicomE2E, DicomRejection) {
    jovtest::DicomNode node;
    ASSERT_TRUE(node.StartDcmqrscp()) << node.Error();
    const uint16_t port = node.Port();
    StartAgent();
    EXPECT_EQ(Test(30, "TEST-DICOM", "127.0.0.1\n" + std::to_string(port) + "\n5000\nNOSUCH\nALLOWED"),
              kLoopback + "200\n8\nASSOCIATE_RJ service recieved; Reason: Called AE Title Not Recognized");
    EXPECT_THAT(Test(31, "TEST-DICOM", "127.0.0.1\n" + std::to_string(port) + "\n5000\nARCHIVE\nALLOWED"),
                MatchesRegex(kLoopback + "200\n1\n[0-9]+ ms"));
}

TEST_F(DnsDhcpDicomE2E, Dhcp) {
    jovtest::DhcpNetns net;
    ASSERT_TRUE(net.Start({"10.77.0.61"})) << net.Error();
    StartAgent("", net.ClientNs());
    const std::string server = "201\n172818433\n";  // 10.77.0.1

    EXPECT_THAT(Test(40, "TEST-DHCP", "10.77.0.1\n5000\n\n1"), MatchesRegex(server + "200\n1\n[0-9]+ ms"))
        << net.Log();
    EXPECT_TRUE(net.LogShows("DHCPINFORM(jv0) 10.77.0.2"));

    // Mode 2 is a DHCPREQUEST like mode 0.
    EXPECT_THAT(Test(41, "TEST-DHCP", "10.77.0.1\n5000\n10.77.0.61\n2"),
                MatchesRegex(server + "200\n1\n[0-9]+ ms"))
        << net.Log();
    EXPECT_TRUE(net.LogShows("DHCPRELEASE(jv0) 10.77.0.61")) << net.Log();

    EXPECT_THAT(Test(42, "TEST-DHCP", "10.77.0.1\n5000\n10.99.0.5\n0"),
                MatchesRegex(server + "200\n1\n[0-9]+ ms"));
    EXPECT_TRUE(net.LogShows("DHCPNAK(jv0) 10.99.0.5"));

    EXPECT_EQ(Test(43, "TEST-DHCP", "10.77.0.3\n1000\n\n1"), "201\n172818435\n200\n2\n");
    EXPECT_EQ(Test(44, "TEST-DHCP", "10.77.0.1\nsoon\n\n1"), "501\nWrong parameter");
}

}  // namespace
