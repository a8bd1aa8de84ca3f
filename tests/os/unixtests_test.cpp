/*
 * Exercises the process, shell-script, process-list, CPU and disk routines of os/unixtests.h
 * against real programs and crafted text. The fixture points TEMP at a private temporary folder
 * for each test and puts TEMP, TMP, TMPDIR and PATH back afterwards, so script files and fake `ps`
 * folders never leak between tests. Timing is steered through TExecTiming: short pauses, and often
 * an injected Clock that makes a time limit pass at a chosen reading instead of by real waiting.
 * Helpers read /proc to prove that children are reaped and that nothing started by a test is left
 * running. Pure parsers (TScriptOutput, CountProcessMatches, ReadCpuTimes) get hand-made input and
 * need no child process.
 */
#include "os/unixtests.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "support/test_support.h"

namespace jov {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Short polling pauses make loops look every 10 ms; the drain time bounds how long output is still
// read after the child has exited.
TExecTiming FastTiming() {
    TExecTiming t;
    t.ProcessPauseMs = 10;
    t.ScriptPauseMs = 10;
    t.ListPauseMs = 10;
    t.DrainAfterExitMs = 300;
    return t;
}

using jovtest::ProcessState;
using jovtest::ReadFile;
using jovtest::WriteFile;

// Waits (bounded) until the process has ended; a zombie that is not ours counts as ended,
// its reaping is its new parent's business.
bool EndsWithin(pid_t pid, int ms) {
    return jovtest::WaitFor(
        [pid] {
            pid_t parent = 0;
            const auto state = ProcessState(pid, &parent);
            // A process whose state cannot be read is gone. A zombie that is still our own child
            // does not count as ended, so a child the code under test forgot to reap is not
            // mistaken for a finished one.
            return !state || (*state == 'Z' && parent != getpid());
        },
        ms);
}

// Lists the live and zombie children of the test process. Non-numeric /proc entries give 0 from
// atoi and are skipped; a process that vanishes between readdir and ProcessState yields no state
// and is skipped too.
std::vector<pid_t> ChildrenOfThisProcess() {
    std::vector<pid_t> children;
    DIR* dir = opendir("/proc");
    while (dirent* entry = readdir(dir)) {
        pid_t pid = std::atoi(entry->d_name);
        pid_t parent = 0;
        if (pid > 0 && ProcessState(pid, &parent) && parent == getpid()) children.push_back(pid);
    }
    closedir(dir);
    return children;
}

class UnixTestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Unset variables are kept as nullopt so TearDown can unset them again instead of leaving
        // them set to an empty string.
        for (const char* name : {"TEMP", "TMP", "TMPDIR", "PATH"}) {
            const char* value = getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        // Script files go to this test's own folder.
        setenv("TEMP", dir_.c_str(), 1);
    }
    // Runs even when a test fails early, so a PATH or TEMP changed inside a test never reaches the
    // next one.
    void TearDown() override {
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    // Names of the files in the test folder.
    std::vector<std::string> FolderEntries() {
        std::vector<std::string> names;
        DIR* d = opendir(dir_.c_str());
        // Skipping names that start with a dot also drops "." and "..", so an empty folder gives
        // an empty list.
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
        return names;
    }

    // Must stay declared before dir_: members are built in declaration order, and dir_ reads
    // temp_'s path while it is being initialised.
    jovtest::TempDir temp_;
    const std::string dir_ = temp_.Path().string();
    // Pairs of variable name and the value it had before the test; nullopt means it was unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// ---- Running programs ------------------------------------------------------------------

TEST_F(UnixTestsTest, RunProcessReportsExitCodes) {
    // A signal death is reported as 128 plus the signal number, as a shell would, and the call
    // still returns true because the program did start and end within the limit.
    struct Case {
        const char* command;
        int32_t exitCode;
    } cases[] = {
        {"/bin/true", 0},
        {"/bin/false", 1},
        {"sh -c 'exit 7'", 7},                          // found in PATH, quoted parameter
        {"sh  -c   \"kill -TERM $$\"", 128 + SIGTERM},  // a signal is no success
        {"sh -c 'kill -KILL $$'", 128 + SIGKILL},
    };
    for (const Case& c : cases) {
        // The preset values prove that RunProcess overwrites both the exit code and the error on
        // success.
        int32_t exitCode = 99;
        std::string error = "x";
        EXPECT_TRUE(RunProcess(c.command, "", true, 5000, exitCode, error, FastTiming()))
            << c.command;
        EXPECT_EQ(exitCode, c.exitCode) << c.command;
        EXPECT_EQ(error, "") << c.command;
    }
}

TEST_F(UnixTestsTest, RunProcessStartsQuotedProgramInItsFolder) {
    // The folder name holds a space, so the program path only survives if single quotes are
    // honoured. The script records $PWD, the argument count and the first two arguments; the
    // expected "folder|2|-x|a  b" shows the working folder defaults to the program's own, and that
    // runs of spaces outside quotes split arguments while those inside double quotes are kept.
    const std::string folder = dir_ + "/my tool";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string out = dir_ + "/out.txt";
    WriteFile(folder + "/run", "#!/bin/sh\necho \"$PWD|$#|$1|$2\" > '" + out + "'\n",
              std::filesystem::perms(0755));

    int32_t exitCode = -5;
    std::string error;
    ASSERT_TRUE(RunProcess("'" + folder + "/run' -x  \"a  b\"", "", true, 5000, exitCode, error,
                           FastTiming()))
        << error;
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(ReadFile(out), folder + "|2|-x|a  b\n");

    // A folder given by the caller wins over the program's own.
    ASSERT_TRUE(
        RunProcess("'" + folder + "/run'", dir_, true, 5000, exitCode, error, FastTiming()));
    EXPECT_EQ(ReadFile(out), dir_ + "|0||\n");
}

// A program that cannot be found, by path or through PATH, gives false, exit code -1 and the
// system's error text.
TEST_F(UnixTestsTest, RunProcessFailsToStartMissingPrograms) {
    for (const char* command : {"/nonexistent/prog -x", "jov-no-such-program-here"}) {
        int32_t exitCode = 0;
        std::string error;
        EXPECT_FALSE(RunProcess(command, "", true, 1000, exitCode, error, FastTiming()));
        EXPECT_EQ(exitCode, -1);
        EXPECT_THAT(error, HasSubstr("No such file or directory")) << command;
    }
    int32_t exitCode = 0;
    std::string error;
    // A working folder that does not exist is also a start failure (-1), and the message names the
    // folder.
    EXPECT_FALSE(RunProcess("/bin/true", dir_ + "/missing", true, 1000, exitCode, error));
    EXPECT_EQ(exitCode, -1);
    EXPECT_THAT(error, HasSubstr("missing"));
}

TEST_F(UnixTestsTest, RunProcessKillsAChildAtTheLimit) {
    // The injected clock runs 20 ms per look and the pause is 10 ms, so the limit of 1000 ms
    // passes after about half a second.
    TExecTiming timing = FastTiming();
    int64_t fake = 0;
    // Each reading adds 20 ms, so the 1000 ms limit is passed after about fifty looks, whatever
    // the real speed.
    timing.Clock = [&] { return fake += 20; };
    const std::string pidFile = dir_ + "/pid";
    int32_t exitCode = 0;
    std::string error;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(RunProcess("sh -c 'sleep 30 & echo $! > " + pidFile + "; wait'", "", true, 1000,
                            exitCode, error, timing));
    // -2 marks a kill at the limit, kept apart from -1, which marks a failure to start.
    EXPECT_EQ(exitCode, -2);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // The shell wrote the pid of its background sleep; that grandchild must end too, so the kill
    // reaches the child's descendants and not only the child itself.
    pid_t grandchild = std::atoi(ReadFile(pidFile).c_str());
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(EndsWithin(grandchild, 3000));
    EXPECT_THAT(ChildrenOfThisProcess(), ElementsAre());
}

// A limit of 1000 ms counts from a grace after the start: 100 ms for a program, 50 ms for a
// script. The injected clock gives the start, then the same time at every later look: a
// child seen running that late ends on its own when still within the grace.
TEST_F(UnixTestsTest, TimeLimitsCountFromAGraceAfterTheStart) {
    // Program cases: seen 1099 stays under 1000 + 100 and is left alone, seen 1100 reaches it and
    // is killed with -2. Script cases: 1050 still passes, and only 1051, beyond 1000 + 50, counts
    // as a timeout.
    struct Case {
        bool script;
        int64_t seen;
        bool timedOut;
    } cases[] = {
        {false, 1050, false}, {false, 1099, false}, {false, 1100, true},
        {true, 1030, false},  {true, 1050, false},  {true, 1051, true},
    };
    for (const Case& c : cases) {
        TExecTiming timing = FastTiming();
        bool started = false;
        timing.Clock = [&] {
            const bool first = !started;
            started = true;
            // The first reading is the start time; every later look sees the same c.seen, so the
            // only thing that differs between cases is how far past the limit that single value
            // lies.
            return first ? int64_t{0} : c.seen;
        };
        // Timed-out cases sleep 30 s so that only the limit can end them; the others sleep 0.3 s
        // and finish on their own, because the fixed clock never moves past the limit.
        const std::string sleep = c.timedOut ? "30" : "0.3";
        const std::string name = (c.script ? "script " : "program ") + std::to_string(c.seen);
        if (c.script) {
            std::string result, output;
            EXPECT_EQ(RunShellScript("/bin/sh %script%", "", "sleep " + sleep + "\necho done\n", "",
                                     1000, result, output, 5, timing),
                      !c.timedOut)
                << name;
            EXPECT_EQ(result, c.timedOut ? "Error: script timed out" : "done") << name;
        } else {
            int32_t exitCode = 5;
            std::string error;
            EXPECT_EQ(RunProcess("sleep " + sleep, "", true, 1000, exitCode, error, timing),
                      !c.timedOut)
                << name;
            EXPECT_EQ(exitCode, c.timedOut ? -2 : 0) << name;
        }
    }
    EXPECT_THAT(ChildrenOfThisProcess(), ElementsAre());
}

TEST_F(UnixTestsTest, RunProcessWithoutLimitDoesNotWaitAndLeavesNoZombie) {
    int32_t exitCode = 5;
    std::string error;
    auto started = std::chrono::steady_clock::now();
    // A limit of 0 returns at once with exit code 0 while the child still runs; the check below
    // shows exactly one child exists at that moment.
    EXPECT_TRUE(RunProcess("sleep 0.3", "", true, 0, exitCode, error));
    EXPECT_EQ(exitCode, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
    EXPECT_EQ(ChildrenOfThisProcess().size(), 1u);
    // The child ends on its own and must be collected, not left as a zombie.
    std::vector<pid_t> left;
    // Polls for up to 150 × 20 ms = 3 s for the finished child to be collected by the code under
    // test rather than linger as a zombie.
    for (int i = 0; i < 150; ++i) {
        left = ChildrenOfThisProcess();
        if (left.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_THAT(left, ElementsAre());
}

TEST_F(UnixTestsTest, ChildStartsWithCleanSignalsDescriptorsAndGroup) {
    // Disturb what a child could inherit: an ignored and a blocked signal, a descriptor
    // without close-on-exec.
    struct sigaction ignore {};
    struct sigaction oldUsr2 {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ignore, &oldUsr2);
    sigset_t block;
    sigset_t oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask);
    // Descriptor 50 is made by dup2, which does not carry close-on-exec, so it would be inherited
    // unless the child closes it.
    int leaked = dup2(open("/dev/null", O_RDONLY), 50);
    ASSERT_EQ(leaked, 50);

    std::string result;
    std::string output;
    // The script reports its stdin target, its process group next to its own pid, its blocked and
    // ignored signal masks, and its open descriptors.
    bool ok = RunShellScript("/bin/sh %script%", "",
                             "echo stdin=$(readlink /proc/$$/fd/0)\n"
                             "echo group=$(cut -d' ' -f5 /proc/$$/stat) self=$$\n"
                             "grep -E '^Sig(Blk|Ign):' /proc/self/status\n"
                             "echo fds: $(ls /proc/self/fd)\n",
                             "", 5000, result, output, 100, FastTiming());

    // The disturbed state is restored before any ASSERT, so an early return cannot leave the test
    // process with a blocked SIGUSR1 or an ignored SIGUSR2.
    close(leaked);
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGUSR2, &oldUsr2, nullptr);

    ASSERT_TRUE(ok) << result;
    std::istringstream lines(output);
    std::string line;
    std::vector<std::string> got;
    while (std::getline(lines, line)) got.push_back(line);
    ASSERT_EQ(got.size(), 5u) << output;
    EXPECT_EQ(got[0], "stdin=/dev/null");
    // Takes the text between "group=" (6 characters) and the first space; when it equals the
    // shell's own pid, the child leads a process group of its own.
    std::string group = got[1].substr(6, got[1].find(' ') - 6);
    EXPECT_EQ(got[1], "group=" + group + " self=" + group);
    EXPECT_EQ(got[2], "SigBlk:\t0000000000000000");
    EXPECT_EQ(got[3], "SigIgn:\t0000000000000000");
    // Only 0, 1 and 2 are the shell's; descriptor 50 must be absent.
    EXPECT_EQ(got[4], "fds: 0 1 2 3");  // the last one is ls's own listing of the folder
}

// ---- Script output ------------------------------------------------------------------

TEST(ScriptOutputTest, ResultAndOutputLines) {
    // The result is the first line that starts with "scriptres:" in any case, trimmed ("SCRIPTRES:
    // up \r" gives "SCRIPTRES: up", while "x ScriptRes: 1" does not start with it); with no such
    // line it is the last non-blank line trimmed on both sides. The output holds at most lineLimit
    // lines, with trailing whitespace and trailing blank lines dropped.
    struct Case {
        std::string text;
        int32_t lineLimit;
        std::string result;
        std::string output;
    } cases[] = {
        {"one\ntwo\nthree\nscriptres: 42\nafter\n", 2, "scriptres: 42", "one\ntwo"},
        {"one\ntwo\nthree\nscriptres: 42\n", 100, "scriptres: 42",
         "one\ntwo\nthree\nscriptres: 42"},
        {"a\n  last one  \n\n \r\n", 5, "last one", "a\n  last one"},
        {"x ScriptRes: 1\nSCRIPTRES: up \r\nscriptres: later\n", 0, "SCRIPTRES: up", ""},
        {"no line feed at the end", 1, "no line feed at the end", "no line feed at the end"},
        {"", 3, "", ""},
        {"\n\n", 3, "", ""},
    };
    for (const Case& c : cases) {
        // Whatever the pieces the pipe hands over, the texts are the same.
        for (size_t split = 0; split <= c.text.size(); ++split) {
            TScriptOutput out(c.lineLimit);
            out.Feed(std::string_view(c.text).substr(0, split));
            out.Feed(std::string_view(c.text).substr(split));
            out.Finish();
            EXPECT_EQ(out.Result(), c.result) << c.text << " split at " << split;
            EXPECT_EQ(out.Output(), c.output) << c.text << " split at " << split;
        }
    }
}

TEST(ScriptOutputTest, KeepsOnlyBoundedText) {
    // The second argument caps the kept output at 100 characters; the result line is capped
    // separately at kMaxResultLine.
    TScriptOutput out(1000000, 100);
    const std::string longLine(kMaxResultLine * 3, 'y');
    out.Feed(longLine);
    out.Feed("\n");
    out.Finish();
    EXPECT_EQ(out.Output(), std::string(100, 'y'));
    EXPECT_EQ(out.Result(), std::string(kMaxResultLine, 'y'));
}

// ---- Shell scripts ------------------------------------------------------------------

TEST_F(UnixTestsTest, ScriptGivesResultLineAndLimitedOutput) {
    std::string result;
    std::string output;
    // The placeholders are replaced whatever their case. The script writes its own path, file mode
    // and first parameter: the file is named after the thread id with a five-digit counter, has
    // mode 700, and only two output lines are kept.
    ASSERT_TRUE(RunShellScript("/bin/sh %SCRIPT% %Params%", "",
                               "echo \"$0|$(stat -c %a \"$0\")|$1\"\necho two\necho three\n"
                               "echo scriptres: 42\necho after\n",
                               "p1", 5000, result, output, 2, FastTiming()))
        << result;
    EXPECT_EQ(result, "scriptres: 42");
    const std::string expectedName = dir_ + "/" + std::to_string(gettid()) + "-00000.tmp";
    EXPECT_EQ(output, expectedName + "|700|p1\ntwo");
    // The script file is removed once the script has run.
    EXPECT_THAT(FolderEntries(), ElementsAre());  // the script file is gone
}

TEST_F(UnixTestsTest, ScriptWithoutTextRunsTheStartCommand) {
    std::string result;
    std::string output;
    // Script text of only whitespace writes no file: %script% becomes empty and the start command
    // runs with the parameters, whose single quotes keep "b  c" as one argument.
    ASSERT_TRUE(RunShellScript("echo %script%%params%", "", " \n\t", "a  'b  c'", 5000, result,
                               output, 5, FastTiming()));
    EXPECT_EQ(result, "a b  c");
    EXPECT_EQ(output, "a b  c");

    // An empty start command fails and clears result and output, which still held the previous
    // call's text.
    EXPECT_FALSE(RunShellScript("", "", "echo x", "", 5000, result, output, 5));
    EXPECT_EQ(result, "");
    EXPECT_EQ(output, "");
}

TEST_F(UnixTestsTest, ScriptTimeLimitKillsItsChildren) {
    const std::string pidFile = dir_ + "/sleeper.pid";
    std::string result;
    std::string output;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(RunShellScript("/bin/sh %script%", "",
                                "echo started\nsleep 30 &\necho $! > " + pidFile + "\nwait\n", "",
                                300, result, output, 10, FastTiming()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(result, "Error: script timed out");
    EXPECT_EQ(output, "started");
    pid_t sleeper = std::atoi(ReadFile(pidFile).c_str());
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(EndsWithin(sleeper, 3000));
    // Only the pid file is left, so the script file is deleted on a timeout as well.
    EXPECT_THAT(FolderEntries(), ElementsAre("sleeper.pid"));
    EXPECT_THAT(ChildrenOfThisProcess(), ElementsAre());
}

// 10,000,000 bytes of x form one line; reading must go on to the end, or the script would block on
// a full pipe and run into the 30 s limit.
TEST_F(UnixTestsTest, ChattyScriptIsDrainedToTheEnd) {
    // 10 MB, far beyond a pipe's buffer; the result line comes first and last.
    const std::string script =
        "echo scriptres: first\n"
        "head -c 10000000 /dev/zero | tr '\\0' 'x'\n"
        "echo\necho scriptres: last\n";
    for (int32_t lineLimit : {0, 1000}) {
        std::string result;
        std::string output;
        ASSERT_TRUE(RunShellScript("/bin/sh %script%", "", script, "", 30000, result, output,
                                   lineLimit, FastTiming()))
            << result;
        EXPECT_EQ(result, "scriptres: first");
        // With a line limit of 0 nothing is kept; with 1000 the first line and the start of the
        // huge line are kept up to kMaxOutputKept characters.
        if (lineLimit == 0) {
            EXPECT_EQ(output, "");
        } else {
            EXPECT_EQ(output.size(), kMaxOutputKept);
            EXPECT_THAT(output, StartsWith("scriptres: first\nxxxx"));
        }
    }
}

TEST_F(UnixTestsTest, ScriptOutputIsReadAfterTheScriptEnds) {
    // A background process keeps the pipe open; the script's own output still counts, and
    // the wait for the end of the pipe is bounded.
    std::string result;
    std::string output;
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(RunShellScript("/bin/sh %script%", "",
                               "sleep 3 &\nhead -c 200000 /dev/zero | tr '\\0' 'z'\n"
                               "echo\necho done\n",
                               "", 10000, result, output, 5, FastTiming()));
    // The background sleep of 3 s holds the pipe open; ending well before that shows reading stops
    // a bounded time after the script exits.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
    EXPECT_EQ(result, "done");
    // 200000 z's, the newline from echo ending that line, then "done": 200000 + 1 + 4 characters.
    EXPECT_EQ(output.size(), 200000u + 5);
}

TEST_F(UnixTestsTest, ScriptFileIsNeverOpenedThroughALink) {
    const std::string victim = dir_ + "/victim";
    WriteFile(victim, "keep me");
    const std::string first = dir_ + "/" + std::to_string(gettid()) + "-00000.tmp";
    // A link sits at the name the first script file would get.
    ASSERT_EQ(symlink(victim.c_str(), first.c_str()), 0);

    std::string result;
    std::string output;
    ASSERT_TRUE(RunShellScript("/bin/sh %script%", "", "echo \"$0\"", "", 5000, result, output, 5,
                               FastTiming()));
    // The script ran from the next counter name, and the link's target was never written: an
    // existing entry is passed over, not opened.
    EXPECT_EQ(result, dir_ + "/" + std::to_string(gettid()) + "-00001.tmp");
    EXPECT_EQ(ReadFile(victim), "keep me");
}

TEST_F(UnixTestsTest, ScriptFailuresNameTheirCause) {
    std::string result;
    std::string output;
    // A missing interpreter is reported with the fixed prefix and the system's text, and the
    // script file is still removed.
    EXPECT_FALSE(RunShellScript("/nonexistent/sh %script%", "", "echo x", "", 5000, result, output,
                                5, FastTiming()));
    EXPECT_THAT(result, StartsWith("Error: unable to start script. "));
    EXPECT_THAT(result, HasSubstr("No such file or directory"));
    EXPECT_THAT(FolderEntries(), ElementsAre());

    // The program name is the line's first token as the line begins.
    EXPECT_FALSE(
        RunShellScript(" echo %params%", "", "", "x", 5000, result, output, 5, FastTiming()));
    EXPECT_EQ(result, "Error: unable to start script. No program to execute");

    // A TEMP folder that does not exist fails before anything is started.
    setenv("TEMP", (dir_ + "/missing").c_str(), 1);
    EXPECT_FALSE(RunShellScript("/bin/sh %script%", "", "echo x", "", 5000, result, output, 5,
                                FastTiming()));
    EXPECT_EQ(result, "Cannot create temp file. No such file or directory");
}

// ---- Process list ------------------------------------------------------------------

TEST_F(UnixTestsTest, ProcessListFromRealPsHoldsAKnownProcess) {
    // A program of a name no other process has.
    const std::string name = "jovsleep" + std::to_string(getpid() % 100000);
    const std::string program = dir_ + "/" + name;
    // A copy of sleep under a name unique to this pid modulo 100000, so the process list shows
    // that name and no other process can match it.
    ASSERT_EQ(std::system(("cp /bin/sleep '" + program + "'").c_str()), 0);
    pid_t known = fork();
    if (known == 0) {
        execl(program.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
        // Reached only if exec fails; _exit avoids running the parent's cleanup in the forked
        // child.
        _exit(127);
    }
    ASSERT_GT(known, 0);
    // Wait until the exec has given the process its name.
    for (int i = 0; i < 100 && ReadFile("/proc/" + std::to_string(known) + "/comm") != name + "\n";
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // The list starts with "stale" to show that ListProcesses replaces its contents rather than
    // appending.
    std::vector<std::string> list{"stale"};
    std::string error;
    bool ok = ListProcesses(list, error, FastTiming());
    std::string findError;
    int32_t count = FindProcess(name, findError, FastTiming());
    // Killed and reaped before any ASSERT, so a failed check cannot leave the sleeper running.
    kill(known, SIGKILL);
    waitpid(known, nullptr, 0);

    ASSERT_TRUE(ok) << error;
    EXPECT_THAT(list, Contains(name));
    EXPECT_THAT(list, Not(Contains("stale")));
    // The list is taken while ps runs, so ps shows itself.
    EXPECT_THAT(list, Contains("ps"));
    EXPECT_EQ(count, 1) << findError;
    EXPECT_EQ(FindProcess(name, findError, FastTiming()), 0);
}

// A clock for the time limit that stands at 0 until `event` has happened (its first reading
// waits for that, bounded) and reads past `limitMs` from then on: the limit passes exactly at
// the event, however slowly the machine runs.
std::function<int64_t()> LimitPassesAt(std::function<bool()> event, int32_t limitMs) {
    // Shared so that every copy the std::function makes of this lambda sees the same first-reading
    // flag.
    auto first = std::make_shared<bool>(true);
    return [=] {
        // Every look after the first reads one past the limit, so the limit is passed at the first
        // look after the start.
        if (!*first) return int64_t{limitMs} + 1;
        *first = false;
        EXPECT_TRUE(jovtest::WaitFor(event)) << "the stand-in never got there";
        return int64_t{0};
    };
}

// Each case installs a fake ps script in a fresh folder made the whole PATH. "split writes" checks
// that a name cut across two writes is rejoined; "ended at the limit" that all 2000 lines are
// still read when the script has already exited as the limit passes; "too slow" that the lines so
// far are kept and "more.." is added; "silent and slow" that no lines at all give false and "no
// results"; "failing" that stderr text and exit code form the error; "missing" that an absent ps
// is named.
TEST_F(UnixTestsTest, ProcessListFromAStandInPs) {
    // The stand-in writes its pid to ./pid first; "mark" is a file it creates when done.
    const std::string mark = dir_ + "/mark";
    const std::string pidFile = dir_ + "/pid";
    std::vector<std::string> many;
    std::string manyScript = "i=0\nwhile [ $i -lt 2000 ]; do echo proc$i; i=$((i+1)); done\n";
    for (int i = 0; i < 2000; ++i) many.push_back("proc" + std::to_string(i));
    auto marked = [&] { return ::access(mark.c_str(), F_OK) == 0; };
    auto ended = [&] {
        pid_t pid = std::atoi(ReadFile(pidFile).c_str());
        const auto state = pid > 0 ? ProcessState(pid) : std::nullopt;
        return pid > 0 && (!state || *state == 'Z');
    };
    struct Case {
        const char* name;
        std::string script;           // body of the stand-in ps; empty: no ps in PATH
        std::function<bool()> limit;  // the event at which the limit passes; empty: never
        bool ok;
        std::vector<std::string> list;
        std::string error;
    } cases[] = {
        {"split writes",
         "printf 'init\\nkwor'\n/bin/sleep 0.1\nprintf 'ker/0:1\\nsshd\\n'\n",
         {},
         true,
         {"init", "kworker/0:1", "sshd"},
         ""},
        // Many pieces, all of them still in the pipe when the limit is seen.
        {"ended at the limit", manyScript, ended, true, many, ""},
        {"too slow",
         "printf 'a\\nb\\n'\n: > '" + mark + "'\nexec /bin/sleep 30\n",
         marked,
         true,
         {"a", "b", "more.."},
         ""},
        {"silent and slow", ": > '" + mark + "'\nexec /bin/sleep 30\n", marked, false, {},
         "no results"},
        {"failing",
         "echo 'ps: bad option' >&2\nexit 1\n",
         {},
         false,
         {},
         "ps error. Exit code 1: ps: bad option"},
        {"missing", "", {}, false, {}, "ps error. Cannot find \"ps\" in PATH"},
    };
    for (const Case& c : cases) {
        unlink(mark.c_str());
        unlink(pidFile.c_str());
        // The case's index in the array gives each case its own folder, since mkdir fails on a
        // folder that already exists.
        const std::string bin = dir_ + "/bin-" + std::to_string(&c - cases);
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
        if (!c.script.empty())
            WriteFile(bin + "/ps", "#!/bin/sh\necho $$ > '" + pidFile + "'\n" + c.script,
                      std::filesystem::perms(0755));
        setenv("PATH", bin.c_str(), 1);
        TExecTiming timing = FastTiming();
        // Without an event the limit is set to the test deadline, so it never cuts a case short.
        timing.ListLimitMs = c.limit ? 300 : jovtest::kEventDeadlineMs;
        if (c.limit) timing.Clock = LimitPassesAt(c.limit, timing.ListLimitMs);
        std::vector<std::string> list;
        std::string error;
        EXPECT_EQ(ListProcesses(list, error, timing), c.ok) << c.name;
        EXPECT_EQ(list, c.list) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

// A name matches an entry equal to it, or an entry whose text before its first '/' equals it.
// "kworker" matches three entries but not "kworkers" or "kworker-x/1"; "usr" matches "usr",
// "usr/bin/x" and "usr/bin/x/2"; "usr/bin/x" matches only itself. Matching is case-sensitive and
// never by substring.
TEST(ProcessMatchTest, NamesAndKernelThreads) {
    const std::vector<std::string> list{"bash",        "kworker",     "kworker/0:1",
                                        "kworker/1:2", "kworkers",    "kworker-x/1",
                                        "usr/bin/x",   "usr/bin/x/2", "usr"};
    EXPECT_EQ(CountProcessMatches(list, "kworker"), 3);
    EXPECT_EQ(CountProcessMatches(list, "usr/bin/x"), 1);
    EXPECT_EQ(CountProcessMatches(list, "usr"), 3);
    EXPECT_EQ(CountProcessMatches(list, "bas"), 0);
    EXPECT_EQ(CountProcessMatches(list, "Bash"), 0);
}

// ---- CPU usage and disk space --------------------------------------------------------

std::string StatText(uint64_t idle, int cpus) {
    // The idle count is the fourth number of the summary "cpu" line; each "cpuN" line adds one
    // CPU.
    std::string text = "cpu  16643 0 10280 " + std::to_string(idle) + " 285 0 445 0 0 0\n";
    for (int i = 0; i < cpus; ++i)
        text += "cpu" + std::to_string(i) + " 1282 0 1029 67567 13 0 243 0 0 0\n";
    return text + "intr 1 2 3\nctxt 99\nbtime 1700000000\n";
}

TEST(CpuUsageTest, ReadsIdleTicksAndCpuCount) {
    int32_t cpus = -1;
    EXPECT_EQ(ReadCpuTimes(StatText(532089, 8), cpus), 532089u);
    EXPECT_EQ(cpus, 8);
    // A large, long-running host: counters beyond 32 bits, lines beyond the first 2000 bytes.
    cpus = -1;
    // 256 per-CPU lines of about 40 bytes carry the text to roughly 10 KB, and the idle count
    // needs 64 bits.
    EXPECT_EQ(ReadCpuTimes(StatText(123456789012345ull, 256), cpus), 123456789012345ull);
    EXPECT_EQ(cpus, 256);
    // Once known, the count stays.
    EXPECT_EQ(ReadCpuTimes(StatText(5, 2), cpus), 5u);
    EXPECT_EQ(cpus, 256);

    // Rejected: empty text, a summary line with fewer than four numbers, a non-numeric or negative
    // field, a first line that is not "cpu", and no "cpuN" line at all, which gets its own
    // message.
    struct Bad {
        std::string text;
        std::string error;
    } bad[] = {
        {"", "Unknown stat file format"},
        {"cpu 1 2 3\ncpu0 1 2 3 4\n", "Unknown stat file format"},
        {"cpu 1 2 3 x4 5\ncpu0 1\n", "Unknown stat file format"},
        {"cpu 1 2 3 -4 5\ncpu0 1\n", "Unknown stat file format"},
        {"intr 1 2 3 4\ncpu0 1 2 3 4\n", "Unknown stat file format"},
        {"cpu 1 2 3 4 5\nintr 1\n", "Unknown number of CPU"},
    };
    for (const Bad& b : bad) {
        cpus = -1;
        try {
            ReadCpuTimes(b.text, cpus);
            ADD_FAILURE() << "no error for " << b.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), b.error) << b.text;
        }
    }
}

// The cases imply 100 ticks per second per CPU: 2000 ms on one CPU gives 200 ticks, 150 of them
// idle, so 25 % busy. On four CPUs, 800 idle ticks in 2 s is 0 % busy even when the count crosses
// 2^32. Zero idle gives 100 %. A delay of 0 or below sleeps the default 300 ms: 15 idle of 30
// ticks is 50 %.
TEST(CpuUsageTest, ComputesShareOfBusyTime) {
    struct Case {
        uint64_t idle1;
        uint64_t idle2;
        int cpus;
        int32_t delay;
        int32_t slept;
        double usage;
    } cases[] = {
        {1000, 1150, 1, 2000, 2000, 25.0},
        {1000, 1000, 4, 2000, 2000, 100.0},
        {4294967000ull, 4294967000ull + 800, 4, 2000, 2000, 0.0},  // across 2^32
        {1000, 1015, 1, -5, 300, 50.0},                            // the default delay
        {1000, 1015, 1, 0, 300, 50.0},
    };
    for (const Case& c : cases) {
        int reads = 0;
        int32_t slept = -1;
        TCpuSampler sampler;
        // The first read gives idle1 and every later one idle2, so exactly one interval is
        // measured.
        sampler.ReadStat = [&] { return StatText(reads++ == 0 ? c.idle1 : c.idle2, c.cpus); };
        sampler.Sleep = [&](int32_t ms) { slept = ms; };
        std::string error = "x";
        EXPECT_DOUBLE_EQ(GetCpuUsage(c.delay, error, sampler), c.usage) << c.idle1;
        EXPECT_EQ(error, "");
        EXPECT_EQ(slept, c.slept);
    }

    TCpuSampler missing;
    missing.ReadStat = [] { return ReadStatFile("/nonexistent/stat"); };
    std::string error;
    // A stat file that cannot be opened is reported through error rather than thrown out of
    // GetCpuUsage.
    GetCpuUsage(10, error, missing);
    EXPECT_EQ(error, "Cannot open  stat file. No such file or directory");
}

TEST(CpuUsageTest, ReadsThisHost) {
    int32_t cpus = -1;
    const std::string text = ReadStatFile();
    ReadCpuTimes(text, cpus);
    // The number of cpuN lines in the host's own stat file agrees with the online processor count.
    EXPECT_EQ(cpus, sysconf(_SC_NPROCESSORS_ONLN));
    std::string error;
    double usage = GetCpuUsage(50, error);
    EXPECT_EQ(error, "");
    EXPECT_TRUE(std::isfinite(usage));
}

TEST(DiskSpaceTest, AgreesWithDf) {
    uint64_t total = 0;
    uint64_t free = 0;
    uint64_t available = 0;
    ASSERT_TRUE(GetDiskSpace("/", total, free, available));
    FILE* df = popen("df -B1 --output=size,avail / | tail -1", "r");
    ASSERT_NE(df, nullptr);
    unsigned long long dfSize = 0;
    unsigned long long dfAvail = 0;
    ASSERT_EQ(fscanf(df, "%llu %llu", &dfSize, &dfAvail), 2);
    pclose(df);
    EXPECT_EQ(total, dfSize);
    // Other processes write meanwhile.
    EXPECT_NEAR(static_cast<double>(available), static_cast<double>(dfAvail), 256.0 * 1024 * 1024);
    EXPECT_GE(free, available);
    EXPECT_GE(total, free);

    // Cleared first, so ENOENT can only come from this call.
    errno = 0;
    EXPECT_FALSE(GetDiskSpace("/nonexistent/folder", total, free, available));
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace jov
