// The real jov_vevazo answering the SNMP host requests of the Python link peer against
// snmpd in a namespace of its own and snmpsim on loopback: every request over SNMPv1,
// v2c and v3, figures checked against snmpget/snmpbulkwalk, the failure shapes (time-out,
// unknown OID, wrong community), bad request lines and the switches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

#include "base/message_codec.h"
#include "support/linked_agent.h"
#include "support/snmp_netns_peer.h"

namespace {

using jov::test_support::SnmpdNetnsPeer;
using jov::test_support::ScriptedSnmpAgent;
using jov::test_support::SnmpdPeer;
using jov::test_support::SnmpsimPeer;
using jov::test_support::SnmpUser;
using jovtest::LinkedAgent;
using ::testing::StartsWith;


std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> out;
    size_t s = 0;
    for (size_t e; (e = text.find('\n', s)) != std::string::npos; s = e + 1) out.push_back(text.substr(s, e - s));
    out.push_back(text.substr(s));
    return out;
}

class HostSnmpE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        snmpd_ = new SnmpdNetnsPeer;
        started_ = snmpd_->Start();
    }
    static void TearDownTestSuite() {
        delete snmpd_;
        snmpd_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(started_) << "snmpd did not start: " << snmpd_->Error(); }
    void StartAgent(const std::string& extraIni) {
        agent_ = std::make_unique<LinkedAgent>(
            LinkedAgent::Options{.NamePrefix = "e2e-hostsnmp", .ExtraIni = extraIni});
    }

    std::string Test(const std::string& name, const std::string& params) { return agent_->Test(name, params, 40); }
    std::string Service(const std::string& word, const std::string& params) { return agent_->Service(word, params); }
    std::string Action(const std::string& params) {
        return agent_->Action("set" + std::to_string(++actions_), "ACT-SNMPSet", params);
    }

    // Standard target lines: v1 / v2c with a community, v3 with a user of SnmpdPeer.
    // A request nobody answers gets a short time limit: waiting longer shows nothing more.
    static std::string Target(int version, const SnmpUser& user, const std::string& host = "",
                              const std::string& port = "161", int timeLimitMs = 2000) {
        const int auth = user.Auth == "MD5" ? 1 : user.Auth == "SHA" ? 2 : 0;
        const int priv = user.Priv == "DES" ? 1 : user.Priv == "AES" ? 3 : 0;
        std::string p = (host.empty() ? snmpd_->Address() : host) + "\n" + port + "\n" +
                        std::to_string(timeLimitMs) + "\n1\n" +
                        std::to_string(version) + "\n" + user.Name + "\n" + std::to_string(auth) + "\n" +
                        user.AuthPassword + "\n" + std::to_string(priv) + "\n" + user.PrivPassword + "\n\n0\n";
        if (version >= 2) p += "\n\n";
        return p;
    }
    static SnmpUser Community(const std::string& name) { return {name, "", "", "", ""}; }
    static std::vector<std::pair<int, SnmpUser>> Versions() {
        return {{0, Community("public")}, {1, Community("public")}, {3, SnmpdPeer::Users()[1]}};
    }
    // "201\n<address>\n": the worker names the target first.
    static std::string Resolved(const std::string& host) {
        in_addr a{};
        ::inet_pton(AF_INET, host.c_str(), &a);
        return "201\n" + std::to_string(ntohl(a.s_addr)) + "\n";
    }
    static std::string Get(const std::string& oid) { return snmpd_->Get(oid); }
    static std::vector<std::string> Walk(const std::string& oid) {
        return snmpd_->Values("snmpbulkwalk -v2c -c public", oid);
    }

    // The fixed disk with the least free share, by snmpbulkwalk and snmpget.
    struct LeastFreeDisk {
        std::string Name;
        double Share = 1e9;
    };
    static LeastFreeDisk ReferenceDisk() {
        const auto idx = Walk(".1.3.6.1.2.1.25.2.3.1.1");
        const auto types = Walk(".1.3.6.1.2.1.25.2.3.1.2");
        const auto descr = Walk(".1.3.6.1.2.1.25.2.3.1.3");
        const auto sizes = Walk(".1.3.6.1.2.1.25.2.3.1.5");
        LeastFreeDisk best;
        for (size_t i = 0; i < idx.size() && i < types.size() && i < descr.size() && i < sizes.size(); ++i) {
            if (types[i] != ".1.3.6.1.2.1.25.2.1.4" || std::stoll(sizes[i]) <= 0) continue;
            const double size = static_cast<double>(std::stoll(sizes[i]));
            const double share = (size - std::stoll(Get(".1.3.6.1.2.1.25.2.3.1.6." + idx[i]))) / size;
            if (share < best.Share) best = {descr[i], share};
        }
        return best;
    }

    // What the interface status test in find mode answers when the first interface is left out.
    struct NisReference {
        std::string Admin, Oper, Indexes, Descriptions;
    };
    static NisReference ReferenceNis(const std::vector<std::string>& indexes, const std::vector<std::string>& descrs) {
        const auto admin = Walk(".1.3.6.1.2.1.2.2.1.7");
        const auto oper = Walk(".1.3.6.1.2.1.2.2.1.8");
        NisReference r;
        for (size_t i = 1; i < indexes.size(); ++i) {
            r.Admin += admin[i];
            r.Oper += oper[i];
            r.Indexes += (i > 1 ? "%0A" : "") + indexes[i];
            r.Descriptions += (i > 1 ? "%0A" : "") + descrs[i];
        }
        return r;
    }

    static std::string LittleEndianAt(const std::string& bytes, size_t at) {
        uint64_t v = 0;
        for (int b = 7; b >= 0; --b) v = (v << 8) | static_cast<unsigned char>(bytes[at + b]);
        return std::to_string(v);
    }

    static SnmpdNetnsPeer* snmpd_;
    static bool started_;
    std::unique_ptr<LinkedAgent> agent_;
    int actions_ = 0;
};
SnmpdNetnsPeer* HostSnmpE2E::snmpd_ = nullptr;
bool HostSnmpE2E::started_ = false;

TEST_F(HostSnmpE2E, EveryRequestOverEveryVersion) {
    StartAgent("");
    const std::string here = Resolved(snmpd_->Address());
    const auto indexes = snmpd_->Values("snmpbulkwalk -v2c -c public", ".1.3.6.1.2.1.2.2.1.1");
    const std::string totalReal = std::to_string(std::stoll(Get(".1.3.6.1.4.1.2021.4.5.0")) * 1024);
    const size_t n = indexes.size();
    const auto descrs = snmpd_->Values("snmpbulkwalk -v2c -c public", ".1.3.6.1.2.1.2.2.1.2");
    const LeastFreeDisk disk = ReferenceDisk();
    ASSERT_FALSE(disk.Name.empty());
    const NisReference nis = ReferenceNis(indexes, descrs);
    for (const auto& [version, user] : Versions()) {
        SCOPED_TRACE("version " + std::to_string(version));
        const std::string t = Target(version, user);
        // The get test hands back the agent's reply message.
        std::string get = snmpd_->Address() + "\n161\n2000\n1\n0\n0\n" + std::to_string(version) + "\n" + user.Name +
                          "\n" + (version == 3 ? "2\nshaauthpass\n3\nshaprivpass\n" : "0\n\n0\n\n") +
                          "\n1.3.6.1.2.1.1.5.0\n0\n\n";
        auto lines = SplitLines(Test("TEST-SNMP3", get));
        ASSERT_GE(lines.size(), 6u);
        EXPECT_EQ(lines[2], "200");
        EXPECT_EQ(lines[5], version == 3 ? "3" : "0");
        if (version != 3) {
            EXPECT_NE(jov::HexUnescape(lines[4]).find(Get(".1.3.6.1.2.1.1.5.0")), std::string::npos);
        }

        EXPECT_EQ(Test("TEST-Traffic", snmpd_->Address() + "\n161\n" + user.Name + "\n2000\n1\n-1\n6\n" +
                                           std::to_string(version) + "\n" +
                                           (version == 0 ? "" : version == 3 ? "2\nshaauthpass\n3\nshaprivpass\n\n\n\n" : "0\n\n0\n\n\n"))
                      .substr(0, here.size() + 6),
                  here + "200\n0\n");
        EXPECT_EQ(Test("TEST-NIS", t + "0\n" + indexes[0]), here + "200\n1\n1");
        // Find mode, leaving out the first interface: its status digits, the flag, the
        // indexes and descriptions of the others.
        EXPECT_EQ(Test("TEST-NIS", t + "1\n" + indexes[0]), here + "200\n" + nis.Admin + "\n" + nis.Oper + "\n1\n" +
                                                           nis.Indexes + "\n" + nis.Descriptions);
        EXPECT_EQ(Test("TEST-Memory", "4\n0\n" + t).substr(0, here.size() + 4 + totalReal.size() + 1),
                  here + "200\n" + totalReal + "\n");
        // The peer's own process table: snmpd, its long-named processes and its sleepers,
        // read over more than one GetBulk request; under SNMPv3 forty long names do not fit
        // one answer.
        EXPECT_EQ(Test("TEST-ProcSNMP", t + "snmpd"), here + "200\n1");
        EXPECT_EQ(Test("TEST-ProcSNMP", t + "sleep"), here + "200\n" + std::to_string(SnmpdNetnsPeer::kSleepers));
        const std::string lastLong = SnmpdNetnsPeer::LongName(SnmpdNetnsPeer::kLongNamed - 1);
        EXPECT_EQ(Test("TEST-ProcSNMP", t + lastLong), here + "200\n1");
        lines = SplitLines(Test("TEST-DiskSpaceS", "4\n" + t + "1\n1\n0\n0\n0\n"));
        ASSERT_EQ(lines.size(), 9u);
        EXPECT_EQ(lines[2], "200");
        // Percent mode; the fixed disk with the least free share by the reference figures
        // (other builds write to the disks: the share itself moves a little).
        EXPECT_EQ(lines[4], "1");
        EXPECT_EQ(lines[5], disk.Name);
        EXPECT_NEAR(std::stod(lines[3]), disk.Share * 100000, 2000.0);
        EXPECT_NEAR(std::stod(lines[8]), std::stod(lines[3]) / 1000, 1.0);
        EXPECT_EQ(Test("TEST-CPUs", t + "4\n0"), here + "301\n");  // no processor rows in a container

        std::string processes = "200\n";
        for (const auto& name : SnmpdNetnsPeer::ProcessNames()) processes += name + "\n";
        for (const char* bulk : {"20", "40", "512"})
            EXPECT_EQ(Service("GetProcListSNMP", t + bulk), processes) << bulk;
        lines = SplitLines(Service("GetNetworkInterfaces", snmpd_->Address() + "\n161\n" + user.Name + "\n2000\n1\n" +
                                                               std::to_string(version) + "\n" +
                                                               (version == 0 ? "" : version == 3 ? "2\nshaauthpass\n3\nshaprivpass\n\n\n\n" : "0\n\n0\n\n\n")));
        ASSERT_EQ(lines.size(), 4 + 5 * n + 1);
        EXPECT_EQ(lines[2], std::to_string(n));
        EXPECT_EQ(lines[3], indexes[0]);
        EXPECT_EQ(lines[lines.size() - 2], version == 0 ? "0" : "1");
        if (version != 0) {
            const std::string reply = Service("GetInterfacesTraffic", std::to_string(n) + "\n" + t);
            const size_t header = reply.find('\n', reply.find('\n', 4) + 1) + 1;
            ASSERT_EQ(reply.size() - header, 16 * n);
            EXPECT_EQ(SplitLines(reply.substr(0, header))[2], std::to_string(n));
            // The inner pair carries no traffic of ours: its counters read as the reference.
            for (size_t i = 0; i < n; ++i) {
                if (descrs[i] != "ja1") continue;
                EXPECT_EQ(LittleEndianAt(reply, header + 8 * i), Get(".1.3.6.1.2.1.31.1.1.1.6." + indexes[i]));
                EXPECT_EQ(LittleEndianAt(reply, header + 8 * (n + i)), Get(".1.3.6.1.2.1.31.1.1.1.10." + indexes[i]));
            }
        }
    }
    EXPECT_EQ(Action(snmpd_->Address() + "\nprivate\n1.3.6.1.4.1.99999.5.2.0\n4000000000\n0\n0"),
              "200\nSNMP Set request has been sent");
    EXPECT_EQ(Get(".1.3.6.1.4.1.99999.5.2.0"), "4000000000");
    EXPECT_EQ(agent_->Server().Cmd("errors"), "OK");
}

TEST_F(HostSnmpE2E, ProcessorLoadsFromSnmpsim) {
    SnmpsimPeer sim;
    std::string data;
    for (int i = 0; i < 4; ++i)
        data += "1.3.6.1.2.1.25.3.3.1.2." + std::to_string(i + 1) + "|2|" + std::to_string((i + 1) * 10 + (i == 3) * 5) + "\n";
    ASSERT_TRUE(sim.Start({{"cpus", data}})) << sim.Error();
    StartAgent("");
    // The simulator is a Python program: a longer time limit and a second try.
    std::string t = Target(1, Community("cpus"), "127.0.0.1", std::to_string(sim.Port()));
    t.replace(t.find("\n2000\n1\n"), 8, "\n5000\n2\n");
    EXPECT_EQ(Test("TEST-CPUs", t + "4\n1"), "201\n2130706433\n200\n45");
    EXPECT_EQ(Test("TEST-CPUs", t + "4\n0"), "201\n2130706433\n200\n26");
    EXPECT_EQ(Test("TEST-CPUs", t + "2\n0"), "201\n2130706433\n301\nnot implemented");
}

// Counters that differ per column and interface, so that every mode shows which columns it
// added, and swap figures a container's snmpd does not have.
TEST_F(HostSnmpE2E, TrafficModesAndSwapFromSnmpsim) {
    auto row = [](const std::string& oid, int tag, const std::string& value) {
        return oid + "|" + std::to_string(tag) + "|" + value + "\n";
    };
    std::string data = row("1.3.6.1.2.1.1.1.0", 4, "edge") + row("1.3.6.1.2.1.1.3.0", 67, "4242") +
                       row("1.3.6.1.2.1.2.1.0", 2, "3");
    for (int col : {1, 13, 14, 15, 19, 20})
        for (int i = 1; i <= 3; ++i)
            data += row("1.3.6.1.2.1.2.2.1." + std::to_string(col) + "." + std::to_string(i), col == 1 ? 2 : 65,
                        col == 1 ? std::to_string(i) : std::to_string(col * 100 + i));
    for (int col : {6, 10})
        for (int i = 1; i <= 3; ++i)
            data += row("1.3.6.1.2.1.31.1.1.1." + std::to_string(col) + "." + std::to_string(i), 70,
                        std::to_string(col * 1000000000000ull + i));
    data += row("1.3.6.1.4.1.2021.4.3.0", 2, "2048000") + row("1.3.6.1.4.1.2021.4.4.0", 2, "1024000");
    SnmpsimPeer sim;
    ASSERT_TRUE(sim.Start({{"edge", data}})) << sim.Error();
    StartAgent("");
    const std::string port = std::to_string(sim.Port());
    for (const char* version : {"0", "1"}) {
        SCOPED_TRACE(std::string("version ") + version);
        auto traffic = [&](const std::string& index, const std::string& mode) {
            return Test("TEST-Traffic", "127.0.0.1\n" + port + "\nedge\n5000\n2\n" + index + "\n" + mode + "\n" +
                                            version + "\n" + (version[0] == '0' ? "" : "0\n\n0\n\n\n"));
        };
        EXPECT_EQ(traffic("2", "3"), "201\n2130706433\n200\n" + std::to_string(1302 + 1502) + "\n4242");
        EXPECT_EQ(traffic("-1", "4"), "201\n2130706433\n200\n" + std::to_string(1401 + 1402 + 1403) + "\n4242");
        EXPECT_EQ(traffic("-1", "6"), "201\n2130706433\n200\n" + std::to_string(2001 + 2002 + 2003) + "\n4242");
        std::string t = Target(std::stoi(version), Community("edge"), "127.0.0.1", port);
        t.replace(t.find("\n2000\n1\n"), 8, "\n5000\n2\n");
        EXPECT_EQ(Test("TEST-Memory", "4\n1\n" + t), "201\n2130706433\n200\n2097152000\n1048576000");
        if (version[0] == '1') {
            const std::string reply = Service("GetInterfacesTraffic", "3\n" + t);
            ASSERT_TRUE(reply.starts_with("200\n4242\n3\n")) << reply;
            const size_t header = std::string("200\n4242\n3\n").size();
            ASSERT_EQ(reply.size(), header + 48);
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(LittleEndianAt(reply, header + 8 * i), std::to_string(6000000000000ull + i + 1));
                EXPECT_EQ(LittleEndianAt(reply, header + 24 + 8 * i), std::to_string(10000000000000ull + i + 1));
            }
        }
    }
}

TEST_F(HostSnmpE2E, FailureShapes) {
    StartAgent("");
    const std::string here = Resolved(snmpd_->Address());
    const uint16_t silent = jovtest::FreeLoopbackPort(jovtest::PeerProto::Udp);
    const std::string quiet = Target(1, Community("public"), "127.0.0.1", std::to_string(silent), 500);
    EXPECT_EQ(Test("TEST-Memory", "4\n0\n" + quiet), "201\n2130706433\n301\nTimeout");
    EXPECT_EQ(Test("TEST-ProcSNMP", Target(1, Community("wrong"), "", "161", 500) + "snmpd"), here + "301\nTimeout");
    EXPECT_EQ(Test("TEST-Traffic", snmpd_->Address() + "\n161\npublic\n2000\n1\n999\n1\n1\n0\n\n0\n\n\n"),
              here + "301\nSNMP error: No such instance");
    EXPECT_EQ(Test("TEST-NIS", Target(0, Community("public")) + "0\n999"), here + "301\nInterface missed 999.. (SNMP error: No such name)\n0");
    EXPECT_EQ(Service("GetProcListSNMP", quiet + "20"), "301\nCannot retrieve information\r\nTimeout");
    EXPECT_EQ(Action(snmpd_->Address() + "\nprivate\n1.3.6.1.4.1.99999.5.77.0\n1\n0\n0"), "301\nOID is not available");
    // Bad lines.
    EXPECT_EQ(Test("TEST-ProcSNMP", "host\nport\n"), "501\nWrong parameter");
    EXPECT_EQ(Service("GetProcListSNMP", "host\nport\n"), "501\nWrong parameter");
    EXPECT_EQ(Test("TEST-Memory", "4\n0\nhost\nport"), "501\nWrong parameter");
    EXPECT_EQ(Test("TEST-Memory", "13\n0\n" + Target(1, Community("public"))), here + "301\nnot implemented");
    EXPECT_EQ(Test("TEST-CPUs", Target(1, Community("public"), "h", "161") + "x"), "501\nWrong parameter");
    EXPECT_EQ(Test("TEST-Traffic", "h\n161\npublic\n1000\n1\n-1\n8\n1"), "501\nWrong parameter");
    EXPECT_EQ(Service("GetInterfacesTraffic", "n\n" + quiet), "501\nWrong parameter");
    EXPECT_EQ(Service("GetNetworkInterfaces", "h\n161\npublic\n0\n1\n1"), "501\nWrong parameter");
    EXPECT_EQ(Action("h\nprivate\n1.3.6.1\nv\nx\n0"), "501\nWrong parameter");
    EXPECT_EQ(agent_->Server().Cmd("errors"), "OK");
}

TEST_F(HostSnmpE2E, SwitchedOff) {
    StartAgent(
        "[Vevazo_EnabledTests]\nSNMP=0\nTraffic=0\nNIS=0\nMemory=0\nCPUUsage=0\nProcess=0\nFreeSpace=0\n"
        "[Vevazo_EnabledActions]\nSNMPSet=0\n");
    const std::string t = Target(1, Community("public"));
    EXPECT_EQ(Test("TEST-SNMP3", t), "600\noperation is not allowed");
    EXPECT_EQ(Test("TEST-Traffic", t), "600\noperation is not allowed");
    EXPECT_EQ(Test("TEST-NIS", t), "600\noperation is not allowed");
    EXPECT_EQ(Test("TEST-Memory", t), "600\noperation is not allowed");
    EXPECT_EQ(Test("TEST-CPUs", t), "600\ntest is not allowed");
    EXPECT_EQ(Test("TEST-ProcSNMP", t), "600\ntest is not allowed");
    EXPECT_EQ(Test("TEST-DiskSpaceS", t), "600\ntest is not allowed");
    EXPECT_EQ(Service("GetInterfacesTraffic", t), "600\noperation is not allowed");
    EXPECT_EQ(Service("GetNetworkInterfaces", t), "600\noperation is not allowed");
    EXPECT_EQ(Service("GetProcListSNMP", t), "600\noperation is not allowed");
    EXPECT_EQ(Service("TEST-SNMP3", t), "600\noperation is not allowed");
    EXPECT_EQ(Action(t), "600\noperation is not allowed");
}

// A device that cannot read one row of its tables (its 100th process, package and storage
// description) answers genErr to every request whose answer would hold that row, however few
// rows are asked. The walks ask again with fewer rows down to the row itself, then fail with
// the device's error: the process test, the process list, the disk space test and the software
// list of the host information page answer it as a failure, never the rows before the broken
// one as if they were the whole table (a process listed after it would be reported absent).
// The same device without the broken row is read to its end by every one of them.
TEST(HostSnmpUnreadableRowE2E, AWalkTheDeviceRefusesMidwayFailsAndAWholeTableIsReadToItsEnd) {
    LinkedAgent agent(LinkedAgent::Options{.NamePrefix = "e2e-badrow"});
    const std::string refused = "SNMP error: General error";
    for (const std::string mode : {"host", "hostbadrow"}) {
        SCOPED_TRACE(mode);
        ScriptedSnmpAgent device;
        ASSERT_TRUE(device.Start(mode)) << device.Error();
        const bool broken = mode == "hostbadrow";
        const std::string port = std::to_string(device.Port());
        const std::string t = "127.0.0.1\n" + port + "\n2000\n1\n1\npublic\n0\n\n0\n\n\n0\n";
        auto test = [&](const std::string& name, const std::string& params) {
            return jovtest::WithoutTargetLine(agent.Test(name, params));
        };

        // Processes listed after the broken row, before it, and on both sides of it.
        for (const auto& [name, count] : {std::pair<std::string, std::string>{"jov_vevazo", "1"},
                                          {"systemd", "1"},
                                          {"bash", "9"},
                                          {"nginx: worker process", "6"}}) {
            EXPECT_EQ(test("TEST-ProcSNMP", t + name), broken ? "301\n" + refused : "200\n" + count) << name;
        }
        const std::string processes = jovtest::ReadFile(device.Dir() + "/processes");
        for (const char* bulk : {"40", "512", "2"}) {
            EXPECT_EQ(agent.Service("GetProcListSNMP", t + bulk),
                      broken ? "301\nCannot retrieve information\r\n" + refused : "200\n" + processes)
                << bulk;
        }

        // Percent mode, fixed disks: the fullest is the 110th storage entry.
        const std::string disk = test("TEST-DiskSpaceS", "4\n" + t + "1\n1\n0\n0\n0\n");
        EXPECT_EQ(disk, broken ? "301\n" + refused : "200\n17\n1\n/srv/disk110\n\n1760\n0");

        // The system section and the software list.
        const std::string info =
            agent.Service("getsysinfo1", "1\n127.0.0.1\n" + port + "\n3000\n1\n1\npublic\n\n\n\n\n100100\n");
        const std::vector<std::string> lines = SplitLines(info);
        ASSERT_GE(lines.size(), 9u) << info;
        ASSERT_EQ(lines[0], "200") << info;
        EXPECT_EQ(lines[3].substr(0, 4), broken ? "1000" : "1001") << info;
        if (broken) {
            EXPECT_EQ(lines[8], refused);
        } else {
            std::string list = lines[8];
            for (size_t at; (at = list.find("%0A")) != std::string::npos;) list.replace(at, 3, "\n");
            std::vector<std::string> names;
            for (const std::string& entry : SplitLines(list)) {
                if (!entry.empty()) names.push_back(entry.substr(0, entry.find('\t')));
            }
            std::vector<std::string> expected = SplitLines(jovtest::ReadFile(device.Dir() + "/software"));
            expected.pop_back();
            EXPECT_EQ(names, expected);
        }
    }
    EXPECT_EQ(agent.Server().Cmd("errors"), "OK");
}

}  // namespace
