// The real jov_vevazo answering "TEST-SYN" of the Python link peer against snmpsim (one
// snmpsim for the suite).
//
// | scenario (community) | reply rule covered                                            |
// |----------------------|---------------------------------------------------------------|
// | syn                  | every mode's reply line by line (v1, v2c); crashed disk named |
// | (unserved)           | silent device: "301\nTimeout"                                 |
// | any                  | "501\nWrong parameter", "501\nUnknown test mode", "600" per mode |
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/linked_agent.h"
#include "support/snmp_peers.h"

namespace {

using jov::test_support::SnmpsimPeer;
using jov::test_support::SnmpTargetLines;
using jovtest::LinkedAgent;
using ::testing::MatchesRegex;

// Each row of the snmprec text below is OID, tag and value joined by '|'; tag 2 is an integer, 4
// an octet string.
const std::string kSyn = "1.3.6.1.4.1.6574.";

// One snmpsim peer serves the whole suite; each test starts its own agent so it can pass its own
// ini lines.
class SynologyRequestsE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sim_ = new SnmpsimPeer;
        // Rows in OID order: scalars, disk names/statuses/temperatures, RAID, load columns.
        const std::string rec = kSyn + "1.1.0|2|1\n" + kSyn + "1.2.0|2|44\n" + kSyn + "1.3.0|2|1\n" + kSyn +
                                "1.4.1.0|2|1\n" + kSyn + "1.4.2.0|2|1\n" + kSyn + "1.5.4.0|2|1\n" + kSyn +
                                "2.1.1.2.0|4|Disk 1\n" + kSyn + "2.1.1.2.1|4|Disk 2\n" + kSyn + "2.1.1.5.0|2|1\n" +
                                kSyn + "2.1.1.5.1|2|5\n" + kSyn + "2.1.1.6.0|2|38\n" + kSyn + "2.1.1.6.1|2|36\n" +
                                kSyn + "3.1.1.2.0|4|Volume 1\n" + kSyn + "3.1.1.3.0|2|1\n" + kSyn +
                                "101.1.1.9.0|2|7\n" + kSyn + "101.1.1.9.1|2|9\n" + kSyn + "101.1.1.10.0|2|70\n" +
                                kSyn + "101.1.1.10.1|2|60\n" + kSyn + "101.1.1.11.0|2|1\n" + kSyn +
                                "101.1.1.11.1|2|2\n";
        // Only community "syn" is served, so "unserved" gets no answer; a failed start is reported
        // later by StartAgent with the peer's error and log.
        started_ = sim_->Start({{"syn", rec}});
    }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    // Must run before Test, since agent_ stays null until then; extraIni can switch modes off.
    void StartAgent(const std::string& extraIni) {
        ASSERT_TRUE(started_) << sim_->Error() << sim_->Log();
        agent_ = std::make_unique<LinkedAgent>(LinkedAgent::Options{.NamePrefix = "e2e-syn", .ExtraIni = extraIni});
    }
    // Layout B: target lines, then mode and arguments.
    std::string Test(const std::string& modeAndArgs, const std::string& community = "syn", int version = 1) {
        return agent_->Test("TEST-SYN", SnmpTargetLines(sim_->Port(), community, version) + modeAndArgs, 30);
    }

    static SnmpsimPeer* sim_;
    static bool started_;
    std::unique_ptr<LinkedAgent> agent_;
};
SnmpsimPeer* SynologyRequestsE2E::sim_ = nullptr;
bool SynologyRequestsE2E::started_ = false;

TEST_F(SynologyRequestsE2E, EveryModeLineByLine) {
    StartAgent("");
    // Versions 0 and 1 send the same requests over SNMPv1 and SNMPv2c.
    for (int version : {0, 1}) {
        SCOPED_TRACE(version);
        // Disk 2 has status 5, which reads "Crashed", and upgrade state 1 reads "Upgrade
        // available"; the elapsed-ms line varies, hence the regex.
        EXPECT_THAT(Test("0\n0\n0\n1\n", "syn", version),
                    MatchesRegex("200\n[0-9]+\nUpgrade available%0D%0ADisk 2 - Crashed"));
        EXPECT_EQ(Test("1\n0\n", "syn", version), "200\n44\n");
        // Disk temperatures 38 and 36 give 38 on Disk 1.
        EXPECT_EQ(Test("1\n1\n", "syn", version), "200\n38\nDisk 1");
        // Metric 0 reads column 9 (7, 9), so Disk 2 is highest with 9; metric 1 reads column 10
        // (70, 60), so Disk 1 with 70.
        EXPECT_EQ(Test("2\n0\n", "syn", version), "200\n9\nDisk 2");
        EXPECT_EQ(Test("2\n1\n", "syn", version), "200\n70\nDisk 1");
        // Only the low 8 bits of 258 pick the mode, which is 2; metric 2 reads column 11 (1, 2),
        // so Disk 2 with 2.
        EXPECT_EQ(Test("258\n2\n", "syn", version), "200\n2\nDisk 2");
    }
    EXPECT_EQ(Test("2\n5\n"), "301\nunknown disk load metric 5");
    EXPECT_EQ(Test("3\n0\n"), "501\nUnknown test mode");
    EXPECT_EQ(Test("x\n"), "501\nWrong parameter");
    EXPECT_EQ(Test("1\n0\n", "unserved"), "301\nTimeout");
}

TEST_F(SynologyRequestsE2E, EachModeHasItsSwitch) {
    // SynLoad=0 turns off mode 2 only, so mode 1 still answers.
    StartAgent("[Vevazo_EnabledTests]\nSynLoad=0\n");
    EXPECT_EQ(Test("2\n0\n"), "600\ntest is not allowed");
    EXPECT_EQ(Test("1\n0\n"), "200\n44\n");
}

}  // namespace
