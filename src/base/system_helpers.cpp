#include "base/system_helpers.h"

#include <dirent.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/text_utils.h"

namespace jov {

namespace {

std::string EnvText(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The file-name wildcards of a folder search: "*" any run (also none), "?" one character,
// everything else itself, case-sensitive; the whole name must be used up.
bool WildcardMatch(const std::string& mask, const std::string& name) {
    size_t m = 0, n = 0;
    size_t starM = std::string::npos, starN = 0;
    while (n < name.size()) {
        if (m < mask.size() && (mask[m] == '?' || mask[m] == name[n])) {
            ++m;
            ++n;
        } else if (m < mask.size() && mask[m] == '*') {
            starM = m++;
            starN = n;
        } else if (starM != std::string::npos) {
            m = starM + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') ++m;
    return m == mask.size();
}

struct MaskEntry {
    std::string Folder;  // as written in the mask, with its trailing separator
    std::string Name;
    struct stat Info {};
};

// The first entry of the mask's folder that matches the mask's last component, in byte
// order of the names. Both "/" and "\" end the folder part, as the agent's other path
// routines have it.
bool FindFirstMatch(const std::string& mask, MaskEntry& entry) {
    const size_t cut = mask.find_last_of("/\\");
    const std::string folder = cut == std::string::npos ? std::string() : mask.substr(0, cut + 1);
    const std::string pattern = cut == std::string::npos ? mask : mask.substr(cut + 1);
    if (pattern.empty()) return false;
    const std::string dirPath = folder.empty() ? std::string(".") : folder;

    DIR* dir = ::opendir(dirPath.c_str());
    if (dir == nullptr) return false;
    std::vector<std::string> names;
    while (dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        if (WildcardMatch(pattern, name)) names.push_back(name);
    }
    ::closedir(dir);
    if (names.empty()) return false;

    std::sort(names.begin(), names.end());
    entry.Folder = folder;
    entry.Name = names.front();
    const std::string full = dirPath + (folder.empty() ? "/" : "") + entry.Name;
    if (::stat(full.c_str(), &entry.Info) != 0 && ::lstat(full.c_str(), &entry.Info) != 0) {
        return false;
    }
    return true;
}

// GNU and XSI strerror_r differ in their result; both forms end up as a text.
[[maybe_unused]] std::string StrerrorResult(int rc, const char* buf, int error) {
    if (rc == 0) return buf;
    return "Unknown error " + std::to_string(error);
}
[[maybe_unused]] std::string StrerrorResult(const char* text, const char*, int) {
    return text;
}

}  // namespace

// ---- system ----

int32_t LastOSError() {
    return errno;
}

std::string OSErrorText(int32_t error) {
    if (error < 0) return ::gai_strerror(error);
    char buf[256] = {};
    return StrerrorResult(::strerror_r(error, buf, sizeof(buf)), buf, error);
}

std::string DesktopSessionName() {
    std::string s = EnvText("GDMSESSION");
    if (SameTextAscii(s, "default")) s.clear();
    if (s.empty()) {
        s = EnvText("XDG_SESSION_DESKTOP");
        if (SameTextAscii(s, "default")) s.clear();
    }
    std::string d = EnvText("XDG_CURRENT_DESKTOP");
    if (d == s || SameTextAscii(d, "default")) d.clear();
    return Trim(s + " " + d);
}

// ---- files ----

bool IsPlainFile(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
    return !S_ISDIR(st.st_mode);
}

std::string FirstMatchPath(const std::string& mask) {
    MaskEntry entry;
    if (!FindFirstMatch(mask, entry) || S_ISDIR(entry.Info.st_mode)) return std::string();
    return entry.Folder + entry.Name;
}

int64_t FileModTime(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_mtime);
}

int64_t FirstMatchSize(const std::string& mask) {
    MaskEntry entry;
    if (!FindFirstMatch(mask, entry)) return 0;
    return static_cast<int64_t>(entry.Info.st_size);
}

}  // namespace jov
