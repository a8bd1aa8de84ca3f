// Start-up of the desktop program.
#pragma once

#include <string>
#include <vector>

namespace jov::gui {

struct TGuiCommandLine {
    bool SetupMode = false;
    bool IniGiven = false;  // "-ini" named an existing plain file
    std::string IniPath;
};
// The arguments after the program name; unknown and empty arguments are ignored, as is
// "-ini" with a path that is not an existing plain file.
TGuiCommandLine ParseGuiCommandLine(const std::vector<std::string>& args);

// The value of the first "name = value" line of `text` whose trimmed name is `name`
// (case-sensitive); a last line without a closing LF is not examined.
std::string ValueOfName(const std::string& text, const std::string& name);

// Which message ends a start-up whose configuration is unusable; empty when nothing is shown.
std::string StartupError(const std::string& host, const std::string& password);

// A configuration that cannot be read at start: the error goes to standard error and into
// an error box; the exit code.
class IDialogs;
int StartupFailed(IDialogs& dialogs, const std::string& error);

// The program body of jov_vevazo_x; the process exit code.
int ProgramMainX(int argc, char** argv);

}  // namespace jov::gui
