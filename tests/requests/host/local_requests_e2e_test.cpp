// The real jov_vevazo answering local host, TCP, UDP, syslog and data-sending requests of
// the Python link peer, which plays the server on loopback.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/linked_agent.h"
#include "support/udp_socket.h"
#include "support/socat_peer.h"

namespace {

using jovtest::LinkedAgent;
using jovtest::UdpSocket;
using jovtest::WaitFor;
using ::testing::MatchesRegex;
using ::testing::StartsWith;


// Holds one agent per test. StartAgent must run first, because Test, Action and Service all
// dereference agent_, and agent_ stays null until then.
class LocalRequestsE2E : public ::testing::Test {
protected:
    // Each call builds a new LinkedAgent whose ExtraIni option carries the given INI text. The
    // tests use this to turn on the program, script and external-command switches.
    void StartAgent(const std::string& extraIni) {
        agent_ = std::make_unique<LinkedAgent>(
            LinkedAgent::Options{.NamePrefix = "e2e-local", .ExtraIni = extraIni});
    }

    // Forwarders that let each test body read as a request name plus its parameters. The
    // parameters are newline-separated fields in the order the request expects.
    std::string Test(const std::string& name, const std::string& params,
                     int seconds = jovtest::kEventDeadlineSeconds) {
        return agent_->Test(name, params, seconds);
    }
    std::string Action(const std::string& label, const std::string& name, const std::string& params) {
        return agent_->Action(label, name, params);
    }
    std::string Service(const std::string& word, const std::string& params) { return agent_->Service(word, params); }

    std::unique_ptr<LinkedAgent> agent_;
};

// With an empty ExtraIni the switches keep their defaults, under which the program, script and
// external-command requests answer 600. Malformed fields answer 501, e.g. "seven" where TEST-TCP
// wants a port number.
TEST_F(LocalRequestsE2E, DefaultSwitchesAndBadLines) {
    StartAgent("");
    EXPECT_EQ(Test("TEST-ExternalPrg", "/bin/true\n\n0\n1000"), "600\ntest is not allowed");
    EXPECT_EQ(Test("TEST-ShellScript", "/bin/sh %script%\necho x\n\n5\n5"),
              "600\noperation is not allowed");
    EXPECT_EQ(Service("TEST-ShellScript", "/bin/sh %script%\necho x\n\n5\n5"),
              "600\noperation is not allowed");
    EXPECT_EQ(Action("a", "ACT-ExternalCmd", "/bin/true\n\n0\n1000"),
              "600\noperation is not allowed");
    EXPECT_EQ(Test("TEST-TCP", "127.0.0.1\nseven\n1000\nx\n10"), "501\nWrong parameter");
    EXPECT_EQ(Test("TEST-UDP", "127.0.0.1\n7\n1000\n0\nx\n10"), "501\nWrong parameter");
    EXPECT_EQ(Action("b", "ACT-TCPUDPsend", "127.0.0.1\n7\n0\n\n0\n"), "501\nWrong parameter");
    EXPECT_EQ(Action("c", "ACT-Syslog", "127.0.0.1\n514\nlocal0\n5\nx"), "501\nWrong parameter");
    // A host line followed by an empty name is refused before anything is looked up.
    EXPECT_EQ(Test("TEST-Process", "localhost\n"), "501\nName of the process is not specified");
    // After all these refusals, the peer's own errors command must still answer OK.
    EXPECT_EQ(agent_->Server().Cmd("errors"), "OK");
}

// Turns on the External and ShellScript tests and the ExternalCmd action through INI sections.
// Without these, the program and script requests below would answer 600.
TEST_F(LocalRequestsE2E, LocalHostRequests) {
    StartAgent(
        "[Vevazo_EnabledTests]\nExternal=1\nShellScript=1\n"
        "[Vevazo_EnabledActions]\nExternalCmd=1\n");
    // A process of a name no other process has.
    const std::string name = "jove2e" + std::to_string(::getpid() % 1000000);
    const std::string program = agent_->Dir().File(name);
    // The copy of /bin/sleep runs under the unique name, so the Process test and the process list
    // have exactly one process to find by that name.
    ASSERT_EQ(std::system(("cp /bin/sleep '" + program + "'").c_str()), 0);
    const pid_t sleeper = ::fork();
    // The child execs the copy for 60 seconds. If exec fails, _exit(127) leaves at once, without
    // running the parent's exit handlers or gtest state.
    if (sleeper == 0) {
        ::execl(program.c_str(), program.c_str(), "60", nullptr);
        ::_exit(127);
    }
    // The wait lasts until /proc/<pid>/comm shows the new name. Before execl replaces the forked
    // image, the child still carries the test binary's name.
    ASSERT_TRUE(WaitFor([&] {
        return jovtest::ReadFile("/proc/" + std::to_string(sleeper) + "/comm") == name + "\n";
    }));

    // Results of tests that name this machine carry its address first.
    const std::string local = "201\n[0-9]+\n";
    // Requests aimed at this machine put "201" and its address before the usual code and figures,
    // as the local prefix captures.
    EXPECT_THAT(Test("TEST-UNC", agent_->Dir().Path().string()),
                MatchesRegex(local + "200\n[0-9]+\n[0-9]+\n[0-9]+\n[0-9]+"));
    EXPECT_THAT(Test("TEST-UNC", agent_->Dir().File("missing")),
                MatchesRegex(local + "301\nNo such file or directory"));
    // "1" is the count of processes with that name; only the sleeper has it.
    EXPECT_EQ(Test("TEST-Process", "127.0.0.1\n" + name), "200\n1");
    EXPECT_THAT(Test("TEST-Process", "server1\n" + name),
                StartsWith("301\nOnly localhost can be checked in this mode."));
    const std::string list = Service("GetProcessesList", "");
    EXPECT_THAT(list, StartsWith("200\n"));
    // Names in the list are separated by escaped line feeds. Matching %0A on both sides therefore
    // finds the whole name, not a prefix of a longer one.
    EXPECT_NE(list.find("%0A" + name + "%0A"), std::string::npos) << list;
    EXPECT_THAT(Test("TEST-CPU", "localhost\n\n"), MatchesRegex(local + "200\n-?[0-9.]+"));

    EXPECT_THAT(Test("TEST-ExternalPrg", "sh -c 'exit 3'\n\n0\n5000"),
                MatchesRegex(local + "200\n3"));
    // The 500 ms limit runs out long before sleep 10 ends, so the reply reports a timeout instead
    // of an exit code.
    EXPECT_THAT(Test("TEST-ExternalPrg", "sleep 10\n\n0\n500"),
                MatchesRegex(local + "301\nApplication did not terminate within specified time"));
    EXPECT_THAT(Test("TEST-ExternalPrg", "/nonexistent/jov-program\n\n0\n500"),
                MatchesRegex(local + "301\n.*No such file or directory"));
    const std::string marker = agent_->Dir().File("from-action");
    EXPECT_EQ(Action("x", "ACT-ExternalCmd", "touch " + marker + "\n\n0\n5000"), "200\n0");
    // The action answered with exit code 0 within its 5000 ms limit. The marker is still polled
    // for, so the check does not depend on timing.
    EXPECT_TRUE(WaitFor([&] { return ::access(marker.c_str(), F_OK) == 0; }));

    // Fields: the start command with %script% and %params%, the script text with %0A as line
    // breaks, the parameter "ok", a time limit and a line limit. The reply carries the text of the
    // scriptres line first, then the output joined by %0A.
    const std::string script =
        "/bin/sh %script% %params%\necho one%0Aecho scriptres: $1%0Aecho three\nok\n10\n5";
    EXPECT_THAT(Test("TEST-ShellScript", script),
                MatchesRegex(local + "200\nscriptres: ok\none%0Ascriptres: ok%0Athree"));
    EXPECT_EQ(Service("TEST-ShellScript", script),
              "200\nscriptres: ok\none%0Ascriptres: ok%0Athree");
    // A one-second limit against sleep 30 forces the timeout reply.
    EXPECT_THAT(Test("TEST-ShellScript", "/bin/sh %script%\nsleep 30\n\n1\n5"),
                MatchesRegex(local + "301\nError: script timed out"));

    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    EXPECT_EQ(agent_->Server().Cmd("errors"), "OK");
}

TEST_F(LocalRequestsE2E, NetworkRequests) {
    StartAgent("");
    jov::test_support::SocatPeer tcpEcho;
    ASSERT_TRUE(tcpEcho.Start(jov::test_support::SocatPeer::TcpListen(), "PIPE"))
        << tcpEcho.Error();
    jov::test_support::SocatPeer udpEcho;
    ASSERT_TRUE(udpEcho.Start(jov::test_support::SocatPeer::UdpRecvFrom(), "PIPE"))
        << udpEcho.Error();
    const std::string loopback = "201\n2130706433\n";

    // The escaped CR LF is sent decoded, echoed by socat and escaped again in the reply.
    EXPECT_THAT(Test("TEST-TCP",
                     "127.0.0.1\n" + std::to_string(tcpEcho.Port()) + "\n20000\nhello%0D%0A\n100"),
                MatchesRegex(loopback + "200\n[0-9]+\nhello%0D%0A"));
    EXPECT_THAT(Test("TEST-UDP",
                     "127.0.0.1\n" + std::to_string(udpEcho.Port()) + "\n20000\n2\nping\n100"),
                MatchesRegex(loopback + "200\n[0-9]+\nping"));

    UdpSocket sink;
    // The two data fields "first" and "second" must arrive as two separate datagrams, in that
    // order.
    EXPECT_EQ(Action("s", "ACT-TCPUDPsend",
                     "127.0.0.1\n" + std::to_string(sink.Port()) + "\n1\nfirst\n0\nsecond"),
              "200\nData has been sent");
    EXPECT_EQ(sink.Receive(jovtest::kEventDeadlineMs), "first");
    EXPECT_EQ(sink.Receive(jovtest::kEventDeadlineMs), "second");

    // Facility 3 and severity 4 give the syslog priority 3 * 8 + 4 = 28, which appears as <28> in
    // the pattern. The escaped %0A in the message reaches the wire as a real line feed.
    EXPECT_EQ(Action("l", "ACT-Syslog",
                     "127.0.0.1\n" + std::to_string(sink.Port()) + "\n3\n4\ndisk%0Afull"),
              "200\nSyslog: Data to 127.0.0.1 has been sent");
    const std::string datagram = sink.Receive(jovtest::kEventDeadlineMs);
    // The address the C library gives for this machine's name.
    char host[256] = {};
    ::gethostname(host, sizeof(host) - 1);
    // If the lookup fails, the address in the message must be 0.0.0.0.
    std::string address = "0.0.0.0";
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    // Only the first IPv4 result is used as the expected address.
    if (::getaddrinfo(host, nullptr, &hints, &found) == 0) {
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text,
                    sizeof(text));
        address = text;
        ::freeaddrinfo(found);
    }
    // This is the BSD syslog shape: the priority, the month, a space-padded day, the time, the
    // sender's address, then " : " and the message.
    const std::regex shape(
        "<28>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] "
        "[0-2][0-9]:[0-5][0-9]:[0-5][0-9] ([0-9.]+) : disk\nfull");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(datagram, m, shape)) << datagram;
    // The sender address in the datagram must match what the C library resolves for this machine's
    // host name.
    EXPECT_EQ(m[2].str(), address);
    EXPECT_EQ(agent_->Server().Cmd("errors"), "OK");
}

}  // namespace
