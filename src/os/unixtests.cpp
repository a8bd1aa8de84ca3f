#include "os/unixtests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "net/net_helpers.h"
#include "base/text_utils.h"

namespace jov {
namespace {

using Clock = std::function<int64_t()>;

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Clock ClockOf(const TExecTiming& timing) {
    return timing.Clock ? timing.Clock : Clock(&SteadyMs);
}

void SleepMs(int64_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Once the time is up, at most this much more is read from a pipe that keeps bringing data: a
// background process of the child may write without end.
constexpr size_t kLateReadLimit = 1u << 20;

// Takes what waits in the pipe now, without waiting for more.
void TakeWaitingOutput(TAsyncProcess_con& process, char* buffer, size_t size,
                       const std::function<void(std::string_view)>& sink) {
    for (size_t taken = 0; taken < kLateReadLimit;) {
        ptrdiff_t n = process.ReadOutput(buffer, size);
        if (n <= 0) return;
        sink(std::string_view(buffer, static_cast<size_t>(n)));
        taken += static_cast<size_t>(n);
    }
}

// Reads the child's output until it has ended and the pipe is at its end, handing every piece
// to the sink. Reading goes on for as long as the child writes, so it never stalls on a full
// pipe. Returns false when the time limit (above 0) passed while the child still ran.
//
// The time is checked only between reads, and on a loaded host the agent may get no processor
// for a long while: the child can have written everything and ended by the time the limit is
// seen. What it wrote is then in the pipe, and a result built before reading it would be cut
// off while it looks complete. So output that waits is always taken, also past the limit.
bool DrainChild(TAsyncProcess_con& process, int64_t limitMs, int32_t pauseMs,
                int32_t drainAfterExitMs, const Clock& now,
                const std::function<void(std::string_view)>& sink) {
    char buffer[kReadPieceSize];
    const int64_t start = now();
    bool ended = false;
    int64_t endedAt = 0;
    for (;;) {
        const bool endSeenBefore = ended;
        ptrdiff_t n = process.ReadOutput(buffer, sizeof buffer);
        if (n > 0) sink(std::string_view(buffer, static_cast<size_t>(n)));
        const int64_t elapsed = now() - start;
        const bool pastLimit = limitMs > 0 && elapsed > limitMs;
        if (!ended && !process.Running()) {
            ended = true;
            endedAt = elapsed;
        }
        if (ended) {
            if (process.OutputAtEnd()) return true;
            // The child's own output is all in the pipe by now; only a background process of
            // it can still add to it, and that is waited for only so long.
            if (endSeenBefore && (pastLimit || elapsed - endedAt >= drainAfterExitMs)) {
                TakeWaitingOutput(process, buffer, sizeof buffer, sink);
                return true;
            }
            // A read before the end was seen says nothing about what waits now.
            if (!endSeenBefore) continue;
        } else if (pastLimit) {
            TakeWaitingOutput(process, buffer, sizeof buffer, sink);
            return false;
        }
        if (n > 0) continue;
        int64_t wait = std::max<int32_t>(pauseMs, 1);
        if (limitMs > 0) wait = std::min<int64_t>(wait, limitMs - elapsed + 1);
        if (ended) wait = std::min<int64_t>(wait, drainAfterExitMs - (elapsed - endedAt));
        wait = std::max<int64_t>(wait, 1);
        if (n == 0)
            process.WaitOutput(static_cast<int>(wait));
        else
            SleepMs(wait);  // the child closed its output but still runs
    }
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && SameTextAscii(text.substr(0, prefix.size()), prefix);
}

// Removes the temporary script when the run is over, whichever way it ends.
struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() {
        if (!path.empty()) unlink(path.c_str());
    }
};

// Creates the script file under a name not taken yet: the thread's id, "-", a five-digit
// counter and ".tmp" in the temporary folder. The file is made exclusively, never through a
// symbolic link, and only its owner may read, write or run it.
bool WriteTempScript(const std::string& scriptText, std::string& fileName,
                     std::string& resultText) {
    const std::string prefix = TempFolder() + std::to_string(gettid()) + "-";
    int fd = -1;
    for (int counter = 0; counter <= 99999 && fd < 0; ++counter) {
        fileName = prefix + ZeroPad(std::to_string(counter), 5) + ".tmp";
        do {
            fd = open(fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno != EEXIST) {
            resultText = "Cannot create temp file. " + OSErrorText(errno);
            fileName.clear();
            return false;
        }
    }
    if (fd < 0) {
        resultText = "GetTempFile error";
        fileName.clear();
        return false;
    }
    auto failWith = [&](const std::string& text) {
        resultText = text;
        close(fd);
        unlink(fileName.c_str());
        fileName.clear();
        return false;
    };
    size_t done = 0;
    while (done < scriptText.size()) {
        ssize_t n = write(fd, scriptText.data() + done, scriptText.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            return failWith("Cannot save temp file. " + OSErrorText(n < 0 ? errno : ENOSPC));
        done += static_cast<size_t>(n);
    }
    // The creation mode passed the umask; the script must be executable by its owner.
    if (fchmod(fd, 0700) != 0)
        return failWith("Cannot set exec flag for executable temp script" + OSErrorText(errno));
    // Closed before the start: a file still open for writing cannot be executed.
    if (close(fd) != 0) {
        resultText = "Cannot save temp file. " + OSErrorText(errno);
        unlink(fileName.c_str());
        fileName.clear();
        return false;
    }
    return true;
}

}  // namespace

const TExecTiming& DefaultExecTiming() {
    static const TExecTiming timing;
    return timing;
}

void PrepareChild(TAsyncProcess_con& process, const std::string& commandLine,
                  const std::string& workFolder) {
    // The first token is taken as the line begins: a leading blank leaves no program name.
    std::string rest = commandLine;
    const std::string program = TakeToken(rest);
    process.Executable = FindInSearchPath(program);
    if (process.Executable.empty()) {
        process.Executable = program;
        // A relative path would otherwise be looked up again inside the working folder.
        if (program.find('/') != std::string::npos && program[0] != '/') {
            char cwd[4096];
            if (getcwd(cwd, sizeof cwd) != nullptr)
                process.Executable = std::string(cwd) + "/" + program;
        }
    }
    if (!workFolder.empty()) {
        process.CurrentDirectory = workFolder;
    } else {
        size_t sep = program.find_last_of("/\\");
        if (sep == std::string::npos)
            process.CurrentDirectory.clear();
        else if (sep == 0)
            process.CurrentDirectory = program.substr(0, 1);
        else
            process.CurrentDirectory = program.substr(0, sep);
    }
    process.Environment = CopyEnvironment();
    process.Parameters.clear();
    // Trimmed before every token, so runs of blanks do not make empty parameters.
    rest = Trim(rest);
    while (!rest.empty()) {
        process.Parameters.push_back(TakeToken(rest));
        rest = Trim(rest);
    }
}

bool RunProcess(const std::string& commandLine, const std::string& workFolder, bool noInherit,
                int32_t timeLimitMs, int32_t& exitCode, std::string& errorText,
                const TExecTiming& timing) {
    (void)noInherit;  // children never inherit the agent's descriptors
    exitCode = 0;
    errorText.clear();
    try {
        TAsyncProcess_con process;
        PrepareChild(process, commandLine, workFolder);
        process.Execute();
        if (timeLimitMs <= 0) {
            process.Detach();
            return true;
        }
        const Clock now = ClockOf(timing);
        const int64_t start = now();
        const int64_t limitMs = int64_t{timeLimitMs} + std::max<int32_t>(timing.ProcessGraceMs, 0);
        while (process.Running()) {
            const int64_t elapsed = now() - start;
            if (elapsed >= limitMs) {
                process.Terminate(-2);
                exitCode = -2;
                return false;
            }
            SleepMs(std::clamp<int64_t>(limitMs - elapsed, 1,
                                        std::max<int32_t>(timing.ProcessPauseMs, 1)));
        }
        exitCode = process.ExitStatus();
        return true;
    } catch (const std::exception& e) {
        exitCode = -1;
        errorText = e.what();
        return false;
    }
}

TScriptOutput::TScriptOutput(int32_t lineLimit, size_t maxOutput)
    : quota_(lineLimit), maxOutput_(maxOutput) {}

void TScriptOutput::Feed(std::string_view piece) {
    if (quota_ > 0 && output_.size() < maxOutput_) {
        // Up to and including the quota_-th line feed, or all of it.
        size_t take = piece.size();
        int32_t feeds = 0;
        for (size_t pos = 0; feeds < quota_;) {
            size_t lf = piece.find('\n', pos);
            if (lf == std::string_view::npos) break;
            ++feeds;
            pos = lf + 1;
            if (feeds == quota_) take = pos;
        }
        take = std::min(take, maxOutput_ - output_.size());
        std::string_view kept = piece.substr(0, take);
        quota_ -= static_cast<int32_t>(std::count(kept.begin(), kept.end(), '\n'));
        output_.append(kept);
    }
    size_t start = 0;
    while (!resultFound_ && start < piece.size()) {
        size_t lf = piece.find('\n', start);
        std::string_view part =
            piece.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        line_.append(part.substr(0, kMaxResultLine - std::min(kMaxResultLine, line_.size())));
        if (lf == std::string_view::npos) break;
        TakeLine();
        start = lf + 1;
    }
}

void TScriptOutput::Finish() {
    if (!resultFound_ && !line_.empty()) TakeLine();
}

void TScriptOutput::TakeLine() {
    std::string line = Trim(line_);
    line_.clear();
    if (line.empty()) return;
    result_ = std::move(line);
    resultFound_ = StartsWithNoCase(result_, "scriptres:");
}

std::string TScriptOutput::Output() const {
    return Trim(output_);
}

std::string TempFolder() {
    std::string folder;
    for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
        const char* value = getenv(name);
        if (value != nullptr && value[0] != '\0') {
            folder = value;
            break;
        }
    }
    if (folder.empty()) folder = "/tmp/";
    if (folder.back() != '/') folder += '/';
    return folder;
}

bool RunShellScript(const std::string& startCommand, const std::string& workFolder,
                    const std::string& scriptText, const std::string& paramsText,
                    int32_t timeLimitMs, std::string& resultText, std::string& outputText,
                    int32_t lineLimit, const TExecTiming& timing) {
    resultText.clear();
    outputText.clear();
    if (startCommand.empty()) return false;
    RemoveOnExit script;
    if (!Trim(scriptText).empty() && !WriteTempScript(scriptText, script.path, resultText))
        return false;
    std::string command = ReplaceWord("%script%", script.path, startCommand, false, false);
    command = ReplaceWord("%params%", paramsText, command, false, false);
    try {
        TAsyncProcess_con process;
        PrepareChild(process, command, workFolder);
        process.UsePipes = true;
        try {
            process.Execute();
        } catch (const EProcessError& e) {
            resultText = std::string("Error: unable to start script. ") + e.what();
            return false;
        }
        TScriptOutput output(lineLimit);
        const int64_t limitMs =
            timeLimitMs > 0 ? int64_t{timeLimitMs} + std::max<int32_t>(timing.ScriptGraceMs, 0) : 0;
        const bool ended =
            DrainChild(process, limitMs, timing.ScriptPauseMs, timing.DrainAfterExitMs,
                       ClockOf(timing), [&](std::string_view piece) { output.Feed(piece); });
        output.Finish();
        outputText = output.Output();
        if (!ended) {
            process.Terminate(-2);
            resultText = "Error: script timed out";
            return false;
        }
        resultText = output.Result();
        return true;
    } catch (const std::exception& e) {
        resultText = std::string("Error: ") + e.what();
        return false;
    }
}

bool GetDiskSpace(const std::string& path, uint64_t& total, uint64_t& free, uint64_t& available) {
    struct statfs st {};
    if (statfs(path.c_str(), &st) != 0) return false;
    const uint64_t unit =
        st.f_frsize > 0 ? static_cast<uint64_t>(st.f_frsize) : static_cast<uint64_t>(st.f_bsize);
    total = static_cast<uint64_t>(st.f_blocks) * unit;
    free = static_cast<uint64_t>(st.f_bfree) * unit;
    available = static_cast<uint64_t>(st.f_bavail) * unit;
    return true;
}

std::string ReadStatFile(const std::string& path) {
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw std::runtime_error("Cannot open  stat file. " + OSErrorText(errno));
    // The per-CPU lines come first; a cap only guards against a file that never ends.
    constexpr size_t kMaxStatText = 4u << 20;
    std::string text;
    char buffer[8192];
    while (text.size() < kMaxStatText) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

uint64_t ReadCpuTimes(std::string_view statText, int32_t& cpuCount) {
    // The aggregate line: "cpu" user nice system idle ...; counters are 64-bit.
    std::string_view first = statText.substr(0, statText.find('\n'));
    if (GetField(first, 1, ' ') != "cpu") throw std::runtime_error("Unknown stat file format");
    const std::string idleText = GetField(first, 5, ' ');
    uint64_t idle = 0;
    auto [end, ec] = std::from_chars(idleText.data(), idleText.data() + idleText.size(), idle);
    if (idleText.empty() || ec != std::errc() || end != idleText.data() + idleText.size())
        throw std::runtime_error("Unknown stat file format");
    if (cpuCount < 0) {
        int32_t count = 0;
        for (size_t pos = statText.find("\ncpu"); pos != std::string_view::npos;
             pos = statText.find("\ncpu", pos + 1))
            ++count;
        if (count == 0) throw std::runtime_error("Unknown number of CPU");
        cpuCount = count;
    }
    return idle;
}

double GetCpuUsage(int32_t delayMs, std::string& errorText, const TCpuSampler& sampler) {
    errorText.clear();
    int32_t cpuCount = -1;
    // No delay would divide by zero.
    if (delayMs < 1) delayMs = 300;
    try {
        auto read = sampler.ReadStat ? sampler.ReadStat : [] { return ReadStatFile(); };
        auto sleep = sampler.Sleep ? sampler.Sleep : [](int32_t ms) { SleepMs(ms); };
        const uint64_t idle1 = ReadCpuTimes(read(), cpuCount);
        sleep(delayMs);
        const uint64_t idle2 = ReadCpuTimes(read(), cpuCount);
        // Signed: an idle count may step back on some kernels; the value is not clamped.
        const double idleTicks = static_cast<double>(static_cast<int64_t>(idle2 - idle1));
        constexpr double kTicksPerSecond = 100.0;
        return (1.0 - idleTicks / (delayMs / 1000.0) / kTicksPerSecond / cpuCount) * 100.0;
    } catch (const std::exception& e) {
        errorText = e.what();
        return 0.0;
    }
}

bool ListProcesses(std::vector<std::string>& list, std::string& errorText,
                   const TExecTiming& timing) {
    list.clear();
    errorText.clear();
    try {
        TAsyncProcess_con process;
        // No fall-back to the bare name: a ps that PATH does not hold is not run.
        process.Executable = FindInSearchPath("ps");
        process.Parameters = {"h", "-eo", "ucmd", "--sort", "+comm"};
        process.Environment = CopyEnvironment();
        process.UsePipes = true;
        try {
            if (process.Executable.empty())
                throw EProcessError("Cannot find \"ps\" in PATH", ENOENT);
            process.Execute();
        } catch (const EProcessError& e) {
            errorText = std::string("ps error. ") + e.what();
            return false;
        }
        std::string collected;
        bool full = false;
        const bool ended =
            DrainChild(process, timing.ListLimitMs, timing.ListPauseMs, timing.DrainAfterExitMs,
                       ClockOf(timing), [&](std::string_view piece) {
                           if (full) return;
                           if (collected.size() + piece.size() > kMaxOutputKept) {
                               collected.append(piece.substr(0, kMaxOutputKept - collected.size()));
                               collected.resize(collected.rfind('\n') + 1);  // whole lines only
                               full = true;
                           } else {
                               collected.append(piece);
                           }
                       });
        if (!ended) process.Terminate(-2);
        for (size_t start = 0; start < collected.size();) {
            size_t lf = collected.find('\n', start);
            if (lf == std::string::npos) lf = collected.size();
            std::string line = collected.substr(start, lf - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) list.push_back(std::move(line));
            start = lf + 1;
        }
        if (!ended) {
            if (list.empty()) {
                errorText = "no results";
                return false;
            }
            list.push_back("more..");
            return true;
        }
        // What a failing ps prints is its complaint, not a list of processes.
        if (process.ExitStatus() != 0) {
            errorText = "ps error. Exit code " + std::to_string(process.ExitStatus());
            if (!list.empty()) errorText += ": " + list.front();
            list.clear();
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        list.clear();
        errorText = std::string("Error: ") + e.what();
        return false;
    }
}

int32_t CountProcessMatches(const std::vector<std::string>& list, const std::string& name) {
    const bool nameHasSlash = name.size() > 1 && name.find('/', 1) != std::string::npos;
    int32_t count = 0;
    for (const std::string& line : list) {
        if (line == name) {
            ++count;
        } else if (!nameHasSlash && line.size() > name.size() &&
                   line.compare(0, name.size(), name) == 0 && line.find('/') == name.size()) {
            ++count;
        }
    }
    return count;
}

int32_t FindProcess(const std::string& name, std::string& errorText, const TExecTiming& timing) {
    std::vector<std::string> list;
    if (!ListProcesses(list, errorText, timing)) return -1;
    return CountProcessMatches(list, name);
}

}  // namespace jov
