// The real jov_vevazo answering "TEST-NETAPP" of the Python link peer against snmpsim.
//
// | scenario (community) | reply rule covered                                            |
// |----------------------|---------------------------------------------------------------|
// | na_ok                | every mode's reply line by line (v1, v2c)                     |
// | na_bad               | failed fans and power units, battery text in the message     |
// | (unserved)           | silent device: "301\nTimeout"                                 |
// | any                  | "501\nWrong test mode", "501\nUnknown test mode", "600" per mode |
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

const std::string kNa = "1.3.6.1.4.1.789.1.";

std::string Health(const std::string& fans, const std::string& psus, const std::string& battery) {
    return kNa + "2.4.1.0|2|1\n" + kNa + "2.4.2.0|2|" + fans + "\n" + kNa + "2.4.3.0|4|\n" + kNa + "2.4.4.0|2|" +
           psus + "\n" + kNa + "2.4.5.0|4|\n" + kNa + "2.5.1.0|2|" + battery + "\n" + kNa + "5.7.1.0|2|2\n" +
           kNa + "5.7.2.0|4|Global status normal\n" + kNa + "5.7.3.0|2|0\n" + kNa + "5.7.4.0|2|3\n";
}

class NetAppRequestsE2E : public ::testing::Test {
protected:
    void StartAgent(const std::string& extraIni) {
        std::string disks;
        // Disk rows hold their own index except 6.4.10, which is a text, so mode 2 reads the text
        // first, then 2 to 9, then 11, then the 6.12.0 value 0.
        for (int i = 2; i <= 11; ++i)
            disks += kNa + "6.4." + std::to_string(i) + ".0|" + (i == 10 ? "4|no failed disks" : "2|" + std::to_string(i)) +
                     "\n";
        disks += kNa + "6.12.0|2|0\n";
        const std::string shelf = kNa + "21.1.1.0|2|1\n" + kNa + "21.1.2.1.25.1|4|25C (77F) ambient, 30C (86F)\n" +
                                  kNa + "21.1.2.1.26.1|4|42C (107F), 45C (113F)\n";
        // na_bad has health rows only, so it is used for mode 0 alone.
        ASSERT_TRUE(sim_.Start({{"na_ok", Health("0", "0", "9") + disks + shelf}, {"na_bad", Health("2", "1", "2")}}))
            << sim_.Error();
        // extraIni is added to the agent's configuration, which is how EachModeHasItsSwitch
        // disables one mode.
        agent_ = std::make_unique<LinkedAgent>(LinkedAgent::Options{.NamePrefix = "e2e-netapp", .ExtraIni = extraIni});
    }
    // version defaults to 1; the loop below also runs 0, so both the v1 and v2c target layouts are
    // covered.
    std::string Test(const std::string& mode, const std::string& community, int version = 1) {
        return agent_->Test("TEST-NETAPP", mode + "\n" + SnmpTargetLines(sim_.Port(), community, version), 30);
    }

    SnmpsimPeer sim_;
    std::unique_ptr<LinkedAgent> agent_;
};

TEST_F(NetAppRequestsE2E, EveryModeLineByLine) {
    StartAgent("");
    for (int version : {0, 1}) {
        SCOPED_TRACE(version);
        // The elapsed-time line varies between runs, so it is matched as any run of digits.
        EXPECT_THAT(Test("0", "na_ok", version),
                    MatchesRegex("200\n[0-9]+\nGlobal status normal\n1\n0\n0\n9\n2\n0\n3\n"));
        // The one shelf has ambient 25 with limit 42 and a single sensor at 30 with limit 45, so
        // that sensor's pair is the one reported.
        EXPECT_EQ(Test("1", "na_ok", version), "200\n25\n42\n30\n45\n");
        EXPECT_EQ(Test("2", "na_ok", version), "200\nno failed disks\n2\n3\n4\n5\n6\n7\n8\n9\n11\n0\n");
    }
    EXPECT_THAT(Test("0", "na_bad"),
                MatchesRegex("200\n[0-9]+\n2 fans failed%0D%0A1 power unit failed%0D%0APartially fischarged"
                             "%0D%0AGlobal status normal\n1\n2\n1\n2\n2\n0\n3\n"));
    EXPECT_EQ(Test("3", "na_ok"), "501\nUnknown test mode");
    EXPECT_EQ(Test("x", "na_ok"), "501\nWrong test mode");
    // No scenario serves this community, so the device stays silent and the reply is the timeout.
    EXPECT_EQ(Test("0", "unserved"), "301\nTimeout");
}

TEST_F(NetAppRequestsE2E, EachModeHasItsSwitch) {
    // Only the disk mode is switched off: mode 2 answers 600 while mode 1 still answers 200.
    StartAgent("[Vevazo_EnabledTests]\nNetappDisks=0\n");
    EXPECT_EQ(Test("2", "na_ok"), "600\ntest is not allowed");
    EXPECT_EQ(Test("1", "na_ok"), "200\n25\n42\n30\n45\n");
}

}  // namespace
