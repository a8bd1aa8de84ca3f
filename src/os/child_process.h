// Child processes of the agent: external programs, shell scripts, ps.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace jov {

// A child that could not be started; the message names the program and the system's reason.
class EProcessError : public std::runtime_error {
public:
    EProcessError(const std::string& message, int errorNumber)
        : std::runtime_error(message), ErrorNumber(errorNumber) {}
    int ErrorNumber;
};

// The agent's process class. Every child runs in a process group of its own (so a time limit
// can stop everything it started), with default signal dispositions, an empty signal mask,
// standard input from /dev/null and no descriptor of the agent besides standard output and
// error. With UsePipes both of those go into one pipe that the caller drains.
//
// A child that was started is always reaped: by Running() or Terminate(), by a reaper thread
// after Detach(), and otherwise by the destructor, which kills the group of a child still
// running.
class TAsyncProcess_con {
public:
    TAsyncProcess_con() = default;
    ~TAsyncProcess_con();
    TAsyncProcess_con(const TAsyncProcess_con&) = delete;
    TAsyncProcess_con& operator=(const TAsyncProcess_con&) = delete;

    std::string Executable;                // path or name as it goes to exec
    std::vector<std::string> Parameters;   // arguments after the program name
    std::string CurrentDirectory;          // empty: the agent's own
    std::vector<std::string> Environment;  // NAME=VALUE texts
    bool UsePipes = false;                 // standard error joined to standard output

    // Starts the child; throws EProcessError when it cannot be started.
    void Execute();
    // Whether the child still runs; reaps it once it has ended.
    bool Running();
    pid_t ProcessId() const { return pid_; }

    // Reads what the pipe holds without blocking: the number of bytes read, 0 when nothing
    // waits, -1 at end of file (or without a pipe).
    ptrdiff_t ReadOutput(char* buffer, size_t size);
    // Waits up to timeoutMs for output or end of file; false when the wait ran out.
    bool WaitOutput(int timeoutMs);
    bool OutputAtEnd() const { return outFd_ < 0; }

    // Kills the child's whole process group, reaps the child and sets its exit status.
    void Terminate(int32_t exitCode);
    // Exit status of an ended child: its exit code, 128 + the signal number when a signal
    // ended it, or the code given to Terminate.
    int32_t ExitStatus() const { return exitStatus_; }
    // Leaves the child running; a reaper thread collects it when it ends.
    void Detach();

private:
    void CloseOutput();

    pid_t pid_ = -1;
    bool reaped_ = false;
    int32_t exitStatus_ = 0;
    int outFd_ = -1;
};

// The environment of the agent as NAME=VALUE texts, in order.
std::vector<std::string> CopyEnvironment();
// The full path of an executable file named `name` in a folder of PATH, empty when there is
// none. A name that holds a slash is not looked up.
std::string FindInSearchPath(const std::string& name);

}  // namespace jov
