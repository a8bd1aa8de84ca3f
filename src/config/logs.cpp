/*
 * WriteLogLine gathers the settings, the program folder and the local time, and WriteLogLineWith
 * does the rest. It picks the file by kind, places a bare name in the program folder, opens the
 * file, appends one formatted line and closes it again. Any exception in these steps is swallowed.
 */
#include "config/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>

namespace jov {

namespace {

// Pads with zeros up to width digits: 9 with width 2 gives "09", while width 1 adds none; 16 bytes
// hold any int.
void AppendNumber(std::string& out, int value, int width) {
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    for (int n = static_cast<int>(res.ptr - buf); n < width; ++n) out += '0';
    out.append(buf, res.ptr);
}

}  // namespace

std::string LogFileForKind(int kind, const TAgentConfig& config) {
    switch (kind) {
        // Kinds 0, 2 and 3 all go to the failure log; an unknown kind gives an empty name, so
        // nothing is written.
        case 0:
        case 2:
        case 3:
            return config.LogFails ? config.BadLogFile : std::string();
        case 1:
        case 4:
            return config.LogSuccess ? config.OkLogFile : std::string();
        case 5:
            return config.BadLogFile;
        case 6:
            return config.OkLogFile;
        default:
            return {};
    }
}

std::string ResolveLogPath(const std::string& name, const std::string& programFolder) {
    // Any '/' counts, so "logs/ok.txt" is used as given, relative to the working folder; otherwise
    // the folder is prepended with no separator added.
    if (name.find('/') != std::string::npos) return name;
    return programFolder + name;
}

std::string FormatLogLine(TDateTime now, const std::string& source, const std::string& text) {
    const TDateTimeParts p = DecodeDateTime(now);
    std::string line = "[";
    AppendNumber(line, p.Day, 1);
    line += '-';
    AppendNumber(line, p.Month, 1);
    line += '-';
    // Only the last two digits of the year are shown, zero-padded. Day and month are not padded,
    // but hour and minute are, so 9:04 prints as "09:04".
    AppendNumber(line, p.Year % 100, 2);
    line += ' ';
    AppendNumber(line, p.Hour, 2);
    line += ':';
    AppendNumber(line, p.Minute, 2);
    line += "]\t";
    line += source;
    line += '\t';
    line += text;
    line += "\r\n";
    return line;
}

int OpenLogForAppend(const std::string& path) {
    // O_APPEND puts each one-block line at the end even when another writer appends too.
    // O_NONBLOCK: a named pipe put in the log's place would otherwise hold the main thread
    // until some reader opened it; a line it cannot take now is lost like one on a full disk.
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                  0644);
}

TLogPathKind LogPathKind(const std::string& path) {
    struct stat st {};
    // A failed stat counts as usable: the open later creates the file, and any other error shows
    // up there.
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return kLogPathUsable;
    if (S_ISDIR(st.st_mode)) return kLogPathFolder;
    // A character device with the major and minor numbers the code takes for the null device; any
    // other device is refused.
    const bool nullDevice = S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
    return nullDevice ? kLogPathUsable : kLogPathNotAFile;
}

void WriteLogLineWith(const TAgentConfig& config, const std::string& programFolder, TDateTime now,
                      const std::string& source, const std::string& text, int kind) {
    try {
        const std::string name = LogFileForKind(kind, config);
        // An empty name means the kind is not enabled or no file is configured.
        if (name.empty()) return;
        const std::string path = ResolveLogPath(name, programFolder);
        const int fd = OpenLogForAppend(path);
        if (fd < 0) return;
        WriteAll(fd, FormatLogLine(now, source, text));
        ::close(fd);
    } catch (...) {
        // Logging never disturbs its caller.
    }
}

void WriteLogLine(const std::string& source, const std::string& text, int kind) {
    try {
        WriteLogLineWith(GetConfig(), ProgramFolder, NowLocal(), source, text, kind);
    } catch (...) {
    }
}

}  // namespace jov
