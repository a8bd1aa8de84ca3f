// "TEST_JUNIPER" and the Juniper CPU and memory checks against snmpsim: one community per
// scenario, one snmpsim for the suite.
//
// | scenario (community) | reply rule covered                                                 |
// |----------------------|--------------------------------------------------------------------|
// | jn_ok                | mode 0: down and non-numeric states listed, states 1-4 not, SPU    |
// |                      | flow sessions above 85 % listed, exactly 85 % not; mode 1: highest |
// |                      | temperature, first of equal maxima, filter in any case, "no match";|
// |                      | mode 2: only whole-word fans, full speed counted and listed; CPU   |
// |                      | 101 reads 100, memory free = 100 - highest percentage              |
// | jn_nofan             | "No fans" ("Fantastic" is no fan); no SPU table: status still 200  |
// | jn_uneq              | unequal state and description columns: "Inconsistent data"         |
// | (unserved community) | silent device: "301\nTimeout"                                      |
// | any                  | "501\nWrong test mode", "501\nUnknown test mode", "600" per mode   |
#include <gtest/gtest.h>

#include <algorithm>

#include "config/config.h"
#include "requests/devices/snmpsim_suite.h"
#include "requests/registry.h"
#include "snmp/devices/juniper_checks.h"
#include "support/snmp_peers.h"

namespace jov {
namespace {

const std::string kOp = "1.3.6.1.4.1.2636.3.1.13.1.";
const std::string kSpu = "1.3.6.1.4.1.2636.3.39.1.12.1.1.1.";

struct Component {
    std::string name, state, temp, cpu, buffer;
};

// Columns in OID order as snmpsim expects them (column 5 before 7, 8, 11, 16).
std::string Operating(const std::vector<Component>& parts, size_t names) {
    std::string text;
    auto column = [&](const std::string& col, int type, auto field, size_t count) {
        for (size_t i = 0; i < count; ++i)
            text += kOp + col + "." + std::to_string(i + 1) + "|" + std::to_string(type) + "|" + field(parts[i]) + "\n";
    };
    column("5", 4, [](const Component& c) { return c.name; }, names);
    column("7", 66, [](const Component& c) { return c.temp; }, parts.size());
    column("8", 66, [](const Component& c) { return c.cpu; }, parts.size());
    column("11", 66, [](const Component& c) { return c.buffer; }, parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        const bool number = std::all_of(parts[i].state.begin(), parts[i].state.end(), ::isdigit);
        text += kOp + "16." + std::to_string(i + 1) + "|" + (number ? "2|" : "4|") + parts[i].state + "\n";
    }
    return text;
}

class JuniperHandlerTest : public test_support::SnmpsimSuite<JuniperHandlerTest> {
public:
    static std::map<std::string, std::string> Scenarios() {
        const std::vector<Component> ok = {{"Routing Engine", "1", "40", "101", "30"},
                                           {"Fan Tray 0 Fan 1", "4", "0", "0", "0"},
                                           {"FPC: EX4200 @ 0/*/*", "6", "52", "20", "45"},
                                           {"Fantastic module", "2", "52", "3", "1"},
                                           {"PEM 0", "x", "30", "2", "2"}};
        const std::string spu = kSpu + "6.1|66|90000\n" + kSpu + "7.1|66|100000\n" + kSpu + "8.1|66|85\n" +
                                kSpu + "9.1|66|100\n";
        const std::vector<Component> nofan = {{"Routing Engine", "1", "40", "5", "5"},
                                              {"Fantastic module", "2", "41", "3", "1"}};
        return {{"jn_ok", Operating(ok, ok.size()) + spu},
                {"jn_nofan", Operating(nofan, nofan.size())},
                {"jn_uneq", Operating(nofan, 1)}};
    }

protected:
    static TSnmpToolRec Target(const std::string& community) {
        TSnmpToolRec t;
        t.Host = "127.0.0.1";
        t.Port = peer_->Port();
        t.Timeout = jov::test_support::kSnmpPeerTimeLimitMs;
        t.Retries = 1;
        t.Version = 1;
        t.Community = community;
        return t;
    }
    static std::string Run(const std::string& mode, const std::string& community, const std::string& args = "") {
        const std::string params = mode + "\n" + jov::test_support::SnmpTargetLines(peer_->Port(), community) + args;
        std::string reply;
        TTestHostRec rec;
        EXPECT_TRUE(RunTestHandler("TEST_JUNIPER", reply, params, rec));
        return reply;
    }
    // Mode 0 ends with the elapsed milliseconds: checked for digits and dropped.
    static std::string DropElapsedTail(const std::string& reply) {
        const size_t at = reply.rfind('\n');
        const std::string ms = reply.substr(at + 1);
        EXPECT_TRUE(!ms.empty() && std::all_of(ms.begin(), ms.end(), ::isdigit)) << reply;
        return reply.substr(0, at + 1);
    }
};

TEST_F(JuniperHandlerTest, EveryModeLineByLine) {
    EXPECT_EQ(DropElapsedTail(Run("0", "jn_ok")),
              "200\nFPC: EX4200 @ 0/*/*: down%0D%0APEM 0: state(-1)%0D%0AHigh # of flow sessions: 90000\n");
    EXPECT_EQ(Run("1", "jn_ok"), "200\nFPC: EX4200 @ 0/*/*\n52");
    EXPECT_EQ(Run("1", "jn_ok", "ROUT\n"), "200\nRouting Engine\n40");
    EXPECT_EQ(Run("1", "jn_ok", "zzz\n"), "301\nno match");
    EXPECT_EQ(Run("2", "jn_ok"), "200\nFan Tray 0 Fan 1: at full speed\n1\n1\n0");
    EXPECT_EQ(Run("2", "jn_nofan"), "301\nNo fans");
    EXPECT_EQ(DropElapsedTail(Run("0", "jn_nofan")), "200\n\n");
    EXPECT_EQ(Run("2", "jn_uneq"), "301\nInconsistent data");
    EXPECT_EQ(Run("0", "unserved"), "301\nTimeout");
}

TEST_F(JuniperHandlerTest, ModesAndSwitches) {
    EXPECT_EQ(Run("fans", "jn_ok"), "501\nWrong test mode");
    EXPECT_EQ(Run("3", "jn_ok"), "501\nUnknown test mode");
    SwitchOff(TestSwitch::JuniperFans);
    EXPECT_EQ(Run("2", "jn_ok"), "600\ntest is not allowed");
    EXPECT_EQ(Run("1", "jn_ok").substr(0, 4), "200\n");
}

TEST_F(JuniperHandlerTest, CpuAndMemory) {
    std::string error;
    int32_t load = 0;
    ASSERT_TRUE(JuniperCpuCheck(Target("jn_ok"), 0, load, error)) << error;
    EXPECT_EQ(load, 100);
    EXPECT_FALSE(JuniperCpuCheck(Target("jn_ok"), 1, load, error));
    EXPECT_EQ(error, "No CPU usage data");
    int64_t total = 0, free = 0;
    ASSERT_TRUE(JuniperMemoryCheck(Target("jn_ok"), 0, total, free, error)) << error;
    EXPECT_EQ(total, 100);
    EXPECT_EQ(free, 55);
    EXPECT_FALSE(JuniperMemoryCheck(Target("jn_ok"), 3, total, free, error));
    EXPECT_EQ(error, "not implemented mode");
}

}  // namespace
}  // namespace jov
