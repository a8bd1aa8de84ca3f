#include "link/upgrade.h"

#include <fcntl.h>
#include <nettle/memops.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <stdexcept>

#include "config/config.h"
#include "base/message_codec.h"
#include "net/net_helpers.h"
#include "base/text_utils.h"

namespace jov {

namespace {

std::runtime_error FileError(const std::string& what, const std::string& path, int err) {
    return std::runtime_error(what + " " + path + ": " + OSErrorText(err));
}

// Makes renames in the folder durable; a failure only weakens that.
void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

TUpgradeAnnouncement ReadUpgradeAnnouncement(const std::string& params, std::string_view ownName) {
    TUpgradeAnnouncement a;
    try {
        a.Size = StrToInt64Def(GetLine(params, 1, true), -1);
        a.FileTime = ParseStamp(GetLine(params, 2, true));
        const std::string own = AsciiLower(ownName);
        a.Name = AsciiLower(GetLine(params, 3, true));
        if (a.Name != own && a.Name != "jov_vevazo" && a.Name != "jov_vevazo_x") {
            a.Reply = "501\nInvalid file name. Expected jov_vevazo or jov_vevazo_x";
            return a;
        }
        a.NotSelf = a.Name != own;
        if (a.Size < kMinUpgradeSize || a.Size > kMaxUpgradeSize) {
            a.Reply = "501\nWrong FileSize value";
            return a;
        }
        a.Accepted = true;
        a.Reply = "200\n";
    } catch (const std::exception& e) {
        a = TUpgradeAnnouncement{};
        a.Reply = std::string("300\n") + e.what();
    }
    return a;
}

std::string_view TUpgradeStream::Take(std::string_view chunk) {
    std::string_view file;
    if (received_ < size_) {
        const auto n = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(chunk.size()), size_ - received_));
        file = chunk.substr(0, n);
        chunk.remove_prefix(n);
        received_ += static_cast<int64_t>(n);
    }
    if (!chunk.empty()) {
        if (trailer_.size() + chunk.size() > kUpgradeTrailerSize)
            throw std::runtime_error("Unexpected data after the upgrade digest");
        trailer_.append(chunk);
    }
    return file;
}

bool UpgradeDigestMatches(std::string_view decryptedTrailer, const uint8_t (&digest)[16]) {
    if (decryptedTrailer.size() != sizeof digest) return false;
    return nettle_memeql_sec(decryptedTrailer.data(), digest, sizeof digest) != 0;
}

int64_t LocalDateTimeToUnix(TDateTime value) {
    const TDateTimeParts p = DecodeDateTime(value);
    std::tm tm{};
    tm.tm_year = p.Year - 1900;
    tm.tm_mon = p.Month - 1;
    tm.tm_mday = p.Day;
    tm.tm_hour = p.Hour;
    tm.tm_min = p.Minute;
    tm.tm_sec = p.Second;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    return t == static_cast<std::time_t>(-1) ? -1 : static_cast<int64_t>(t);
}

TModuleUpgrade::TModuleUpgrade(std::string folder, std::string ownName,
                               std::function<void()> requestRestart)
    : folder_(std::move(folder)),
      ownName_(std::move(ownName)),
      requestRestart_(std::move(requestRestart)) {}

TModuleUpgrade::~TModuleUpgrade() {
    Abort();
}

void TModuleUpgrade::Abort() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (haveTemp_) {
        ::unlink(TempPath().c_str());
        haveTemp_ = false;
    }
    stream_.reset();
}

std::string TModuleUpgrade::Announce(IUpgradeLink& link, const std::string& params) {
    if (link.InUpgradeMode()) return "302\n";
    const TUpgradeAnnouncement a = ReadUpgradeAnnouncement(params, ownName_);
    if (!a.Accepted) return a.Reply;

    // What a lost link left behind goes first.
    Abort();
    const std::string temp = TempPath();
    // A file of that name is replaced, never written through (it may be a link elsewhere).
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
        return std::string("300\n") + FileError("Cannot create", temp, errno).what();
    fd_ = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return std::string("300\n") + FileError("Cannot create", temp, errno).what();
    haveTemp_ = true;
    announced_ = a;
    stream_ = std::make_unique<TUpgradeStream>(a.Size);
    md5_init(&md5_);
    link.SetUpgradeMode(true);
    return "200\n";
}

void TModuleUpgrade::Receive(IUpgradeLink& link, std::string_view chunk) {
    if (!Active()) throw std::runtime_error("No module upgrade in progress");
    std::string error;
    try {
        const std::string_view file = stream_->Take(chunk);
        if (!file.empty()) {
            if (const int err = WriteAll(fd_, file))
                throw FileError("Cannot write", TempPath(), err);
            md5_update(&md5_, file.size(), reinterpret_cast<const uint8_t*>(file.data()));
        }
        if (!stream_->TrailerComplete()) return;
        link.SetUpgradeMode(false);
        error = Complete(link);
    } catch (...) {
        link.SetUpgradeMode(false);
        Abort();
        throw;
    }
    Abort();  // the temporary file is gone or renamed by now

    const std::string& name = announced_.Name;
    if (error.empty()) {
        link.QueueReply("200\n\r");
        if (!announced_.NotSelf && requestRestart_) requestRestart_();
        link.AppendInfo("Module " + name + " upgraded. " +
                        (announced_.NotSelf ? "\r\n" : "Restarting..\r\n"));
    } else {
        link.AppendFatal("Upgrade error: " + error + "\r\n");
        link.QueueReply("300\n" + error + "\n\r");
    }
}

std::string TModuleUpgrade::Complete(IUpgradeLink& link) {
    const std::string temp = TempPath();
    // The file is complete on disk before anything is swapped.
    if (::fsync(fd_) != 0) throw FileError("Cannot write", temp, errno);
    const int64_t mtime = LocalDateTimeToUnix(announced_.FileTime);
    if (mtime >= 0) {
        const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
        ::futimens(fd_, times);
    }
    const bool modeSet = ::fchmod(fd_, 0711) == 0;
    const int modeError = errno;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw FileError("Cannot write", temp, errno);

    const std::string digestText = link.DecryptFrame(stream_->Trailer());
    uint8_t digest[MD5_DIGEST_SIZE];
    md5_digest(&md5_, sizeof digest, digest);
    if (!UpgradeDigestMatches(digestText, digest)) return "Wrong CRC";
    if (!modeSet) return "Cannot set exec flag. " + std::to_string(modeError);
    return InstallFile();
}

std::string TModuleUpgrade::InstallFile() {
    const std::string temp = TempPath();
    const std::string target = folder_ + announced_.Name;
    const std::string old = target + ".old";
    // The running file waits under this name until the new one is in place: a swap that fails
    // leaves the earlier ".old" as it was, so there is always a program to go back to.
    const std::string kept = folder_ + std::string(kUpgradeKeptName);
    auto fail = [&](int err) { return "Cannot modify " + target + ". " + std::to_string(err); };

    if (::unlink(kept.c_str()) != 0 && errno != ENOENT) return fail(errno);
    // The running file stays at its name while a hard link keeps it; the rename then swaps
    // the new file in at once, so the name never points at half a program.
    if (::link(target.c_str(), kept.c_str()) == 0) {
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            const int renameError = errno;
            ::unlink(kept.c_str());
            return fail(renameError);
        }
    } else {
        const int err = errno;
        if (err == ENOENT) return fail(err);
        // A file system without hard links: the old file moves aside first.
        if (::rename(target.c_str(), kept.c_str()) != 0) return fail(errno);
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            const int renameError = errno;
            ::rename(kept.c_str(), target.c_str());
            return fail(renameError);
        }
    }
    haveTemp_ = false;
    // The new program is in place; the file it replaced becomes ".old" (replacing an older
    // one). Should that fail, the upgrade still stands and the file stays under its waiting
    // name.
    ::rename(kept.c_str(), old.c_str());
    SyncFolder(folder_);
    return {};
}

}  // namespace jov
