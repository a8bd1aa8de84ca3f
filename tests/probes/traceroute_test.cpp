// The traceroute: its hop texts and limits with scripted answers, then real routes through a
// router namespace, checked against traceroute -I of the same chain.
#include "probes/traceroute.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <vector>

#include "support/capabilities.h"
#include "support/isolated_child.h"
#include "support/netns.h"

namespace {

using jov::TPINGSend;
using jov::TTraceRouteEx;
using jovtest::NetnsScope;
using jovtest::RouterChain;

// Resolves a literal address for the destination; a failure shows as a test failure naming the
// text, and the address is returned anyway.
jov::TSockAddr AddrOf(const std::string& text) {
    jov::TSockAddr a;
    EXPECT_EQ(jov::ResolveToSockAddr(text, a, 0), 0) << text;
    return a;
}

// One scripted answer per try: who answers with what, after how many ms; an empty source
// is silence.
struct Answer {
    std::string from;
    jov::TICMPError error = jov::IE_TTLExceed;
    int32_t ms = 1;
};

// Answers hop n from 10.0.0.n with time exceeded and the given times, the target last.
void Script(TTraceRouteEx& trace, std::function<Answer(int hop)> answer, int* tries = nullptr) {
    // Replaces the trace's network exchange. The probe's TTL is the hop number; false means the
    // try went unanswered, and true means the pinger fields now hold a reply as a real probe would
    // leave them. The optional counter sees every try, retries included.
    trace.Exchange = [answer, tries](TPINGSend& pinger, const std::string&) {
        if (tries) ++*tries;
        const Answer a = answer(pinger.TTL);
        if (a.from.empty()) return false;
        jov::ResolveToSockAddr(a.from, pinger.ReplyAddr, 0);
        pinger.ReplyFrom = a.from;
        pinger.ReplyError = a.error;
        pinger.ReplyErrorDesc = std::string(jov::ICMPErrorText(a.error));
        pinger.PingTime = a.ms;
        return true;
    };
}

TEST(TraceRecorder, HopsTimesAndTheSlowestHop) {
    TTraceRouteEx trace;
    trace.Destination = AddrOf("10.0.0.4");
    // Hops 2 and 3 tie at 9, so SlowestHop shows that a later equal time does not replace the
    // earlier one; TotalTime is 5 + 9 + 9 + 3 = 26.
    const int32_t times[] = {5, 9, 9, 3};
    Script(trace, [&](int hop) {
        return Answer{"10.0.0." + std::to_string(hop),
                      hop == 4 ? jov::IE_NoError : jov::IE_TTLExceed, times[hop - 1]};
    });
    // The trace stops at hop 4, the first answer from the destination.
    trace.Trace();
    EXPECT_TRUE(trace.Reached);
    // Hop lines are joined by CRLF with nothing after the last; each address carries a trailing
    // blank.
    EXPECT_EQ(trace.HopList, "10.0.0.1 \r\n10.0.0.2 \r\n10.0.0.3 \r\n10.0.0.4 ");
    EXPECT_EQ(trace.HopText,
              "Hop: 1  IP: 10.0.0.1  Time: 5 \r\nHop: 2  IP: 10.0.0.2  Time: 9 \r\n"
              "Hop: 3  IP: 10.0.0.3  Time: 9 \r\nHop: 4  IP: 10.0.0.4  Time: 3 ");
    EXPECT_EQ(trace.SlowestHop, 2) << "on equal times the earlier hop stays";
    EXPECT_EQ(trace.SlowestAddr, "10.0.0.2");
    EXPECT_EQ(trace.SlowestTime, 9);
    EXPECT_EQ(trace.LastHop, 4);
    EXPECT_EQ(trace.LastAddr, "10.0.0.4");
    EXPECT_EQ(trace.LastTime, 3);
    EXPECT_EQ(trace.HighestHop, 4);
    EXPECT_EQ(trace.TotalTime, 26);
    EXPECT_EQ(trace.MaxTime, 9);
    EXPECT_EQ(trace.ErrorCount, 0);
    EXPECT_FALSE(trace.ErrorLimitHit);
    EXPECT_EQ(trace.Addresses, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3",
                                                         "10.0.0.4"}));
}

TEST(TraceRecorder, SilentRouteStopsPastTheErrorHopLimit) {
    TTraceRouteEx trace;
    trace.Destination = AddrOf("10.0.0.200");
    // Two tries per hop, every try silent: 33 hops × 2 = 66 exchanges before the trace gives up.
    trace.Tries = 2;
    int tries = 0;
    Script(trace, [](int) { return Answer{}; }, &tries);
    trace.Trace();
    EXPECT_FALSE(trace.Reached);
    EXPECT_TRUE(trace.ErrorLimitHit);
    EXPECT_EQ(trace.CurrentHop, 33);
    EXPECT_EQ(tries, 66);
    // 33 timed-out hops plus the closing hops-limit error make 34; HopText numbers that closing
    // line as hop 34.
    EXPECT_EQ(trace.ErrorCount, 34);
    std::string list;
    for (int i = 0; i < 33; ++i) list += "Timed out\r\n";
    EXPECT_EQ(trace.HopList, list + "Error: hops limit");
    EXPECT_EQ(trace.HopText.substr(0, 29), "Hop: 1  Error: Request timed ");
    EXPECT_TRUE(trace.HopText.ends_with(
        "Hop: 33  Error: Request timed out\r\nHop: 34  Error: target not reached within 33 hops"))
        << trace.HopText;
}

TEST(TraceRecorder, LongPathStopsAboveTheHopLimit) {
    TTraceRouteEx trace;
    trace.Destination = AddrOf("10.9.9.9");
    // Every hop answers time exceeded from a new router, and the destination never answers.
    Script(trace, [](int hop) { return Answer{"10.1." + std::to_string(hop) + ".1"}; });
    trace.Trace();
    // The trace stops on the hop count, not on the error limit, so the only error is the closing
    // limit line, numbered 252.
    EXPECT_EQ(trace.HighestHop, 251);
    EXPECT_EQ(trace.CurrentHop, 251);
    EXPECT_FALSE(trace.ErrorLimitHit);
    EXPECT_EQ(trace.ErrorCount, 1);
    EXPECT_TRUE(trace.HopList.ends_with("10.1.251.1 \r\nError: hops limit"));
    EXPECT_TRUE(trace.HopText.ends_with("Hop: 252  Error: target not reached within 251 hops"));
}

TEST(TraceRecorder, ErrorAnswersAndTries) {
    // The target itself answers port unreachable: reached, but an error line.
    TTraceRouteEx trace;
    trace.Destination = AddrOf("10.0.0.2");
    trace.Tries = 3;
    int tries = 0;
    Script(
        trace,
        [&](int hop) {
            // Tries is counted before the answer is chosen, so calls 1 and 2 see tries 1 and 2 and
            // stay silent, and call 3 answers; hop 2 answers at once, making 4 exchanges.
            if (hop == 1 && tries < 3) return Answer{};  // two silent tries, then an answer
            return hop == 1 ? Answer{"10.0.0.1"}
                            : Answer{"10.0.0.2", jov::IE_UnreachPort, 4};
        },
        &tries);
    std::vector<int32_t> statuses;
    // Wraps the trace's own handler, so statuses are collected while the default recording of
    // error lines still happens.
    auto record = trace.OnError;
    trace.OnError = [&](jov::TTraceRoute6& s, int32_t status, const std::string& text) {
        statuses.push_back(status);
        record(s, status, text);
    };
    trace.Trace();
    EXPECT_EQ(tries, 4);
    EXPECT_TRUE(trace.Reached);
    // Only the port-unreachable answer reaches OnError; the silent tries at hop 1 do not, because
    // the third try answered.
    EXPECT_EQ(statuses, std::vector<int32_t>{jov::kIpStatusDestPortUnreachable});
    EXPECT_EQ(trace.HopList, "10.0.0.1 \r\nError");
    EXPECT_EQ(trace.HopText, "Hop: 1  IP: 10.0.0.1  Time: 1 \r\nHop: 2  Error: Port unreachable");
    EXPECT_EQ(trace.ErrorCount, 1);
    // An error hop adds nothing to Addresses, even when it is the target answering.
    EXPECT_EQ(trace.Addresses, std::vector<std::string>{"10.0.0.1"});

    struct Case {
        jov::TICMPError error;
        int32_t status;
    } cases[] = {{jov::IE_UnreachRoute, 11002}, {jov::IE_UnreachAddr, 11003},
                 {jov::IE_UnreachAdmin, 11004}, {jov::IE_UnreachPort, 11005},
                 {jov::IE_UnreachOther, 11050}, {jov::IE_Other, 11050}};
    for (const auto& c : cases) EXPECT_EQ(jov::TraceStatusCode(c.error), c.status);
}

TEST(TraceRecorder, NoHopsAllowed) {
    TTraceRouteEx trace;
    trace.Destination = AddrOf("10.0.0.1");
    trace.MaxHops = 0;
    Script(trace, [](int) { return Answer{"10.0.0.1"}; });
    trace.Trace();
    // With MaxHops 0 only the closing limit error is written, numbered hop 1.
    EXPECT_EQ(trace.HopList, "Error: hops limit");
    EXPECT_EQ(trace.HopText, "Hop: 1  Error: target not reached within 0 hops");
}

TEST(TracePrivilege, WithoutRawSocketTheTraceThrowsWithTheHint) {
    // In a fresh network namespace with loopback up and CAP_NET_RAW dropped, the trace throws the
    // EPERM text with the capability hint. An ErrorCount of 0 shows it wrote no hop error first.
    const auto r = jov::test_support::RunIsolated(CLONE_NEWNET, [] {
        jovtest::ShellStatus("ip link set lo up");
        if (!jovtest::DropNetRawCapability()) return std::string("capset failed");
        TTraceRouteEx trace;
        jov::ResolveToSockAddr("127.0.0.1", trace.Destination, 0);
        // A short timeout keeps the child from waiting long if no exception comes.
        trace.Timeout = 200;
        try {
            trace.Trace();
        } catch (const std::runtime_error& e) {
            return std::string(e.what()) + "|" + std::to_string(trace.ErrorCount);
        }
        return std::string("no exception");
    });
    ASSERT_TRUE(r.Ok && !r.Skipped) << r.Output;
    EXPECT_EQ(r.Output, jov::OSErrorText(EPERM) + " (add CAP_NET_RAW capability)|0");
}

// ---- Through a router ------------------------------------------------------------------

class TraceChain : public ::testing::Test {
protected:
    // The hop addresses traceroute -I reports for the target, one probe per hop.
    std::vector<std::string> ToolHops(const std::string& target, bool v6) {
        // Runs the system traceroute in the client namespace with ICMP echo probes, numeric
        // output, one probe per hop, a 2 s wait and at most 10 hops.
        const std::string out = chain_.Client.Output(
            std::string("traceroute ") + (v6 ? "-6 " : "-4 ") + "-I -n -q 1 -w 2 -m 10 " + target);
        std::vector<std::string> hops;
        std::istringstream lines(out);
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string number, address;
            // Each line after the heading holds the hop number and then the address; a silent hop
            // would give "*".
            words >> number >> address;
            hops.push_back(address);
        }
        return hops;
    }

    RouterChain chain_;
    // in_ reads chain_.Client, so it must stay declared after chain_ to be built after it.
    NetnsScope in_{chain_.Client};
};

TEST_F(TraceChain, ReachesTheTargetAsTracerouteDoes) {
    for (const bool v6 : {false, true}) {
        const std::string target = v6 ? RouterChain::kTarget6 : RouterChain::kTarget4;
        const std::string router = v6 ? RouterChain::kRouterNear6 : RouterChain::kRouterNear4;
        TTraceRouteEx trace;
        trace.Destination = AddrOf(target);
        trace.Timeout = 3000;
        // One try per hop; both families expect exactly the near router, then the target.
        trace.Tries = 1;
        trace.Trace();
        EXPECT_TRUE(trace.Reached) << target;
        EXPECT_EQ(trace.Addresses, (std::vector<std::string>{router, target}));
        EXPECT_EQ(trace.HopList, router + " \r\n" + target + " ");
        EXPECT_EQ(trace.ErrorCount, 0);
        EXPECT_EQ(trace.HighestHop, 2);
        EXPECT_EQ(trace.LastAddr, target);
        EXPECT_EQ(trace.Addresses, ToolHops(target, v6)) << "traceroute -I disagrees";
    }
}

TEST_F(TraceChain, TargetOneHopAway) {
    TTraceRouteEx trace;
    // The target is the near router itself, so hop 1 answers from the destination and the trace
    // ends there.
    trace.Destination = AddrOf(RouterChain::kRouterNear4);
    trace.Timeout = 3000;
    trace.Trace();
    EXPECT_TRUE(trace.Reached);
    EXPECT_EQ(trace.CurrentHop, 1);
    EXPECT_EQ(trace.HopList, std::string(RouterChain::kRouterNear4) + " ");
    EXPECT_TRUE(trace.HopText.starts_with("Hop: 1  IP: 10.77.1.1  Time: "));
    EXPECT_FALSE(trace.HopText.ends_with("\n"));
}

// The router answers these destinations with an ICMP error at every hop. The plain unreachable
// text differs between IPv4 and IPv6.
TEST_F(TraceChain, UnreachableRouteGivesErrorHopsUpToTheLimit) {
    struct Case {
        std::string target, text;
    } cases[] = {{RouterChain::kUnreachable4, "Address unreachable"},
                 {RouterChain::kProhibited4, "Administratively prohibited"},
                 {RouterChain::kUnreachable6, "No route to destination"},
                 {RouterChain::kProhibited6, "Administratively prohibited"}};
    for (const auto& c : cases) {
        TTraceRouteEx trace;
        trace.Destination = AddrOf(c.target);
        trace.Timeout = 3000;
        trace.ErrorHopLimit = 1;  // two errors each: the router's IPv4 burst is five
        trace.Trace();
        EXPECT_FALSE(trace.Reached) << c.target;
        EXPECT_TRUE(trace.ErrorLimitHit) << c.target;
        // With ErrorHopLimit 1 the trace takes two error hops, then writes the limit line as hop 3
        // and counts all three as errors.
        EXPECT_EQ(trace.HopList, "Error\r\nError\r\nError: hops limit") << c.target;
        EXPECT_EQ(trace.HopText, "Hop: 1  Error: " + c.text + "\r\nHop: 2  Error: " + c.text +
                                     "\r\nHop: 3  Error: target not reached within 2 hops");
        EXPECT_EQ(trace.ErrorCount, 3);
        // No hop answered time exceeded, so HighestHop stays 0.
        EXPECT_EQ(trace.HighestHop, 0);
    }
}

}  // namespace
