// The real jov_vevazo against a hostile or broken server, played by the Python link peer: a
// run of empty frames, a flood of slow tests, a huge trap-rule list, a test that would run for
// decades and an unusable link time limit. None of them may stall the link or lose an answer.
// Every wait is for an event with the generous deadline; how fast the agent gets there is a
// matter for the benchmarks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/workers.h"
#include "snmp/trap_rules.h"
#include "support/linked_agent.h"
#include "support/udp_socket.h"

namespace {

using jovtest::kEventDeadlineSeconds;
using jovtest::LinkedAgent;
using jovtest::WaitFor;
using ::testing::HasSubstr;


LinkedAgent::Options Named(const std::string& prefix, int timeoutMs = jovtest::kLinkTimeoutMs) {
    LinkedAgent::Options o;
    o.NamePrefix = prefix;
    o.TimeoutMs = timeoutMs;
    return o;
}

// The thread count of a process from /proc; 0 once it is gone.
int ThreadCount(pid_t pid) {
    std::istringstream status(jovtest::ReadFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return 0;
}

// The number of "0-request" reports in the agent's output, a report of a run counting its
// length; `lines` receives the number of lines that made them.
long EmptyFrameReports(const std::string& output, int& lines) {
    lines = 0;
    long count = 0;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find("0-request");
        if (at == std::string::npos) continue;
        ++lines;
        const size_t open = line.find(" (", at);
        count += open == std::string::npos ? 1 : std::stol(line.substr(open + 2));
    }
    return count;
}

TEST(HostileServerE2E, ARequestBehindAThousandEmptyFramesIsAnsweredAndTheRunLoggedOnce) {
    LinkedAgent agent(Named("e2e-empty"));
    const std::string request =
        agent.Server().Frame(agent.LoginKey(), "guisrequest\n7\n0\nGetInfo\n\r");
    std::string zeros;
    for (int i = 0; i < 1000; ++i) zeros += "00000000";
    // One write: the request waits behind all of them in the agent's receive buffer.
    ASSERT_EQ(agent.Server().Cmd("raw " + zeros + jovtest::Hex(request)), "OK");
    EXPECT_THAT(agent.Answer("expect " + jovtest::kEventDeadlineText + " ^GUISReply\\n7\\n"),
                ::testing::StartsWith("GUISReply\n7\n0\n200\nAgentName = "));
    int lines = 0;
    EXPECT_TRUE(WaitFor([&] { return EmptyFrameReports(agent.Agent().Output(), lines) >= 1000; }))
        << agent.Agent().Output();
    EXPECT_EQ(EmptyFrameReports(agent.Agent().Output(), lines), 1000);
    // One read normally carries the whole run; a line per read at most.
    EXPECT_LE(lines, 3) << agent.Agent().Output();
    EXPECT_EQ(agent.Server().Cmd("errors"), "OK");
}

TEST(HostileServerE2E, AFloodOfSlowTestsIsAnsweredInFullOnABoundedNumberOfThreads) {
    // Four devices that take datagrams and never answer: one device alone holds only its
    // share of the worker threads, four of them all the threads.
    constexpr int kDevices = 4;
    std::vector<std::unique_ptr<jovtest::UdpSocket>> silent;
    for (uint32_t i = 0; i < kDevices; ++i) {
        silent.push_back(std::make_unique<jovtest::UdpSocket>(0, INADDR_LOOPBACK + i));
        ASSERT_TRUE(silent.back()->Bound());
    }
    LinkedAgent agent(Named("e2e-flood"));
    const pid_t pid = agent.Agent().Pid();
    const int idle = ThreadCount(pid);
    ASSERT_GT(idle, 0);

    // Each test waits its one second for an answer that never comes; 2,000 of them are eight
    // rounds of the worker threads.
    const int count = 2000;
    const int perDevice = count / kDevices;
    std::atomic<bool> done{false};
    std::atomic<int> peak{idle};
    std::thread sampler([&] {
        while (!done.load()) {
            peak.store(std::max(peak.load(), ThreadCount(pid)));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::string> sent;
    std::vector<std::string> timeouts;
    for (int i = 0; i < kDevices; ++i) {
        const std::string ip = "127.0.0." + std::to_string(i + 1);
        const std::string params =
            ip + "\\n" + std::to_string(silent[i]->Port()) + "\\n1000\\n1\\nping\\n10";
        sent.push_back(agent.Server().Cmd("tests " + std::to_string(1000 + i * perDevice) + " " +
                                          std::to_string(perDevice) + " 0 TEST-UDP " + params));
        timeouts.push_back("201\n" + std::to_string(INADDR_LOOPBACK + i) + "\n301\nTimeout\n0");
    }
    const int seconds = 3 * kEventDeadlineSeconds;
    const std::string tally =
        agent.Server().Cmd("results 1000 " + std::to_string(count) + " " + std::to_string(seconds),
                           (seconds + 10) * 1000);
    done.store(true);
    sampler.join();
    EXPECT_THAT(sent, ::testing::Each("OK"));
    ASSERT_THAT(tally, ::testing::StartsWith("OK ")) << agent.Agent().Output();

    // Every request has its one answer: the test's time-out, or the failure reply of a
    // request that found the waiting queue full.
    int answered = 0;
    for (const auto& [n, reply] : jovtest::ResultTally(tally)) {
        answered += n;
        EXPECT_THAT(reply, ::testing::AnyOf(::testing::AnyOfArray(timeouts),
                                            "300\nToo many requests waiting"));
    }
    EXPECT_EQ(answered, count) << tally;
    EXPECT_LE(peak.load(), idle + jov::kDefaultMaxWorkerThreads) << "idle: " << idle;
    // The pool threads end with the flood.
    EXPECT_TRUE(WaitFor([&] { return ThreadCount(pid) <= idle; }))
        << ThreadCount(pid) << " threads, idle: " << idle;
    EXPECT_EQ(agent.Server().Cmd("errors"), "OK");
}

// A trap rule with its first condition on and every field at its plainest.
std::string PlainRule(int id) {
    return "1\n" + std::to_string(id) + "\n1\n0\n0\n0\n0\n0000000\n\n\n\n0\n\n0\n\n\n0\n0\n\n0\n";
}

TEST(HostileServerE2E, AHugeTrapRuleListIsCutAtTheCapAndTheNextRequestIsAnswered) {
    const uint16_t trapPort = jovtest::FreeLoopbackPort(jovtest::PeerProto::Udp);
    ASSERT_NE(trapPort, 0);
    LinkedAgent::Options options = Named("e2e-traprules");
    options.ExtraIni = "[Vevazo_Basic]\nTrapListener_Port=" + std::to_string(trapPort) +
                       "\nTrapListener_Interface=127.0.0.1\n";
    LinkedAgent agent(options);
    const int count = 160000;
    std::string list = "1\n" + std::to_string(count) + "\n";
    for (int id = 1; id <= count; ++id) list += PlainRule(id);
    ASSERT_EQ(agent.Server().Cmd("message TEST-SNMPTraps " + jovtest::Escape(list)), "OK");
    // Sent after the list, so answered only once the main thread is through with it.
    ASSERT_EQ(agent.Server().Cmd("message GetInfo"), "OK");
    EXPECT_THAT(agent.Answer("expect " + jovtest::kEventDeadlineText + " ^200\\nAgentName"),
                HasSubstr("\nAgentName = "));
    const std::string cut =
        "Trap rule list cut at " + std::to_string(jov::TTrapFilterList::kMaxRules) +
        " rules: " + std::to_string(count - jov::TTrapFilterList::kMaxRules) + " rules not kept";
    EXPECT_TRUE(WaitFor([&] { return agent.Agent().Output().find(cut) != std::string::npos; }))
        << agent.Agent().Output();
    EXPECT_TRUE(WaitFor([&] {
        return agent.Agent().Output().find("SNMP Trap Receiver rules : " +
                                           std::to_string(jov::TTrapFilterList::kMaxRules)) !=
               std::string::npos;
    })) << agent.Agent().Output();
    EXPECT_EQ(agent.Server().Cmd("nothing 1 ^jovGenericTestError"), "OK");
}

TEST(HostileServerE2E, AUdpTestThatWouldRunForDecadesIsRefused) {
    jovtest::UdpSocket silent;  // takes datagrams, never answers
    ASSERT_TRUE(silent.Bound());
    LinkedAgent agent(Named("e2e-udptries"));
    const std::string port = std::to_string(silent.Port());
    // tries x time limit far beyond any sane run; the answer comes at once instead.
    for (const std::string& limits :
         {std::string("1000\n2147483647"), std::string("2147483647\n1")}) {
        EXPECT_EQ(agent.Test("TEST-UDP", "127.0.0.1\n" + port + "\n" + limits + "\nx\n10"),
                  "501\nWrong parameter")
            << limits;
    }
}

TEST(HostileServerE2E, OtherRequestsThatWouldHoldAWorkerForDaysAreRefused) {
    jovtest::UdpSocket silent;  // takes datagrams, never answers
    ASSERT_TRUE(silent.Bound());
    LinkedAgent agent(Named("e2e-ceiling"));
    const std::string port = std::to_string(silent.Port());
    // SNMP target lines: one try of 24.8 days, then 100000 tries of a second.
    const std::string days = "127.0.0.1\n" + port + "\n2147483647\n1\n1\npublic\n0\n\n0\n\n\n0\n";
    const std::string tries = "127.0.0.1\n" + port + "\n1000\n100000\n1\npublic\n0\n\n0\n\n\n0\n";
    const struct {
        const char* name;
        std::string params;
    } requests[] = {
        {"TEST-NETAPP", "0\n" + days},
        {"TEST_CISCO", "0\n" + tries + "11\n0"},
        {"TEST-SNMP3", "127.0.0.1\n" + port + "\n1000\n100000\n100\n1\n0\npublic\n3000"},
        {"TEST-ipmi", "0\n127.0.0.1\n" + port + "\nu\np\n2147483647\n1\n4\n1\n1\n1\n0\n\n0\n0\n0"},
        {"TEST-ipmiPing", "1\n127.0.0.1\n" + port + "\n2147483647\n1\n0"},
    };
    for (const auto& r : requests) {
        EXPECT_EQ(agent.Test(r.name, r.params), "501\nWrong parameter") << r.name;
    }
    EXPECT_EQ(silent.Receive(0), "");
}

TEST(HostileServerE2E, ATimeoutOfZeroOrLessStillLogsInAndAnswers) {
    jovtest::UdpSocket silent;  // takes datagrams, never answers
    ASSERT_TRUE(silent.Bound());
    for (const int timeout : {0, -1}) {
        SCOPED_TRACE(timeout);
        // The note goes to the failure log, which is written whatever LogFails says.
        jovtest::TempDir logs;
        LinkedAgent::Options options = Named("e2e-timeout", timeout);
        options.ExtraIni = "BadLogFile=" + logs.File("log.txt") + "\n";
        LinkedAgent agent(options);
        // A reply of the dispatcher and a result of a worker both reach the server; the
        // result is ready only a second after its request, while the link waits for the next
        // frame.
        ASSERT_EQ(agent.Server().Cmd("message GetInfo"), "OK");
        EXPECT_THAT(agent.Answer("expect " + jovtest::kEventDeadlineText + " ^200\\nAgentName"),
                    HasSubstr("\nTimeout = 5000\n"));
        EXPECT_EQ(agent.Test("TEST-UDP",
                             "127.0.0.1\n" + std::to_string(silent.Port()) + "\n1000\n1\nx\n10"),
                  "201\n2130706433\n301\nTimeout\n0");
        EXPECT_THAT(jovtest::ReadFile(logs.File("log.txt")),
                    HasSubstr("\t" + agent.Agent().Name() + "\tTimeout " + std::to_string(timeout) +
                              " ms is not usable; 5000 ms used\r\n"));
    }
}

}  // namespace
