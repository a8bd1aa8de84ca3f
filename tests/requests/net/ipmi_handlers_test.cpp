// The RMCP ping and IPMI request handlers called directly: parameter lines, gates, the ping
// statistics with a counted clock, and the reply shapes against the scripted BMC.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <deque>

#include "config/config.h"
#include "probes/ipmi_peers.h"
#include "requests/net/ipmi_handlers.h"
#include "requests/registry.h"

namespace jov {
namespace {

using ::testing::MatchesRegex;

// Every test switch is turned on in SetUp, and a default config is put back in TearDown, so a
// switch one test turns off does not carry into the next.
class IpmiHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        TAgentConfig config;
        config.EnabledTests.fill(true);
        SetConfig(config);
    }
    void TearDown() override { SetConfig(TAgentConfig{}); }

    // Reads the current config, flips one switch and writes the whole config back.
    void Switch(TestSwitch s, bool on) {
        TAgentConfig config = GetConfig();
        config.EnabledTests[static_cast<size_t>(s)] = on;
        SetConfig(config);
    }

    // A ping series whose answers and round trips are given in order; it runs through the
    // series routine of TEST-Ping, which hands the RMCP exchange the resolved address with
    // the port in it.
    std::string Ping(const std::string& params, std::deque<std::pair<int, int64_t>> answers,
                     TTestHostRec& rec, std::vector<int32_t>* sleeps = nullptr) {
        // The fake clock starts at 1000 and moves only when an answer is taken, by that answer's
        // ms, so each measured round trip equals the scripted figure.
        int64_t now = 1000;
        TPingEnv env;
        env.Tick = [&] { return now; };
        env.RmcpPing = [&](const TSockAddr& address, int32_t timeout) {
            EXPECT_EQ(SockAddrToText(address), "127.0.0.1");
            EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&address.Addr)->sin_port), 623);
            EXPECT_EQ(timeout, 100);
            // Once the scripted answers run out, every further try counts as lost.
            if (answers.empty()) return false;
            auto [result, ms] = answers.front();
            answers.pop_front();
            now += ms;
            // Only a result of 1 counts as a pong; 0 and other values such as -4 count as lost,
            // though the clock still moves by their ms.
            return result == 1;
        };
        // Records each pause between tries instead of waiting.
        env.Sleep = [&](int32_t ms) {
            if (sleeps) sleeps->push_back(ms);
        };
        std::string reply;
        RunTestIpmiPing(reply, params, rec, env);
        return reply;
    }

    // Temporary directory, passed with a trailing slash as the first member of RunTestIpmi's
    // settings, beside 5000.
    jovtest::TempDir dir;
    std::string Ipmi(const std::string& params, TTestHostRec& rec) {
        std::string reply;
        RunTestIpmi(reply, params, rec, {dir.Path().string() + "/", 5000});
        return reply;
    }
};

// Traces, for example: "all answered" gets round trips 10, 12, 11, 13 and 14, giving min 10, max
// 14 and mean 60 / 5 = 12. In "too slow is lost", 101 ms is over the 100 ms timeout, so that pong
// is lost. Stop mode 2 ends after the first answer, here on try 2, and stop mode 3 ends at the
// first loss, also on try 2.
TEST_F(IpmiHandlers, PingSeriesStatistics) {
    struct Case {
        const char* name;
        std::string stop;
        int count;
        std::deque<std::pair<int, int64_t>> answers;
        std::string reply;
        bool alive;
    };
    const Case cases[] = {
        {"all answered", "1", 5, {{1, 10}, {1, 12}, {1, 11}, {1, 13}, {1, 14}}, "200\n5\n5\n10\n14\n12\n2", true},
        {"one of four", "1", 4, {{1, 20}, {0, 100}, {0, 100}, {0, 100}}, "200\n4\n1\n20\n20\n20\n150", true},
        {"none of one", "1", 1, {{0, 100}}, "200\n1\n0\n0\n0\n0\n-1", false},
        {"too slow is lost", "1", 2, {{1, 101}, {1, 50}}, "200\n2\n1\n50\n50\n50\n150", true},
        {"not a pong", "1", 1, {{0, 5}}, "200\n1\n0\n0\n0\n0\n-1", false},
        {"stop at first answer", "2", 5, {{0, 100}, {1, 7}, {1, 7}}, "200\n2\n1\n7\n7\n7\n150", true},
        {"stop at first loss", "3", 5, {{1, 7}, {-4, 1}, {1, 7}}, "200\n2\n1\n7\n7\n7\n150", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TTestHostRec rec;
        std::vector<int32_t> sleeps;
        EXPECT_EQ(Ping(k.stop + "\n127.0.0.1\n623\n100\n" + std::to_string(k.count) + "\n90",
                       k.answers, rec, &sleeps),
                  k.reply);
        EXPECT_EQ(rec.Alive, k.alive);
        EXPECT_EQ(rec.HostIP, 0x7F000001u);
        // Every pause between tries uses the interval line, 90.
        for (int32_t s : sleeps) EXPECT_EQ(s, 90);
    }
}

TEST_F(IpmiHandlers, PingParametersAndGate) {
    TTestHostRec rec;
    // Five lines without the interval line are refused.
    EXPECT_EQ(Ping("1\n127.0.0.1\n623\n100\n2", {}, rec), "501\nWrong parameter");
    EXPECT_EQ(Ping("1\n127.0.0.1\nport\n100\n2\n90", {}, rec), "501\nWrong parameter");
    // An empty host and a name that does not resolve both give "unknown host", and HostIP stays 0.
    EXPECT_EQ(Ping("1\n\n623\n100\n2\n90", {}, rec), "301\nunknown host");
    EXPECT_EQ(Ping("1\nno-such-host.invalid\n623\n100\n2\n90", {}, rec), "301\nunknown host");
    EXPECT_EQ(rec.HostIP, 0u);
    // 66159 is 65536 + 623; the port keeps only its low 16 bits, so the fake's check for 623 still
    // holds.
    EXPECT_EQ(Ping("1\n127.0.0.1\n66159\n100\n1\n90", {{1, 3}}, rec), "200\n1\n1\n3\n3\n3\n-1");
    // The request table gates the ping before its handler runs.
    Switch(TestSwitch::RmcpPing, false);
    TTestHostRec off;
    std::string reply;
    ASSERT_TRUE(RunTestHandler("TEST-ipmiPing", reply, "1\n127.0.0.1\n623\n100\n1\n90", off));
    EXPECT_EQ(reply, "600\noperation is not allowed");
    EXPECT_EQ(off.HostIP, 0u);
}

// Common tail: sensor type 1, an empty name part, flags 1 and 1, and state mask 0.
const std::string kTail = "\n1\n\n1\n1\n0";  // sensor type, name part, flags, state mask

// Same layout as the end-to-end helper, but with the three algorithm numbers as integers and a
// default timeout of 1000.
std::string IpmiParams(int mode, uint16_t port, const std::string& password, int auth, int integ,
                       int conf, int timeout = 1000) {
    return std::to_string(mode) + "\n127.0.0.1\n" + std::to_string(port) + "\nadmin\n" + password +
           "\n" + std::to_string(timeout) + "\n2\n4\n" + std::to_string(auth) + "\n" +
           std::to_string(integ) + "\n" + std::to_string(conf) + kTail;
}

TEST_F(IpmiHandlers, IpmiModesParametersAndGate) {
    TTestHostRec rec;
    EXPECT_EQ(Ipmi("x\n127.0.0.1", rec), "501\nWrong test mode");
    EXPECT_EQ(Ipmi("3\n127.0.0.1", rec), "501\nUnknown test mode");
    // The first 30 characters stop just after the line "2", so every line after it is missing.
    EXPECT_EQ(Ipmi(IpmiParams(0, 623, "p", 1, 1, 1).substr(0, 30), rec), "501\nWrong parameter");
    std::string badPort = IpmiParams(0, 623, "p", 1, 1, 1);
    // Puts non-numeric text in place of the port.
    badPort.replace(badPort.find("623"), 3, "six");
    EXPECT_EQ(Ipmi(badPort, rec), "501\nWrong parameter");
    Switch(TestSwitch::IPMIHealth, false);
    // With the IPMI switch off, an unknown mode is still reported first, and a valid request is
    // refused by the gate without HostIP being set.
    EXPECT_EQ(Ipmi("3\n127.0.0.1", rec), "501\nUnknown test mode");
    EXPECT_EQ(Ipmi(IpmiParams(0, 623, "p", 1, 1, 1), rec), "600\ntest is not allowed");
    EXPECT_EQ(rec.HostIP, 0u);
}

// Chassis [3, 0, 5, 0] gives the flag string traced in the comment below.
TEST_F(IpmiHandlers, IpmiRepliesAgainstTheScriptedBmc) {
    jovtest::PythonBmcPeer bmc;
    ASSERT_TRUE(bmc.Start(
        R"("chassis": [3, 0, 5, 0], "sensors": [{"num": 1, "type": 1, "name": "Inlet", "raw": 25}])"))
        << bmc.Error();
    TTestHostRec rec;
    // power on + overload; intrusion + drive fault
    EXPECT_THAT(Ipmi(IpmiParams(0, bmc.Port(), "secret", 3, 4, 1), rec),
                MatchesRegex("200\n[0-9]+\n110001010"));
    EXPECT_TRUE(rec.Alive);
    EXPECT_EQ(rec.HostIP, 0x7F000001u);

    TTestHostRec values;
    EXPECT_THAT(Ipmi(IpmiParams(1, bmc.Port(), "secret", 1, 1, 0), values),
                MatchesRegex("200\n[0-9]+\n7\n25:Inlet"));
    // A mode 1 run leaves Alive false here, while the mode 0 run above set it true.
    EXPECT_FALSE(values.Alive);

    TTestHostRec wrong;
    // A failed key exchange still leaves the resolved address in HostIP, but not Alive.
    EXPECT_EQ(Ipmi(IpmiParams(0, bmc.Port(), "wrong", 3, 4, 1), wrong),
              "301\nInvalid key exchange code(4)");
    EXPECT_FALSE(wrong.Alive);
    EXPECT_EQ(wrong.HostIP, 0x7F000001u);

    TTestHostRec refused;
    EXPECT_EQ(Ipmi(IpmiParams(0, bmc.Port(), "secret", 2, 1, 1), refused),
              "301\nSuch ciphermode mode not implemented (2/1/1)");
}

// A chassis status that fails after the session opened still closes the session.
TEST_F(IpmiHandlers, FailedChassisStatusClosesTheSession) {
    // short_chassis makes the peer send a chassis reply that is too short; the peer's log must
    // then show the command the handler sends when it closes the session.
    jovtest::PythonBmcPeer bmc;
    ASSERT_TRUE(bmc.Start(R"("faults": ["short_chassis"])")) << bmc.Error();
    TTestHostRec rec;
    EXPECT_EQ(Ipmi(IpmiParams(0, bmc.Port(), "secret", 3, 4, 1), rec),
              "301\nNot enough data received");
    EXPECT_FALSE(rec.Alive);
    EXPECT_NE(bmc.Log().find("cmd 06 3c"), std::string::npos) << bmc.Log();
}

TEST_F(IpmiHandlers, EmptyPasswordOpensWithoutAuthentication) {
    jovtest::PythonBmcPeer bmc;
    ASSERT_TRUE(bmc.Start("", "")) << bmc.Error();
    TTestHostRec rec;
    // Integrity and confidentiality must then be 0 as well, or the set is refused.
    EXPECT_EQ(Ipmi(IpmiParams(0, bmc.Port(), "", 1, 1, 1), rec),
              "301\nSuch ciphermode mode not implemented (0/1/1)");
    // With 1/0/0 the session opens; only the nine-flag shape is checked, because the default
    // chassis state is not fixed here.
    EXPECT_THAT(Ipmi(IpmiParams(0, bmc.Port(), "", 1, 0, 0), rec), MatchesRegex("200\n[0-9]+\n[01]{9}"));
}

}  // namespace
}  // namespace jov
