// Helpers of the file-check tests: a scratch folder with files of chosen content and time,
// and the output of a standard tool run by the shell on the same files.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "support/test_support.h"

namespace jovtest {

// A scratch folder (see TempDir) with helpers that place files and folders in it.
class ScratchDir {
public:
    const std::string& Root() const { return root_; }
    std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

    // Writes the file (folders created as needed) and returns its path.
    std::string Write(const std::string& rel, const std::string& content) const {
        const std::string p = Path(rel);
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) throw std::runtime_error("cannot write " + p);
        return p;
    }
    std::string Append(const std::string& rel, const std::string& content) const {
        const std::string p = Path(rel);
        std::ofstream out(p, std::ios::binary | std::ios::app);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        return p;
    }
    std::string MakeDir(const std::string& rel) const {
        std::filesystem::create_directories(Path(rel));
        return Path(rel);
    }

private:
    TempDir dir_;
    const std::string root_ = dir_.Path().string();
};

// Sets the modification (and access) time of a path, not following a link.
inline void SetModTime(const std::string& path, int64_t unixSeconds) {
    timespec times[2] = {{static_cast<time_t>(unixSeconds), 0},
                         {static_cast<time_t>(unixSeconds), 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::runtime_error("utimensat " + path);
    }
}

// Standard output of a shell command line, trailing line break removed.
inline std::string ShellText(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen");
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Single-quoted for the shell.
inline std::string Quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Turns one test switch off for the life of the object, restoring the settings after.
class SwitchOff {
public:
    explicit SwitchOff(jov::TestSwitch s) : saved_(jov::GetConfig()) {
        jov::TAgentConfig c = saved_;
        c.EnabledTests[static_cast<size_t>(s)] = false;
        jov::SetConfig(c);
    }
    ~SwitchOff() { jov::SetConfig(saved_); }

private:
    jov::TAgentConfig saved_;
};

}  // namespace jovtest
