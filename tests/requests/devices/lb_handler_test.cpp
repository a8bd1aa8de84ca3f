// "TEST-BigIP", "TEST-NScaler" and the BIG-IP and NetScaler families of "TEST-CPUs" and
// "TEST-Memory" against snmpsim (the devices of lb_scenarios.h, one community each; an
// unserved community is a silent device) and against net-snmp's snmpd, which knows neither
// vendor tree and answers noSuchObject. The wait before a second metric sample is replaced
// by one that records it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "config/config.h"
#include "requests/registry.h"
#include "requests/devices/lb_scenarios.h"
#include "requests/devices/metric_samples.h"
#include "support/snmp_peers.h"

namespace jov {
namespace {

using lb_test::TargetLines;
using test_support::SnmpdPeer;
using test_support::SnmpsimPeer;
using ::testing::MatchesRegex;

class LbHandlerTest : public ::testing::Test {
protected:
    // Both peers start once for the suite, and their results are only recorded here because SetUp
    // asserts them for each test.
    static void SetUpTestSuite() {
        sim_ = new SnmpsimPeer;
        snmpd_ = new SnmpdPeer;
        auto data = lb_test::BigIPScenarios();
        // The two maps are keyed by community, and the BIG-IP and NetScaler names do not overlap,
        // so the merge keeps every scenario.
        data.merge(lb_test::NetScalerScenarios());
        simStarted_ = sim_->Start(data);
        // Sensor names without values: the value column is an object the agent lacks.
        snmpdStarted_ = snmpd_->Start({".1.3.6.1.4.1.5951.4.1.1.41.7.1.1.1 octet_str InternalTemperature",
                                       ".1.3.6.1.4.1.5951.4.1.1.41.7.1.1.2 octet_str CPU0Temperature"});
    }
    // Pointers are reset after deletion so that a later suite start never sees a stale peer.
    static void TearDownTestSuite() {
        delete sim_;
        delete snmpd_;
        sim_ = nullptr;
        snmpd_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(simStarted_) << sim_->Error() << sim_->Log();
        ASSERT_TRUE(snmpdStarted_) << snmpd_->Error();
        TAgentConfig config;
        // Every switch starts on, so each test turns off only the one it checks.
        config.EnabledTests.fill(true);
        SetConfig(config);
        // The hook records each requested wait instead of sleeping, and the old hook is kept so
        // TearDown can restore it.
        previousPause_ = SetSecondSamplePause([this](int32_t ms) { pauses_.push_back(ms); });
    }
    void TearDown() override {
        SetSecondSamplePause(previousPause_);
        // Default configuration, so no switch state leaks into another suite.
        SetConfig(TAgentConfig{});
    }

    // The current configuration is read, one entry is changed and it is written back, which leaves
    // the other switches as they were.
    static void Enable(TestSwitch which, bool on) {
        TAgentConfig config = GetConfig();
        config.EnabledTests[static_cast<size_t>(which)] = on;
        SetConfig(config);
    }
    // Layout B: target lines, then mode and arguments.
    static std::string Run(const std::string& request, const std::string& community, const std::string& rest,
                           int version = 1, uint16_t port = 0) {
        // A port of 0 selects the suite's snmpsim, and the snmpd cases pass snmpd's port
        // explicitly.
        std::string reply;
        TTestHostRec rec;
        EXPECT_TRUE(RunTestHandler(request, reply,
                                   TargetLines(port ? port : sim_->Port(), community, version) + rest,
                                   rec));
        // Every request except TEST-CPUs must leave HostIP at 0.
        if (request != "TEST-CPUs") {
            EXPECT_EQ(rec.HostIP, 0u);
        }
        return reply;
    }
    static std::string BigIP(const std::string& community, const std::string& rest, int version = 1) {
        return Run("TEST-BigIP", community, rest, version);
    }
    static std::string NScaler(const std::string& community, const std::string& rest, int version = 1) {
        return Run("TEST-NScaler", community, rest, version);
    }
    static std::string Cpus(int family, int mode, const std::string& community, uint16_t port = 0) {
        return Run("TEST-CPUs", community, std::to_string(family) + "\n" + std::to_string(mode) + "\n", 1, port);
    }
    // Memory uses the other layout: family and kind come first, with the target lines after them.
    static std::string Memory(int family, int kind, const std::string& community, int version = 1) {
        std::string reply;
        TTestHostRec rec;
        EXPECT_TRUE(RunTestHandler("TEST-Memory", reply,
                                   std::to_string(family) + "\n" + std::to_string(kind) + "\n" +
                                       TargetLines(sim_->Port(), community, version),
                                   rec));
        EXPECT_EQ(rec.TestCaps, 128);
        return reply;
    }
    // Splits "200\n2\n..." into its lines after the code.
    static std::vector<int64_t> Numbers(const std::string& reply) {
        std::vector<int64_t> out;
        size_t pos = reply.find('\n');
        while (pos != std::string::npos) {
            const size_t next = reply.find('\n', pos + 1);
            out.push_back(std::stoll(reply.substr(pos + 1, next - pos - 1)));
            pos = next;
        }
        return out;
    }

    // A second sample 3 s after the first of counters that grow: k = 2, the time does not
    // go back and both values go up.
    void ExpectGrowingSecondSample(const std::string& reply) {
        const auto n = Numbers(reply);
        ASSERT_EQ(n.size(), 7u);
        EXPECT_EQ(n[0], 2);
        EXPECT_GE(n[4], n[1]);
        EXPECT_GT(n[5], n[2]);
        EXPECT_GT(n[6], n[3]);
        // Exactly one wait of 3000 ms between the two samples.
        EXPECT_EQ(pauses_, std::vector<int32_t>{3000});
    }

    static SnmpsimPeer* sim_;
    static SnmpdPeer* snmpd_;
    static bool simStarted_, snmpdStarted_;
    std::vector<int32_t> pauses_;
    TSamplePause previousPause_;
};
SnmpsimPeer* LbHandlerTest::sim_ = nullptr;
SnmpdPeer* LbHandlerTest::snmpd_ = nullptr;
bool LbHandlerTest::simStarted_ = false;
bool LbHandlerTest::snmpdStarted_ = false;

// ---- BIG-IP -----------------------------------------------------------------------------

TEST_F(LbHandlerTest, BigIPHealthMessages) {
    // The expected health lines of f5_bad, joined by the escaped line break %0D%0A.
    const std::string bad =
        "Power supply failure (#1,#2)%0D%0AFan failure (#3)%0D%0ADisk failure (#2,#5,#7)%0D%0A"
        "Disk in slot HD1 failed%0D%0ADisk in slot 5 missed%0D%0ADisk in slot HD7  status#9";
    struct Case {
        std::string community, flags, message;
        int version;
    } cases[] = {
        // The failed unit at ...1.20.1 lies outside the power column.
        {"f5_ok", "1\n1\n1\n", "", 1},
        {"f5_ok", "0\n0\n0\n", "", 0},
        {"f5_bad", "0\n0\n0\n", bad + "%0D%0ASync status: yellow (Changes pending)", 1},
        {"f5_bad", "1\n0\n0\n", bad + "%0D%0AFailover status: yellow (Standby)%0D%0ASync status: yellow (Changes pending)", 1},
        {"f5_bad", "1\n0\n0\n", bad + "%0D%0AFailover status: yellow (Standby)%0D%0ASync status: yellow (Changes pending)", 0},
        {"f5_colors", "1\n0\n0\n", "", 1},
        {"f5_colors", "0\n1\n0\n", "Failover status: blue (cannot retrieve summary)", 1},
        // The failed sync summary read is the error text, appended to a message.
        {"f5_colors", "0\n1\n1\n",
         "Failover status: blue (cannot retrieve summary)%0D%0ASync status: gray (cannot retrieve summary)"
         "%0D%0ASNMP error: No such instance",
         1},
        {"f5_red", "0\n0\n0\n", "Failover status: RED (Offline)", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.community + " " + c.flags + " v" + std::to_string(c.version));
        const std::string reply = BigIP(c.community, "0\n" + c.flags, c.version);
        EXPECT_THAT(reply, MatchesRegex("200\n[0-9]+\n.*")) << reply;
        // "200\n" fills offsets 0 to 3, so the search from 4 finds the newline after the number
        // line and the message is everything after it. An empty message therefore still needs that
        // newline, and the regex above demands it.
        EXPECT_EQ(reply.substr(reply.find('\n', 4) + 1), c.message);
    }
}

TEST_F(LbHandlerTest, BigIPHealthFailures) {
    // Nothing to report, a failed fan walk: the walk's error is the reason.
    EXPECT_EQ(BigIP("f5_fanerr", "0\n0\n0\n0\n"), "301\nTimeout");
    EXPECT_EQ(BigIP("f5_nopower", "0\n0\n0\n0\n"), "301\nCannot retrieve power supply status");
    EXPECT_EQ(BigIP("unserved", "0\n0\n0\n0\n"), "301\nTimeout");
    // snmpd lacks the BIG-IP tree, and its noSuchObject gives the same reason as a missing power
    // column.
    EXPECT_EQ(Run("TEST-BigIP", "public", "0\n0\n0\n0\n", 1, snmpd_->Port()),
              "301\nCannot retrieve power supply status");
}

// An unrequested kind reads -1, and each requested kind reports the highest cell of its column.
// For f5_ok that is chassis 40 and 45 giving 45, CPU 55 and 61 giving 61, and blade 38; for
// f5_bad, chassis -12 and -5 give -5.
TEST_F(LbHandlerTest, BigIPTemperatures) {
    struct Case {
        std::string community, flags, reply;
    } cases[] = {
        {"f5_ok", "0\n0\n0\n", "200\n45\n-1\n-1"},
        {"f5_ok", "1\n1\n1\n", "200\n45\n61\n38"},
        {"f5_ok", "0\n1\n0\n", "200\n-1\n61\n-1"},
        {"f5_bad", "1\n1\n0\n", "200\n-5\n0\n-1"},
        {"f5_bad", "0\n0\n1\n", "301\nno blade temperature data"},
        // The first failed walk ends the check.
        {"f5_colors", "1\n1\n1\n", "301\nno chassis temperature data"},
        {"f5_colors", "0\n1\n0\n", "301\nno CPU temperature data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.community + " " + c.flags);
        EXPECT_EQ(BigIP(c.community, "1\n" + c.flags), c.reply);
    }
    // The same three kinds under SNMPv1.
    EXPECT_EQ(BigIP("f5_ok", "1\n1\n1\n1\n", 0), "200\n45\n61\n38");
}

TEST_F(LbHandlerTest, BigIPMetricValues) {
    struct Case {
        int metric;
        int64_t value1, value2;
    } cases[] = {
        {1, 230, 150},  {2, 80, 0},      {8, 210, 140},   {11, 100, 0},  {12, 100, 210}, {13, 5, 100},
        {14, 7, 100},   {15, 49, 0},     {16, 49, 230},   {17, 30000, 0}, {18, 8000, 5000}, {21, 46, 5000},
        {23, 44, 100},  {26, 90, -10},   {27, 222, 223},  {29, 232, 233}, {32, 263, 0},
        {257, 230, 150},  // the low 8 bits pick the metric
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.metric);
        // Time stamp: engine time 5000 s and the last two digits of uptime 123456.
        EXPECT_EQ(BigIP("f5_ok", "2\n" + std::to_string(c.metric) + "\n0\n"),
                  "200\n1\n500056\n" + std::to_string(c.value1) + "\n" + std::to_string(c.value2));
    }
    // SNMPv1 cannot carry the 64-bit counters.
    EXPECT_EQ(BigIP("f5_ok", "2\n1\n0\n", 0), "301\nSNMP error: No such name (1.1.3.0)");
    // The stamp is 2147483647 * 100 + 4294967295 % 100 = 214748364795, and the 2^63-1 counter
    // passes through unchanged.
    EXPECT_EQ(BigIP("f5_limits", "2\n2\n0\n"), "200\n1\n214748364795\n9223372036854775807\n0");
    // Metric 4 reads f5_limits' text cell "many", and parsing it fails.
    EXPECT_EQ(BigIP("f5_limits", "2\n4\n0\n"), "301\n\"many\" is an invalid integer");
    EXPECT_EQ(BigIP("f5_ok", "2\n33\n0\n"), "301\nunsupported metric");
    EXPECT_THAT(BigIP("f5_colors", "2\n1\n0\n"), MatchesRegex("301\nSNMP error: No such .*"));
    EXPECT_EQ(BigIP("unserved", "2\n1\n0\n"), "301\nTimeout");
    // With a previous time of 0 no metric asks for a second sample.
    EXPECT_TRUE(pauses_.empty());
}

TEST_F(LbHandlerTest, BigIPFailoverMetricNeverSamplesTwice) {
    // Metric 0 reports only the failover state, 1 for f5_bad and 0 for f5_ok (256 masks to 0). It
    // takes no second sample even when the previous time is far ahead.
    EXPECT_EQ(BigIP("f5_bad", "2\n0\n99999999999\n"), "200\n1");
    EXPECT_EQ(BigIP("f5_ok", "2\n256\n99999999999\n"), "200\n0");
    EXPECT_TRUE(pauses_.empty());
}

TEST_F(LbHandlerTest, BigIPSecondSample) {
    // The server's previous time is one tick ahead: two samples of an unchanged device.
    EXPECT_EQ(BigIP("f5_ok", "2\n1\n500057\n"), "200\n2\n500056\n230\n150\n500056\n230\n150");
    EXPECT_EQ(pauses_, std::vector<int32_t>{3000});
    pauses_.clear();
    // Counters that grow between the samples.
    ExpectGrowingSecondSample(BigIP("f5_grow", "2\n1\n99999999999\n"));
}

TEST_F(LbHandlerTest, BigIPModesAndSwitches) {
    EXPECT_EQ(BigIP("f5_ok", "3\n0\n0\n0\n"), "501\nUnknown test mode");
    // 259 masks to 3 and is just as unknown.
    EXPECT_EQ(BigIP("f5_ok", "259\n0\n0\n0\n"), "501\nUnknown test mode");
    EXPECT_EQ(BigIP("f5_ok", "x\n0\n0\n0\n"), "501\nWrong parameter");
    EXPECT_EQ(BigIP("f5_ok", "2\nx\n0\n"), "501\nWrong parameter");
    // A missing previous-time line is a wrong parameter, not a default.
    EXPECT_EQ(BigIP("f5_ok", "2\n1\n"), "501\nWrong parameter");
    // 258 masks to mode 2; metric 2 then reads 80 and 0, as in the table above.
    EXPECT_EQ(BigIP("f5_ok", "258\n2\n0\n"), "200\n1\n500056\n80\n0");
    const TestSwitch modes[] = {TestSwitch::BigIPHealth, TestSwitch::BigIPTemp, TestSwitch::BigIPStats};
    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(mode);
        Enable(modes[mode], false);
        // The padding lines serve as flags, or as metric and previous time, whichever the mode
        // reads.
        EXPECT_EQ(BigIP("f5_ok", std::to_string(mode) + "\n1\n0\n0\n"), "600\ntest is not allowed");
        // Only the disabled mode is blocked, and its neighbour still succeeds.
        EXPECT_THAT(BigIP("f5_ok", std::to_string((mode + 1) % 3) + "\n1\n0\n0\n"), MatchesRegex("200\n.*"));
        Enable(modes[mode], true);
    }
}

// ---- NetScaler --------------------------------------------------------------------------

TEST_F(LbHandlerTest, NetScalerTemperatures) {
    struct Case {
        std::string community, flags, reply;
    } cases[] = {
        {"ns_ok", "1\n1\n1\n", "200\n41\n57\n33"},
        {"ns_ok", "0\n0\n0\n", "200\n41\n0\n0"},
        {"ns_ok", "0\n1\n0\n", "200\n0\n57\n0"},
        {"ns_ok", "0\n0\n1\n", "200\n0\n0\n33"},
        {"ns_internal", "1\n1\n0\n", "301\nno CPU temperature sensors"},
        {"ns_internal", "1\n0\n1\n", "301\nno aux temperature sensors"},
        // Only a kind the device lacks: no sensor to read at all.
        {"ns_internal", "0\n0\n1\n", "301\nno temperature data"},
        {"ns_fans", "1\n0\n0\n", "301\nno temperature data"},
        {"ns_badtemp", "0\n1\n0\n", "301\n\"hot\" is an invalid integer"},
        // The walk goes on past the first bulk answer to the end of the device's objects; a
        // sensor without a value instance is left out.
        {"ns_names", "1\n0\n0\n", "301\nno internal temperature sensors"},
        {"unserved", "1\n0\n0\n", "301\nTimeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.community + " " + c.flags);
        EXPECT_EQ(NScaler(c.community, "0\n" + c.flags), c.reply);
    }
    EXPECT_EQ(NScaler("ns_ok", "0\n1\n1\n1\n", 0), "200\n41\n57\n33");
    // Sensor names without a value column: noSuchObject.
    EXPECT_EQ(Run("TEST-NScaler", "public", "0\n1\n1\n0\n", 1, snmpd_->Port()), "301\nno temperature data");
}

TEST_F(LbHandlerTest, NetScalerMetricValues) {
    struct Case {
        int metric;
        int64_t value1, value2;
    } cases[] = {
        {0, 462, 461},    {1, 462, 0},     {2, 461, 0},     {3, 47296, 0},   {4, 4619, 4617},
        {8, 47204, 4619}, {9, 47210, 47211}, {11, 4330, 4329}, {13, 4861, 4867}, {15, 4947, 4947},
        {17, 5311, 0},    {257, 462, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.metric);
        // The uptime beyond 2^31 ticks stays the unsigned number it is.
        EXPECT_EQ(NScaler("ns_ok", "1\n" + std::to_string(c.metric) + "\n0\n"),
                  "200\n1\n3000000000\n" + std::to_string(c.value1) + "\n" + std::to_string(c.value2));
    }
    EXPECT_EQ(NScaler("ns_ok", "1\n0\n0\n", 0), "301\nSNMP error: No such name (1.1.3.0)");
    EXPECT_EQ(NScaler("ns_ok", "1\n18\n0\n"), "301\nunsupported metric");
    // 274 masks to 18, which is just as unsupported.
    EXPECT_EQ(NScaler("ns_ok", "1\n274\n0\n"), "301\nunsupported metric");
    // ns_fans has no statistics objects.
    EXPECT_THAT(NScaler("ns_fans", "1\n0\n0\n"), MatchesRegex("301\nSNMP error: No such .*"));
    EXPECT_EQ(NScaler("unserved", "1\n0\n0\n"), "301\nTimeout");
    EXPECT_TRUE(pauses_.empty());
}

TEST_F(LbHandlerTest, NetScalerSecondSample) {
    // A previous time one tick past 3000000000 forces a second, identical sample.
    EXPECT_EQ(NScaler("ns_ok", "1\n0\n3000000001\n"), "200\n2\n3000000000\n462\n461\n3000000000\n462\n461");
    EXPECT_EQ(pauses_, std::vector<int32_t>{3000});
    pauses_.clear();
    // A previous time of 2^32-1 is above ns_grow's uptime, so a second sample is taken.
    ExpectGrowingSecondSample(NScaler("ns_grow", "1\n0\n4294967295\n"));
}

TEST_F(LbHandlerTest, NetScalerModesAndSwitches) {
    EXPECT_EQ(NScaler("ns_ok", "2\n0\n0\n0\n"), "501\nUnknown test mode");
    // A negative mode is parsed as a number and is unknown, not wrong.
    EXPECT_EQ(NScaler("ns_ok", "-1\n0\n0\n0\n"), "501\nUnknown test mode");
    EXPECT_EQ(NScaler("ns_ok", "\n0\n0\n0\n"), "501\nWrong parameter");
    EXPECT_EQ(NScaler("ns_ok", "1\n0\nsoon\n"), "501\nWrong parameter");
    // 256 masks to mode 0.
    EXPECT_EQ(NScaler("ns_ok", "256\n1\n1\n1\n"), "200\n41\n57\n33");
    // Each NetScaler switch blocks only its own mode.
    Enable(TestSwitch::NScalTemp, false);
    EXPECT_EQ(NScaler("ns_ok", "0\n1\n0\n0\n"), "600\ntest is not allowed");
    EXPECT_EQ(NScaler("ns_ok", "1\n1\n0\n"), "200\n1\n3000000000\n462\n0");
    Enable(TestSwitch::NScalTemp, true);
    Enable(TestSwitch::NScalStats, false);
    EXPECT_EQ(NScaler("ns_ok", "1\n1\n0\n"), "600\ntest is not allowed");
    EXPECT_EQ(NScaler("ns_ok", "0\n1\n0\n0\n"), "200\n41\n0\n0");
}

// ---- CPU and memory ---------------------------------------------------------------------

TEST_F(LbHandlerTest, CpuLoads) {
    // Family 11 modes 0 to 3 read the BIG-IP CPU windows 11, 21, 29 and 37; family 267 masks to
    // 11.
    EXPECT_EQ(Cpus(11, 0, "f5_ok"), "200\n11");
    EXPECT_EQ(Cpus(11, 1, "f5_ok"), "200\n21");
    EXPECT_EQ(Cpus(11, 2, "f5_ok"), "200\n29");
    EXPECT_EQ(Cpus(11 + 256, 3, "f5_ok"), "200\n37");
    EXPECT_EQ(Cpus(11, 4, "f5_ok"), "301\ninvalid parameter");
    EXPECT_EQ(Cpus(11, -1, "f5_ok"), "301\ninvalid parameter");
    EXPECT_EQ(Cpus(11, 0, "public", snmpd_->Port()), "301\nSNMP error: No such object");
    // Family 12 mode 0 reads NetScaler's 23, and mode 1 reads the packet engine's 61.
    EXPECT_EQ(Cpus(12, 0, "ns_ok"), "200\n23");
    EXPECT_EQ(Cpus(12, 1, "ns_ok"), "200\n61");
    // An all-ones packet engine value (4294967295) means the chip is absent.
    EXPECT_EQ(Cpus(12, 1, "ns_internal"), "301\nN3 chip not installed");
    EXPECT_EQ(Cpus(12, 0, "unserved"), "301\nTimeout");
}

TEST_F(LbHandlerTest, MemoryAmounts) {
    // Kilobytes become bytes, and the second number is (first column - second column) * 1024. For
    // kind 0 that is 4194304 * 1024 = 4294967296 and (4194304 - 1048576) * 1024 = 3221225472.
    // Kinds 1 to 3 follow the same rule: 2048 and 1024, 1000 and 250, 300 and 0.
    EXPECT_EQ(Memory(11, 0, "f5_ok"), "200\n4294967296\n3221225472");
    EXPECT_EQ(Memory(11, 1, "f5_ok"), "200\n2097152\n1048576");
    EXPECT_EQ(Memory(11, 2, "f5_ok", 0), "200\n1024000\n768000");
    EXPECT_EQ(Memory(11, 3, "f5_ok"), "200\n307200\n307200");
    EXPECT_EQ(Memory(11, 4, "f5_ok"), "301\nunsupported metric");
    EXPECT_EQ(Memory(11, 260, "f5_ok"), "301\nunsupported metric");
    // 2^63-1 kilobytes overflows once scaled to bytes.
    EXPECT_EQ(Memory(11, 0, "f5_limits"), "301\n\"9223372036854775807\" is out of range");
    // NetScaler gives 8192 * 1048576 = 8589934592 and then 8589934592 * (100 - 25) / 100 =
    // 6442450944.
    EXPECT_EQ(Memory(12, 0, "ns_ok"), "200\n8589934592\n6442450944");
    // 268 masks to family 12; kind 2 gives the same reply as kind 0, over SNMPv1 as well.
    EXPECT_EQ(Memory(12 + 256, 2, "ns_ok", 0), "200\n8589934592\n6442450944");
    // ns_internal has the 41.4.0 value but no 41.2.0, and the error names the missing object.
    EXPECT_THAT(Memory(12, 0, "ns_internal"), MatchesRegex("301\nSNMP error: No such .*\\(.41.2.0\\)"));
    EXPECT_EQ(Memory(11, 0, "unserved"), "301\nTimeout");
}

}  // namespace
}  // namespace jov
