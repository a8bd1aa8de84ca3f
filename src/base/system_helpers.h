// System error texts, the desktop session name and the few file look-ups that every layer
// needs.
#pragma once

#include <cstdint>
#include <string>

namespace jov {

// ---- system ----

// The calling thread's system error number.
int32_t LastOSError();
// The system's text for an error number; a negative number is a resolver result code of
// LookupAddress and gives the resolver's text.
std::string OSErrorText(int32_t error);
// Desktop session name from GDMSESSION / XDG_SESSION_DESKTOP and XDG_CURRENT_DESKTOP.
std::string DesktopSessionName();

// ---- files ----

// True when the path exists and is not a directory.
bool IsPlainFile(const std::string& path);
// Folder of the mask followed by the name of the first entry that matches the mask, when
// that entry is not a directory; else empty. Entries are looked at in byte order of their
// names; "." and ".." are skipped. The mask's last component may hold "*" and "?".
std::string FirstMatchPath(const std::string& mask);
// Modification time in Unix seconds; 0 when the path is empty or cannot be read.
int64_t FileModTime(const std::string& path);
// Size in bytes of the first entry that matches the mask, directory or not; 0 when none.
int64_t FirstMatchSize(const std::string& mask);

}  // namespace jov
