// The real jov_vevazo answering "TEST-QNAP", and "TEST-CPUs" / "TEST-Memory" for the QNAP
// family, of the Python link peer against the snmpsim boxes of qnap_scenarios.h and snmpd.
//
// | scenario (community) | reply rule covered                                              |
// |----------------------|-----------------------------------------------------------------|
// | q_ok                 | every mode's reply line by line (v1, v2c): empty health message |
// |                      | after the volume walk time, both temperatures, hottest disk and |
// |                      | its name, fastest and slowest fan; CPU and memory with "201"    |
// | q_bad                | health lines of power, disks, volumes (uninitialized only in    |
// |                      | volume mode 1) and pools; "no data"; one fan named twice        |
// | q_diskfail           | failed disk walk alone: "301\nCannot get disk status" (v1, v2c) |
// | q_volfail            | failed volume walk after a power failure: time -1, error text   |
// |                      | appended to the message                                         |
// | snmpd public         | noSuchObject: "SNMP error: No such object"; no rows: "no data"  |
// | (unserved)           | silent device: "301\nTimeout"; health: both walks failed        |
// | any                  | "501\nWrong parameter", "501\nUnknown test mode", "301\nunknown |
// |                      | test mode", "600" per mode                                      |
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "requests/devices/qnap_scenarios.h"
#include "support/linked_agent.h"
#include "support/snmp_peers.h"

namespace {

using jov::test_support::SnmpdPeer;
using jov::test_support::SnmpsimPeer;
using jovtest::LinkedAgent;
using ::testing::MatchesRegex;

// The worker's line for a test that resolved 127.0.0.1.

class QnapRequestsE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sim_ = new SnmpsimPeer;
        started_ = sim_->Start(jov::qnap_test::Boxes());
    }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    void StartAgent(const std::string& extraIni) {
        ASSERT_TRUE(started_) << sim_->Error() << sim_->Log();
        agent_ = std::make_unique<LinkedAgent>(LinkedAgent::Options{.NamePrefix = "e2e-qnap", .ExtraIni = extraIni});
    }
    static std::string Target(const std::string& community, int version, uint16_t port) {
        return jov::test_support::SnmpTargetLines(port ? port : sim_->Port(), community, version);
    }
    // Layout B: target lines, then mode and arguments.
    std::string Qnap(const std::string& modeAndArgs, const std::string& community = "q_ok", int version = 1,
                     uint16_t port = 0) {
        return agent_->Test("TEST-QNAP", Target(community, version, port) + modeAndArgs, 30);
    }
    std::string Cpu(const std::string& community, int version = 1, uint16_t port = 0) {
        return agent_->Test("TEST-CPUs", Target(community, version, port) + "9\n0", 30);
    }
    std::string Memory(const std::string& community, int version = 1, uint16_t port = 0) {
        return agent_->Test("TEST-Memory", "9\n0\n" + Target(community, version, port), 30);
    }

    static SnmpsimPeer* sim_;
    static bool started_;
    std::unique_ptr<LinkedAgent> agent_;
};
SnmpsimPeer* QnapRequestsE2E::sim_ = nullptr;
bool QnapRequestsE2E::started_ = false;

TEST_F(QnapRequestsE2E, EveryModeLineByLine) {
    StartAgent("");
    for (int version : {0, 1}) {
        SCOPED_TRACE(version);
        EXPECT_THAT(Qnap("0\n0\n", "q_ok", version), MatchesRegex("200\n[0-9]+\n"));
        EXPECT_EQ(Qnap("1\n0\n", "q_ok", version), "200\n48\n");
        EXPECT_EQ(Qnap("1\n1\n", "q_ok", version), "200\n40\n");
        EXPECT_EQ(Qnap("1\n2\n", "q_ok", version), "200\n41\nHDD2");
        EXPECT_EQ(Qnap("2\n0\n", "q_ok", version), "200\n1500\nSystem FAN 3\n0\nSystem FAN 2");
        EXPECT_EQ(Cpu("q_ok", version), jovtest::kLoopbackResolvedReply + "200\n12");
        EXPECT_EQ(Memory("q_ok", version), jovtest::kLoopbackResolvedReply + "200\n4080218931\n1610612736");
        EXPECT_EQ(Qnap("0\n0\n", "q_diskfail", version), "301\nCannot get disk status");
    }
    const std::string bad =
        "Power supply failure%0D%0ADisk HDD2 status Warning%0D%0ADisk 5 status Abnormal%0D%0A"
        "Volume DataVol2 status Unmounted%0D%0A";
    const std::string pools =
        "Volume 5 status Rebuilding%0D%0APool #1 status Warning%0D%0APool #3 status Error%0D%0A"
        "Pool #4 status Unknown%0D%0APool #5 status Not ready";
    EXPECT_THAT(Qnap("0\n0\n", "q_bad"), MatchesRegex("200\n[0-9]+\n" + bad + pools));
    EXPECT_THAT(Qnap("0\n1\n", "q_bad"),
                MatchesRegex("200\n[0-9]+\n" + bad + "Volume Vol3 status Uninitialized%0D%0A" + pools));
    EXPECT_EQ(Qnap("0\n0\n", "q_volfail"), "200\n-1\nPower supply failure%0D%0ACannot get volume status");
    EXPECT_EQ(Qnap("1\n0\n", "q_bad"), "301\nno data");
    EXPECT_EQ(Qnap("2\n0\n", "q_bad"), "200\n900\nFAN 2\n900\nFAN 2");
    EXPECT_EQ(Cpu("q_bad"), jovtest::kLoopbackResolvedReply + "301\n\"n/a\" not a number");
    EXPECT_EQ(Memory("q_bad"), jovtest::kLoopbackResolvedReply + "301\n\"lots\" not a number");
}

TEST_F(QnapRequestsE2E, WrongLinesAndSilentDevice) {
    StartAgent("");
    EXPECT_EQ(Qnap("3\n0\n"), "501\nUnknown test mode");
    EXPECT_EQ(Qnap("x\n"), "501\nWrong parameter");
    EXPECT_EQ(Qnap("1\n5\n"), "301\nunknown test mode");
    EXPECT_EQ(Qnap("1\n0\n", "unserved"), "301\nTimeout");
    EXPECT_EQ(Qnap("0\n0\n", "unserved"), "301\nCannot retrieve disk and volume status");
    EXPECT_EQ(Cpu("unserved"), jovtest::kLoopbackResolvedReply + "301\nTimeout");
    EXPECT_EQ(Memory("unserved"), jovtest::kLoopbackResolvedReply + "301\nTimeout");
    SnmpdPeer snmpd;
    ASSERT_TRUE(snmpd.Start()) << snmpd.Error() << snmpd.Log();
    EXPECT_EQ(Qnap("1\n0\n", "public", 1, snmpd.Port()), "301\nSNMP error: No such object");
    EXPECT_EQ(Qnap("2\n0\n", "public", 1, snmpd.Port()), "301\nno data");
    EXPECT_EQ(Cpu("public", 1, snmpd.Port()), jovtest::kLoopbackResolvedReply + "301\nSNMP error: No such object");
}

TEST_F(QnapRequestsE2E, EachModeHasItsSwitch) {
    StartAgent("[Vevazo_EnabledTests]\nQnapFans=0\nQnapHealth=0\n");
    EXPECT_EQ(Qnap("2\n0\n"), "600\ntest is not allowed");
    EXPECT_EQ(Qnap("0\n0\n"), "600\ntest is not allowed");
    EXPECT_EQ(Qnap("1\n0\n"), "200\n48\n");
}

}  // namespace
