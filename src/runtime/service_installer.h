// Installs the console agent as a systemd service: the unit file, then "systemctl enable".
// Both programs write the same unit, and it always starts jov_vevazo.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jov {

inline constexpr std::string_view kServiceName = "jov_vevazo";
inline constexpr std::string_view kServiceUnitFolder = "/etc/systemd/system";
inline constexpr std::string_view kServiceDocumentation = "https://jov-agent.example/docs/";

// One word of an ExecStart line as systemd reads it back: "%" doubled, "$" doubled in an
// argument (systemd expands variables there, not in the program path), and the word put in
// double quotes with backslash escapes when it holds a blank, a quote, a backslash, ";" or a
// control byte.
std::string QuoteUnitWord(std::string_view word, bool executable);
// systemd refuses a program path with a quote, a backslash or a control byte in it.
bool UnitExecutableAllowed(std::string_view path);

// The ExecStart command: the console agent in programFolder (ending in "/"), "-ini" and the
// configuration file (which the caller has made absolute), each word quoted for systemd.
std::string ServiceExecStart(const std::string& programFolder, const std::string& iniPath);

// The sandbox lines of the unit. Each is left out when it would make a folder read-only that
// the agent has to write (its program folder for upgrades, its INI file's folder, its logs).
struct TUnitProtection {
    bool ProtectSystem = true;  // "ProtectSystem=full": /usr, /boot, /efi and /etc read-only
    bool ProtectHome = true;    // "ProtectHome=read-only": /home, /root and /run/user
};
// writablePaths are absolute folders; the first is the program folder. A path is looked at as
// written and with its symbolic links resolved.
TUnitProtection ChooseUnitProtection(const std::vector<std::string>& writablePaths);

// The folders the service writes for the current settings: ProgramFolder, the folder of
// IniPath and the folders of both log files.
std::vector<std::string> ServiceWritablePaths();

// The unit text for the ExecStart command; lines end in "\n".
std::string BuildServiceUnit(const std::string& execStart, const TUnitProtection& protection);

// Where the installer writes and what it runs; tests point it elsewhere.
struct TServiceInstallEnv {
    std::string UnitFolder = std::string(kServiceUnitFolder);
    std::string Systemctl = "systemctl";  // first word of the systemctl commands
    int32_t TimeLimitMs = 3000;
};

// The unit the installer writes for the current settings. Makes IniPath absolute (the
// service starts in "/"). Refusal is the reason when no unit can be written for the program
// path; the other fields are then empty.
struct TServiceUnitPlan {
    std::string UnitPath;
    std::string ExecStart;
    std::string Text;
    bool Existed = false;  // a unit file is already in place
    std::string Refusal;
};
TServiceUnitPlan PlanServiceUnit(const TServiceInstallEnv& env);
// Writes the unit file beside its place and renames it there, so that systemd never reads
// half a unit. Returns 0 or the error number.
int WriteServiceUnitFile(const std::string& path, const std::string& text);

// The service runs the program as root, so whoever may change the program file or one of
// the folders above it may run code as root. The first such path: not owned by root (or by
// trustedUid) or writable by group or others (a root-owned folder with the sticky bit, like
// /tmp, is fine); empty when there is none. A path that cannot be examined is returned too.
std::string UnsafeServicePath(const std::string& programFile, uid_t trustedUid = 0);

// "-installservice": asks on the console, writes the unit file and enables the service.
// Makes IniPath absolute. Sets ExitCode: 5 on a failure, 1 for an empty answer, else
// unchanged. True when the service was installed and enabled.
bool InstallService();
bool InstallService(const TServiceInstallEnv& env);

}  // namespace jov
