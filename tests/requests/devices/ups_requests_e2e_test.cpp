// The real jov_vevazo answering "TEST_UPS" of the Python link peer against snmpsim
// (scenarios of tests/support/ups_scenarios.h, one community each).
//
// | scenario (community) | reply rule covered                                               |
// |----------------------|------------------------------------------------------------------|
// | ups_ok               | every mode's reply line by line (v1, v2c): empty message, values |
// | ups_depleted         | mode 0: alarm texts and battery text, line breaks escaped        |
// | ups_apc, ups_eaton   | vendor families: time on battery, run time, alarms, temperature  |
// | ups_none             | "301\nNo data" (v1) and the SNMPv2c lookup error                 |
// | ups_unknown          | v1 status check with nothing read reports why, never "301\n"     |
// | (unserved community) | silent device: "301\nTimeout"                                    |
// | ups_ok               | kind 7 "301\nnot implemented", mode 7 "501\nUnknown test mode",  |
// |                      | "501\nWrong parameter", "600" per mode                           |
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/linked_agent.h"
#include "support/snmp_peers.h"
#include "support/ups_scenarios.h"

namespace {

using jov::test_support::SnmpsimPeer;
using jovtest::AgentSession;

// One simulator and one agent with every switch on for the suite; the switch test starts an
// agent of its own.
class UpsRequestsE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sim_ = new SnmpsimPeer;
        started_ = sim_->Start(jovtest::ups::Scenarios());
        session_ = new AgentSession("e2e-ups", "");
    }
    static void TearDownTestSuite() {
        delete session_;
        delete sim_;
        session_ = nullptr;
        sim_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(started_) << sim_->Error();
        ASSERT_TRUE(session_->LoggedIn()) << session_->Diagnostics();
    }
    // Target lines, then the mode line, then the kind line. Nothing answers the unserved
    // community, so its requests need not wait out a loaded machine.
    static std::string Params(const std::string& mode, const std::string& kind, const std::string& community,
                              int version) {
        std::string target = jov::test_support::SnmpTargetLines(sim_->Port(), community, version);
        if (community == "unserved")
            target = "127.0.0.1\n" + std::to_string(sim_->Port()) + "\n500\n1\n" + std::to_string(version) +
                     "\nunserved\n0\n\n0\n\n\n0\n";
        return target + mode + "\n" + kind + "\n";
    }
    static std::string Test(const std::string& mode, const std::string& kind, const std::string& community,
                            int version = 1) {
        return session_->Test("TEST_UPS", Params(mode, kind, community, version));
    }

    inline static SnmpsimPeer* sim_ = nullptr;
    inline static bool started_ = false;
    inline static AgentSession* session_ = nullptr;
};

TEST_F(UpsRequestsE2E, EveryModeLineByLine) {
    for (int version : {0, 1}) {
        SCOPED_TRACE(version);
        EXPECT_EQ(Test("0", "0", "ups_ok", version), "200\n\n0\n2");
        EXPECT_EQ(Test("1", "0", "ups_ok", version), "200\n\n22\n0");
        EXPECT_EQ(Test("2", "0", "ups_ok", version), "200\n\n100\n0");
        EXPECT_EQ(Test("3", "0", "ups_ok", version), "200\n\n229\n231");
        EXPECT_EQ(Test("4", "0", "ups_ok", version), "200\n\n232\n0");
        EXPECT_EQ(Test("5", "0", "ups_ok", version), "200\n\n31\n0");
        EXPECT_EQ(Test("6", "0", "ups_ok", version), "200\n\n45\n0");
        EXPECT_EQ(Test("0", "0", "ups_depleted", version),
                  "200\nError ID: 1.3.6.1.2.1.33.1.6.3.25%0D%0AOn battery%0D%0AError ID: "
                  "1.3.6.1.2.1.33.1.6.3.123%0D%0ABattery depleted\n0\n4");
        EXPECT_EQ(Test("0", "1", "ups_apc", version), "200\n\n300\n2");
        EXPECT_EQ(Test("6", "1", "ups_apc", version), "200\n\n120\n300");
        EXPECT_EQ(Test("5", "4", "ups_eaton", version), "200\n\n24\n24");
    }
    EXPECT_EQ(Test("0", "4", "ups_eaton"), "200\nInternal failure\n60\n2");
    EXPECT_EQ(Test("2", "0", "ups_none", 0), "301\nNo data");
    EXPECT_EQ(Test("2", "0", "ups_none", 1), "301\nSNMP error: No such instance");
    EXPECT_EQ(Test("0", "0", "ups_unknown", 0), "301\nNo data");
    EXPECT_EQ(Test("0", "0", "unserved", 0), "301\nTimeout");
    EXPECT_EQ(Test("3", "1", "unserved"), "301\nTimeout");
}

TEST_F(UpsRequestsE2E, ModesKindsAndLines) {
    EXPECT_EQ(Test("0", "7", "ups_ok"), "301\nnot implemented");
    EXPECT_EQ(Test("4", "-1", "ups_ok"), "301\nnot implemented");
    EXPECT_EQ(Test("7", "0", "ups_ok"), "501\nUnknown test mode");
    EXPECT_EQ(Test("-1", "0", "ups_ok"), "501\nUnknown test mode");
    EXPECT_EQ(Test("x", "0", "ups_ok"), "501\nWrong parameter");
    EXPECT_EQ(Test("1", "apc", "ups_ok"), "501\nWrong parameter");
}

TEST_F(UpsRequestsE2E, EachModeHasItsSwitch) {
    AgentSession agent("e2e-ups-off", "[Vevazo_EnabledTests]\nUPSLoad=0\nUPSVoltsIN=0\nUPSTemp=0\n");
    ASSERT_TRUE(agent.LoggedIn()) << agent.Diagnostics();
    const std::string expected[] = {"200\n\n0\n2",  "600\ntest is not allowed", "200\n\n100\n0",
                                    "600\ntest is not allowed", "200\n\n232\n0", "600\ntest is not allowed",
                                    "200\n\n45\n0"};
    for (int mode = 0; mode < 7; ++mode)
        EXPECT_EQ(agent.Test("TEST_UPS", Params(std::to_string(mode), "0", "ups_ok", 1)), expected[mode]) << mode;
}

}  // namespace
