// The agent program as a child process of a test: run as `<program> -i -ini <file>` with no
// standard input and its output appended to a file of the test. It is ended and reaped with
// the object, and its lock file goes with it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace jovtest {

// An agent name no other test of this run uses; it also names the agent's lock file.
inline std::string UniqueAgentName(const std::string& prefix) {
    static std::atomic<int> counter{0};
    return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

class AgentProcess {
public:
    // `name` is the agent name the configuration file gives.
    AgentProcess(std::string program, std::string ini, std::string output, std::string name)
        : program_(std::move(program)),
          ini_(std::move(ini)),
          output_(std::move(output)),
          name_(std::move(name)) {}
    ~AgentProcess() {
        // Only a child that is still ours is killed: a reaped one's number may be reused.
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::unlink(LockPath().c_str());
    }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // With `privateLock` the agent runs in a mount namespace of its own with a private
    // /run/lock when the system allows it, so that its lock file never touches the host's.
    // A `hostsFile` then stands in for /etc/hosts there.
    void Start(bool privateLock = false, const std::string& hostsFile = "") {
        std::vector<std::string> args;
        if (privateLock && PrivateLockPossible()) {
            std::string script = "mount -t tmpfs tmpfs /run/lock || exit 99\n";
            if (!hostsFile.empty()) script += "mount --bind '" + hostsFile + "' /etc/hosts || exit 98\n";
            args = {"/usr/bin/unshare", "-m",  "--propagation", "private", "/bin/sh", "-c",
                    script + "exec \"$0\" \"$@\""};
        }
        args.insert(args.end(), {program_, "-i", "-ini", ini_});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }

    pid_t Pid() const { return pid_; }
    const std::string& Name() const { return name_; }
    std::string LockPath() const { return "/run/lock/jov_vevazo_" + name_ + ".lock"; }
    std::string Output() const { return ReadFile(output_); }

    // False once the process has ended; it is reaped then.
    bool Running() {
        if (pid_ <= 0) return false;
        if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
        pid_ = -1;
        return false;
    }

    // Waits for the process to end; its exit status (128 + the signal when one ended it), -1
    // on time-out.
    int WaitExit(int ms) {
        int status = 0;
        const bool ended = WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, ms);
        if (!ended) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    static bool PrivateLockPossible() {
        return ::geteuid() == 0 && ::access("/usr/bin/unshare", X_OK) == 0 &&
               std::system(
                   "/usr/bin/unshare -m --propagation private /bin/sh -c "
                   "'mount -t tmpfs tmpfs /run/lock' >/dev/null 2>&1") == 0;
    }

    std::string program_, ini_, output_, name_;
    pid_t pid_ = -1;
};

}  // namespace jovtest
