// The local host requests as the workers run them: through the request table, with the
// switches of the configuration, against real programs, scripts, ps and /proc/stat.
#include "requests/registry.h"
#include "requests/host/local_tests.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "support/test_support.h"

namespace jov {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

using jovtest::ProcessState;
using jovtest::ReadFile;
using jovtest::SplitLines;
using jovtest::WaitFor;

// Any failure of stat, not only a missing file, counts as absent.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The whole text must be a number. Empty or trailing text fails the expectation but still returns
// what was parsed, which is 0 for empty text.
uint64_t ToU64(const std::string& text) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    EXPECT_TRUE(ec == std::errc() && end == text.data() + text.size()) << text;
    return value;
}

// Runs the request through the request table the workers use. A false result means the name was
// not handled; the expectation fails and the reply returned is whatever the handler left, possibly
// empty.
std::string TestReply(std::string_view name, const std::string& params, TTestHostRec& rec) {
    std::string reply;
    EXPECT_TRUE(RunTestHandler(name, reply, params, rec)) << name;
    return reply;
}

std::string TestReply(std::string_view name, const std::string& params) {
    TTestHostRec rec;
    return TestReply(name, params, rec);
}

std::string ActionReply(std::string_view name, const std::string& params) {
    std::string reply;
    EXPECT_TRUE(RunActionHandler(name, reply, params)) << name;
    return reply;
}

std::string ServiceReply(std::string_view word, const std::string& params) {
    std::string reply;
    EXPECT_TRUE(RunServiceHandler(word, reply, params)) << word;
    return reply;
}

// Every switch on, a folder of the test's own as the program folder and for script files.
class LocalTestsTest : public ::testing::Test {
protected:
    // Saves ProgramFolder and TEMP, then points both at the test's own folder, so default working
    // folders and script files land there. TearDown restores both.
    void SetUp() override {
        savedProgramFolder_ = ProgramFolder;
        ProgramFolder = dir_ + "/";
        // TEMP may be unset. The optional tells "unset" apart from an empty value, so that
        // TearDown can unsetenv it instead of setting it to empty.
        const char* temp = getenv("TEMP");
        savedTemp_ = temp ? std::optional<std::string>(temp) : std::nullopt;
        setenv("TEMP", dir_.c_str(), 1);
        TAgentConfig config;
        config.EnabledTests.fill(true);
        config.EnabledActions.fill(true);
        SetConfig(config);
    }
    // Children are killed and reaped before the configuration goes back to its defaults, so no
    // sleeper outlives the test.
    void TearDown() override {
        for (pid_t pid : started_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        SetConfig(TAgentConfig{});
        ProgramFolder = savedProgramFolder_;
        if (savedTemp_) {
            setenv("TEMP", savedTemp_->c_str(), 1);
        } else {
            unsetenv("TEMP");
        }
    }

    // Starts `program args...` as a child of the test; killed at the end.
    pid_t Start(const std::vector<std::string>& argv) {
        // execv does not search PATH, so argv[0] must be a full path.
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        // The pid is recorded so that TearDown kills it even if an assertion returns early.
        started_.push_back(pid);
        return pid;
    }

    jovtest::TempDir temp_;
    // Initialised from temp_, so temp_ must stay declared above dir_.
    const std::string dir_ = temp_.Path().string();
    std::string savedProgramFolder_;
    std::optional<std::string> savedTemp_;
    std::vector<pid_t> started_;
};

// ---- Switches ---------------------------------------------------------------------------

TEST_F(LocalTestsTest, SwitchedOffRequestsAreRefusedAndLeaveTheRecord) {
    struct Case {
        const char* request;
        std::function<void(TAgentConfig&)> switchOff;
        const char* reply;
    };
    // Returns a closure that clears the EnabledTests slot of one switch.
    const auto test = [](TestSwitch s) {
        return [s](TAgentConfig& c) { c.EnabledTests[static_cast<size_t>(s)] = false; };
    };
    const Case cases[] = {
        {"TEST-ExternalPrg", test(TestSwitch::External), "600\ntest is not allowed"},
        {"TEST-ShellScript", test(TestSwitch::ShellScript), "600\noperation is not allowed"},
        {"TEST-UNC", test(TestSwitch::UNC), "600\ntest is not allowed"},
        {"TEST-Process", test(TestSwitch::Process), "600\ntest is not allowed"},
        {"TEST-CPU", test(TestSwitch::CPUUsage), "600\ntest is not allowed"},
    };
    // One parameter string serves every request here. A refused request must answer before its
    // fields are judged.
    const std::string params = "/bin/true\n\n0\n1000\n5\n";
    // Each case switches off only its own flag, then turns every test back on, so the next case is
    // not affected by the one before it.
    for (const auto& c : cases) {
        TAgentConfig config = GetConfig();
        c.switchOff(config);
        SetConfig(config);
        TTestHostRec rec;
        rec.ConnUser = "kept";
        EXPECT_EQ(TestReply(c.request, params, rec), c.reply) << c.request;
        // A refused request must leave the record as it was: no host address, no host name, and
        // the connection user untouched.
        EXPECT_EQ(rec.HostIP, 0u) << c.request;
        EXPECT_EQ(rec.Host, "") << c.request;
        EXPECT_EQ(rec.ConnUser, "kept") << c.request;
        config.EnabledTests.fill(true);
        SetConfig(config);
    }

    // GetProcessesList follows the Process test switch, and the TEST-ShellScript service follows
    // the ShellScript test switch.
    TAgentConfig config = GetConfig();
    config.EnabledActions[static_cast<size_t>(ActionSwitch::ExternalCmd)] = false;
    config.EnabledTests[static_cast<size_t>(TestSwitch::Process)] = false;
    config.EnabledTests[static_cast<size_t>(TestSwitch::ShellScript)] = false;
    SetConfig(config);
    EXPECT_EQ(ActionReply("ACT-ExternalCmd", params), "600\noperation is not allowed");
    EXPECT_EQ(ServiceReply("GetProcessesList", ""), "600\noperation is not allowed");
    EXPECT_EQ(ServiceReply("TEST-ShellScript", params), "600\noperation is not allowed");
}

// In the default configuration the program and script switches are off. The missing marker proves
// that none of the three commands ran.
TEST_F(LocalTestsTest, ProgramAndScriptSwitchesAreOffByDefault) {
    SetConfig(TAgentConfig{});
    const std::string marker = dir_ + "/ran";
    const std::string params = "touch " + marker + "\n\n0\n5000\n5\n";
    EXPECT_EQ(TestReply("TEST-ExternalPrg", params), "600\ntest is not allowed");
    EXPECT_EQ(ActionReply("ACT-ExternalCmd", params), "600\noperation is not allowed");
    EXPECT_EQ(TestReply("TEST-ShellScript", params), "600\noperation is not allowed");
    EXPECT_FALSE(Exists(marker));
}

// ---- External programs -------------------------------------------------------------------

TEST_F(LocalTestsTest, ExternalProgramRepliesWithItsExitCode) {
    struct Case {
        const char* params;
        const char* reply;
    };
    // Fields: command, working folder, a third number and a limit in milliseconds. The limit field
    // must be a whole number: empty or "5s" is refused.
    const Case cases[] = {
        {"/bin/true\n\n0\n5000", "200\n0"},
        {"/bin/false\n\n0\n5000", "200\n1"},
        {"sh -c 'exit 7'\n/nonexistent-folder\n-3\n5000", "200\n7"},
        // No limit: the program is not waited for.
        {"/bin/false\n\n0\n0", "200\n0"},
        {"sleep 10\n\n0\n300", "301\nApplication did not terminate within specified time"},
        {"\n\n0\n5000", "501\nCommand line to execute is not specified"},
        {"/bin/true\n\nabc\n5000", "501\nWrong parameter"},
        {"/bin/true\n\n0\n", "501\nWrong parameter"},
        {"/bin/true\n\n0\n5s", "501\nWrong parameter"},
    };
    // The test and the action must give the same reply for every case.
    for (const auto& c : cases) {
        EXPECT_EQ(TestReply("TEST-ExternalPrg", c.params), c.reply) << c.params;
        EXPECT_EQ(ActionReply("ACT-ExternalCmd", c.params), c.reply) << c.params;
    }
}

TEST_F(LocalTestsTest, ExternalProgramThatDoesNotExist) {
    TTestHostRec rec;
    const std::string reply =
        TestReply("TEST-ExternalPrg", "/nonexistent/jov-no-program -x\n\n0\n5000", rec);
    EXPECT_THAT(reply, StartsWith("301\n"));
    EXPECT_THAT(reply, HasSubstr("No such file or directory"));
    // Searching from index 4, just past "301\n", finds no further line feed, so the error text
    // stays on one line.
    EXPECT_EQ(reply.find('\n', 4), std::string::npos) << reply;
    // The test reports this machine as its target.
    EXPECT_NE(rec.HostIP, 0u);
    // Neither 0 nor all ones, so a real address of this machine was filled in.
    EXPECT_NE(rec.HostIP, 0xFFFFFFFFu);
    EXPECT_FALSE(rec.Alive);
}

// pwd writes "where" into the working folder. For a missing folder, the folder falls back to
// ProgramFolder, which SetUp set to dir_ + "/", so the file lands in dir_.
TEST_F(LocalTestsTest, ExternalProgramRunsInTheGivenOrTheProgramFolder) {
    const std::string other = dir_ + "/work";
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    const std::string command = "sh -c 'pwd > where'";
    EXPECT_EQ(TestReply("TEST-ExternalPrg", command + "\n" + other + "\n0\n5000"), "200\n0");
    EXPECT_EQ(ReadFile(other + "/where"), other + "\n");
    // A folder that does not exist means the program folder.
    EXPECT_EQ(TestReply("TEST-ExternalPrg", command + "\n" + dir_ + "/missing\n0\n5000"), "200\n0");
    EXPECT_EQ(ReadFile(dir_ + "/where"), dir_ + "\n");
}

// With the limit -1 the reply must come back without waiting. The command blocks until "go"
// exists, which the test writes only after the reply, so "done" cannot exist yet.
TEST_F(LocalTestsTest, ExternalCommandWithoutLimitRunsOn) {
    // The command waits for a file that the test makes only once the reply is there.
    const std::string go = dir_ + "/go";
    const std::string done = dir_ + "/done";
    EXPECT_EQ(ActionReply("ACT-ExternalCmd",
                          "sh -c 'while [ ! -e go ]; do sleep 0.02; done; touch done'\n" + dir_ +
                              "\n0\n-1"),
              "200\n0");
    EXPECT_FALSE(Exists(done));
    jovtest::WriteFile(go, "x");
    EXPECT_TRUE(WaitFor([&] { return Exists(done); }));
}

// ---- Shell scripts -----------------------------------------------------------------------

TEST_F(LocalTestsTest, ShellScriptRepliesWithResultAndOutput) {
    // Fields: start command, script text, parameters, time limit, line limit. With no scriptres
    // line the result is the last output line, e.g. "three" in the line-limit case, whose output
    // keeps only two lines.
    struct Case {
        const char* name;
        std::string params;
        std::string reply;
    };
    const Case cases[] = {
        {"result line",
         "/bin/sh %script% %params%\necho one%0Aecho scriptres: ok $1%0Aecho three\nfirst\n5\n10",
         "200\nscriptres: ok first\none%0Ascriptres: ok first%0Athree"},
        {"line limit", "/bin/sh %script%\necho one%0Aecho two%0Aecho three\n\n5\n2",
         "200\nthree\none%0Atwo"},
        // Line breaks of Windows editors must not reach the shell.
        {"CR LF", "/bin/sh %script%\necho a%0D%0Aecho scriptres: b%0D%0A\n\n5\n5",
         "200\nscriptres: b\na%0Ascriptres: b"},
        {"parameters with breaks", "/bin/sh %script% %params%\necho \"$1\"\nx%0Ay\n5\n5",
         "200\ny\nx%0Ay"},
        {"no script text", "echo %params%\n\nhello there\n5\n5", "200\nhello there\nhello there"},
        // The exit status is not what the request asks for.
        {"exit status", "/bin/sh %script%\necho scriptres: 3%0Aexit 3\n\n5\n5",
         "200\nscriptres: 3\nscriptres: 3"},
        // A limit far beyond 32 bits in milliseconds stays a long limit.
        {"large limit", "/bin/sh %script%\necho scriptres: fast\n\n3000000\n5",
         "200\nscriptres: fast\nscriptres: fast"},
        {"bad limit", "/bin/sh %script%\necho x\n\nten\n5", "501\nWrong parameter"},
        {"bad line limit", "/bin/sh %script%\necho x\n\n5\n", "501\nWrong parameter"},
        {"empty start command", "\necho x\n\n5\n5", "301\n"},
    };
    // Each case is checked through both the test and the service request.
    for (const auto& c : cases) {
        TTestHostRec rec;
        EXPECT_EQ(TestReply("TEST-ShellScript", c.params, rec), c.reply) << c.name;
        // The service request answers the same.
        EXPECT_EQ(ServiceReply("TEST-ShellScript", c.params), c.reply) << c.name;
    }
}

TEST_F(LocalTestsTest, ShellScriptThatCannotStart) {
    TTestHostRec rec;
    const std::string reply =
        TestReply("TEST-ShellScript", "/nonexistent/sh %script%\necho x\n\n5\n5", rec);
    // The reply keeps the start error text after the fixed prefix, such as the reason exec failed.
    EXPECT_THAT(reply, StartsWith("301\nError: unable to start script. "));
    EXPECT_THAT(reply, HasSubstr("No such file or directory"));
    EXPECT_NE(rec.HostIP, 0u);
}

// The script backgrounds sleep 60, writes that child's pid and waits. With a one-second limit the
// reply must be the timeout, and within 5 seconds, not the 60 of the child.
TEST_F(LocalTestsTest, ShellScriptTimeLimitKillsItWithItsChildren) {
    const std::string pidFile = dir_ + "/child.pid";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(TestReply("TEST-ShellScript",
                        "/bin/sh %script%\nsleep 60 &%0Aecho $! > " + pidFile + "%0Await\n\n1\n5"),
              "301\nError: script timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    const pid_t child = std::atoi(ReadFile(pidFile).c_str());
    ASSERT_GT(child, 0);
    // The child must be gone, or left only as a zombie, which proves the kill reached the script's
    // children too.
    EXPECT_TRUE(WaitFor([&] {
        const auto state = ProcessState(child);
        return !state || *state == 'Z';
    })) << "the script's child still runs";
    // The script file is gone too.
    EXPECT_FALSE(Exists(dir_ + "/" + std::to_string(gettid()) + "-00000.tmp"));
}

// Ten MiB of 'x' are followed by a line break and a scriptres line. The reply must still hold only
// code, result and output, with the output cut to about kMaxOutputKept.
TEST_F(LocalTestsTest, ShellScriptWritingTenMegabytes) {
    const std::string reply = TestReply(
        "TEST-ShellScript",
        "/bin/sh %script%\nhead -c 10485760 /dev/zero | tr '\\0' 'x'%0Aecho%0Aecho scriptres: "
        "done\n\n60\n3");
    ASSERT_THAT(reply, StartsWith("200\nscriptres: done\nxxxx"));
    // Only a bounded part of the output travels back.
    EXPECT_LE(reply.size(), kMaxOutputKept + 64);
    EXPECT_EQ(SplitLines(reply).size(), 3u);
}

// ---- Disk space --------------------------------------------------------------------------

TEST_F(LocalTestsTest, DiskSpaceOfAFolder) {
    TTestHostRec rec;
    const std::string reply = TestReply("TEST-UNC", dir_, rec);
    // Reply lines: code, then four figures. The second figure must equal statvfs's f_blocks *
    // f_frsize. The next two must not exceed it, each in turn, and the last must stay under 5000.
    const auto lines = SplitLines(reply);
    ASSERT_EQ(lines.size(), 5u) << reply;
    EXPECT_EQ(lines[0], "200");
    struct statvfs fs {};
    ASSERT_EQ(statvfs(dir_.c_str(), &fs), 0);
    EXPECT_EQ(ToU64(lines[1]), uint64_t{fs.f_blocks} * fs.f_frsize);
    EXPECT_LE(ToU64(lines[3]), ToU64(lines[2]));
    EXPECT_LE(ToU64(lines[2]), ToU64(lines[1]));
    EXPECT_LT(ToU64(lines[4]), 5000u);
    EXPECT_TRUE(rec.Alive);
    EXPECT_NE(rec.HostIP, 0u);
    EXPECT_NE(rec.Host, "");
}

// A missing folder still names this machine but marks it not alive. A blank UNC is refused before
// the record is touched.
TEST_F(LocalTestsTest, DiskSpaceFailures) {
    TTestHostRec rec;
    EXPECT_EQ(TestReply("TEST-UNC", dir_ + "/missing", rec), "301\nNo such file or directory");
    EXPECT_FALSE(rec.Alive);
    EXPECT_NE(rec.HostIP, 0u);

    TTestHostRec untouched;
    EXPECT_EQ(TestReply("TEST-UNC", "  \n", untouched), "501\nUNC not specified");
    EXPECT_EQ(untouched.HostIP, 0u);
}

// ---- Processes ---------------------------------------------------------------------------

class ProcessTest : public LocalTestsTest {
protected:
    // Starts two sleepers under one unique name, so local counts must come out as 2.
    void SetUp() override {
        LocalTestsTest::SetUp();
        // A program of a name no other process has (ps shows at most 15 characters).
        name_ = "jovlt" + std::to_string(getpid() % 1000000);
        const std::string program = dir_ + "/" + name_;
        ASSERT_EQ(std::system(("cp /bin/sleep '" + program + "'").c_str()), 0);
        for (int i = 0; i < 2; ++i) {
            const pid_t pid = Start({program, "60"});
            ASSERT_TRUE(WaitFor([&] {
                return ReadFile("/proc/" + std::to_string(pid) + "/comm") == name_ + "\n";
            }));
        }
    }
    std::string name_;
};

TEST_F(ProcessTest, CountsAKnownProcessOnThisMachineOnly) {
    const std::string onlyLocal =
        "301\nOnly localhost can be checked in this mode. In order to check remote UNIX "
        "systems set UNIX(SNMP)->Process test";
    struct Case {
        std::string host;
        std::string name;
        std::string reply;
    };
    const Case cases[] = {
        {"127.0.0.1", name_, "200\n2"},
        {"", name_, "200\n2"},
        {"\\\\LocalHost", name_, "200\n2"},
        {"<Local Computer>", name_, "200\n2"},
        {"localhost", name_ + "x", "200\n0"},
        {"server1", name_, onlyLocal},
        {"\\\\server1", name_, onlyLocal},
        {"localhost", "", "501\nName of the process is not specified"},
        {"server1", "", "501\nName of the process is not specified"},
    };
    for (const auto& c : cases) {
        TTestHostRec rec;
        EXPECT_EQ(TestReply("TEST-Process", c.host + "\n" + c.name, rec), c.reply)
            << c.host << " " << c.name;
        // The Process test leaves the host fields of the record empty, whatever the host line
        // says.
        EXPECT_EQ(rec.HostIP, 0u);
        EXPECT_EQ(rec.Host, "");
    }
}

TEST_F(ProcessTest, ListOfThisMachine) {
    const std::string reply = ServiceReply("GetProcessesList", "localhost");
    ASSERT_THAT(reply, StartsWith("200\n"));
    // One line of names, each followed by an escaped line feed.
    EXPECT_EQ(reply.find('\n', 4), std::string::npos);
    EXPECT_THAT(reply, EndsWith("%0A"));
    EXPECT_THAT(reply, HasSubstr("%0A" + name_ + "%0A" + name_ + "%0A"));

    // The refusal for a remote host carries a real line break inside its message.
    EXPECT_EQ(ServiceReply("GetProcessesList", "server1"),
              "301\nJov for Linux: Only localhost can be checked in this mode.\nIn order to "
              "check remote UNIX systems set UNIX(SNMP)->Process test");
}

// ---- CPU usage -----------------------------------------------------------------------------

// The figures a test reads itself: idle ticks of the "cpu" line and the number of "cpuN" lines.
struct StatFigures {
    uint64_t Idle = 0;
    int Cpus = 0;
};

// Takes the fourth number of the aggregate "cpu" line as idle ticks. Every longer label starting
// with "cpu", such as cpu0, counts one processor.
StatFigures ParseStat(const std::string& text) {
    StatFigures f;
    for (const auto& line : SplitLines(text)) {
        std::istringstream fields(line);
        std::string label;
        fields >> label;
        if (label == "cpu") {
            uint64_t user, nice, system;
            fields >> user >> nice >> system >> f.Idle;
        } else if (label.size() > 3 && label.starts_with("cpu")) {
            ++f.Cpus;
        }
    }
    return f;
}

TEST_F(LocalTestsTest, CpuUsageAgreesWithProcStat) {
    std::vector<std::string> seen;
    std::vector<int32_t> pauses;
    TCpuSampler sampler;
    // Each read is kept so the test can rebuild the figure from the same two snapshots.
    sampler.ReadStat = [&] {
        seen.push_back(ReadFile("/proc/stat"));
        return seen.back();
    };
    // A short real pause, so that the idle count may move; the formula still takes 2 s.
    sampler.Sleep = [&](int32_t ms) {
        pauses.push_back(ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    TTestHostRec rec;
    rec.ConnUser = "user";
    rec.ConnPassword = "secret";
    std::string reply;
    RunTestCPU(reply, "\nignored\nuser\nsecret", rec, sampler);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(pauses, std::vector<int32_t>{kCpuTestDelayMs});
    const StatFigures before = ParseStat(seen[0]);
    const StatFigures after = ParseStat(seen[1]);
    ASSERT_GT(before.Cpus, 0);
    // Idle ticks over 2 s, at 100 ticks a second, per processor, give the idle share. E.g. 300
    // ticks on 2 CPUs: 300 / 2 / 100 / 2 = 0.75, so the usage is 25.
    const double expected =
        (1.0 - double(after.Idle - before.Idle) / 2.0 / 100.0 / before.Cpus) * 100.0;

    ASSERT_THAT(reply, StartsWith("200\n"));
    double got = 0;
    const std::string number = reply.substr(4);
    // Everything after "200\n" must parse as one double.
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), got);
    ASSERT_TRUE(ec == std::errc() && end == number.data() + number.size()) << reply;
    EXPECT_NEAR(got, expected, 1e-9) << reply;

    // The request clears the connection credentials and sets this machine's address.
    EXPECT_EQ(rec.ConnUser, "");
    EXPECT_EQ(rec.ConnPassword, "");
    EXPECT_NE(rec.HostIP, 0u);
}

// Both snapshots are the same, so the idle ticks do not move and the usage is exactly 100.
TEST_F(LocalTestsTest, CpuUsageOfThisMachineOnly) {
    int reads = 0;
    TCpuSampler sampler;
    sampler.ReadStat = [&] {
        ++reads;
        return std::string("cpu  1 2 3 1000 5\ncpu0 1 2 3 1000 5\n");
    };
    sampler.Sleep = [](int32_t) {};
    struct Case {
        std::string host;
        std::string reply;
    };
    const std::string onlyLocal =
        "301\nOnly localhost can be checked. In order to check remote systems set CPU Usage: "
        "UNIX(SNMP) test";
    const Case cases[] = {
        {"", "200\n100"},
        {"LOCALHOST", "200\n100"},
        {"127.0.0.5", "200\n100"},
        {"10.9.8.7", onlyLocal},
        // Backslashes stay: this is not the local host here.
        {"\\\\localhost", onlyLocal},
    };
    for (const auto& c : cases) {
        TTestHostRec rec;
        std::string reply;
        RunTestCPU(reply, c.host + "\n0\n", rec, sampler);
        EXPECT_EQ(reply, c.reply) << c.host;
    }
    // Three local cases times two reads each gives 6; the remote hosts are refused without
    // reading.
    EXPECT_EQ(reads, 6);

    TTestHostRec rec;
    std::string reply;
    RunTestCPU(reply, "127.0.0.1\n\n", rec, sampler);
    EXPECT_EQ(rec.Host, "127.0.0.1");
    EXPECT_EQ(rec.HostIP, 0x7F000001u);

    // Text without a usable "cpu" line is refused. An empty parameter string counts as the local
    // host here.
    sampler.ReadStat = [] { return std::string("garbage"); };
    RunTestCPU(reply, "", rec, sampler);
    EXPECT_EQ(reply, "301\nUnknown stat file format");
}

TEST_F(LocalTestsTest, CpuUsageMeasuredOnThisHost) {
    // Measured on this host with the real /proc/stat and a real pause.
    const std::string reply = TestReply("TEST-CPU", "localhost\n\n");
    ASSERT_THAT(reply, MatchesRegex("200\n-?[0-9]+(\\.[0-9]+)?"));
    double usage = 0;
    std::from_chars(reply.data() + 4, reply.data() + reply.size(), usage);
    // Ticks are counted in steps of 1/100 s, so the figure may overshoot a little.
    EXPECT_GE(usage, -5.0);
    EXPECT_LE(usage, 105.0);
}

}  // namespace
}  // namespace jov
