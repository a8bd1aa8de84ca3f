/*
 * Lists one folder of this host for a request. ListLocalFiles reads the request parameters,
 * normalizes the folder and opens it through TDirHandle. It then runs ListPass up to twice over
 * the same directory stream, first for subfolders and then for files, so folders come first.
 * Entries accumulate in a TPiecedText, because the header carries the entry count and can only be
 * written after both passes. MoveInto then joins header and entries into the reply. Any exception
 * becomes a "301" reply carrying its text.
 */
#include "requests/host/file_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <exception>
#include <vector>

#include "base/message_codec.h"
#include "base/stamp.h"
#include "requests/handler_contract.h"
#include "requests/host/file_checks.h"

namespace jov {

namespace {

// The reply grows in pieces of this size, so a folder of any size never needs the whole
// text twice: the pieces are handed over and freed one by one at the end.
constexpr size_t kPieceSize = 1u << 20;

// Collects text in pieces of kPieceSize bytes. Total counts every byte appended, so MoveInto can
// size the reply with one reserve.
class TPiecedText {
public:
    void Append(std::string_view text) {
        while (!text.empty()) {
            // A new piece starts only when there is none or the last one is full. For example,
            // appending 1.5 MiB to an empty text fills one 1 MiB piece and starts a second with
            // the remaining 0.5 MiB.
            if (Pieces.empty() || Pieces.back().size() == kPieceSize) {
                Pieces.emplace_back();
                Pieces.back().reserve(kPieceSize);
            }
            std::string& piece = Pieces.back();
            const size_t take = std::min(text.size(), kPieceSize - piece.size());
            piece.append(text.data(), take);
            text.remove_prefix(take);
            Total += take;
        }
    }
    void Append(char c) { Append(std::string_view(&c, 1)); }
    void AppendNumber(uint64_t value) {
        // 24 chars hold the 20 digits of the largest uint64_t, so to_chars always succeeds here.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        Append(std::string_view(digits, static_cast<size_t>(end - digits)));
    }

    // out := head followed by the pieces; each piece is freed as soon as it is copied.
    void MoveInto(std::string& out, std::string_view head) {
        // Swapping with an empty string releases the old buffer before the new reserve, which
        // clear() would keep.
        std::string().swap(out);
        out.reserve(head.size() + Total);
        out.append(head);
        for (std::string& piece : Pieces) {
            out.append(piece);
            // Each piece is released as soon as it is copied, so the pieces' memory shrinks while
            // the reply fills.
            std::string().swap(piece);
        }
        Pieces.clear();
        Total = 0;
    }

private:
    std::vector<std::string> Pieces;
    size_t Total = 0;
};

// Owns a directory stream and leaves Dir null when the path holds a NUL, cannot be opened, or is
// not a folder (O_DIRECTORY makes open fail for those). Once fdopendir succeeds, the stream owns
// the descriptor and closedir closes it. If fdopendir fails, the descriptor is closed here.
class TDirHandle {
public:
    explicit TDirHandle(const std::string& path) {
        // A NUL byte would make the system read a shorter path, naming another folder.
        if (path.find('\0') != std::string::npos) return;
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return;
        Dir = ::fdopendir(fd);
        if (Dir == nullptr) ::close(fd);
    }
    ~TDirHandle() {
        if (Dir != nullptr) ::closedir(Dir);
    }
    TDirHandle(const TDirHandle&) = delete;
    TDirHandle& operator=(const TDirHandle&) = delete;

    DIR* Dir = nullptr;
};

struct TListOptions {
    std::string Mask;
    bool Folders = false, Files = false;
    bool WithSize = false, WithChangeTime = false, WithModTime = false;
    uint32_t AllowedAttributes = 0;
};

void AppendStamp(TPiecedText& out, int64_t unixSeconds, bool known) {
    out.Append(FormatStamp(known ? UnixToLocalDateTime(unixSeconds) : TDateTime(1.0)));
}

// One pass over the folder: the subfolders, or the files whose names fit the mask. Each
// entry is examined through links; one whose target cannot be examined (a broken link, a
// link loop, no search right) is left out. Returns the number of entries written.
uint64_t ListPass(DIR* dir, bool folders, const TListOptions& opt, TPiecedText& out) {
    ::rewinddir(dir);
    const int dirFd = ::dirfd(dir);
    uint64_t count = 0;
    // The stream was rewound above, so the file pass rereads entries the folder pass already
    // consumed.
    while (const dirent* de = ::readdir(dir)) {
        const std::string_view name(de->d_name);
        const unsigned char type = de->d_type;
        // The folder pass keeps ".." and keeps links and unknown types, because only the target's
        // status shows whether they are folders. The isDir check below drops the rest, as it drops
        // links to folders in the file pass.
        if (folders) {
            if (name == ".") continue;
            if (type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN) continue;
        } else {
            if (type == DT_DIR) continue;
            if (!MatchMask(opt.Mask, name)) continue;
        }
        // The entry's own status gives its times; its target's status everything else.
        struct stat own {}, st {};
        bool ownKnown = false;
        // lstat comes first. An entry that proves not to be a link reuses that status for both
        // roles. Otherwise the target is followed, and an entry whose target fails is skipped.
        if (type == DT_LNK || type == DT_UNKNOWN) {
            ownKnown = ::fstatat(dirFd, de->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0;
            if (ownKnown && !S_ISLNK(own.st_mode)) {
                st = own;
            } else if (::fstatat(dirFd, de->d_name, &st, 0) != 0) {
                continue;
            }
        } else {
            if (::fstatat(dirFd, de->d_name, &st, 0) != 0) continue;
            // Replaced by a link since the folder was read: its own times are not these.
            if (type != IFTODT(st.st_mode)) {
                ownKnown = ::fstatat(dirFd, de->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0;
            } else {
                own = st;
                ownKnown = true;
            }
        }
        const bool isDir = S_ISDIR(st.st_mode);
        if (isDir != folders) continue;
        const uint32_t attributes = FileListAttributes(st, name);
        // An entry with any attribute outside the allowed set is dropped. For example, with hidden
        // off the allowed set is 0x1FD, and ".profile" has 0x22, which leaves bit 0x02, so the
        // entry is skipped.
        if ((attributes & ~opt.AllowedAttributes) != 0) continue;

        out.Append(EscapeLineBreaks(name));
        out.Append('\n');
        out.AppendNumber(attributes);
        if (opt.WithSize) {
            out.Append('\n');
            out.AppendNumber(isDir ? 0 : static_cast<uint64_t>(st.st_size));
        }
        if (opt.WithChangeTime) {
            out.Append('\n');
            // If the entry's own status is unknown, the stamp is the fixed TDateTime(1.0).
            AppendStamp(out, static_cast<int64_t>(own.st_ctime), ownKnown);
        }
        if (opt.WithModTime) {
            out.Append('\n');
            AppendStamp(out, static_cast<int64_t>(own.st_mtime), ownKnown);
        }
        out.Append('\n');
        ++count;
    }
    return count;
}

}  // namespace

uint32_t FileListAttributes(const struct stat& st, std::string_view name) {
    uint32_t attributes = kFileAttrArchive;
    if ((st.st_mode & S_IWUSR) == 0) attributes |= kFileAttrReadOnly;
    // The name needs two chars with no second dot. So "." and ".." are not hidden, and neither is
    // "..x".
    if (name.size() >= 2 && name[0] == '.' && name[1] != '.') attributes |= kFileAttrHidden;
    if (S_ISSOCK(st.st_mode) || S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) ||
        S_ISFIFO(st.st_mode)) {
        attributes |= kFileAttrSystem;
    }
    if (S_ISDIR(st.st_mode)) attributes |= kFileAttrDirectory;
    return attributes;
}

std::string NormalizeListFolder(const std::string& folder) {
    std::string result = folder.empty() ? std::string("/") : folder;
    if (result.back() != '/') {
        struct stat st {};
        // Only a path not ending in '/' is checked. If it is not an existing folder, it is cut to
        // its folder part.
        if (!StatPath(result, st, true) || !S_ISDIR(st.st_mode)) result = FolderPart(result);
    }
    if (result.empty() || (result.back() != '/' && result.back() != '\\')) result += '/';
    return result;
}

void ListLocalFiles(std::string& reply, const std::string& params) {
    try {
        const std::string folder = NormalizeListFolder(ParamLine(params, 1));
        TListOptions opt;
        opt.Mask = ParamLine(params, 2);
        if (opt.Mask.empty()) opt.Mask = "*";
        opt.Folders = ParamFlag(params, 3);
        opt.Files = ParamFlag(params, 4);
        const bool hidden = ParamFlag(params, 5);
        const bool system = ParamFlag(params, 6);
        opt.WithSize = ParamFlag(params, 7);
        opt.WithChangeTime = ParamFlag(params, 8);
        opt.WithModTime = ParamFlag(params, 9);
        // All nine low bits start allowed. For example, hidden off and system on gives 0x1FD.
        opt.AllowedAttributes = 0x1FF;
        if (!hidden) opt.AllowedAttributes &= ~kFileAttrHidden;
        if (!system) opt.AllowedAttributes &= ~kFileAttrSystem;
        opt.AllowedAttributes |= kFileAttrReadOnly | kFileAttrArchive;

        TPiecedText entries;
        uint64_t count = 0;
        TDirHandle dir(folder);
        // An unreadable folder still replies "200", with a count of 0.
        if (dir.Dir != nullptr) {
            if (opt.Folders) count += ListPass(dir.Dir, true, opt, entries);
            if (opt.Files) count += ListPass(dir.Dir, false, opt, entries);
        }
        // Name and attributes are always written, plus one field per option. For example, size
        // plus modification time gives 4.
        const int fields = 2 + int(opt.WithSize) + int(opt.WithChangeTime) + int(opt.WithModTime);
        const std::string head = "200\n" + EscapeLineBreaks(folder) + "\n" +
                                 std::to_string(count) + "\n" + std::to_string(fields) + "\n";
        entries.MoveInto(reply, head);
    } catch (const std::exception& e) {
        reply = std::string("301\n") + e.what();
    }
}

void HandleServiceGetFilesList(std::string& reply, const std::string& params) {
    ListLocalFiles(reply, params);
}

}  // namespace jov
