#include "config/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "base/cipher_helpers.h"
#include "config/ini_file.h"
#include "config/logs.h"
#include "base/stamp.h"
#include "base/text_utils.h"

namespace jov {

namespace {

constexpr std::string_view kBasic = "Vevazo_Basic";
constexpr std::string_view kTimeouts = "SpecTimeouts";
constexpr std::string_view kLogging = "Vevazo_Logging";
constexpr std::string_view kTests = "Vevazo_EnabledTests";
constexpr std::string_view kActions = "Vevazo_EnabledActions";

std::string TextOrDefault(const TIniDocument& ini, std::string_view section, std::string_view key,
                          const std::string& def) {
    std::string v = ini.ReadString(section, key, "");
    return v.empty() ? def : v;
}

std::mutex g_configLock;
TAgentConfig g_config;
// The switches as the worker threads read them.
struct TPublishedSwitches {
    std::array<std::atomic<bool>, kTestSwitchCount> Tests;
    std::array<std::atomic<bool>, kActionSwitchCount> Actions;
    TPublishedSwitches() {
        for (size_t i = 0; i < Tests.size(); ++i) Tests[i] = kEnabledTestKeys[i].Default;
        for (size_t i = 0; i < Actions.size(); ++i) Actions[i] = kEnabledActionKeys[i].Default;
    }
};
TPublishedSwitches g_switches;

uint32_t SystemRandom32() {
    uint32_t v = 0;
    if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) v = 0;
    return v;
}

[[noreturn]] void ThrowFileError(int err, const std::string& what, const std::string& path) {
    throw std::system_error(err, std::generic_category(), what + " " + path);
}

}  // namespace

TAgentConfig::TAgentConfig() {
    for (size_t i = 0; i < kTestSwitchCount; ++i) EnabledTests[i] = kEnabledTestKeys[i].Default;
    for (size_t i = 0; i < kActionSwitchCount; ++i)
        EnabledActions[i] = kEnabledActionKeys[i].Default;
}

std::string ProgramFolder = "./";
std::string IniPath = "./jov.ini";
std::string ProgramFile;

void InitConfigPaths() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        ProgramFile.assign(buf, static_cast<size_t>(n));
        ProgramFolder = ProgramFile.substr(0, ProgramFile.rfind('/') + 1);
    }
    IniPath = ProgramFolder + "jov.ini";
}

TAgentConfig GetConfig() {
    std::lock_guard<std::mutex> guard(g_configLock);
    return g_config;
}

void WithConfig(const std::function<void(const TAgentConfig&)>& read) {
    std::lock_guard<std::mutex> guard(g_configLock);
    read(g_config);
}

void SetConfig(const TAgentConfig& config) {
    std::lock_guard<std::mutex> guard(g_configLock);
    g_config = config;
    for (size_t i = 0; i < kTestSwitchCount; ++i)
        g_switches.Tests[i].store(config.EnabledTests[i], std::memory_order_relaxed);
    for (size_t i = 0; i < kActionSwitchCount; ++i)
        g_switches.Actions[i].store(config.EnabledActions[i], std::memory_order_relaxed);
}

bool IsTestEnabled(TestSwitch s) {
    return g_switches.Tests[static_cast<size_t>(s)].load(std::memory_order_relaxed);
}

bool IsActionEnabled(ActionSwitch s) {
    return g_switches.Actions[static_cast<size_t>(s)].load(std::memory_order_relaxed);
}

std::string BadTimeoutNote(int32_t value) {
    return "Timeout " + std::to_string(value) + " ms is not usable; " +
           std::to_string(kDefaultTimeout) + " ms used";
}

std::string BadIdleIntervalNote(int32_t value) {
    return "IdleCmdInterval " + std::to_string(value) + " s is not usable; " +
           std::to_string(kDefaultIdleCmdInterval) + " s used";
}

void ReadConfig(const TIniDocument& ini, TAgentConfig& c, int32_t* badTimeout, int32_t* badIdle) {
    const TAgentConfig d;  // the defaults
    c.marlHost = TextOrDefault(ini, kBasic, "marlHost", d.marlHost);
    c.agentName = TextOrDefault(ini, kBasic, "agentName", d.agentName);
    c.FullAccess = ini.ReadBool(kBasic, "FullAccess", d.FullAccess);
    c.ManagerHost = TextOrDefault(ini, kBasic, "ManagerHost", d.ManagerHost);
    c.ManagerPort = ini.ReadInteger(kBasic, "ManagerPort", d.ManagerPort);
    c.TrapListener_Port = ini.ReadInteger(kBasic, "TrapListener_Port", c.TrapListener_Port);
    c.TrapListener_Interface =
        TextOrDefault(ini, kBasic, "TrapListener_Interface", c.TrapListener_Interface);
    c.Port = ini.ReadInteger(kBasic, "Port", d.Port);
    c.Timeout = ini.ReadInteger(kBasic, "Timeout", d.Timeout);
    if (c.Timeout <= 0) {
        if (badTimeout) *badTimeout = c.Timeout;
        c.Timeout = UsableTimeout(c.Timeout);
    }
    c.Comment = TextOrDefault(ini, kBasic, "Comment", d.Comment);
    std::string stored = ini.ReadString(kBasic, "Data2", "");
    try {
        c.Password = DecodeStoredPassword(stored);
    } catch (const std::exception&) {
        // Not a stored password at all: treated as none, so that start-up asks for one.
        c.Password.clear();
    }

    c.MarlErrorReconnect = ini.ReadInteger(kTimeouts, "MarlErrorReconnect", c.MarlErrorReconnect);
    c.IOErrorReconnect = ini.ReadInteger(kTimeouts, "IOErrorReconnect", c.IOErrorReconnect);
    c.ClearResults = ini.ReadInteger(kTimeouts, "ClearResults", c.ClearResults);
    c.IdleCmdInterval = ini.ReadInteger(kTimeouts, "IdleCmdInterval", c.IdleCmdInterval);
    if (c.IdleCmdInterval <= 0) {
        if (badIdle) *badIdle = c.IdleCmdInterval;
        c.IdleCmdInterval = UsableIdleInterval(c.IdleCmdInterval);
    }

    c.LogSuccess = ini.ReadBool(kLogging, "LogSuccess", d.LogSuccess);
    c.LogFails = ini.ReadBool(kLogging, "LogFails", d.LogFails);
    c.OkLogFile = TextOrDefault(ini, kLogging, "OkLogFile", d.OkLogFile);
    c.BadLogFile = TextOrDefault(ini, kLogging, "BadLogFile", d.BadLogFile);

    for (size_t i = 0; i < kTestSwitchCount; ++i)
        c.EnabledTests[i] =
            ini.ReadBool(kTests, kEnabledTestKeys[i].Key, kEnabledTestKeys[i].Default);
    for (size_t i = 0; i < kActionSwitchCount; ++i)
        c.EnabledActions[i] =
            ini.ReadBool(kActions, kEnabledActionKeys[i].Key, kEnabledActionKeys[i].Default);
}

void WriteConfig(TIniDocument& ini, const TAgentConfig& c, const std::string& saveStamp,
                 const std::function<uint32_t()>& random32) {
    std::string filler;
    for (size_t i = 0; i < 2 * c.Password.size(); ++i)
        filler += static_cast<char>('0' + random32() % 10);

    ini.WriteString(kBasic, "marlHost", c.marlHost);
    ini.WriteString(kBasic, "agentName", c.agentName);
    ini.WriteBool(kBasic, "FullAccess", c.FullAccess);
    ini.WriteString(kBasic, "ManagerHost", c.ManagerHost);
    ini.WriteInteger(kBasic, "ManagerPort", c.ManagerPort);
    ini.WriteInteger(kBasic, "Port", c.Port);
    ini.WriteInteger(kBasic, "Timeout", c.Timeout);
    ini.WriteString(kBasic, "Data1", filler);
    ini.WriteString(kBasic, "Data2", EncodeStoredPassword(c.Password));
    ini.WriteString(kBasic, "Comment", c.Comment);

    ini.WriteBool(kLogging, "LogSuccess", c.LogSuccess);
    ini.WriteBool(kLogging, "LogFails", c.LogFails);
    ini.WriteString(kLogging, "OkLogFile", c.OkLogFile);
    ini.WriteString(kLogging, "BadLogFile", c.BadLogFile);

    for (size_t i = 0; i < kTestSwitchCount; ++i)
        ini.WriteBool(kTests, kEnabledTestKeys[i].Key, c.EnabledTests[i]);
    for (size_t i = 0; i < kWrittenActionSwitches; ++i)
        ini.WriteBool(kActions, kEnabledActionKeys[i].Key, c.EnabledActions[i]);

    ini.WriteString(kBasic, "Data3", saveStamp);
}

int WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

bool ReadTextFile(const std::string& path, std::string& text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        ThrowFileError(errno, "Cannot open", path);
    }
    text.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ThrowFileError(err, "Cannot read", path);
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

namespace {

// The file a write of `path` replaces: through a symbolic link to the file it names.
std::string WriteTarget(const std::string& path) {
    std::string target = path;
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        target = real;
        std::free(real);
    }
    return target;
}

// The mode a file that holds a secret gets: what the owner had, nothing for anyone else.
mode_t SecretMode(mode_t mode) {
    return mode & 0700;
}

void NoteNarrowed(const std::string& path, mode_t from, mode_t to) {
    char text[64];
    std::snprintf(text, sizeof text, " holds the password: mode %04o narrowed to %04o",
                  static_cast<unsigned>(from), static_cast<unsigned>(to));
    WriteLogLine(GetConfig().agentName, path + text, kLogFatal);
}

}  // namespace

void WriteTextFilePrivate(const std::string& path, const std::string& text, bool holdsSecret) {
    const std::string target = WriteTarget(path);
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) ThrowFileError(EISDIR, "Cannot write", path);
    // The rename below would replace a file that the agent may not write, and root may write
    // any file: one that grants writing to nobody was made read-only on purpose and is kept.
    if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        ThrowFileError(errno, "Cannot write", path);
    if (exists && (st.st_mode & 0222) == 0) ThrowFileError(EACCES, "Cannot write", path);
    const mode_t oldMode = exists ? (st.st_mode & 07777) : 0600;
    const mode_t newMode = holdsSecret ? SecretMode(oldMode) : oldMode;

    const size_t slash = target.rfind('/');
    std::string temp = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) +
                       "." + target.substr(slash + 1) + ".XXXXXX";
    // The copy stays 0600 while it is written, so that no reader sees its content under a
    // wider mode even when a crash leaves it behind.
    int fd = ::mkstemp(temp.data());
    if (fd >= 0) {
        bool ok = true;
        int err = 0;
        auto fail = [&] {
            ok = false;
            err = errno;
        };
        if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
            (void)!::fchown(fd, st.st_uid, st.st_gid);
        }
        if (ok && (err = WriteAll(fd, text)) != 0) ok = false;
        if (ok && ::fsync(fd) != 0) fail();
        if (ok && exists && ::fchmod(fd, newMode) != 0) fail();
        if (::close(fd) != 0 && ok) fail();
        if (ok && ::rename(temp.c_str(), target.c_str()) == 0) {
            if (newMode != oldMode) NoteNarrowed(path, oldMode, newMode);
            return;
        }
        if (ok) err = errno;
        ::unlink(temp.c_str());
        ThrowFileError(err, "Cannot write", path);
    }
    // The folder takes no new file (e.g. a read-only folder holding a writable file):
    // rewrite the file where it is.
    fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) ThrowFileError(errno, "Cannot write", path);
    if (newMode != oldMode && ::fchmod(fd, newMode) == 0) NoteNarrowed(path, oldMode, newMode);
    int err = WriteAll(fd, text);
    bool ok = err == 0;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) ThrowFileError(err, "Cannot write", path);
}

int RemoveStaleWriteCopies(const std::string& path) {
    const std::string target = WriteTarget(path);
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const std::string prefix = "." + target.substr(slash + 1) + ".";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
        bool templated = true;
        for (char c : name.substr(prefix.size())) {
            if (!IsAsciiDigit(c) && !((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) templated = false;
        }
        const std::string full = (folder.ends_with('/') ? folder : folder + "/") + std::string(name);
        struct stat st {};
        if (!templated || ::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid()) {
            continue;
        }
        if (::unlink(full.c_str()) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

void LoadConfig() {
    TAgentConfig config = GetConfig();
    std::string text;
    TIniDocument ini;
    if (ReadTextFile(IniPath, text)) ini.Parse(text);
    int32_t badTimeout = 1;
    int32_t badIdle = 1;
    ReadConfig(ini, config, &badTimeout, &badIdle);
    SetConfig(config);
    if (badTimeout <= 0) WriteLogLine(config.agentName, BadTimeoutNote(badTimeout), kLogFatal);
    if (badIdle <= 0) WriteLogLine(config.agentName, BadIdleIntervalNote(badIdle), kLogFatal);
}

void SaveConfig() {
    std::string text;
    TIniDocument ini;
    if (ReadTextFile(IniPath, text)) ini.Parse(text);
    WriteConfig(ini, GetConfig(), FormatStamp(NowLocal()), SystemRandom32);
    WriteTextFilePrivate(IniPath, ini.Text(), !GetConfig().Password.empty());
}

}  // namespace jov
