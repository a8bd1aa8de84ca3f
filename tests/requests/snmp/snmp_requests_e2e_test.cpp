// The real jov_vevazo answering SNMP table tests of the Python link peer against snmpd and
// snmpsim on loopback: every version and security level, time-outs, wrong credentials,
// unknown OIDs, bad request lines and the switch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/message_codec.h"
#include "support/linked_agent.h"
#include "support/snmp_peers.h"

namespace {

using jov::test_support::SnmpdPeer;
using jov::test_support::SnmpsimPeer;
using jov::test_support::SnmpUser;
using jovtest::LinkedAgent;
using ::testing::StartsWith;

const std::string kLocal = "201\n2130706433\n";  // results name 127.0.0.1 first
// The time limit of a request nobody answers: waiting longer shows nothing more.
constexpr int kUnansweredLimitMs = 500;

class SnmpRequestsE2E : public ::testing::Test {
protected:
    void StartAgent(const std::string& extraIni) {
        agent_ = std::make_unique<LinkedAgent>(
            LinkedAgent::Options{.NamePrefix = "e2e-snmp", .ExtraIni = extraIni});
    }
    std::string Test(const std::string& params) { return agent_->Test("TEST-SNMPTable", params, 30); }

    // Target lines (v3 fields from the user when version is 3), then the table lines.
    static std::string Params(uint16_t port, int version, const SnmpUser& user, const std::string& oid,
                              const std::string& maxRows = "100", const std::string& context = "",
                              int privMode = -1, int timeLimitMs = jov::test_support::kSnmpPeerTimeLimitMs) {
        std::string p = "127.0.0.1\n" + std::to_string(port) + "\n" + std::to_string(timeLimitMs) + "\n1\n" + std::to_string(version) + "\n" +
                        user.Name + "\n";
        const int auth = user.Auth == "MD5" ? 1 : user.Auth == "SHA" ? 2 : 0;
        const int priv = privMode >= 0 ? privMode : user.Priv == "DES" ? 1 : user.Priv == "AES" ? 3 : 0;
        p += std::to_string(auth) + "\n" + user.AuthPassword + "\n" + std::to_string(priv) + "\n" +
             user.PrivPassword + "\n" + context + "\n0\n";
        if (version >= 2) p += "\n\n";
        return p + "\n" + oid + "\n" + maxRows + "\n-1\n";
    }
    static SnmpUser Community(const std::string& name) { return {name, "", "", "", ""}; }

    // The lines of a result after the address lines.
    static std::vector<std::string> Lines(const std::string& result) {
        EXPECT_THAT(result, StartsWith(kLocal));
        return jovtest::SplitLines(result.substr(std::min(result.size(), kLocal.size())));
    }

    std::unique_ptr<LinkedAgent> agent_;
};

TEST_F(SnmpRequestsE2E, TablesOverEveryVersionAndSecurityLevel) {
    std::vector<std::string> overrides;
    for (int i = 1; i <= 30; ++i)
        overrides.push_back(".1.3.6.1.4.1.99999.4.1." + std::to_string(i) + " integer " + std::to_string(i));
    SnmpdPeer snmpd;
    ASSERT_TRUE(snmpd.Start(overrides)) << snmpd.Error();
    SnmpsimPeer sim;
    const SnmpUser des3{"des3user", "SHA", "des3authpass", "3DES", "des3privpass"};
    ASSERT_TRUE(sim.Start({{"public",
                            "1.3.6.1.4.1.99999.6.1.0|70|18446744073709551615\n"
                            "1.3.6.1.4.1.99999.6.2.0|66|4294967295\n"
                            "1.3.6.1.4.1.99999.6.3.0|68x|9f78043fc00000\n"}},
                          des3))
        << sim.Error();
    StartAgent("");

    std::string expectedRows;
    for (int i = 1; i <= 30; ++i)
        expectedRows += "1.3.6.1.4.1.99999.4.1." + std::to_string(i) + " = " + std::to_string(i) + "\r\n";
    std::vector<std::pair<int, SnmpUser>> targets = {{0, Community("public")}, {1, Community("public")}};
    for (const auto& u : SnmpdPeer::Users()) targets.emplace_back(3, u);
    for (const auto& [version, user] : targets) {
        SCOPED_TRACE("version " + std::to_string(version) + " " + user.Name);
        const auto lines = Lines(Test(Params(snmpd.Port(), version, user, "1.3.6.1.4.1.99999.4.1.")));
        ASSERT_EQ(lines.size(), 12u);
        EXPECT_EQ(lines[0], "200");
        EXPECT_EQ(lines[3], "30");
        EXPECT_EQ(lines[4], "1");
        EXPECT_EQ(lines[5], "30");
        EXPECT_EQ(lines[6], "15.5");
        EXPECT_EQ(lines[7], "465");
        EXPECT_EQ(jov::UnescapeLineBreaks(lines[8]), expectedRows);
        EXPECT_EQ(lines[10], std::string(30, '1'));
    }

    // Triple-DES privacy, Counter64 at its top, Gauge32 above 2^31, an Opaque float (not
    // decoded: the request's flag line is 0).
    const auto lines = Lines(Test(Params(sim.Port(), 3, des3, "1.3.6.1.4.1.99999.6.", "100", "public", 2)));
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[0], "200");
    EXPECT_EQ(lines[3], "3");
    const std::string top =
        "1.3.6.1.4.1.99999.6.1.0 = 18446744073709551615\r\n1.3.6.1.4.1.99999.6.2.0 = 4294967295\r\n";
    EXPECT_EQ(jov::UnescapeLineBreaks(lines[8]).substr(0, top.size()), top);
    EXPECT_EQ(lines[11], "004600420044");
    EXPECT_EQ(lines[7], "1.84467440780045E19");  // the two numbers summed as doubles
}

TEST_F(SnmpRequestsE2E, FailuresAndBadLines) {
    SnmpdPeer snmpd;
    ASSERT_TRUE(snmpd.Start({".1.3.6.1.99.1.1 integer 1"})) << snmpd.Error();
    StartAgent("");
    const uint16_t silent = jovtest::FreeLoopbackPort(jovtest::PeerProto::Udp);
    EXPECT_EQ(Test(Params(silent, 1, Community("public"), "1.3.6.1.2.1.1", "100", "", -1, kUnansweredLimitMs)),
              kLocal + "301\nTimeout\n0");
    EXPECT_EQ(Test(Params(snmpd.Port(), 1, Community("wrong"), "1.3.6.1.2.1.1", "100", "", -1, kUnansweredLimitMs)),
              kLocal + "301\nTimeout\n0");
    SnmpUser nobody = SnmpdPeer::Users()[0];
    nobody.Name = "nobody";
    EXPECT_EQ(Test(Params(snmpd.Port(), 3, nobody, "1.3.6.1.2.1.1")),
              kLocal + "301\nSNMP error: Unknown user name\n0");
    SnmpUser wrongKey = SnmpdPeer::Users()[1];
    wrongKey.AuthPassword = "not-the-password";
    EXPECT_EQ(Test(Params(snmpd.Port(), 3, wrongKey, "1.3.6.1.2.1.1")), kLocal + "301\nSNMP error: Wrong digest\n0");
    // Past the end of the agent's MIB: bulk walks meet endOfMibView at their base; an
    // SNMPv1 GetNext walk of a missing subtree gets noSuchName.
    EXPECT_EQ(Test(Params(snmpd.Port(), 1, Community("public"), "1.3.6.1.99.2")), kLocal + "301\nNo data(XP)\n0");
    EXPECT_EQ(Test(Params(snmpd.Port(), 0, Community("public"), "1.3.6.1.99.2")),
              kLocal + "301\nSNMP error: No such name\n0");
    // A subtree with nothing in it, in the middle of the MIB: no rows.
    EXPECT_THAT(Test(Params(snmpd.Port(), 1, Community("public"), "1.3.6.1.4.1.99999.42")),
                StartsWith(kLocal + "200\n"));

    EXPECT_EQ(Test(Params(snmpd.Port(), 1, Community("public"), "1.3.6.1.2.1.1", "0")), "501\nWrong parameter");
    EXPECT_EQ(Test(Params(snmpd.Port(), 1, Community("public"), "1.3.6.1.2.1.1", "many")), "501\nWrong parameter");
    EXPECT_EQ(Test("127.0.0.1\n161\n1000\n0\n1\npublic\n0\n\n0\n\n\n0\n\n1.3.6.1\n10\n-1\n"), "501\nWrong parameter");
    EXPECT_EQ(Test("127.0.0.1\nport\n"), "501\nWrong parameter");
    EXPECT_EQ(agent_->Server().Cmd("errors"), "OK");
}

TEST_F(SnmpRequestsE2E, SwitchedOff) {
    StartAgent("[Vevazo_EnabledTests]\nSNMPTable=0\n");
    EXPECT_EQ(Test(Params(161, 1, Community("public"), "1.3.6.1.2.1.1")), "600\noperation is not allowed");
}

}  // namespace
