/*
 * Provides the file-based tests. TReadOnlyFile is a read-only handle that refuses anything but
 * regular files, and ReadWholeFile feeds it piece by piece to CRC-32 and nettle digests. MatchMask
 * and TFolderReader underlie SearchFolder, the %…% macro expansion, GetFolderSize and CountFiles.
 * The two walks keep a stack of pending folders instead of recursing and open every folder below
 * the top one without following links. The handlers at the end read their parameter lines, may
 * expand macros first, answer with a status reply and record the checked path's host through
 * SetFileTestHost.
 */
#include "requests/host/file_checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <nettle/nettle-meta.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "config/config.h"
#include "base/message_codec.h"
#include "net/net_helpers.h"
#include "base/text_utils.h"
#include "base/vocabulary.h"
#include "net/target.h"

namespace jov {

// ---- Read-only file access --------------------------------------------------------------

TReadOnlyFile::TReadOnlyFile(const std::string& path) {
    // On failure it throws EFileError naming the path and the OS reason, so a constructed object
    // always holds an open descriptor.
    std::string reason;
    if (!Open(path, reason)) {
        throw EFileError("Cannot open file \"" + path + "\". " + reason);
    }
}

TReadOnlyFile::~TReadOnlyFile() {
    // For a moved-from object Fd is -1, so Close does nothing.
    Close();
}

// The descriptor moves and the source gets -1, so exactly one object closes it.
TReadOnlyFile::TReadOnlyFile(TReadOnlyFile&& other) noexcept
    : Fd(std::exchange(other.Fd, -1)),
      FileSize(other.FileSize),
      FileModTime(other.FileModTime),
      Path(std::move(other.Path)) {}

TReadOnlyFile& TReadOnlyFile::operator=(TReadOnlyFile&& other) noexcept {
    // Without this check, Close would shut the very descriptor that is then taken from the object
    // itself.
    if (this != &other) {
        Close();
        Fd = std::exchange(other.Fd, -1);
        FileSize = other.FileSize;
        FileModTime = other.FileModTime;
        Path = std::move(other.Path);
    }
    return *this;
}

bool TReadOnlyFile::Open(const std::string& path, std::string& reason) {
    // An earlier descriptor is closed first, so a failed Open leaves the object closed with Fd -1,
    // although Path keeps the new path.
    Close();
    Path = path;
    // An empty path, or one with an embedded NUL that the C call would cut short, is reported as a
    // missing file without any system call.
    if (path.empty() || path.find('\0') != std::string::npos) {
        reason = OSErrorText(ENOENT);
        return false;
    }
    // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer; regular files
    // ignore the flag when they are read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        reason = OSErrorText(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        reason = OSErrorText(errno);
        ::close(fd);
        return false;
    }
    // Directories, devices and FIFOs are refused only after the open, so the descriptor is closed
    // before returning.
    if (!S_ISREG(st.st_mode)) {
        reason = "Not a regular file";
        ::close(fd);
        return false;
    }
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Fd = fd;
    // Size and modification time come from the same fstat taken at open, not from a later look at
    // the path.
    FileSize = static_cast<int64_t>(st.st_size);
    FileModTime = static_cast<int64_t>(st.st_mtime);
    return true;
}

void TReadOnlyFile::Close() {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
}

// Loops until size bytes are read or end of file is reached, so a short count always means end of
// file. EINTR retries, and any other error throws with the path.
size_t TReadOnlyFile::ReadFull(void* buffer, size_t size) {
    auto* out = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(Fd, out + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            throw EFileError("Cannot read file \"" + Path + "\". " + OSErrorText(errno));
        }
    }
    return done;
}

// The thrown message holds only the OS text, not the path.
void TReadOnlyFile::Seek(int64_t position) {
    if (::lseek(Fd, static_cast<off_t>(position), SEEK_SET) < 0) {
        throw EFileError(OSErrorText(errno));
    }
}

bool StatPath(const std::string& path, struct stat& st, bool follow) {
    // An empty path or an embedded NUL is false without a call; follow selects stat (through
    // links) or lstat (the link itself).
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    return (follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

bool FileExistsFollow(const std::string& path) {
    struct stat st {};
    // Links are followed, so a link to a file counts while a dangling link or a folder does not.
    return StatPath(path, st, true) && !S_ISDIR(st.st_mode);
}

// ---- Masks, paths and folder reading ----------------------------------------------------

bool MatchMask(std::string_view mask, std::string_view name) {
    // Greedy wildcard match with backtracking to the last '*': '*' matches any run, '?' matches
    // one character, and other characters must match exactly, case included. Example: "a*c"
    // against "abcc" first fails with '*' matching "b", then succeeds once the star's run grows to
    // "bc".
    size_t m = 0, n = 0;
    size_t starMask = std::string_view::npos, starName = 0;
    while (n < name.size()) {
        if (m < mask.size() && mask[m] == '*') {
            starMask = ++m;
            starName = n;
        } else if (m < mask.size() && (mask[m] == '?' || mask[m] == name[n])) {
            ++m;
            ++n;
        } else if (starMask != std::string_view::npos) {
            // Let the last "*" swallow one more character and try again from there.
            m = starMask;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') ++m;
    return m == mask.size();
}

std::string FolderPart(std::string_view path) {
    // Both '/' and '\' count as separators, and the separator is kept: "logs/app.txt" gives
    // "logs/", and a bare name gives the empty text.
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut + 1));
}

std::string LastComponent(std::string_view path) {
    const size_t cut = path.find_last_of("/\\");
    // A path ending in a separator gives the empty text.
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

namespace {

std::string JoinPath(const std::string& folder, std::string_view name) {
    std::string out = folder;
    // A separator is added only when missing; an empty folder gives the bare name, which resolves
    // against the working directory.
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(name);
    return out;
}

// Removes one trailing "/" unless the path is the root itself.
std::string WithoutTrailingSlash(std::string path) {
    // The root "/" keeps its only character.
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return StatPath(path, st, true) && S_ISDIR(st.st_mode);
}

// One open folder, read entry by entry. Attributes are asked relative to the folder, so a
// long path is resolved once per folder and not once per entry.
class TFolderReader {
public:
    // noFollow refuses a folder that is a symbolic link (walks never enter one).
    TFolderReader(const std::string& folder, bool noFollow) {
        // A name with an embedded NUL leaves the reader closed, so Next returns false at once.
        if (folder.find('\0') != std::string::npos) return;
        // An empty folder, from a pattern with no path part, means the working directory.
        const std::string path = folder.empty() ? std::string(".") : folder;
        const int flags =
            O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0);
        const int fd = ::open(path.c_str(), flags);
        if (fd < 0) return;
        // On success fdopendir takes over fd; on failure it is closed here so it never leaks.
        Dir = ::fdopendir(fd);
        if (Dir == nullptr) ::close(fd);
    }
    ~TFolderReader() {
        if (Dir != nullptr) ::closedir(Dir);
    }
    TFolderReader(const TFolderReader&) = delete;
    TFolderReader& operator=(const TFolderReader&) = delete;

    bool IsOpen() const { return Dir != nullptr; }

    // The next entry other than "." and ".."; false at the end (or on a read error).
    bool Next(const char*& name, unsigned char& type) {
        if (Dir == nullptr) return false;
        while (const dirent* d = ::readdir(Dir)) {
            // The "." and ".." entries are skipped so that walks never revisit a folder or climb
            // to its parent.
            if (d->d_name[0] == '.' &&
                (d->d_name[1] == '\0' || (d->d_name[1] == '.' && d->d_name[2] == '\0'))) {
                continue;
            }
            // The name points into the directory stream's buffer and is valid only until the next
            // readdir call or until the reader is destroyed.
            name = d->d_name;
            type = d->d_type;
            return true;
        }
        return false;
    }

    bool Stat(const char* name, struct stat& st, bool follow) const {
        // fstatat resolves the name against the open folder's descriptor, so the folder's own path
        // is never parsed again.
        return ::fstatat(::dirfd(Dir), name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
    }

    // Whether the entry is a directory itself (a link to one is not).
    bool IsDirEntry(const char* name, unsigned char type) const {
        // The file system's d_type is trusted when given; DT_UNKNOWN falls back to a look that
        // does not follow links, so a link to a folder is never counted as one.
        if (type != DT_UNKNOWN) return type == DT_DIR;
        struct stat st {};
        return Stat(name, st, false) && S_ISDIR(st.st_mode);
    }

private:
    DIR* Dir = nullptr;
};

}  // namespace

// Lists the entries of the pattern's folder whose names match the mask in its last component. An
// unreadable folder gives an empty list.
std::vector<TFolderEntry> SearchFolder(const std::string& pattern) {
    std::vector<TFolderEntry> entries;
    const std::string folder = FolderPart(pattern);
    const std::string mask = LastComponent(pattern);
    // A pattern ending in a separator has no mask and lists nothing.
    if (mask.empty()) return entries;
    TFolderReader reader(folder, false);
    const char* name = nullptr;
    unsigned char type = 0;
    while (reader.Next(name, type)) {
        if (!MatchMask(mask, name)) continue;
        struct stat st {};
        // Size and time follow links, falling back to the link itself when its target is gone, so
        // a dangling link is still listed; an entry that vanished is skipped.
        if (!reader.Stat(name, st, true) && !reader.Stat(name, st, false)) continue;
        TFolderEntry e;
        e.Name = name;
        e.Size = static_cast<int64_t>(st.st_size);
        e.ModTime = static_cast<int64_t>(st.st_mtime);
        e.IsDir = S_ISDIR(st.st_mode);
        entries.push_back(std::move(e));
    }
    // Byte order of names makes the result repeatable, and Better's tie rules rely on it: strict
    // comparisons keep the lowest name among equals, and NewestFolder keeps the highest.
    std::sort(entries.begin(), entries.end(),
              [](const TFolderEntry& a, const TFolderEntry& b) { return a.Name < b.Name; });
    return entries;
}

// ---- File macros ------------------------------------------------------------------------

namespace {

enum class TMacroPick : uint8_t {
    NewestFile,
    OldestFile,
    NewestFolder,
    OldestFolder,
    Smallest,
    Largest
};

struct TMacro {
    std::string_view Text;  // lower case
    TMacroPick Pick;
};

constexpr std::array<TMacro, 6> kMacros{{
    {"%newestfile%", TMacroPick::NewestFile},
    {"%oldestfile%", TMacroPick::OldestFile},
    {"%newestfolder%", TMacroPick::NewestFolder},
    {"%oldestfolder%", TMacroPick::OldestFolder},
    {"%smallestfile%", TMacroPick::Smallest},
    {"%largestfile%", TMacroPick::Largest},
}};

// Whether the candidate replaces the current choice. A separate "chosen" flag (not a best
// value of 0) marks the first candidate, so an empty file or a time of 0 can win.
bool Better(TMacroPick pick, const TFolderEntry& candidate, const TFolderEntry& best) {
    switch (pick) {
        case TMacroPick::NewestFile:
            // The comparisons are strict, so among equal times the first candidate in name order
            // stays chosen.
            return candidate.ModTime > best.ModTime;
        case TMacroPick::OldestFile:
        case TMacroPick::OldestFolder:
            return candidate.ModTime < best.ModTime;
        case TMacroPick::NewestFolder:
            return candidate.ModTime >= best.ModTime;  // on equal times the last found
        case TMacroPick::Smallest:
            return candidate.Size < best.Size;
        case TMacroPick::Largest:
            return candidate.Size > best.Size;
    }
    return false;
}

}  // namespace

// Replaces macros one at a time, leftmost first, each by the name of the chosen entry in the
// folder built so far, and then goes on with the rest of the path. If any macro finds no
// candidate, the whole unexpanded path is returned.
std::string ExpandFileMacros(const std::string& path) {
    std::string result;
    std::string_view rest = path;
    for (;;) {
        // Matching ignores case, and positions found in the lowered copy are applied to rest
        // because ASCII lowering keeps every byte in its place.
        const std::string lower = AsciiLower(rest);
        size_t pos = std::string::npos;
        const TMacro* macro = nullptr;
        for (const TMacro& m : kMacros) {
            const size_t at = lower.find(m.Text);
            // pos starts at npos and a miss returns npos, so only a real find can win, and the
            // earliest position wins.
            if (at < pos) {
                pos = at;
                macro = &m;
            }
        }
        if (macro == nullptr) {
            result.append(rest);
            return result;
        }
        result.append(rest.substr(0, pos));
        rest.remove_prefix(pos + macro->Text.size());

        const bool wantFolders =
            macro->Pick == TMacroPick::NewestFolder || macro->Pick == TMacroPick::OldestFolder;
        const TFolderEntry* best = nullptr;
        // Everything in the folder whose name starts with the text before the macro is listed.
        // Example: "/var/log/app-%newestfile%" searches "/var/log/app-*", and a chosen "app-2.log"
        // turns result into "/var/log/app-2.log".
        const std::vector<TFolderEntry> entries = SearchFolder(result + "*");
        for (const TFolderEntry& e : entries) {
            // The file and size macros consider only non-folders, and the two folder macros only
            // folders.
            if (e.IsDir != wantFolders) continue;
            if (best == nullptr || Better(macro->Pick, e, *best)) best = &e;
        }
        if (best == nullptr) return path;
        // Text written before the macro in the same component narrows the search (as in
        // "app-%newestfile%"); the chosen name already holds it.
        result = FolderPart(result) + best->Name;
    }
}

// ---- Folder size ------------------------------------------------------------------------

int64_t GetFolderSize(const std::string& path, bool withSubfolders) {
    // An existing folder is measured whole with mask "*"; any other path is read as a mask in its
    // parent folder.
    const std::string p = WithoutTrailingSlash(path);
    const bool existingFolder = IsFolder(p);
    const std::string top = existingFolder ? p : FolderPart(p);
    const std::string mask = existingFolder ? std::string(1, '*') : LastComponent(p);
    // A path that is not a folder and still ends in a separator has no mask and is refused.
    if (mask.empty()) return -1;

    // Walked without recursion, so that the depth of a tree never matters; subfolders are
    // opened without following links, so a linked folder can never lead round in a loop.
    int64_t total = 0;
    bool foundAtTop = false;
    std::vector<std::string> pending{top};
    bool first = true;
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        // Only the top folder may be reached through a link; every queued subfolder is opened with
        // O_NOFOLLOW.
        TFolderReader reader(folder, !first);
        // A folder that cannot be read is no empty folder: its size is unknown.
        if (first && !reader.IsOpen()) return -1;
        const char* name = nullptr;
        unsigned char type = 0;
        while (reader.Next(name, type)) {
            if (!MatchMask(mask, name)) continue;
            // Only a match in the top folder proves that the mask named something.
            if (first) foundAtTop = true;
            // Matching subfolders are queued rather than sized, and without withSubfolders they
            // are skipped. The same mask applies in every subfolder, both to descend and to count.
            if (reader.IsDirEntry(name, type)) {
                if (withSubfolders) pending.push_back(JoinPath(folder, name));
                continue;
            }
            struct stat st {};
            // The entry itself is measured, so a link adds its own size and not its target's; an
            // entry that vanished adds nothing.
            if (reader.Stat(name, st, false)) total += static_cast<int64_t>(st.st_size);
        }
        first = false;
    }
    // An existing folder is answered even when empty (0), but a mask that matched nothing at the
    // top gives -1.
    if (!foundAtTop && !existingFolder) return -1;
    return total;
}

// ---- File information -------------------------------------------------------------------

bool GetFileInfo(const std::string& path, uint64_t& size, TDateTime& changeTime,
                 TDateTime& modTime) {
    struct stat st {};
    // Links are not followed, so a link reports its own size and times; st_ctime is the status
    // change time.
    if (!StatPath(path, st, false)) return false;
    size = static_cast<uint64_t>(st.st_size);
    changeTime = UnixToLocalDateTime(static_cast<int64_t>(st.st_ctime));
    modTime = UnixToLocalDateTime(static_cast<int64_t>(st.st_mtime));
    return true;
}

// ---- CRC-32 and digests -----------------------------------------------------------------

namespace {

// CRC-32 reads 48 KiB pieces, and the digests read 1 MiB pieces.
constexpr size_t kCrcPiece = 49152;
constexpr size_t kDigestPiece = 1u << 20;

// Feeds the whole file to `update` in pieces of the given size.
template <typename Update>
void ReadWholeFile(const std::string& path, size_t pieceSize, Update update) {
    // Opening throws EFileError for a missing or non-regular file, before any buffer is allocated.
    TReadOnlyFile file(path);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[pieceSize]);
    for (;;) {
        const size_t n = file.ReadFull(buffer.get(), pieceSize);
        if (n > 0) update(buffer.get(), n);
        // A piece shorter than the buffer marks end of file, so a file whose size is an exact
        // multiple of the piece needs one more read that returns 0.
        if (n < pieceSize) break;
    }
}

std::string LowerHex(const uint8_t* bytes, size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        // The high nibble comes first, giving two lowercase hex digits per byte.
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return out;
}

}  // namespace

uint32_t FileCrc32(const std::string& path) {
    // crc32 with a null buffer returns zlib's initial value.
    uLong crc = ::crc32(0L, Z_NULL, 0);
    ReadWholeFile(path, kCrcPiece, [&crc](const uint8_t* data, size_t n) {
        crc = ::crc32(crc, data, static_cast<uInt>(n));
    });
    return ~static_cast<uint32_t>(crc);
}

namespace {

// One streaming digest over the whole file, for any of nettle's hash descriptors.
std::string FileDigest(const std::string& path, const nettle_hash& hash) {
    // The context is a raw buffer of the descriptor's size, so one function serves every nettle
    // hash; its hex text is twice digest_size long.
    std::vector<uint8_t> ctx(hash.context_size);
    hash.init(ctx.data());
    ReadWholeFile(path, kDigestPiece,
                  [&](const uint8_t* data, size_t n) { hash.update(ctx.data(), n, data); });
    std::vector<uint8_t> digest(hash.digest_size);
    hash.digest(ctx.data(), digest.size(), digest.data());
    return LowerHex(digest.data(), digest.size());
}

}  // namespace

std::string FileMd5(const std::string& path) {
    return FileDigest(path, nettle_md5);
}

std::string FileSha256(const std::string& path) {
    return FileDigest(path, nettle_sha256);
}

std::string FileSha512(const std::string& path) {
    return FileDigest(path, nettle_sha512);
}

// ---- Counting files ---------------------------------------------------------------------

namespace {

// Files tested against the time threshold before it is taken anew.
constexpr int32_t kThresholdRefresh = 2000;

std::string NamePart(std::string_view name) {
    // The text before the first dot, lowered: "Report.Final.txt" gives "report".
    return AsciiLower(name.substr(0, name.find('.')));
}

std::string ExtensionPart(std::string_view name) {
    // The text after the last dot, lowered: "Report.Final.txt" gives "txt", and a name without a
    // dot gives the empty text.
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : AsciiLower(name.substr(dot + 1));
}

bool HasWildcard(std::string_view text) {
    return text.find_first_of("*?") != std::string_view::npos;
}

int64_t SystemUnixNow() {
    return static_cast<int64_t>(std::time(nullptr));
}

// now - minutes * 60 without overflow for any limit the request may carry.
int64_t TimeThreshold(int64_t now, int64_t minutes) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    int64_t seconds = 0;
    // The minute count is first turned into seconds, pinned to the int64 limit of its own sign on
    // overflow.
    if (__builtin_mul_overflow(minutes, int64_t{60}, &seconds)) {
        seconds = minutes > 0 ? kMax : kMin;
    }
    int64_t threshold = 0;
    // A subtraction that overflows is pinned: a huge positive span gives the lowest time, and a
    // huge negative one the highest. Example: now 1000000 and 10 minutes give 999400.
    if (__builtin_sub_overflow(now, seconds, &threshold)) {
        threshold = seconds > 0 ? kMin : kMax;
    }
    return threshold;
}

}  // namespace

int32_t CountFiles(const std::string& folder, const std::string& mask, bool withSubfolders,
                   TCountFilesMode mode, int64_t limit, const TUnixClock& clock) {
    const std::string top = WithoutTrailingSlash(folder);
    // A missing start folder gives -1.
    if (!IsFolder(top)) return -1;

    // Besides the wildcard mask, a name part or extension without wildcards must also match
    // ignoring case. With mask "*.log" the name filter "*" is dropped and the extension filter
    // "log" stays; a part holding '*' or '?' is left to MatchMask alone.
    std::string nameFilter = NamePart(mask);
    if (HasWildcard(nameFilter)) nameFilter.clear();
    std::string extFilter;
    // Only a mask with a dot sets an extension filter.
    if (mask.find('.') != std::string::npos) extFilter = ExtensionPart(mask);
    if (HasWildcard(extFilter)) extFilter.clear();

    auto nameMatches = [&](std::string_view name) {
        if (!nameFilter.empty() && NamePart(name) != nameFilter) return false;
        if (!extFilter.empty() && ExtensionPart(name) != extFilter) return false;
        return true;
    };
    const bool timeMode = mode == cfmOlderThan || mode == cfmNewerThan;
    const bool sizeMode = mode == cfmBiggerThan || mode == cfmSmallerThan;

    int64_t count = 0;
    std::vector<std::string> pending{top};
    bool first = true;
    while (!pending.empty()) {
        const std::string current = std::move(pending.back());
        pending.pop_back();
        // first is cleared right after the open, so only the start folder may be a link; a
        // subfolder that cannot be opened just adds nothing.
        TFolderReader reader(current, !first);
        first = false;
        int32_t timeTested = 0;
        int64_t threshold = 0;
        const char* name = nullptr;
        unsigned char type = 0;
        while (reader.Next(name, type)) {
            const bool isDir = reader.IsDirEntry(name, type);
            // Every subfolder is queued whether or not its name matches the mask, unlike in
            // GetFolderSize.
            if (isDir && withSubfolders) pending.push_back(JoinPath(current, name));
            if (!MatchMask(mask, name) || !nameMatches(name)) continue;
            if (isDir) {
                // Folders count only in the subfolder mode, and only when their names match both
                // filters.
                if (mode == cfmSubFolders) ++count;
                continue;
            }
            if (mode == cfmAllFiles) {
                ++count;
            } else if (timeMode) {
                // timeTested restarts in each folder, so the threshold is taken for the first
                // tested file of every folder and again after each further 2000 files.
                if (timeTested++ % kThresholdRefresh == 0) {
                    // An injected clock replaces system time, which lets the threshold be set in
                    // tests.
                    threshold = TimeThreshold(clock ? clock() : SystemUnixNow(), limit);
                }
                struct stat st {};
                // Times follow links, while the size modes below measure the link itself.
                if (!reader.Stat(name, st, true)) continue;  // unknown time: not counted
                const int64_t mtime = static_cast<int64_t>(st.st_mtime);
                // The comparisons are strict, so a file changed exactly at the threshold counts in
                // neither mode: with threshold 999400, 999399 is older and 999400 is neither.
                if (mode == cfmOlderThan ? mtime < threshold : mtime > threshold) ++count;
            } else if (sizeMode) {
                struct stat st {};
                if (!reader.Stat(name, st, false)) continue;
                const int64_t size = static_cast<int64_t>(st.st_size);
                // The limit is compared in bytes, again strictly.
                if (mode == cfmBiggerThan ? size > limit : size < limit) ++count;
            }
        }
    }
    // Counts beyond the int32 range are reported as its maximum.
    return static_cast<int32_t>(std::min<int64_t>(count, std::numeric_limits<int32_t>::max()));
}

// ---- Request handlers ------------------------------------------------------------------

void SetFileTestHost(TTestHostRec& rec, const std::string& path) {
    // The recorded host comes from UrlOrUncHost, so a local path and a remote one report different
    // targets.
    rec.Host = UrlOrUncHost(path);
    rec.HostIP = static_cast<uint32_t>(NormalizeTargetHost(rec.Host));
}

void HandleTestFolderSize(std::string& reply, const std::string& params, TTestHostRec& rec) {
    std::string path = ParamLine(params, 1);
    const bool withSubfolders = ParamFlag(params, 2);
    ClearConnectAsAccount(params, 3, rec.ConnUser, rec.ConnPassword);
    // The expanded path is what gets measured, reported and recorded.
    if (ParamFlag(params, 8)) path = ExpandFileMacros(path);

    const int64_t size = GetFolderSize(path, withSubfolders);
    if (size >= 0) {
        reply = "200\n" + std::to_string(size) + "\n" + EscapeLineBreaks(path);
    } else {
        reply = "301\nFolder/File doesn`t exist";
    }
    // Alive follows success, since only a size of 0 or more is a result.
    rec.Alive = size >= 0;
    SetFileTestHost(rec, path);
}

void HandleTestFileExists(std::string& reply, const std::string& params, TTestHostRec& rec) {
    std::string path = ParamLine(params, 1);
    ClearConnectAsAccount(params, 2, rec.ConnUser, rec.ConnPassword);
    if (ParamFlag(params, 7)) path = ExpandFileMacros(path);

    bool found = false;
    // FTP, FTPS and SFTP URLs are answered as not implemented and count as not found.
    if (path.starts_with("ftp://") || path.starts_with("ftps://") || path.starts_with("sftp://")) {
        reply = "301\nnot implemented";
    } else {
        uint64_t size = 0;
        TDateTime changeTime = 0, modTime = 0;
        found = GetFileInfo(path, size, changeTime, modTime);
        if (!found) {
            reply = "301\nno such file";
        } else {
            // A name may hold line breaks; escaped, it cannot add lines to the reply.
            reply = "200\n" + std::to_string(size) + "\n" + FormatStamp(changeTime) + "\n" +
                    FormatStamp(modTime) + "\n" + EscapeLineBreaks(LastComponent(path)) + "\n" +
                    FormatStamp(NowLocal() - modTime) + "\n";
        }
    }
    rec.Alive = found;
    SetFileTestHost(rec, path);
}

void HandleTestFileHash(std::string& reply, const std::string& params, TTestHostRec& rec) {
    const std::string path = ParamLine(params, 1);
    // These readers are lenient: a malformed mode becomes -1, answered "invalid HashMode", and a
    // malformed limit becomes 0, meaning no limit, instead of a wrong-parameter reply.
    const int32_t mode = StrToIntDef(ParamLine(params, 2), -1);
    const int64_t limit = StrToInt64Def(ParamLine(params, 3), 0);
    ClearConnectAsAccount(params, 4, rec.ConnUser, rec.ConnPassword);

    struct stat st {};
    if (!StatPath(path, st, true) || S_ISDIR(st.st_mode)) {
        reply = "301\nFile doesn`t exist";
    } else if (limit > 0 && static_cast<int64_t>(st.st_size) > limit) {
        // A file above a positive limit is not hashed, and the reply gives its size in whole MiB
        // rounded down: 5500000 bytes gives "File size 5 MB".
        reply =
            "200\nFile size " + std::to_string(static_cast<int64_t>(st.st_size) / 1048576) + " MB";
    } else {
        try {
            switch (mode) {
                case 0:
                    reply = "200\n" + std::to_string(FileCrc32(path));
                    break;
                case 1:
                    reply = "200\n" + FileMd5(path);
                    break;
                case 2:
                    reply = "200\n" + FileSha256(path);
                    break;
                case 3:
                    reply = "200\n" + FileSha512(path);
                    break;
                case -1:
                    reply = "301\ninvalid HashMode";
                    break;
                default:
                    reply = "301\nnot implemented";
                    break;
            }
        } catch (const std::exception& e) {
            // Open and read errors from TReadOnlyFile arrive here; their message can quote the
            // path, so it is escaped.
            reply = "301\n" + EscapeLineBreaks(e.what());
        }
    }
    // This handler never sets rec.Alive, so the record keeps whatever value it held before.
    SetFileTestHost(rec, path);
}

void HandleTestCountFiles(std::string& reply, const std::string& params, TTestHostRec& rec) {
    std::string folder = ParamLine(params, 1);
    const std::string mask = ParamLine(params, 2);
    const bool withSubfolders = ParamFlag(params, 3);
    int32_t mode = 0;
    int64_t limit = 0;
    try {
        // Unlike the hash handler, malformed numbers here are refused with kWrongParameter.
        mode = ParamInt(params, 4);
        limit = ParamInt64(params, 5);
    } catch (const std::exception&) {
        reply.assign(kWrongParameter);
        return;
    }
    // The mode must lie within the TCountFilesMode range before it is cast.
    if (mode < cfmAllFiles || mode > cfmSubFolders) {
        reply.assign(kWrongParameter);
        return;
    }
    ClearConnectAsAccount(params, 6, rec.ConnUser, rec.ConnPassword);
    // Only the folder is macro-expanded; the mask is used as sent.
    if (ParamFlag(params, 11)) folder = ExpandFileMacros(folder);

    const int32_t count =
        CountFiles(folder, mask, withSubfolders, static_cast<TCountFilesMode>(mode), limit);
    reply = count >= 0 ? "200\n" + std::to_string(count) : "301\nFolder doesn`t exist";
    // CountFiles returns -1 only for a missing folder, so every count it makes, even 0, marks the
    // target alive.
    rec.Alive = count != -1;
    SetFileTestHost(rec, folder);
}

}  // namespace jov
