// The real jov_vevazo answering the SNMP host requests of the Python link peer against
// snmpd in a namespace of its own and snmpsim on loopback: every request over SNMPv1,
// v2c and v3, figures checked against snmpget/snmpbulkwalk, the failure shapes (time-out,
// unknown OID, wrong community), bad request lines and the switches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

#include "base/message_codec.h"
#include "support/linked_agent.h"
#include "support/snmp_netns_peer.h"

namespace {

using jov::test_support::SnmpdNetnsPeer;
using jov::test_support::SnmpdPeer;
using jov::test_support::SnmpsimPeer;
using jov::test_support::SnmpUser;
using jovtest::LinkedAgent;
using ::testing::StartsWith;


std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> out;
    size_t s = 0;
    for (size_t e; (e = text.find('\n', s)) != std::string::npos; s = e + 1) out.push_back(text.substr(s, e - s));
    out.push_back(text.substr(s));
    return out;
}

class HostSnmpE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        snmpd_ = new SnmpdNetnsPeer;
        started_ = snmpd_->Start();
    }
    static void TearDownTestSuite() {
        delete snmpd_;
        snmpd_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(started_) << "snmpd did not start: " << snmpd_->Error(); }
    void StartAgent(const std::string& extraIni) {
        agent_ = std::make_unique<LinkedAgent>(
            LinkedAgent::Options{.NamePrefix = "e2e-hostsnmp", .ExtraIni = extraIni});
    }

    std::string Test(const std::string& name, const std::string& params) { return agent_->Test(name, params, 40); }
    std::string Service(const std::string& word, const std::string& params) { return agent_->Service(word, params); }
    std::string Action(const std::string& params) {
        return agent_->Action("set" + std::to_string(++actions_), "ACT-SNMPSet", params);
    }

    // Standard target lines: v1 / v2c with a community, v3 with a user of SnmpdPeer.
    static std::string Target(int version, const SnmpUser& user, const std::string& host = "",
                              const std::string& port = "161") {
        const int auth = user.Auth == "MD5" ? 1 : user.Auth == "SHA" ? 2 : 0;
        const int priv = user.Priv == "DES" ? 1 : user.Priv == "AES" ? 3 : 0;
        std::string p = (host.empty() ? snmpd_->Address() : host) + "\n" + port + "\n2000\n1\n" +
                        std::to_string(version) + "\n" + user.Name + "\n" + std::to_string(auth) + "\n" +
                        user.AuthPassword + "\n" + std::to_string(priv) + "\n" + user.PrivPassword + "\n\n0\n";
        if (version >= 2) p += "\n\n";
        return p;
    }
    static SnmpUser Community(const std::string& name) { return {name, "", "", "", ""}; }
    static std::vector<std::pair<int, SnmpUser>> Versions() {
        return {{0, Community("public")}, {1, Community("public")}, {3, SnmpdPeer::Users()[1]}};
    }
    // "201\n<address>\n": the worker names the target first.
    static std::string Resolved(const std::string& host) {
        in_addr a{};
        ::inet_pton(AF_INET, host.c_str(), &a);
        return "201\n" + std::to_string(ntohl(a.s_addr)) + "\n";
    }
    static std::string Get(const std::string& oid) { return snmpd_->Get(oid); }

    static SnmpdNetnsPeer* snmpd_;
    static bool started_;
    std::unique_ptr<LinkedAgent> agent_;
    int actions_ = 0;
};
SnmpdNetnsPeer* HostSnmpE2E::snmpd_ = nullptr;
bool HostSnmpE2E::started_ = false;

TEST_F(HostSnmpE2E, EveryRequestOverEveryVersion) {
    StartAgent("");
    const std::string here = Resolved(snmpd_->Address());
    const auto indexes = snmpd_->Values("snmpbulkwalk -v2c -c public", ".1.3.6.1.2.1.2.2.1.1");
    const std::string totalReal = std::to_string(std::stoll(Get(".1.3.6.1.4.1.2021.4.5.0")) * 1024);
    const size_t n = indexes.size();
    for (const auto& [version, user] : Versions()) {
        SCOPED_TRACE("version " + std::to_string(version));
        const std::string t = Target(version, user);
        // The get test hands back the agent's reply message.
        std::string get = snmpd_->Address() + "\n161\n2000\n1\n0\n0\n" + std::to_string(version) + "\n" + user.Name +
                          "\n" + (version == 3 ? "2\nshaauthpass\n3\nshaprivpass\n" : "0\n\n0\n\n") +
                          "\n1.3.6.1.2.1.1.5.0\n0\n\n";
        auto lines = SplitLines(Test("TEST-SNMP3", get));
        ASSERT_GE(lines.size(), 6u);
        EXPECT_EQ(lines[2], "200");
        EXPECT_EQ(lines[5], version == 3 ? "3" : "0");
        if (version != 3) {
            EXPECT_NE(jov::HexUnescape(lines[4]).find(Get(".1.3.6.1.2.1.1.5.0")), std::string::npos);
        }

        EXPECT_EQ(Test("TEST-Traffic", snmpd_->Address() + "\n161\n" + user.Name + "\n2000\n1\n-1\n6\n" +
                                           std::to_string(version) + "\n" +
                                           (version == 0 ? "" : version == 3 ? "2\nshaauthpass\n3\nshaprivpass\n\n\n\n" : "0\n\n0\n\n\n"))
                      .substr(0, here.size() + 6),
                  here + "200\n0\n");
        EXPECT_EQ(Test("TEST-NIS", t + "0\n" + indexes[0]), here + "200\n1\n1");
        EXPECT_EQ(Test("TEST-Memory", "4\n0\n" + t).substr(0, here.size() + 4 + totalReal.size() + 1),
                  here + "200\n" + totalReal + "\n");
        auto reply = Test("TEST-ProcSNMP", t + "snmpd");
        EXPECT_THAT(reply, StartsWith(here + "200\n"));
        lines = SplitLines(Test("TEST-DiskSpaceS", "4\n" + t + "1\n1\n0\n0\n0\n"));
        ASSERT_EQ(lines.size(), 9u);
        EXPECT_EQ(lines[2], "200");
        EXPECT_EQ(Test("TEST-CPUs", t + "4\n0"), here + "301\n");  // no processor rows in a container

        reply = Service("GetProcListSNMP", t + "20");
        EXPECT_THAT(reply, StartsWith("200\n"));
        EXPECT_NE(reply.find("\nsnmpd\n"), std::string::npos);
        lines = SplitLines(Service("GetNetworkInterfaces", snmpd_->Address() + "\n161\n" + user.Name + "\n2000\n1\n" +
                                                               std::to_string(version) + "\n" +
                                                               (version == 0 ? "" : version == 3 ? "2\nshaauthpass\n3\nshaprivpass\n\n\n\n" : "0\n\n0\n\n\n")));
        ASSERT_EQ(lines.size(), 4 + 5 * n + 1);
        EXPECT_EQ(lines[2], std::to_string(n));
        EXPECT_EQ(lines[3], indexes[0]);
        EXPECT_EQ(lines[lines.size() - 2], version == 0 ? "0" : "1");
        if (version != 0) {
            reply = Service("GetInterfacesTraffic", std::to_string(n) + "\n" + t);
            const size_t header = reply.find('\n', reply.find('\n', 4) + 1) + 1;
            EXPECT_EQ(reply.size() - header, 16 * n);
        }
    }
    EXPECT_EQ(Action(snmpd_->Address() + "\nprivate\n1.3.6.1.4.1.99999.5.2.0\n4000000000\n0\n0"),
              "200\nSNMP Set request has been sent");
    EXPECT_EQ(Get(".1.3.6.1.4.1.99999.5.2.0"), "4000000000");
    EXPECT_EQ(agent_->Server().Cmd("errors"), "OK");
}

TEST_F(HostSnmpE2E, ProcessorLoadsFromSnmpsim) {
    SnmpsimPeer sim;
    std::string data;
    for (int i = 0; i < 4; ++i)
        data += "1.3.6.1.2.1.25.3.3.1.2." + std::to_string(i + 1) + "|2|" + std::to_string((i + 1) * 10 + (i == 3) * 5) + "\n";
    ASSERT_TRUE(sim.Start({{"cpus", data}})) << sim.Error();
    StartAgent("");
    // The simulator is a Python program: a longer time limit and a second try.
    std::string t = Target(1, Community("cpus"), "127.0.0.1", std::to_string(sim.Port()));
    t.replace(t.find("\n2000\n1\n"), 8, "\n5000\n2\n");
    EXPECT_EQ(Test("TEST-CPUs", t + "4\n1"), "201\n2130706433\n200\n45");
    EXPECT_EQ(Test("TEST-CPUs", t + "4\n0"), "201\n2130706433\n200\n26");
    EXPECT_EQ(Test("TEST-CPUs", t + "2\n0"), "201\n2130706433\n301\nnot implemented");
}

TEST_F(HostSnmpE2E, FailureShapes) {
    StartAgent("");
    const std::string here = Resolved(snmpd_->Address());
    const uint16_t silent = jovtest::FreeLoopbackPort(jovtest::PeerProto::Udp);
    const std::string quiet = Target(1, Community("public"), "127.0.0.1", std::to_string(silent));
    EXPECT_EQ(Test("TEST-Memory", "4\n0\n" + quiet), "201\n2130706433\n301\nTimeout");
    EXPECT_EQ(Test("TEST-ProcSNMP", Target(1, Community("wrong")) + "snmpd"), here + "301\nTimeout");
    EXPECT_EQ(Test("TEST-Traffic", snmpd_->Address() + "\n161\npublic\n2000\n1\n999\n1\n1\n0\n\n0\n\n\n"),
              here + "301\nSNMP error: No such instance");
    EXPECT_EQ(Test("TEST-NIS", Target(0, Community("public")) + "0\n999"), here + "301\nInterface missed 999.. (SNMP error: No such name)\n0");
    EXPECT_EQ(Service("GetProcListSNMP", quiet + "20"), "301\nCannot retrieve information\r\nTimeout");
    EXPECT_EQ(Action(snmpd_->Address() + "\nprivate\n1.3.6.1.4.1.99999.5.77.0\n1\n0\n0"), "301\nOID is not available");
    // Bad lines.
    EXPECT_EQ(Test("TEST-ProcSNMP", "host\nport\n"), "501\nWrong parameter");
    EXPECT_EQ(Service("GetProcListSNMP", "host\nport\n"), "501\nWrong parameter");
    EXPECT_EQ(Test("TEST-Memory", "4\n0\nhost\nport"), "501\nWrong parameter");
    EXPECT_EQ(Test("TEST-Memory", "13\n0\n" + Target(1, Community("public"))), here + "301\nnot implemented");
    EXPECT_EQ(Test("TEST-CPUs", Target(1, Community("public"), "h", "161") + "x"), "501\nWrong parameter");
    EXPECT_EQ(Test("TEST-Traffic", "h\n161\npublic\n1000\n1\n-1\n8\n1"), "501\nWrong parameter");
    EXPECT_EQ(Service("GetInterfacesTraffic", "n\n" + quiet), "501\nWrong parameter");
    EXPECT_EQ(Service("GetNetworkInterfaces", "h\n161\npublic\n0\n1\n1"), "501\nWrong parameter");
    EXPECT_EQ(Action("h\nprivate\n1.3.6.1\nv\nx\n0"), "501\nWrong parameter");
    EXPECT_EQ(agent_->Server().Cmd("errors"), "OK");
}

TEST_F(HostSnmpE2E, SwitchedOff) {
    StartAgent(
        "[Vevazo_EnabledTests]\nSNMP=0\nTraffic=0\nNIS=0\nMemory=0\nCPUUsage=0\nProcess=0\nFreeSpace=0\n"
        "[Vevazo_EnabledActions]\nSNMPSet=0\n");
    const std::string t = Target(1, Community("public"));
    EXPECT_EQ(Test("TEST-SNMP3", t), "600\noperation is not allowed");
    EXPECT_EQ(Test("TEST-Traffic", t), "600\noperation is not allowed");
    EXPECT_EQ(Test("TEST-NIS", t), "600\noperation is not allowed");
    EXPECT_EQ(Test("TEST-Memory", t), "600\noperation is not allowed");
    EXPECT_EQ(Test("TEST-CPUs", t), "600\ntest is not allowed");
    EXPECT_EQ(Test("TEST-ProcSNMP", t), "600\ntest is not allowed");
    EXPECT_EQ(Test("TEST-DiskSpaceS", t), "600\ntest is not allowed");
    EXPECT_EQ(Service("GetInterfacesTraffic", t), "600\noperation is not allowed");
    EXPECT_EQ(Service("GetNetworkInterfaces", t), "600\noperation is not allowed");
    EXPECT_EQ(Service("GetProcListSNMP", t), "600\noperation is not allowed");
    EXPECT_EQ(Service("TEST-SNMP3", t), "600\noperation is not allowed");
    EXPECT_EQ(Action(t), "600\noperation is not allowed");
}

}  // namespace
