// Start-up of the console program: command line, configuration check and first-run
// prompts, cipher self-test, single-instance lock, daemon mode, and the run of the
// application loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/identity.h"
#include "base/stamp.h"

namespace jov {


// Start-up state.
extern bool DaemonMode;
extern bool RestartMode;
extern bool InstallServiceMode;
extern TDateTime StartTime;
extern int32_t ExitCode;

// The exit code of a run whose loop ended by an exception.
inline constexpr int32_t kExitLoopFailure = 4;

// ---- The command line -------------------------------------------------------------------

struct TCommandLine {
    bool DaemonMode = true;
    bool RestartMode = false;
    bool InstallServiceMode = false;
    bool Help = false;  // "-?", "-h", "/h": usage, exit code 1
    bool IniGiven = false;
    std::string IniPath;
    std::string Error;  // the first error; empty when the line is good
};
// Parses the arguments after the program name (the "/info" case is the caller's).
TCommandLine ParseCommandLine(const std::vector<std::string>& args);

// ---- Console pieces -----------------------------------------------------------------------

void ShowBanner(bool withUsage);
void ShowUsage();
// Prompts and reads one line; see the start-up for the rules. Both set ExitCode to 1 and
// return false when the value ends up empty or not a port.
bool PromptValue(const std::string& prompt, std::string& value, bool trimInput, bool echo = true);
bool PromptPort(const std::string& prompt, int32_t& port);
void DetachStdHandles();
bool InitNetwork();

// The cipher self-test; false when the decrypted text differs.
bool CipherSelfTest();

class TVevazoClass;
// Acts on the signals noted since the last pass: SIGHUP reloads the settings, a SIGSEGV
// late in the run requests the restart.
void HandleSignalNotes(TVevazoClass& coordinator);

// The service installer; set by the unit that installs the systemd service. Without one,
// "-installservice" reports that installing is not available and ends with exit code 5.
extern std::function<bool()> ServiceInstaller;

// "/info": writes the agent identity into the configuration file at IniPath; errors are
// swallowed.
void WriteIdentityToIni();

// The program body of jov_vevazo; the result is the process exit code.
int ProgramMain(int argc, char** argv);

}  // namespace jov
