// The agent's settings and the INI file that holds them.
//
// The process-wide settings live in one TAgentConfig. The main thread loads and changes
// it (start-up, SIGHUP, the reload and settings commands); other threads read a copy with
// GetConfig(). The test and action switches are kept in atomics as well, so that worker
// threads can ask IsTestEnabled/IsActionEnabled at any moment without a lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "config/switches.h"

namespace jov {

class TIniDocument;

// ---- Settings ---------------------------------------------------------------------------

struct TAgentConfig {
    // "Vevazo_Basic"
    std::string marlHost;
    std::string agentName;
    bool FullAccess = false;
    std::string ManagerHost;
    int32_t ManagerPort = 5057;
    int32_t TrapListener_Port = 162;                 // keeps its value when the key is gone
    std::string TrapListener_Interface = "0.0.0.0";  // likewise
    int32_t Port = 5056;
    int32_t Timeout = 5000;  // ms
    std::string Comment;
    std::string Password;  // stored as "Data2"

    // "SpecTimeouts", seconds; read only, and each keeps its value when the key is gone
    int32_t MarlErrorReconnect = 30;
    int32_t IOErrorReconnect = 5;
    int32_t ClearResults = 300;
    int32_t IdleCmdInterval = 10;  // 0 or less reads as 10

    // "Vevazo_Logging"
    bool LogSuccess = false;
    bool LogFails = true;
    std::string OkLogFile = "log.txt";
    std::string BadLogFile = "log.txt";

    std::array<bool, kTestSwitchCount> EnabledTests{};
    std::array<bool, kActionSwitchCount> EnabledActions{};

    TAgentConfig();

    bool TestEnabled(TestSwitch s) const { return EnabledTests[static_cast<size_t>(s)]; }
    bool ActionEnabled(ActionSwitch s) const { return EnabledActions[static_cast<size_t>(s)]; }
};

// ---- Location -------------------------------------------------------------------------

// Folder of the running program file, ending in "/".
extern std::string ProgramFolder;
// The configuration file; ProgramFolder + "jov.ini" unless "-ini" names another.
extern std::string IniPath;
// The running program file as resolved at start-up (the restart runs it again).
extern std::string ProgramFile;

// Sets ProgramFile, ProgramFolder and the default IniPath from /proc/self/exe.
void InitConfigPaths();

// ---- Process-wide settings --------------------------------------------------------------

TAgentConfig GetConfig();
// Calls read with the settings in force, under the settings lock, for a caller that takes a
// few fields on every pass and need not copy the whole record. read must not call back here.
void WithConfig(const std::function<void(const TAgentConfig&)>& read);
// Replaces the settings (main thread) and republishes the switches.
void SetConfig(const TAgentConfig& config);
bool IsTestEnabled(TestSwitch s);
bool IsActionEnabled(ActionSwitch s);

// Reads IniPath into the settings. A missing file leaves every setting at its default;
// any other file error is raised as std::system_error and changes nothing.
void LoadConfig();
// Writes the settings to IniPath (created with mode 0600). Errors are raised.
void SaveConfig();

// ---- The pieces, for callers that work on another file or another copy -------------------

// Reads the document into config: every key that is missing or empty takes its default,
// except the keys whose default is the current value. A "Timeout" of 0 or less (which would
// make a link wait forever or only poll) reads as the default; `badTimeout`, when given,
// receives such a value (and is left alone otherwise). So does an "IdleCmdInterval" of 0 or
// less (keep-alives without pause), with `badIdle`.
void ReadConfig(const TIniDocument& ini, TAgentConfig& config, int32_t* badTimeout = nullptr,
                int32_t* badIdle = nullptr);

// The link time limit to use for a configured value: the default 5000 ms for 0 or less.
inline constexpr int32_t kDefaultTimeout = 5000;
inline int32_t UsableTimeout(int32_t value) {
    return value > 0 ? value : kDefaultTimeout;
}
// The log text for a refused time limit.
std::string BadTimeoutNote(int32_t value);

// The keep-alive interval in seconds to use for a configured value: the default for 0 or less.
inline constexpr int32_t kDefaultIdleCmdInterval = 10;
inline int32_t UsableIdleInterval(int32_t value) {
    return value > 0 ? value : kDefaultIdleCmdInterval;
}
// The log text for a refused keep-alive interval.
std::string BadIdleIntervalNote(int32_t value);
// Writes the keys SaveConfig writes, in its order; saveStamp becomes "Data3".
// random32 feeds the digits of the "Data1" filler.
void WriteConfig(TIniDocument& ini, const TAgentConfig& config, const std::string& saveStamp,
                 const std::function<uint32_t()>& random32);

// Reads the whole file; false when it does not exist. Raises std::system_error
// for other failures (a folder, no access).
bool ReadTextFile(const std::string& path, std::string& text);
// Writes all of text to fd, resuming after interruptions. Returns 0 or the error number
// (EIO when the system takes no further byte).
int WriteAll(int fd, std::string_view text);
// Replaces the file's content. A new file gets mode 0600; an existing one keeps its mode
// and owner, except that a file that holds a secret loses every right of group and others
// (logged when that narrows it). The content is written to a 0600 temporary file beside it
// and renamed over it, so that a crash or a full disk never leaves half a file. A file this
// process may not write, or one that grants writing to nobody, is not replaced: EACCES.
void WriteTextFilePrivate(const std::string& path, const std::string& text,
                          bool holdsSecret = false);
// Removes the temporary copies of `path` that an interrupted write left behind (ours only);
// returns how many.
int RemoveStaleWriteCopies(const std::string& path);

}  // namespace jov
