// Checks of files and folders on the agent's own host: the size of a folder, the presence,
// size and times of a file, a file's CRC-32 or digest, the number of files that meet a
// condition, and the file macros that let a path name the newest (oldest, largest, ...)
// entry of a folder. Also the read-only file access that every file check of the agent
// shares. Nothing here keeps state; every routine may run in several workers at once.
//
// Paths take "/" and "\" alike as folder separators; a last component holding "*" or "?"
// is a file mask.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/stamp.h"
#include "requests/handler_contract.h"

namespace jov {

// ---- Read-only file access --------------------------------------------------------------

// A file that could not be opened or read; the message says which file and why.
class EFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file opened for reading only: close-on-exec, never as a controlling terminal and
// without blocking on the open, and only when it is a regular file, so that a FIFO or a
// device can never hang a worker or be read forever.
class TReadOnlyFile {
public:
    TReadOnlyFile() = default;
    // Raises EFileError "Cannot open file \"<path>\". <reason>".
    explicit TReadOnlyFile(const std::string& path);
    ~TReadOnlyFile();
    TReadOnlyFile(TReadOnlyFile&& other) noexcept;
    TReadOnlyFile& operator=(TReadOnlyFile&& other) noexcept;
    TReadOnlyFile(const TReadOnlyFile&) = delete;
    TReadOnlyFile& operator=(const TReadOnlyFile&) = delete;

    // False with the reason (the system's text, or "Not a regular file") instead of raising.
    bool Open(const std::string& path, std::string& reason);
    bool IsOpen() const { return Fd >= 0; }
    void Close();

    // Size and modification time (Unix seconds) at the time of opening.
    int64_t Size() const { return FileSize; }
    int64_t ModTime() const { return FileModTime; }

    // Reads until the buffer is full or the file ends; the byte count. Raises EFileError
    // with the system's text when a read fails.
    size_t ReadFull(void* buffer, size_t size);
    // Moves the read position; raises EFileError with the system's text when it cannot.
    void Seek(int64_t position);

private:
    int Fd = -1;
    int64_t FileSize = 0;
    int64_t FileModTime = 0;
    std::string Path;
};

// The status of a path, following links or not. False for an empty path and for one that
// holds a NUL byte (the system would read it as a shorter path, naming another file).
bool StatPath(const std::string& path, struct stat& st, bool follow);

// True when the path exists, following links, and is not a directory.
bool FileExistsFollow(const std::string& path);

// ---- Masks, macros and the folder search ------------------------------------------------

// Unix file-name wildcards: "*" any run of characters (also none), "?" exactly one, every
// other character itself, case-sensitive; the whole name must be used up.
bool MatchMask(std::string_view mask, std::string_view name);

// Where a path splits into its folder part (up to and including the last "/" or "\") and
// its last component.
std::string FolderPart(std::string_view path);
std::string LastComponent(std::string_view path);

// One entry of a folder search. Times are Unix seconds.
struct TFolderEntry {
    std::string Name;
    int64_t Size = 0;
    int64_t ModTime = 0;
    bool IsDir = false;
};

// The entries of the pattern's folder (its folder part; the current folder when it has
// none) whose names match the pattern's last component, in byte order of their names;
// "." and ".." never. Attributes follow symbolic links (a broken link reports itself). A
// folder that cannot be read has no entries.
std::vector<TFolderEntry> SearchFolder(const std::string& pattern);

// Replaces "%newestfile%", "%oldestfile%", "%newestfolder%", "%oldestfolder%",
// "%smallestfile%" and "%largestfile%" (any case) from left to right with the name of the
// chosen entry of the folder written before the macro; text of the same component written
// before the macro is the start the chosen name must have. When a macro finds no candidate
// the path comes back unchanged.
std::string ExpandFileMacros(const std::string& path);

// ---- The checks --------------------------------------------------------------------------

// Total size in bytes of the files of a folder, of the files that match a mask, or of one
// file; with subfolders also of the subfolders whose names match the mask. -1 when the
// folder is missing or cannot be read, or the mask matches nothing; 0 for an existing
// empty folder. Symbolic links are counted as themselves and never entered.
int64_t GetFolderSize(const std::string& path, bool withSubfolders);

// The entry's own status (a symbolic link is not followed): false for an empty path or a
// missing entry. Times are local date-time values.
bool GetFileInfo(const std::string& path, uint64_t& size, TDateTime& changeTime,
                 TDateTime& modTime);

// The CRC-32 register after the whole file, without the final inversion (the bitwise
// complement of the standard CRC-32). Raises EFileError.
uint32_t FileCrc32(const std::string& path);
// Lower-case hex digests of the whole file. Raise EFileError.
std::string FileMd5(const std::string& path);
std::string FileSha256(const std::string& path);
std::string FileSha512(const std::string& path);

enum TCountFilesMode : uint8_t {
    cfmAllFiles,
    cfmOlderThan,
    cfmNewerThan,
    cfmBiggerThan,
    cfmSmallerThan,
    cfmSubFolders
};

// The present time in Unix seconds; tests pass their own clock.
using TUnixClock = std::function<int64_t()>;

// Number of entries of the folder that match the mask and the mode; with subfolders in
// every subfolder level as well (all subfolders are entered, whatever the mask). The limit
// is minutes for the two time modes and bytes for the two size modes. -1 when the folder
// does not exist. Symbolic links count as files and are never entered.
int32_t CountFiles(const std::string& folder, const std::string& mask, bool withSubfolders,
                   TCountFilesMode mode, int64_t limit, const TUnixClock& clock = {});

// ---- Request handlers ------------------------------------------------------------------

void HandleTestFolderSize(std::string& reply, const std::string& params, TTestHostRec& rec);
void HandleTestFileExists(std::string& reply, const std::string& params, TTestHostRec& rec);
void HandleTestFileHash(std::string& reply, const std::string& params, TTestHostRec& rec);
void HandleTestCountFiles(std::string& reply, const std::string& params, TTestHostRec& rec);

// Host and HostIP of a file test: the host of the (URL or UNC) path and its address.
void SetFileTestHost(TTestHostRec& rec, const std::string& path);

}  // namespace jov
