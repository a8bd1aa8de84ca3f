// "TEST-NETAPP" against snmpsim: one community per scenario, one snmpsim for the suite.
//
// | scenario (community) | reply rule covered                                              |
// |----------------------|-----------------------------------------------------------------|
// | na_ok                | mode 0 healthy: message is the file-system text alone; mode 2   |
// |                      | disk figures and message; mode 1 ambient and sensor pairs       |
// | na_bad               | fan count text when the fan message is empty, power unit        |
// |                      | message, battery "Partially fischarged"                         |
// | na_unknown           | a missing value fails naming the last seven OID characters      |
// | na_badtemp           | an unreadable reading fails "invalid temp (abc)"                |
// | na_uneq              | unequal temperature columns "inconsistent temperature data"    |
// | (unserved community) | silent device: the sender's error                               |
// | any                  | "501\nWrong test mode", "501\nUnknown test mode", "600\n..."   |
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "config/config.h"
#include "requests/devices/snmpsim_suite.h"
#include "requests/registry.h"
#include "snmp/devices/netapp_checks.h"
#include "support/snmp_peers.h"
#include "support/snmprec.h"

namespace jov {
namespace {

using test_support::SnmprecText;
using Row = test_support::SnmprecTypedRow;

const std::string kNa = "1.3.6.1.4.1.789.1.";

std::vector<Row> Health(const std::string& fans, const std::string& fanMsg, const std::string& psus,
                        const std::string& psuMsg, const std::string& battery) {
    return {{kNa + "2.4.1.0", 2, "1"},       {kNa + "2.4.2.0", 2, fans},   {kNa + "2.4.3.0", 4, fanMsg},
            {kNa + "2.4.4.0", 2, psus},      {kNa + "2.4.5.0", 4, psuMsg}, {kNa + "2.5.1.0", 2, battery},
            {kNa + "5.7.1.0", 2, "2"},       {kNa + "5.7.2.0", 4, "The system's global status is normal. "},
            {kNa + "5.7.3.0", 2, "0"},       {kNa + "5.7.4.0", 2, "3"}};
}

// Rows 6.4.2 to 6.4.11 hold i*3 except 6.4.10, which is a text. Mode 2 puts that text first and
// then the numbers in OID order: 6, 9, ..., 27, then 33 for 6.4.11.
std::vector<Row> Disks() {
    std::vector<Row> rows;
    for (int i = 2; i <= 11; ++i)
        rows.push_back({kNa + "6.4." + std::to_string(i) + ".0", i == 10 ? 4 : 2,
                        i == 10 ? "1 disk failed" : std::to_string(i * 3)});
    // 2147483647 is the largest signed 32-bit value, and mode 2 is expected to pass it through
    // unchanged as the last line.
    rows.push_back({kNa + "6.12.0", 2, "2147483647"});
    return rows;
}

std::vector<Row> Shelf(const std::vector<std::string>& temps, const std::vector<std::string>& limits) {
    std::vector<Row> rows = {{kNa + "21.1.1.0", 2, std::to_string(temps.size())}};
    for (size_t i = 0; i < temps.size(); ++i)
        rows.push_back({kNa + "21.1.2.1.25." + std::to_string(i + 1), 4, temps[i]});
    for (size_t i = 0; i < limits.size(); ++i)
        rows.push_back({kNa + "21.1.2.1.26." + std::to_string(i + 1), 4, limits[i]});
    return rows;
}

std::vector<Row> Volumes(const std::vector<std::tuple<std::string, std::string, std::string>>& vols,
                         size_t totalRows) {
    std::vector<Row> rows;
    for (size_t i = 0; i < vols.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        rows.push_back({kNa + "5.4.1.2." + n, 4, std::get<0>(vols[i])});
        // Only the first totalRows volumes get a total row, so a totalRows below the volume count
        // yields the mismatched columns of na_volbad.
        if (i < totalRows) rows.push_back({kNa + "5.4.1.29." + n, 70, std::get<1>(vols[i])});
        rows.push_back({kNa + "5.4.1.31." + n, 70, std::get<2>(vols[i])});
    }
    return rows;
}

// Takes a by value so the caller's vector stays unchanged; the result is a followed by b.
std::vector<Row> Join(std::vector<Row> a, const std::vector<Row>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class NetAppHandlerTest : public test_support::SnmpsimSuite<NetAppHandlerTest> {
public:
    static std::map<std::string, std::string> Scenarios() {
        // na_ok combines health, disks, shelf, a CPU row and volumes, so one community serves
        // every mode and every direct check.
        std::vector<Row> ok = Join(Join(Health("0", "", "0", "", "9"), Disks()),
                                   Shelf({"25C (77F) ambient, 30C (86F)", "<N/A>, 20C (68F), 44C (111F)"},
                                         {"42C (107F), 45C (113F)", "40C (104F), 46C (115F)"}));
        std::vector<Row> unknown = Health("0", "", "0", "", "7");
        unknown.erase(unknown.end() - 1);  // no 5.7.4.0
        // 37 is the load that NetAppCpuCheck reads back at the end of VolumeSpaceAndCpu.
        ok.push_back({kNa + "2.1.3.0", 2, "37"});
        ok = Join(ok, Volumes({{"vol0", "100", "50"}, {"VOL1", "100", "20"}, {"vol0/.snapshot", "100", "10"},
                               {"database", "100", "30"}, {"empty", "0", "0"}},
                              5));
        return {{"na_ok", SnmprecText(ok)},
                {"na_volbad",
                 SnmprecText(Volumes({{"a", "1", "1"}, {"b", "1", "1"}, {"c", "1", "1"}}, 2))},
                {"na_bad", SnmprecText(Health("2", "", "1", "PSU 2 failed", "2"))},
                {"na_unknown", SnmprecText(unknown)},
                {"na_badtemp", SnmprecText(Shelf({"abc"}, {"40C"}))},
                {"na_uneq", SnmprecText(Join(Shelf({"20C", "21C"}, {"40C"}), {}))}};
    }

protected:
    // Layout A: mode, then v2c target lines.
    static std::string Run(const std::string& mode, const std::string& community) {
        // The mode comes first, then the target lines for the shared snmpsim port and the
        // scenario's community.
        const std::string params = mode + "\n" + jov::test_support::SnmpTargetLines(peer_->Port(), community);
        std::string reply;
        TTestHostRec rec;
        EXPECT_TRUE(RunTestHandler("TEST-NETAPP", reply, params, rec));
        // The handler is expected to leave HostIP at zero for this request.
        EXPECT_EQ(rec.HostIP, 0u);
        return reply;
    }
    // The reply without its elapsed-ms line (line 2).
    static std::string DropElapsed(const std::string& reply) {
        const size_t a = reply.find('\n');
        // Worked example: for "200\n12\nX", a is 3 and b is 6, so ms is "12" and the result is
        // "200\nX".
        const size_t b = reply.find('\n', a + 1);
        EXPECT_NE(b, std::string::npos) << reply;
        const std::string ms = reply.substr(a + 1, b - a - 1);
        EXPECT_FALSE(ms.empty());
        EXPECT_TRUE(std::all_of(ms.begin(), ms.end(), ::isdigit)) << reply;
        // Keeping the reply up to and including the first newline keeps the status line's
        // terminator.
        return reply.substr(0, a + 1) + reply.substr(b + 1);
    }
};

TEST_F(NetAppHandlerTest, HealthRepliesLineByLine) {
    EXPECT_EQ(DropElapsed(Run("0", "na_ok")),
              "200\nThe system's global status is normal.\n1\n0\n0\n9\n2\n0\n3\n");
    EXPECT_EQ(DropElapsed(Run("0", "na_bad")),
              "200\n2 fans failed%0D%0APSU 2 failed%0D%0APartially fischarged%0D%0A"
              "The system's global status is normal.\n1\n2\n1\n2\n2\n0\n3\n");
    // Failure replies carry no elapsed line, so this one is compared without DropElapsed.
    EXPECT_EQ(Run("0", "na_unknown"), "301\nSNMP error: No such instance (5.7.4.0)");
}

TEST_F(NetAppHandlerTest, TemperatureAndDisks) {
    // Ambient 25/42; sensors 30/45 (-15), 20/40 (-20), 44/46 (-2): the closest to its limit wins.
    EXPECT_EQ(Run("1", "na_ok"), "200\n25\n42\n44\n46\n");
    EXPECT_EQ(Run("1", "na_badtemp"), "301\ninvalid temp (abc)");
    EXPECT_EQ(Run("1", "na_uneq"), "301\ninconsistent temperature data");
    // na_bad has no shelf rows, so only the failing 301 status is pinned, not its text.
    EXPECT_EQ(Run("1", "na_bad").substr(0, 4), "301\n");
    EXPECT_EQ(Run("2", "na_ok"), "200\n1 disk failed\n6\n9\n12\n15\n18\n21\n24\n27\n33\n2147483647\n");
}

TEST_F(NetAppHandlerTest, ModesSwitchesAndSilentDevice) {
    EXPECT_EQ(Run("x", "na_ok"), "501\nWrong test mode");
    EXPECT_EQ(Run("3", "na_ok"), "501\nUnknown test mode");
    // With the NetApp temperature switch off, mode 1 is turned away with 600 while mode 2 still
    // answers.
    SwitchOff(TestSwitch::NetappTemp);
    EXPECT_EQ(Run("1", "na_ok"), "600\ntest is not allowed");
    EXPECT_EQ(Run("2", "na_ok").substr(0, 4), "200\n");
    // No scenario uses this community, so the device stays silent and the sender's timeout becomes
    // the reply.
    EXPECT_EQ(Run("0", "nobody_serves_this"), "301\nTimeout");
}

// The volume space and CPU checks serve the host-resource requests; run them directly.
TEST_F(NetAppHandlerTest, VolumeSpaceAndCpu) {
    TSnmpToolRec target;
    target.Host = "127.0.0.1";
    target.Port = peer_->Port();
    target.Timeout = jov::test_support::kSnmpPeerTimeLimitMs;
    target.Retries = 1;
    target.Version = 1;
    target.Community = "na_ok";
    std::string name, error;
    int64_t value = 0, percent = 0, amount = 0;
    // Only volumes: the snapshot area (10 free) is skipped, VOL1 has the least free.
    ASSERT_TRUE(NetAppSpaceCheck(target, true, false, false, "", true, name, value, percent, amount, error, 10))
        << error;
    // VOL1 has 20 free of 100, which is 20 percent. The value is expected as 20000 when the sixth
    // argument is true; the next call shows 20 with it false.
    EXPECT_EQ(std::tie(name, value, percent, amount), std::make_tuple(std::string("VOL1"), int64_t{20000},
                                                                      int64_t{20}, int64_t{20}));
    ASSERT_TRUE(NetAppSpaceCheck(target, true, false, false, "", false, name, value, percent, amount, error, 10));
    EXPECT_EQ(value, 20);
    // With the second flag set and the last argument 2, the snapshot area is chosen, since its
    // free amount of 10 is the least.
    ASSERT_TRUE(NetAppSpaceCheck(target, true, true, false, "", true, name, value, percent, amount, error, 2));
    EXPECT_EQ(name, "vol0/.snapshot");
    // By name only: "vol1" and the prefix "data*" pick VOL1 and database.
    ASSERT_TRUE(NetAppSpaceCheck(target, false, false, true, "Vol1 data*", false, name, value, percent, amount,
                                 error, 10));
    EXPECT_EQ(name, "VOL1");
    // A lone prefix pattern picks database, whose free amount is 30.
    ASSERT_TRUE(NetAppSpaceCheck(target, false, false, true, "data*", false, name, value, percent, amount, error, 10));
    EXPECT_EQ(std::tie(name, value), std::make_tuple(std::string("database"), int64_t{30}));
    // A named volume without capacity counts with zeros.
    ASSERT_TRUE(NetAppSpaceCheck(target, false, false, true, "empty", true, name, value, percent, amount, error, 10));
    EXPECT_EQ(std::tie(name, value, percent, amount),
              std::make_tuple(std::string("empty"), int64_t{0}, int64_t{0}, int64_t{0}));
    // A name that matches no volume fails with "no disk".
    EXPECT_FALSE(NetAppSpaceCheck(target, false, false, true, "nothing", true, name, value, percent, amount, error, 10));
    EXPECT_EQ(error, "no disk");
    target.Community = "na_volbad";
    // Three names but only two totals give unequal columns, which fails as "inconsistent data".
    EXPECT_FALSE(NetAppSpaceCheck(target, true, true, false, "", true, name, value, percent, amount, error, 10));
    EXPECT_EQ(error, "inconsistent data");

    target.Community = "na_ok";
    int32_t load = 0;
    ASSERT_TRUE(NetAppCpuCheck(target, load, error)) << error;
    EXPECT_EQ(load, 37);
    // The match is expected to hold even though vol1 occurs only inside myvol1, not as a separate
    // word.
    EXPECT_TRUE(NetAppNameMatch("vol1", "myvol1 x"));
}

}  // namespace
}  // namespace jov
