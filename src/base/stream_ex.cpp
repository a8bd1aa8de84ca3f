/*
 * Implements the stream layer. TMemoryStream keeps bytes and a position in a string, and
 * TFileStream wraps a POSIX file descriptor. TStreamEx reads and writes typed records through any
 * TStream, reaching it only via Checked. Strings are stored as a 4-byte little-endian length
 * followed by the bytes, which are XORed with Key on both the write and the read path, so both
 * sides need the same key.
 */
#include "base/stream_ex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/system_helpers.h"

namespace jov {

// ---- TMemoryStream ----

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
    const int64_t size = Size();
    // Reading at or past the end, including after a seek beyond it, gives 0 and leaves the
    // position unchanged.
    if (count <= 0 || position_ >= size) return 0;
    const int64_t n = std::min(count, size - position_);
    std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    const auto end = static_cast<size_t>(position_ + count);
    // A write past the end grows the string and fills any gap left by an earlier seek with zero
    // bytes.
    if (end > data_.size()) data_.resize(end, '\0');
    std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
    position_ += count;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
    int64_t base = 0;
    if (origin == TSeekOrigin::soCurrent) base = position_;
    if (origin == TSeekOrigin::soEnd) base = Size();
    // Only a negative target is refused; seeking beyond the end is allowed, and Size is unchanged
    // until a write.
    if (base + offset < 0) return -1;
    position_ = base + offset;
    return position_;
}

// ---- TFileStream ----

TFileStream::TFileStream(const std::string& path, TFileMode mode) : path_(path) {
    int flags = O_CLOEXEC;
    switch (mode) {
        case TFileMode::fmCreate:
            flags |= O_RDWR | O_CREAT | O_TRUNC;
            break;
        case TFileMode::fmOpenRead:
            flags |= O_RDONLY;
            break;
        case TFileMode::fmOpenWrite:
            flags |= O_WRONLY;
            break;
        case TFileMode::fmOpenReadWrite:
            flags |= O_RDWR;
            break;
    }
    // The 0644 permissions apply only when O_CREAT creates the file; O_CLOEXEC keeps the
    // descriptor out of programs started by exec.
    fd_ = ::open(path.c_str(), flags, 0644);
    if (fd_ < 0) {
        const char* verb =
            mode == TFileMode::fmCreate ? "Cannot create file \"" : "Cannot open file \"";
        throw EStreamError(verb + path + "\". " + OSErrorText(errno));
    }
}

TFileStream::~TFileStream() {
    if (fd_ >= 0) ::close(fd_);
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
    int64_t done = 0;
    auto* p = static_cast<char*>(buffer);
    // Loops because read may return fewer bytes than asked. An interrupted call is retried, while
    // end of file or an error stops early, so callers must compare the count.
    while (done < count) {
        const ssize_t n = ::read(fd_, p + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
    int64_t done = 0;
    const auto* p = static_cast<const char*>(buffer);
    while (done < count) {
        const ssize_t n = ::write(fd_, p + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
    int whence = SEEK_SET;
    if (origin == TSeekOrigin::soCurrent) whence = SEEK_CUR;
    if (origin == TSeekOrigin::soEnd) whence = SEEK_END;
    return ::lseek(fd_, offset, whence);
}

int64_t TFileStream::Size() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return -1;
    return st.st_size;
}

// ---- TStreamEx ----

namespace {
constexpr const char* kUnexpectedEnd = "Unexpected end of file/stream.";
constexpr int64_t kStringChunk = 65536;
}  // namespace

TStreamEx::TStreamEx(TStream* stream, bool ownsStream) : stream_(stream), ownsStream_(ownsStream) {}

// Only an owned stream is deleted; otherwise the caller keeps the stream alive for as long as the
// wrapper is used.
TStreamEx::~TStreamEx() {
    if (ownsStream_) delete stream_;
}

// Every TStreamEx operation passes through here, so a null stream raises EStreamError instead of
// being dereferenced.
TStream& TStreamEx::Checked() {
    if (stream_ == nullptr) throw EStreamError("Stream is not assigned");
    return *stream_;
}

// Byte j (from 0) is XORed with key byte (j + 1) mod K; with K = 3, bytes 0, 1, 2 use key bytes 1,
// 2, 0. Applying it twice restores the text, so reading and writing share this routine.
void TStreamEx::ApplyKey(std::string& bytes) const {
    if (Key.empty()) return;
    const size_t k = Key.size();
    for (size_t j = 0; j < bytes.size(); ++j)
        bytes[j] = static_cast<char>(bytes[j] ^ Key[(j + 1) % k]);
}

int64_t TStreamEx::GetPosition() {
    return Checked().Position();
}

int64_t TStreamEx::GetSize() {
    return Checked().Size();
}

int64_t TStreamEx::ReadBuffer(void* buffer, int64_t count) {
    return Checked().Read(buffer, count);
}

int64_t TStreamEx::WriteBuffer(const void* buffer, int64_t count) {
    return Checked().Write(buffer, count);
}

uint16_t TStreamEx::ReadWord() {
    unsigned char b[2] = {};
    if (Checked().Read(b, 2) != 2) throw EStreamUnexpectedEnd(kUnexpectedEnd);
    // Low byte first: bytes 0x34 then 0x12 give 0x1234.
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

void TStreamEx::ReadString(std::string& text, int32_t maxLength) {
    TStream& s = Checked();
    unsigned char b[4] = {};
    if (s.Read(b, 4) != 4) throw EStreamUnexpectedEnd(kUnexpectedEnd);
    // Assembled as unsigned and then taken as signed, so a set top bit gives a negative length,
    // which one of the two checks below refuses.
    const auto length = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | (uint32_t{b[1]} << 8) |
                                             (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24));
    if (length > maxLength) throw EStreamError("String is too long. File may be corrupt.");
    if (length < 0) throw EStreamError("Invalid string length. File may be corrupt.");
    // Read in pieces so that a corrupt length costs no more memory than the stream holds.
    std::string bytes;
    // Each pass grows the buffer by at most 65536 bytes; a length of 150000 is read as 65536,
    // 65536 and 18928 bytes.
    while (static_cast<int64_t>(bytes.size()) < length) {
        const int64_t want =
            std::min<int64_t>(kStringChunk, length - static_cast<int64_t>(bytes.size()));
        const size_t at = bytes.size();
        bytes.resize(at + static_cast<size_t>(want));
        const int64_t n = s.Read(bytes.data() + at, want);
        if (n != want) throw EStreamUnexpectedEnd(kUnexpectedEnd);
    }
    // The key covers only the string's bytes, never its length field.
    ApplyKey(bytes);
    text = std::move(bytes);
}

void TStreamEx::WriteString(const std::string& text, int32_t maxLength) {
    TStream& s = Checked();
    // A negative maxLength writes an empty string. The cut happens before the key is applied, so
    // the length field matches the bytes written.
    std::string bytes = text.substr(0, static_cast<size_t>(std::max(maxLength, 0)));
    ApplyKey(bytes);
    const auto length = static_cast<uint32_t>(bytes.size());
    const unsigned char b[4] = {
        static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
        static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    // The body write is skipped for an empty string, whose record is just a 4-byte zero length.
    bool complete = s.Write(b, 4) == 4;
    if (complete && !bytes.empty()) {
        complete = s.Write(bytes.data(), static_cast<int64_t>(bytes.size())) ==
                   static_cast<int64_t>(bytes.size());
    }
    if (!complete) throw EStreamError("Stream write error");
}

}  // namespace jov
