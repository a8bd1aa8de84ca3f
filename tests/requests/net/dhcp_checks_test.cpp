// TEST-DHCP on networks laid out as real ones are: a client host whose default route is
// missing or leaves by another interface, several DHCP servers on their own segments, some of
// them silent, and checks of them all at once. dnsmasq serves each segment from a namespace
// of its own; the checks run on the client side.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "probes/dhcp_client_port.h"
#include "probes/probe_socket.h"
#include "requests/registry.h"
#include "support/probe_peers.h"
#include "support/switches_on.h"
#include "support/test_support.h"

namespace jov {
namespace {

using ::testing::MatchesRegex;
using Route = jovtest::DhcpNetns::Route;

class DhcpChecks : public jovtest::AllSwitchesOn {
protected:
    // One TEST-DHCP on the client side of `net`, as a worker runs it.
    static std::string Check(const jovtest::DhcpNetns& net, const std::string& params) {
        jovtest::ScopedNetns inside(net.ClientNs());
        EXPECT_TRUE(inside.Ok());
        std::string reply;
        TTestHostRec rec;
        EXPECT_TRUE(RunTestHandler("TEST-DHCP", reply, params, rec));
        return reply;
    }
};

// The client address is the one the host sends from toward the server, whatever the
// default route does: the server answers it.
TEST_F(DhcpChecks, TheClientAddressIsTheOneTowardTheServer) {
    for (const Route route : {Route::None, Route::Elsewhere}) {
        SCOPED_TRACE(route == Route::None ? "no default route" : "default route elsewhere");
        jovtest::DhcpNetns net;
        ASSERT_TRUE(net.Start({.DefaultRoute = route})) << net.Error();

        EXPECT_THAT(Check(net, "10.77.0.1\n3000\n\n1"), MatchesRegex("200\n1\n[0-9]+ ms")) << net.Log();
        EXPECT_TRUE(net.LogShows("DHCPINFORM(jv0) 10.77.0.2")) << net.Log();

        EXPECT_THAT(Check(net, "10.77.0.1\n3000\n10.77.0.61\n0"), MatchesRegex("200\n1\n[0-9]+ ms"))
            << net.Log();
        EXPECT_TRUE(net.LogShows("DHCPRELEASE(jv0) 10.77.0.61")) << net.Log();

        // Without an address to ask for, a REQUEST asks for the one toward the server.
        EXPECT_THAT(Check(net, "10.77.0.1\n3000\n\n0"), MatchesRegex("200\n1\n[0-9]+ ms")) << net.Log();
        EXPECT_TRUE(net.LogShows("DHCPREQUEST(jv0) 10.77.0.2")) << net.Log();
    }
}

// Eight checks at once: two to each of two servers that answer, two to each of two that are
// silent. Every check waits only for its own answer: the answered ones are done while all
// the silent ones still wait, and each silent one waits its own limit.
TEST_F(DhcpChecks, ConcurrentChecksDoNotWaitForEachOther) {
    jovtest::DhcpNetns net;
    ASSERT_TRUE(net.Start({.Segments = 2})) << net.Error();

    struct Run {
        std::string Params;
        int LimitMs;
        std::string Reply;
        std::chrono::steady_clock::duration Took{};
        std::atomic<bool> Done{false};
    };
    // A silent server sits on each segment: an address nobody holds.
    std::vector<std::unique_ptr<Run>> silent, answered;
    for (const auto& [server, limit] : {std::pair{"10.77.0.3", 6000}, std::pair{"10.78.0.3", 7000}}) {
        for (const char* mode : {"\n\n1", "\n10.77.0.70\n0"}) {
            silent.push_back(std::make_unique<Run>());
            silent.back()->Params = server + ("\n" + std::to_string(limit)) + mode;
            silent.back()->LimitMs = limit;
        }
    }
    for (int k = 0; k < 2; ++k) {
        const std::string server = jovtest::DhcpNetns::ServerOf(k);
        for (const std::string& mode : {std::string("\n\n1"), "\n10." + std::to_string(77 + k) + ".0.71\n0"}) {
            answered.push_back(std::make_unique<Run>());
            answered.back()->Params = server + "\n3000" + mode;
            answered.back()->LimitMs = 3000;
        }
    }

    int silentShortestMs = silent.front()->LimitMs;
    for (const auto& run : silent) silentShortestMs = std::min(silentShortestMs, run->LimitMs);

    std::vector<std::thread> threads;
    const auto start = [&](Run& run) {
        threads.emplace_back([&] {
            const auto begin = std::chrono::steady_clock::now();
            run.Reply = Check(net, run.Params);
            run.Took = std::chrono::steady_clock::now() - begin;
            run.Done = true;
        });
    };
    for (auto& run : silent) start(*run);
    // All four silent checks wait at once before the others begin.
    EXPECT_TRUE(jovtest::WaitFor([] { return DhcpClientPortCounts().Checks == 4; }, 20000));
    for (auto& run : answered) start(*run);
    const bool answeredFirst = jovtest::WaitFor(
        [&] {
            for (const auto& run : answered) {
                if (!run->Done) return false;
            }
            return true;
        },
        20000);
    bool silentStillWaiting = true;
    for (const auto& run : silent) silentStillWaiting = silentStillWaiting && !run->Done;
    for (auto& t : threads) t.join();

    EXPECT_TRUE(answeredFirst);
    EXPECT_TRUE(silentStillWaiting);
    for (const auto& run : answered) {
        EXPECT_THAT(run->Reply, MatchesRegex("200\n1\n[0-9]+ ms")) << run->Params << net.Log(0) << net.Log(1);
        // The time reported is what the caller waited, never more and not a wait short: a
        // time that left out a wait behind the silent checks (as when checks took turns on the
        // port) would fall short by at least the shortest silent limit.
        const auto reported = std::stoll(run->Reply.substr(6));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(run->Took).count();
        EXPECT_LE(reported, took + 1) << run->Params;
        EXPECT_LT(took - reported, silentShortestMs) << run->Params;
    }
    for (const auto& run : silent) {
        EXPECT_EQ(run->Reply, "200\n2\n") << run->Params;
        EXPECT_GE(run->Took, std::chrono::milliseconds(run->LimitMs)) << run->Params;
    }
    // Each server saw its checks' own client address on its segment.
    EXPECT_TRUE(net.LogShows("DHCPINFORM(jv0) 10.77.0.2", 0)) << net.Log(0);
    EXPECT_TRUE(net.LogShows("DHCPINFORM(jv1) 10.78.0.2", 1)) << net.Log(1);
    EXPECT_TRUE(net.LogShows("DHCPRELEASE(jv1) 10.78.0.71", 1)) << net.Log(1);

    // The last check closed the port.
    EXPECT_EQ(DhcpClientPortCounts().Ports, 0u);
}

// Port 68 held by another program: the check is unknown, with the reason.
TEST_F(DhcpChecks, ABusyPortIsAnUnknownResultWithItsReason) {
    jovtest::DhcpNetns net;
    ASSERT_TRUE(net.Start()) << net.Error();
    TProbeFd holder;
    {
        jovtest::ScopedNetns inside(net.ClientNs());
        ASSERT_TRUE(inside.Ok());
        holder.Reset(::socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(68);
        ASSERT_EQ(::bind(holder.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    }
    EXPECT_THAT(Check(net, "10.77.0.1\n1000\n\n1"), MatchesRegex("200\n3\n.*Address already in use.*"));
    holder.Reset();
    EXPECT_THAT(Check(net, "10.77.0.1\n1000\n\n1"), MatchesRegex("200\n1\n[0-9]+ ms")) << net.Log();
}

}  // namespace
}  // namespace jov
