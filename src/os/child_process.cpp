#include "os/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "net/net_helpers.h"

extern char** environ;

namespace jov {
namespace {

// Children left running on purpose (a program started without a time limit) are collected by
// one background thread, so none of them stays a zombie and no thread is spent per child.
class ChildReaper {
public:
    static ChildReaper& Instance() {
        // Never destroyed: the thread may still run while static objects are torn down.
        static ChildReaper* reaper = new ChildReaper();
        return *reaper;
    }

    void Adopt(pid_t pid) {
        std::lock_guard<std::mutex> guard(lock_);
        pids_.push_back(pid);
        if (!started_) {
            started_ = true;
            std::thread([this] { Run(); }).detach();
        }
        wake_.notify_one();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            wake_.wait(guard, [this] { return !pids_.empty(); });
            for (size_t i = 0; i < pids_.size();) {
                int status = 0;
                pid_t r = waitpid(pids_[i], &status, WNOHANG);
                if (r == pids_[i] || (r < 0 && errno == ECHILD)) {
                    pids_[i] = pids_.back();
                    pids_.pop_back();
                } else {
                    ++i;
                }
            }
            if (!pids_.empty()) wake_.wait_for(guard, std::chrono::milliseconds(200));
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<pid_t> pids_;
    bool started_ = false;
};

int32_t StatusToExitCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Moves a descriptor above the standard ones so that the redirections in the child cannot
// collide with it (the agent may run with standard handles closed).
int AboveStandardFds(int fd) {
    if (fd > STDERR_FILENO) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int saved = errno;
    close(fd);
    errno = saved;
    return moved;
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool haveActions = false;
    bool haveAttr = false;
    ~SpawnSetup() {
        if (haveActions) posix_spawn_file_actions_destroy(&actions);
        if (haveAttr) posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

std::vector<std::string> CopyEnvironment() {
    std::vector<std::string> env;
    for (char** p = environ; p != nullptr && *p != nullptr; ++p) env.emplace_back(*p);
    return env;
}

std::string FindInSearchPath(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return {};
    const char* path = getenv("PATH");
    if (path == nullptr || path[0] == '\0') return {};
    std::string_view rest(path);
    for (;;) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // An empty entry would mean the current folder; an agent does not search there.
        if (!dir.empty()) {
            std::string candidate(dir);
            if (candidate.back() != '/') candidate += '/';
            candidate += name;
            struct stat st {};
            if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return {};
}

TAsyncProcess_con::~TAsyncProcess_con() {
    CloseOutput();
    if (pid_ >= 0 && !reaped_ && Running()) Terminate(-2);
}

void TAsyncProcess_con::CloseOutput() {
    if (outFd_ >= 0) {
        close(outFd_);
        outFd_ = -1;
    }
}

void TAsyncProcess_con::Execute() {
    if (pid_ >= 0) throw EProcessError("Process already started", EBUSY);
    if (Executable.empty()) throw EProcessError("No program to execute", ENOENT);
    auto fail = [this](const std::string& what, int err) {
        throw EProcessError(what + " \"" + Executable + "\": " + OSErrorText(err), err);
    };

    if (!CurrentDirectory.empty()) {
        struct stat st {};
        if (stat(CurrentDirectory.c_str(), &st) != 0)
            throw EProcessError(
                "Cannot enter folder \"" + CurrentDirectory + "\": " + OSErrorText(errno), errno);
        if (!S_ISDIR(st.st_mode))
            throw EProcessError(
                "Cannot enter folder \"" + CurrentDirectory + "\": " + OSErrorText(ENOTDIR),
                ENOTDIR);
    }

    int readFd = -1;
    int writeFd = -1;
    auto closePipe = [&] {
        if (readFd >= 0) close(readFd);
        if (writeFd >= 0) close(writeFd);
        readFd = writeFd = -1;
    };
    if (UsePipes) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) fail("Cannot create a pipe for", errno);
        readFd = AboveStandardFds(fds[0]);
        writeFd = AboveStandardFds(fds[1]);
        if (readFd < 0 || writeFd < 0) {
            int err = errno;
            closePipe();
            fail("Cannot create a pipe for", err);
        }
    }

    SpawnSetup setup;
    int rc = posix_spawn_file_actions_init(&setup.actions);
    if (rc == 0) {
        setup.haveActions = true;
        rc = posix_spawnattr_init(&setup.attr);
    }
    if (rc == 0) {
        setup.haveAttr = true;
        if (!CurrentDirectory.empty())
            rc = posix_spawn_file_actions_addchdir_np(&setup.actions, CurrentDirectory.c_str());
    }
    if (rc == 0)
        rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY,
                                              0);
    if (rc == 0 && UsePipes) {
        rc = posix_spawn_file_actions_adddup2(&setup.actions, writeFd, STDOUT_FILENO);
        if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, writeFd, STDERR_FILENO);
    }
    // Whatever descriptor another thread opened without close-on-exec stays in the agent.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    // Every signal back to its default action. sigfillset would leave out the C library's
    // own signals, which posix_spawn otherwise hands to the child as ignored.
    sigset_t all;
    sigset_t none;
    memset(&all, 0xff, sizeof all);
    sigemptyset(&none);
    if (rc == 0)
        rc = posix_spawnattr_setflags(
            &setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
    if (rc != 0) {
        closePipe();
        fail("Cannot prepare", rc);
    }

    std::vector<char*> argv;
    argv.reserve(Parameters.size() + 2);
    argv.push_back(Executable.data());
    for (auto& p : Parameters) argv.push_back(p.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(Environment.size() + 1);
    for (auto& e : Environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // A script file just written may still be open for writing in a child that another
    // thread is starting at this moment; that passes within moments.
    for (int attempt = 0;; ++attempt) {
        rc = posix_spawn(&pid, Executable.c_str(), &setup.actions, &setup.attr, argv.data(),
                         envp.data());
        if (rc != ETXTBSY || attempt >= 20) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (rc != 0) {
        closePipe();
        fail("Failed to execute", rc);
    }
    pid_ = pid;
    reaped_ = false;
    if (writeFd >= 0) close(writeFd);
    if (readFd >= 0) {
        int flags = fcntl(readFd, F_GETFL);
        if (flags >= 0) fcntl(readFd, F_SETFL, flags | O_NONBLOCK);
        outFd_ = readFd;
    }
}

bool TAsyncProcess_con::Running() {
    if (pid_ < 0 || reaped_) return false;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == 0) return true;
        if (r == pid_) {
            exitStatus_ = StatusToExitCode(status);
            reaped_ = true;
            return false;
        }
        if (errno == EINTR) continue;
        // Someone else collected it; its status is lost to us.
        exitStatus_ = -1;
        reaped_ = true;
        return false;
    }
}

ptrdiff_t TAsyncProcess_con::ReadOutput(char* buffer, size_t size) {
    if (outFd_ < 0) return -1;
    for (;;) {
        ssize_t n = read(outFd_, buffer, size);
        if (n > 0) return n;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        CloseOutput();
        return -1;
    }
}

bool TAsyncProcess_con::WaitOutput(int timeoutMs) {
    if (outFd_ < 0) return true;
    pollfd pfd{outFd_, POLLIN, 0};
    int r = poll(&pfd, 1, timeoutMs < 0 ? 0 : timeoutMs);
    return r > 0;
}

void TAsyncProcess_con::Terminate(int32_t exitCode) {
    if (pid_ >= 0 && !reaped_) {
        // The child is not reaped yet, so its id still names it and its process group.
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    exitStatus_ = exitCode;
}

void TAsyncProcess_con::Detach() {
    CloseOutput();
    if (pid_ >= 0 && !reaped_) {
        ChildReaper::Instance().Adopt(pid_);
        reaped_ = true;
    }
}

}  // namespace jov
