// Runs a program with given arguments, standard input and environment, and collects its
// output and exit status; a program still running at the time limit is killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace jov::testing {

struct RunResult {
    int ExitCode = -1;  // the exit status, or -1 when ended by a signal
    int Signal = 0;     // the signal that ended it
    bool TimedOut = false;
    std::string Out;  // standard output and standard error together
};

struct RunOptions {
    std::string Stdin;
    std::vector<std::string> Env;  // "NAME=value" added to (or replacing in) the environment
    std::string Cwd;
    int TimeoutMs = jovtest::kEventDeadlineMs;
    // When the output comes to hold this text, the program is killed (a run that would
    // go on for ever); the result then counts as not timed out.
    std::string StopAfter;
};

inline RunResult RunProgram(const std::string& file, const std::vector<std::string>& args,
                            const RunOptions& opt = {}) {
    RunResult result;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return result;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return result;
    }
    std::vector<std::string> argvText{file};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const auto& extra : opt.Env)
            if (entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1))
                replaced = true;
        if (!replaced) envText.push_back(entry);
    }
    envText.insert(envText.end(), opt.Env.begin(), opt.Env.end());
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        if (!opt.Cwd.empty() && ::chdir(opt.Cwd.c_str()) != 0) ::_exit(126);
        ::execve(file.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return result;
    }
    signal(SIGPIPE, SIG_IGN);
    (void)!::write(in[1], opt.Stdin.data(), opt.Stdin.size());
    ::close(in[1]);

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(opt.TimeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            result.TimedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        result.Out.append(buf, static_cast<size_t>(n));
        if (!opt.StopAfter.empty() && result.Out.find(opt.StopAfter) != std::string::npos) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.Signal = WTERMSIG(status);
    return result;
}

// The agent run inside a private mount namespace whose /run/lock is an empty tmpfs, after
// the shell commands in `prepare` (which see the agent's path as $A). Needs root and unshare.
inline RunResult RunInLockNamespace(const std::string& agent, const std::string& prepare,
                                    const std::vector<std::string>& args,
                                    const RunOptions& opt = {}) {
    std::vector<std::string> all{
        "-m",      "--propagation",
        "private", "/bin/sh",
        "-c",      "mount -t tmpfs tmpfs /run/lock || exit 99\n" + prepare + "\nexec \"$A\" \"$@\"",
        "sh"};
    all.insert(all.end(), args.begin(), args.end());
    RunOptions o = opt;
    o.Env.push_back("A=" + agent);
    return RunProgram("/usr/bin/unshare", all, o);
}

// Whether RunInLockNamespace can work here.
inline bool LockNamespaceAvailable() {
    if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) return false;
    RunResult r = RunProgram(
        "/usr/bin/unshare",
        {"-m", "--propagation", "private", "/bin/sh", "-c", "mount -t tmpfs tmpfs /run/lock"},
        RunOptions{"", {}, "", 5000, ""});
    return r.ExitCode == 0;
}

}  // namespace jov::testing
