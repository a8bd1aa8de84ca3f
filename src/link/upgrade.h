// Replacing a program file of the agent over the management-console link. The console
// announces the file ("UpgradeCode"), the agent answers "200\n", and the link then carries
// the raw file bytes followed by a 48-byte trailer: the file's MD5 digest encrypted under the
// session key. The agent writes the bytes beside the target, checks the digest, keeps the old
// file as ".old", renames the new one into place, and restarts when its own file was replaced.
//
// The announcement and the split of the raw stream into file bytes and trailer are pure
// (bytes in, results out); TModuleUpgrade adds the file and the link around them.
#pragma once

#include <nettle/md5.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/stamp.h"

namespace jov {

inline constexpr int64_t kMinUpgradeSize = 51201;
inline constexpr int64_t kMaxUpgradeSize = 27262975;  // 26 MiB - 1
// 16-byte IV and the AES-CFB ciphertext of the 16-byte digest with a full padding block.
inline constexpr size_t kUpgradeTrailerSize = 48;
inline constexpr std::string_view kUpgradeTempName = "jov$a.upd";
// The replaced program file until the swap has succeeded and it becomes ".old".
inline constexpr std::string_view kUpgradeKeptName = "jov$a.old";

// ---- The announcement ----

struct TUpgradeAnnouncement {
    bool Accepted = false;
    std::string Reply;  // "200\n" when accepted, else the refusal (without "\n\r")
    int64_t Size = -1;
    TDateTime FileTime = 0;
    std::string Name;  // lower-cased
    bool NotSelf = false;
};

// Reads the three lines of an "UpgradeCode" message: size, time stamp, file name. ownName is
// the running program's file name without its folder.
TUpgradeAnnouncement ReadUpgradeAnnouncement(const std::string& params, std::string_view ownName);

// ---- The raw stream ----

// Splits the raw bytes that follow the announcement into the file's bytes and the trailer,
// however the reads cut them.
class TUpgradeStream {
public:
    explicit TUpgradeStream(int64_t size) : size_(size) {}

    // Takes the next read. Returns the file bytes in it (a part of `chunk`); the bytes after
    // the file are added to the trailer. Throws std::runtime_error when more bytes arrive
    // than the file and its trailer hold.
    std::string_view Take(std::string_view chunk);

    int64_t Received() const { return received_; }
    bool TrailerComplete() const { return trailer_.size() == kUpgradeTrailerSize; }
    const std::string& Trailer() const { return trailer_; }

private:
    int64_t size_;
    int64_t received_ = 0;
    std::string trailer_;
};

// Whether the decrypted trailer is the digest; the comparison takes the same time whatever
// the bytes.
bool UpgradeDigestMatches(std::string_view decryptedTrailer, const uint8_t (&digest)[16]);

// ---- The link and the files ----

// What the upgrade needs of the link that carries it.
class IUpgradeLink {
public:
    virtual ~IUpgradeLink() = default;
    virtual void QueueReply(std::string text) = 0;
    virtual void AppendInfo(std::string_view text) = 0;
    virtual void AppendFatal(std::string_view text) = 0;
    virtual void SetUpgradeMode(bool on) = 0;
    virtual bool InUpgradeMode() = 0;
    // A data-frame body decrypted under the session key.
    virtual std::string DecryptFrame(std::string_view body) = 0;
};

// IUpgradeLink over a link class that has these members.
template <class Link>
class TUpgradeLinkOf : public IUpgradeLink {
public:
    explicit TUpgradeLinkOf(Link& link) : link_(link) {}
    void QueueReply(std::string text) override { link_.QueueReply(std::move(text)); }
    void AppendInfo(std::string_view text) override { link_.AppendInfo(text); }
    void AppendFatal(std::string_view text) override { link_.AppendFatal(text); }
    void SetUpgradeMode(bool on) override { link_.SetUpgradeMode(on); }
    bool InUpgradeMode() override { return link_.InUpgradeMode(); }
    std::string DecryptFrame(std::string_view body) override { return link_.DecryptFrame(body); }

private:
    Link& link_;
};

// Local date-time to Unix seconds, through the time zone; -1 when it cannot be converted.
int64_t LocalDateTimeToUnix(TDateTime value);

// One upgrade at a time, for the console link. Runs in the main thread.
class TModuleUpgrade {
public:
    // folder: where the program files lie, ending in "/"; ownName: the running program's
    // file name; requestRestart: asks the coordinator for a restart.
    TModuleUpgrade(std::string folder, std::string ownName, std::function<void()> requestRestart);
    ~TModuleUpgrade();
    TModuleUpgrade(const TModuleUpgrade&) = delete;
    TModuleUpgrade& operator=(const TModuleUpgrade&) = delete;

    // "UpgradeCode"/"UpgradeJovCfg": the reply to send (without "\n\r"). On "200\n" the
    // temporary file is open and the link expects raw bytes.
    std::string Announce(IUpgradeLink& link, const std::string& params);
    // Raw bytes of the link. Queues the outcome once the trailer has come. Throws when the
    // upgrade has to be abandoned (a file error, a broken trailer, surplus bytes); the
    // temporary file is gone by then.
    void Receive(IUpgradeLink& link, std::string_view chunk);
    // The link was lost or the program ends: closes and deletes the temporary file.
    void Abort();
    bool Active() const { return stream_ != nullptr; }

    std::string TempPath() const { return folder_ + std::string(kUpgradeTempName); }

private:
    // Finishes the upgrade once the trailer is complete; the error text, empty on success.
    std::string Complete(IUpgradeLink& link);
    // Swaps the checked temporary file in; the error text, empty on success.
    std::string InstallFile();

    std::string folder_;
    std::string ownName_;
    std::function<void()> requestRestart_;

    TUpgradeAnnouncement announced_;
    std::unique_ptr<TUpgradeStream> stream_;
    md5_ctx md5_{};
    int fd_ = -1;
    bool haveTemp_ = false;  // the temporary file exists and is ours to delete
};

}  // namespace jov
