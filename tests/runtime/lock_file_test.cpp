/*
 * Exercises the single-instance lock. CheckSingleInstance writes this process's id into a
 * per-agent file under LockFolder and refuses while that file names another live process.
 * RemoveLockFile deletes the file only while it still holds our id. Before each test the fixture
 * points the shared globals LockFolder, the agent config and the console sink at a temporary
 * folder, and it restores them afterwards, because LockCreated, OtherPidText and LockError persist
 * across calls. Tests that need another process fork a child, which the fixture kills and reaps.
 */
#include "runtime/lock_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "config/config.h"
#include "config/console_io.h"
#include "support/test_support.h"

namespace jov {
namespace {

namespace fs = std::filesystem;

using jovtest::ReadFile;

std::string PidField(long pid) {
    std::string s = std::to_string(pid);
    // Right-aligns the id in ten columns and ends it with a newline, the layout a written lock
    // file has: pid 4321 gives six spaces, then "4321\n".
    return std::string(10 - s.size(), ' ') + s + "\n";
}

class LockFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The trailing slash is needed because the lock path is LockFolder followed directly by
        // the file name.
        LockFolder = temp_.Path().string() + "/";
        TAgentConfig c;
        c.agentName = "agent1";
        SetConfig(c);
        LockCreated = false;
        OtherPidText.clear();
        SetConsoleSink([this](std::string_view t) { out_ += t; });
        // The agent name "agent1" from the config ends up in the file name, so each agent has its
        // own lock.
        path_ = LockFolder + "jov_vevazo_agent1.lock";
    }
    void TearDown() override {
        // Cleared first, since the sink's lambda captures this fixture and must not outlive it.
        SetConsoleSink({});
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
        // Restores the default folder so later tests do not write into a removed temporary folder.
        LockFolder = "/run/lock/";
        LockCreated = false;
        SetConfig(TAgentConfig{});
    }
    // A live process that is not this one.
    pid_t LiveChild() {
        child_ = ::fork();
        // The child sleeps until TearDown's SIGKILL, so its id stays live and differs from this
        // test's own.
        if (child_ == 0) {
            ::pause();
            ::_exit(0);
        }
        return child_;
    }
    void Put(const std::string& text) { jovtest::WriteFile(path_, text); }

    jovtest::TempDir temp_;
    std::string path_;
    std::string out_;
    pid_t child_ = 0;
};

TEST_F(LockFile, WritesItsOwnIdAndRemovesItAgain) {
    EXPECT_EQ(LockFilePath(), path_);
    EXPECT_TRUE(CheckSingleInstance());
    EXPECT_TRUE(LockCreated);
    EXPECT_EQ(ReadFile(path_), PidField(::getpid()));
    // On success exactly one confirmation line naming the full path is printed.
    EXPECT_EQ(out_, "PID  created .. Ok  " + path_ + "\n");
    RemoveLockFile();
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_FALSE(LockCreated);
    // The contents are no longer our id, so RemoveLockFile must keep the file.
    Put("x");
    RemoveLockFile();  // not ours any more: left alone
    EXPECT_TRUE(fs::exists(path_));
}

TEST_F(LockFile, ALiveOtherProcessRefuses) {
    const pid_t other = LiveChild();
    Put(PidField(other));
    EXPECT_FALSE(CheckSingleInstance());
    // The refusing id is reported without its padding.
    EXPECT_EQ(OtherPidText, std::to_string(other));
    EXPECT_FALSE(LockCreated);
    EXPECT_EQ(ReadFile(path_), PidField(other));
    // A refusal prints nothing itself and leaves the file untouched.
    EXPECT_EQ(out_, "");
}

TEST_F(LockFile, FilesThatNameNoOtherLiveProcessAreReplaced) {
    // A process that has ended.
    pid_t gone = ::fork();
    // The child exits at once and is reaped below, so its id names no process.
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    // Each entry names no other live process: an ended child, empty or blank text, a non-number,
    // this process's own id unpadded, a /proc name and a number with trailing text.
    const std::string contents[] = {
        PidField(gone), "", "\n", "abc\n", std::to_string(::getpid()) + "\n",
        "self\n",  // "/proc/self" exists, but it is no process id
        "1x\n",
    };
    for (const std::string& content : contents) {
        Put(content);
        EXPECT_TRUE(CheckSingleInstance()) << content;
        EXPECT_EQ(ReadFile(path_), PidField(::getpid())) << content;
    }
}

TEST_F(LockFile, AZombieOrAnotherProgramDoesNotHoldTheLock) {
    // An ended child that is not reaped yet stays in /proc as a zombie.
    const pid_t zombie = ::fork();
    if (zombie == 0) ::_exit(0);
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child unreaped, so it is still a zombie while the
    // lock is checked.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
    Put(PidField(zombie));
    EXPECT_TRUE(CheckSingleInstance());
    EXPECT_EQ(ReadFile(path_), PidField(::getpid()));
    ::waitpid(zombie, nullptr, 0);

    // A live process of another program under a reused id.
    const pid_t other = ::fork();
    if (other == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Recorded so TearDown kills and reaps the sleep.
    child_ = other;
    // Polls at most 500 times at 10 ms, about five seconds, until the child has become sleep, so
    // the check sees the other program and not the forked copy of this test.
    for (int i = 0; i < 500 && jovtest::ReadFile("/proc/" + std::to_string(other) + "/comm") !=
                                   "sleep\n";
         ++i) {
        ::usleep(10000);
    }
    Put(PidField(other));
    EXPECT_TRUE(CheckSingleInstance());
    EXPECT_EQ(ReadFile(path_), PidField(::getpid()));
}

TEST_F(LockFile, AFolderInPlaceOfTheFileRefusesTheStart) {
    ASSERT_TRUE(fs::create_directory(path_));
    EXPECT_FALSE(CheckSingleInstance());
    EXPECT_FALSE(LockCreated);
    // The start is refused with a reason in LockError, and the folder is left in place.
    EXPECT_EQ(LockError, "lock file " + path_ + " is a folder");
    EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(LockFile, ALinkIsReplacedNotFollowedAndAFileOfAnotherUserIsJudgedByItsId) {
    const pid_t other = LiveChild();
    const std::string target = LockFolder + "target";
    std::ofstream(target) << PidField(other);
    // The lock path becomes a symlink to a file that names a live process.
    ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
    EXPECT_TRUE(CheckSingleInstance());
    struct stat st {};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    // lstat shows a regular file: the link was replaced, not written through, and the target keeps
    // its id.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(path_), PidField(::getpid()));
    EXPECT_EQ(ReadFile(target), PidField(other));

    // Changing the owner to another user needs root, so this part runs only then.
    if (::geteuid() == 0) {
        // Deletes our own file so that Put creates a fresh one.
        RemoveLockFile();
        Put(PidField(other));
        // The file now belongs to another user; the live id inside still refuses the start.
        ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(CheckSingleInstance());
        EXPECT_EQ(OtherPidText, std::to_string(other));
        EXPECT_EQ(ReadFile(path_), PidField(other));

        // This id is too large to be live, so the foreign file is replaced, and the new file
        // belongs to root, the effective user.
        Put("999999999\n");
        ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
        EXPECT_TRUE(CheckSingleInstance());
        ASSERT_EQ(::stat(path_.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(ReadFile(path_), PidField(::getpid()));
    }
}

TEST_F(LockFile, NamesStayInsideTheLockFolder) {
    TAgentConfig c;
    c.agentName = "../../etc/evil";
    SetConfig(c);
    // Slashes become underscores and the dots stay, so the path cannot leave LockFolder.
    EXPECT_EQ(LockFilePath(), LockFolder + "jov_vevazo_.._.._etc_evil.lock");
    EXPECT_NE(LockFilePathFor("a"), LockFilePathFor("b"));
}

TEST_F(LockFile, AFolderThatCannotHoldTheFileDoesNotStopTheAgent) {
    LockFolder += "missing/";
    // The folder does not exist, so no file can be created; the agent may still start, with
    // LockCreated left false.
    EXPECT_TRUE(CheckSingleInstance());
    EXPECT_FALSE(LockCreated);
    EXPECT_EQ(out_, "Error: cannot set lock file " + LockFolder + "jov_vevazo_agent1.lock\n");
}

TEST_F(LockFile, ASecondCheckReplacesTheFirstFile) {
    EXPECT_TRUE(CheckSingleInstance());
    // The file names this process, which does not count as another, so the second call rewrites it
    // instead of refusing.
    EXPECT_TRUE(CheckSingleInstance());
    EXPECT_TRUE(LockCreated);
    EXPECT_EQ(ReadFile(path_), PidField(::getpid()));
}

}  // namespace
}  // namespace jov
