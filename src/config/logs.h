// The success and failure logs: append-only text files, one line per event, opened and
// closed for every line so that an outside log rotation takes effect at the next line.
#pragma once

#include <string>

#include "config/config.h"
#include "base/stamp.h"

namespace jov {

// Log kinds passed by the callers.
inline constexpr int kLogFailure = 0;      // failure log when LogFails
inline constexpr int kLogSuccess = 1;      // success log when LogSuccess
inline constexpr int kLogSocketError = 2;  // failure log when LogFails
inline constexpr int kLogFailure3 = 3;     // failure log when LogFails
inline constexpr int kLogSuccess4 = 4;     // success log when LogSuccess
inline constexpr int kLogFatal = 5;        // failure log always
inline constexpr int kLogAlways = 6;       // success log always

// Appends one line to the log the kind selects, when that kind is enabled. Never raises
// and never reports: a log that cannot be written loses the line.
void WriteLogLine(const std::string& source, const std::string& text, int kind);

// ---- The pieces, with the settings and the time passed in ------------------------------

// The configured file name of the kind's log; empty when the kind is not enabled.
std::string LogFileForKind(int kind, const TAgentConfig& config);
// A name without a folder part lies in the program's folder; any other is used as given.
std::string ResolveLogPath(const std::string& name, const std::string& programFolder);
// "[d-m-yy hh:nn]", tab, source, tab, text, CR LF.
std::string FormatLogLine(TDateTime now, const std::string& source, const std::string& text);
void WriteLogLineWith(const TAgentConfig& config, const std::string& programFolder, TDateTime now,
                      const std::string& source, const std::string& text, int kind);

// Opens the log for appending, creating it when it does not exist; -1 on failure. The open
// never waits: a named pipe without a reader is a log that cannot be written.
int OpenLogForAppend(const std::string& path);

// What a log path that exists names when it is no place for a log: kLogPathFolder for a
// folder, kLogPathNotAFile for a named pipe, a socket or a device other than the null
// device (which a site may choose to keep no log at all); kLogPathUsable otherwise,
// a missing file included.
enum TLogPathKind { kLogPathUsable, kLogPathFolder, kLogPathNotAFile };
TLogPathKind LogPathKind(const std::string& path);

}  // namespace jov
