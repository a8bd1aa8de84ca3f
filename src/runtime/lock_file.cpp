#include "runtime/lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "config/config.h"
#include "config/console_io.h"
#include "base/text_utils.h"

namespace jov {

std::string LockFolder = "/run/lock/";
std::string LockPath;
bool LockCreated = false;
std::string OtherPidText;
std::string LockError;

namespace {

// The first line of a small /proc file; empty when it cannot be read.
std::string ReadProcLine(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[512];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return {};
    std::string_view text(buf, static_cast<size_t>(n));
    return std::string(text.substr(0, text.find('\n')));
}

// A process that has ended but was not yet reaped (or is being torn down) holds nothing.
bool IsEndedProcess(const std::string& proc) {
    const std::string stat = ReadProcLine(proc + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
    const char state = stat[paren + 2];
    return state == 'Z' || state == 'X' || state == 'x';
}

// A reused id of another program holds nothing either. The command name is what the
// kernel shows to every user; one that cannot be read is taken as ours, so that a doubt
// never lets a second agent run.
bool IsOtherProgram(const std::string& proc) {
    const std::string theirs = ReadProcLine(proc + "/comm");
    const std::string ours = ReadProcLine("/proc/self/comm");
    return !theirs.empty() && !ours.empty() && theirs != ours;
}

// The id in the file names a process other than this one that is still alive and runs
// this program.
bool NamesOtherLiveProcess(const std::string& id) {
    if (id.empty() || id.size() > 10) return false;
    for (char c : id) {
        if (!IsAsciiDigit(c)) return false;
    }
    long pid = 0;
    std::from_chars(id.data(), id.data() + id.size(), pid);
    if (pid <= 0 || pid == static_cast<long>(::getpid())) return false;
    struct stat st {};
    const std::string proc = "/proc/" + id;
    if (::stat(proc.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return !IsEndedProcess(proc) && !IsOtherProgram(proc);
}

// The first line of the lock file, trimmed; false when it cannot be read.
bool ReadFirstLine(const std::string& path, std::string& line) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    char buf[256];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n < 0) return false;
    std::string_view text(buf, static_cast<size_t>(n));
    line = Trim(text.substr(0, text.find('\n')));
    return true;
}

bool WriteOwnPid(const std::string& path) {
    // Whatever is there is replaced by a new file of ours; O_EXCL and O_NOFOLLOW make sure
    // that no link planted in the shared lock folder redirects the write.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    char digits[16];
    auto res = std::to_chars(digits, digits + sizeof digits, static_cast<long>(::getpid()));
    std::string text(digits, res.ptr);
    if (text.size() < 10) text.insert(0, 10 - text.size(), ' ');
    text += '\n';
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = (::close(fd) == 0) && ok;
    return ok;
}

}  // namespace

std::string LockFilePathFor(const std::string& agentName) {
    std::string name = agentName;
    for (char& c : name) {
        if (c == '/' || c == '\0') c = '_';
    }
    return LockFolder + "jov_vevazo_" + name + ".lock";
}

std::string LockFilePath() {
    return LockFilePathFor(GetConfig().agentName);
}

bool CheckSingleInstance() {
    if (LockCreated) RemoveLockFile();
    LockPath = LockFilePath();

    LockError.clear();
    struct stat st {};
    const bool found = ::lstat(LockPath.c_str(), &st) == 0;
    if (found && S_ISDIR(st.st_mode)) {
        // Running without a lock here would let a second agent of the same name run too.
        LockError = "lock file " + LockPath + " is a folder";
        ConsoleLine("Error: cannot set lock file " + LockPath);
        return false;
    }
    // Whoever owns a plain file, the id in it decides: an agent of this name run by another
    // user holds the lock as well. A planted file holds nothing unless its id is a live
    // process of this program.
    if (found && S_ISREG(st.st_mode)) {
        std::string id;
        if (ReadFirstLine(LockPath, id) && NamesOtherLiveProcess(id)) {
            OtherPidText = id;
            return false;
        }
    }
    if (!WriteOwnPid(LockPath)) {
        ConsoleLine("Error: cannot set lock file " + LockPath);
        return true;
    }
    ConsoleLine("PID  created .. Ok  " + LockPath);
    LockCreated = true;
    return true;
}

void RemoveLockFile() {
    if (!LockCreated) return;
    ::unlink(LockPath.c_str());
    LockCreated = false;
}

}  // namespace jov
