// The real jov_vevazo answering ping and traceroute requests of the Python link peer. Agent
// and peer run in the client namespace of a router chain the test builds, so the requests
// reach real routers and targets: the kernel answers, forwards, refuses and drops.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/system_helpers.h"
#include "support/capabilities.h"
#include "support/linked_agent.h"
#include "support/netns.h"

namespace {

using jovtest::NetnsScope;
using jovtest::LinkedAgent;
using jovtest::RouterChain;
using ::testing::MatchesRegex;
using ::testing::StartsWith;


// The "201" line a result carries for an IPv4 target.
std::string Target201(const std::string& dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted.c_str(), &a);
    return "201\n" + std::to_string(ntohl(a.s_addr)) + "\n";
}

class IcmpRequestsE2E : public ::testing::Test {
protected:
    void StartAgent(const std::string& extraIni = "", bool withoutRawSocket = false) {
        LinkedAgent::Options options{.NamePrefix = "e2e-icmp", .ExtraIni = extraIni, .PrivateLock = true};
        if (withoutRawSocket) {
            options.Launch = [](jovtest::AgentProcess& agent) {
                ASSERT_TRUE(jovtest::StartWithoutNetRaw([&] { agent.Start(true); }));
            };
        }
        agent_ = std::make_unique<LinkedAgent>(options);
    }
    std::string Test(const std::string& name, const std::string& params) { return agent_->Test(name, params, 30); }
    // A ping request: stop mode, host, timeout, size 32, count, option 0, interval 0.
    std::string Ping(const std::string& stopMode, const std::string& host, int timeout, int count) {
        return Test("TEST-Ping",
                    stopMode + "\n" + host + "\n" + std::to_string(timeout) + "\n32\n" +
                        std::to_string(count) + "\n0\n0");
    }

    // Every other echo request to the target is dropped, the first one passing.
    void AlternateLoss() {
        chain_.Target.Run("nft delete table inet jovloss");
        chain_.Target.Must(
            "nft \"add table inet jovloss; "
            "add chain inet jovloss in { type filter hook input priority 0; }; "
            "add rule inet jovloss in icmp type echo-request numgen inc mod 2 vmap "
            "{ 0 : accept, 1 : drop }; "
            "add rule inet jovloss in icmpv6 type echo-request numgen inc mod 2 vmap "
            "{ 0 : accept, 1 : drop }\"");
    }

    RouterChain chain_;
    NetnsScope in_{chain_.Client};  // the agent and the peer start in the client namespace
    std::unique_ptr<LinkedAgent> agent_;
};

TEST_F(IcmpRequestsE2E, PingSeriesOfBothFamilies) {
    StartAgent();
    const std::string t4 = RouterChain::kTarget4, t6 = RouterChain::kTarget6;
    const std::string stats = "200\n3\n3\n[0-9]+\n[0-9]+\n[0-9]+\n[0-9]+";
    EXPECT_THAT(Ping("0", t4, 5000, 3), MatchesRegex(Target201(t4) + stats));
    EXPECT_THAT(Ping("0", t6, 5000, 3), MatchesRegex(stats)) << "no 201 line for IPv6";

    // Unreachable and prohibited routes: the router's answer ends the series, counted lost.
    const std::string lostOne = "200\n1\n0\n0\n0\n0\n-1";
    EXPECT_EQ(Ping("0", RouterChain::kUnreachable4, 2000, 4),
              Target201(RouterChain::kUnreachable4) + lostOne);
    EXPECT_EQ(Ping("0", RouterChain::kProhibited4, 2000, 4),
              Target201(RouterChain::kProhibited4) + lostOne);
    EXPECT_EQ(Ping("0", RouterChain::kUnreachable6, 2000, 4), lostOne);
    EXPECT_EQ(Ping("0", RouterChain::kProhibited6, 2000, 4), lostOne);

    // A silent target: every packet lost; deviation is 1.5 times the timeout.
    chain_.Target.Must(
        "sysctl -qw net.ipv4.icmp_echo_ignore_all=1 net.ipv6.icmp.echo_ignore_all=1");
    EXPECT_EQ(Ping("0", t4, 500, 2), Target201(t4) + "200\n2\n0\n0\n0\n0\n750");
    EXPECT_EQ(Ping("0", t6, 500, 2), "200\n2\n0\n0\n0\n0\n750");
    chain_.Target.Must(
        "sysctl -qw net.ipv4.icmp_echo_ignore_all=0 net.ipv6.icmp.echo_ignore_all=0");

    // Every other request dropped: half answered, and the stop modes. The time limit is
    // generous so that an answer on a loaded machine still counts.
    for (const std::string& host : {t4, t6}) {
        const std::string head = host == t4 ? Target201(t4) : std::string();
        AlternateLoss();
        EXPECT_THAT(Ping("0", host, 1000, 4), MatchesRegex(head + "200\n4\n2\n[0-9\n]+"));
        AlternateLoss();
        EXPECT_THAT(Ping("3", host, 1000, 4), MatchesRegex(head + "200\n2\n1\n[0-9\n]+"))
            << "stop mode 3 ends at the first loss";
        AlternateLoss();
        Ping("0", host, 1000, 1);  // the first passes, so the next one is dropped
        EXPECT_THAT(Ping("2", host, 1000, 4), MatchesRegex(head + "200\n2\n1\n[0-9\n]+"))
            << "stop mode 2 ends at the first answer";
    }
    EXPECT_EQ(agent_->Server().Cmd("errors"), "OK");
}

TEST_F(IcmpRequestsE2E, TraceOfBothFamiliesAndUnreachableRoutes) {
    StartAgent();
    for (const bool v6 : {false, true}) {
        const std::string target = v6 ? RouterChain::kTarget6 : RouterChain::kTarget4;
        const std::string router = v6 ? RouterChain::kRouterNear6 : RouterChain::kRouterNear4;
        const std::string head = v6 ? std::string() : Target201(target);
        // Error flag, errors, highest hop, elapsed, total, largest, hop list, hop texts,
        // slowest hop (number, address, time), last hop (number, address, time).
        EXPECT_THAT(
            Test("TEST-Trace", target + "\n3000\n30\n32\n1\n3\n30"),
            MatchesRegex(head + "200\n0\n0\n2\n[0-9]+\n[0-9]+\n[0-9]+\n" + router + " %0D%0A" +
                         target + " \nHop: 1  IP: " + router + "  Time: [0-9]+ %0D%0AHop: 2  IP: " +
                         target + "  Time: [0-9]+ \n[0-2]\n.*\n[0-9]+\n2\n" + target +
                         "\n[0-9]+"));
    }
    // The router refuses: error lines up to the error-hop limit, then the limit line.
    struct Case {
        std::string target, text;
    } cases[] = {{RouterChain::kUnreachable4, "Address unreachable"},
                 {RouterChain::kProhibited6, "Administratively prohibited"}};
    for (const auto& c : cases) {
        const std::string head = c.target.find(':') == std::string::npos ? Target201(c.target)
                                                                          : std::string();
        EXPECT_THAT(Test("TEST-Trace", c.target + "\n3000\n30\n32\n1\n1\n30"),
                    MatchesRegex(head + "200\n1\n3\n0\n[0-9]+\n0\n0\n" +
                                 "Error%0D%0AError%0D%0AError: hops limit\n" + "Hop: 1  Error: " +
                                 c.text + "%0D%0AHop: 2  Error: " + c.text +
                                 "%0D%0AHop: 3  Error: target not reached within 2 hops\n" +
                                 "0\n\n0\n0\n\n0"))
            << c.target;
    }
    EXPECT_EQ(agent_->Server().Cmd("errors"), "OK");
}

// A trace into a silent target would try 29 silent hops of three 2 s tries; the agent, given a
// short request deadline, ends it at the deadline and reports the hops so far.
TEST_F(IcmpRequestsE2E, ATraceIntoSilenceEndsAtTheRequestsDeadline) {
    LinkedAgent::Options options{.NamePrefix = "e2e-icmp", .PrivateLock = true};
    options.Launch = [](jovtest::AgentProcess& agent) {
        // Read only by tests; the child inherits it at its start.
        ::setenv("JOV_TEST_REQUEST_CEILING_MS", "8000", 1);
        agent.Start(true);
        ::unsetenv("JOV_TEST_REQUEST_CEILING_MS");
    };
    agent_ = std::make_unique<LinkedAgent>(options);
    chain_.Target.Must("sysctl -qw net.ipv4.icmp_echo_ignore_all=1");
    const std::string t4 = RouterChain::kTarget4;
    const std::string reply = Test("TEST-Trace", t4 + "\n2000\n30\n32\n3\n30\n250");
    chain_.Target.Must("sysctl -qw net.ipv4.icmp_echo_ignore_all=0");
    // Not the error-hop limit: the deadline ended it, with the router and timed-out hops.
    EXPECT_THAT(reply, StartsWith(Target201(t4) + "200\n0\n"));
    EXPECT_THAT(reply, ::testing::HasSubstr("\n" + std::string(RouterChain::kRouterNear4) +
                                            " %0D%0ATimed out%0D%0A"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(reply, m, std::regex("target not reached within ([0-9]+) hops")))
        << reply;
    EXPECT_GE(std::stoi(m[1]), 2);
    EXPECT_LT(std::stoi(m[1]), 30);
    EXPECT_EQ(agent_->Server().Cmd("errors"), "OK");
}

TEST_F(IcmpRequestsE2E, BadRequestsUnknownHostsAndTheSwitches) {
    StartAgent("[Vevazo_EnabledTests]\nPing=1\nTrace=0\n");
    EXPECT_EQ(Test("TEST-Ping", "0\n127.0.0.1\nsoon\n32\n3"), "501\nWrong parameter");
    EXPECT_EQ(Test("TEST-Ping", "0\n127.0.0.1\n100\n32"), "501\nWrong parameter");
    EXPECT_EQ(Test("TEST-Ping", "0\nno-such-host.invalid\n100\n32\n1"),
              "301\nunknown host");
    EXPECT_EQ(Test("TEST-Ping", "0\n\n100\n32\n1"), "301\nunknown host");
    EXPECT_EQ(Test("TEST-Trace", "127.0.0.1\n100\n30\n32\n1\n3\n30"),
              "600\noperation is not allowed");
    EXPECT_EQ(agent_->Server().Cmd("errors"), "OK");
}

TEST_F(IcmpRequestsE2E, TraceRefusalsWhenPingIsOff) {
    StartAgent("[Vevazo_EnabledTests]\nPing=0\nTrace=1\n");
    EXPECT_EQ(Test("TEST-Ping", "0\n127.0.0.1\n100\n32\n1"), "600\noperation is not allowed");
    EXPECT_EQ(Test("TEST-Trace", "127.0.0.1\n100\nmany\n32\n1\n3\n30"),
              "501\nWrong parameter");
    EXPECT_EQ(Test("TEST-Trace", "no-such-host.invalid\n100\n30\n32\n1\n3\n30"),
              "301\nUnknown host");
}

TEST_F(IcmpRequestsE2E, WithoutTheRawSocketCapabilityTheReplySaysSo) {
    StartAgent("", true);
    const std::string text = "301\n" + jov::OSErrorText(EPERM) + " (add CAP_NET_RAW capability)";
    EXPECT_EQ(Test("TEST-Ping", "0\n127.0.0.1\n1000\n32\n3\n0\n0"), text);
    EXPECT_EQ(Test("TEST-Trace", "127.0.0.1\n1000\n30\n32\n1\n3\n30"), text);
}

TEST_F(IcmpRequestsE2E, TwoHundredConcurrentPingsAllAnswered) {
    StartAgent();
    constexpr int kRequests = 200;
    auto host = [](int i) {
        return "127.2." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
    };
    std::vector<int> ids;
    for (int i = 0; i < kRequests; ++i) {
        ids.push_back(agent_->Send("TEST-Ping", "0\n" + host(i) + "\n5000\n32\n3\n0\n20"));
    }
    for (int i = 0; i < kRequests; ++i) {
        EXPECT_THAT(agent_->Result(ids[i], 60),
                    MatchesRegex(Target201(host(i)) + "200\n3\n3\n[0-9]+\n[0-9]+\n[0-9]+\n[0-9]+"))
            << host(i);
    }
}

// The most threads the agent ran while it answered `count` traces to `target` (each ended by a
// short request ceiling), and that every one was answered once with a trace that did not
// reach it.
int TracesPeakThreads(LinkedAgent& agent, const std::string& target, int count) {
    std::atomic<bool> done{false};
    std::atomic<int> peak{0};
    const std::string status = "/proc/" + std::to_string(agent.Agent().Pid()) + "/status";
    std::thread sampler([&] {
        while (!done.load()) {
            const std::string text = jovtest::ReadFile(status);
            const size_t at = text.find("Threads:");
            if (at != std::string::npos) {
                peak.store(std::max(peak.load(), std::atoi(text.c_str() + at + 8)));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    EXPECT_EQ(agent.Server().Cmd("tests 1000 " + std::to_string(count) + " 0 TEST-Trace " + target +
                                 "\\n1000\\n30\\n32\\n1\\n30\\n250"),
              "OK");
    const int seconds = 3 * jovtest::kEventDeadlineSeconds;
    const std::string tally = agent.Server().Cmd(
        "results 1000 " + std::to_string(count) + " " + std::to_string(seconds), (seconds + 10) * 1000);
    done.store(true);
    sampler.join();
    int answered = 0;
    for (const auto& [n, reply] : jovtest::ResultTally(tally)) {
        answered += n;
        EXPECT_THAT(reply, StartsWith(Target201(target) + "200\n")) << n;
    }
    EXPECT_EQ(answered, count) << tally;
    return peak.load();
}

// A trace to a dead host behind two routers that answer: the routers' time-exceeded replies
// are no answers of the target, so the traces run as traces to a dead host behind a hop that
// says nothing, in the slow lane, and not at once on the trust of the routers' replies.
TEST_F(IcmpRequestsE2E, ATraceToADeadHostBehindAnsweringRoutersRunsLikeOneWithNoAnsweringHop) {
    constexpr int kTraces = 150;
    // 10.77.7.0/24 lies behind the router and then the target namespace, which answers a
    // packet whose time ran out and drops the others as it forwards them; 10.77.6.0/24 the
    // router drops before it routes, saying nothing.
    chain_.Router.Must("ip route add 10.77.7.0/24 via 10.77.2.2 && "
                       "nft \"add table inet jovdrop; add chain inet jovdrop pre "
                       "{ type filter hook prerouting priority -300; }; "
                       "add rule inet jovdrop pre ip daddr 10.77.6.0/24 drop\"");
    chain_.Target.Must("sysctl -qw net.ipv4.ip_forward=1 && "
                       "ip link add d1 type veth peer name d2 && ip link set d1 up && "
                       "ip link set d2 up && ip route add 10.77.7.0/24 dev d1 && "
                       "nft \"add table inet jovdead; add chain inet jovdead onward "
                       "{ type filter hook forward priority 0; }; "
                       "add rule inet jovdead onward ip daddr 10.77.7.0/24 drop\"");
    LinkedAgent::Options options{.NamePrefix = "e2e-trace", .PrivateLock = true};
    options.Launch = [](jovtest::AgentProcess& agent) {
        // Read only by tests; the child inherits it at its start.
        ::setenv("JOV_TEST_REQUEST_CEILING_MS", "5000", 1);
        agent.Start(true);
        ::unsetenv("JOV_TEST_REQUEST_CEILING_MS");
    };
    int silentHop = 0;
    {
        LinkedAgent agent(options);
        silentHop = TracesPeakThreads(agent, "10.77.6.1", kTraces);
        EXPECT_EQ(agent.Server().Cmd("errors"), "OK");
    }
    LinkedAgent agent(options);
    const int routersAnswer = TracesPeakThreads(agent, "10.77.7.1", kTraces);
    EXPECT_EQ(agent.Server().Cmd("errors"), "OK");
    std::cout << "threads at once: no hop answers " << silentHop << ", two routers answer "
              << routersAnswer << "\n";
    EXPECT_LE(routersAnswer, silentHop + silentHop / 4 + 8) << "no hop answers: " << silentHop;
}

}  // namespace
