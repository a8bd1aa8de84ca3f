// The ping and traceroute tests called directly: their statistics, series rules and timing
// with an injected clock and scripted answers, their parameter lines and refusals, and a
// real series and trace on loopback in a namespace of the test.
#include "requests/net/ping_handlers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "config/config.h"
#include "probes/icmp.h"
#include "requests/registry.h"
#include "support/netns.h"

namespace jov {
namespace {

// Fixture for handler tests: SetUp switches every test kind on in the shared config, so that no
// call is refused with 600 unless the test turns a switch off itself.
class PingHandlersTest : public ::testing::Test {
protected:
    void SetUp() override {
        TAgentConfig config;
        config.EnabledTests.fill(true);
        SetConfig(config);
    }
    // Restores a default-constructed config so that switches turned off here, as in
    // ParameterLinesAndRefusals, do not carry into later tests.
    void TearDown() override { SetConfig(TAgentConfig{}); }
};

// The reply lines are 200, sent, received, min, max, mean and a last value. Traced through the
// cases, the last value is the sample standard deviation when two or more answered, for example
// {10..14} gives sqrt(10/4)≈1.58, rounded to 2. Otherwise it is 1.5 × timeout when two or more
// were sent, and -1 when fewer than two were sent.
TEST(PingStatistics, WorkedExamples) {
    // times holds only the answered round trips, so received equals times.size(), and sent minus
    // that count is the loss.
    struct Case {
        const char* what;
        std::vector<int32_t> times;
        int32_t sent, timeout;
        std::string reply;
    } cases[] = {
        {"five answered", {10, 12, 11, 13, 14}, 5, 1000, "200\n5\n5\n10\n14\n12\n2"},
        {"one of four", {20}, 4, 1000, "200\n4\n1\n20\n20\n20\n1500"},
        {"none of one", {}, 1, 1000, "200\n1\n0\n0\n0\n0\n-1"},
        {"none sent", {}, 0, 1000, "200\n0\n0\n0\n0\n0\n-1"},
        // 3 x 1.5 = 4.5 goes to the even 4; the mean 1.5 of 1 and 2 goes to 2.
        {"ties to even", {}, 2, 3, "200\n2\n0\n0\n0\n0\n4"},
        {"mean tie", {1, 2}, 2, 100, "200\n2\n2\n1\n2\n1\n1"},
        {"zero times", {0, 0, 0}, 3, 100, "200\n3\n3\n0\n0\n0\n0"},
    };
    // Statistics and reply text are checked together, so a rounding change in either one shows up
    // in the expected strings.
    for (const auto& c : cases) {
        EXPECT_EQ(PingReplyText(PingStatistics(c.times, c.sent, c.timeout)), c.reply) << c.what;
    }
}

// A series against scripted answers: each packet takes the scripted ms on the fake clock.
struct Scripted {
    // A packet defaults to answered in 1 ms with an echo reply. Setting echoReply to false scripts
    // an unreachable-style answer, which ends the series.
    struct Packet {
        bool answered = true;
        int32_t ms = 1;
        bool echoReply = true;
    };
    std::vector<Packet> packets;
    // The fake clock moves only inside Echo, so every reported time equals the scripted ms and the
    // starting value never appears in a reply.
    int64_t now = 1000;
    // Counts Echo calls. Tests compare it with the number of packets the series should have sent.
    size_t next = 0;
    // Records every pause the series asks for, in order, without waiting.
    std::vector<int32_t> sleeps;

    TPingEnv Env() {
        TPingEnv env;
        // The lambdas capture this, so the Scripted object must outlive the returned env and stay
        // in place while it is used.
        env.Tick = [this] { return now; };
        env.Sleep = [this](int32_t ms) { sleeps.push_back(ms); };
        env.Echo = [this](const std::string& address, int32_t) {
            EXPECT_EQ(address, "127.0.0.1");
            // Once the script runs out, every further packet is lost, takes 0 ms and is not an
            // echo reply. A series that sends too many then shows up in next rather than reading
            // past the vector.
            const Packet p = next < packets.size() ? packets[next] : Packet{false, 0, false};
            ++next;
            // Advancing the clock inside the exchange is what makes the measured round trip equal
            // p.ms.
            now += p.ms;
            TEchoOutcome o;
            o.Answered = p.answered;
            o.EchoReply = p.echoReply;
            return o;
        };
        return env;
    }
};

// In the second case, 101 > timeout 100 is counted as lost while exactly 100 is kept: min 5, max
// 100, mean 52.5 rounded to the even 52, deviation about 67.
TEST(PingSeries, RulesOfTheSeries) {
    using P = Scripted::Packet;
    struct Case {
        const char* what;
        std::string stopMode;
        int32_t count;
        std::vector<P> packets;
        std::string reply;
        // The number of Echo calls expected before the series stops under its stop mode, count or
        // an unreachable answer.
        size_t sent;
    } cases[] = {
        {"all answered", "0", 3, {{true, 5}, {true, 7}, {true, 6}}, "200\n3\n3\n5\n7\n6\n1", 3},
        {"slower than the timeout is lost", "0", 3, {{true, 5}, {true, 101}, {true, 100}},
         "200\n3\n2\n5\n100\n52\n67", 3},
        {"stop at the first answer", "2", 4, {{false, 100}, {true, 9}, {true, 9}},
         "200\n2\n1\n9\n9\n9\n150", 2},
        {"stop at the first loss", "3", 4, {{true, 4}, {false, 100}, {true, 4}},
         "200\n2\n1\n4\n4\n4\n150", 2},
        {"an unreachable answer ends the series", "0", 5, {{true, 3}, {true, 2, false}},
         "200\n2\n1\n3\n3\n3\n150", 2},
        {"a negative count sends nothing", "0", -7, {}, "200\n0\n0\n0\n0\n0\n-1", 0},
    };
    for (const auto& c : cases) {
        Scripted s;
        s.packets = c.packets;
        TPingIpmiRec rec;
        rec.StopMode = c.stopMode;
        rec.Host = "127.0.0.1";
        rec.Timeout = 100;
        rec.PacketCount = c.count;
        // A negative interval also checks the clamping of the pause length.
        rec.Interval = -5;
        std::string reply;
        int32_t received = -1;
        EXPECT_TRUE(PingHost(rec, reply, received, s.Env())) << c.what;
        EXPECT_EQ(reply, c.reply) << c.what;
        EXPECT_EQ(s.next, c.sent) << c.what;
        // A pause after every packet but the last sent; a negative interval pauses 0 ms.
        EXPECT_EQ(s.sleeps, std::vector<int32_t>(c.sent > 0 ? c.sent - 1 : 0, 0)) << c.what;
    }
}

// Both EPERM and EACCES from the echo are reported the same way: PingHost returns false and the
// reply is 301 with the system error text and the capability hint.
TEST(PingSeries, RawSocketFailureIsA301WithTheHint) {
    for (int error : {EPERM, EACCES}) {
        TPingEnv env;
        env.Sleep = [](int32_t) {};
        env.Echo = [error](const std::string&, int32_t) {
            TEchoOutcome o;
            o.SocketError = error;
            return o;
        };
        TPingIpmiRec rec;
        rec.Host = "127.0.0.1";
        rec.Timeout = 100;
        rec.PacketCount = 3;
        std::string reply;
        int32_t received = 0;
        EXPECT_FALSE(PingHost(rec, reply, received, env));
        EXPECT_EQ(reply, "301\n" + OSErrorText(error) + " (add CAP_NET_RAW capability)");
    }
}

TEST(PingSeries, RmcpSeriesUsesTheGivenExchangeOnItsPort) {
    TPingIpmiRec rec;
    rec.PingKind = 1;
    rec.Host = "127.0.0.1";
    // 0x10000 + 623 = 66159, and its low 16 bits are 623, which the RmcpPing check below expects.
    rec.RmcpPort = 0x10000 + 623;  // only the low 16 bits count
    rec.Timeout = 1000;
    rec.PacketCount = 2;
    std::string reply;
    int32_t received = 0;
    // Without an env carrying RmcpPing, the default call refuses the RMCP kind with 301.
    EXPECT_FALSE(PingHost(rec, reply, received));
    EXPECT_EQ(reply, "301\nRMCP ping is not available");

    TPingEnv env;
    int64_t now = 0;
    env.Tick = [&] { return now; };
    env.Sleep = [](int32_t) {};
    env.RmcpPing = [&](const TSockAddr& a, int32_t timeout) {
        EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&a.Addr)->sin_port), 623);
        EXPECT_EQ(timeout, 1000);
        // Each exchange costs 8 ms, so min, max and mean are 8 and the deviation of {8, 8} is 0.
        now += 8;
        return true;
    };
    EXPECT_TRUE(PingHost(rec, reply, received, env));
    EXPECT_EQ(reply, "200\n2\n2\n8\n8\n8\n0");
    EXPECT_EQ(received, 2);
}

// Ping parameter lines are kind, host, timeout, size and count, followed by optional lines. A line
// that is present must parse, while a host that is empty or does not resolve gives 301 instead of
// 501.
TEST_F(PingHandlersTest, ParameterLinesAndRefusals) {
    struct Case {
        const char* what;
        std::string params;
        std::string reply;
    } cases[] = {
        {"timeout not a number", "0\n127.0.0.1\nabc\n32\n1", "501\nWrong parameter"},
        {"count missing", "0\n127.0.0.1\n100\n32", "501\nWrong parameter"},
        {"bad optional interval", "0\n127.0.0.1\n100\n32\n1\n0\nx\n", "501\nWrong parameter"},
        {"empty host", "0\n\n100\n32\n1", "301\nunknown host"},
        {"host that does not resolve", "0\nno-such-host.invalid\n100\n32\n1", "301\nunknown host"},
    };
    for (const auto& c : cases) {
        TTestHostRec rec;
        std::string reply;
        HandleTestPing(reply, c.params, rec);
        EXPECT_EQ(reply, c.reply) << c.what;
        // On any refusal the record's host fields stay at their defaults.
        EXPECT_EQ(rec.HostIP, 0u) << c.what;
        EXPECT_EQ(rec.Host, "") << c.what;
    }
    // Trace needs seven lines. Its unresolved-host text is capitalised differently from ping's,
    // and the test pins both exact spellings.
    struct TraceCase {
        const char* what;
        std::string params;
        std::string reply;
    } traces[] = {
        {"hop limit missing", "127.0.0.1\n100\n30\n32\n1\n3", "501\nWrong parameter"},
        {"tries not a number", "127.0.0.1\n100\n30\n32\nmany\n3\n30", "501\nWrong parameter"},
        {"empty host", "\n100\n30\n32\n1\n3\n30", "301\nUnknown host"},
        {"host that does not resolve", "no-such-host.invalid\n100\n30\n32\n1\n3\n30",
         "301\nUnknown host"},
    };
    for (const auto& c : traces) {
        TTestHostRec rec;
        std::string reply;
        HandleTestTrace(reply, c.params, rec);
        EXPECT_EQ(reply, c.reply) << c.what;
        EXPECT_EQ(rec.HostIP, 0u) << c.what;
    }

    TAgentConfig config = GetConfig();
    config.EnabledTests[static_cast<size_t>(TestSwitch::Ping)] = false;
    config.EnabledTests[static_cast<size_t>(TestSwitch::Trace)] = false;
    SetConfig(config);
    TTestHostRec rec;
    std::string reply;
    // RunTestHandler returns true even when the switch refuses with 600, and the record is left
    // untouched.
    EXPECT_TRUE(RunTestHandler("TEST-Ping", reply, "0\n127.0.0.1\n100\n32\n1", rec));
    EXPECT_EQ(reply, "600\noperation is not allowed");
    EXPECT_TRUE(RunTestHandler("TEST-Trace", reply, "127.0.0.1\n100\n30\n32\n1\n3\n30", rec));
    EXPECT_EQ(reply, "600\noperation is not allowed");
    EXPECT_EQ(rec.HostIP, 0u);
}

// With no seventh line, or an empty one after a trailing newline, the series pauses 90 ms between
// packets, so three packets give two pauses.
TEST_F(PingHandlersTest, DefaultIntervalWithoutLineSeven) {
    for (const std::string params : {"0\n127.0.0.1\n100\n32\n3", "0\n127.0.0.1\n100\n32\n3\n1\n"}) {
        Scripted s;
        s.packets = {{true, 1}, {true, 1}, {true, 1}};
        TTestHostRec rec;
        std::string reply;
        RunTestPing(reply, params, rec, s.Env());
        EXPECT_EQ(reply, "200\n3\n3\n1\n1\n1\n0");
        EXPECT_EQ(s.sleeps, (std::vector<int32_t>{90, 90}));
        EXPECT_TRUE(rec.Alive);
        EXPECT_EQ(rec.HostIP, 0x7F000001u);
    }
}

TEST_F(PingHandlersTest, TraceReplyLines) {
    TTraceEnv env;
    const TDateTime start = 46000.5;
    int clock = 0;
    // The first Now call returns start and every later call returns start + 10 ms, so the trace's
    // elapsed time comes out as 10.
    env.Now = [&] { return start + (clock++ == 0 ? 0.0 : 10 * kOneMillisecond); };
    env.Exchange = [](TPINGSend& pinger, const std::string& target) {
        EXPECT_EQ(target, "10.0.0.2");
        EXPECT_EQ(pinger.Timeout, 250);
        EXPECT_EQ(pinger.PacketSize, 300 & 0xFF);
        const bool last = pinger.TTL == 2;
        pinger.ReplyFrom = last ? "10.0.0.2" : "10.0.0.1";
        // ReplyAddr is filled to match ReplyFrom, so the handler sees a consistent reply source.
        ResolveToSockAddr(pinger.ReplyFrom, pinger.ReplyAddr, 0);
        pinger.ReplyError = last ? IE_NoError : IE_TTLExceed;
        pinger.PingTime = last ? 7 : 3;
        return true;
    };
    TTestHostRec rec;
    std::string reply;
    RunTestTrace(reply, "10.0.0.2\n250\n30\n300\n1\n3\n30", rec, env);
    EXPECT_EQ(reply,
              "200\n0\n0\n2\n10\n10\n7\n"
              "10.0.0.1 %0D%0A10.0.0.2 \n"
              "Hop: 1  IP: 10.0.0.1  Time: 3 %0D%0AHop: 2  IP: 10.0.0.2  Time: 7 \n"
              "2\n10.0.0.2\n7\n2\n10.0.0.2\n7");
    EXPECT_TRUE(rec.Alive);
    EXPECT_EQ(rec.HostIP, 0x0A000002u);
}

// ---- Against the kernel ----------------------------------------------------------------

class PingHandlersLoopback : public PingHandlersTest {
protected:
    // ns_ is declared before in_, so the namespace exists before the scope enters it and is
    // destroyed only after the scope has left it.
    jovtest::NetNamespace ns_{"ph"};
    jovtest::NetnsScope in_{ns_};
};

TEST_F(PingHandlersLoopback, RealSeriesAndTrace) {
    for (const std::string host : {"127.0.0.1", "::1"}) {
        TTestHostRec rec;
        std::string reply;
        // Stop mode 0 and interval 0 let all three packets go out back to back.
        HandleTestPing(reply, "0\n" + host + "\n2000\n56\n3\n0\n0\n", rec);
        EXPECT_TRUE(reply.starts_with("200\n3\n3\n")) << reply;
        EXPECT_TRUE(rec.Alive);

        HandleTestTrace(reply, host + "\n2000\n30\n32\n1\n3\n30", rec);
        const std::string list = host + " ";
        EXPECT_TRUE(reply.starts_with("200\n0\n0\n1\n")) << reply;
        // The address list line must hold just the target followed by a space, and the hop line
        // must follow it directly.
        EXPECT_NE(reply.find("\n" + list + "\nHop: 1  IP: " + host + "  Time: "),
                  std::string::npos)
            << reply;
        EXPECT_TRUE(rec.Alive);
    }
}

// The shared receiver opens before the series' clock starts, so the first packet's time
// is its round trip only.
TEST_F(PingHandlersLoopback, ReceiverIsOpenBeforeTheFirstTimedPacket) {
    bool firstTickSawReceiver = false;
    int ticks = 0;
    TPingEnv env;
    env.Tick = [&] {
        // Only the first Tick samples the receiver, and that happens before any packet is timed.
        if (ticks++ == 0) firstTickSawReceiver = EchoReceiverRunning(AF_INET);
        return MonotonicMs();
    };
    TPingIpmiRec ping;
    ping.Host = "127.0.0.1";
    ping.Timeout = 2000;
    ping.PacketCount = 1;
    ping.PacketSize = 32;
    std::string reply;
    int32_t received = 0;
    ASSERT_TRUE(PingHost(ping, reply, received, env)) << reply;
    EXPECT_EQ(received, 1);
    EXPECT_TRUE(firstTickSawReceiver);
}

// Requests through a router: a link-local neighbour named with its zone, and a path whose
// smaller MTU costs the first big packet of each family and no more.
class PingHandlersChain : public PingHandlersTest {
protected:
    jovtest::RouterChain chain_;
    // chain_ is built before in_ enters its client namespace and outlives that scope.
    jovtest::NetnsScope in_{chain_.Client};
};

TEST_F(PingHandlersChain, LinkLocalTargetAndANarrowPath) {
    const std::string router = chain_.RouterLinkLocal();
    TTestHostRec rec;
    std::string reply;
    HandleTestPing(reply, "0\n" + router + "\n2000\n32\n2\n0\n0", rec);
    EXPECT_TRUE(reply.starts_with("200\n2\n2\n")) << reply;
    EXPECT_TRUE(rec.Alive);
    // The target here is IPv6, and HostIP stays 0 for it.
    EXPECT_EQ(rec.HostIP, 0u);
    HandleTestTrace(reply, router + "\n2000\n30\n32\n1\n3\n30", rec);
    EXPECT_TRUE(reply.starts_with("200\n0\n0\n1\n")) << reply;
    EXPECT_NE(reply.find("Hop: 1  IP: " + router + "  Time: "), std::string::npos) << reply;

    chain_.NarrowTargetLink(1280);
    for (const std::string target : {jovtest::RouterChain::kTarget4, jovtest::RouterChain::kTarget6}) {
        HandleTestPing(reply, "0\n" + target + "\n5000\n1400\n3\n0\n0", rec);
        // The prefix pins exactly one loss out of three for each family.
        EXPECT_TRUE(reply.starts_with("200\n3\n2\n")) << target << ": " << reply;
    }
}

}  // namespace
}  // namespace jov
