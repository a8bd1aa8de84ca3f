// The installer as the real program runs it, in a private mount namespace whose systemd
// and home folders are empty.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "config/config.h"
#include "support/run_program.h"
#include "support/test_support.h"

namespace jov {
namespace {

using jov::testing::RunOptions;
using jov::testing::RunProgram;
using jov::testing::RunResult;
using jovtest::TempDir;

// The tests are skipped unless they run as root with unshare and systemctl present and a probe can
// really mount tmpfs in a private namespace, which some containers forbid.
class InstallerNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0 ||
            ::access("/bin/systemctl", X_OK) != 0)
            GTEST_SKIP() << "needs root, unshare and systemctl";
        // The probe mounts over /etc/systemd/system only inside its own namespace, so the host's
        // folder is untouched.
        RunResult probe = RunProgram("/usr/bin/unshare",
                                     {"-m", "--propagation", "private", "/bin/sh", "-c",
                                      "mount -t tmpfs tmpfs /etc/systemd/system"},
                                     RunOptions{"", {}, "", jovtest::kEventDeadlineMs, ""});
        if (probe.ExitCode != 0) GTEST_SKIP() << "no private mount namespace: " << probe.Out;
        // A configuration that needs no first-run answers.
        const std::string savedIni = IniPath;
        TAgentConfig c;
        // Host, agent name and password are set so the installed agent starts without first-run
        // questions.
        c.marlHost = "127.0.0.1";
        c.agentName = "svc";
        c.Password = "secret1";
        SetConfig(c);
        IniPath = temp_ + "/jov.ini";
        SaveConfig();
        IniPath = savedIni;
        SetConfig(TAgentConfig{});
    }
    // Runs `body` in a namespace whose /etc/systemd/system, /opt and /home are empty tmpfs
    // folders; $A is the agent, $I the configuration, $T the test folder. Each agent run is
    // written as install <folder> <answer>. A run that ends before it asks (no systemd) never
    // reads its answer; on a loaded machine it may end before the answer is written, and the
    // write's broken-pipe complaint is the shell's, not the program's output.
    RunResult InNamespace(const std::string& body) {
        // set -u stops on unset variables, and each failed mount exits with 99, so a namespace
        // problem shows as a non-zero ExitCode instead of as missing output.
        const std::string script =
            "set -u\n"
            "mount -t tmpfs tmpfs /etc/systemd/system || exit 99\n"
            "mount -t tmpfs tmpfs /opt || exit 99\n"
            "mount -t tmpfs tmpfs /home || exit 99\n"
            "install() {\n"
            "  mkdir -p \"$1\" && cp \"$A\" \"$1/jov_vevazo\" && cp \"$I\" \"$1/jov.ini\"\n"
            "  printf '%s' \"$2\" 2>/dev/null | \"$1/jov_vevazo\" -installservice -ini \"$1/jov.ini\"\n"
            "  echo \"[exit $?]\"\n"
            "}\n" +
            body;
        // unshare -m with private propagation keeps the tmpfs mounts from reaching the host, and
        // they disappear when the shell ends.
        return RunProgram(
            "/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/sh", "-c", script},
            RunOptions{"",
                       {std::string("A=") + JOV_AGENT_BIN, "I=" + temp_ + "/jov.ini", "T=" + temp_},
                       temp_,
                       3 * jovtest::kEventDeadlineMs,  // several agent runs
                       ""});
    }
    // dir_ is declared before temp_, and members are built in declaration order, so the folder
    // exists when temp_ reads its path.
    const TempDir dir_;
    const std::string temp_ = dir_.Path().string();
};

TEST_F(InstallerNamespace, InstallsInOptHomeAndABlankPath) {
    // Each case holds the install folder, the ExecStart expected in the unit and whether
    // ProtectHome must be written.
    struct Case {
        std::string folder, execStart;
        bool protectHome;
    } cases[] = {
        {"/opt/jov", "/opt/jov/jov_vevazo -ini /opt/jov/jov.ini", true},
        {"/home/ann/jov", "/home/ann/jov/jov_vevazo -ini /home/ann/jov/jov.ini", false},
        {"/opt/my jov", "\"/opt/my jov/jov_vevazo\" -ini \"/opt/my jov/jov.ini\"", true},
    };
    for (const Case& c : cases) {
        // The answer yes with its newline is piped to the agent, then cat and readlink print the
        // written unit and the link that enabling made.
        RunResult r = InNamespace("install '" + c.folder +
                                  "' 'yes\n'\n"
                                  "cat /etc/systemd/system/jov_vevazo.service\n"
                                  "readlink /etc/systemd/system/multi-user.target.wants/"
                                  "jov_vevazo.service\n");
        ASSERT_EQ(r.ExitCode, 0) << r.Out;
        EXPECT_NE(r.Out.find("Service .. installed, enabled\n"), std::string::npos) << r.Out;
        EXPECT_NE(r.Out.find("[exit 0]\n"), std::string::npos) << r.Out;
        // In the folder with a space, each ExecStart word is wrapped in double quotes.
        EXPECT_NE(r.Out.find("\nExecStart=" + c.execStart + "\nRestart=on-abort\n"),
                  std::string::npos)
            << r.Out;
        // ProtectHome appears only when the program lies outside /home.
        EXPECT_EQ(r.Out.find("ProtectHome=read-only") != std::string::npos, c.protectHome) << r.Out;
        // readlink prints the unit path, which shows that the enable link points back at the unit
        // file.
        EXPECT_NE(r.Out.find("\n/etc/systemd/system/jov_vevazo.service\n"), std::string::npos)
            << r.Out;
    }
}

TEST_F(InstallerNamespace, AnswersAndReinstall) {
    // The runs answer no, a blank line, yes, and yes again once the unit exists; test -e prints a
    // marker after a refused run only if a unit appeared.
    RunResult r = InNamespace(
        "install /opt/jov 'no\n'\n"
        "test -e /etc/systemd/system/jov_vevazo.service && echo '[unit written]'\n"
        "install /opt/jov '\n'\n"
        "test -e /etc/systemd/system/jov_vevazo.service && echo '[unit written]'\n"
        "install /opt/jov 'yes\n'\n"
        "echo '[second]'\n"
        "install /opt/jov 'yes\n'\n"
        "readlink /etc/systemd/system/multi-user.target.wants/jov_vevazo.service\n");
    ASSERT_EQ(r.ExitCode, 0) << r.Out;
    // Neither refused answer may leave a unit behind.
    EXPECT_EQ(r.Out.find("[unit written]"), std::string::npos) << r.Out;
    // A blank answer ends with the complaint and exit code 1.
    const size_t parameter = r.Out.find("  Parameter should be specified\n[exit 1]\n");
    EXPECT_NE(parameter, std::string::npos) << r.Out;
    // A no answer ends right after the prompt with exit code 0.
    EXPECT_NE(r.Out.find("Proceed? (yes/no): [exit 0]\n"), std::string::npos) << r.Out;
    const size_t second = r.Out.find("[second]");
    ASSERT_NE(second, std::string::npos) << r.Out;
    // Only the text after the marker belongs to the second yes run, so the reinstall messages are
    // looked for there.
    const std::string rerun = r.Out.substr(second);
    // An existing unit turns the prompt into a reinstall notice that repeats the ExecStart.
    EXPECT_NE(rerun.find("Looks like service installed (file "
                         "/etc/systemd/system/jov_vevazo.service)\n Reinstall using "
                         "ExecStart=/opt/jov/jov_vevazo -ini /opt/jov/jov.ini\n"),
              std::string::npos)
        << rerun;
    EXPECT_NE(rerun.find("Service .. installed, enabled\n"), std::string::npos) << rerun;
    EXPECT_NE(rerun.find("[exit 0]\n/etc/systemd/system/jov_vevazo.service\n"), std::string::npos)
        << rerun;
}

TEST_F(InstallerNamespace, FailuresOfSystemdAndSystemctl) {
    // A systemctl script that prints a bus failure on stderr and exits with 1 is put first on PATH
    // inside a subshell only, so later runs use the real one; a tmpfs over /etc/systemd then hides
    // the unit folder.
    RunResult r = InNamespace(
        "mkdir -p \"$T/bin\"\n"
        "printf '#!/bin/sh\\necho \"Failed to connect to bus\" >&2\\nexit 1\\n' > "
        "\"$T/bin/systemctl\"\n"
        "chmod 755 \"$T/bin/systemctl\"\n"
        "(PATH=\"$T/bin:$PATH\"; export PATH; install /opt/jov 'yes\n')\n"
        "echo '[no systemd]'\n"
        "mount -t tmpfs tmpfs /etc/systemd || exit 99\n"
        "install /opt/jov 'yes\n'\n");
    ASSERT_EQ(r.ExitCode, 0) << r.Out;
    // The unit is written before systemctl runs, so the created line comes first, followed by the
    // error with systemctl's stderr text and then the hint.
    EXPECT_NE(r.Out.find("/etc/systemd/system/jov_vevazo.service .. created\npossible systemctl "
                         "error: Failed to connect to bus\nTry to execute: \n"),
              std::string::npos)
        << r.Out;
    // A systemctl failure ends the run with exit code 5.
    EXPECT_NE(r.Out.find("sudo systemctl status jov_vevazo\n[exit 5]\n[no systemd]"),
              std::string::npos)
        << r.Out;
    // Without a unit folder the installer stops before asking and also exits with 5.
    EXPECT_NE(r.Out.find("systemd not detected\n[exit 5]\n"), std::string::npos) << r.Out;
}

}  // namespace
}  // namespace jov
