// "TEST-SYN" against snmpsim (one community per scenario, one snmpsim for the suite) and
// against net-snmp's snmpd, which answers noSuchObject for the whole Synology tree.
//
// | scenario (community) | reply rule covered                                              |
// |----------------------|-----------------------------------------------------------------|
// | syn_ok               | healthy: empty message; system and disk temperatures (ties keep |
// |                      | the first disk); disk load by metric                            |
// | syn_bad              | power line suppresses the system line; upgrade text; crashed    |
// |                      | disk by name; degraded RAID only, busy one left out             |
// | syn_busy             | busy RAID volumes listed with their own texts; worst disk 3     |
// |                      | names no disk; unnamed volume "RAID[i]"                          |
// | syn_neg              | all disk values -1: "no valid temperature data"                 |
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "config/config.h"
#include "requests/devices/snmpsim_suite.h"
#include "requests/registry.h"
#include "snmp/devices/synology_checks.h"
#include "support/snmp_peers.h"
#include "support/snmprec.h"

namespace jov {
namespace {

using test_support::SnmpdPeer;
using test_support::SnmprecText;
using Row = test_support::SnmprecTypedRow;

const std::string kSyn = "1.3.6.1.4.1.6574.";

// System, power, system fan, CPU fan, upgrade state.
std::vector<Row> Scalars(int sys, int power, int sysFan, int cpuFan, int upgrade) {
    return {{kSyn + "1.1.0", 2, std::to_string(sys)},      {kSyn + "1.2.0", 2, "47"},
            {kSyn + "1.3.0", 2, std::to_string(power)},    {kSyn + "1.4.1.0", 2, std::to_string(sysFan)},
            {kSyn + "1.4.2.0", 2, std::to_string(cpuFan)}, {kSyn + "1.5.4.0", 2, std::to_string(upgrade)}};
}

// Disks: name, status, temperature; loads by metric.
std::vector<Row> Disks(const std::vector<std::tuple<std::string, int, int>>& disks) {
    std::vector<Row> rows;
    for (size_t i = 0; i < disks.size(); ++i) {
        const std::string n = std::to_string(i);
        rows.push_back({kSyn + "2.1.1.2." + n, 4, std::get<0>(disks[i])});
        rows.push_back({kSyn + "2.1.1.5." + n, 2, std::to_string(std::get<1>(disks[i]))});
        rows.push_back({kSyn + "2.1.1.6." + n, 2, std::to_string(std::get<2>(disks[i]))});
        for (int m = 9; m <= 11; ++m)
            rows.push_back({kSyn + "101.1.1." + std::to_string(m) + "." + n, 2,
                            std::to_string((m - 8) * 10 + static_cast<int>(i))});
    }
    return rows;
}

std::vector<Row> Raids(const std::vector<std::pair<std::string, int>>& raids) {
    std::vector<Row> rows;
    for (size_t i = 0; i < raids.size(); ++i) {
        const std::string n = std::to_string(i);
        if (!raids[i].first.empty()) rows.push_back({kSyn + "3.1.1.2." + n, 4, raids[i].first});
        rows.push_back({kSyn + "3.1.1.3." + n, 2, std::to_string(raids[i].second)});
    }
    return rows;
}

std::vector<Row> JoinRows(std::vector<Row> a, const std::vector<Row>& b, const std::vector<Row>& c = {}) {
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
}

class SynologyHandlerTest : public test_support::SnmpsimSuite<SynologyHandlerTest> {
public:
    static std::map<std::string, std::string> Scenarios() {
        return {
            {"syn_ok",
             SnmprecText(JoinRows(Scalars(1, 1, 1, 1, 2),
                              Disks({{"Disk 1", 1, 35}, {"Disk 2", 1, 41}, {"Disk 3", 1, 41}}),
                              Raids({{"Volume 1", 1}})))},
            {"syn_bad",
             SnmprecText(JoinRows(Scalars(2, 2, 1, 1, 1),
                              Disks({{"Disk 1", 1, 30}, {"Disk 3", 5, 30}, {"Disk 4", 3, 30}}),
                              Raids({{"Volume 1", 11}, {"Volume 2", 2}})))},
            {"syn_busy",
             SnmprecText(JoinRows(Scalars(1, 1, 2, 2, 4), Disks({{"Disk 1", 3, 30}, {"Disk 2", 1, 30}}),
                              Raids({{"Volume 1", 2}, {"", 10}, {"Volume 3", 1}})))},
            {"syn_neg", SnmprecText(JoinRows(Scalars(1, 1, 1, 1, 2),
                                         Disks({{"Disk 1", 1, -1}, {"Disk 2", 1, -1}})))}};
    }

protected:
    static std::string Target(uint16_t port, const std::string& community) {
        return jov::test_support::SnmpTargetLines(port, community);
    }
    // Layout B: target lines, mode, arguments.
    static std::string Run(const std::string& community, const std::string& modeAndArgs, uint16_t port = 0) {
        std::string reply;
        TTestHostRec rec;
        EXPECT_TRUE(RunTestHandler(
            "TEST-SYN", reply, Target(port ? port : peer_->Port(), community) + modeAndArgs, rec));
        EXPECT_EQ(rec.HostIP, 0u);
        return reply;
    }
    // The health reply without its elapsed-ms line.
    static std::string DropElapsed(const std::string& reply) {
        const size_t a = reply.find('\n');
        const size_t b = reply.find('\n', a + 1);
        EXPECT_NE(b, std::string::npos) << reply;
        if (b == std::string::npos) return reply;
        const std::string ms = reply.substr(a + 1, b - a - 1);
        EXPECT_TRUE(!ms.empty() && std::all_of(ms.begin(), ms.end(), ::isdigit)) << reply;
        return reply.substr(0, a + 1) + reply.substr(b + 1);
    }
};

TEST_F(SynologyHandlerTest, HealthMessages) {
    struct Case {
        std::string community, args, message;
    } cases[] = {
        {"syn_ok", "0\n0\n1\n1\n", ""},
        {"syn_bad", "0\n0\n0\n0\n", "Power supply failure%0D%0ADisk 3 - Crashed%0D%0AVolume 1 - Degraded"},
        {"syn_bad", "0\n0\n1\n1\n",
         "Power supply failure%0D%0AUpgrade available%0D%0ADisk 3 - Crashed%0D%0AVolume 1 - Degraded"},
        {"syn_busy", "0\n0\n0\n1\n", "System fan failure%0D%0ACPU fan failure%0D%0ADevice cannot check for upgrades"},
        {"syn_busy", "0\n0\n1\n0\n",
         "System fan failure%0D%0ACPU fan failure%0D%0AVolume 1 - Repairing%0D%0ARAID[1] - Canceling"},
        {"syn_ok", "256\n0\n", ""},  // the low 8 bits pick the mode; missing flags are false
    };
    for (const auto& c : cases)
        EXPECT_EQ(DropElapsed(Run(c.community, c.args)), "200\n" + c.message) << c.community << " " << c.args;
}

TEST_F(SynologyHandlerTest, TemperatureAndLoad) {
    EXPECT_EQ(Run("syn_ok", "1\n0\n"), "200\n47\n");
    EXPECT_EQ(Run("syn_ok", "1\n1\n"), "200\n41\nDisk 2");  // ties keep the first disk
    EXPECT_EQ(Run("syn_neg", "1\n2\n"), "301\nno valid temperature data");
    EXPECT_EQ(Run("syn_ok", "2\n0\n"), "200\n12\nDisk 3");
    EXPECT_EQ(Run("syn_ok", "258\n2\n"), "200\n32\nDisk 3");
    EXPECT_EQ(Run("syn_ok", "2\n3\n"), "301\nunknown disk load metric 3");
    EXPECT_EQ(Run("syn_ok", "2\n-1\n"), "301\nunknown disk load metric -1");
    EXPECT_EQ(Run("syn_ok", "2\nx\n"), "501\nWrong parameter");
}

TEST_F(SynologyHandlerTest, ModesSwitchesAndSilentDevice) {
    EXPECT_EQ(Run("syn_ok", "x\n"), "501\nWrong parameter");
    // The health mode's unused number line is read all the same.
    EXPECT_EQ(Run("syn_ok", "0\nx\n1\n1\n"), "501\nWrong parameter");
    EXPECT_EQ(Run("syn_ok", "0\n"), "501\nWrong parameter");
    EXPECT_EQ(Run("syn_ok", "3\n0\n"), "501\nUnknown test mode");
    SwitchOff(TestSwitch::SynTemp);
    EXPECT_EQ(Run("syn_ok", "1\n0\n"), "600\ntest is not allowed");
    EXPECT_EQ(Run("syn_ok", "2\n0\n").substr(0, 4), "200\n");
    EXPECT_EQ(Run("nobody_serves_this", "2\n0\n"), "301\nTimeout");
}

// A box without the Synology tree: snmpd's noSuchObject answers become the checks' own texts.
TEST_F(SynologyHandlerTest, NoSuchObjectRemaps) {
    SnmpdPeer snmpd;
    ASSERT_TRUE(snmpd.Start()) << snmpd.Error() << snmpd.Log();
    EXPECT_EQ(Run("public", "0\n0\n0\n0\n", snmpd.Port()), "301\nsynology data missed");
    EXPECT_EQ(Run("public", "1\n0\n", snmpd.Port()), "301\nno temperature data");
}

}  // namespace
}  // namespace jov
