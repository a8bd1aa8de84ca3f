// The SMTP, RADIUS and NTP tests' parameter lines, gates and reply texts, with the probes
// and the clock put in by the test (the probes meet real servers in tests/probes).
#include "requests/net/smtp_radius_ntp.h"

#include <gtest/gtest.h>

#include <string>

#include "base/stamp.h"
#include "config/config.h"
#include "requests/registry.h"

namespace jov {
namespace {


class SmtpRadiusNtpTest : public ::testing::Test {
protected:
    void SetUp() override {
        TAgentConfig config;
        config.EnabledTests.fill(true);
        SetConfig(config);
        // Each reading of the clock is 40 ms after the one before.
        env_.Now = [this] { return EncodeDate(2026, 3, 4) + (clockMs_ += 40) / kMSecsPerDay; };
        env_.Smtp = [this](const std::string& host, uint16_t port, int32_t ms,
                           const std::string& address) {
            // The arguments are joined with '|' so a test can compare one string. seen_ stays
            // empty whenever a handler refuses before it calls the probe.
            seen_ = host + "|" + std::to_string(port) + "|" + std::to_string(ms) + "|" + address;
            return result_;
        };
        env_.Radius = [this](const std::string& host, uint16_t port, int32_t sec,
                             const std::string& user, const std::string& password,
                             const std::string& secret, std::string& text) {
            seen_ = host + "|" + std::to_string(port) + "|" + std::to_string(sec) + "|" + user +
                    "|" + password + "|" + secret;
            // The RADIUS and SNTP probes hand their text back through the out-parameter, which
            // each test sets through text_.
            text = text_;
            return result_;
        };
        env_.Sntp = [this](const std::string& host, uint16_t port, int32_t sec, int32_t tries,
                           TDateTime& time, std::string& text) {
            seen_ = host + "|" + std::to_string(port) + "|" + std::to_string(sec) + "|" +
                    std::to_string(tries);
            // The time is written whatever result_ is, so the NTP test can check that a failed
            // query still reports a zero server time.
            time = serverTime_;
            text = text_;
            return result_;
        };
    }
    // The config is global, so the defaults are restored for the tests that run after this one.
    void TearDown() override { SetConfig(TAgentConfig{}); }

    // Calls the three handlers directly with the fixture's env_ rather than through
    // RunTestHandler. A name other than the three leaves the reply empty.
    std::string Run(const std::string& test, const std::string& params, TTestHostRec& rec) {
        std::string reply;
        if (test == "SMTP") RunTestSMTP(reply, params, rec, env_);
        if (test == "RADIUS") RunTestRADIUS(reply, params, rec, env_);
        if (test == "NTP") RunTestNTP(reply, params, rec, env_);
        return reply;
    }

    // Carries the clock and the three probe lambdas set in SetUp.
    TServiceProbeEnv env_;
    double clockMs_ = 0;
    // The code every probe returns, set by each test before Run.
    int32_t result_ = 0;
    std::string text_;
    TDateTime serverTime_ = 0;
    std::string seen_;
};

// Each request line here is well formed, so only the switches can refuse it. RunTestHandler still
// returns true because the name is known, yet it replies 600 and leaves rec untouched.
TEST_F(SmtpRadiusNtpTest, SwitchedOffTestsAreRefusedUntouched) {
    TAgentConfig config = GetConfig();
    for (TestSwitch s : {TestSwitch::SMTP, TestSwitch::RADIUS, TestSwitch::NTP})
        config.EnabledTests[static_cast<size_t>(s)] = false;
    SetConfig(config);
    for (const char* name : {"TEST-SMTP", "TEST-RADIUS", "TEST-NTP"}) {
        TTestHostRec rec;
        std::string reply;
        EXPECT_TRUE(RunTestHandler(name, reply, "127.0.0.1\n25\n1000\n1\nb\nc", rec));
        EXPECT_EQ(reply, "600\noperation is not allowed") << name;
        EXPECT_EQ(rec.HostIP, 0u);
        EXPECT_EQ(rec.Host, "");
    }
}

// Every case must fail at parsing: it replies 501, calls no probe (seen_ empty) and resolves no
// address (HostIP 0). The length cases go one byte over each limit, so 254 bytes of user name is
// one too many for 253.
TEST_F(SmtpRadiusNtpTest, BadParameterLines) {
    struct Case {
        const char* test;
        std::string params;
        const char* reply;
    } cases[] = {
        {"SMTP", "", "501\nWrong parameter"},
        {"SMTP", "\n25\n1000", "501\nWrong parameter"},
        {"SMTP", "mail\nx\n1000", "501\nWrong parameter"},
        {"SMTP", "mail\n65536\n1000", "501\nWrong parameter"},  // low 16 bits: 0
        {"SMTP", "mail\n25\n0", "501\nWrong parameter"},
        {"SMTP", "mail\n25\n1000\na@b\rRSET", "501\nWrong parameter"},
        {"RADIUS", "radius\n1812\n0\nu\np\ns", "501\nWrong parameter"},
        {"RADIUS", "radius\n0\n1\nu\np\ns", "501\nWrong parameter"},
        {"RADIUS", "\n1812\n1\nu\np\ns", "501\nWrong parameter"},
        {"RADIUS", "radius\n1812\n1\n" + std::string(254, 'u') + "\np\ns",
         "501\nUser name longer than 253 bytes"},
        {"RADIUS", "radius\n1812\n1\nu\n" + std::string(129, 'p') + "\ns",
         "501\nPassword longer than 128 bytes"},
        {"RADIUS", "radius\n1812\n1\nu\np\n" + std::string(114, 's'),
         "501\nShared secret longer than 113 bytes"},
        {"NTP", "time\n123\n0\n1", "501\nWrong parameter"},
        {"NTP", "time\n123\n1\n0", "501\nWrong parameter"},
        {"NTP", "time\n123\n1", "501\nWrong parameter"},
    };
    // Each case gets a fresh rec, while seen_ is shared; it stays empty only if no case reaches a
    // probe.
    for (const auto& c : cases) {
        TTestHostRec rec;
        EXPECT_EQ(Run(c.test, c.params, rec), c.reply) << c.test << ": " << c.params;
        EXPECT_EQ(rec.HostIP, 0u);
        EXPECT_EQ(seen_, "");
    }
}

// Port 65561 is 65536 + 25, so only its low 16 bits reach the probe as 25. The spaces around the
// host and the address are trimmed before the probe sees them.
TEST_F(SmtpRadiusNtpTest, SmtpRepliesTheResultCode) {
    for (int32_t r : {1, 2, 3, 4, 7, 8}) {
        result_ = r;
        TTestHostRec rec;
        EXPECT_EQ(Run("SMTP", " 127.0.0.1 \n65561\n1500\n user@example.org ", rec),
                  "200\n" + std::to_string(r) + "\n40");
        EXPECT_EQ(seen_, "127.0.0.1|25|1500|user@example.org");
        EXPECT_EQ(rec.Host, "127.0.0.1");
        EXPECT_EQ(rec.HostIP, jovtest::kLoopbackIPv4);
        // Of these codes, only 1, 7 and 8 mark the host alive.
        EXPECT_EQ(rec.Alive, r == 1 || r == 7 || r == 8) << r;
    }
}

// The reply is the probe's code, its text and the elapsed time. A CR LF in the text goes out as
// %0D%0A, so the reply keeps one value per line.
TEST_F(SmtpRadiusNtpTest, RadiusRepliesCodeAndText) {
    struct Case {
        int32_t result;
        const char* text;
        const char* reply;
        bool alive;
    } cases[] = {
        {2, "", "200\n2\n\n40", true},
        {-201, "incorrect reply packet", "200\n-201\nincorrect reply packet\n40", true},
        {0, "Timeout", "200\n0\nTimeout\n40", false},
        {-5, "Connection\r\nrefused", "200\n-5\nConnection%0D%0Arefused\n40", true},
    };
    for (const auto& c : cases) {
        result_ = c.result;
        text_ = c.text;
        TTestHostRec rec;
        // A password with a space in it reaches the probe whole.
        EXPECT_EQ(Run("RADIUS", "127.0.0.1\n1812\n3\nalice\nwonder land\nsecret", rec), c.reply);
        EXPECT_EQ(seen_, "127.0.0.1|1812|3|alice|wonder land|secret");
        EXPECT_EQ(rec.HostIP, jovtest::kLoopbackIPv4);
        EXPECT_EQ(rec.Alive, c.alive) << c.result;
    }
}

// Code 48 counts as an answer. The reply is the code, the elapsed time, the local clock's first
// reading and the server's time, each time written as 14 digits: day, month, year, hours, minutes,
// seconds.
TEST_F(SmtpRadiusNtpTest, NtpRepliesBothTimes) {
    serverTime_ = 45292.0 + 0.5;  // 1 January 2024, 12:00 UTC
    result_ = 48;
    TTestHostRec rec;
    // The clock is read before the query (40 ms) and after it (80 ms).
    EXPECT_EQ(Run("NTP", "127.0.0.1\n123\n2\n3", rec),
              "200\n48\n40\n04032026000000\n01012024120000");
    EXPECT_EQ(seen_, "127.0.0.1|123|2|3");
    EXPECT_TRUE(rec.Alive);

    // No accepted answer: the server's time is 0 whatever the probe left.
    for (int32_t r : {0, -100, -101, -2}) {
        result_ = r;
        TTestHostRec failed;
        const std::string reply = Run("NTP", "127.0.0.1\n123\n2\n3", failed);
        // Only the code and the tail are compared, because the elapsed time and the local time in
        // between do not change with the code.
        EXPECT_EQ(reply.substr(0, 4 + std::to_string(r).size()), "200\n" + std::to_string(r));
        // The last field is the zero TDateTime in the same 14-digit layout, although serverTime_
        // still holds the time set above.
        EXPECT_EQ(reply.substr(reply.size() - 15), "\n30121899000000") << reply;
        EXPECT_FALSE(failed.Alive);
        EXPECT_EQ(failed.HostIP, jovtest::kLoopbackIPv4);
    }
}

}  // namespace
}  // namespace jov
