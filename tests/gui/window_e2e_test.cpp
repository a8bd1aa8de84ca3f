// The real jov_vevazo_x, offscreen, against the Python link peer on loopback in both roles:
// the panels follow the links, the console's QUIT closes the window and ReloadApp starts a
// new copy with the same arguments. One run on a virtual X server shows that the program
// starts on a real display too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/cipher_helpers.h"
#include "support/agent_process.h"
#include "support/link_peer_process.h"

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

class WindowE2E : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<PeerProcess>("server", kPassword);
        console_ = std::make_unique<PeerProcess>("console", kPassword);
        ini_ = dir_.File("my jov.ini");  // a blank in the path survives a restart
        std::ofstream(ini_) << "[Vevazo_Basic]\nmarlHost=127.0.0.1\nPort=" << server_->Port()
                            << "\nTimeout=" << jovtest::kLinkTimeoutMs
                            << "\nagentName=" << jovtest::UniqueAgentName("gui")
                            << "\nData2=" << jov::EncodeStoredPassword(kPassword)
                            << "\nFullAccess=1\nManagerHost=127.0.0.1\nManagerPort="
                            << console_->Port()
                            << "\n[SpecTimeouts]\nMarlErrorReconnect=2\nIOErrorReconnect=1"
                               "\nClearResults=300\nIdleCmdInterval=2\n";
        ::setenv("JOV_X_STATUS_FILE", dir_.File("status.txt").c_str(), 1);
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

TEST_F(WindowE2E, StartsOnAVirtualXServer) {
    if (::access("/usr/bin/xvfb-run", X_OK) != 0) GTEST_SKIP() << "xvfb-run not installed";
    // The X server's own messages go there too (xvfb-run -e).
    const std::string out = dir_.File("xvfb.txt");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        std::freopen(out.c_str(), "a", stdout);
        std::freopen(out.c_str(), "a", stderr);
        ::execl("/usr/bin/xvfb-run", "xvfb-run", "-a", "-e", out.c_str(), JOV_AGENT_X_BIN, "-ini",
                ini_.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = -1;
    try {
        server_->Ok("login " + kSeconds);
        console_->Ok("login " + kSeconds);
    } catch (const std::exception& e) {
        // No login: show why, and take the X server and the program down with the test.
        const bool gone = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!gone) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        FAIL() << e.what() << (gone ? "; xvfb-run ended, wait status " + std::to_string(status) : "")
               << "\n" << ReadFile(out);
    }
    EXPECT_TRUE(WaitStatus("marl=Connected/#66ff99")) << Status();
    ASSERT_EQ(console_->Cmd("message QUIT"), "OK");
    Expect(*server_, "^jovTerminated\\n\\r$");
    const bool ended = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << ReadFile(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(out);
}

}  // namespace
