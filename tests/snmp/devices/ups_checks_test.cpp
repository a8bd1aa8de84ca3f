// The UPS checks against snmpsim, one community per scenario (tests/support/ups_scenarios.h),
// over SNMPv1 (one GET per value) and SNMPv2c (one request for all), plus SNMPv3 once.
#include "snmp/devices/ups_checks.h"

#include <gtest/gtest.h>

#include "support/snmp_peers.h"
#include "support/ups_scenarios.h"

namespace jov {
namespace {

using test_support::SnmpsimPeer;
using test_support::SnmpUser;

const SnmpUser kUser{"upsuser", "MD5", "upsauthpass", "", ""};

class UpsChecksTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        peer_ = new SnmpsimPeer;
        started_ = peer_->Start(jovtest::ups::Scenarios(), kUser, {"--max-varbinds=4"});
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(started_) << peer_->Error() << peer_->Log(); }

    static TSnmpToolRec Target(const std::string& community, int version) {
        TSnmpToolRec t;
        t.Host = "127.0.0.1";
        t.Port = peer_->Port();
        // Nothing answers the unserved community: no need to wait out a loaded machine.
        t.Timeout = community == "unserved" ? 500 : test_support::kSnmpPeerTimeLimitMs;
        t.Retries = 1;
        t.Version = static_cast<uint8_t>(version);
        t.Community = community;
        return t;
    }

    static SnmpsimPeer* peer_;
    static bool started_;
};
SnmpsimPeer* UpsChecksTest::peer_ = nullptr;
bool UpsChecksTest::started_ = false;

struct StatusCase {
    int kind;
    std::string community;
    bool ok;
    std::string messageOrError;  // message on success, error text on failure
    int seconds, status;
    std::string v1Differs = "";  // the SNMPv1 message or error where it is not the same
};

TEST_F(UpsChecksTest, StatusOfEveryFamilyAndState) {
    const std::string mib = jovtest::ups::kMib;
    const StatusCase cases[] = {
        {0, "ups_ok", true, "", 0, 2},
        {0, "ups_low", true, "Low battery", 120, 3},
        {0, "ups_depleted", true,
         "Error ID: " + mib + "6.3.25\r\nOn battery\r\nError ID: " + mib + "6.3.123\r\nBattery depleted", 0, 4},
        {0, "ups_nodesc", true, "UPS alarms=2, but no description available", 0, 2},
        {0, "ups_odd", true, "Unknown battery status (7)", 0, 7},
        {1, "ups_apc", true, "", 300, 2},
        {2, "ups_cyber", true, "Battery needs replacing", 0, 2},
        {3, "ups_hp", true, "", 0, 2},
        // SNMPv1 lists the Eaton alarms before it has read the time on battery.
        {4, "ups_eaton", true, "Internal failure", 60, 2, "On battery\r\nInternal failure"},
        // A status of 1 and nothing else: no figure to report. SNMPv1 names the failed GET.
        {0, "ups_unknown", false, "SNMP error: no value returned", 0, 0, "No data"},
        {0, "ups_none", false, "SNMP error: no value returned", 0, 0, "No data"},
        {7, "ups_ok", false, "not implemented", 0, 0},
        {0, "unserved", false, "Timeout", 0, 0},
        {1, "unserved", false, "Timeout", 0, 0},
    };
    for (const auto& c : cases) {
        for (int version : {1, 0}) {
            SCOPED_TRACE(c.community + " kind " + std::to_string(c.kind) + " v" + std::to_string(version));
            int32_t seconds = 99, status = 99;
            std::string message = "stale", error = "stale";
            const bool ok = UpsStatusCheck(Target(c.community, version), c.kind, seconds, status, message, error);
            const std::string expected = version == 0 && !c.v1Differs.empty() ? c.v1Differs : c.messageOrError;
            ASSERT_EQ(ok, c.ok) << error;
            if (ok) {
                EXPECT_EQ(message, expected);
                EXPECT_EQ(error, "");
                EXPECT_EQ(seconds, c.seconds);
                EXPECT_EQ(status, c.status);
            } else {
                EXPECT_EQ(error, expected);
            }
        }
    }
}

TEST_F(UpsChecksTest, StatusOverSnmpV3) {
    TSnmpToolRec t = Target(kUser.Name, 3);
    t.AuthMode = 1;
    t.AuthPassword = kUser.AuthPassword;
    t.Context = "ups_eaton";
    int32_t seconds = 0, status = 0;
    std::string message, error;
    ASSERT_TRUE(UpsStatusCheck(t, ukEaton, seconds, status, message, error)) << error << peer_->Log();
    EXPECT_EQ(message, "Internal failure");
    EXPECT_EQ(seconds, 60);
    EXPECT_EQ(status, 2);
}

struct MetricCase {
    int kind, mode;
    std::string community;
    bool ok;
    int value1, value2;
    std::string error = "";
    std::string v2cError = "";  // where SNMPv2c fails otherwise than SNMPv1
};

TEST_F(UpsChecksTest, MetricsOfEveryModeAndFamily) {
    const MetricCase cases[] = {
        // Standard: load is the average of six rows (22.5, to even) over
        // truncated bulk answers; the input column
        // ignores column 30; output is the highest phase.
        {0, 1, "ups_ok", true, 22, 0}, {0, 2, "ups_ok", true, 100, 0}, {0, 3, "ups_ok", true, 229, 231},
        {0, 4, "ups_ok", true, 232, 0}, {0, 5, "ups_ok", true, 31, 0}, {0, 6, "ups_ok", true, 45, 0},
        // APC: the ambient sensor stands in for a missing battery temperature; run time in
        // hundredths of a second.
        {1, 1, "ups_apc", true, 41, 0}, {1, 2, "ups_apc", true, 97, 0}, {1, 3, "ups_apc", true, 228, 234},
        {1, 4, "ups_apc", true, 230, 0}, {1, 5, "ups_apc", true, 27, 27}, {1, 6, "ups_apc", true, 120, 300},
        // CyberPower: tenths of volts.
        {2, 1, "ups_cyber", true, 15, 0}, {2, 2, "ups_cyber", true, 100, 0}, {2, 3, "ups_cyber", true, 229, 231},
        {2, 4, "ups_cyber", true, 230, 0}, {2, 5, "ups_cyber", true, 25, 0}, {2, 6, "ups_cyber", true, 60, 0},
        {3, 1, "ups_hp", true, 33, 0}, {3, 2, "ups_hp", true, 90, 0}, {3, 3, "ups_hp", true, 230, 232},
        {3, 4, "ups_hp", true, 229, 0}, {3, 5, "ups_hp", true, 30, 35}, {3, 6, "ups_hp", true, 60, 0},
        {4, 1, "ups_eaton", true, 55, 0}, {4, 2, "ups_eaton", true, 80, 0}, {4, 3, "ups_eaton", true, 229, 231},
        {4, 4, "ups_eaton", true, 231, 0}, {4, 5, "ups_eaton", true, 24, 24}, {4, 6, "ups_eaton", true, 30, 0},
        // A missing second temperature is no failure; a missing second run-time figure is.
        {3, 5, "ups_unknown", true, 28, 0},
        {3, 6, "ups_unknown", false, 0, 0, "No data", "SNMP error: No such instance"},
        {0, 2, "ups_none", false, 0, 0, "No data", "SNMP error: No such instance"},
        {0, 1, "ups_none", false, 0, 0, "No data"},
        {0, 2, "ups_odd", false, 0, 0, "Invalid number"},
        {0, 5, "ups_faulty", false, 0, 0, "No data", "SNMP error: Authorization error"},
        {0, 9, "ups_ok", false, 0, 0, "not implemented"},
        {5, 1, "ups_ok", false, 0, 0, "not implemented"},
        {0, 3, "unserved", false, 0, 0, "Timeout"},
    };
    for (const auto& c : cases) {
        for (int version : {1, 0}) {
            SCOPED_TRACE(c.community + " kind " + std::to_string(c.kind) + " mode " + std::to_string(c.mode) +
                         " v" + std::to_string(version));
            int32_t v1 = -7, v2 = -7;
            std::string error;
            const bool ok = UpsMetricCheck(Target(c.community, version), c.kind, c.mode, v1, v2, error);
            ASSERT_EQ(ok, c.ok) << error;
            if (ok) {
                EXPECT_EQ(v1, c.value1);
                EXPECT_EQ(v2, c.value2);
            } else {
                EXPECT_EQ(error, version == 1 && !c.v2cError.empty() ? c.v2cError : c.error);
            }
        }
    }
}

// An agent that answers too late.
TEST(UpsChecksSlowTest, LateAnswersTimeOut) {
    SnmpsimPeer peer;
    ASSERT_TRUE(peer.Start(jovtest::ups::SlowScenario())) << peer.Error();
    for (int version : {0, 1}) {
        TSnmpToolRec t;
        t.Host = "127.0.0.1";
        t.Port = peer.Port();
        t.Timeout = 500;
        t.Retries = 1;
        t.Version = static_cast<uint8_t>(version);
        t.Community = "ups_slow";
        int32_t seconds = 0, status = 0;
        std::string message, error;
        EXPECT_FALSE(UpsStatusCheck(t, ukStandard, seconds, status, message, error));
        EXPECT_EQ(error, "Timeout") << version;
    }
}

TEST(UpsAlarmText, StandardAndEatonTables) {
    const std::string mib = "1.3.6.1.2.1.33.1.6.3.";
    const std::string eaton = "1.3.6.1.4.1.534.1.7.1.";
    const std::pair<std::string, std::string> cases[] = {
        {mib + "1", "Battery bad"},
        {mib + "12", "UPS off as request"},
        {mib + "24", "Test in progress"},
        {mib + "25", "Error ID: " + mib + "25"},
        {mib + "0", "Error ID: " + mib + "0"},
        {mib + "2.0", "Error ID: " + mib + "2.0"},
        {mib + "123", "Error ID: " + mib + "123"},  // arc 123, not 12
        {mib, "Error ID: " + mib},
        {eaton + "3", "On battery"},
        {eaton + "17", "On inverter"},
        {eaton + "2", "Error ID: " + eaton + "2"},
        {eaton + "18", "Error ID: " + eaton + "18"},
        {"1.3.6.1.4.1.318.1", "Error ID: 1.3.6.1.4.1.318.1"},
    };
    for (const auto& [oid, text] : cases) EXPECT_EQ(UpsAlarmText(oid), text) << oid;
}

}  // namespace
}  // namespace jov
