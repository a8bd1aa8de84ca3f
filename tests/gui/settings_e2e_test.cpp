// The real jov_vevazo_x opens its settings window before anything else when asked to with
// "-setup" and when the configuration lacks the server: the window's write test lands in the
// file, and the program waits for the window.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/cipher_helpers.h"
#include "support/agent_process.h"

namespace {

using jovtest::ReadFile;
using jovtest::TempDir;
using jovtest::WaitFor;

// Starts the agent program named by JOV_AGENT_X_BIN as a child process and checks that it opens
// its settings window. The child runs in its own process group under Qt's offscreen platform, and
// its output is appended to out.txt in a temporary folder. The window is observed only through the
// ini file: each test waits for "WriteTest=1" to appear there and then checks that the child has
// not exited. TearDown kills the whole group and reaps the child, so a program waiting on its
// window does not outlive the test.
class SettingsE2E : public ::testing::Test {
protected:
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    void Start(const std::vector<std::string>& args) {
        std::vector<std::string> all{JOV_AGENT_X_BIN};
        all.insert(all.end(), args.begin(), args.end());
        const std::string out = dir_.File("out.txt");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            // Both streams append to the same file, so the failure message can print everything
            // the program wrote.
            std::freopen(out.c_str(), "a", stdout);
            std::freopen(out.c_str(), "a", stderr);
            std::vector<char*> argv;
            // `all` is the child's own copy and lives until execv, so the non-const pointers from
            // data() stay valid.
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    bool SettingsWindowShown() const {
        return WaitFor([&] { return ReadFile(ini_).find("WriteTest=1") != std::string::npos; });
    }
    // WNOHANG returns 0 while the child is alive; if it has exited, this call reaps it.
    bool StillRunning() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    TempDir dir_;
    // The blank in the name checks that a path with a space reaches the program as a single
    // argument.
    std::string ini_ = dir_.File("my jov.ini");
    pid_t pid_ = -1;
};

TEST_F(SettingsE2E, SetupShowsTheSettingsWindowWithACompleteConfiguration) {
    // A complete configuration: server, port, name and encoded password are present, so only
    // "-setup" can be why the window opens.
    std::ofstream(ini_) << "[Vevazo_Basic]\nmarlHost=127.0.0.1\nPort=5056"
                        << "\nagentName=" << jovtest::UniqueAgentName("setup")
                        << "\nData2=" << jov::EncodeStoredPassword("e2e secret") << "\n";
    Start({"-setup", "-ini", ini_});
    EXPECT_TRUE(SettingsWindowShown()) << ReadFile(dir_.File("out.txt"));
    EXPECT_TRUE(StillRunning());
}

TEST_F(SettingsE2E, AConfigurationWithoutTheServerOpensTheSettingsWindow) {
    // No marlHost at all; the program must notice the missing server and open the window without
    // "-setup".
    std::ofstream(ini_) << "[Vevazo_Basic]\nagentName=first-start\n";
    Start({"-ini", ini_});
    EXPECT_TRUE(SettingsWindowShown()) << ReadFile(dir_.File("out.txt"));
    EXPECT_TRUE(StillRunning());
}

}  // namespace
