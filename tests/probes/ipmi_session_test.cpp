// RMCP+ sessions against two independent BMCs: OpenIPMI's ipmi_sim (with ipmitool as the
// reference client) and the scripted Python BMC for what ipmi_sim does not offer.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "probes/ipmi/ipmi_client.h"
#include "probes/ipmi_peers.h"
#include "support/run_program.h"

namespace jov {
namespace {

using jovtest::IpmiSimPeer;
using jovtest::PythonBmcPeer;
using jovtest::SimSensor;

// Builds a client that is not yet open, with the given authentication, integrity and
// confidentiality numbers. timeoutMs goes into Timeout and is shortened by tests that expect
// silence.
std::unique_ptr<TIPMIClass> Client(uint16_t port, const std::string& password, uint8_t auth,
                                   uint8_t integ, uint8_t conf, int32_t timeoutMs = 2000) {
    auto c = std::make_unique<TIPMIClass>("127.0.0.1", "admin", password, port, 4, auth, integ, conf);
    c->Timeout = timeoutMs;
    c->Retries = 2;
    return c;
}

// Uses the same six threshold values as the scripted BMC's sensor JSON.
SimSensor CpuTemp() {
    SimSensor s;
    s.Number = 1;
    s.Type = 1;
    s.Name = "CPU Temp";
    s.Raw = 46;
    const uint8_t th[6] = {100, 90, 80, 5, 8, 10};
    std::copy(std::begin(th), std::end(th), s.Thresholds);
    return s;
}

// This ipmi_sim crashes on Get Chassis Status and on sessions without encryption (with
// ipmitool too), so against it the session, device id and sensors are checked; the scripted
// BMC covers the rest.
TEST(IpmiSimSession, OpensReadsDeviceIdAndCloses) {
    IpmiSimPeer sim;
    ASSERT_TRUE(sim.Start({CpuTemp()})) << sim.Error();
    auto c = Client(sim.Port(), "secret", 1, 1, 1);
    ASSERT_TRUE(c->OpenSession()) << c->ErrorText;
    EXPECT_EQ(c->ErrorText, "");
    // 0x1291 is the manufacturer number that ipmi_sim reports, and a GUID is 16 bytes.
    EXPECT_EQ(c->Manufacturer(), 0x1291);
    EXPECT_EQ(c->BmcGuid().size(), 16u);
    EXPECT_TRUE(c->CloseSession()) << c->ErrorText;
    EXPECT_FALSE(c->SessionIsOpen());
}

TEST(IpmiSimSession, WrongPasswordIsRefusedAtKeyExchange) {
    IpmiSimPeer sim;
    ASSERT_TRUE(sim.Start({CpuTemp()})) << sim.Error();
    auto c = Client(sim.Port(), "wrong", 1, 1, 1);
    EXPECT_FALSE(c->OpenSession());
    // ipmi_sim may refuse the wrong password either with a bad key exchange code or with an error
    // status in its RAKP answer, so either text passes.
    EXPECT_TRUE(c->ErrorText == "Invalid key exchange code(2)" ||
                c->ErrorText.find("Host error (RAKP") != std::string::npos)
        << c->ErrorText;
    EXPECT_FALSE(c->SessionIsOpen());
}

TEST(IpmiSimSession, SensorReadingMatchesIpmitool) {
    IpmiSimPeer sim;
    SimSensor volts;
    volts.Number = 2;
    volts.Type = 2;
    volts.Name = "12V";
    // Raw 200 with M 6 and R exponent -2 reads 200·6·0.01 = 12 V.
    volts.Raw = 200;
    volts.M = 6;
    volts.RExp = -2;
    volts.BaseUnit = 4;
    ASSERT_TRUE(sim.Start({CpuTemp(), volts})) << sim.Error();
    auto c = Client(sim.Port(), "secret", 1, 1, 1);
    ASSERT_TRUE(c->OpenSession()) << c->ErrorText;
    std::string info;
    ASSERT_TRUE(c->GetSdrInfo(info)) << c->ErrorText;
    ASSERT_TRUE(c->ReadSdrRepository(0)) << c->ErrorText;
    ASSERT_EQ(c->RecordCount(), 2);

    jov::testing::RunOptions opt;
    opt.TimeoutMs = 30000;
    // ipmitool with cipher suite 3 uses the same SHA-1 authentication, SHA-1-96 integrity and
    // AES-128 encryption as the client's 1/1/1, and serves as the reference for name, value and
    // unit.
    const auto ref = jov::testing::RunProgram(
        "/usr/bin/ipmitool",
        {"-I", "lanplus", "-H", "127.0.0.1", "-p", std::to_string(sim.Port()), "-U", "admin", "-P",
         "secret", "-C", "3", "sensor"},
        opt);
    ASSERT_EQ(ref.ExitCode, 0) << ref.Out;
    for (int i = 0; i < 2; ++i) {
        double v = 0;
        std::string name, type, unit;
        ASSERT_TRUE(c->ReadSensor(i, v, name, type, unit)) << c->ErrorText;
        char expect[64];
        // Rebuilds a row of ipmitool's sensor table, with the name padded to 16, the value at
        // three decimals padded to 10, then the unit; finding it in the output shows both sides
        // decoded the record alike.
        std::snprintf(expect, sizeof expect, "%-16s | %-10.3f | %-10s", name.c_str(), v, unit.c_str());
        EXPECT_NE(ref.Out.find(expect), std::string::npos) << expect << "\n" << ref.Out;
    }
}

// ---- the scripted BMC ----

constexpr const char* kSensorsJson =
    R"("sensors": [{"num": 1, "type": 1, "name": "CPU Temp", "raw": 46, "readable": 63,
        "settable": 63, "thresholds": {"unr": 100, "uc": 90, "unc": 80, "lnr": 5, "lc": 8, "lnc": 10}}])";

TEST(ScriptedBmcSession, Sha256SuitesWithAndWithoutEncryption) {
    PythonBmcPeer bmc;
    ASSERT_TRUE(bmc.Start(kSensorsJson)) << bmc.Error();
    struct Suite {
        uint8_t auth, integ, conf;
    };
    // Covers SHA-256 authentication alone, then with SHA-256 integrity, then with AES encryption
    // added, and finally the SHA-1 suite.
    for (Suite s : {Suite{3, 0, 0}, Suite{3, 4, 0}, Suite{3, 4, 1}, Suite{1, 1, 1}}) {
        SCOPED_TRACE(::testing::Message() << int(s.auth) << "/" << int(s.integ) << "/" << int(s.conf));
        auto c = Client(bmc.Port(), "secret", s.auth, s.integ, s.conf);
        ASSERT_TRUE(c->OpenSession()) << c->ErrorText << bmc.Output();
        std::array<uint8_t, 12> status{};
        ASSERT_TRUE(c->GetChassisStatus(status)) << c->ErrorText;
        // 0x21 0x10 0x01 0x00: power on, restore policy 1, last event 0x10, intrusion.
        EXPECT_EQ(status[0], 1);
        EXPECT_EQ(status[5], 1);
        EXPECT_EQ(status[6], 0x10);
        EXPECT_EQ(status[7], 1);
        EXPECT_TRUE(c->CloseSession()) << c->ErrorText;
    }
}

TEST(ScriptedBmcSession, RefusalsAndFailures) {
    struct Case {
        const char* name;
        std::string json;
        std::string password;
        uint8_t auth, integ, conf;
        std::string error;
    };
    // A wrong password fails with code 4 under SHA-256 and code 2 under SHA-1; unsupported
    // combinations are named by their three numbers.
    const Case cases[] = {
        {"wrong password", "", "wrong", 3, 4, 1, "Invalid key exchange code(4)"},
        {"wrong password sha1", "", "wrong", 1, 1, 0, "Invalid key exchange code(2)"},
        {"md5 integrity offered", R"("offer": [1, 2, 0])", "secret", 1, 1, 0,
         "Such auth/integrity/confideality mode not implemented (1/2/0)"},
        {"unsupported request", "", "secret", 2, 1, 0, "Such ciphermode mode not implemented (2/1/0)"},
        {"no auth with integrity", "", "secret", 0, 1, 0,
         "Such ciphermode mode not implemented (0/1/0)"},
        {"short key exchange code", R"("faults": ["short_rakp2_code"])", "secret", 1, 1, 0,
         "Invalid key exchange code(2a) 10"},
        {"silent", R"("faults": ["silent"])", "secret", 1, 1, 0, "Cannot read data"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        PythonBmcPeer bmc;
        ASSERT_TRUE(bmc.Start(k.json, k.password == "wrong" ? "secret" : "secret")) << bmc.Error();
        // 300 ms keeps the silent case short, and every case must leave no session open.
        auto c = Client(bmc.Port(), k.password, k.auth, k.integ, k.conf, 300);
        EXPECT_FALSE(c->OpenSession());
        EXPECT_EQ(c->ErrorText, k.error);
        EXPECT_FALSE(c->SessionIsOpen());
    }
}

TEST(ScriptedBmcSession, LateDuplicatedAndShortAnswersAreSkipped) {
    // A stale answer, a repeated answer and a short answer must each be skipped while the client
    // waits for the reply that matches.
    for (const char* fault : {"stale_first", "duplicate", "short_first"}) {
        SCOPED_TRACE(fault);
        PythonBmcPeer bmc;
        ASSERT_TRUE(bmc.Start(std::string(kSensorsJson) + R"(, "faults": [")" + fault + R"("])"))
            << bmc.Error();
        auto c = Client(bmc.Port(), "secret", 3, 4, 1);
        ASSERT_TRUE(c->OpenSession()) << c->ErrorText;
        std::string info;
        ASSERT_TRUE(c->GetSdrInfo(info)) << c->ErrorText;
        ASSERT_TRUE(c->ReadSdrRepository(0)) << c->ErrorText;
        ASSERT_EQ(c->RecordCount(), 1);
        // Three rounds check that later requests still get their own answers after the fault.
        for (int round = 0; round < 3; ++round) {
            double v = 0;
            std::string name, type, unit;
            ASSERT_TRUE(c->ReadSensor(0, v, name, type, unit)) << c->ErrorText;
            // 46 is the raw value itself, since the sensor JSON sets no factors.
            EXPECT_EQ(v, 46);
            EXPECT_EQ(name, "CPU Temp");
            EXPECT_EQ(unit, "degrees C");
        }
    }
}

TEST(ScriptedBmcSession, ChassisStatusNeedsItsThreeBytes) {
    PythonBmcPeer bmc;
    ASSERT_TRUE(bmc.Start(R"("faults": ["short_chassis"])")) << bmc.Error();
    auto c = Client(bmc.Port(), "secret", 1, 1, 0);
    ASSERT_TRUE(c->OpenSession()) << c->ErrorText;
    std::array<uint8_t, 12> status{};
    // The short_chassis answer is under three bytes, so the call fails with this text.
    EXPECT_FALSE(c->GetChassisStatus(status));
    EXPECT_EQ(c->ErrorText, "Not enough data received");

    PythonBmcPeer three;
    ASSERT_TRUE(three.Start(R"("chassis": [1, 0, 0])")) << three.Error();
    auto d = Client(three.Port(), "secret", 1, 1, 0);
    ASSERT_TRUE(d->OpenSession()) << d->ErrorText;
    // Exactly three bytes are enough, and status[11], a byte past them, stays zero.
    ASSERT_TRUE(d->GetChassisStatus(status)) << d->ErrorText;
    EXPECT_EQ(status[0], 1);
    EXPECT_EQ(status[11], 0);
}

TEST(RmcpPing, PresencePongFromBothPeers) {
    PythonBmcPeer bmc;
    ASSERT_TRUE(bmc.Start("")) << bmc.Error();
    // 1 means a presence pong came back; the silent peer gives 0 once the 500 ms wait ends.
    EXPECT_EQ(RmcpPresencePing("127.0.0.1", bmc.Port(), 500), 1);
    PythonBmcPeer silent;
    ASSERT_TRUE(silent.Start(R"("faults": ["silent"])")) << silent.Error();
    EXPECT_EQ(RmcpPresencePing("127.0.0.1", silent.Port(), 500), 0);
}

}  // namespace
}  // namespace jov
