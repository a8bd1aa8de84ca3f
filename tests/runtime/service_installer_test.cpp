/*
 * Checks the systemd service installer in two layers. First come the pure text builders:
 * ServiceExecStart quotes the program and configuration paths, ChooseUnitProtection picks the
 * ProtectSystem and ProtectHome lines from the agent's folders, BuildServiceUnit joins both into
 * the unit, and UnitExecutableAllowed refuses program paths the unit cannot carry. Then the
 * Installer fixture runs InstallService end to end: the answer arrives on standard input, the unit
 * goes to a temporary folder, and a shell script takes systemctl's place and records each call.
 * The fixture saves and restores ProgramFolder, IniPath, ExitCode, the console sink and standard
 * input.
 */
#include "runtime/service_installer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "runtime/app.h"
#include "config/config.h"
#include "config/console_io.h"
#include "support/run_program.h"
#include "support/test_support.h"

namespace jov {
namespace {

namespace fs = std::filesystem;
using jov::testing::RunOptions;
using jov::testing::RunProgram;
using jov::testing::RunResult;

using jovtest::ReadFile;
using jovtest::TempDir;
using jovtest::WriteFile;

// The full unit expected for a program in /opt/jov; both protection lines are present because no
// listed folder lies under the system or home trees.
const char* const kOptUnit =
    "[Unit]\n"
    "Description=Tessaline service (Rizize Jov)\n"
    "After=network.target\n"
    "Documentation=https://jov-agent.example/docs/\n"
    "\n"
    "[Service]\n"
    "Type=forking\n"
    "User=root\n"
    "ExecStart=/opt/jov/jov_vevazo -ini /opt/jov/jov.ini\n"
    "Restart=on-abort\n"
    "PrivateTmp=True\n"
    "ProtectSystem=full\n"
    "ProtectHome=read-only\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

TEST(ServiceUnit, TextOfAProgramInOpt) {
    // The program folder is passed both with and without its trailing slash, and neither form
    // changes the protection.
    const std::string c = ServiceExecStart("/opt/jov/", "/opt/jov/jov.ini");
    EXPECT_EQ(BuildServiceUnit(c, ChooseUnitProtection({"/opt/jov/", "/opt/jov"})), kOptUnit);
}

TEST(ServiceUnit, ExecStartWordsAreQuotedForSystemd) {
    struct Case {
        std::string folder, ini, expected;
    } cases[] = {
        {"/opt/jov/", "/opt/jov/jov.ini", "/opt/jov/jov_vevazo -ini /opt/jov/jov.ini"},
        {"/opt/my jov/", "/opt/my jov/jov.ini",
         "\"/opt/my jov/jov_vevazo\" -ini \"/opt/my jov/jov.ini\""},
        // Specifiers are expanded in every word, variables only in the arguments.
        {"/opt/100%$/", "/etc/a%b$c.ini", "/opt/100%%$/jov_vevazo -ini /etc/a%%b$$c.ini"},
        {"/opt/j/", "/etc/a \"b\\c'.ini", "/opt/j/jov_vevazo -ini \"/etc/a \\\"b\\\\c'.ini\""},
        // A line break would start a new directive: it travels as an escape.
        {"/opt/j/", "/etc/a\nExecStartPre=/bin/x",
         "/opt/j/jov_vevazo -ini \"/etc/a\\x0AExecStartPre=/bin/x\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ServiceExecStart(c.folder, c.ini), c.expected) << c.folder << " " << c.ini;
}

TEST(ServiceUnit, ProtectionLinesLeaveTheAgentsFoldersWritable) {
    const TempDir dir;
    const std::string temp = dir.Path().string();
    // A program folder that looks harmless but lies under /root.
    fs::create_directory_symlink("/root", temp + "/link");
    // Each case lists the program folder first, then the other folders, with the expected
    // ProtectSystem and ProtectHome. A path under /usr, /etc or /boot turns ProtectSystem off, and
    // one under /home, /root or /run/user turns ProtectHome off. "/homeless" still counts as home,
    // "/opt/usrx" does not count as /usr, and the link case is judged by the /root it leads to.
    struct Case {
        std::vector<std::string> paths;
        bool system, home;
    } cases[] = {
        {{"/opt/jov/", "/opt/jov", "/opt/jov", "/var/log/jov"}, true, true},
        {{"/home/ann/jov/", "/home/ann/jov"}, true, false},
        {{"/homeless/jov/"}, true, false},  // the program path begins with "/home"
        {{"/root/jov/", "/root/jov"}, true, false},
        {{"/opt/jov/", "/opt/jov", "/run/user/0"}, true, false},
        {{"/usr/local/jov/", "/usr/local/jov"}, false, true},
        {{"/opt/jov/", "/etc/jov"}, false, true},
        {{"/opt/jov/", "/opt/jov", "/boot/log"}, false, true},
        {{"/opt/usrx/"}, true, true},
        {{temp + "/link/jov/"}, true, false},
    };
    for (const Case& c : cases) {
        const TUnitProtection p = ChooseUnitProtection(c.paths);
        EXPECT_EQ(p.ProtectSystem, c.system) << c.paths.front();
        EXPECT_EQ(p.ProtectHome, c.home) << c.paths.front();
    }

    // A program under /home gives a unit with no ProtectHome line, so ProtectSystem is followed
    // directly by the blank line before [Install].
    const std::string unit = BuildServiceUnit("/home/a/jov_vevazo -ini /home/a/jov.ini",
                                              ChooseUnitProtection({"/home/a/"}));
    EXPECT_NE(unit.find("PrivateTmp=True\nProtectSystem=full\n\n[Install]"), std::string::npos);
}

// systemd's own parser reads the program path back from the unit.
TEST(ServiceUnit, SystemdAcceptsTheUnitOfAnOddlyNamedFolder) {
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
    const TempDir dir;
    const std::string temp = dir.Path().string();
    // The folder name holds a space, %, $ and ;, which the unit must quote or escape.
    const std::string folder = temp + "/my jov 100%$;x/";
    fs::create_directories(folder);
    // The program file must exist and be executable, or verify reports it as not executable.
    WriteFile(folder + "jov_vevazo", "#!/bin/sh\n", fs::perms::owner_all);
    WriteFile(temp + "/jov_vevazo.service",
              BuildServiceUnit(ServiceExecStart(folder, folder + "jov.ini"), TUnitProtection{}),
              fs::perms::owner_read | fs::perms::owner_write);
    RunResult r =
        RunProgram("/usr/bin/systemd-analyze", {"verify", "--man=no", temp + "/jov_vevazo.service"},
                   RunOptions{"", {"SYSTEMD_LOG_COLOR=0"}, temp, 20000, ""});
    EXPECT_EQ(r.ExitCode, 0) << r.Out;
    EXPECT_EQ(r.Out.find("not executable"), std::string::npos) << r.Out;

    // A program path with a space, % or $ is allowed, while a double quote, single quote,
    // backslash or line break is refused.
    EXPECT_TRUE(UnitExecutableAllowed("/opt/my jov 100%$/jov_vevazo"));
    for (const char* bad : {"/opt/a\"b/jov_vevazo", "/opt/a'b/jov_vevazo", "/opt/a\\b/jov_vevazo",
                            "/opt/a\nb/jov_vevazo"})
        EXPECT_FALSE(UnitExecutableAllowed(bad)) << bad;
}

// The installer in a folder of its own, with a systemctl stand-in that notes its arguments
// and prints what the test says.
class Installer : public ::testing::Test {
protected:
    void SetUp() override {
        // The unit folder and the systemctl path both lie in the temporary folder, so the
        // installer touches nothing of the host.
        env_.UnitFolder = temp_ + "/system";
        fs::create_directory(env_.UnitFolder);
        env_.Systemctl = temp_ + "/systemctl";
        // This default output looks like a successful enable, which a fresh install needs, because
        // there silence counts as failure.
        SetSystemctlOutput("Created symlink /x -> /y.");
        unitPath_ = env_.UnitFolder + "/jov_vevazo.service";
        savedFolder_ = ProgramFolder;
        savedIni_ = IniPath;
        ProgramFolder = "/opt/jov/";
        IniPath = "/opt/jov/jov.ini";
        SetConfig(TAgentConfig{});
        ExitCode = 0;
        SetConsoleSink([this](std::string_view t) { out_ += t; });
        // Install replaces standard input with a pipe, so a copy of the real one is kept for
        // TearDown.
        savedStdin_ = ::dup(STDIN_FILENO);
    }
    void TearDown() override {
        SetConsoleSink({});
        ::dup2(savedStdin_, STDIN_FILENO);
        ::close(savedStdin_);
        ProgramFolder = savedFolder_;
        IniPath = savedIni_;
        ExitCode = 0;
    }
    // The script appends its arguments as one line to calls, then prints the output through
    // printf, so "\\n" in a test's text becomes a line break.
    void SetSystemctlOutput(const std::string& output) {
        WriteFile(env_.Systemctl,
                  "#!/bin/sh\necho \"$@\" >> " + temp_ + "/calls\nprintf '" + output + "'\n",
                  fs::perms::owner_all);
    }
    // Standard input holds the answer to the question.
    bool Install(const std::string& answer) {
        // The whole answer is written and the write end closed before InstallService reads, so the
        // installer sees the answer and then end of input; an empty answer is end of input at
        // once.
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        EXPECT_EQ(::write(fds[1], answer.data(), answer.size()),
                  static_cast<ssize_t>(answer.size()));
        ::close(fds[1]);
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
        return InstallService(env_);
    }
    // Holds one line per systemctl call, in call order.
    std::string Calls() { return ReadFile(temp_ + "/calls"); }

    const TempDir dir_;
    const std::string temp_ = dir_.Path().string();
    std::string unitPath_, out_, savedFolder_, savedIni_;
    TServiceInstallEnv env_;
    int savedStdin_ = -1;
};

TEST_F(Installer, AnswerDecidesWhetherAnythingIsWritten) {
    // Each case holds the answer, the expected ExitCode and the text printed after the prompt: no
    // or any other word refuses with 0, while a blank line or end of input is a missing answer
    // with 1.
    struct Case {
        std::string answer;
        int exitCode;
        std::string printed;
    } cases[] = {
        {"no\n", 0, ""},
        {"\n", 1, "  Parameter should be specified\n"},
        {"", 1, "  Parameter should be specified\n"},
        {"nope\n", 0, ""},
    };
    for (const Case& c : cases) {
        out_.clear();
        // ExitCode is a global the installer sets, so each round starts again from 0.
        ExitCode = 0;
        EXPECT_FALSE(Install(c.answer));
        EXPECT_EQ(ExitCode, c.exitCode) << c.answer;
        EXPECT_EQ(out_,
                  "Install service\n------------------\nFile " + unitPath_ +
                      " will be created\nExecStart=/opt/jov/jov_vevazo -ini /opt/jov/jov.ini\n"
                      "Proceed? (yes/no): " +
                      c.printed);
        // A refusal writes no unit and never runs systemctl.
        EXPECT_FALSE(fs::exists(unitPath_));
        EXPECT_FALSE(fs::exists(temp_ + "/calls"));
    }
}

TEST_F(Installer, InstallsAndEnables) {
    // The answer is trimmed and read without regard to case, so " Y " counts as yes.
    EXPECT_TRUE(Install(" Y \n"));
    EXPECT_EQ(ExitCode, 0);
    EXPECT_EQ(ReadFile(unitPath_), kOptUnit);
    // The unit is written with mode 0644.
    EXPECT_EQ(fs::status(unitPath_).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                       fs::perms::group_read |
                                                       fs::perms::others_read);
    // A fresh install enables the service without disabling it first.
    EXPECT_EQ(Calls(), "enable jov_vevazo\n");
    EXPECT_NE(out_.find("Proceed? (yes/no): ------------------\n" + unitPath_ +
                        " .. created\nService .. installed, enabled\nYou may use systemctl "
                        "commands to start, stop, restart Jov service\ne.g.\n sudo systemctl "
                        "restart jov_vevazo\n sudo systemctl status jov_vevazo\n"),
              std::string::npos)
        << out_;
}

TEST_F(Installer, ReinstallDisablesFirstAndSilenceCountsAsSuccess) {
    // An existing unit file makes this run a reinstall.
    WriteFile(unitPath_, "old", fs::perms::owner_read | fs::perms::owner_write);
    SetSystemctlOutput("");
    EXPECT_TRUE(Install("yes\n"));
    EXPECT_EQ(ExitCode, 0);
    // A reinstall disables before it enables, and empty systemctl output still counts as success.
    EXPECT_EQ(Calls(), "disable jov_vevazo\nenable jov_vevazo\n");
    EXPECT_EQ(ReadFile(unitPath_), kOptUnit);
    // rfind starting at 0 returns 0 only when out_ begins with the text, so the reinstall notice
    // is the first thing printed.
    EXPECT_EQ(out_.rfind("Install service\n------------------\nLooks like service installed "
                         "(file " +
                             unitPath_ +
                             ")\n Reinstall using ExecStart=/opt/jov/jov_vevazo -ini "
                             "/opt/jov/jov.ini\nProceed? (yes/no): ",
                         0),
              0u)
        << out_;
}

TEST_F(Installer, SystemctlFailuresEndWithCodeFiveAndTheHint) {
    const std::string hint =
        "\nTry to execute: \n sudo systemctl enable jov_vevazo\n sudo systemctl restart "
        "jov_vevazo\n sudo systemctl status jov_vevazo\n";
    struct Case {
        // Each case holds systemctl's output and the expected error; only the first line of the
        // output is quoted, so "more" is dropped.
        std::string output;
        std::string error;
    } cases[] = {
        {"Failed to enable unit: Access denied\\nmore\\n",
         "possible systemctl error: Failed to enable unit: Access denied"},
        {"", "possible systemctl error"},  // silence is success only for a reinstall
    };
    for (const Case& c : cases) {
        // The unit is removed each round so that every run is a fresh install, where empty output
        // counts as failure.
        fs::remove(unitPath_);
        out_.clear();
        ExitCode = 0;
        SetSystemctlOutput(c.output);
        EXPECT_FALSE(Install("yes\n"));
        EXPECT_EQ(ExitCode, 5);
        // The unit is reported as created before systemctl runs, and the error and hint follow.
        EXPECT_NE(out_.find(" .. created\n" + c.error + hint), std::string::npos) << out_;
        EXPECT_EQ(ReadFile(unitPath_), kOptUnit);  // the unit stays
    }

    fs::remove(unitPath_);
    out_.clear();
    ExitCode = 0;
    // This path does not exist, so starting systemctl fails and the system's error text is
    // printed.
    env_.Systemctl = temp_ + "/missing/systemctl";
    EXPECT_FALSE(Install("yes\n"));
    EXPECT_EQ(ExitCode, 5);
    EXPECT_NE(out_.find(" .. created\nCannot start systemctl: "), std::string::npos) << out_;
    EXPECT_NE(out_.find("No such file or directory"), std::string::npos) << out_;
    EXPECT_NE(out_.find(hint), std::string::npos);
}

TEST_F(Installer, FailuresBeforeSystemctl) {
    // No unit folder.
    env_.UnitFolder = temp_ + "/none";
    EXPECT_FALSE(Install("yes\n"));
    // Without the unit folder nothing is asked; the whole output is this one line.
    EXPECT_EQ(out_, "systemd not detected\n");
    EXPECT_EQ(ExitCode, 5);

    // The unit cannot be written (its name is taken by a folder).
    env_.UnitFolder = temp_ + "/system";
    // A folder at the unit path makes the write fail with the system's error text, and systemctl
    // is then never run.
    fs::create_directory(unitPath_);
    out_.clear();
    ExitCode = 0;
    EXPECT_FALSE(Install("yes\n"));
    EXPECT_EQ(ExitCode, 5);
    EXPECT_NE(out_.find("------------------\nCannot create " + unitPath_ +
                        "\nIs a directory\nsudo required\n"),
              std::string::npos)
        << out_;
    EXPECT_FALSE(fs::exists(temp_ + "/calls"));

    // A program path systemd would refuse.
    fs::remove(unitPath_);
    // A double quote in the program folder, which UnitExecutableAllowed refuses above, stops the
    // install before any unit is written.
    ProgramFolder = "/opt/a\"b/";
    out_.clear();
    ExitCode = 0;
    EXPECT_FALSE(Install("yes\n"));
    EXPECT_EQ(ExitCode, 5);
    EXPECT_FALSE(fs::exists(unitPath_));
    EXPECT_NE(out_.find("Cannot install /opt/a\"b/jov_vevazo"), std::string::npos) << out_;
}

TEST_F(Installer, RelativeIniPathIsMadeAbsolute) {
    // The path is relative and has a ".." step.
    IniPath = "conf/../jov.ini";
    EXPECT_TRUE(Install("yes\n"));
    // The expected path is the working folder plus jov.ini, with "conf/.." collapsed.
    const std::string absolute = (fs::current_path() / "jov.ini").string();
    // The global IniPath itself is rewritten, not only the unit line.
    EXPECT_EQ(IniPath, absolute);
    EXPECT_NE(ReadFile(unitPath_).find("ExecStart=/opt/jov/jov_vevazo -ini " + absolute + "\n"),
              std::string::npos);
}

}  // namespace
}  // namespace jov
