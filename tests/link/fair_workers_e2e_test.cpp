// The real jov_vevazo, played against by the Python link peer, while one device has stopped
// answering: its requests outnumber the worker threads, and each would wait a minute. A live
// device and the agent's own checks are asked beside it; they must be answered while the
// silent device still holds its requests, and once it answers again every request has had
// exactly one answer. Every wait is for an event with a generous deadline; how fast the
// answers come is a matter for the benchmark.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "link/workers.h"
#include "support/linked_agent.h"
#include "support/echo_device.h"

namespace {

using jovtest::EchoDevice;
using jovtest::kEventDeadlineSeconds;
using jovtest::LinkedAgent;
using ::testing::AnyOf;
using ::testing::EndsWith;
using ::testing::StartsWith;

constexpr uint32_t kSilentAddress = 0x7F000002;  // 127.0.0.2
const std::string kSilentIP = "2130706434";
const std::string kLiveIP = "2130706433";  // 127.0.0.1

TEST(FairWorkersE2E, ASilentDeviceDelaysNeitherALiveDeviceNorTheLocalChecks) {
    EchoDevice silent(kSilentAddress, false);
    EchoDevice live(INADDR_LOOPBACK, true);
    ASSERT_TRUE(silent.Bound());
    ASSERT_TRUE(live.Bound());
    LinkedAgent::Options options;
    options.NamePrefix = "e2e-fair";
    LinkedAgent agent(options);

    // More requests to the silent device than there are worker threads, each waiting a
    // minute for its answer.
    const int flood = jov::kDefaultMaxWorkerThreads + 64;
    ASSERT_EQ(
        agent.Server().Cmd("tests 1000 " + std::to_string(flood) + " 0 TEST-UDP 127.0.0.2\\n" +
                           silent.Port() + "\\n60000\\n1\\nping\\n10"),
        "OK");

    // Then a stream of requests to the live device and of local checks, one after another.
    // Each must be answered well within the silent requests' minute: behind them it would
    // wait that minute at least.
    const int patience = kEventDeadlineSeconds / 2;
    const std::string ini = agent.Dir().File("jov.ini");
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const std::string data = "live" + std::to_string(i);
        const std::string echoed = agent.Test(
            "TEST-UDP", "127.0.0.1\n" + live.Port() + "\n5000\n1\n" + data + "\n10", patience);
        ASSERT_THAT(echoed, StartsWith("201\n" + kLiveIP + "\n200\n"));
        ASSERT_THAT(echoed, EndsWith("\n" + data));
        ASSERT_THAT(jovtest::WithoutTargetLine(agent.Test("TEST-FileExists", ini, patience)),
                    StartsWith("200\n"));
        ASSERT_THAT(
            jovtest::WithoutTargetLine(agent.Test("TEST-FileHash", ini + "\n1\n0", patience)),
            StartsWith("200\n"));
        ASSERT_THAT(agent.Service("GetInfo", ""), StartsWith("200\nAgentName = "));
    }

    // The device answers again: each of its requests gets its one answer.
    silent.ComeBack();
    const int seconds = 3 * kEventDeadlineSeconds;
    const std::string tally =
        agent.Server().Cmd("results 1000 " + std::to_string(flood) + " " + std::to_string(seconds),
                           (seconds + 10) * 1000);
    ASSERT_THAT(tally, StartsWith("OK ")) << agent.Agent().Output();
    int answered = 0;
    for (const auto& [count, reply] : jovtest::ResultTally(tally)) {
        answered += count;
        EXPECT_THAT(reply, AnyOf(StartsWith("201\n" + kSilentIP + "\n200\n"),
                                 "201\n" + kSilentIP + "\n301\nTimeout\n0"));
    }
    EXPECT_EQ(answered, flood) << tally;
    // Nothing is answered twice.
    EXPECT_EQ(agent.Server().Cmd("nothing 1 ^(jovcTestResults|GUISReply)"), "OK");
    EXPECT_EQ(agent.Server().Cmd("errors"), "OK");
}

}  // namespace
