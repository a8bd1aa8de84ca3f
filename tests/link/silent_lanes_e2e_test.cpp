// The real jov_vevazo, played against by the Python link peer, as a real network fails: many
// devices stop answering at once, or one service of a host stops while its other services
// answer, or the server sends a burst of held requests after an outage. The requests that
// wait on silent targets outnumber the worker threads, and each waits 20 s; the live and
// local requests asked beside them must each be answered in well under that wait (behind
// the silent ones they would wait it at least), and every request is answered exactly once.
// Every wait is for an event with a generous deadline; how fast the answers come is a matter
// for the benchmark.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "link/workers.h"
#include "support/echo_device.h"
#include "support/linked_agent.h"

namespace {

using jovtest::EchoDevice;
using jovtest::kEventDeadlineSeconds;
using jovtest::LinkedAgent;
using ::testing::AnyOf;
using ::testing::EndsWith;
using ::testing::StartsWith;

// How long each request to a silent target waits; the others must be answered within half.
constexpr int kSilentWaitMs = 20000;
constexpr int kPatienceSeconds = kSilentWaitMs / 2000;

std::string DottedLoopback(int last) {
    return "127.0.0." + std::to_string(last);
}
std::string NumberOfLoopback(int last) {
    return std::to_string(0x7F000000u + static_cast<uint32_t>(last));
}

std::string SilentUdpParams(const std::string& host, const std::string& port,
                            int waitMs = kSilentWaitMs) {
    return host + "\\n" + port + "\\n" + std::to_string(waitMs) + "\\n1\\nping\\n10";
}

// Asks the live device and the agent's own checks, one after another, `rounds` times; each
// must be answered within `patience` seconds.
void AskLiveAndLocal(LinkedAgent& agent, const EchoDevice& live, int rounds,
                     int patience = kPatienceSeconds) {
    const std::string ini = agent.Dir().File("jov.ini");
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE(i);
        const std::string data = "live" + std::to_string(i);
        const std::string echoed = agent.Test(
            "TEST-UDP", "127.0.0.1\n" + live.Port() + "\n5000\n1\n" + data + "\n10", patience);
        ASSERT_THAT(echoed, StartsWith("201\n" + NumberOfLoopback(1) + "\n200\n"));
        ASSERT_THAT(echoed, EndsWith("\n" + data));
        ASSERT_THAT(jovtest::WithoutTargetLine(agent.Test("TEST-FileExists", ini, patience)),
                    StartsWith("200\n"));
        ASSERT_THAT(
            jovtest::WithoutTargetLine(agent.Test("TEST-FileHash", ini + "\n1\n0", patience)),
            StartsWith("200\n"));
        ASSERT_THAT(agent.Service("GetInfo", ""), StartsWith("200\nAgentName = "));
    }
}

// Waits for the results of ids first .. first+count-1: each must have exactly one, and every
// reply must be one that `fits` accepts. Returns how many there were.
template <class Fits>
int ExpectAnsweredOnce(LinkedAgent& agent, int first, int count, Fits fits) {
    const int seconds = 3 * kEventDeadlineSeconds;
    const std::string tally =
        agent.Server().Cmd("results " + std::to_string(first) + " " + std::to_string(count) + " " +
                               std::to_string(seconds),
                           (seconds + 10) * 1000);
    EXPECT_THAT(tally, StartsWith("OK ")) << agent.Agent().Output();
    int answered = 0;
    for (const auto& [n, reply] : jovtest::ResultTally(tally)) {
        answered += n;
        EXPECT_TRUE(fits(reply)) << n << " x " << reply;
    }
    return answered;
}

// The replies of a UDP test of a device that was silent for a while: its echo, or a time-out.
auto EchoOrTimeoutOf(const std::string& ip) {
    return [ip](const std::string& reply) {
        return reply.starts_with("201\n" + ip + "\n200\n") ||
               reply == "201\n" + ip + "\n301\nTimeout\n0";
    };
}

// One device has stopped answering: its requests outnumber the worker threads, and each would
// wait a minute. A live device and the agent's own checks are asked beside it; they must be
// answered while the silent device still holds its requests, and once it answers again every
// request has had exactly one answer.
TEST(FairWorkersE2E, ASilentDeviceDelaysNeitherALiveDeviceNorTheLocalChecks) {
    EchoDevice silent(0x7F000002, false);  // 127.0.0.2
    EchoDevice live(INADDR_LOOPBACK, true);
    ASSERT_TRUE(silent.Bound());
    ASSERT_TRUE(live.Bound());
    LinkedAgent::Options options;
    options.NamePrefix = "e2e-fair";
    LinkedAgent agent(options);

    const int flood = jov::kDefaultMaxWorkerThreads + 64;
    ASSERT_EQ(agent.Server().Cmd("tests 1000 " + std::to_string(flood) + " 0 TEST-UDP " +
                                 SilentUdpParams("127.0.0.2", silent.Port(), 60000)),
              "OK");
    // Behind the silent requests each would wait that minute at least.
    AskLiveAndLocal(agent, live, 10, kEventDeadlineSeconds / 2);

    silent.ComeBack();
    const std::string ip = NumberOfLoopback(2);
    EXPECT_EQ(ExpectAnsweredOnce(agent, 1000, flood, EchoOrTimeoutOf(ip)), flood);
    EXPECT_EQ(agent.Server().Cmd("nothing 1 ^(jovcTestResults|GUISReply)"), "OK");
    EXPECT_EQ(agent.Server().Cmd("errors"), "OK");
}

TEST(SilentLanesE2E, SixteenSilentDevicesDelayNeitherLiveNorLocalRequests) {
    constexpr int kDevices = 16;
    constexpr int kPerDevice = 20;  // 320 requests: more than the worker threads
    constexpr int kFirstLast = 10;  // the devices are 127.0.0.10 and on
    std::vector<std::unique_ptr<EchoDevice>> silent;
    for (int d = 0; d < kDevices; ++d) {
        silent.push_back(std::make_unique<EchoDevice>(0x7F000000u + kFirstLast + d, false));
        ASSERT_TRUE(silent.back()->Bound()) << d;
    }
    EchoDevice live(INADDR_LOOPBACK, true);
    ASSERT_TRUE(live.Bound());
    LinkedAgent::Options options;
    options.NamePrefix = "e2e-lanes";
    LinkedAgent agent(options);

    // The site goes dark: every device is asked at once, none of them seen before.
    for (int d = 0; d < kDevices; ++d) {
        ASSERT_EQ(
            agent.Server().Cmd("tests " + std::to_string(10000 + 100 * d) + " " +
                               std::to_string(kPerDevice) + " 0 TEST-UDP " +
                               SilentUdpParams(DottedLoopback(kFirstLast + d), silent[d]->Port())),
            "OK");
    }
    AskLiveAndLocal(agent, live, 10);

    // The devices answer again: each of their requests gets its one answer.
    for (auto& device : silent) device->ComeBack();
    for (int d = 0; d < kDevices; ++d) {
        SCOPED_TRACE(d);
        const std::string ip = NumberOfLoopback(kFirstLast + d);
        EXPECT_EQ(ExpectAnsweredOnce(agent, 10000 + 100 * d, kPerDevice, EchoOrTimeoutOf(ip)),
                  kPerDevice);
    }
    EXPECT_EQ(agent.Server().Cmd("nothing 1 ^(jovcTestResults|GUISReply)"), "OK");
    EXPECT_EQ(agent.Server().Cmd("errors"), "OK");
}

TEST(SilentLanesE2E, ASilentPortLeavesTheHostsOtherPortsAndABurstOfLocalChecksAnswered) {
    EchoDevice silentPort(INADDR_LOOPBACK, false);
    EchoDevice live(INADDR_LOOPBACK, true);
    ASSERT_TRUE(silentPort.Bound());
    ASSERT_TRUE(live.Bound());
    LinkedAgent::Options options;
    options.NamePrefix = "e2e-lanes";
    LinkedAgent agent(options);

    // One service of the host stops answering; its requests outnumber the worker threads.
    const int flood = jov::kDefaultMaxWorkerThreads + 44;
    ASSERT_EQ(agent.Server().Cmd("tests 10000 " + std::to_string(flood) + " 0 TEST-UDP " +
                                 SilentUdpParams("127.0.0.1", silentPort.Port())),
              "OK");
    // The same host's other service answers in its normal time, and so do the local checks.
    AskLiveAndLocal(agent, live, 10);

    // A burst of held local requests, as after an outage of the server link, all sent in
    // one write beside the silent port's backlog: every one waits its turn and is answered.
    const int burst = 20000;
    const std::string ini = agent.Dir().File("jov.ini");
    ASSERT_EQ(
        agent.Server().Cmd("tests 50000 " + std::to_string(burst) + " 0 TEST-FileExists " + ini),
        "OK");
    EXPECT_EQ(ExpectAnsweredOnce(agent, 50000, burst,
                                 [](const std::string& reply) {
                                     return jovtest::WithoutTargetLine(reply).starts_with("200\n");
                                 }),
              burst);

    silentPort.ComeBack();
    const std::string ip = NumberOfLoopback(1);
    EXPECT_EQ(ExpectAnsweredOnce(agent, 10000, flood, EchoOrTimeoutOf(ip)), flood);
    EXPECT_EQ(agent.Server().Cmd("nothing 1 ^(jovcTestResults|GUISReply)"), "OK");
    EXPECT_EQ(agent.Server().Cmd("errors"), "OK");
}

// The request ceiling is short (the test-only setting): 1,600 requests to 16 devices that have
// stopped answering, each with a 3 s limit, wait far longer for the silent devices' threads
// than the ceiling. A request's time counts from its arrival, so one whose turn comes after
// its deadline gives its time-out answer at once: every request is answered about the ceiling
// after it was sent, not when the backlog drains (150 s at 32 threads of 3 s each).
TEST(SilentLanesE2E, RequestsQueuedBehindSilentDevicesAreAnsweredByTheirDeadline) {
    constexpr int kDevices = 16;
    constexpr int kPerDevice = 100;
    constexpr int kFirstLast = 40;  // the devices are 127.0.0.40 and on
    constexpr int kCeilingMs = 5000;
    // Far beyond the ceiling and the time the requests take to be sent and answered, far
    // below the backlog's time.
    constexpr auto kWithin = std::chrono::seconds(45);
    std::vector<std::unique_ptr<EchoDevice>> silent;
    for (int d = 0; d < kDevices; ++d) {
        silent.push_back(std::make_unique<EchoDevice>(0x7F000000u + kFirstLast + d, false));
        ASSERT_TRUE(silent.back()->Bound()) << d;
    }
    LinkedAgent::Options options;
    options.NamePrefix = "e2e-lanes";
    options.Launch = [](jovtest::AgentProcess& agent) {
        // Read only by tests; the child inherits it at its start.
        ::setenv("JOV_TEST_REQUEST_CEILING_MS", std::to_string(kCeilingMs).c_str(), 1);
        agent.Start();
        ::unsetenv("JOV_TEST_REQUEST_CEILING_MS");
    };
    LinkedAgent agent(options);

    const auto sent = std::chrono::steady_clock::now();
    for (int d = 0; d < kDevices; ++d) {
        ASSERT_EQ(agent.Server().Cmd("tests " + std::to_string(20000 + 1000 * d) + " " +
                                     std::to_string(kPerDevice) + " 0 TEST-UDP " +
                                     SilentUdpParams(DottedLoopback(kFirstLast + d),
                                                     silent[d]->Port(), 3000)),
                  "OK");
    }
    for (int d = 0; d < kDevices; ++d) {
        SCOPED_TRACE(d);
        const std::string ip = NumberOfLoopback(kFirstLast + d);
        EXPECT_EQ(ExpectAnsweredOnce(agent, 20000 + 1000 * d, kPerDevice,
                                     [&ip](const std::string& reply) {
                                         return reply == "201\n" + ip + "\n301\nTimeout\n0";
                                     }),
                  kPerDevice);
    }
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_LT(took, kWithin) << std::chrono::duration_cast<std::chrono::seconds>(took).count()
                             << " s";
    EXPECT_EQ(agent.Server().Cmd("errors"), "OK");
}

}  // namespace
