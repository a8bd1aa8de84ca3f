// Reading conversion, the two sensor tests against the scripted BMC, and the per-host lock.
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "probes/ipmi/ipmi_client.h"
#include "probes/ipmi/ipmi_sensors.h"
#include "probes/ipmi_peers.h"

namespace jov {
namespace {

using jovtest::PythonBmcPeer;

// Fills a full record (type 1 in byte 3) whose length byte 50 plus the 5-byte header gives Stored
// 55. M and B are 10-bit: the low 8 bits go in one byte and bits 8 and 9 in the top of the next,
// so M = -2 gives 0xFE and 0xC0. Byte 29 holds the R and B exponents as 4-bit nibbles, so rExp =
// -1 gives 0xF0.
TSdrSlot FullSlot(int m, int b, int rExp, int bExp, uint8_t linearization = 0, uint8_t units1 = 0) {
    TSdrSlot s;
    s.Data[3] = 1;
    s.Data[4] = 50;
    s.Stored = 55;
    s.Data[20] = units1;
    s.Data[23] = linearization;
    s.Data[24] = static_cast<uint8_t>(m & 0xFF);
    s.Data[25] = static_cast<uint8_t>(((m >> 8) & 3) << 6);
    s.Data[26] = static_cast<uint8_t>(b & 0xFF);
    s.Data[27] = static_cast<uint8_t>(((b >> 8) & 3) << 6);
    s.Data[29] = static_cast<uint8_t>(((rExp & 15) << 4) | (bExp & 15));
    return s;
}

// Expected values follow (M·raw + B·10^bExp)·10^rExp, then the formula chosen by byte 23: 2·10 +
// 3·10 = 50, and 5·91·0.1 = 45.5. Units byte 0x80 reads the raw byte as two's complement, so 0xF6
// is -10. A zero under ln or 1/y gives 0, not infinity.
TEST(SdrDecodeReading, FactorsExponentsAndFormulas) {
    struct Row {
        const char* name;
        TSdrSlot slot;
        uint8_t raw;
        double want;
    };
    const Row rows[] = {
        {"linear", FullSlot(1, 0, 0, 0), 46, 46},
        {"half steps", FullSlot(5, 0, -1, 0), 91, 45.5},
        {"volts", FullSlot(1, 0, -1, 0), 33, 3.3},
        {"offset with exponent", FullSlot(2, 3, 0, 1), 10, 50},
        {"negative M", FullSlot(-2, 0, 0, 0), 10, -20},
        {"signed raw", FullSlot(1, 0, 0, 0, 0, 0x80), 0xF6, -10},
        {"unsigned raw", FullSlot(1, 0, 0, 0, 0, 0x00), 0xF6, 246},
        {"ln", FullSlot(1, 0, 0, 0, 1), 1, 0},
        {"ln of zero stays", FullSlot(1, 0, 0, 0, 1), 0, 0},
        {"log10", FullSlot(1, 0, 0, 0, 2), 100, 2},
        {"log2", FullSlot(1, 0, 0, 0, 3), 8, 3},
        {"e^y", FullSlot(1, 0, 0, 0, 4), 0, 1},
        {"10^y", FullSlot(1, 0, 0, 0, 5), 2, 100},
        {"2^y", FullSlot(1, 0, 0, 0, 6), 5, 32},
        {"1/y", FullSlot(1, 0, 0, 0, 7), 4, 0.25},
        {"1/0 stays", FullSlot(1, 0, 0, 0, 7), 0, 0},
        {"square", FullSlot(1, 0, 0, 0, 8), 3, 9},
        {"cube", FullSlot(1, 0, 0, 0, 9), 3, 27},
        {"root", FullSlot(1, 0, 0, 0, 10), 16, 4},
        {"unknown formula is linear", FullSlot(1, 0, 0, 0, 0x70), 7, 7},
    };
    // A tolerance is used because results scaled by 10^-1, such as 3.3, need not be exact doubles.
    for (const Row& r : rows) EXPECT_NEAR(SdrDecodeReading(r.raw, r.slot), r.want, 1e-9) << r.name;
    // Type 2 is a compact record, which has no conversion factors: raw 91 stays 91 instead of
    // becoming 45.5.
    TSdrSlot compact = FullSlot(5, 0, -1, 0);
    compact.Data[3] = 2;
    EXPECT_EQ(SdrDecodeReading(91, compact), 91);
    // Signed raw 0xF6 is -10, and ln of a negative number gives NaN.
    EXPECT_TRUE(std::isnan(SdrDecodeReading(0xF6, FullSlot(1, 0, 0, 0, 1, 0x80))));
}

// Ties go to the even neighbour, so 45.5 gives 46, 44.5 gives 44 and -20.5 gives -20. Values of 20
// and above in magnitude print as whole numbers, smaller ones with two decimals, so 19.999 prints
// 20.00.
TEST(FormatSensorValue, RoundsHalfToEvenWithADotWhateverTheLocale) {
    // Passing nullptr reads the locale without changing it; a null result falls back to "C" so the
    // restore at the end still has a name.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = old ? old : "C";
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");  // may not exist; the result must not care
    EXPECT_EQ(FormatSensorValue(45.5), "46");
    EXPECT_EQ(FormatSensorValue(44.5), "44");
    EXPECT_EQ(FormatSensorValue(20), "20");
    EXPECT_EQ(FormatSensorValue(-20.5), "-20");
    EXPECT_EQ(FormatSensorValue(3.3), "3.30");
    EXPECT_EQ(FormatSensorValue(19.999), "20.00");
    EXPECT_EQ(FormatSensorValue(-5.5), "-5.50");
    // Past the 64-bit integers (an exponential linearisation gets there) the digits go on.
    EXPECT_EQ(FormatSensorValue(9223372036854775808.0), "9223372036854775808");
    EXPECT_EQ(FormatSensorValue(1e20), "100000000000000000000");
    EXPECT_EQ(FormatSensorValue(-3e19), "-30000000000000000000");
    std::setlocale(LC_NUMERIC, saved.c_str());
}

// ---- the tests against a BMC ----

std::string Sensor(int num, int type, const std::string& name, int raw, const std::string& extra = "") {
    return "{\"num\": " + std::to_string(num) + ", \"type\": " + std::to_string(type) +
           ", \"name\": \"" + name + "\", \"raw\": " + std::to_string(raw) +
           (extra.empty() ? "" : ", " + extra) + "}";
}

std::string Sensors(const std::vector<std::string>& list) {
    std::string s = "\"sensors\": [";
    for (size_t i = 0; i < list.size(); ++i) s += (i ? ", " : "") + list[i];
    return s + "]";
}

// 63 sets one readable and settable bit for each of the six thresholds. Upper limits are 80, 90
// and 100 and lower ones 10, 8 and 5, so a reading of 40 is in range.
const std::string kThresholds =
    R"("readable": 63, "settable": 63, "thresholds": {"unr": 100, "uc": 90, "unc": 80, "lnr": 5, "lc": 8, "lnc": 10})";

// Value and State run one full sensor test against the scripted BMC and return its status and
// text; the SDR cache lives in this test's own folder.
class SensorTests : public ::testing::Test {
protected:
    jovtest::TempDir dir;
    PythonBmcPeer bmc;

    TIPMIHostRec Host() const {
        TIPMIHostRec h;
        h.Host = "127.0.0.1";
        h.Port = bmc.Port();
        h.UserName = "admin";
        h.Password = "secret";
        h.Timeout = 2000;
        h.Retries = 2;
        h.AuthAlg = 3;
        h.IntegAlg = 4;
        h.ConfAlg = 1;
        return h;
    }
    TIpmiTestEnv Env() const { return {dir.Path().string() + "/", 5000}; }
    // maximum reports the highest matched reading, otherwise the lowest. The tests below see 7
    // when in range, 8 past a critical or non-recoverable limit, 14 past a non-critical one when
    // warn is set, and 3 when nothing matched or a stage failed.
    std::pair<int, std::string> Value(uint8_t type, const std::string& part, bool warn, bool maximum) {
        uint8_t status = 0;
        std::string text;
        IpmiSensorValueTest(Host(), type, part, warn, maximum, status, text, Env());
        return {status, text};
    }
    std::pair<int, std::string> State(uint8_t type, const std::string& part, int32_t mask) {
        uint8_t status = 0;
        std::string text;
        IpmiSensorStateTest(Host(), type, part, mask, status, text, Env());
        return {status, text};
    }
};

// M 5 with R exponent -1 turns raw 91 and 89 into 45.5 and 44.5, which round half to even to 46
// and 44; 3.3 is below 20, so it keeps two decimals.
TEST_F(SensorTests, ValueModeReportsAndRounds) {
    const std::string half = R"("m": 5, "rexp": -1)";
    ASSERT_TRUE(bmc.Start(Sensors({Sensor(1, 1, "CPU1 Temp", 91, half), Sensor(2, 1, "CPU2 Temp", 89, half),
                                   Sensor(3, 2, "3.3V", 33, R"("m": 1, "rexp": -1, "base_unit": 4)")})))
        << bmc.Error();
    EXPECT_EQ(Value(1, "", false, true), std::make_pair(7, std::string("46:CPU1 Temp")));
    EXPECT_EQ(Value(1, "", false, false), std::make_pair(7, std::string("44:CPU2 Temp")));
    EXPECT_EQ(Value(1, "CPU2", false, true), std::make_pair(7, std::string("44:CPU2 Temp")));
    EXPECT_EQ(Value(2, "", false, true), std::make_pair(7, std::string("3.30:3.3V")));
    // Substring matching is case-sensitive, so "cpu1" matches nothing.
    EXPECT_EQ(Value(1, "GPU", false, true), std::make_pair(3, std::string("no matched sensors")));
    EXPECT_EQ(Value(1, "cpu1", false, true), std::make_pair(3, std::string("no matched sensors")));
}

// With maximum set, the highest reading decides: B at 101 is past UNR 100 and is above C at 95.
TEST_F(SensorTests, ValueModeThresholds) {
    ASSERT_TRUE(bmc.Start(Sensors({Sensor(1, 1, "A", 92, kThresholds), Sensor(2, 1, "B", 101, kThresholds),
                                   Sensor(3, 1, "C", 95, kThresholds), Sensor(4, 1, "D", 85, kThresholds),
                                   Sensor(5, 4, "Fan", 85, kThresholds), Sensor(6, 4, "Fan2", 50, kThresholds),
                                   // fixed thresholds that are only readable still count
                                   Sensor(7, 3, "Amps", 95,
                                          R"("readable": 63, "settable": 0, "thresholds": {"uc": 90, "unr": 200})")})))
        << bmc.Error();
    EXPECT_EQ(Value(1, "", true, true), std::make_pair(8, std::string("101:B")));   // UNR wins
    EXPECT_EQ(Value(1, "A", true, true), std::make_pair(8, std::string("92:A")));   // UC
    // 85 lies between UNC 80 and UC 90, so it is a warning (14) with warn and a plain 7 without
    // it.
    EXPECT_EQ(Value(1, "D", true, true), std::make_pair(14, std::string("85:D")));  // UNC
    EXPECT_EQ(Value(1, "D", false, true), std::make_pair(7, std::string("85:D")));  // no warnings
    // Type 4 selects the fans: Fan at 85 warns, and Fan2 at 50, the lowest, is in range.
    EXPECT_EQ(Value(4, "", true, true), std::make_pair(14, std::string("85:Fan")));
    EXPECT_EQ(Value(4, "", false, false), std::make_pair(7, std::string("50:Fan2")));
    // Amps has settable 0, yet 95 past its readable UC of 90 still gives 8.
    EXPECT_EQ(Value(3, "", true, true), std::make_pair(8, std::string("95:Amps")));
}

// States 32769 and 32771 are 0x8001 and 0x8003, so mask 1 matches Intrusion and Bay but not Lid at
// 0x8000. Each set low bit is written by name, and matching sensors are joined by CRLF.
TEST_F(SensorTests, StateMode) {
    ASSERT_TRUE(bmc.Start(Sensors({Sensor(1, 5, "Intrusion", 0, R"("compact": true, "state": 32769)"),
                                   Sensor(2, 5, "Bay", 0, R"("compact": true, "state": 32771)"),
                                   Sensor(3, 5, "Lid", 0, R"("compact": true, "state": 32768)"),
                                   Sensor(4, 0xC0, "OEM", 0, R"("compact": true, "state": 16)")})))
        << bmc.Error();
    EXPECT_EQ(State(5, "", 1), std::make_pair(8, std::string("Intrusion General Chassis intrusion\r\n"
                                                              "Bay General Chassis intrusion, Drive Bay intrusion")));
    EXPECT_EQ(State(5, "Bay", 2).first, 8);
    // No sensor has bit 0x40 set, so the result is 7 with a text ending in " ms".
    const auto quiet = State(5, "", 0x40);
    EXPECT_EQ(quiet.first, 7);
    EXPECT_TRUE(quiet.second.size() > 3 && quiet.second.ends_with(" ms")) << quiet.second;
    // An OEM type has no event names, so its state is written as four hex digits.
    EXPECT_EQ(State(0xC0, "", 0x10), std::make_pair(8, std::string("OEM 0010")));
    EXPECT_EQ(State(5, "None", 1), std::make_pair(3, std::string("no matched sensors")));
}

// A reading answer without its state byte has no state to report: the sensor is not read,
// rather than shown with a made-up "Ok".
TEST_F(SensorTests, ReadingWithoutStateBytesIsNotUsed) {
    // Two reading bytes carry no state byte, so Lid Switch and Inlet are skipped. Bay's three
    // bytes give 0x8002, which is bit 1, the drive bay.
    ASSERT_TRUE(bmc.Start(Sensors({Sensor(1, 5, "Lid Switch", 0, R"("compact": true, "reading_bytes": 2)"),
                                   Sensor(2, 5, "Bay", 0, R"("compact": true, "state": 32770, "reading_bytes": 3)"),
                                   Sensor(3, 1, "Inlet", 30, R"("reading_bytes": 2)")})))
        << bmc.Error();
    EXPECT_EQ(State(5, "Lid", 0xFFFF), std::make_pair(3, std::string("no matched sensors")));
    // The first state byte alone is enough; the second is the reserved bit BMCs set.
    EXPECT_EQ(State(5, "Bay", 0xFFFF), std::make_pair(8, std::string("Bay Drive Bay intrusion")));
    EXPECT_EQ(Value(1, "", false, true), std::make_pair(3, std::string("no matched sensors")));
}

// An exponential linearisation takes the value past the 64-bit integers.
TEST_F(SensorTests, HugeValuesKeepTheirDigits) {
    // Formula 4 is e^y, and e^46, about 9.5·10^19, is past even the largest uint64.
    ASSERT_TRUE(bmc.Start(Sensors({Sensor(1, 1, "Exp", 46, R"("linearization": 4)")}))) << bmc.Error();
    // e^46, rounded, in the digits of the double
    EXPECT_EQ(Value(1, "", false, true), std::make_pair(7, std::string("94961194206024482816:Exp")));
}

// A wrong password fails at key exchange, and the text names the session stage. The host's lock
// entry is removed even after a failure.
TEST_F(SensorTests, FailuresNameTheirStage) {
    ASSERT_TRUE(bmc.Start(Sensors({Sensor(1, 1, "T", 40, kThresholds)})));
    TIPMIHostRec h = Host();
    h.Password = "wrong";
    uint8_t status = 0;
    std::string text;
    IpmiSensorValueTest(h, 1, "", true, true, status, text, Env());
    EXPECT_EQ(status, 3);
    EXPECT_EQ(text, "Invalid key exchange code(4) (session)");
    EXPECT_EQ(HostLockTableSize(), 0u);
}

// ---- the per-host lock ----

TEST(HostLock, WaitForOneHostDoesNotHoldUpAnother) {
    // The second argument is how long a guard waits for a host that another guard holds; this
    // first guard meets no contention.
    THostLockGuard first("bmc-a", 1000);
    auto waiter = std::async(std::launch::async, [] {
        // Host names compare without regard to case, so this guard waits on the one holding bmc-a.
        THostLockGuard second("BMC-A", 30000);  // same host, other case
        return true;
    });
    // While the second waits for bmc-a, another host is granted at once.
    auto other = std::async(std::launch::async, [] {
        THostLockGuard g("bmc-b", 30000);
        return true;
    });
    // The other host is granted while the waiter is still blocked.
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    first.Release();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(HostLockTableSize(), 0u);
}

// The destructor runs during stack unwinding, so the host is freed and its entry removed; a new
// guard for the same host is then granted within its limit.
TEST(HostLock, ReleasedWhenAnExceptionLeavesTheScope) {
    try {
        THostLockGuard g("bmc-x", 1000);
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(HostLockTableSize(), 0u);
    auto again = std::async(std::launch::async, [] { THostLockGuard g("bmc-x", 30000); });
    EXPECT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// After its 10 ms wait the second guard goes on without the lock; reaching SUCCEED, rather than
// blocking, is the check.
TEST(HostLock, GoesOnAfterTheTimeLimit) {
    THostLockGuard first("bmc-slow", 1000);
    THostLockGuard second("bmc-slow", 10);  // returns although the first still holds it
    SUCCEED();
}

// Five tests on a silent BMC and five on an answering one run at the same time; only the silent
// host's tests may queue behind each other.
TEST(SensorConcurrency, SilentBmcDoesNotDelayTheAnsweringOne) {
    PythonBmcPeer good, silent;
    std::vector<std::string> list;
    for (int i = 1; i <= 7; ++i) list.push_back(Sensor(i, 1, "T" + std::to_string(i), 40, kThresholds));
    ASSERT_TRUE(good.Start(Sensors(list))) << good.Error();
    ASSERT_TRUE(silent.Start(R"("faults": ["silent"])")) << silent.Error();
    jovtest::TempDir dir;
    const TIpmiTestEnv env{dir.Path().string() + "/", 60000};

    auto host = [](uint16_t port, const std::string& name, int32_t timeout) {
        TIPMIHostRec h;
        h.Host = name;
        h.Port = port;
        h.UserName = "admin";
        h.Password = "secret";
        h.Timeout = timeout;
        h.Retries = 1;
        h.AuthAlg = 3;
        h.IntegAlg = 4;
        h.ConfAlg = 1;
        return h;
    };
    // The silent BMC is reached as "localhost", so it has a lock entry of its own; each of
    // its tests holds that lock for its whole time limit.
    const TIPMIHostRec silentHost = host(silent.Port(), "localhost", 1500);
    const TIPMIHostRec goodHost = host(good.Port(), "127.0.0.1", 5000);

    std::atomic<int> silentDone{0};
    std::mutex m;
    std::vector<std::pair<int, std::string>> goodResults;
    std::vector<int> silentDoneWhenGoodFinished;
    std::vector<std::thread> threads;
    for (int i = 0; i < 5; ++i) {
        threads.emplace_back([&] {
            uint8_t status = 0;
            std::string text;
            IpmiSensorValueTest(silentHost, 1, "", true, true, status, text, env);
            ++silentDone;
        });
    }
    // Gives the silent tests time to take the localhost lock and queue on it before the answering
    // tests start.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the silent ones queue
    for (int i = 0; i < 5; ++i) {
        threads.emplace_back([&] {
            uint8_t status = 0;
            std::string text;
            IpmiSensorValueTest(goodHost, 1, "", true, true, status, text, env);
            std::lock_guard<std::mutex> g(m);
            goodResults.emplace_back(status, text);
            // The mutex keeps both vectors paired; silentDone is the number of silent tests that
            // had ended when this one finished.
            silentDoneWhenGoodFinished.push_back(silentDone.load());
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(goodResults.size(), 5u);
    // All seven sensors read 40, and the report names T1, the first of the equal readings.
    for (const auto& r : goodResults) EXPECT_EQ(r, std::make_pair(7, std::string("40:T1")));
    // Five silent tests in a row take at least 7.5 s; the answering BMC's tests were all done
    // before the last of them ended.
    for (int done : silentDoneWhenGoodFinished) EXPECT_LT(done, 5);
    EXPECT_EQ(silentDone.load(), 5);
    EXPECT_EQ(HostLockTableSize(), 0u);
}

}  // namespace
}  // namespace jov
