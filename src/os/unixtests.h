// The agent's access to its own host: external programs and shell scripts run with a time
// limit, the process list through ps, disk space and CPU usage. Nothing here keeps state
// between calls; every routine may run in several worker threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "os/child_process.h"

namespace jov {

// Pauses and the clock behind the time limits. Tests shorten the pauses or drive the clock.
struct TExecTiming {
    std::function<int64_t()> Clock;  // milliseconds, monotonic; empty: the steady clock
    int32_t ProcessPauseMs = 100;    // RunProcess checks on its child this often
    int32_t ScriptPauseMs = 50;      // longest wait for more script output
    // A child's time limit is counted from this long after its start, the time a start may
    // take: a program, or a script with its interpreter.
    int32_t ProcessGraceMs = 100;
    int32_t ScriptGraceMs = 50;
    int32_t ListPauseMs = 100;       // longest wait for more ps output
    int32_t ListLimitMs = 15000;     // ps gets this long
    // After a script has ended, output is still read until end of file, but no longer than
    // this (a background process of the script may hold the pipe open).
    int32_t DrainAfterExitMs = 1000;
};
const TExecTiming& DefaultExecTiming();

// Output is read in pieces of this size.
constexpr size_t kReadPieceSize = 5120;
// At most this much script output or ps output is kept in memory; the rest is read and
// dropped so that the child never blocks on a full pipe.
constexpr size_t kMaxOutputKept = 4u << 20;
// A result line longer than this is cut.
constexpr size_t kMaxResultLine = 64u << 10;

// Sets up a child from a command line: the first token (quotes allowed) names the program
// (none when the line begins with a blank),
// looked up in PATH and otherwise used as written; the rest gives the parameters. The
// working folder is workFolder, else the folder part of the program as written.
void PrepareChild(TAsyncProcess_con& process, const std::string& commandLine,
                  const std::string& workFolder);

// Runs a program and waits up to timeLimitMs for it; its output goes to the agent's own
// standard output. A limit of 0 or below does not wait (true, exit code 0). A child still
// running at the limit is killed with everything it started: exit code -2, false. A start
// failure: exit code -1, errorText the reason, false. Children never inherit the agent's
// descriptors, so noInherit needs no further action.
bool RunProcess(const std::string& commandLine, const std::string& workFolder, bool noInherit,
                int32_t timeLimitMs, int32_t& exitCode, std::string& errorText,
                const TExecTiming& timing = DefaultExecTiming());

// Writes scriptText to a temporary file, runs startCommand with "%script%" replaced by the
// file's name and "%params%" by paramsText, and collects the joined standard output and
// error. resultText is the first output line that begins with "scriptres:" (any case), else
// the last non-empty line; outputText holds the output up to its lineLimit-th line feed.
// False with resultText the reason when the script could not run or timed out.
bool RunShellScript(const std::string& startCommand, const std::string& workFolder,
                    const std::string& scriptText, const std::string& paramsText,
                    int32_t timeLimitMs, std::string& resultText, std::string& outputText,
                    int32_t lineLimit, const TExecTiming& timing = DefaultExecTiming());

// Builds the result and output texts of a script from its output as it arrives.
class TScriptOutput {
public:
    explicit TScriptOutput(int32_t lineLimit, size_t maxOutput = kMaxOutputKept);
    void Feed(std::string_view piece);
    // Takes a last line that had no line feed.
    void Finish();
    const std::string& Result() const { return result_; }
    // The kept output, trimmed of control characters and blanks at both ends.
    std::string Output() const;

private:
    void TakeLine();

    int32_t quota_;
    size_t maxOutput_;
    std::string output_;
    std::string line_;
    std::string result_;
    bool resultFound_ = false;
};

// The folder for temporary files: TEMP, TMP or TMPDIR (the first that is set), else "/tmp/";
// always ends with "/".
std::string TempFolder();

// statfs of the path. On failure false, and errno tells why.
bool GetDiskSpace(const std::string& path, uint64_t& total, uint64_t& free, uint64_t& available);

// Where GetCpuUsage takes its figures from; empty members mean /proc/stat and a real sleep.
struct TCpuSampler {
    std::function<std::string()> ReadStat;  // whole text of the stat file; throws on failure
    std::function<void(int32_t)> Sleep;     // waits the given milliseconds
};
// Whole text of a stat file; throws std::runtime_error "Cannot open  stat file. ..." on error.
std::string ReadStatFile(const std::string& path = "/proc/stat");
// Idle tick count of the aggregate "cpu" line of a stat text. When cpuCount is below 0 it is
// set to the number of per-CPU lines. Throws std::runtime_error on an unknown format.
uint64_t ReadCpuTimes(std::string_view statText, int32_t& cpuCount);
// Share of non-idle time in percent over delayMs (below 1: 300 ms). On failure errorText is
// set and the number means nothing.
double GetCpuUsage(int32_t delayMs, std::string& errorText, const TCpuSampler& sampler = {});

// The command names of all processes, sorted, from ps. A ps that does not finish within the
// limit is killed; what it gave so far is kept with a last line "more..".
bool ListProcesses(std::vector<std::string>& list, std::string& errorText,
                   const TExecTiming& timing = DefaultExecTiming());
// Number of list lines that are the process name: equal to it, or, for a name without a
// slash, the name followed by "/" (a kernel thread with its CPU or worker number).
int32_t CountProcessMatches(const std::vector<std::string>& list, const std::string& name);
// Number of running processes of that name; -1 with errorText when the list cannot be read.
int32_t FindProcess(const std::string& name, std::string& errorText,
                    const TExecTiming& timing = DefaultExecTiming());

}  // namespace jov
