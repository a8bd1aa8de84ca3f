// The real jov_vevazo answering "TEST_JUNIPER" of the Python link peer against snmpsim.
//
// | scenario (community) | reply rule covered                                            |
// |----------------------|---------------------------------------------------------------|
// | jn_ok                | every mode's reply line by line (v1, v2c), filter argument    |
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

// Column prefix of the simulated device's rows; each row index (1 to 3) carries a name under 5, a
// 66-tagged number under 7 and an integer under 16.
const std::string kOp = "1.3.6.1.4.1.2636.3.1.13.1.";

class JuniperRequestsE2E : public ::testing::Test {
protected:
    void StartAgent(const std::string& extraIni) {
        // Row 1 is "Routing Engine" with 44, row 2 "Fan 1" with 0 and state 4, row 3 "PEM 0" with
        // 31 and state 6; the expected replies below are built from these values.
        const std::string data = kOp + "5.1|4|Routing Engine\n" + kOp + "5.2|4|Fan 1\n" + kOp + "5.3|4|PEM 0\n" +
                                 kOp + "7.1|66|44\n" + kOp + "7.2|66|0\n" + kOp + "7.3|66|31\n" + kOp +
                                 "16.1|2|1\n" + kOp + "16.2|2|4\n" + kOp + "16.3|2|6\n";
        // A failed start ends StartAgent before the agent exists, and the error text says why
        // snmpsim did not come up.
        ASSERT_TRUE(sim_.Start({{"jn_ok", data}}))
            << sim_.Error();
        // ExtraIni is added to the agent's configuration, which is how a test turns single modes
        // off.
        agent_ = std::make_unique<LinkedAgent>(LinkedAgent::Options{.NamePrefix = "e2e-juniper", .ExtraIni = extraIni});
    }
    std::string Test(const std::string& mode, const std::string& community, int version = 1,
                     const std::string& args = "") {
        // The request body is the mode line, then the target lines for the community and version,
        // then any mode arguments such as the "pem" filter.
        return agent_->Test("TEST_JUNIPER", mode + "\n" + SnmpTargetLines(sim_.Port(), community, version) + args, 30);
    }

    SnmpsimPeer sim_;
    std::unique_ptr<LinkedAgent> agent_;
};

TEST_F(JuniperRequestsE2E, EveryModeLineByLine) {
    StartAgent("");
    // Version 0 is SNMPv1 and version 1 is SNMPv2c; every mode must give identical lines on both.
    for (int version : {0, 1}) {
        SCOPED_TRACE(version);
        // The last line is a number that the data does not fix, so only its shape is checked.
        EXPECT_THAT(Test("0", "jn_ok", version), MatchesRegex("200\nPEM 0: down\n[0-9]+"));
        EXPECT_EQ(Test("1", "jn_ok", version), "200\nRouting Engine\n44");
        EXPECT_EQ(Test("1", "jn_ok", version, "pem\n"), "200\nPEM 0\n31");
        EXPECT_EQ(Test("2", "jn_ok", version), "200\nFan 1: at full speed\n1\n1\n0");
    }
    // A numeric mode past the last one is "Unknown", while a non-number is "Wrong".
    EXPECT_EQ(Test("3", "jn_ok"), "501\nUnknown test mode");
    EXPECT_EQ(Test("x", "jn_ok"), "501\nWrong test mode");
    // No snmpsim data exists for "unserved", so the device stays silent.
    EXPECT_EQ(Test("0", "unserved"), "301\nTimeout");
}

TEST_F(JuniperRequestsE2E, EachModeHasItsSwitch) {
    // Switching off only JuniperTemp blocks mode 1, and mode 2 must still answer in full.
    StartAgent("[Vevazo_EnabledTests]\nJuniperTemp=0\n");
    EXPECT_EQ(Test("1", "jn_ok"), "600\ntest is not allowed");
    EXPECT_EQ(Test("2", "jn_ok"), "200\nFan 1: at full speed\n1\n1\n0");
}

}  // namespace
