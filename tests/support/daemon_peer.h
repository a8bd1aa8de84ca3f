// A real server program (freeradius, chronyd, a Python peer script) run by a test as its
// peer: started in a process group of its own with its output in a log file, waited for by
// a log line or a bound port, and ended by its pid.
//
//   DaemonPeer chrony;
//   ASSERT_TRUE(chrony.Start({"chronyd", "-x", "-d", "-f", conf})) << chrony.Error();
//   ASSERT_TRUE(chrony.WaitPort(jovtest::PeerProto::Udp, port)) << chrony.Error();
//
// A peer that cannot start makes the test fail with the reason; it never skips quietly.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace jovtest {

class DaemonPeer {
public:
    DaemonPeer() = default;
    ~DaemonPeer() { Stop(); }
    DaemonPeer(const DaemonPeer&) = delete;
    DaemonPeer& operator=(const DaemonPeer&) = delete;

    // Starts argv[0] (looked up on PATH) with standard input from /dev/null and both output
    // streams in the log.
    bool Start(const std::vector<std::string>& args) {
        Stop();
        char logTemplate[] = "/tmp/jov_peer_XXXXXX";
        const int logFd = ::mkstemp(logTemplate);
        if (logFd < 0) return Fail("cannot create the peer log file");
        ::close(logFd);
        logPath_ = logTemplate;
        std::vector<std::string> argvText = args;
        std::vector<char*> argv;
        for (auto& a : argvText) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, logPath_.c_str(), O_WRONLY | O_TRUNC, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        pid_t pid = -1;
        const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) return Fail("cannot start " + args[0] + ": " + std::to_string(rc));
        pid_ = pid;
        name_ = args[0];
        return true;
    }

    // Waits until the log holds the text; fails at once when the program has ended.
    bool WaitLog(const std::string& text, int timeoutMs = 15000) {
        return WaitUntil([&] { return Log().find(text) != std::string::npos; },
                         "\"" + text + "\" in the log", timeoutMs);
    }

    // Waits until a socket of the protocol is bound to the loopback port (/proc/net).
    bool WaitPort(PeerProto proto, uint16_t port, int timeoutMs = 15000) {
        const std::string table = proto == PeerProto::Tcp ? "/proc/net/tcp" : "/proc/net/udp";
        return WaitUntil([&] { return jovtest::ProcNetTableHasPort(table, port, proto == PeerProto::Tcp); },
                         "port " + std::to_string(port), timeoutMs);
    }

    // The number after "PORT " on a line of the log (peers that pick their own port say
    // which); 0 when none.
    uint16_t AnnouncedPort() const {
        const std::string log = Log();
        const size_t at = log.find("PORT ");
        return at == std::string::npos ? 0
                                       : static_cast<uint16_t>(std::atoi(log.c_str() + at + 5));
    }

    std::string Log() const { return logPath_.empty() ? std::string() : ReadFile(logPath_); }
    const std::string& Error() const { return error_; }
    pid_t Pid() const { return pid_; }
    bool Running() {
        if (pid_ <= 0) return false;
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    // Ends the program and its children (its process group), then reaps it; bounded.
    void Stop() {
        jovtest::StopProcessGroup(pid_, 300);
        if (!logPath_.empty()) {
            std::remove(logPath_.c_str());
            logPath_.clear();
        }
    }

private:
    template <typename F>
    bool WaitUntil(F ready, const std::string& what, int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (ready()) return true;
            if (!Running()) return Fail(name_ + " ended before " + what + ": " + Log());
            if (std::chrono::steady_clock::now() >= end)
                return Fail(name_ + " showed no " + what + " in time: " + Log());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    bool Fail(const std::string& why) {
        error_ = why;
        return false;
    }

    pid_t pid_ = -1;
    std::string name_;
    std::string logPath_;
    std::string error_;
};

}  // namespace jovtest
