/*
 * Serves requests about the agent's own machine. Each handler reads numbered lines of the
 * parameter text, runs a program or script or queries the system, and writes a reply: a status
 * line (200 on success, 301 or 501 otherwise) followed by result lines. Test handlers also record
 * the test target in rec. Program and script runs are refused once the request deadline has
 * passed. Process, process-list and CPU requests accept only a target that IsLocalTarget accepts.
 */
#include "requests/host/local_tests.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <string>
#include <vector>

#include "config/config.h"
#include "base/message_codec.h"
#include "base/stamp.h"
#include "base/text_utils.h"
#include "base/vocabulary.h"
#include "net/request_deadline.h"

namespace jov {

namespace {

// Each reply text is a status line and a message; 501 marks a required line left empty, 301 a
// failure.
constexpr std::string_view kCommandMissing = "501\nCommand line to execute is not specified";
constexpr std::string_view kUncMissing = "501\nUNC not specified";
constexpr std::string_view kProcessNameMissing = "501\nName of the process is not specified";
constexpr std::string_view kProgramTimedOut =
    "301\nApplication did not terminate within specified time";
constexpr std::string_view kUnknownError = "301\nUnknown error";
// A program or script whose request waited out its whole time for a worker is not started:
// what it would do, or report, was asked for long ago.
constexpr std::string_view kStartedTooLate =
    "301\nNot started: the request's time limit of 600 s was used up while it waited";
constexpr std::string_view kProcessOnlyLocal =
    "301\nOnly localhost can be checked in this mode. In order to check remote UNIX systems "
    "set UNIX(SNMP)->Process test";
constexpr std::string_view kProcessListOnlyLocal =
    "301\nJov for Linux: Only localhost can be checked in this mode.\nIn order to check "
    "remote UNIX systems set UNIX(SNMP)->Process test";
constexpr std::string_view kCpuOnlyLocal =
    "301\nOnly localhost can be checked. In order to check remote systems set CPU Usage: "
    "UNIX(SNMP) test";

// An empty path returns false before stat is called; otherwise only a path that stat resolves to a
// directory counts.
bool IsExistingFolder(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The host line of the process requests: lower case, two leading backslashes dropped.
std::string PrepareProcessHost(const std::string& line) {
    std::string host = AsciiLower(line);
    // For example, "\\HOST" becomes "host", and "localhost" stays as it is.
    if (host.starts_with("\\\\")) host.erase(0, 2);
    return host;
}

// What the test and the action share once the lines are read.
void RunExternalProgram(std::string& reply, const std::string& commandLine,
                        const std::string& folderLine, int32_t timeLimitMs) {
    // The command is checked before the deadline, so a missing command reports 501 even when the
    // request waited too long.
    if (commandLine.empty()) {
        reply.assign(kCommandMissing);
        return;
    }
    if (RequestDeadlinePassed()) {
        reply.assign(kStartedTooLate);
        return;
    }
    // A folder line that is empty or names no existing directory falls back to ProgramFolder.
    const std::string folder = IsExistingFolder(folderLine) ? folderLine : ProgramFolder;
    int32_t exitCode = 0;
    std::string errorText;
    if (RunProcess(commandLine, folder, true, timeLimitMs, exitCode, errorText)) {
        reply = "200\n" + std::to_string(exitCode);
    } else if (exitCode == -2) {
        reply.assign(kProgramTimedOut);
    } else if (!errorText.empty()) {
        // Line breaks are escaped so the error text stays on the single message line of the reply.
        reply = "301\n" + EscapeLineBreaks(errorText);
    } else {
        reply.assign(kUnknownError);
    }
}

struct TProgramLines {
    std::string CommandLine;
    std::string Folder;
    int32_t TimeLimitMs = 0;
};

// False when line 3 or 4 is not a number.
bool ReadProgramLines(const std::string& params, TProgramLines& lines) {
    // Any std::exception from the parameter readers ends in false, and the caller replies
    // kWrongParameter; lines may be partly filled by then.
    try {
        lines.CommandLine = ParamLine(params, 1);
        lines.Folder = ParamLine(params, 2);
        (void)ParamInt(params, 3);  // carries nothing the agent uses, but must be a number
        lines.TimeLimitMs = ParamInt(params, 4);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool IsLocalTarget(std::string_view host) {
    return host.empty() || host == "<local computer>" || host == "localhost" ||
           host.starts_with("127.0.0");
}

void HandleTestExternalPrg(std::string& reply, const std::string& params, TTestHostRec& rec) {
    TProgramLines lines;
    if (!ReadProgramLines(params, lines)) {
        reply.assign(kWrongParameter);
        return;
    }
    // The target is set only after the lines parse, so a wrong-parameter reply leaves rec
    // untouched.
    SetTestTarget(rec, "");
    RunExternalProgram(reply, lines.CommandLine, lines.Folder, lines.TimeLimitMs);
}

void HandleActionExternalCmd(std::string& reply, const std::string& params) {
    TProgramLines lines;
    if (!ReadProgramLines(params, lines)) {
        reply.assign(kWrongParameter);
        return;
    }
    // Only the action maps -1 to 0 before calling RunProcess; the test passes its limit on
    // unchanged.
    if (lines.TimeLimitMs == -1) lines.TimeLimitMs = 0;
    RunExternalProgram(reply, lines.CommandLine, lines.Folder, lines.TimeLimitMs);
}

void HandleTestShellScript(std::string& reply, const std::string& params, TTestHostRec& rec) {
    std::string startCommand, scriptText, paramsText;
    int32_t timeLimitSec = 0;
    int32_t lineLimit = 0;
    try {
        startCommand = ParamLine(params, 1);
        scriptText = ParamText(params, 2);
        paramsText = ParamText(params, 3);
        timeLimitSec = ParamInt(params, 4);
        lineLimit = ParamInt(params, 5);
    } catch (const std::exception&) {
        reply.assign(kWrongParameter);
        return;
    }
    SetTestTarget(rec, "");
    if (RequestDeadlinePassed()) {
        reply.assign(kStartedTooLate);
        return;
    }
    // CRLF pairs become LF before the script text is handed to RunShellScript.
    if (!scriptText.empty()) scriptText = ReplaceText("\r\n", "\n", scriptText, true);

    // Seconds to milliseconds in 64 bits: a large limit must stay large, not wrap around
    // into a negative (endless) or tiny one.
    const int64_t limitMs =
        std::clamp<int64_t>(static_cast<int64_t>(timeLimitSec) * 1000, INT32_MIN, INT32_MAX);
    std::string resultText, outputText;
    if (RunShellScript(startCommand, ProgramFolder, scriptText, paramsText,
                       static_cast<int32_t>(limitMs), resultText, outputText, lineLimit)) {
        reply = "200\n" + EscapeLineBreaks(resultText) + "\n" + EscapeLineBreaks(outputText);
    } else {
        // On failure, resultText is placed after the status line without escaping.
        reply = "301\n" + resultText;
    }
}

void HandleTestUNC(std::string& reply, const std::string& params, TTestHostRec& rec) {
    // The clock starts before the path is read, so the elapsed figure covers the whole handler,
    // GetDiskSpace included.
    const TDateTime start = NowLocal();
    const std::string path = ParamLine(params, 1);
    // An empty path returns before SetTestTarget, so rec keeps its previous target and Alive.
    if (path.empty()) {
        reply.assign(kUncMissing);
        return;
    }
    uint64_t total = 0, free = 0, available = 0;
    const bool ok = GetDiskSpace(path, total, free, available);
    const int osError = errno;  // before anything else can change it
    if (ok) {
        reply = "200\n" + std::to_string(total) + "\n" + std::to_string(free) + "\n" +
                std::to_string(available) + "\n" + std::to_string(ElapsedMs(start, NowLocal()));
    } else {
        reply = "301\n" + OsErrorReplyText(osError);
    }
    // The target and Alive are set on both outcomes; Alive mirrors the result of GetDiskSpace.
    SetTestTarget(rec, UrlOrUncHost(path));
    rec.Alive = ok;
}

void HandleTestProcess(std::string& reply, const std::string& params, TTestHostRec& /*rec*/) {
    try {
        // The name is checked before the host, so an empty name reports 501 even for a remote
        // host.
        const std::string name = ParamLine(params, 2);
        if (name.empty()) {
            reply.assign(kProcessNameMissing);
            return;
        }
        if (!IsLocalTarget(PrepareProcessHost(ParamLine(params, 1)))) {
            reply.assign(kProcessOnlyLocal);
            return;
        }
        std::string errorText;
        const int32_t count = FindProcess(name, errorText);
        // A negative count signals failure; zero is a valid answer meaning no such process runs.
        if (count < 0) {
            reply = "301\nCannot retrieve information. " + errorText;
        } else {
            reply = "200\n" + std::to_string(count);
        }
    } catch (const std::exception& e) {
        // Exceptions from ParamLine or FindProcess become a 301 reply carrying their message.
        reply = std::string("301\n") + e.what();
    }
}

void HandleServiceGetProcessesList(std::string& reply, const std::string& params) {
    if (!IsLocalTarget(PrepareProcessHost(ParamLine(params, 1)))) {
        reply.assign(kProcessListOnlyLocal);
        return;
    }
    std::vector<std::string> list;
    std::string errorText;
    if (!ListProcesses(list, errorText)) {
        reply = "301\n" + errorText;
        return;
    }
    std::string text;
    // Every name gets a trailing LF before escaping, so names "a" and "b" give "a\nb\n" escaped
    // onto one line.
    for (const auto& line : list) {
        text += line;
        text += '\n';
    }
    reply = "200\n" + EscapeLineBreaks(text);
}

void HandleTestCPU(std::string& reply, const std::string& params, TTestHostRec& rec) {
    // Uses a default TCpuSampler with the fixed kCpuTestDelayMs pause.
    RunTestCPU(reply, params, rec, TCpuSampler{});
}

void RunTestCPU(std::string& reply, const std::string& params, TTestHostRec& rec,
                const TCpuSampler& sampler) {
    const std::string hostLine = ParamLine(params, 1);
    (void)ParamLine(params, 2);  // sent by the server, used by no Linux check
    ClearConnectAsAccount(params, 3, rec.ConnUser, rec.ConnPassword);
    // The target is recorded before the local check, so a refused remote host is still stored in
    // rec.
    SetTestTarget(rec, hostLine);
    // Only lower-casing is applied here, not PrepareProcessHost, so a host line with leading
    // backslashes is not treated as local.
    if (!IsLocalTarget(AsciiLower(hostLine))) {
        reply.assign(kCpuOnlyLocal);
        return;
    }
    std::string errorText;
    const double usage = GetCpuUsage(kCpuTestDelayMs, errorText, sampler);
    // Failure is judged by a non-empty errorText, not by the usage value.
    if (!errorText.empty()) {
        reply = "301\n" + errorText;
    } else {
        reply = "200\n" + FloatToDotText(usage);
    }
}

}  // namespace jov
