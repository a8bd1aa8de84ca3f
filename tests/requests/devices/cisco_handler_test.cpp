// "TEST_CISCO" and its checks against snmpsim: one community per scenario (see
// cisco_scenarios.h), one snmpsim for the suite.
//
// | scenario (community) | reply rule covered                                                 |
// |----------------------|--------------------------------------------------------------------|
// | cs_ok                | normal and absent sensors give no environment line; index 10 kept  |
// |                      | apart from index 1; flags "10"/"00"/short line; 9.9.7190 is no UCS |
// | cs_bad               | every state's sort key and text, UCS severities ordered, the DN   |
// |                      | with its severity, the minimum severity; state 5 and a threshold   |
// |                      | of -1 left out; a high threshold of 5 kept; fan texts              |
// | cs_nodesc            | "Cannot get description for voltage  sensor (...)", "No power     |
// |                      | status data", a first fan without state: "No fan status data"      |
// | cs_uneq              | unequal columns: a sensor missing from one column left out alone,  |
// |                      | a first sensor without value "Invalid temperature status data"     |
// | cs_many              | tables of several bulk answers (v1 GetNext, v2c GetBulk) read whole |
// | cs_limits            | 2^31-1 kept, a Gauge32 beyond int32 and a negative reading left out |
// | cs_badstate/_badsev  | "Invalid voltage  sensor state (...)", "Invalid severity (...)"    |
// | cs_nodn              | "Cannot get fault description or DN (idx:7)", "no environmental data" |
// | (unserved community) | silent device: "301\nTimeout"                                      |
#include "requests/devices/cisco_handler.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "config/config.h"
#include "requests/devices/cisco_scenarios.h"
#include "requests/devices/snmpsim_suite.h"
#include "requests/registry.h"
#include "snmp/devices/cisco_checks.h"
#include "support/snmp_peers.h"

namespace jov {
namespace {

class CiscoHandlerTest : public test_support::SnmpsimSuite<CiscoHandlerTest> {
public:
    static std::map<std::string, std::string> Scenarios() { return cisco_scenarios::Scenarios(); }

protected:
    static std::string Run(const std::string& mode, const std::string& community, const std::string& args = "",
                           int version = 1) {
        // A community the simulator does not serve is a silent device: a short time limit
        // keeps its four table walks brief.
        const std::string target =
            community == "unserved"
                ? "127.0.0.1\n" + std::to_string(peer_->Port()) + "\n300\n1\n1\nunserved\n0\n\n0\n\n\n0\n"
                : test_support::SnmpTargetLines(peer_->Port(), community, version);
        const std::string params = mode + "\n" + target + args;
        std::string reply;
        TTestHostRec rec;
        EXPECT_TRUE(RunTestHandler("TEST_CISCO", reply, params, rec));
        EXPECT_EQ(rec.HostIP, 0u);  // vendor results carry no address line
        return reply;
    }
    // Modes 0 and 2 begin with the elapsed milliseconds: checked for digits and dropped.
    static std::string DropElapsed(const std::string& reply) {
        if (reply.rfind("200\n", 0) != 0) return reply;
        const size_t at = reply.find('\n', 4);
        const std::string ms = reply.substr(4, at - 4);
        EXPECT_TRUE(!ms.empty() && std::all_of(ms.begin(), ms.end(), ::isdigit)) << reply;
        return "200\n" + reply.substr(at + 1);
    }
};

TEST_F(CiscoHandlerTest, HealthyDevice) {
    for (int version : {0, 1}) {
        SCOPED_TRACE(version);
        EXPECT_EQ(DropElapsed(Run("0", "cs_ok", "10\n0\n", version)), "200\n");
        EXPECT_EQ(DropElapsed(Run("0", "cs_ok", "00\n0\n", version)), "200\n");
        // The UCS part is asked for but the device has none (9.9.7190 is not 9.9.719).
        EXPECT_EQ(Run("0", "cs_ok", "11\n0\n", version), "301\nno UCS data");
        EXPECT_EQ(Run("0", "cs_ok", "1\n0\n", version), "301\nno UCS data");
        EXPECT_EQ(Run("1", "cs_ok", "", version),
                  "200\n3\nInlet\n25\n45\n0\n1\nCPU\n40\n80\n0\n1\nOutlet\n31\n60\n0\n1\n");
        EXPECT_EQ(DropElapsed(Run("2", "cs_ok", "", version)), "200\n");
        EXPECT_EQ(Run("3", "cs_ok", "", version), "200\n2\n+3.3V\n3300\n3500\n3100\n1\n+12V\n12000\n12500\n11500\n1\n");
    }
}

TEST_F(CiscoHandlerTest, EveryFailureState) {
    for (int version : {0, 1}) {
        SCOPED_TRACE(version);
        // Gravest first; sensor lines keep the blank after their kind except the line that
        // was last before sorting.
        EXPECT_EQ(DropElapsed(Run("0", "cs_bad", "11\n3\n", version)),
                  "200\nFan 3: shutdown fan %0ACPU: critical temperature %0AFan 2: critical fan %0A"
                  "Fabric down%0Asys/chassis-1/blade-2: major%0AMinor issue%0ALink flapping%0A"
                  "PS1: not functioning p.supply %0A+3.3V: warning voltage %0AFan 4: state(7) fan %0A"
                  "PS2: state(9) p.supply %0A");
        EXPECT_EQ(DropElapsed(Run("0", "cs_bad", "01\n6\n", version)), "200\nFabric down%0A");
        EXPECT_EQ(DropElapsed(Run("0", "cs_bad", "01\n0\n", version)),
                  "200\nFabric down%0Asys/chassis-1/blade-2: major%0AMinor issue%0ALink flapping%0A"
                  "Info only%0ACleared%0A");
        EXPECT_EQ(Run("1", "cs_bad", "", version), "200\n2\nInlet\n30\n45\n0\n1\nCPU\n95\n80\n0\n3\n");
        EXPECT_EQ(DropElapsed(Run("2", "cs_bad", "", version)),
                  "200\nFan 2: critical, Fan 3: shutdown, Fan 4: Unknown state");
        EXPECT_EQ(Run("3", "cs_bad", "", version), "200\n2\n+5V\n5100\n5\n4750\n1\n+3.3V\n3000\n3500\n3100\n2\n");
    }
}

TEST_F(CiscoHandlerTest, MissingAndUnequalRows) {
    EXPECT_EQ(Run("0", "cs_nodesc", "10\n0\n"), "301\nCannot get description for voltage  sensor (2.1.2.1)");
    EXPECT_EQ(Run("3", "cs_nodesc"), "301\nNo power status data");
    EXPECT_EQ(Run("1", "cs_nodesc"), "301\nNo temperature status data");
    EXPECT_EQ(Run("2", "cs_nodesc"), "301\nNo fan status data");
    EXPECT_EQ(Run("3", "cs_uneq"), "200\n2\nV1\n1000\n1100\n900\n1\nV10\n1200\n1300\n1100\n1\n");
    EXPECT_EQ(Run("1", "cs_uneq"), "301\nInvalid temperature status data");
    EXPECT_EQ(DropElapsed(Run("2", "cs_uneq")), "200\nFan 1: critical");
    EXPECT_EQ(DropElapsed(Run("0", "cs_uneq", "10\n0\n")), "200\nFan 1: critical fan%0A");
    EXPECT_EQ(Run("0", "cs_nodn", "01\n0\n"), "301\nCannot get fault description or DN (idx:7)");
    EXPECT_EQ(Run("0", "cs_nodn", "11\n0\n"), "301\nno environmental data");
    EXPECT_EQ(Run("3", "cs_nodn"), "301\nNo voltage data");
}

TEST_F(CiscoHandlerTest, TablesLongerThanOneBulkAnswer) {
    for (int version : {0, 1}) {
        SCOPED_TRACE(version);
        std::string list = "200\n40\n";
        for (int i = 1; i <= 40; ++i)
            list += "T" + std::to_string(i) + "\n" + std::to_string(20 + i) + "\n90\n0\n" + (i == 39 ? "2" : "1") + "\n";
        EXPECT_EQ(Run("1", "cs_many", "", version), list);
        EXPECT_EQ(DropElapsed(Run("2", "cs_many", "", version)), "200\nF29: critical");
        EXPECT_EQ(DropElapsed(Run("0", "cs_many", "10\n0\n", version)),
                  "200\nF29: critical fan%0AT39: warning temperature %0A");
    }
}

TEST_F(CiscoHandlerTest, ValuesAtLimitsAndBadNumbers) {
    EXPECT_EQ(Run("1", "cs_limits"), "200\n3\nMax\n2147483647\n2147483647\n0\n1\nZero\n0\n0\n0\n1\nS6\n10\n20\n0\n6\n");
    EXPECT_EQ(Run("0", "cs_badstate", "10\n0\n"), "301\nInvalid voltage  sensor state (2.1.7.3)");
    EXPECT_EQ(Run("0", "cs_badsev", "01\n0\n"), "301\nInvalid severity (.1.20.4)");
    EXPECT_EQ(Run("1", "unserved"), "301\nTimeout");
}

TEST_F(CiscoHandlerTest, ModesArgumentsAndSwitches) {
    EXPECT_EQ(Run("x", "cs_ok"), "501\nWrong test mode");
    EXPECT_EQ(Run("4", "cs_ok"), "501\nUnknown test mode");
    EXPECT_EQ(Run("-1", "cs_ok"), "501\nUnknown test mode");
    EXPECT_EQ(Run("0", "cs_ok", "10\nmajor\n"), "501\nWrong parameter");
    for (TestSwitch off : {TestSwitch::CiscoHealth, TestSwitch::CiscoTemp, TestSwitch::CiscoFans,
                           TestSwitch::CiscoPower}) {
        SwitchOff(off);
        const int mode = static_cast<int>(off) - static_cast<int>(TestSwitch::CiscoHealth);
        for (int m = 0; m < 4; ++m) {
            const std::string reply = Run(std::to_string(m), "cs_ok", "10\n0\n");
            if (m == mode) EXPECT_EQ(reply, "600\ntest is not allowed") << m;
            else EXPECT_EQ(reply.substr(0, 4), "200\n") << m << reply;
        }
    }
}

TEST(CiscoSensorList, CountThenFiveLinesPerSensor) {
    EXPECT_EQ(FormatCiscoSensorList({}), "0\n");
    EXPECT_EQ(FormatCiscoSensorList({{"A\r\nB", -3, 7, 2, 255}, {"C", 0, 0, 0, 1}}),
              "2\nA%0D%0AB\n-3\n7\n2\n255\nC\n0\n0\n0\n1\n");
    EXPECT_EQ(CiscoStateText(7), "state(7)");
    EXPECT_EQ(CiscoSeverityText(2), "severity(2)");
    EXPECT_EQ(CiscoSeverityText(-1), "severity(-1)");
}

}  // namespace
}  // namespace jov
