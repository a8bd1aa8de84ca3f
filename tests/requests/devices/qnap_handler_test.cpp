// "TEST-QNAP" and the QNAP family of "TEST-CPUs" and "TEST-Memory" against snmpsim (the
// boxes of qnap_scenarios.h, one snmpsim for the suite) and against net-snmp's snmpd,
// which has no QNAP tree and answers noSuchObject to every QNAP value.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "requests/devices/qnap_scenarios.h"
#include "requests/devices/snmpsim_suite.h"
#include "requests/registry.h"
#include "support/snmp_peers.h"

namespace jov {
namespace {

using test_support::SnmpdPeer;
using ::testing::MatchesRegex;

class QnapHandlerTest : public test_support::SnmpsimSuite<QnapHandlerTest> {
public:
    static std::map<std::string, std::string> Scenarios() { return qnap_test::Boxes(); }

protected:
    static std::string Target(const std::string& community, uint16_t port = 0) {
        return jov::test_support::SnmpTargetLines(port ? port : peer_->Port(), community);
    }
    // Layout B: target lines, mode, arguments.
    static std::string Qnap(const std::string& community, const std::string& modeAndArgs, uint16_t port = 0) {
        std::string reply;
        TTestHostRec rec;
        EXPECT_TRUE(RunTestHandler("TEST-QNAP", reply, Target(community, port) + modeAndArgs, rec));
        EXPECT_EQ(rec.HostIP, 0u);
        return reply;
    }
    static std::string Cpu(const std::string& community, uint16_t port = 0) {
        std::string reply;
        TTestHostRec rec;
        EXPECT_TRUE(RunTestHandler("TEST-CPUs", reply, Target(community, port) + "9\n0", rec));
        EXPECT_EQ(rec.Alive, reply.starts_with("200\n"));
        return reply;
    }
    static std::string Memory(const std::string& community, uint16_t port = 0) {
        std::string reply;
        TTestHostRec rec;
        EXPECT_TRUE(RunTestHandler("TEST-Memory", reply, "9\n0\n" + Target(community, port), rec));
        EXPECT_EQ(rec.TestCaps, 128u);
        return reply;
    }
};

const char* const kBadBox =
    "Power supply failure%0D%0ADisk HDD2 status Warning%0D%0ADisk 5 status Abnormal%0D%0A"
    "Volume DataVol2 status Unmounted%0D%0A%1%0D%0AVolume 5 status Rebuilding%0D%0APool #1 status Warning"
    "%0D%0APool #3 status Error%0D%0APool #4 status Unknown%0D%0APool #5 status Not ready";

std::string BadBox(bool withUninitialized) {
    std::string text = kBadBox;
    const size_t at = text.find("%0D%0A%1");
    text.replace(at, 8, withUninitialized ? "%0D%0AVolume Vol3 status Uninitialized" : "");
    return text;
}

TEST_F(QnapHandlerTest, HealthSummaries) {
    struct Case {
        std::string community, args, reply;  // reply: a regex after "200\n" or the exact failure
    } cases[] = {
        {"q_ok", "0\n0\n", "200\n[0-9]+\n"},  // stray ...17.1.60 row is no volume
        {"q_bad", "0\n0\n", "200\n[0-9]+\n" + BadBox(false)},
        {"q_bad", "0\n1\n", "200\n[0-9]+\n" + BadBox(true)},
        {"q_bad", "256\n1\n", "200\n[0-9]+\n" + BadBox(true)},  // low 8 bits pick the mode
        {"q_diskfail", "0\n0\n", "301\nCannot get disk status"},
        {"q_volfail", "0\n0\n", "200\n-1\nPower supply failure%0D%0ACannot get volume status"},
        // No disk and no volume rows at all: nothing to call healthy.
        {"q_lim", "0\n0\n", "301\nCannot retrieve disk and volume status"},
    };
    for (const auto& c : cases) EXPECT_THAT(Qnap(c.community, c.args), MatchesRegex(c.reply)) << c.community << c.args;
}

TEST_F(QnapHandlerTest, TemperaturesAndFans) {
    struct Case {
        std::string community, args, reply;
    } cases[] = {
        {"q_ok", "1\n0\n", "200\n48\n"},
        {"q_ok", "1\n1\n", "200\n40\n"},      // 40.5 to even
        {"q_ok", "1\n2\n", "200\n41\nHDD2"},  // ties keep the earlier disk
        {"q_ok", "2\n0\n", "200\n1500\nSystem FAN 3\n0\nSystem FAN 2"},  // stray ...15.1.30 row is no fan
        {"q_bad", "1\n0\n", "301\nno data"},
        {"q_bad", "1\n1\n", "301\n\"%0A\" not a number"},
        {"q_bad", "1\n2\n", "301\nno valid temperature data"},
        {"q_bad", "2\n0\n", "200\n900\nFAN 2\n900\nFAN 2"},  // one valid fan is both
        {"q_lim", "1\n0\n", "200\n-40\n"},
        {"q_lim", "1\n1\n", "200\n42\n"},  // 41.5 to even
        {"q_lim", "1\n2\n", "301\nno temperature data"},
        {"q_lim", "258\n0\n", "200\n1500\nFAN A\n700\n"},  // tie keeps FAN A; fan 3 has no name
        {"q_big", "2\n0\n", "301\nno data"},
        {"q_ok", "1\n3\n", "301\nunknown test mode"},
    };
    for (const auto& c : cases) EXPECT_EQ(Qnap(c.community, c.args), c.reply) << c.community << " " << c.args;
}

TEST_F(QnapHandlerTest, CpuAndMemory) {
    EXPECT_EQ(Cpu("q_ok"), "200\n12");
    EXPECT_EQ(Cpu("q_lim"), "200\n0");
    EXPECT_EQ(Cpu("q_bad"), "301\n\"n/a\" not a number");
    EXPECT_EQ(Cpu("q_big"), "301\n\"2147483648\" not a number");
    EXPECT_EQ(Memory("q_ok"), "200\n4080218931\n1610612736");
    EXPECT_EQ(Memory("q_lim"), "200\n8796093022208\n2");  // 2.5 to even
    EXPECT_EQ(Memory("q_bad"), "301\n\"lots\" not a number");
    EXPECT_EQ(Memory("q_big"), "301\n\"9223372036854775807\" not a number");
}

TEST_F(QnapHandlerTest, ModesSwitchesAndSilentDevice) {
    EXPECT_EQ(Qnap("q_ok", "x\n"), "501\nWrong parameter");
    EXPECT_EQ(Qnap("q_ok", "1\nx\n"), "501\nWrong parameter");
    // The fan mode's unused number line is read all the same.
    EXPECT_EQ(Qnap("q_ok", "2\nx\n"), "501\nWrong parameter");
    EXPECT_EQ(Qnap("q_ok", "3\n0\n"), "501\nUnknown test mode");
    SwitchOff(TestSwitch::QnapTemp);
    EXPECT_EQ(Qnap("q_ok", "1\n0\n"), "600\ntest is not allowed");
    EXPECT_EQ(Qnap("q_ok", "2\n0\n"), "200\n1500\nSystem FAN 3\n0\nSystem FAN 2");
    EXPECT_EQ(Qnap("nobody_serves_this", "2\n0\n"), "301\nTimeout");
    EXPECT_EQ(Cpu("nobody_serves_this"), "301\nTimeout");
}

// A box without the QNAP tree: single values answer noSuchObject, walks find no rows.
TEST_F(QnapHandlerTest, DeviceWithoutTheQnapTree) {
    SnmpdPeer snmpd;
    ASSERT_TRUE(snmpd.Start()) << snmpd.Error() << snmpd.Log();
    EXPECT_EQ(Qnap("public", "1\n0\n", snmpd.Port()), "301\nSNMP error: No such object");
    EXPECT_EQ(Qnap("public", "1\n2\n", snmpd.Port()), "301\nno temperature data");
    EXPECT_EQ(Qnap("public", "2\n0\n", snmpd.Port()), "301\nno data");
    EXPECT_EQ(Qnap("public", "0\n0\n", snmpd.Port()), "301\nCannot retrieve disk and volume status");
    EXPECT_EQ(Cpu("public", snmpd.Port()), "301\nSNMP error: No such object");
    EXPECT_EQ(Memory("public", snmpd.Port()), "301\nSNMP error: No such object");
}

}  // namespace
}  // namespace jov
