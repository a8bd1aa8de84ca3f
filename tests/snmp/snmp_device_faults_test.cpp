// The SNMP checks against devices laid out as real ones are, where a reading of the
// standard that holds on a tidy agent gives a wrong answer: disk names that contain one
// another, float columns, a view that hides the 64-bit counters, rows that do not
// increase, names holding "=", old Cisco CPU tables, an empty interface table, figures at
// the edge of 64-bit arithmetic. The devices are snmpsim data; the replies no daemon
// produces (a reflected query, a datagram that is no message, an endless table) come from
// the scripted agent of tests/peers.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "config/config.h"
#include "requests/registry.h"
#include "snmp/host_checks.h"
#include "snmp/snmp_send.h"
#include "snmp/snmp_table.h"
#include "snmp/devices/cisco_checks.h"
#include "snmp/devices/netscaler_checks.h"
#include "support/run_program.h"
#include "support/snmp_peers.h"
#include "support/snmp_target.h"
#include "support/snmprec.h"

namespace jov {
namespace {

using test_support::PeerTarget;
using test_support::ScriptedSnmpAgent;
using test_support::SnmpsimPeer;

using test_support::SnmprecLine;

// hrStorage rows: index, type (4 fixed disk), description, units, size, used.
struct Disk {
    const char* descr;
    const char* units;
    const char* size;
    const char* used;
};
// Writes the six hrStorage columns one column at a time, rows numbered from 1 in disk order, so a
// walk meets every description before any size. `sizeTag` sets the snmprec type of units, size and
// used: 2 by default, 70 for the huge disk.
std::string StorageTable(const std::vector<Disk>& disks, int sizeTag = 2) {
    std::string out;
    for (int col = 1; col <= 6; ++col)
        for (size_t i = 0; i < disks.size(); ++i) {
            const std::string oid = "1.3.6.1.2.1.25.2.3.1." + std::to_string(col) + "." + std::to_string(i + 1);
            const Disk& d = disks[i];
            switch (col) {
                case 1: out += SnmprecLine(oid, 2, std::to_string(i + 1)); break;
                case 2: out += SnmprecLine(oid, 6, "1.3.6.1.2.1.25.2.1.4"); break;
                case 3: out += SnmprecLine(oid, 4, d.descr); break;
                case 4: out += SnmprecLine(oid, sizeTag, d.units); break;
                case 5: out += SnmprecLine(oid, sizeTag, d.size); break;
                default: out += SnmprecLine(oid, sizeTag, d.used); break;
            }
        }
    // The device's MIB goes on past the table.
    return out + SnmprecLine("1.3.6.1.2.1.25.3.3.1.2.1", 2, "5");
}

// An interface table of three interfaces whose counters differ per column and interface.
std::string InterfaceTable(bool withCounters) {
    // The sysUpTime of 4242 here is what the traffic checks must return as `upTime`.
    std::string out = SnmprecLine("1.3.6.1.2.1.1.1.0", 4, "edge router") + SnmprecLine("1.3.6.1.2.1.1.3.0", 67, "4242") +
                      SnmprecLine("1.3.6.1.2.1.2.1.0", 2, "3");
    // ifTable columns: index, description, speed, the two status columns, then the counter columns
    // from 10 to 20.
    const int columns[] = {1, 2, 5, 7, 8, 10, 13, 14, 15, 16, 19, 20};
    for (int col : columns) {
        // Without counters only columns up to 8 are written.
        if (!withCounters && col > 8) continue;
        for (int i = 1; i <= 3; ++i) {
            const std::string oid = "1.3.6.1.2.1.2.2.1." + std::to_string(col) + "." + std::to_string(i);
            if (col == 1) out += SnmprecLine(oid, 2, std::to_string(i));
            else if (col == 2) out += SnmprecLine(oid, 4, "eth" + std::to_string(i));
            else if (col == 5) out += SnmprecLine(oid, 66, "100000000");
            else if (col == 7 || col == 8) out += SnmprecLine(oid, 2, "1");
            else out += SnmprecLine(oid, 65, std::to_string(col * 100 + i));  // 1301, 1402, ...
        }
    }
    return out;
}

// A column whose rows do not increase: .1, .2, then .1.1 (before .2), .2.1, .1.1.1 ...
std::string ZigZag(const std::string& column, int rows) {
    std::string out = SnmprecLine("1.3.6.1.2.1.1.1.0", 4, "repeating agent");
    std::string a = column + ".1", b = column + ".2";
    // Each pass adds .1 and .2, then lengthens both by ".1": .1, .2, .1.1, .2.1, … Since .1.1
    // sorts before .2, the third OID is the first one that does not increase.
    for (int i = 0; i < rows / 2; ++i) {
        out += SnmprecLine(a, 2, "7") + SnmprecLine(b, 2, "7");
        a += ".1";
        b += ".1";
    }
    return out;
}

std::string Floats() {
    // UCD laLoadFloat: 0.5, 1.5 and 12.5 as Opaque floats.
    return "1.3.6.1.4.1.2021.10.1.6.1|68x|9f78043f000000\n1.3.6.1.4.1.2021.10.1.6.2|68x|9f78043fc00000\n"
           "1.3.6.1.4.1.2021.10.1.6.3|68x|9f780441480000\n" +
           SnmprecLine("1.3.6.1.4.1.2021.10.1.100.1", 2, "0");
}

class DeviceFaultsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::map<std::string, std::string> data;
        // Free shares: /lib 10 %, /var/lib 50 %, /a and /b 12.5 %, and /full below zero.
        data["disks"] = StorageTable({{"/lib", "4096", "1000", "900"},
                                      {"/var/lib", "4096", "1000", "500"},
                                      {"/full", "4096", "100", "150"},  // used above size
                                      {"/a", "4096", "1000", "875"},    // 12.5 % free
                                      {"/b", "4096", "2000", "1750"}}); // 12.5 % too: /a wins
        // One unit of 2^62 bytes times 1000 units exceeds 2^64, so no byte count fits.
        data["hugedisk"] = StorageTable({{"/huge", "4611686018427387904", "1000", "0"}}, 70);
        // The total is the largest signed 64-bit value, which the memory check must refuse with
        // "amounts out of range".
        data["hugemem"] = SnmprecLine("1.3.6.1.4.1.2021.4.5.0", 70, "9223372036854775807") +
                          SnmprecLine("1.3.6.1.4.1.2021.4.6.0", 70, "1000") + SnmprecLine("1.3.6.1.4.1.2021.4.14.0", 2, "0") +
                          SnmprecLine("1.3.6.1.4.1.2021.4.15.0", 2, "0");
        data["floats"] = Floats();
        data["nanfloat"] = "1.3.6.1.4.1.2021.10.1.6.1|68x|9f78047fc00000\n" + SnmprecLine("1.3.6.1.4.1.2021.10.1.100.1", 2, "0");
        // No ifXTable in this view: the MIB ends with the interface table.
        data["noxtable"] = InterfaceTable(true);
        // `ifNumber` 0 with no rows is consistent; `emptyif3` claims 3 rows and has none.
        data["emptyif0"] = SnmprecLine("1.3.6.1.2.1.1.1.0", 4, "no ports") + SnmprecLine("1.3.6.1.2.1.2.1.0", 2, "0") +
                           SnmprecLine("1.3.6.1.2.1.25.1.1.0", 67, "100");
        data["emptyif3"] = SnmprecLine("1.3.6.1.2.1.1.1.0", 4, "no ports") + SnmprecLine("1.3.6.1.2.1.2.1.0", 2, "3") +
                           SnmprecLine("1.3.6.1.2.1.25.1.1.0", 67, "100");
        data["loop"] = ZigZag("1.3.6.1.4.1.99999.9.1", 100);
        // Two of the three processes share a name holding "=", so counting that name gives 2.
        data["procs"] = SnmprecLine("1.3.6.1.2.1.25.4.2.1.2.1", 4, "audf=eq") + SnmprecLine("1.3.6.1.2.1.25.4.2.1.2.2", 4, "sshd") +
                        SnmprecLine("1.3.6.1.2.1.25.4.2.1.2.3", 4, "audf=eq") + SnmprecLine("1.3.6.1.2.1.25.5.1.1.1.1", 2, "1");
        std::string many;
        for (int i = 1; i <= 40; ++i) many += SnmprecLine("1.3.6.1.2.1.25.4.2.1.2." + std::to_string(i), 4, "p" + std::to_string(i));
        data["procs40"] = many + SnmprecLine("1.3.6.1.2.1.25.5.1.1.1.1", 2, "1");
        // The test reads these three scalars back as the 5 s, 1 min and 5 min CPU figures.
        data["ciscoold"] = SnmprecLine("1.3.6.1.4.1.9.2.1.56.0", 2, "11") + SnmprecLine("1.3.6.1.4.1.9.2.1.57.0", 2, "22") +
                           SnmprecLine("1.3.6.1.4.1.9.2.1.58.0", 2, "33") + SnmprecLine("1.3.6.1.4.1.9.9.13.1.1.0", 4, "x");
        // 150 comes back as a percentage and 8192 as MB in the memory error. The 3000000000 gauge
        // lies above the signed 32-bit range.
        data["netscaler"] = SnmprecLine("1.3.6.1.4.1.5951.4.1.1.41.2.0", 2, "150") +
                            SnmprecLine("1.3.6.1.4.1.5951.4.1.1.41.4.0", 2, "8192") +
                            SnmprecLine("1.3.6.1.4.1.5951.4.1.1.47.365.0", 66, "3000000000");
        // The same OID as the gauge, sent as INTEGER -1, i.e. all 32 bits set.
        data["netscalerint"] = SnmprecLine("1.3.6.1.4.1.5951.4.1.1.47.365.0", 2, "-1");
        // A healthy UCS: the fault table is empty and ends the device's MIB.
        data["ucs"] = SnmprecLine("1.3.6.1.2.1.1.1.0", 4, "UCS") + SnmprecLine("1.3.6.1.4.1.9.9.719.1.1.1.1.1.0", 2, "1");
        // One snmpsim serves every community for the whole suite. `SetUp` fails each test with its
        // error if it did not start.
        sim_ = new SnmpsimPeer;
        started_ = sim_->Start(data);
    }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(started_) << "snmpsim did not start: " << sim_->Error(); }

    // Defaults to version 1, i.e. SNMPv2c, with two retries.
    static TSnmpToolRec Target(const std::string& community, uint8_t version = 1) {
        TSnmpToolRec t = PeerTarget("127.0.0.1", sim_->Port(), version, community);
        t.Retries = 2;
        return t;
    }

    static SnmpsimPeer* sim_;
    static bool started_;
};
SnmpsimPeer* DeviceFaultsTest::sim_ = nullptr;
bool DeviceFaultsTest::started_ = false;

struct DiskOut {
    bool ok = false;
    std::string name, descr, error;
    int64_t value = 0, freePercent = 0, freeKB = 0;
};
// `!useNames` is passed as the first flag, so a call checks either all disks or only the named
// ones. The other flags and 42 are passed as they stand.
DiskOut Disks(const TSnmpToolRec& t, bool useNames, const std::string& names, bool percent) {
    DiskOut o;
    o.ok = SnmpDiskSpaceCheck(t, !useNames, false, false, useNames, names, percent, o.name, o.descr, o.value,
                              o.freePercent, o.freeKB, o.error, 42);
    return o;
}

TEST_F(DeviceFaultsTest, DiskNamesMatchWhole) {
    struct Case {
        const char* names;
        const char* disk;
    };
    // "/lib" has the least free space, so any name it wrongly matches reports it.
    const Case cases[] = {{"/var/lib", "/var/lib"}, {"/VAR/LIB /a", "/a"}, {"/var/*", "/var/lib"}, {"/lib", "/lib"}};
    for (const auto& c : cases) {
        // Of the disks a list names, the one with least free space is reported: `"/VAR/LIB /a"`
        // gives /a, since /a (12.5 %) is less free than /var/lib.
        const DiskOut o = Disks(Target("disks"), true, c.names, true);
        ASSERT_TRUE(o.ok) << c.names << ": " << o.error;
        EXPECT_EQ(o.name, c.disk) << c.names;
    }
    // Neither "/va" nor "/lib/" equals a disk name whole, so nothing matches.
    EXPECT_FALSE(Disks(Target("disks"), true, "/va /lib/", true).ok);
}

TEST_F(DeviceFaultsTest, DiskTiesHalvesAndUsedAboveSize) {
    // Of the disks with 12.5 % free the first wins; 12.5 rounds to the even 12. "/full"
    // (used above size) is skipped, "/lib" (10 %) is least free of all.
    DiskOut o = Disks(Target("disks"), true, "/a /b /full", true);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.name, "/a");
    EXPECT_EQ(o.value, 12500);
    EXPECT_EQ(o.freePercent, 12);
    EXPECT_EQ(o.freeKB, 125 * 4);
    // Named alone, a disk that uses more than its size has no free share to report.
    o = Disks(Target("disks"), true, "/full", true);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "no disk");
    o = Disks(Target("disks"), false, "", false);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.name, "/lib");
    // /lib has 1000 - 900 = 100 free units × 4096 bytes = 409600 bytes = 400 KB.
    EXPECT_EQ(o.value, 400);  // 100 units of 4096 bytes, in KB
}

TEST_F(DeviceFaultsTest, AmountsBeyond64BitsFailWithAReason) {
    const DiskOut o = Disks(Target("hugedisk"), false, "", false);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "Device /huge: invalid counters");
    TStringList list;
    std::string error;
    // The storage list fails on the same disk with the same text as the space check.
    EXPECT_FALSE(GetSnmpStorageList(Target("hugedisk"), 5, list, error, false, 10, osSNMPUnix));
    EXPECT_EQ(error, "Device /huge: invalid counters");
    int64_t total = 0, available = 0;
    EXPECT_FALSE(SnmpMemoryCheck(Target("hugemem"), tmcPhysical, total, available, error));
    EXPECT_EQ(error, "Invalid data retrieved (amounts out of range)");
}

TSnmpTableRun Table(const TSnmpToolRec& t, const std::string& oid, int32_t skipOp = -1, const std::string& skip = "",
                    int32_t bulk = 20) {
    // Every run here passes 1000 and a bulk size of 20 unless given one; a `skipOp` of -1 filters
    // no rows.
    return RunSnmpTable(t, oid, 1000, skipOp, skip, bulk);
}

TEST_F(DeviceFaultsTest, DecodedFloatsAreNumbers) {
    for (uint8_t version : {0, 1}) {
        TSnmpToolRec t = Target("floats", version);
        // `DecodeOpaque` turns the Opaque floats into numbers: 0.5 + 1.5 + 12.5 = 14.5 in total.
        t.DecodeOpaque = true;
        TSnmpTableRun o = Table(t, "1.3.6.1.4.1.2021.10.1.6.");
        ASSERT_TRUE(o.Ok) << o.ErrorText;
        EXPECT_EQ(o.RowCount, 3);
        EXPECT_DOUBLE_EQ(o.MinValue, 0.5);
        EXPECT_DOUBLE_EQ(o.MaxValue, 12.5);
        EXPECT_DOUBLE_EQ(o.TotalValue, 14.5);
        EXPECT_EQ(o.RowTypes, "007800780078");
        // Numbers, not texts: as text "12.50" would sort below "2" too.
        o = Table(t, "1.3.6.1.4.1.2021.10.1.6.", 0, "2");
        ASSERT_TRUE(o.Ok) << o.ErrorText;
        // Compared with 2, only the third row (12.5) is flagged, and the total then counts only
        // that row.
        EXPECT_EQ(o.RowFlags, "001");
        EXPECT_DOUBLE_EQ(o.TotalValue, 12.5);
    }
    TSnmpToolRec t = Target("nanfloat");
    t.DecodeOpaque = true;
    const TSnmpTableRun o = Table(t, "1.3.6.1.4.1.2021.10.1.6.");
    EXPECT_FALSE(o.Ok);
    EXPECT_NE(o.ErrorText.find("nan"), std::string::npos) << o.ErrorText;
}

TEST_F(DeviceFaultsTest, HiddenHighCountersReadAsAbsent) {
    // v2c asks for ifXTable and gets endOfMibView: the same answers as over v1.
    TStringList lists[2];
    uint64_t counters[2][4] = {};
    for (uint8_t version : {0, 1}) {
        SCOPED_TRACE("version " + std::to_string(version));
        std::string error;
        ASSERT_TRUE(GetSnmpInterfaces(Target("noxtable", version), lists[version], error)) << error;
        // Three leading entries (description, "0", count), then five per interface: 3 + 5 × 3.
        ASSERT_EQ(lists[version].size(), 3u + 5 * 3);
        EXPECT_EQ(lists[version][1], "0");
        // Entry 3 + 2 × 3 is interface eth1's speed, shown with thousands separators.
        EXPECT_EQ(lists[version][3 + 2 * 3], "100,000,000");
        uint64_t upTime = 0;
        // In octets of eth2; discards plus unknown protocols; all in errors; all out errors.
        const std::pair<int32_t, int32_t> runs[] = {{1, 2}, {3, 2}, {4, -1}, {6, -1}};
        for (int r = 0; r < 4; ++r) {
            ASSERT_TRUE(SnmpTrafficCheck(Target("noxtable", version), runs[r].first, runs[r].second, counters[version][r],
                                         upTime, error))
                << error;
        }
        EXPECT_EQ(upTime, 4242u);
    }
    EXPECT_EQ(lists[0], lists[1]);
    // The sums decode by the `col*100+i` scheme: 1002 is column 10 of eth2, and 1401+1402+1403 is
    // column 14 of all three interfaces.
    const uint64_t expected[] = {1002, 1302 + 1502, 1401 + 1402 + 1403, 2001 + 2002 + 2003};
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(counters[0][r], expected[r]) << r;
        EXPECT_EQ(counters[1][r], expected[r]) << r;
    }
}

TEST_F(DeviceFaultsTest, WalksEndAtTheFirstOidThatDoesNotIncrease) {
    // snmpbulkwalk stops there too ("OID not increasing").
    jov::testing::RunOptions options;
    options.Env = {"MIBS="};
    const auto walk = jov::testing::RunProgram(
        "/usr/bin/snmpbulkwalk",
        {"-v2c", "-c", "loop", "-On", "-t", "3", "127.0.0.1:" + std::to_string(sim_->Port()), ".1.3.6.1.4.1.99999.9.1"},
        options);
    EXPECT_NE(walk.Out.find("OID not increasing"), std::string::npos) << walk.Out;
    // Over SNMPv1, over v2c with bulk 20, and over v2c with one repetition per request. Each stops
    // after the two increasing rows, within six datagrams.
    for (auto [version, bulk] : {std::pair<uint8_t, int32_t>{0, 20}, {1, 20}, {1, 1}}) {
        SCOPED_TRACE("version " + std::to_string(version) + " bulk " + std::to_string(bulk));
        const uint64_t before = SnmpDatagramsSent();
        const TSnmpTableRun o = Table(Target("loop", version), "1.3.6.1.4.1.99999.9.1.", -1, "", bulk);
        ASSERT_TRUE(o.Ok) << o.ErrorText;
        EXPECT_EQ(o.RowCount, 2);
        EXPECT_EQ(o.AllRows, "1.3.6.1.4.1.99999.9.1.1 = 7\r\n1.3.6.1.4.1.99999.9.1.2 = 7\r\n");
        EXPECT_LE(SnmpDatagramsSent() - before, 6u);
    }
}

TEST_F(DeviceFaultsTest, NamesKeepTheirEqualsSign) {
    TStringList list;
    std::string error;
    ASSERT_TRUE(GetSnmpProcessList(Target("procs"), 1024, list, error, 20)) << error;
    EXPECT_EQ(list, (TStringList{"audf=eq", "sshd", "audf=eq"}));
    EXPECT_EQ(SnmpProcessCheck(Target("procs"), 1024, "audf=eq", error, 40), 2);
}

TEST_F(DeviceFaultsTest, ProcessListUsesTheRequestedBulkSize) {
    TAgentConfig config;
    // The service handler runs only with its test enabled; the default config is restored at the
    // end.
    config.EnabledTests.fill(true);
    SetConfig(config);
    // 40 processes: bulk 1 is raised to 2 (20 requests and more), 1000 is cut to 512 (one
    // request reads them all), a text gives 20 (two or three requests).
    struct Case {
        const char* bulk;
        uint64_t least, most;
    };
    // The datagram bounds follow from 40 rows: at bulk 2 about 20 requests, at 512 one or two, and
    // at 20 two to four with the end-of-table request.
    const Case cases[] = {{"1", 20, 30}, {"1000", 1, 2}, {"many", 2, 4}};
    for (const auto& c : cases) {
        std::string reply;
        const uint64_t before = SnmpDatagramsSent();
        ASSERT_TRUE(RunServiceHandler("GetProcListSNMP", reply,
                                      test_support::SnmpTargetLines(sim_->Port(), "procs40") + c.bulk));
        const uint64_t sent = SnmpDatagramsSent() - before;
        EXPECT_TRUE(reply.starts_with("200\np1\np2\n")) << reply;
        EXPECT_TRUE(reply.ends_with("\np40\n")) << reply;
        EXPECT_GE(sent, c.least) << c.bulk;
        EXPECT_LE(sent, c.most) << c.bulk;
    }
    SetConfig(TAgentConfig{});
}

TEST_F(DeviceFaultsTest, OldCiscoCpuTableIsReadWhenTheNewOneIsMissing) {
    for (uint8_t version : {0, 1}) {
        SCOPED_TRACE("version " + std::to_string(version));
        auto sender = CreateSnmpSender(Target("ciscoold", version));
        int32_t busy5s = -1, busy1m = -1, busy5m = -1;
        std::string error;
        ASSERT_TRUE(GetCiscoCpuInfo(*sender, busy5s, busy1m, busy5m, error)) << error;
        EXPECT_EQ(busy5s, 11);
        EXPECT_EQ(busy1m, 22);
        EXPECT_EQ(busy5m, 33);
    }
}

TEST_F(DeviceFaultsTest, EmptyInterfaceTableIsAnAnswer) {
    for (uint8_t version : {0, 1}) {
        SCOPED_TRACE("version " + std::to_string(version));
        TStringList list;
        std::string error;
        ASSERT_TRUE(GetSnmpInterfaces(Target("emptyif0", version), list, error)) << error;
        // With `ifNumber` 0 and no rows, the list is just the system description, "0" and the
        // count 0, with no error.
        EXPECT_EQ(list, (TStringList{"no ports", "0", "0"}));
        EXPECT_EQ(error, "");
        ASSERT_TRUE(GetSnmpInterfaces(Target("emptyif3", version), list, error)) << error;
        // A claimed count with no rows still succeeds. The count shown is 0, and the first entry
        // and `error` carry the warning.
        EXPECT_EQ(list, (TStringList{"Warning: wrong IfNumber 3 (system no ports)", "0", "0"}));
        EXPECT_EQ(error, "wrong IfNumber");
    }
}

TEST_F(DeviceFaultsTest, NetScalerFiguresReadAsTheDeviceMeansThem) {
    int64_t load = 0, total = 0, free = 0;
    std::string error;
    ASSERT_TRUE(NetScalerCpuCheck(Target("netscaler"), true, load, error)) << error;
    // The gauge is read unsigned: 3000000000 stays positive in the 64-bit load.
    EXPECT_EQ(load, 3000000000);
    // All 32 bits set, sent as an INTEGER: the chip is absent.
    EXPECT_FALSE(NetScalerCpuCheck(Target("netscalerint"), true, load, error));
    EXPECT_EQ(error, "N3 chip not installed");
    EXPECT_FALSE(NetScalerMemoryCheck(Target("netscaler"), total, free, error));
    EXPECT_EQ(error, "memory figures out of range: 8192 MB, 150%");
}

TEST_F(DeviceFaultsTest, HealthyUcsOverEveryVersion) {
    for (uint8_t version : {0, 1}) {
        SCOPED_TRACE("version " + std::to_string(version));
        std::string text, error;
        // The empty fault table gives success and an empty text over SNMPv1 and v2c alike.
        EXPECT_TRUE(CiscoEnvironmentCheck(Target("ucs", version), false, true, 0, text, error)) << error;
        EXPECT_EQ(text, "");
    }
}

// ---- Replies no daemon sends ---------------------------------------------------------------

std::string ScriptedGet(ScriptedSnmpAgent& agent, uint8_t version, bool& ok) {
    // SNMPv3 uses the user "scripted" with authentication; the other versions use the "public"
    // community.
    TSnmpToolRec t = PeerTarget("127.0.0.1", agent.Port(), version, version == 3 ? "scripted" : "public");
    if (version == 3) {
        t.AuthMode = 1;
        t.AuthPassword = "scriptedpass";
    }
    std::string value, error;
    ok = SnmpGetValue(t, "1.3.6.1.2.1.1.1.0", value, error);
    // Returns the value on success and the error text otherwise, so one comparison with "scripted"
    // tests both outcome and content.
    return ok ? value : error;
}

TEST(ScriptedDeviceTest, OnlyAnAnswerCountsAndBadDatagramsAreSkipped) {
    // A reflected query, a datagram that is no message, and a reply with a stale msgID must each
    // be skipped, so only the agent's true answer counts.
    const std::pair<const char*, uint8_t> modes[] = {{"reflect", 1}, {"garbage", 1}, {"stalemsgid", 3}};
    for (const auto& [mode, version] : modes) {
        SCOPED_TRACE(mode);
        ScriptedSnmpAgent agent;
        ASSERT_TRUE(agent.Start(mode)) << agent.Error();
        bool ok = false;
        EXPECT_EQ(ScriptedGet(agent, version, ok), "scripted");
        EXPECT_TRUE(ok);
    }
}

TEST(ScriptedDeviceTest, EndlessInterfaceTableIsCut) {
    ScriptedSnmpAgent agent;
    ASSERT_TRUE(agent.Start("endless")) << agent.Error();
    TSnmpToolRec t = PeerTarget("127.0.0.1", agent.Port(), 1, "public");
    // The walk runs on its own thread so its completion can be awaited within a limit.
    auto run = std::async(std::launch::async, [t] {
        TStringList list;
        std::string error;
        const bool ok = GetSnmpInterfaces(t, list, error);
        return std::make_tuple(ok, list.size(), list.size() > 2 ? list[2] : std::string(), error);
    });
    // Generous: the bound is the row limit, not the time; a walk without it never ends.
    ASSERT_EQ(run.wait_for(std::chrono::minutes(4)), std::future_status::ready);
    const auto [ok, size, count, error] = run.get();
    EXPECT_TRUE(ok) << error;
    // Entry 2 is the interface count, cut at `kMaxInterfaceRows`, and the list holds three leading
    // entries plus five per row.
    EXPECT_EQ(count, std::to_string(kMaxInterfaceRows));
    EXPECT_EQ(size, 3u + 5 * static_cast<size_t>(kMaxInterfaceRows));
}

}  // namespace
}  // namespace jov
