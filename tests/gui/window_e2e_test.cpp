// The real jov_vevazo_x, offscreen, against the Python link peer on loopback in both roles:
// the panels follow the links, the console's QUIT closes the window and ReloadApp starts a
// new copy with the same arguments. Runs on a virtual X server show that the program starts
// on a real display, that its trap panel counts the traps net-snmp's snmptrap sends and
// follows the listener through a rate-limit pause and back, and that an unreadable
// configuration is shown to the desktop user in an error box that xdotool closes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/cipher_helpers.h"
#include "support/agent_process.h"
#include "support/link_peer_process.h"
#include "support/run_program.h"

namespace {

using jovtest::PeerProcess;
using jovtest::ReadFile;
using jovtest::TempDir;
using jovtest::WaitFor;

const char* kPassword = "e2e secret";
const std::string kSeconds = std::to_string(jovtest::kEventDeadlineSeconds);

std::string Expect(PeerProcess& peer, const std::string& regex) {
    const std::string answer = peer.Cmd("expect " + kSeconds + " " + regex);
    EXPECT_EQ(answer.rfind("OK ", 0), 0u) << regex << ": " << answer;
    return answer.size() > 3 ? jovtest::Unescape(answer.substr(3)) : std::string();
}

std::set<pid_t> PidsIn(const std::string& trace) {
    std::set<pid_t> pids;
    for (size_t pos = 0; (pos = trace.find("pid=", pos)) != std::string::npos; pos += 4)
        pids.insert(std::stoi(trace.substr(pos + 4)));
    return pids;
}

// jov_vevazo_x on a virtual X server of its own. The display and its key are written to a
// file before the program starts, so that xdotool reaches the program's windows.
class VirtualDisplayRun {
public:
    VirtualDisplayRun(const TempDir& dir, const std::vector<std::string>& args)
        : out_(dir.File("xvfb.txt")), display_(dir.File("display.txt")) {
        // A display number of this test's own to start from; xvfb-run -a goes on from there
        // when it is taken.
        const std::string first = std::to_string(200 + ::getpid() % 3000);
        std::vector<std::string> all{"xvfb-run", "-a", "-n", first, "-e", out_, "/bin/sh", "-c",
                                     "printf '%s\\n%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" > \"$0.new\" && "
                                     "mv \"$0.new\" \"$0\" && exec \"$@\"",
                                     display_, JOV_AGENT_X_BIN};
        all.insert(all.end(), args.begin(), args.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
            std::freopen(out_.c_str(), "a", stdout);
            std::freopen(out_.c_str(), "a", stderr);
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv("/usr/bin/xvfb-run", argv.data());
            ::_exit(127);
        }
    }
    ~VirtualDisplayRun() {
        if (!ended_) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The wait status once the run ended (the program's, through xvfb-run); -1 when it did
    // not end in time (it is then killed).
    int WaitEnd() {
        ended_ = WaitFor([&] { return ::waitpid(pid_, &status_, WNOHANG) == pid_; });
        if (!ended_) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            ended_ = true;
            return -1;
        }
        return status_;
    }
    std::string Output() const { return ReadFile(out_); }
    // xdotool on the run's display.
    jov::testing::RunResult Xdotool(const std::vector<std::string>& args) const {
        std::string display, key;
        WaitFor([&] { return !ReadFile(display_).empty(); });
        std::istringstream lines(ReadFile(display_));
        std::getline(lines, display);
        std::getline(lines, key);
        jov::testing::RunOptions opt;
        opt.Env = {"DISPLAY=" + display, "XAUTHORITY=" + key};
        opt.TimeoutMs = 20000;
        return jov::testing::RunProgram("/usr/bin/xdotool", args, opt);
    }

private:
    std::string out_, display_;
    pid_t pid_ = -1;
    int status_ = -1;
    bool ended_ = false;
};

class WindowE2E : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<PeerProcess>("server", kPassword);
        console_ = std::make_unique<PeerProcess>("console", kPassword);
        ini_ = dir_.File("my jov.ini");  // a blank in the path survives a restart
        WriteIni("");
        ::setenv("JOV_X_STATUS_FILE", dir_.File("status.txt").c_str(), 1);
    }
    // The configuration of both links, with more keys of the basic section.
    void WriteIni(const std::string& moreBasic) {
        std::ofstream(ini_) << "[Vevazo_Basic]\nmarlHost=127.0.0.1\nPort=" << server_->Port()
                            << "\nTimeout=" << jovtest::kLinkTimeoutMs
                            << "\nagentName=" << jovtest::UniqueAgentName("gui")
                            << "\nData2=" << jov::EncodeStoredPassword(kPassword)
                            << "\nFullAccess=1\nManagerHost=127.0.0.1\nManagerPort="
                            << console_->Port() << "\n" << moreBasic
                            << "[SpecTimeouts]\nMarlErrorReconnect=2\nIOErrorReconnect=1"
                               "\nClearResults=300\nIdleCmdInterval=2\n";
    }
    // Both links of the program on the virtual display log in.
    ::testing::AssertionResult LoggedIn(const VirtualDisplayRun& run) {
        try {
            server_->Ok("login " + kSeconds);
            console_->Ok("login " + kSeconds);
        } catch (const std::exception& e) {
            return ::testing::AssertionFailure() << e.what() << "\n" << run.Output();
        }
        return ::testing::AssertionSuccess();
    }
    // The console's QUIT ends the program on the virtual display normally.
    void QuitAndEnd(VirtualDisplayRun& run) {
        ASSERT_EQ(console_->Cmd("message QUIT"), "OK");
        Expect(*server_, "^jovTerminated\\n\\r$");
        const int status = run.WaitEnd();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run.Output();
    }
    void TearDown() override {
        ::unsetenv("JOV_X_STATUS_FILE");
        // Copies started by a restart are no children of this test.
        for (pid_t pid : PidsIn(Status()))
            if (agent_ && pid != agent_->Pid()) ::kill(pid, SIGKILL);
        agent_.reset();
        server_.reset();
        console_.reset();
    }
    std::string Status() const { return ReadFile(dir_.File("status.txt")); }
    bool WaitStatus(const std::string& text) const {
        return WaitFor([&] { return Status().find(text) != std::string::npos; });
    }
    void StartWindow() {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        agent_ = std::make_unique<jovtest::AgentProcess>(JOV_AGENT_X_BIN, ini_,
                                                         dir_.File("stdout.txt"), "gui");
        agent_->Start();
        server_->Ok("login " + kSeconds);
        console_->Ok("login " + kSeconds);
    }

    TempDir dir_;
    std::string ini_;
    std::unique_ptr<PeerProcess> server_, console_;
    std::unique_ptr<jovtest::AgentProcess> agent_;
};

TEST_F(WindowE2E, PanelsTurnGreenAndQuitClosesTheWindow) {
    StartWindow();
    EXPECT_TRUE(WaitStatus("marl=Connected/#66ff99 mgr=Connected/#66ff99 traps=Unused/parent"))
        << Status();
    ASSERT_EQ(console_->Cmd("message GetInfo"), "OK");
    Expect(*console_, "^200\\nAgentName");
    ASSERT_EQ(console_->Cmd("message QUIT"), "OK");
    Expect(*server_, "^jovTerminated\\n\\r$");
    EXPECT_EQ(agent_->WaitExit(jovtest::kEventDeadlineMs), 0) << agent_->Output();
}

TEST_F(WindowE2E, ReloadAppStartsANewCopyWithTheSameArguments) {
    StartWindow();
    ASSERT_EQ(console_->Cmd("message ReloadApp"), "OK");
    Expect(*console_, "^200\\nOk\\n\\r$");
    // The old window closes; the new copy logs in again on both links.
    EXPECT_EQ(agent_->WaitExit(jovtest::kEventDeadlineMs), 0) << agent_->Output();
    server_->Ok("login " + kSeconds);
    console_->Ok("login " + kSeconds);
    pid_t copy = 0;
    ASSERT_TRUE(WaitFor([&] {
        for (pid_t pid : PidsIn(Status()))
            if (pid != agent_->Pid() && ::kill(pid, 0) == 0) copy = pid;
        return copy != 0;
    })) << Status();
    const std::string cmdline = ReadFile("/proc/" + std::to_string(copy) + "/cmdline");
    EXPECT_EQ(cmdline, std::string(JOV_AGENT_X_BIN) + '\0' + "-i" + '\0' + "-ini" + '\0' + ini_ +
                           '\0');
    ASSERT_EQ(console_->Cmd("message QUIT"), "OK");
    Expect(*server_, "^jovTerminated\\n\\r$");
    EXPECT_TRUE(WaitFor([&] { return ::kill(copy, 0) != 0; }));
}

// The window shows each link's state itself: the link's messages, in its log view and in
// the log files, carry no "retry in" notes.
TEST_F(WindowE2E, LinkMessagesCarryNoRetryNotes) {
    std::ofstream(ini_, std::ios::app) << "[Vevazo_Logging]\nLogFails=1\nBadLogFile="
                                       << dir_.File("bad.log") << "\n";
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    agent_ = std::make_unique<jovtest::AgentProcess>(JOV_AGENT_X_BIN, ini_,
                                                     dir_.File("stdout.txt"), "gui");
    agent_->Start();
    console_->Ok("login " + kSeconds);
    server_->Ok("login " + kSeconds + " 602\\nWrong\\x20Password\\n\\r");
    ASSERT_TRUE(WaitFor([&] {
        return ReadFile(dir_.File("bad.log")).find("Wrong Password") != std::string::npos;
    })) << agent_->Output();
    // The refused link tries again and logs in.
    server_->Ok("login " + kSeconds);
    const std::string log = ReadFile(dir_.File("bad.log"));
    EXPECT_NE(log.find("\tWrong Password\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("retry in"), std::string::npos) << log;
    ASSERT_EQ(console_->Cmd("message QUIT"), "OK");
    Expect(*server_, "^jovTerminated\\n\\r$");
    EXPECT_EQ(agent_->WaitExit(jovtest::kEventDeadlineMs), 0) << agent_->Output();
}

TEST_F(WindowE2E, StartsOnAVirtualXServer) {
    if (::access("/usr/bin/xvfb-run", X_OK) != 0) GTEST_SKIP() << "xvfb-run not installed";
    VirtualDisplayRun run(dir_, {"-ini", ini_});
    ASSERT_TRUE(LoggedIn(run));
    EXPECT_TRUE(WaitStatus("marl=Connected/#66ff99")) << Status();
    QuitAndEnd(run);
}

// The server's trap rules and rate limit as it sends them: at most 4 traps a minute, a pause
// of 2 seconds, and one rule that every trap matches.
const char* kTrapParams = "1\n4\n30121899000100\n1\n30121899000002";
const char* kAnyTrapRule = "1\n1\n1\n1\n1\n0\n0\n0\n0\n0000000\n\n\n\n0\n\n0\n\n\n0\n0\n\n0";

TEST_F(WindowE2E, TrapPanelCountsTrapsAndFollowsAPauseOnAVirtualXServer) {
    if (::access("/usr/bin/xvfb-run", X_OK) != 0) GTEST_SKIP() << "xvfb-run not installed";
    const uint16_t trapPort = jovtest::FreeLoopbackPort(jovtest::PeerProto::Udp);
    ASSERT_NE(trapPort, 0);
    WriteIni("TrapListener_Port=" + std::to_string(trapPort) +
             "\nTrapListener_Interface=127.0.0.1\n");
    VirtualDisplayRun run(dir_, {"-ini", ini_});
    ASSERT_TRUE(LoggedIn(run));
    auto send = [&](const char* word, const std::string& lines) {
        ASSERT_EQ(server_->Cmd(std::string("message ") + word + " " + jovtest::Escape(lines)),
                  "OK");
    };
    auto trap = [&](int specific) {
        jov::testing::RunOptions opt;
        opt.Env = {"MIBS=", "SNMP_PERSISTENT_DIR=" + dir_.File("snmp"),
                   "HOME=" + dir_.Path().string()};
        const auto r = jov::testing::RunProgram(
            "/usr/bin/snmptrap",
            {"-M", dir_.File("nomibs"), "-v", "1", "-c", "public",
             "127.0.0.1:" + std::to_string(trapPort), "1.3.6.1.4.1.8072", "10.0.0.7", "6",
             std::to_string(specific), "4242"},
            opt);
        ASSERT_EQ(r.ExitCode, 0) << r.Out;
    };
    const std::string opened = "^jovcSNMPTrapAppEvent\\n0\\n\\n\\r$";
    send("jovTrapListenerParams", kTrapParams);
    send("TEST-SNMPTraps", kAnyTrapRule);
    Expect(*server_, opened);
    for (int i = 0; i < 4; ++i) trap(i);
    for (int i = 0; i < 4; ++i) Expect(*server_, "^jovcSNMPTrap\\n127\\.0\\.0\\.1\\n");
    EXPECT_TRUE(WaitStatus("traps=Listening/#66ff99 trapHint=SNMP Trap Receiver status: "
                           "Listening|Filters in use: 1|Total traps received: 4|Forwarded to "
                           "Marl: 4\n"))
        << Status();

    // The fifth within the minute pauses the port; it opens again after the pause.
    trap(5);
    Expect(*server_, "^jovcSNMPTrapAppEvent\\n1\\nToo many traps received\\n\\r$");
    Expect(*server_, opened);
    trap(6);
    Expect(*server_, "^jovcSNMPTrap\\n127\\.0\\.0\\.1\\n");
    EXPECT_TRUE(WaitStatus("traps=Paused/#ffff00")) << Status();
    EXPECT_TRUE(WaitStatus("traps=Listening/#66ff99 trapHint=SNMP Trap Receiver status: "
                           "Listening|Filters in use: 1|Total traps received: 6|Forwarded to "
                           "Marl: 5\n"))
        << Status();

    QuitAndEnd(run);
}

TEST_F(WindowE2E, AnUnreadableConfigurationIsShownInAnErrorBoxOnAVirtualXServer) {
    if (::access("/usr/bin/xvfb-run", X_OK) != 0) GTEST_SKIP() << "xvfb-run not installed";
    if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool not installed";
    // A plain file whose reading fails at its start.
    VirtualDisplayRun run(dir_, {"-ini", "/proc/self/mem"});
    std::string box;
    ASSERT_TRUE(WaitFor([&] {
        const auto r = run.Xdotool({"search", "--onlyvisible", "--name", "^Error$"});
        box = r.Out;
        return r.ExitCode == 0;
    })) << run.Output();
    const std::string id = box.substr(0, box.find('\n'));
    EXPECT_EQ(run.Xdotool({"getwindowname", id}).Out, "Error\n");
    // The program waits in the box until it is answered.
    const auto focus = run.Xdotool({"windowfocus", "--sync", id});
    ASSERT_EQ(focus.ExitCode, 0) << focus.Out << run.Output();
    // The key ends the program, and xvfb-run then takes the X server down, often before
    // xdotool has closed its own connection: xdotool may then fail although its key was
    // delivered. The program's end shows whether the key reached the box.
    const auto key = run.Xdotool({"key", "Return"});
    const int status = run.WaitEnd();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\nxdotool: " << key.Out << run.Output();
    EXPECT_NE(run.Output().find("Error: Cannot read /proc/self/mem: Input/output error\n"),
              std::string::npos)
        << run.Output();
}

}  // namespace
