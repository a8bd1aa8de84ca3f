// The host checks against real agents: net-snmp's snmpd in a namespace of its own (a real
// interface table with 64-bit counters, TCP listeners, UCD memory, hrStorage, the host's
// processes), checked figure by figure against snmpget and snmpbulkwalk; snmpsim data for
// what a container's snmpd lacks (processor loads, install dates, Opaque floats, counters
// near 2^64, 48-port tables, a wrong ifNumber).
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <set>

#include "snmp/host_checks.h"
#include "snmp/os_ident.h"
#include "snmp/snmp_send.h"
#include "support/snmp_netns_peer.h"
#include "support/snmp_target.h"
#include "support/snmprec.h"

namespace jov {
namespace {

using jov::test_support::PeerTarget;

using test_support::CommandOutput;
using test_support::SnmpdNetnsPeer;
using test_support::SnmpdPeer;
using test_support::SnmpsimPeer;
using test_support::SnmpUser;

// Fixture for the real net-snmp agent in its own network namespace. One agent serves every test of
// the suite, and the reference helpers read the same agent that the checks under test query.
class HostChecksTest : public ::testing::Test {
protected:
    // Starts the agent once for the whole suite. The outcome is stored rather than asserted here,
    // so a failed start is reported by each test's SetUp together with the peer's error text.
    static void SetUpTestSuite() {
        peer_ = new SnmpdNetnsPeer;
        started_ = peer_->Start();
    }
    // Deletes the shared peer and clears the pointer, so no static copy points at a destroyed
    // peer.
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    // Every test needs the agent, so a failed start ends each test here and shows the reason.
    void SetUp() override { ASSERT_TRUE(started_) << "snmpd did not start: " << peer_->Error(); }

    // Version numbering as used throughout: 0 for SNMPv1, 1 for v2c, 3 for SNMPv3. The agent
    // listens on port 161 at the namespace's address.
    static TSnmpToolRec Target(uint8_t version, const std::string& community = "public") {
        return PeerTarget(peer_->Address(), 161, version, community);
    }
    // Builds the SNMPv3 target on the version-3 target and adds the given user's credentials.
    static TSnmpToolRec UserTarget(const SnmpUser& u) { return jov::test_support::UserTarget(Target(3), u); }
    // The three kinds of target every figure is checked over.
    static std::vector<TSnmpToolRec> Targets() {
        return {Target(0), Target(1), UserTarget(SnmpdPeer::Users()[1])};
    }
    // Reference values come from the command-line bulk walk over v2c, outside the code under test.
    // Each entry is a bare value in walk order, so entry i lines up across walks of columns of the
    // same table.
    static std::vector<std::string> Walk(const std::string& oid) {
        return peer_->Values("snmpbulkwalk -v2c -c public", oid);
    }
    // A single reference value read with snmpget.
    static std::string Get(const std::string& oid) { return peer_->Get(oid); }

    static SnmpdNetnsPeer* peer_;
    static bool started_;
};
SnmpdNetnsPeer* HostChecksTest::peer_ = nullptr;
bool HostChecksTest::started_ = false;

// Checks the interface list against per-column reference walks, for every target.
TEST_F(HostChecksTest, InterfaceListMatchesTheReference) {
    const auto indexes = Walk(".1.3.6.1.2.1.2.2.1.1");
    const auto descrs = Walk(".1.3.6.1.2.1.2.2.1.2");
    const auto high = Walk(".1.3.6.1.2.1.31.1.1.1.15");
    const auto speeds = Walk(".1.3.6.1.2.1.2.2.1.5");
    const auto oper = Walk(".1.3.6.1.2.1.2.2.1.8");
    const auto admin = Walk(".1.3.6.1.2.1.2.2.1.7");
    ASSERT_GE(indexes.size(), 6u);  // lo, the link to the test and two pairs
    const size_t n = indexes.size();
    for (const auto& t : Targets()) {
        SCOPED_TRACE("version " + std::to_string(t.Version));
        TStringList list;
        std::string error;
        ASSERT_TRUE(GetSnmpInterfaces(t, list, error)) << error;
        // SNMPv1 cannot carry the 64-bit counters: no flag, speeds in bit/s.
        const bool hc = t.Version != 0;
        // Layout of the list: entry 0 is kept for warnings, 1 is the 64-bit flag and 2 is the row
        // count. Then come five blocks of n entries each: indexes, descriptions, speeds,
        // operational status and administrative status. With n = 6 that is 3 + 30 = 33 entries.
        ASSERT_EQ(list.size(), 3 + 5 * n);
        EXPECT_EQ(list[1], hc ? "1" : "0");
        EXPECT_EQ(list[2], std::to_string(n));
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(list[3 + i], indexes[i]);
            EXPECT_EQ(list[3 + n + i], descrs[i]);
            // Under v2c and v3 the speed is ifHighSpeed in Mbit/s and is formatted with the Mbit
            // flag. Under v1 it is ifSpeed in bit/s.
            EXPECT_EQ(list[3 + 2 * n + i], FormatInterfaceSpeed(hc ? high[i] : speeds[i], hc));
            EXPECT_EQ(list[3 + 3 * n + i], IfStatusText(oper[i]));
            EXPECT_EQ(list[3 + 4 * n + i], IfStatusText(admin[i]));
        }
    }
    // veths report 10 Gbit; the down pair shows its state.
    TStringList list;
    std::string error;
    // Only the v2c list is searched here. "10 Gbit" is a veth's ifHighSpeed formatted in Mbit, and
    // "DOWN" is the status text shown for the down pair.
    ASSERT_TRUE(GetSnmpInterfaces(Target(1), list, error));
    EXPECT_NE(std::find(list.begin(), list.end(), "10 Gbit"), list.end());
    EXPECT_NE(std::find(list.begin(), list.end(), "DOWN"), list.end());
}

TEST_F(HostChecksTest, TrafficCountersMatchTheReference) {
    // The inner pairs carry no traffic of ours: their counters stand still.
    const auto indexes = Walk(".1.3.6.1.2.1.2.2.1.1");
    const auto descrs = Walk(".1.3.6.1.2.1.2.2.1.2");
    std::string inner;
    // Finds the row index whose description is "ja1"; if the name appears more than once, the last
    // match wins.
    for (size_t i = 0; i < descrs.size(); ++i)
        if (descrs[i] == "ja1") inner = indexes[i];
    ASSERT_FALSE(inner.empty());
    // Reference figures for that row are ifHCInOctets, ifHCOutOctets and the 32-bit ifInOctets.
    // The exact comparisons below rely on these counters standing still.
    const uint64_t hcIn = std::stoull(Get(".1.3.6.1.2.1.31.1.1.1.6." + inner));
    const uint64_t hcOut = std::stoull(Get(".1.3.6.1.2.1.31.1.1.1.10." + inner));
    const uint64_t in32 = std::stoull(Get(".1.3.6.1.2.1.2.2.1.10." + inner));
    for (const auto& t : Targets()) {
        SCOPED_TRACE("version " + std::to_string(t.Version));
        uint64_t counter = 0, upTime = 0;
        std::string error;
        // The second argument picks the figure: 1 is input octets of one interface and 0 is input
        // plus output. v1 reads the 32-bit columns, v2c and v3 read the 64-bit ones. upTime must
        // come back positive.
        ASSERT_TRUE(SnmpTrafficCheck(t, 1, std::stoi(inner), counter, upTime, error)) << error;
        EXPECT_EQ(counter, t.Version == 0 ? in32 : hcIn);
        EXPECT_GT(upTime, 0u);
        ASSERT_TRUE(SnmpTrafficCheck(t, 0, std::stoi(inner), counter, upTime, error)) << error;
        // Under v1 the output part is the 32-bit ifOutOctets column (.16) of the same row.
        EXPECT_EQ(counter, t.Version == 0 ? in32 + std::stoull(Get(".1.3.6.1.2.1.2.2.1.16." + inner)) : hcIn + hcOut);
        // Interface -1 covers every interface. Check 4 sums input errors, which are zero on this
        // agent.
        ASSERT_TRUE(SnmpTrafficCheck(t, 4, -1, counter, upTime, error)) << error;
        EXPECT_EQ(counter, 0u);  // no interface had input errors
    }
    // All interfaces: the sum lies between two reference sums taken around it (our own
    // queries move the link's counters).
    auto sum = [](const std::vector<std::string>& v) {
        uint64_t s = 0;
        for (const auto& x : v) s += std::stoull(x);
        return s;
    };
    for (const auto& t : Targets()) {
        // Both reference sums walk the column the check reads for that version: ifInOctets for v1,
        // ifHCInOctets otherwise.
        const uint64_t before = sum(Walk(t.Version == 0 ? ".1.3.6.1.2.1.2.2.1.10" : ".1.3.6.1.2.1.31.1.1.1.6"));
        uint64_t counter = 0, upTime = 0;
        std::string error;
        ASSERT_TRUE(SnmpTrafficCheck(t, 1, -1, counter, upTime, error)) << error;
        const uint64_t after = sum(Walk(t.Version == 0 ? ".1.3.6.1.2.1.2.2.1.10" : ".1.3.6.1.2.1.31.1.1.1.6"));
        EXPECT_GE(counter, before);
        EXPECT_LE(counter, after);
    }
    uint64_t counter = 0, upTime = 0;
    std::string error;
    // A check number outside the known set fails with this fixed message; 8 is such a number here.
    EXPECT_FALSE(SnmpTrafficCheck(Target(1), 8, -1, counter, upTime, error));
    EXPECT_EQ(error, "Unknown check");
}

TEST_F(HostChecksTest, TrafficArraysAndTcpConnections) {
    // The number of ifXTable rows, which is the row count the traffic arrays must match.
    const auto n = static_cast<int32_t>(Walk(".1.3.6.1.2.1.31.1.1.1.6").size());
    uint64_t upTime = 0;
    TUInt64Array in, out;
    std::string error;
    // Exactly n rows are expected per array. Asking for n + 1 fails, and the message names both
    // counts, e.g. "(7<>6)" when six rows come back.
    ASSERT_TRUE(GetSnmpTrafficData(Target(1), n, upTime, in, out, error)) << error;
    EXPECT_EQ(in.size(), static_cast<size_t>(n));
    EXPECT_EQ(out.size(), static_cast<size_t>(n));
    EXPECT_FALSE(GetSnmpTrafficData(Target(1), n + 1, upTime, in, out, error));
    EXPECT_EQ(error, "unexpected number of input rows received (" + std::to_string(n + 1) + "<>" + std::to_string(n) + ")");
    // With -1 the row count is not checked, and each array holds a single entry.
    ASSERT_TRUE(GetSnmpTrafficData(Target(1), -1, upTime, in, out, error)) << error;
    EXPECT_EQ(in.size(), 1u);
    // SNMPv1 is refused with a fixed message.
    EXPECT_FALSE(GetSnmpTrafficData(Target(0), n, upTime, in, out, error));
    EXPECT_EQ(error, "SNMPv2 or SNMPv3c is required for correct traffic data");

    TStringList connections;
    // As the expected entry shows, each connection is local address, local port, remote address,
    // remote port and state, joined by slashes. The agent's listener on 1161 has the wildcard
    // remote end and state 2, which is listen in the TCP connection table.
    ASSERT_TRUE(GetSnmpTcpConnections(Target(1), 500, connections, error, 20)) << error;
    EXPECT_NE(std::find(connections.begin(), connections.end(), peer_->Address() + "/1161/0.0.0.0/0/2"),
              connections.end());
}

TEST_F(HostChecksTest, MemoryFromUcdCounters) {
    // UCD memTotalReal and memTotalSwap are in KB, while the checks return bytes, hence the factor
    // 1024 below.
    const int64_t totalReal = std::stoll(Get(".1.3.6.1.4.1.2021.4.5.0"));
    const int64_t totalSwap = std::stoll(Get(".1.3.6.1.4.1.2021.4.3.0"));
    for (const auto& t : Targets()) {
        SCOPED_TRACE("version " + std::to_string(t.Version));
        int64_t total = 0, available = 0;
        std::string error;
        ASSERT_TRUE(SnmpMemoryCheck(t, tmcPhysical, total, available, error)) << error;
        EXPECT_EQ(total, totalReal * 1024);
        EXPECT_GT(available, 0);
        EXPECT_LE(available, total);
        // Virtual memory is real plus swap: (real + swap) × 1024.
        ASSERT_TRUE(SnmpMemoryCheck(t, tmcVirtual, total, available, error)) << error;
        EXPECT_EQ(total, (totalReal + totalSwap) * 1024);
    }
    int64_t total = 0, available = 0;
    std::string error;
    // net-snmp has no F5 swap figures, so that kind fails. The Cisco reader finds nothing usable
    // on this agent either.
    EXPECT_FALSE(SnmpMemoryCheck(Target(1), tcmF5memSwap, total, available, error));
    EXPECT_EQ(error, "Invalid data retrieved");
    EXPECT_FALSE(CiscoMemoryCheck(Target(1), tmcPhysical, total, available, error));
}

TEST_F(HostChecksTest, LoadAveragesAndSystemInformation) {
    int32_t cpus = -1, l1 = -1, l5 = -1, l15 = -1;
    std::string error;
    // cpus must equal the number of hrProcessorTable rows, and each load comes back non-negative.
    ASSERT_TRUE(GetSnmpCpuList(Target(1), cpus, l1, l5, l15, error)) << error;
    EXPECT_GE(l1, 0);
    EXPECT_GE(l15, 0);
    EXPECT_EQ(static_cast<size_t>(cpus), Walk(".1.3.6.1.2.1.25.3.3.1.1").size());

    // A sender built from the v1 target; GetSnmpSysInfo reads the uptime and sysDescr through it.
    auto v1 = CreateSnmpSender(Target(0));
    int64_t upTime = 0;
    std::string descr;
    ASSERT_TRUE(GetSnmpSysInfo(*v1, upTime, descr, error)) << error;
    EXPECT_GT(upTime, 0);
    EXPECT_EQ(descr, Get(".1.3.6.1.2.1.1.1.0"));
    // The probe succeeds against this agent, yet the sender's own version stays at v1.
    EXPECT_TRUE(ProbeSnmpV2c(*v1));
    EXPECT_EQ(v1->Query.Version, 0);
    auto v2 = CreateSnmpSender(Target(1));
    // For a sender already on v2c the probe returns false, and the datagram counter shows that
    // nothing was sent.
    const uint64_t before = SnmpDatagramsSent();
    EXPECT_FALSE(ProbeSnmpV2c(*v2));
    EXPECT_EQ(SnmpDatagramsSent(), before);
}

TEST_F(HostChecksTest, ProcessesCountedAndListed) {
    // The peer's own process table: snmpd, its long-named processes and its sleepers, more
    // rows than one GetBulk request brings.
    const int sleepers = SnmpdNetnsPeer::kSleepers;
    const std::string lastLong = SnmpdNetnsPeer::LongName(SnmpdNetnsPeer::kLongNamed - 1);
    std::string error;
    // Names must match in full: "slee" finds nothing, although every sleeper's name begins with
    // it. The trailing 40 is the per-request row count that the SNMPv3 comment below refers to.
    EXPECT_EQ(SnmpProcessCheck(Target(1), 1024, "sleep", error, 40), sleepers) << error;
    EXPECT_EQ(SnmpProcessCheck(Target(0), 1024, "sleep", error, 40), sleepers) << error;
    EXPECT_EQ(SnmpProcessCheck(Target(1), 1024, "slee", error, 40), 0);
    // The reference walk must equal the peer's own list of names, so both sides see the same
    // table.
    const auto reference = Walk(".1.3.6.1.2.1.25.4.2.1.2");
    EXPECT_EQ(reference, SnmpdNetnsPeer::ProcessNames());
    // Under SNMPv3 the agent cannot send forty long names in the 1472 bytes a request
    // announces and answers genErr: the walk asks for fewer rows and reads them all.
    for (const auto& user : {SnmpdPeer::Users()[1], SnmpdPeer::Users()[0]}) {
        SCOPED_TRACE(user.Name);
        // snmpd and the last long-named process each appear exactly once, under both users.
        EXPECT_EQ(SnmpProcessCheck(UserTarget(user), 1024, "snmpd", error, 40), 1) << error;
        EXPECT_EQ(SnmpProcessCheck(UserTarget(user), 1024, lastLong, error, 40), 1) << error;
        EXPECT_EQ(SnmpProcessCheck(UserTarget(user), 1024, "sleep", error, 40), sleepers) << error;
        // Requests of 20, 40 and 512 rows all yield the full list in walk order.
        for (int32_t bulk : {20, 40, 512}) {
            TStringList list;
            ASSERT_TRUE(GetSnmpProcessList(UserTarget(user), 1024, list, error, bulk)) << error;
            EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), reference) << bulk;
        }
    }
}

TEST_F(HostChecksTest, StorageListAndDiskSpaceMatchTheReference) {
    const auto idx = Walk(".1.3.6.1.2.1.25.2.3.1.1");
    const auto types = Walk(".1.3.6.1.2.1.25.2.3.1.2");
    const auto descr = Walk(".1.3.6.1.2.1.25.2.3.1.3");
    const auto units = Walk(".1.3.6.1.2.1.25.2.3.1.4");
    const auto sizes = Walk(".1.3.6.1.2.1.25.2.3.1.5");
    ASSERT_EQ(idx.size(), descr.size());
    // The fixed disk with the lowest free share, by the reference figures.
    std::string expectedName;
    // No real free share exceeds 1, so the first fixed disk always replaces this start value.
    double best = 1e9;
    std::set<std::string> fixedNames;
    for (size_t i = 0; i < idx.size(); ++i) {
        // Only hrStorageFixedDisk rows with a positive size count; a size of zero would divide by
        // zero below.
        if (types[i] != ".1.3.6.1.2.1.25.2.1.4" || std::stoll(sizes[i]) <= 0) continue;
        fixedNames.insert(descr[i]);
        const auto used = std::stoll(Get(".1.3.6.1.2.1.25.2.3.1.6." + idx[i]));
        // Free share is (size − used) / size in allocation units. For example, size 1000 and used
        // 900 give 0.1.
        const double share = double(std::stoll(sizes[i]) - used) / std::stoll(sizes[i]);
        if (share < best) {
            best = share;
            expectedName = descr[i];
        }
    }
    ASSERT_FALSE(expectedName.empty());
    for (const auto& t : Targets()) {
        SCOPED_TRACE("version " + std::to_string(t.Version));
        std::string name, description, error;
        int64_t value = 0, freePercent = 0, freeKB = 0;
        // The first flag selects fixed disks and no names are given. The result is the disk with
        // the lowest free share.
        ASSERT_TRUE(SnmpDiskSpaceCheck(t, true, false, false, false, "", true, name, description, value,
                                       freePercent, freeKB, error, 42))
            << error;
        EXPECT_EQ(name, expectedName);
        // value is the free share times 100000 (share 0.1 gives 10000). The 2000 tolerance allows
        // two percentage points of drift.
        EXPECT_NEAR(static_cast<double>(value), best * 100000, 2000.0);  // other builds write to the disks
        // freePercent is value / 1000 rounded half to even; 10000 gives 10.
        EXPECT_EQ(freePercent, RoundHalfEven(static_cast<double>(value) / 1000));

        TStringList list;
        // Asks for at most 5 rows. Memory rows and "Swap space" must stay out. Each row starts
        // with the description and a tab.
        ASSERT_TRUE(GetSnmpStorageList(t, 5, list, error, false, 10, osSNMPUnix)) << error;
        ASSERT_FALSE(list.empty());
        EXPECT_LE(list.size(), 5u);
        for (const auto& row : list) {
            const std::string d = row.substr(0, row.find('\t'));
            EXPECT_EQ(d.find("memory"), std::string::npos) << row;
            EXPECT_NE(d, "Swap space");
            // Sizes in KB as the reference computes them.
            for (size_t i = 0; i < descr.size(); ++i) {
                if (descr[i] != d) continue;
                // KB = size × allocation unit / 1024; 1000 units of 4096 bytes give 4000.
                const std::string kb = std::to_string(std::stoll(sizes[i]) * std::stoll(units[i]) / 1024);
                // Compares the text after the description's tab, up to and including the next tab.
                EXPECT_EQ(row.substr(d.size() + 1, kb.size() + 1), kb + "\t") << row;
            }
        }
    }
    // Named disks: only those listed, whatever their kind.
    std::string name, description, error;
    int64_t value = 0, freePercent = 0, freeKB = 0;
    // Only the name list selects here (fourth flag true, "/dev/shm"). With the flag after the
    // names false, value is the free space in KB, rounded half to even.
    ASSERT_TRUE(SnmpDiskSpaceCheck(Target(1), false, false, false, true, "/dev/shm", false, name, description, value,
                                   freePercent, freeKB, error, 42))
        << error;
    EXPECT_EQ(name, "/dev/shm");
    EXPECT_EQ(value, RoundHalfEven(double(freeKB)));
    // With no kind flag and no names nothing is selected, and the call fails with "no disk".
    EXPECT_FALSE(SnmpDiskSpaceCheck(Target(1), false, false, false, false, "", true, name, description, value,
                                    freePercent, freeKB, error, 42));
    EXPECT_EQ(error, "no disk");
}

TEST_F(HostChecksTest, InterfaceStatusAndExclusion) {
    const auto indexes = Walk(".1.3.6.1.2.1.2.2.1.1");
    const auto admin = Walk(".1.3.6.1.2.1.2.2.1.7");
    const auto oper = Walk(".1.3.6.1.2.1.2.2.1.8");
    std::string allAdmin, allOper, joined;
    // Starts at 1 because indexes[0] is passed as the exclusion below. Status strings are appended
    // without a separator, and indexes are joined by newlines.
    for (size_t i = 1; i < indexes.size(); ++i) {
        allAdmin += admin[i];
        allOper += oper[i];
        joined += (joined.empty() ? "" : "\n") + indexes[i];
    }
    for (const auto& t : Targets()) {
        SCOPED_TRACE("version " + std::to_string(t.Version));
        std::string idx, descr, a, o, error;
        // Excludes the first row's index. The description check shows it is the loopback on this
        // agent.
        ASSERT_TRUE(FindSnmpInterfaces(t, indexes[0], idx, descr, a, o, error)) << error;
        EXPECT_EQ(idx, joined);
        EXPECT_EQ(a, allAdmin);
        EXPECT_EQ(o, allOper);
        EXPECT_EQ(descr.find("lo"), std::string::npos);
    }
    // Seven indexes go out in requests of three interfaces at most.
    TSnmpToolRec t = Target(1);
    std::string a, o, error;
    const uint64_t before = SnmpDatagramsSent();
    // Seven indexes at three per request need ceil(7/3) = 3 datagrams.
    ASSERT_TRUE(SnmpInterfaceStatusCheck(t, "1\n1\n1\n1\n1\n1\n1", a, o, error)) << error;
    EXPECT_EQ(SnmpDatagramsSent() - before, 3u);
    EXPECT_EQ(a, "1111111");
    // One missing instance fails the whole call. The expected message spans 1..999, the first and
    // last index sent.
    EXPECT_FALSE(SnmpInterfaceStatusCheck(t, "1\n2\n999", a, o, error));
    EXPECT_EQ(error, "Interface missed 1..999 (SNMP error: No such instance)");
}

TEST_F(HostChecksTest, GetCheckAndFormulas) {
    const std::string descr = Get(".1.3.6.1.2.1.1.1.0");
    for (const auto& t0 : Targets()) {
        TSnmpToolRec t = t0;
        // A plain OID returns sysDescr as text, and the bytes output is non-empty.
        t.OID = "1.3.6.1.2.1.1.1.0";
        std::string value, error, bytes;
        int32_t type = 0;
        ASSERT_TRUE(SnmpGetCheck(t, value, type, error, bytes, false)) << error;
        EXPECT_EQ(value, descr);
        EXPECT_FALSE(bytes.empty());
        // A formula: the bracketed OIDs are fetched and combined arithmetically. The result type
        // 70 is the Counter64 tag.
        t.OID = "[1.3.6.1.4.1.99999.5.1.0]*8 + [1.3.6.1.4.1.99999.5.2.0]";
        ASSERT_TRUE(SnmpGetCheck(t, value, type, error, bytes, false)) << error << " " << t.OID;
        EXPECT_EQ(value, "41");
        EXPECT_EQ(type, 70);
    }
    TSnmpToolRec t = Target(1);
    t.OID = "1.3.6.1.4.1.99999.77.0";
    std::string value, error, bytes;
    int32_t type = 0;
    EXPECT_FALSE(SnmpGetCheck(t, value, type, error, bytes, false));
    EXPECT_EQ(error, "SNMP error: No such object");
    // The agent does not answer an unknown community, so the request ends in "Timeout".
    t.Community = "wrong";
    EXPECT_FALSE(SnmpGetCheck(t, value, type, error, bytes, true));
    EXPECT_EQ(error, "Timeout");
}

TEST(SnmpFormulaTest, PreparationErrors) {
    // Each case holds the formula text, whether it counts as a formula, the expected error, and
    // the varbind count on success.
    struct Case {
        const char* formula;
        bool isFormula;
        const char* error;
        int varbinds;
    };
    // A plain OID is no formula and adds no varbinds, and each bracketed OID adds one. Unbalanced
    // brackets give "Missed ]" or "Missed [", and empty brackets give "Missed OID in []".
    const Case cases[] = {
        {"1.3.6.1.2.1.1.3.0", false, "", 0},
        {"[1.3.6.1.2.1.2.2.1.10.1]*8", true, "", 1},
        {"[1.3.6.1.2.1.2.2.1.10.1] div ([1.3.6.1.2.1.2.2.1.10.2]-1)", true, "", 2},  // 1/(1-1) at test time
        {"[1.3.6.1.2.1.2.2.1.10.1", true, "Missed ]", 1},
        {"[1.3[6]]", true, "Missed ]", 0},
        {"1.3.6]*2", true, "Missed [", 0},
        {"[]*2", true, "Missed OID in []", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.formula);
        TSNMPRec q;
        std::string error;
        EXPECT_EQ(PrepareSnmpExpression(c.formula, &q, error), c.isFormula);
        EXPECT_EQ(error, c.error);
        // The varbind count is only checked when preparation reported no error.
        if (c.error[0] == 0) {
            EXPECT_EQ(q.MIBCount(), c.varbinds);
        }
    }
    std::string error;
    // A non-numeric OID part throws instead of returning an error, here with a null query.
    EXPECT_ANY_THROW(PrepareSnmpExpression("[1.3.x.1]", nullptr, error));
}

TEST(SnmpFormulaTest, ValuesAreBoundNeverPasted) {
    TSNMPRec reply;
    // Counter 1000 × 8 gives "8000", typed Counter64 (70).
    reply.MIBAdd("1.3.6.1.4.1.1.1.0", "1000", ASN1_COUNTER);
    reply.MIBAdd("1.3.6.1.4.1.1.2.0", "", ASN1_NULL);
    // A value that would change the formula if it were pasted into its text.
    reply.MIBAdd("1.3.6.1.4.1.1.3.0", "1) + (1000", ASN1_OCTSTR);
    std::string value, error;
    int32_t type = 0;
    ASSERT_TRUE(EvalSnmpExpression(true, false, "[1.3.6.1.4.1.1.1.0]*8", reply, value, type, error)) << error;
    EXPECT_EQ(value, "8000");
    EXPECT_EQ(type, 70);
    // The NULL value leaves a gap, so the text reads "+5" and evaluates to 5.
    ASSERT_TRUE(EvalSnmpExpression(true, false, "[1.3.6.1.4.1.1.2.0]+5", reply, value, type, error)) << error;
    EXPECT_EQ(value, "5");
    // The octet string is never inserted into the formula text, so evaluation fails instead of
    // running a different formula.
    EXPECT_FALSE(EvalSnmpExpression(true, false, "([1.3.6.1.4.1.1.3.0])*2", reply, value, type, error));
    EXPECT_NE(value, "2002");
    TSNMPRec empty;
    // An OID absent from the reply throws.
    EXPECT_THROW(EvalSnmpExpression(true, false, "[1.3.6.1.4.1.1.1.0]*8", empty, value, type, error), std::exception);

    // An operand without a value leaves a gap, as the written-out formula would; a zero
    // read at run time divides by zero although the test evaluation (all ones) did not.
    TSNMPRec gaps;
    gaps.MIBAdd("1.3.6.1.4.1.1.4.0", "", ASN1_OCTSTR);
    gaps.MIBAdd("1.3.6.1.4.1.1.5.0", "0", ASN1_GAUGE);
    gaps.MIBAdd("1.3.6.1.4.1.1.6.0", "10", ASN1_GAUGE);
    // An empty string operand fails with "missed operand".
    EXPECT_FALSE(EvalSnmpExpression(true, false, "[1.3.6.1.4.1.1.4.0]*8", gaps, value, type, error));
    EXPECT_EQ(error, "missed operand");
    // 10 div 0 fails with "Division by zero", even though the prepared test evaluation with ones
    // succeeded.
    EXPECT_FALSE(EvalSnmpExpression(true, false, "[1.3.6.1.4.1.1.6.0] div [1.3.6.1.4.1.1.5.0]", gaps, value, type, error));
    EXPECT_EQ(error, "Division by zero");
}

TEST(SnmpFormatTest, SpeedsAndRounding) {
    struct Case {
        const char* text;
        bool mbit;
        const char* shown;
    };
    // Bit/s below 1 Gbit show with thousands separators, and 2147483648 shows as "2 Gbit".
    // 4294967295, the 32-bit maximum, stays as digits. With the Mbit flag, 1000 becomes "1 Gbit"
    // and 2000000 becomes "2 Tbit".
    const Case cases[] = {{"100000000", false, "100,000,000"}, {"1000000000", false, "1 Gbit"},
                          {"10000000000", false, "10 Gbit"},   {"0", false, "0"},
                          {"4294967295", false, "4,294,967,295"}, {"2147483648", false, "2 Gbit"},
                          {"100", true, "100 Mbit"},           {"1000", true, "1 Gbit"},
                          {"100000", true, "100 Gbit"},        {"2000000", true, "2 Tbit"}};
    for (const auto& c : cases) EXPECT_EQ(FormatInterfaceSpeed(c.text, c.mbit), c.shown) << c.text;
    // Negative or non-numeric text throws.
    EXPECT_THROW(FormatInterfaceSpeed("-1", false), std::exception);
    EXPECT_THROW(FormatInterfaceSpeed("fast", true), std::exception);
    // Ties go to the even neighbour: 2.5 → 2, 3.5 → 4, −2.5 → −2.
    EXPECT_EQ(RoundHalfEven(2.5), 2);
    EXPECT_EQ(RoundHalfEven(3.5), 4);
    EXPECT_EQ(RoundHalfEven(-2.5), -2);
    // Known status codes map to text; unknown codes such as 10 pass through unchanged.
    EXPECT_EQ(IfStatusText("7"), "Lower layer down");
    EXPECT_EQ(IfStatusText("10"), "10");
}

// ---- Crafted agents -----------------------------------------------------------------------

using test_support::SnmprecLine;

// Target for the local simulator, v2c by default. The community selects which data set the
// simulator answers with, matching the keys of the data map below.
TSnmpToolRec SimTarget(uint16_t port, const std::string& community, uint8_t version = 1) {
    TSnmpToolRec t;
    t.Host = "127.0.0.1";
    t.Port = port;
    // The simulator is a Python program: generous on a loaded machine.
    t.Timeout = 5000;
    t.Retries = 2;
    t.Version = version;
    t.Community = community;
    return t;
}

// Fixture serving several crafted data sets from one simulator on one port, each under its own
// community.
class CraftedAgentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Maps each community to snmprec text, one "OID|tag|value" line per object. Tags used
        // here: 2 Integer, 4 OctetString, 6 OID, 65 Counter32, 66 Gauge32, 67 TimeTicks, 68
        // Opaque, 70 Counter64. An "x" suffix marks a hex-encoded value.
        std::map<std::string, std::string> data;
        // Processor loads, a UCD-less storage table and installed software with dates.
        std::string host;
        // Seven storage rows: two RAM rows, buffers and cache typed as other, and three fixed
        // disks.
        const char* descr[] = {"Real memory", "PHYSICAL Memory", "Memory buffers", "Cached memory", "C:\\ Label:System  Serial Number 1a2b", "database", "d:"};
        const char* types[] = {"1.3.6.1.2.1.25.2.1.2", "1.3.6.1.2.1.25.2.1.2", "1.3.6.1.2.1.25.2.1.1",
                               "1.3.6.1.2.1.25.2.1.1", "1.3.6.1.2.1.25.2.1.4", "1.3.6.1.2.1.25.2.1.4",
                               "1.3.6.1.2.1.25.2.1.4"};
        const int units[] = {1024, 4096, 1024, 1024, 4096, 4096, 4096};
        const int sizes[] = {500, 1000, 100, 100, 1000, 1000, 1000};
        const int used[] = {100, 600, 10, 20, 600, 900, 100};
        // Written column by column. Each of columns 1..6 (index, type, descr, units, size, used)
        // gets one line per row.
        for (int col = 1; col <= 6; ++col)
            for (int i = 0; i < 7; ++i) {
                const std::string oid = "1.3.6.1.2.1.25.2.3.1." + std::to_string(col) + "." + std::to_string(i + 1);
                switch (col) {
                    case 1: host += SnmprecLine(oid, 2, std::to_string(i + 1)); break;
                    case 2: host += SnmprecLine(oid, 6, types[i]); break;
                    case 3: host += SnmprecLine(oid, 4, descr[i]); break;
                    case 4: host += SnmprecLine(oid, 2, std::to_string(units[i])); break;
                    case 5: host += SnmprecLine(oid, 2, std::to_string(sizes[i])); break;
                    default: host += SnmprecLine(oid, 2, std::to_string(used[i])); break;
                }
            }
        // Four processors at indexes 768..771. The loads sum to 105, an average of 26.25.
        const int loads[] = {10, 20, 30, 45};
        for (int i = 0; i < 4; ++i)
            host += SnmprecLine("1.3.6.1.2.1.25.3.3.1.2." + std::to_string(768 + i), 2, std::to_string(loads[i]));
        // Three software names, with their install dates in column 5 as hex strings.
        host += SnmprecLine("1.3.6.1.2.1.25.6.3.1.2.1", 4, "alpha") + SnmprecLine("1.3.6.1.2.1.25.6.3.1.2.2", 4, "Update (KB123)") +
                SnmprecLine("1.3.6.1.2.1.25.6.3.1.2.3", 4, "gamma");
        host += "1.3.6.1.2.1.25.6.3.1.5.1|4x|07e7071e0e050000\n1.3.6.1.2.1.25.6.3.1.5.2|4x|07e6010101020000\n"
                "1.3.6.1.2.1.25.6.3.1.5.3|4x|07e8020304050000\n";
        data["host"] = host;
        // "ucd": available real 512000, buffers 256000 and cached 1024000 KB. Their sum, 1792000,
        // stays under the 2048000 total.
        data["ucd"] = SnmprecLine("1.3.6.1.4.1.2021.4.3.0", 2, "0") + SnmprecLine("1.3.6.1.4.1.2021.4.4.0", 2, "0") +
                      SnmprecLine("1.3.6.1.4.1.2021.4.5.0", 2, "2048000") + SnmprecLine("1.3.6.1.4.1.2021.4.6.0", 2, "512000") +
                      SnmprecLine("1.3.6.1.4.1.2021.4.14.0", 2, "256000") + SnmprecLine("1.3.6.1.4.1.2021.4.15.0", 2, "1024000");
        // "ucdfull": cached 2000000 brings 512000 + 256000 + 2000000 = 2768000, above the 2048000
        // total.
        data["ucdfull"] = SnmprecLine("1.3.6.1.4.1.2021.4.5.0", 2, "2048000") + SnmprecLine("1.3.6.1.4.1.2021.4.6.0", 2, "512000") +
                          SnmprecLine("1.3.6.1.4.1.2021.4.14.0", 2, "256000") + SnmprecLine("1.3.6.1.4.1.2021.4.15.0", 2, "2000000");
        // "cisco": a single CPU figure of 33, one memory pool with used 3000 and free 1000, and
        // three further CPU figures 5, 7 and 9.
        data["cisco"] = SnmprecLine("1.3.6.1.4.1.9.2.1.57.0", 2, "33") + SnmprecLine("1.3.6.1.4.1.9.9.48.1.1.1.5.1", 66, "3000") +
                        SnmprecLine("1.3.6.1.4.1.9.9.48.1.1.1.6.1", 66, "1000") + SnmprecLine("1.3.6.1.4.1.9.9.109.1.1.1.1.6.1", 66, "5") +
                        SnmprecLine("1.3.6.1.4.1.9.9.109.1.1.1.1.7.1", 66, "7") + SnmprecLine("1.3.6.1.4.1.9.9.109.1.1.1.1.8.1", 66, "9");
        // "hot": a single processor load of 102, outside 0..100.
        data["hot"] = SnmprecLine("1.3.6.1.2.1.25.3.3.1.2.1", 2, "102");
        // 48 ports announced as 49, with 64-bit counters near their top.
        std::string ports = SnmprecLine("1.3.6.1.2.1.1.1.0", 4, "switch") + SnmprecLine("1.3.6.1.2.1.1.3.0", 67, "12345") +
                            SnmprecLine("1.3.6.1.2.1.2.1.0", 2, "49");
        // Index, descr, speed, admin and oper columns for 48 rows. Port 48 reports oper status 10.
        for (int col : {1, 2, 5, 7, 8})
            for (int i = 1; i <= 48; ++i) {
                const std::string oid = "1.3.6.1.2.1.2.2.1." + std::to_string(col) + "." + std::to_string(i);
                if (col == 1) ports += SnmprecLine(oid, 2, std::to_string(i));
                if (col == 2) ports += SnmprecLine(oid, 4, "port " + std::to_string(i));
                if (col == 5) ports += SnmprecLine(oid, 66, "1000000000");
                if (col == 7) ports += SnmprecLine(oid, 2, "1");
                if (col == 8) ports += SnmprecLine(oid, 2, i == 48 ? "10" : "2");
            }
        // 64-bit in (6) and out (10) columns: row 1 sits at 2^64 − 6, and row i at i × 1000
        // otherwise.
        for (int col : {6, 10})
            for (int i = 1; i <= 48; ++i)
                ports += SnmprecLine("1.3.6.1.2.1.31.1.1.1." + std::to_string(col) + "." + std::to_string(i), 70,
                             i == 1 ? "18446744073709551610" : std::to_string(i * 1000));
        for (int i = 1; i <= 48; ++i) ports += SnmprecLine("1.3.6.1.2.1.31.1.1.1.15." + std::to_string(i), 66, "1000");
        // A Counter32 of 1000 and an Opaque value, used by the formula checks.
        ports += SnmprecLine("1.3.6.1.4.1.99999.8.1.0", 65, "1000") + "1.3.6.1.4.1.99999.8.2.0|68x|9f780441480000\n";
        data["ports"] = ports;
        // Starts once per suite; the outcome is checked in each test's SetUp.
        sim_ = new SnmpsimPeer;
        started_ = sim_->Start(data);
    }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(started_) << "snmpsim did not start: " << sim_->Error(); }
    static SnmpsimPeer* sim_;
    static bool started_;
};
SnmpsimPeer* CraftedAgentTest::sim_ = nullptr;
bool CraftedAgentTest::started_ = false;

TEST_F(CraftedAgentTest, ProcessorLoads) {
    int32_t count = 0, avg = 0, max = 0;
    std::string error;
    // Loads 10, 20, 30 and 45 average 105 / 4 = 26.25, reported as 26; the maximum is 45.
    ASSERT_TRUE(SnmpCpuCheck(SimTarget(sim_->Port(), "host"), osSNMPUnix, count, avg, max, error)) << error;
    EXPECT_EQ(count, 4);
    EXPECT_EQ(avg, 26);
    EXPECT_EQ(max, 45);
    // 102 fails with "invalid number". The "ports" data has no loads, and osNetApp fails on this
    // data with an empty error.
    EXPECT_FALSE(SnmpCpuCheck(SimTarget(sim_->Port(), "hot"), osSNMPUnix, count, avg, max, error));
    EXPECT_EQ(error, "invalid number");
    EXPECT_FALSE(SnmpCpuCheck(SimTarget(sim_->Port(), "ports"), osSNMPUnix, count, avg, max, error));
    EXPECT_FALSE(SnmpCpuCheck(SimTarget(sim_->Port(), "host"), osNetApp, count, avg, max, error));
    EXPECT_EQ(error, "");
}

TEST_F(CraftedAgentTest, UcdMemoryWithCacheAndCiscoDevices) {
    int64_t total = 0, available = 0;
    std::string error;
    // Total is 2048000 KB × 1024 = 2097152000. Available is (512000 + 256000 + 1024000) KB × 1024
    // = 1835008000.
    ASSERT_TRUE(SnmpMemoryCheck(SimTarget(sim_->Port(), "ucd"), tmcPhysical, total, available, error)) << error;
    EXPECT_EQ(total, 2097152000);
    EXPECT_EQ(available, 1835008000);
    // Cache and buffers would pass the total: the available amount stays as read.
    ASSERT_TRUE(SnmpMemoryCheck(SimTarget(sim_->Port(), "ucdfull"), tmcPhysical, total, available, error)) << error;
    // Only the available real figure remains: 512000 × 1024 = 524288000.
    EXPECT_EQ(available, 524288000);

    const auto cisco = SimTarget(sim_->Port(), "cisco");
    // Total is used plus free, 3000 + 1000 = 4000; available is the free 1000.
    ASSERT_TRUE(CiscoMemoryCheck(cisco, tmcPhysical, total, available, error)) << error;
    EXPECT_EQ(total, 4000);
    EXPECT_EQ(available, 1000);
    // There are no swap figures, and the F5 kind is not implemented for this reader.
    EXPECT_FALSE(CiscoMemoryCheck(cisco, tmcSwap, total, available, error));
    EXPECT_EQ(error, "Memory counters not found");
    EXPECT_FALSE(CiscoMemoryCheck(cisco, tcmF5memSwap, total, available, error));
    EXPECT_EQ(error, "not implemented");

    int32_t count = 0, avg = 0, max = 0;
    // The single figure 33 serves as both average and maximum.
    ASSERT_TRUE(SnmpCpuCheck(cisco, osCisco, count, avg, max, error)) << error;
    EXPECT_EQ(avg, 33);
    EXPECT_EQ(max, 33);
    auto sender = CreateSnmpSender(cisco);
    int32_t busy5s = 0, busy1m = 0, busy5m = 0;
    // Reads the three further CPU figures in order: 5, 7 and 9.
    ASSERT_TRUE(GetCiscoCpuInfo(*sender, busy5s, busy1m, busy5m, error)) << error;
    EXPECT_EQ(busy5s, 5);
    EXPECT_EQ(busy1m, 7);
    EXPECT_EQ(busy5m, 9);
}

TEST_F(CraftedAgentTest, MemoryFromTheStorageTable) {
    int64_t total = 0, available = 0;
    std::string error;
    // Total comes from "PHYSICAL Memory": 1000 × 4096 = 4096000. Available is its free (1000 −
    // 600) × 4096 = 1638400, plus the used amounts of the buffer and cache rows, 10 and 20 units
    // of 1024.
    ASSERT_TRUE(SnmpMemoryCheck(SimTarget(sim_->Port(), "host"), tmcPhysical, total, available, error)) << error;
    EXPECT_EQ(total, 4096000);
    EXPECT_EQ(available, 1638400 + 10 * 1024 + 20 * 1024);
    // The storage table has no swap row, so the call fails with "Memory counters not found".
    EXPECT_FALSE(SnmpMemoryCheck(SimTarget(sim_->Port(), "host"), tmcSwap, total, available, error));
    EXPECT_EQ(error, "Memory counters not found");
}

TEST_F(CraftedAgentTest, SoftwareWithDatesAndDisksByName) {
    TStringList list;
    std::string error;
    // The "Update (KB123)" entry is left out. Each remaining name is followed by a tab and its
    // date, formatted from the bytes the agent holds.
    ASSERT_TRUE(GetSnmpSoftwareList(SimTarget(sim_->Port(), "host"), 300, list, error, 40)) << error;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], "alpha\t" + SnmpDateAndTimeText(std::string("\x07\xe7\x07\x1e\x0e\x05\x00\x00", 8)));
    EXPECT_EQ(list[1], "gamma\t" + SnmpDateAndTimeText(std::string("\x07\xe8\x02\x03\x04\x05\x00\x00", 8)));

    std::string name, descr;
    int64_t value = 0, freePercent = 0, freeKB = 0;
    const auto t = SimTarget(sim_->Port(), "host");
    // Free shares: C: 400/1000, database 100/1000 and d: 900/1000, so database is lowest. It gives
    // value 10000 and 10%, with freeKB = 100 × 4096 / 1024 = 400.
    ASSERT_TRUE(SnmpDiskSpaceCheck(t, true, false, false, false, "", true, name, descr, value, freePercent, freeKB,
                                   error, 42)) << error;
    EXPECT_EQ(name, "database");
    EXPECT_EQ(value, 10000);
    EXPECT_EQ(freePercent, 10);
    EXPECT_EQ(freeKB, 100 * 4096 / 1024);
    // Among the disks the name list selects, database still has the lowest free share.
    ASSERT_TRUE(SnmpDiskSpaceCheck(t, false, false, false, true, "c: data*", true, name, descr, value, freePercent,
                                   freeKB, error, 42));
    EXPECT_EQ(name, "database");
    // The description is split at the backslash: the name is "C:" and the rest is the description.
    // value is the free space in KB: 400 × 4096 / 1024 = 1600.
    ASSERT_TRUE(SnmpDiskSpaceCheck(t, false, false, false, true, "c:", false, name, descr, value, freePercent, freeKB,
                                   error, 42));
    EXPECT_EQ(name, "C:");
    EXPECT_EQ(descr, " Label:System  Serial Number 1a2b");
    EXPECT_EQ(value, 400 * 4096 / 1024);

    // Each row is description, size KB and used KB; 1000 and 600 units of 4096 give 4000 and 2400.
    // The memory rows are left out.
    ASSERT_TRUE(GetSnmpStorageList(t, 5, list, error, false, 10, osSNMPUnix)) << error;
    EXPECT_EQ(list, (TStringList{"C:\\ Label:System  Serial Number 1a2b\t4000\t2400", "database\t4000\t3600",
                                 "d:\t4000\t400"}));
}

TEST_F(CraftedAgentTest, WrongIfNumberAndCountersNearTheTop) {
    const auto t = SimTarget(sim_->Port(), "ports");
    TStringList list;
    std::string error;
    // The call succeeds but sets the error text. Entry 0 warns with the announced 49 and the
    // sysDescr, and the count follows the 48 rows read.
    ASSERT_TRUE(GetSnmpInterfaces(t, list, error)) << error;
    EXPECT_EQ(error, "wrong IfNumber");
    EXPECT_EQ(list[0], "Warning: wrong IfNumber 49 (system switch)");
    EXPECT_EQ(list[2], "48");
    ASSERT_EQ(list.size(), 3u + 5 * 48);
    // ifHighSpeed 1000 Mbit is shown as "1 Gbit".
    EXPECT_EQ(list[3 + 2 * 48], "1 Gbit");
    EXPECT_EQ(list[3 + 3 * 48 + 47], "10");  // an unknown state stays as the agent sent it

    uint64_t upTime = 0, counter = 0;
    TUInt64Array in, out;
    ASSERT_TRUE(GetSnmpTrafficData(t, 48, upTime, in, out, error)) << error;
    // upTime is the TimeTicks value 12345.
    EXPECT_EQ(upTime, 12345u);
    EXPECT_EQ(in[0], 18446744073709551610ull);
    EXPECT_EQ(out[47], 48000u);
    ASSERT_TRUE(SnmpTrafficCheck(t, 1, 1, counter, upTime, error)) << error;
    EXPECT_EQ(counter, 18446744073709551610ull);
    // The sum wraps like the counters: (2^64 - 6) + 2000 + ... + 48000.
    ASSERT_TRUE(SnmpTrafficCheck(t, 1, -1, counter, upTime, error)) << error;
    // (48 × 49 / 2 − 1) × 1000 = 1175000 is the sum of rows 2..48. Added to 2^64 − 6, it wraps in
    // uint64_t on both sides.
    EXPECT_EQ(counter, 18446744073709551610ull + (48 * 49 / 2 - 1) * 1000ull);

    std::string idx, descr, admin, oper;
    // "3,5" excludes exactly those two indexes, leaving 46 joined by 45 newlines. 35 stays, so
    // matching is by whole index, not by prefix.
    ASSERT_TRUE(FindSnmpInterfaces(t, "3,5", idx, descr, admin, oper, error)) << error;
    EXPECT_EQ(std::count(idx.begin(), idx.end(), '\n'), 45);
    EXPECT_EQ(idx.find("\n3\n"), std::string::npos);
    EXPECT_NE(idx.find("\n35\n"), std::string::npos);
    // 45 ports report oper 2, and port 48's 10 comes out as "4".
    EXPECT_EQ(oper, std::string(45, '2') + "4");

    TSnmpToolRec f = t;
    // Counter32 1000 × 8 gives "8000".
    f.OID = "[1.3.6.1.4.1.99999.8.1.0]*8";
    std::string value, bytes;
    int32_t type = 0;
    ASSERT_TRUE(SnmpGetCheck(f, value, type, error, bytes, false)) << error;
    EXPECT_EQ(value, "8000");
    f.OID = "[1.3.6.1.4.1.99999.8.2.0]*2";
    // With DecodeOpaque set, the Opaque value is decoded to a number before the formula applies.
    // The result is typed Counter64 (70).
    f.DecodeOpaque = true;
    ASSERT_TRUE(SnmpGetCheck(f, value, type, error, bytes, false)) << error;
    EXPECT_EQ(value, "25");
    EXPECT_EQ(type, 70);
}

}  // namespace
}  // namespace jov
