// Runs the real jov_vevazo: command line, first run, lock file, daemon mode and restart.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/cipher_helpers.h"
#include "config/config.h"
#include "runtime/coordinator.h"
#include "config/ini_file.h"
#include "runtime/lock_file.h"
#include "support/link_peer_process.h"
#include "support/run_program.h"
#include "support/test_support.h"

namespace jov {
namespace {

namespace fs = std::filesystem;
using jovtest::ReadFile;
using jovtest::WaitFor;
using jovtest::WriteFile;
using testing::LockNamespaceAvailable;
using testing::RunInLockNamespace;
using testing::RunOptions;
using testing::RunProgram;
using testing::RunResult;

const std::string kAgent = JOV_AGENT_BIN;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

bool Alive(pid_t pid) {
    const auto s = jovtest::ProcessState(pid);
    return s && *s != 'Z' && *s != 'X';
}

// Whether the process has a handler of its own for the signal.
bool Catches(pid_t pid, int sig) {
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("\nSigCgt:\t");
    return at != std::string::npos &&
           ((std::strtoull(status.c_str() + at + 9, nullptr, 16) >> (sig - 1)) & 1) != 0;
}

// Sends the signal and waits until the process has taken it (it is no longer pending) or
// has ended, so that what follows sees the outcome rather than a guess of how long it takes.
void SignalAndWaitTaken(pid_t pid, int sig) {
    ::kill(pid, sig);
    const uint64_t bit = uint64_t{1} << (sig - 1);
    const auto pending = [&](const std::string& status, const char* field) {
        const size_t at = status.find(field);
        return at != std::string::npos &&
               (std::strtoull(status.c_str() + at + std::strlen(field), nullptr, 16) & bit) != 0;
    };
    EXPECT_TRUE(jovtest::WaitFor([&] {
        const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
        return !Alive(pid) || (!pending(status, "\nSigPnd:\t") && !pending(status, "\nShdPnd:\t"));
    }));
}

class ConsoleProgram : public ::testing::Test {
protected:
    void SetUp() override { ini_ = dir_ + "/jov.ini"; }

    // A configuration that needs no prompt.
    std::string CompleteIni(const std::string& extra = "") {
        WriteFile(ini_, "[Vevazo_Basic]\nmarlHost=127.0.0.1\nPort=1\nagentName=agent1\nData2=" +
                            EncodeStoredPassword("pw") + "\nComment=unit\nFullAccess=0\n" + extra +
                            "[Vevazo_Logging]\nOkLogFile=" + dir_ + "/ok.log\nBadLogFile=" + dir_ +
                            "/bad.log\n");
        return ini_;
    }

    jovtest::TempDir temp_;
    const std::string dir_ = temp_.Path().string();
    std::string ini_;
};

TEST_F(ConsoleProgram, CommandLines) {
    CompleteIni();
    fs::create_directory(dir_ + "/folder");
    WriteFile(dir_ + "/oklog.ini", "[Vevazo_Logging]\nOkLogFile=" + dir_ + "/folder\n");
    WriteFile(dir_ + "/badlog.ini", "[Vevazo_Logging]\nBadLogFile=" + dir_ + "/folder\n");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::vector<std::string> expected;
        std::vector<std::string> absent;
    };
    const std::string usage =
        " Usage: jov_vevazo [-i|-d] [-ini <fullpath\\inifilename>]  "
        "[-installservice]\n";
    const std::string banner(61, '-');
    const Case cases[] = {
        {{"-h"}, 1, {banner, usage, "  ./jov_vevazo -d\n\n"}, {"Command line check"}},
        {{"/h"}, 1, {usage}, {"Command line check"}},
        {{"-i", "-?", "-x"}, 1, {usage}, {"Command line check", "unknown"}},
        {{"-x"}, 1, {usage, "Command line check .. error: unknown option \"-x\"\n\n"}, {}},
        {{"-i", "/info"}, 1, {"error: unknown option \"/info\""}, {}},
        {{"  ", "-i", "-ini"},
         1,
         {"Command line check .. error: -ini parameter without path to INI file\n"},
         {}},
        {{"-ini", dir_ + "/missing.ini"}, 1, {"error: specified INI file not found"}, {}},
        {{"-ini", dir_ + "/folder"}, 1, {"error: specified INI file not found"}, {}},
        {{"-i", "-ini", dir_ + "/oklog.ini"},
         1,
         {"Command line check .. Ok\nSettings checking .. "
          "OkLogFile parameter should specify a file, not a folder!\n"},
         {usage}},
        {{"-ini", dir_ + "/badlog.ini"},
         1,
         {"BadLogFile parameter should specify a file, not a folder!\n"},
         {}},
        // The installer runs in the foreground whatever the order of the options; with no
        // answer on its input it writes nothing.
        {{"-ini", ini_, "-installservice", "-d"},
         1,
         {"Settings checking .. note: remote management disabled\n", "CPU testing ... Ok\n",
          "Hash testing .. Ok\n", "Proceed? (yes/no):   Parameter should be specified\n"},
         {"Daemon started", "PID  created", "Sock testing"}},
    };
    for (const Case& c : cases) {
        RunResult r = RunProgram(kAgent, c.args);
        std::string name;
        for (auto& a : c.args) name += "[" + a + "]";
        EXPECT_EQ(r.ExitCode, c.exitCode) << name << "\n" << r.Out;
        for (auto& e : c.expected) EXPECT_TRUE(Contains(r.Out, e)) << name << " lacks " << e;
        for (auto& a : c.absent) EXPECT_FALSE(Contains(r.Out, a)) << name << " has " << a;
    }
}

TEST_F(ConsoleProgram, InfoWritesTheIdentityBesideTheProgram) {
    const std::string copy = dir_ + "/jov_vevazo";
    fs::copy_file(kAgent, copy);
    RunResult r = RunProgram(copy, {"/info", "-x"});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out, "");
    TIniDocument ini(ReadFile(dir_ + "/jov.ini"));
    EXPECT_EQ(ini.ReadString("VevazoAgentInfo", "Name", ""), "Rizize Tessaline");
    EXPECT_EQ(ini.ReadString("VevazoAgentInfo", "Platform", ""), "Linux x86_64");
    EXPECT_EQ(ini.ReadString("VevazoAgentInfo", "Version", ""), "5.40");
    EXPECT_NE(ini.ReadString("VevazoAgentInfo", "Developer", ""), "");
}

TEST_F(ConsoleProgram, FirstRunPromptsThatFailEndWithExitCode1) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"\n", " Specify unique agentname:   Parameter should be specified\n"},
        {"", "  Parameter should be specified\n"},
        {"agent\nmarl\nabc\n",
         " Marlvue TCP port for Rizize Jov [5056]:   Invalid port specified, "
         "should be number 1..65535\n"},
        {"agent\nmarl\n70000\n", "  Invalid port specified, should be number 1..65535\n"},
        {"agent\nmarl\n\n\n",
         " Provide password (same agent pswd should be set on Marlvue "
         "side):   Parameter should be specified\n"},
    };
    for (const Case& c : cases) {
        WriteFile(ini_, "");
        RunOptions opt;
        opt.Stdin = c.input;
        RunResult r = RunProgram(kAgent, {"-i", "-ini", ini_}, opt);
        EXPECT_EQ(r.ExitCode, 1) << c.input;
        EXPECT_TRUE(Contains(r.Out, c.expected)) << r.Out;
        EXPECT_TRUE(Contains(r.Out,
                             "\n Error: Marlvue hostname or IP not specified\n"
                             " Error: Agent name not specified\n"
                             " Error: Password not specified\n"));
        EXPECT_EQ(ReadFile(ini_), "") << "nothing is saved before every answer is in";
    }
}

TEST_F(ConsoleProgram, FirstRunSavesWhatTheNextStartLoads) {
    if (!LockNamespaceAvailable()) GTEST_SKIP() << "needs root and unshare";
    WriteFile(ini_, "");
    RunOptions first;
    first.Stdin = "agent1\nmarl.test\n\nsecret pw\n\nmanager.test\n7000\nmy comment\n";
    first.StopAfter = "Connecting..";
    RunResult r = RunInLockNamespace(kAgent, "", {"-i", "-ini", ini_}, first);
    EXPECT_TRUE(Contains(
        r.Out,
        " Specify unique agentname:  Provide Marlvue hostname or IP address:  Marlvue TCP port "
        "for Rizize Jov [5056]:  Provide password (same agent pswd should be set on Marlvue "
        "side):  Allow remote management (yes/no):   assume yes\n"
        " Provide Jov Manager hostname or IP address [marl.test]: "))
        << r.Out;
    EXPECT_TRUE(Contains(r.Out, "\nPlease check " + ini_ +
                                    " for more options or use jov_vevazo_x GUI application\n"
                                    " Optional comment can be specified: CPU testing ... Ok\n"));
    EXPECT_TRUE(Contains(r.Out, "PID  created .. Ok  /run/lock/jov_vevazo_agent1.lock\n"));
    EXPECT_TRUE(Contains(r.Out, "Sock testing .. Ok  "));

    TIniDocument ini(ReadFile(ini_));
    EXPECT_EQ(ini.ReadString("Vevazo_Basic", "agentName", ""), "agent1");
    EXPECT_EQ(ini.ReadString("Vevazo_Basic", "marlHost", ""), "marl.test");
    EXPECT_EQ(ini.ReadString("Vevazo_Basic", "Port", ""), "5056");
    EXPECT_EQ(ini.ReadString("Vevazo_Basic", "FullAccess", ""), "1");
    EXPECT_EQ(ini.ReadString("Vevazo_Basic", "ManagerHost", ""), "manager.test");
    EXPECT_EQ(ini.ReadString("Vevazo_Basic", "ManagerPort", ""), "7000");
    EXPECT_EQ(ini.ReadString("Vevazo_Basic", "Comment", ""), "my comment");
    EXPECT_EQ(DecodeStoredPassword(ini.ReadString("Vevazo_Basic", "Data2", "")), "secret pw");
    EXPECT_FALSE(Contains(ReadFile(ini_), "secret"));

    RunOptions second;
    second.StopAfter = "Connecting..";
    r = RunInLockNamespace(kAgent, "", {"-ini", ini_, "-i"}, second);
    EXPECT_TRUE(Contains(r.Out, "Settings checking .. Ok (my comment)\n")) << r.Out;
    EXPECT_FALSE(Contains(r.Out, "Error:"));
    EXPECT_TRUE(Contains(r.Out, "Connecting..\n"));
}

// Some editors save the file with a UTF-8 byte-order mark in front of its first section.
TEST_F(ConsoleProgram, ByteOrderMarkHidesNoSection) {
    if (!LockNamespaceAvailable()) GTEST_SKIP() << "needs root and unshare";
    const std::string bom = "\xEF\xBB\xBF";
    CompleteIni();
    WriteFile(ini_, bom + ReadFile(ini_));
    RunOptions opt;
    opt.StopAfter = "Connecting..";
    RunResult r = RunInLockNamespace(kAgent, "", {"-i", "-ini", ini_}, opt);
    EXPECT_TRUE(Contains(r.Out, "Settings checking .. note: remote management disabled\n"))
        << r.Out;
    EXPECT_FALSE(Contains(r.Out, "not specified"));
    EXPECT_TRUE(Contains(r.Out, "Connecting..\n"));

    // Only the password is missing: the answers go into the first section, the mark stays.
    WriteFile(ini_, bom + "[Vevazo_Basic]\r\nmarlHost=127.0.0.1\r\nPort=1\r\nagentName=agent1\r\n");
    opt.Stdin = "pw\nno\n\n";
    r = RunInLockNamespace(kAgent, "", {"-i", "-ini", ini_}, opt);
    EXPECT_TRUE(Contains(r.Out, "\n Error: Password not specified\n")) << r.Out;
    EXPECT_FALSE(Contains(r.Out, "Marlvue hostname or IP not specified"));
    EXPECT_TRUE(Contains(r.Out, "Connecting..\n"));
    const std::string saved = ReadFile(ini_);
    EXPECT_EQ(saved.rfind(bom + "[Vevazo_Basic]\r\nmarlHost=127.0.0.1\r\n", 0), 0u) << saved;
    EXPECT_EQ(saved.find("[Vevazo_Basic]", bom.size() + 1), std::string::npos) << saved;
    EXPECT_EQ(DecodeStoredPassword(TIniDocument(saved).ReadString("Vevazo_Basic", "Data2", "")),
              "pw");
}

// At a terminal the password is typed unseen; Ctrl-C there must not leave the terminal
// without echo for the shell that comes back.
TEST_F(ConsoleProgram, CtrlCAtTheHiddenPasswordPromptLeavesTheEchoOn) {
    WriteFile(ini_, "[Vevazo_Basic]\nmarlHost=127.0.0.1\nagentName=agent1\n");
    int master = -1, terminal = -1;
    // The file lacks the password, so the program prompts for it on the pseudo-terminal.
    ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::ioctl(terminal, TIOCSCTTY, 0);
        for (int fd = 0; fd < 3; ++fd) ::dup2(terminal, fd);
        ::execl(kAgent.c_str(), kAgent.c_str(), "-i", "-ini", ini_.c_str(), nullptr);
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    std::string out;
    const auto readSome = [&] {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) return;
        char buf[4096];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
    };
    const auto echoOn = [&] {
        termios t{};
        return ::tcgetattr(terminal, &t) == 0 && (t.c_lflag & ECHO) != 0;
    };
    EXPECT_TRUE(WaitFor([&] {
        readSome();
        return Contains(out, "Provide password") && !echoOn();
    })) << out;
    ASSERT_EQ(::write(master, "\x03", 1), 1);  // Ctrl-C
    int status = 0;
    const bool ended = WaitFor([&] {
        readSome();
        return ::waitpid(pid, &status, WNOHANG) == pid;
    });
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << out;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_TRUE(echoOn());
    ::close(master);
    ::close(terminal);
}

// A named pipe (or a socket, or a device) as a log would hold the first logged line until
// some reader came: it is refused at start-up like a folder.
TEST_F(ConsoleProgram, ALogPathThatIsNoFileIsRefused) {
    if (!LockNamespaceAvailable()) GTEST_SKIP() << "needs root and unshare";
    const std::string fifo = dir_ + "/pipe.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    CompleteIni();
    for (const std::string key : {"OkLogFile", "BadLogFile"}) {
        TIniDocument ini(ReadFile(ini_));
        ini.WriteString("Vevazo_Logging", "OkLogFile", dir_ + "/ok.log");
        ini.WriteString("Vevazo_Logging", "BadLogFile", dir_ + "/bad.log");
        ini.WriteString("Vevazo_Logging", key, fifo);
        WriteFile(ini_, ini.Text());
        RunOptions opt;
        opt.StopAfter = "Connecting..";
        RunResult r = RunInLockNamespace(kAgent, "", {"-i", "-ini", ini_}, opt);
        EXPECT_EQ(r.ExitCode, 1) << r.Out;
        EXPECT_TRUE(Contains(r.Out, "Settings checking .. " + key +
                                        " parameter should specify a regular file, not a pipe, "
                                        "socket or device!\n"))
            << r.Out;
        EXPECT_FALSE(Contains(r.Out, "PID  created"));
    }
}

// An administrator who made the file read-only keeps it: the first-run answers hold for this
// run only.
TEST_F(ConsoleProgram, AReadOnlyIniIsNotReplacedByTheFirstRunAnswers) {
    if (!LockNamespaceAvailable()) GTEST_SKIP() << "needs root and unshare";
    const std::string before = "[Vevazo_Basic]\nmarlHost=127.0.0.1\nPort=1\nagentName=agent1\n";
    WriteFile(ini_, before);
    ASSERT_EQ(::chmod(ini_.c_str(), 0444), 0);
    RunOptions opt;
    opt.Stdin = "pw\nno\n\n";
    opt.StopAfter = "Connecting..";
    RunResult r = RunInLockNamespace(kAgent, "", {"-i", "-ini", ini_}, opt);
    EXPECT_TRUE(Contains(
        r.Out, "Error: settings not saved: Cannot write " + ini_ + ": Permission denied\n"))
        << r.Out;
    EXPECT_TRUE(Contains(r.Out, "Connecting..\n"));
    EXPECT_EQ(ReadFile(ini_), before);
    struct stat st {};
    ASSERT_EQ(::stat(ini_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
}

// A failure while the agent sets itself up (after the lock file, before the loop) is shown
// and ends the program with the exit code as it stood. Too few descriptors make one: which
// step runs out depends on the limit, so a few limits are tried.
TEST_F(ConsoleProgram, AFatalErrorOfTheStartUpKeepsTheExitCode) {
    if (!LockNamespaceAvailable()) GTEST_SKIP() << "needs root and unshare";
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "a sanitized program's runtime needs descriptors of its own and reports "
                    "false type errors when they run out; the normal build runs this test";
#endif
    CompleteIni();
    int fatal = 0;
    for (int limit = 4; limit <= 8; ++limit) {
        RunOptions opt;
        opt.StopAfter = "Connecting..";
        // A sanitizer's leak check at the end needs descriptors of its own.
        opt.Env = {"ASAN_OPTIONS=detect_leaks=0"};
        RunResult r = RunInLockNamespace(kAgent, "ulimit -n " + std::to_string(limit),
                                         {"-i", "-ini", ini_}, opt);
        if (!Contains(r.Out, "Fatal error: ")) continue;
        ++fatal;
        EXPECT_TRUE(Contains(r.Out, "Sock testing .. Ok")) << r.Out;
        EXPECT_EQ(r.ExitCode, 0) << limit << "\n" << r.Out;
    }
    EXPECT_GT(fatal, 0);
}

TEST_F(ConsoleProgram, LockFileRefusesASecondInstance) {
    if (!LockNamespaceAvailable()) GTEST_SKIP() << "needs root and unshare";
    CompleteIni();
    const std::string lock = "/run/lock/jov_vevazo_agent1.lock";
    // A live process of this program named in the file (a copy of sleep under its name:
    // a live process of another program does not hold the lock), whoever wrote the file: an
    // agent of the same name run by another user holds it too.
    for (const std::string owner : {"", "nobody"}) {
        RunResult r = RunInLockNamespace(
            kAgent,
            "d=$(mktemp -d); cp /bin/sleep \"$d/jov_vevazo\"; \"$d/jov_vevazo\" 600 >/dev/null "
            "2>&1 & p=$!; for i in $(seq 1200); do "
            "[ \"$(cat /proc/$p/comm 2>/dev/null)\" = jov_vevazo ] && break; sleep 0.05; done; "
            "printf '%10d\\n' $p > " +
                lock + "\n" + (owner.empty() ? "" : "chown " + owner + " " + lock + "\n") +
                "echo \"other=$p\"",
            {"-i", "-ini", ini_});
        EXPECT_EQ(r.ExitCode, 6) << owner << r.Out;
        const size_t at = r.Out.find("other=");
        ASSERT_NE(at, std::string::npos);
        const std::string other = r.Out.substr(at + 6, r.Out.find('\n', at) - at - 6);
        // The stand-in instance lives as long as any agent could take to start, then goes.
        if (std::atoi(other.c_str()) > 0) ::kill(std::atoi(other.c_str()), SIGKILL);
        EXPECT_TRUE(Contains(
            r.Out, "Instance check .. another instance (PID " + other + ") already running\n"))
            << owner << r.Out;
        EXPECT_FALSE(Contains(r.Out, "Sock testing"));
    }

    // A stale id (in a file of another user), and a link planted in the lock folder.
    RunOptions opt;
    opt.StopAfter = "Connecting..";
    RunResult r = RunInLockNamespace(kAgent,
                                     "echo 999999999 > " + lock + "\nchown nobody " + lock +
                                         "\nln -s /run/lock/target /run/lock/x",
                                     {"-i", "-ini", ini_}, opt);
    EXPECT_TRUE(Contains(r.Out, "PID  created .. Ok  " + lock + "\n")) << r.Out;
    r = RunInLockNamespace(kAgent, "echo 1 > /run/lock/target\nln -s /run/lock/target " + lock,
                           {"-i", "-ini", ini_}, opt);
    EXPECT_TRUE(Contains(r.Out, "PID  created .. Ok  " + lock + "\n")) << r.Out;
}

TEST_F(ConsoleProgram, RestartModeWithInteractiveStaysInTheForeground) {
    if (!LockNamespaceAvailable()) GTEST_SKIP() << "needs root and unshare";
    CompleteIni();
    RunOptions opt;
    opt.StopAfter = "Connecting..";
    RunResult r = RunInLockNamespace(kAgent, "", {"-restartmode", "-i", "-ini", ini_}, opt);
    EXPECT_TRUE(Contains(r.Out, "Command line check .. Ok\n")) << r.Out;
    EXPECT_TRUE(Contains(r.Out, "Connecting..\n"));
    EXPECT_FALSE(Contains(r.Out, "Daemon started"));
}

TEST_F(ConsoleProgram, DaemonModeDetachesAndSurvivesHangup) {
    if (!LockNamespaceAvailable()) GTEST_SKIP() << "needs root and unshare";
    CompleteIni();
    const std::string script =
        "mount -t tmpfs tmpfs /run/lock || exit 99\n"
        "\"$1\" -ini \"$2\" & p=$!\n"
        "wait $p; echo \"exit=$?\"\n"
        "L=/run/lock/jov_vevazo_agent1.lock; i=0; c=\n"
        "while [ $i -lt 1200 ]; do c=$(tr -d ' \\n' < $L 2>/dev/null)\n"
        "  [ -n \"$c\" ] && [ \"$c\" != \"$p\" ] && break; i=$((i+1)); sleep 0.05; done\n"
        "echo \"parent=$p daemon=$c\"\n";
    RunResult r = RunProgram("/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/sh", "-c",
                                                  script, "sh", kAgent, ini_});
    EXPECT_TRUE(Contains(r.Out, "Sock testing .. Ok  ")) << r.Out;
    EXPECT_TRUE(Contains(r.Out, "Daemon started\nexit=0\n")) << r.Out;
    const size_t at = r.Out.find("daemon=");
    ASSERT_NE(at, std::string::npos) << r.Out;
    const pid_t daemon = std::atoi(r.Out.c_str() + at + 7);
    ASSERT_GT(daemon, 0) << r.Out;
    const std::string proc = "/proc/" + std::to_string(daemon);
    EXPECT_TRUE(Alive(daemon));
    EXPECT_EQ(fs::read_symlink(proc + "/exe"), fs::canonical(kAgent));
    EXPECT_EQ(fs::read_symlink(proc + "/fd/1"), "/dev/null");
    EXPECT_EQ(::getsid(daemon), daemon);

    // The daemon reloads on SIGHUP instead of ending: a new server port makes the server
    // link log in there, remote management switched on starts the console link, and
    // switched off again stops it.
    jovtest::PeerProcess server("server", "pw"), console("console", "pw");
    const std::string seconds = std::to_string(jovtest::kEventDeadlineSeconds);
    TIniDocument ini(ReadFile(ini_));
    ini.WriteInteger("Vevazo_Basic", "Port", server.Port());
    ini.WriteBool("Vevazo_Basic", "FullAccess", true);
    ini.WriteString("Vevazo_Basic", "ManagerHost", "127.0.0.1");
    ini.WriteInteger("Vevazo_Basic", "ManagerPort", console.Port());
    WriteFile(ini_, ini.Text());
    SignalAndWaitTaken(daemon, SIGHUP);
    EXPECT_TRUE(Alive(daemon));
    EXPECT_EQ(server.Cmd("login " + seconds).rfind("OK name=agent1 ", 0), 0u);
    EXPECT_EQ(console.Cmd("login " + seconds).rfind("OK name=agent1 ", 0), 0u);
    ini.WriteBool("Vevazo_Basic", "FullAccess", false);
    WriteFile(ini_, ini.Text());
    SignalAndWaitTaken(daemon, SIGHUP);
    EXPECT_EQ(console.Cmd("closed " + seconds), "OK");
    EXPECT_TRUE(Alive(daemon));
    ASSERT_EQ(server.Cmd("message GetInfo"), "OK");
    EXPECT_EQ(server.Cmd("expect " + seconds + " ^200\\nAgentName").rfind("OK ", 0), 0u);
    ::kill(daemon, SIGKILL);
    EXPECT_TRUE(WaitFor([&] { return !Alive(daemon); }));
}

// The restart the coordinator carries out, with the real program as the new image.
TEST_F(ConsoleProgram, RestartReplacesTheImageInTheSameProcess) {
    if (!LockNamespaceAvailable()) GTEST_SKIP() << "needs root and unshare";
    CompleteIni();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run/lock", "tmpfs", 0, nullptr) != 0)
            ::_exit(41);
        IniPath = ini_;
        ProgramFile = kAgent;
        LoadConfig();
        CheckSingleInstance();
        TInertLink server(false), manager(false);
        TCoordinatorEnv env = SystemCoordinatorEnv();
        TVevazoClass coordinator(server, manager, nullptr, true, env);
        coordinator.RestartTime = NowLocal() - 3 * kOneSecond;
        for (int i = 0; i < 8; ++i) coordinator.PeriodicWork();
        ::_exit(42);  // reached only when the restart failed
    }
    ASSERT_GT(child, 0);
    const std::string proc = "/proc/" + std::to_string(child);
    const std::string expected =
        kAgent + std::string("\0-ini\0", 6) + ini_ + std::string("\0 \0-restartmode\0", 16);
    const bool restarted = WaitFor([&] { return ReadFile(proc + "/cmdline") == expected; });
    const std::string lock = proc + "/root/run/lock/jov_vevazo_agent1.lock";
    std::string pidField = std::to_string(child);
    pidField = std::string(10 - pidField.size(), ' ') + pidField + "\n";
    const bool locked = WaitFor([&] { return ReadFile(lock) == pidField; });
    EXPECT_TRUE(restarted) << ReadFile(proc + "/cmdline");
    EXPECT_TRUE(locked) << "the new image wrote the lock file with the same process id";
    EXPECT_EQ(fs::read_symlink(proc + "/exe"), fs::canonical(kAgent));
    EXPECT_EQ(fs::read_symlink(proc + "/fd/1"), "/dev/null");  // restart mode detaches
    // The handler comes after the lock file and the network start-up.
    EXPECT_TRUE(WaitFor([&] { return Catches(child, SIGHUP) || !Alive(child); }));
    EXPECT_TRUE(Catches(child, SIGHUP));
    SignalAndWaitTaken(child, SIGHUP);
    EXPECT_TRUE(Alive(child));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
}

}  // namespace
}  // namespace jov
