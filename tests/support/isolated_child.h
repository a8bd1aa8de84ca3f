// Runs a piece of a test in a forked child inside fresh Linux namespaces, so that it can
// replace system files (a private mount namespace) or shape the network (a private network
// namespace) without touching the host.
//
//   auto r = RunIsolated(CLONE_NEWNS | CLONE_NEWNET, [] {
//       OverlayFile("/etc/hosts", "10.1.2.3 alpha\n");
//       return std::to_string(ResolveFirstIPv4("alpha"));
//   });
//   if (r.Skipped) GTEST_SKIP() << r.Output;
//   ASSERT_TRUE(r.Ok) << r.Output;
//
// The body runs in the child and returns a text that the parent compares; it must not use
// test assertions. Waits are bounded: a child still running at the limit is killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>

namespace jov::test_support {

struct IsolatedResult {
    bool Ok = false;       // the body ran and returned
    bool Skipped = false;  // the namespaces could not be made here
    std::string Output;    // the body's text, or the reason
};

// In the child: hides `target` behind a file holding `content` (needs a private mount
// namespace).
inline bool OverlayFile(const std::string& target, const std::string& content) {
    char path[] = "/tmp/jov_overlay_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return false;
    const bool written =
        ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    const bool mounted = written && ::mount(path, target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    ::unlink(path);  // the mount keeps the file alive
    return mounted;
}

// In the child: runs a shell command, true when it exits with 0.
inline bool RunCommand(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline IsolatedResult RunIsolated(int namespaces, const std::function<std::string()>& body,
                                  int limitMs = 20000) {
    enum : int { kOk = 0, kSkip = 3, kFail = 4 };
    IsolatedResult result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.Output = "pipe failed";
        return result;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        result.Output = "fork failed";
        return result;
    }
    if (pid == 0) {
        ::close(fds[0]);
        auto finish = [&](int code, const std::string& text) {
            size_t done = 0;
            while (done < text.size()) {
                const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            ::_exit(code);
        };
        if (::unshare(namespaces) != 0) finish(kSkip, "unshare not permitted here");
        if ((namespaces & CLONE_NEWNS) &&
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            finish(kSkip, "cannot make the mounts private");
        }
        try {
            finish(kOk, body());
        } catch (const std::exception& e) {
            finish(kFail, std::string("exception: ") + e.what());
        } catch (...) {
            finish(kFail, "unknown exception");
        }
    }

    ::close(fds[1]);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof(buf));
        if (n <= 0) break;
        result.Output.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (timedOut) {
        result.Output = "child timed out; output so far: " + result.Output;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == kOk) {
        result.Ok = true;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == kSkip) {
        result.Skipped = true;
    } else if (!WIFEXITED(status)) {
        result.Output = "child died by a signal; output so far: " + result.Output;
    }
    return result;
}

}  // namespace jov::test_support
