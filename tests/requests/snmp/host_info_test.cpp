// The host-information pages against snmpsim data made for them (a Linux host, a Cisco
// device, hosts missing parts) and against net-snmp's snmpd with this machine's own MIBs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/message_codec.h"
#include "config/config.h"
#include "requests/registry.h"
#include "requests/snmp/host_info.h"
#include "snmp/snmp_send.h"
#include "support/file_test_util.h"
#include "support/snmp_peers.h"

namespace {

using jov::test_support::SnmpdPeer;
using jov::test_support::SnmpsimPeer;

// .snmprec text in OID order, whatever order the rows were added in.
class SimData {
public:
    // The numeric key is kept beside the line so that Text can sort by OID.
    SimData& Add(const std::string& oid, int tag, const std::string& value) {
        rows_.push_back({Key(oid), oid + "|" + std::to_string(tag) + "|" + value + "\n"});
        return *this;
    }
    std::string Text() const {
        // Sorting a copy keeps Text const and repeatable. Pairs sort by key first, so "…9" comes
        // before "…10", which plain string order would reverse.
        auto rows = rows_;
        std::sort(rows.begin(), rows.end());
        std::string out;
        for (const auto& r : rows) out += r.second;
        return out;
    }

private:
    // Splits on dots and converts each part, so "1.3.6" becomes {1, 3, 6}. A part that is not a
    // number makes std::stoi throw, and an empty OID gives an empty key.
    static std::vector<int> Key(const std::string& oid) {
        std::vector<int> key;
        size_t start = 0;
        while (start < oid.size()) {
            size_t dot = oid.find('.', start);
            if (dot == std::string::npos) dot = oid.size();
            key.push_back(std::stoi(oid.substr(start, dot - start)));
            start = dot + 1;
        }
        return key;
    }
    std::vector<std::pair<std::vector<int>, std::string>> rows_;
};

// Prefix of the hrStorage table's columns; the column number and the row index are appended to it.
constexpr const char* kHrStorage = "1.3.6.1.2.1.25.2.3.1.";

// In .snmprec, tag 4 is an OCTET STRING and tag 67 is TimeTicks, which counts hundredths of a
// second.
void AddSystem(SimData& d, const std::string& descr, const std::string& ticks) {
    d.Add("1.3.6.1.2.1.1.1.0", 4, descr).Add("1.3.6.1.2.1.1.3.0", 67, ticks);
}

// hrStorage rows: description, type, units, size, used.
struct Storage {
    const char* Descr;
    const char* Type;
    int Units, Size, Used;
};
// Rows are numbered from 1. Columns 1 to 6 hold the index, the type OID (tag 6), the description,
// the unit size, the size in units and the units used.
void AddStorage(SimData& d, const std::vector<Storage>& rows) {
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        d.Add(kHrStorage + std::string("1.") + n, 2, n)
            .Add(kHrStorage + std::string("2.") + n, 6, rows[i].Type)
            .Add(kHrStorage + std::string("3.") + n, 4, rows[i].Descr)
            .Add(kHrStorage + std::string("4.") + n, 2, std::to_string(rows[i].Units))
            .Add(kHrStorage + std::string("5.") + n, 2, std::to_string(rows[i].Size))
            .Add(kHrStorage + std::string("6.") + n, 2, std::to_string(rows[i].Used));
    }
}

// hrStorage type OIDs: RAM, virtual memory, other and fixed disk.
constexpr const char* kRam = "1.3.6.1.2.1.25.2.1.2";
constexpr const char* kVirtual = "1.3.6.1.2.1.25.2.1.3";
constexpr const char* kOther = "1.3.6.1.2.1.25.2.1.1";
constexpr const char* kDisk = "1.3.6.1.2.1.25.2.1.4";

// Each map key is an snmpsim community, and its value is the data served under it: "full",
// "cisco", "noswap", "noload" and "bare".
std::map<std::string, std::string> MakeData() {
    std::map<std::string, std::string> data;
    {
        SimData d;
        AddSystem(d, "Linux testhost 6.1.0-13-amd64 #1 SMP x86_64", "123456");
        // ifNumber is 2, followed by rows for two interfaces of the interface table and of the
        // extended interface table.
        d.Add("1.3.6.1.2.1.2.1.0", 2, "2");
        const char* names[] = {"lo", "eth0"};
        for (int i = 1; i <= 2; ++i) {
            const std::string n = std::to_string(i);
            d.Add("1.3.6.1.2.1.2.2.1.1." + n, 2, n)
                .Add("1.3.6.1.2.1.2.2.1.2." + n, 4, names[i - 1])
                .Add("1.3.6.1.2.1.2.2.1.5." + n, 66, i == 1 ? "10000000" : "1000000000")
                .Add("1.3.6.1.2.1.2.2.1.7." + n, 2, "1")
                .Add("1.3.6.1.2.1.2.2.1.8." + n, 2, i == 1 ? "1" : "2")
                .Add("1.3.6.1.2.1.31.1.1.1.6." + n, 70, "1000")
                .Add("1.3.6.1.2.1.31.1.1.1.10." + n, 70, "2000")
                .Add("1.3.6.1.2.1.31.1.1.1.15." + n, 66, i == 1 ? "10" : "1000");
        }
        d.Add("1.3.6.1.2.1.6.13.1.1.127.0.0.1.22.127.0.0.1.40000", 2, "5")
            .Add("1.3.6.1.2.1.6.13.1.1.0.0.0.0.22.0.0.0.0.0", 2, "2");
        d.Add("1.3.6.1.2.1.25.6.3.1.2.1", 4, "alpha").Add("1.3.6.1.2.1.25.6.3.1.2.2", 4, "beta");
        // Seven fixed-disk rows follow the five memory rows, so the reply can show that only the
        // first five disks are listed.
        AddStorage(d, {{"Physical memory", kRam, 1024, 8000, 6000},
                       {"Virtual memory", kVirtual, 1024, 12000, 7000},
                       {"Swap space", kVirtual, 1024, 4000, 1000},
                       {"Memory buffers", kOther, 1024, 8000, 100},
                       {"Cached memory", kOther, 1024, 1000, 900},
                       {"/", kDisk, 4096, 1000, 500},
                       {"/home", kDisk, 4096, 2000, 100},
                       {"/var", kDisk, 4096, 3000, 200},
                       {"/srv", kDisk, 4096, 4000, 300},
                       {"/boot", kDisk, 1024, 5000, 400},
                       {"/data", kDisk, 4096, 6000, 500},
                       {"/opt", kDisk, 4096, 7000, 600}});
        // Two processors; the UCD load averages in hundredths.
        for (const char* cpu : {"768", "769"}) {
            // Two hrProcessor rows make a processor count of 2.
            d.Add(std::string("1.3.6.1.2.1.25.3.3.1.1.") + cpu, 6, "0.0")
                .Add(std::string("1.3.6.1.2.1.25.3.3.1.2.") + cpu, 2, "10");
        }
        // UCD load averages 1 to 3 give the first three CPU lines: 12, 34, 56.
        d.Add("1.3.6.1.4.1.2021.10.1.5.1", 2, "12")
            .Add("1.3.6.1.4.1.2021.10.1.5.2", 2, "34")
            .Add("1.3.6.1.4.1.2021.10.1.5.3", 2, "56");
        data["full"] = d.Text();
    }
    {
        SimData d;
        AddSystem(d,
                  "Cisco IOS Software, C3750 Software (C3750-IPSERVICESK9-M), Version "
                  "12.2(55)SE7, RELEASE SOFTWARE (fc1)",
                  "99999");
        // Pool 1 has 3000 used and 1000 free, and pool 2 has 200 used and 800 free. The three CPU
        // columns of row 1 hold 5, 7 and 9.
        d.Add("1.3.6.1.4.1.9.9.48.1.1.1.5.1", 66, "3000")
            .Add("1.3.6.1.4.1.9.9.48.1.1.1.6.1", 66, "1000")
            .Add("1.3.6.1.4.1.9.9.48.1.1.1.5.2", 66, "200")
            .Add("1.3.6.1.4.1.9.9.48.1.1.1.6.2", 66, "800")
            .Add("1.3.6.1.4.1.9.9.109.1.1.1.1.6.1", 66, "5")
            .Add("1.3.6.1.4.1.9.9.109.1.1.1.1.7.1", 66, "7")
            .Add("1.3.6.1.4.1.9.9.109.1.1.1.1.8.1", 66, "9");
        data["cisco"] = d.Text();
    }
    {
        SimData d;  // no swap: two of the three memory kinds
        AddSystem(d, "Linux small 5.10", "500");
        AddStorage(d, {{"Physical memory", kRam, 1024, 1000, 400},
                       {"Virtual memory", kVirtual, 1024, 1500, 500}});
        data["noswap"] = d.Text();
    }
    {
        SimData d;  // no UCD load table, but UCD objects after where it would stand
        AddSystem(d, "Linux noload 5.10", "600");
        AddStorage(d, {{"Physical memory", kRam, 1024, 1000, 400},
                       {"Virtual memory", kVirtual, 1024, 1500, 500}});
        d.Add("1.3.6.1.4.1.2021.11.9.0", 2, "3").Add("1.3.6.1.4.1.2021.11.10.0", 2, "1");
        data["noload"] = d.Text();
    }
    {
        SimData d;  // a system group and nothing else
        AddSystem(d, "Linux bare 5.10", "700");
        data["bare"] = d.Text();
    }
    return data;
}

// Request lines: switch, target (v1/v2c), four unused texts, collect flags.
std::string Request(uint16_t port, const std::string& community, const std::string& collect,
                    int version = 0) {
    // Version defaults to 0, the v1 form. The four texts t1 to t4 only show that those lines are
    // skipped.
    return "1\n127.0.0.1\n" + std::to_string(port) + "\n3000\n2\n" + std::to_string(version) +
           "\n" + community + "\nt1\nt2\nt3\nt4\n" + collect + "\n";
}

// Calls SnmpHostInfo directly, so the SNMP and WMI switches are not consulted here.
std::string Info(const std::string& params) {
    std::string reply;
    jov::SnmpHostInfo(reply, params);
    return reply;
}

// A reply cut into its sections (lines of each, without their LF).
struct Sections {
    std::string Head, Flags;
    std::vector<std::string> System;  // absent section: empty
    std::string Interfaces, Tcp, Software;
    std::vector<std::string> Memory;
    std::string Storage;
    std::vector<std::string> Cpu;
    bool Complete = false;
};

// Reads the reply in order: three head lines, then the 16-character flags. Next come the system
// section (two lines if flag 1 is set, else one, and only when asked), then one line each for
// interfaces, TCP and software. Memory takes six lines if position 4 is set, else one, then one
// storage line. CPU takes four lines if position 6 is set, else one, and an empty closing line
// ends the reply.
Sections Cut(const std::string& reply, bool systemAsked) {
    Sections s;
    const auto lines = jovtest::SplitLines(reply);
    size_t i = 0;
    auto take = [&](size_t n) {
        std::vector<std::string> out;
        for (size_t k = 0; k < n && i < lines.size(); ++k) out.push_back(lines[i++]);
        return out;
    };
    // A missing line reads as "<missing>", so a short reply fails the checks instead of reading
    // past the end.
    auto one = [&]() { return i < lines.size() ? lines[i++] : std::string("<missing>"); };
    const auto head = take(3);
    for (const auto& h : head) s.Head += h + "\n";
    s.Flags = one();
    // A flags line of the wrong length stops parsing and leaves Complete false.
    if (s.Flags.size() != 16) return s;
    if (systemAsked) s.System = take(s.Flags[0] == '1' ? 2 : 1);
    s.Interfaces = one();
    s.Tcp = one();
    s.Software = one();
    s.Memory = take(s.Flags[4] == '1' ? 6 : 1);
    s.Storage = one();
    s.Cpu = take(s.Flags[6] == '1' ? 4 : 1);
    // Complete requires the empty closing line, no lines after it and a final LF.
    s.Complete = one().empty() && i == lines.size() && reply.back() == '\n';
    return s;
}

class HostInfoSim : public ::testing::Test {
protected:
    // One snmpsim serves all five communities to every test in the suite. Whether it started is
    // checked in SetUp.
    static void SetUpTestSuite() {
        sim_ = new SnmpsimPeer;
        started_ = sim_->Start(MakeData());
    }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(started_) << "snmpsim did not start: " << sim_->Error(); }
    static uint16_t Port() { return sim_->Port(); }
    static SnmpsimPeer* sim_;
    static bool started_;
};
SnmpsimPeer* HostInfoSim::sim_ = nullptr;
bool HostInfoSim::started_ = false;

// Every combination of the six collect flags gives exactly the sections of the full run
// that it asks for, and their result flags.
void CheckEveryCombination(const std::string& full, const std::function<std::string(const std::string&)>& ask) {
    // The full run is the reference; each combination must give its sections unchanged.
    const Sections ref = Cut(full, true);
    ASSERT_TRUE(ref.Complete) << full;
    for (int mask = 0; mask < 64; ++mask) {
        std::string collect;
        for (int bit = 0; bit < 6; ++bit) collect += (mask >> bit & 1) ? '1' : '0';
        SCOPED_TRACE(collect);
        const bool c1 = collect[0] == '1', c5 = collect[4] == '1', c6 = collect[5] == '1';
        const std::string reply = ask(collect);
        const Sections got = Cut(reply, c1);
        ASSERT_TRUE(got.Complete) << reply;
        // Nothing but the system section is collected unless flag 1 is asked and the full run's
        // system section succeeded.
        const bool sys = c1 && ref.Flags[0] == '1';
        std::string flags(16, '0');
        auto copy = [&](size_t pos, bool when) {
            if (sys && when) flags[pos] = ref.Flags[pos];
        };
        copy(0, true);
        copy(1, collect[1] == '1');
        copy(2, collect[2] == '1');
        copy(3, collect[3] == '1');
        copy(4, c5 || c6);
        copy(5, c5 || c6);
        copy(6, c5);
        copy(8, c5 || c6);
        copy(9, true);
        EXPECT_EQ(got.Flags, flags);
        EXPECT_EQ(got.System, c1 ? ref.System : std::vector<std::string>{});
        // A memory or CPU section that is not collected is a single empty line.
        const std::vector<std::string> none{""};
        EXPECT_EQ(got.Interfaces, sys && collect[1] == '1' ? ref.Interfaces : "");
        EXPECT_EQ(got.Tcp, sys && collect[2] == '1' ? ref.Tcp : "");
        EXPECT_EQ(got.Software, sys && collect[3] == '1' ? ref.Software : "");
        EXPECT_EQ(got.Memory, sys && (c5 || c6) ? ref.Memory : none);
        EXPECT_EQ(got.Storage, sys && (c5 || c6) ? ref.Storage : "");
        EXPECT_EQ(got.Cpu, sys && c5 ? ref.Cpu : none);
    }
}

// Asked over v1 with every flag on, this host answers every section.
TEST_F(HostInfoSim, LinuxHostAnswersEverySection) {
    const std::string reply = Info(Request(Port(), "full", "111111"));
    const Sections s = Cut(reply, true);
    ASSERT_TRUE(s.Complete) << reply;
    EXPECT_EQ(s.Head, "200\n1\nnot supported\n");
    // v1 target that also answers v2c: flag 10.
    EXPECT_EQ(s.Flags, "1111111001000000") << reply;
    // An uptime of 123456 ticks is written as 1234, in whole seconds.
    EXPECT_EQ(s.System, (std::vector<std::string>{"1234", "Linux testhost 6.1.0-13-amd64 #1 SMP x86_64"}));
    EXPECT_NE(s.Interfaces.find("eth0"), std::string::npos) << s.Interfaces;
    EXPECT_NE(s.Tcp.find("127.0.0.1/22/127.0.0.1/40000/5"), std::string::npos) << s.Tcp;
    // The software names are joined with escaped line breaks, %0A, so the section stays one line.
    EXPECT_NE(s.Software.find("alpha%0Abeta%0A"), std::string::npos) << s.Software;
    // Physical, swap and virtual: total and available bytes.
    ASSERT_EQ(s.Memory.size(), 6u);
    EXPECT_EQ(s.Memory[0], std::to_string(8000 * 1024));
    EXPECT_EQ(s.Memory[2], std::to_string(4000 * 1024));
    EXPECT_EQ(s.Memory[3], std::to_string(3000 * 1024));
    EXPECT_EQ(s.Memory[4], std::to_string(12000 * 1024));
    // Seven disks: the first five.
    EXPECT_EQ(jov::CountLines(jov::UnescapeLineBreaks(s.Storage)), 5) << s.Storage;
    // The three load averages come first, then the processor count of 2.
    EXPECT_EQ(s.Cpu, (std::vector<std::string>{"12", "34", "56", "2"}));

    // The same host asked as SNMPv2c: no flag 10.
    EXPECT_EQ(Cut(Info(Request(Port(), "full", "1", 1)), true).Flags, "1000000000000000");
    // Flag 1 alone: description and uptime, six empty sections and the closing line.
    EXPECT_EQ(Info(Request(Port(), "full", "1", 1)),
              "200\n1\nnot supported\n1000000000000000\n1234\nLinux testhost 6.1.0-13-amd64 "
              "#1 SMP x86_64\n\n\n\n\n\n\n\n");
}

TEST_F(HostInfoSim, EveryCollectCombinationOnALinuxHost) {
    CheckEveryCombination(Info(Request(Port(), "full", "111111")),
                          [](const std::string& c) { return Info(Request(Port(), "full", c)); });
}

TEST_F(HostInfoSim, CiscoMemoryPoolsAndCpuTable) {
    const std::string reply = Info(Request(Port(), "cisco", "111111"));
    const Sections s = Cut(reply, true);
    ASSERT_TRUE(s.Complete) << reply;
    // Its missing TCP and software tables are empty lists; no storage table is a failure.
    EXPECT_EQ(s.Flags.substr(0, 10), "10111010c1") << reply;
    // Pools: used + free, then free; the virtual pair has no source.
    EXPECT_EQ(s.Memory, (std::vector<std::string>{"4000", "1000", "1000", "800", "0", "0"}));
    // The three CPU columns come first, then a processor count of 1.
    EXPECT_EQ(s.Cpu, (std::vector<std::string>{"5", "7", "9", "1"}));
    // Without an hrStorage table, the storage section holds the reason "no disk".
    EXPECT_EQ(s.Storage, "no disk");
    CheckEveryCombination(reply,
                          [](const std::string& c) { return Info(Request(Port(), "cisco", c)); });
}

TEST_F(HostInfoSim, SectionsFailOnTheirOwn) {
    // Two memory kinds suffice; the missing one is written as zeros.
    const Sections noSwap = Cut(Info(Request(Port(), "noswap", "000001", 1)), false);
    ASSERT_TRUE(noSwap.Complete);
    EXPECT_EQ(noSwap.Flags, "0000000000000000");  // flag 1 not asked: nothing is collected
    const std::string reply = Info(Request(Port(), "noswap", "100001", 1));
    const Sections s = Cut(reply, true);
    ASSERT_TRUE(s.Complete) << reply;
    // Positions 4 and 5 are set by collect flag 6. Position 6 stays 0 because collect flag 5 is
    // not asked.
    EXPECT_EQ(s.Flags.substr(0, 7), "1000110") << reply;
    // Physical memory is 1000 × 1024 total and (1000 − 400) × 1024 available. Swap is zeros.
    // Virtual memory is 1500 × 1024 total and (1500 − 500) × 1024 available.
    EXPECT_EQ(s.Memory, (std::vector<std::string>{std::to_string(1000 * 1024),
                                                  std::to_string(600 * 1024), "0", "0",
                                                  std::to_string(1500 * 1024),
                                                  std::to_string(1000 * 1024 + 0)}));
    // A host with only its system group: every other section fails with its own text, and
    // the reply is still a complete "200" reply.
    const std::string bare = Info(Request(Port(), "bare", "111111", 1));
    const Sections b = Cut(bare, true);
    ASSERT_TRUE(b.Complete) << bare;
    EXPECT_EQ(b.Flags.substr(0, 9), "100000000") << bare;
    // Each failed section carries a non-empty reason in its first line.
    EXPECT_FALSE(b.Memory.at(0).empty()) << bare;
    EXPECT_FALSE(b.Cpu.at(0).empty()) << bare;
}

TEST_F(HostInfoSim, UnreachableAgentFailsSectionOneAndStopsThere) {
    // Nothing listens on this UDP port. With a 200 ms timeout and one retry, the system section
    // fails with "Timeout" and no other section is collected.
    const uint16_t closed = jovtest::FreeLoopbackPort(jovtest::PeerProto::Udp);
    const std::string reply = Info("1\n127.0.0.1\n" + std::to_string(closed) +
                                   "\n200\n1\n1\npublic\n\n\n\n\n111111\n");
    EXPECT_EQ(reply, "200\n1\nnot supported\n0000000000000000\nTimeout\n\n\n\n\n\n\n\n");
}

// Failures that used to come back without a reason carry one.
TEST_F(HostInfoSim, EmptyReasonsAreNamed) {
    // The walk of the missing load table runs into the objects after it and ends cleanly.
    const std::string noLoad = Info(Request(Port(), "noload", "100010", 1));
    const Sections s = Cut(noLoad, true);
    ASSERT_TRUE(s.Complete) << noLoad;
    // Position 6 stays 0, and the CPU section holds a reason instead of being empty.
    EXPECT_EQ(s.Flags[6], '0') << noLoad;
    EXPECT_EQ(s.Cpu, (std::vector<std::string>{"Processor load counters not found"}));

    // Retries 0 sends nothing; the reply must not read like SNMP switched off.
    const std::string noTries = Info("1\n127.0.0.1\n" + std::to_string(Port()) +
                                     "\n1000\n0\n1\nfull\n\n\n\n\n111111\n");
    // With 0 retries, the system line holds kSnmpNoTriesText and every flag stays 0.
    EXPECT_EQ(noTries, "200\n1\nnot supported\n0000000000000000\n" +
                           std::string(jov::kSnmpNoTriesText) + "\n\n\n\n\n\n\n\n");
}

TEST(HostInfo, RequestLines) {
    jov::TSnmpToolRec t;
    EXPECT_EQ(jov::ParseHostInfoTarget(t, "h\n65537\n-5\n-2\n1\npub\nx", 1), 7);
    EXPECT_EQ(t.Host, "h");
    EXPECT_EQ(t.Port, 1);
    EXPECT_EQ(t.Timeout, 1000);
    EXPECT_EQ(t.Retries, 1);
    EXPECT_EQ(t.Community, "pub");
    EXPECT_EQ(t.AuthPassword, "");
    EXPECT_EQ(jov::ParseHostInfoTarget(t, "x\nh\n161\n0\n0\n3\nuser\n2\napw\n3\nppw\nctx\n41\n4243", 2),
              15);
    EXPECT_EQ(t.Timeout, 0);
    EXPECT_EQ(t.Retries, 0);
    EXPECT_EQ(t.Version, 3);
    EXPECT_EQ(t.AuthMode, 2);
    EXPECT_EQ(t.AuthPassword, "apw");
    EXPECT_EQ(t.PrivMode, 3);
    EXPECT_EQ(t.Context, "ctx");
    EXPECT_EQ(t.AuthKey, "A");
    EXPECT_EQ(t.PrivKey, "BC");

    // A number line that is not a number: 501 and the conversion message, nothing asked.
    const std::string bad = Info("1\nh\nport\n1000\n1\n1\npub\n\n\n\n\n1");
    EXPECT_EQ(bad.rfind("501\n", 0), 0u) << bad;
    // The 501 reply is a single line and no SNMP request is made.
    EXPECT_EQ(jov::CountLines(bad), 1);
    // Without SNMP: one host line, and every section empty.
    EXPECT_EQ(Info("0\nsomehost\na\nb\nc\nd\n111111"),
              "200\n1\nnot supported\n0000000000000000\n\n\n\n\n\n\n\n\n");
    EXPECT_EQ(Info("0\nsomehost\na\nb\nc\nd\n011111"),
              "200\n1\nnot supported\n0000000000000000\n\n\n\n\n\n\n\n");
}

TEST(HostInfo, SecondPageAndSwitches) {
    const jov::TAgentConfig saved = jov::GetConfig();
    // Each call turns the two switches on or off and then runs the page through the registry, so
    // the gate applies.
    auto with = [&](bool snmp, bool wmi, const char* word) {
        jov::TAgentConfig c = saved;
        c.EnabledTests[static_cast<size_t>(jov::TestSwitch::SNMP)] = snmp;
        c.EnabledTests[static_cast<size_t>(jov::TestSwitch::WMI)] = wmi;
        jov::SetConfig(c);
        std::string reply;
        EXPECT_TRUE(jov::RunServiceHandler(word, reply, "0\nhost\n\n\n\n\n1"));
        return reply;
    };
    const std::string second = "200\n1\nnot supported\n0000000000000000\n";
    EXPECT_EQ(with(true, true, "getsysinfo2"), second);
    EXPECT_EQ(with(true, true, "getsysinfo1"), second + "\n\n\n\n\n\n\n\n");
    for (const char* word : {"getsysinfo1", "getsysinfo2"}) {
        EXPECT_EQ(with(true, false, word), "600\noperation is not allowed");
        EXPECT_EQ(with(false, true, word), "600\noperation is not allowed");
        EXPECT_EQ(with(false, false, word), "600\noperation is not allowed");
    }
    // Puts the saved config back for the tests that follow.
    jov::SetConfig(saved);
}

// This machine's own MIBs through net-snmp's agent.
TEST(HostInfoSnmpd, RealHostAgreesWithSnmpget) {
    // A real snmpd is asked over v2c. Its answers are compared with the net-snmp command-line
    // tools, so this test needs them installed.
    SnmpdPeer snmpd;
    ASSERT_TRUE(snmpd.Start()) << snmpd.Error();
    const std::string port = std::to_string(snmpd.Port());
    const std::string reply = Info(Request(snmpd.Port(), "public", "111111", 1));
    const Sections s = Cut(reply, true);
    ASSERT_TRUE(s.Complete) << reply;
    EXPECT_EQ(s.Flags, "1111111000000000") << reply;  // v2c: no flag 10
    std::string descr = jovtest::ShellText("snmpget -v2c -c public -Oqv -t 3 127.0.0.1:" + port +
                                       " 1.3.6.1.2.1.1.1.0");
    // snmpget with -Oqv prints a string in double quotes; they are stripped before the comparison.
    if (descr.size() >= 2 && descr.front() == '"') descr = descr.substr(1, descr.size() - 2);
    ASSERT_EQ(s.System.size(), 2u);
    EXPECT_EQ(s.System[1], descr);
    const std::string cpus = jovtest::ShellText("snmpwalk -v2c -c public -Oqn -t 3 127.0.0.1:" + port +
                                            " 1.3.6.1.2.1.25.3.3.1.1 | wc -l");
    // The fourth CPU line is the processor count, which equals the number of hrProcessor rows in
    // the walk.
    EXPECT_EQ(s.Cpu.at(3), cpus);
    const std::string ram = jovtest::ShellText(
        "snmpwalk -v2c -c public -Oqn -t 3 127.0.0.1:" + port +
        " 1.3.6.1.2.1.25.2.3.1.3 | grep 'Physical memory' | sed 's/ .*//; s/.*\\.//'");
    ASSERT_FALSE(ram.empty());
    const std::string units = jovtest::ShellText("snmpget -v2c -c public -Oqv -t 3 127.0.0.1:" + port +
                                             " 1.3.6.1.2.1.25.2.3.1.4." + ram + " | cut -d' ' -f1");
    const std::string size = jovtest::ShellText("snmpget -v2c -c public -Oqv -t 3 127.0.0.1:" + port +
                                            " 1.3.6.1.2.1.25.2.3.1.5." + ram);
    // The physical total in bytes is the unit size times the size in units, read here with
    // separate snmpget calls.
    EXPECT_EQ(s.Memory.at(0), std::to_string(std::stoll(units) * std::stoll(size)));
}

}  // namespace
