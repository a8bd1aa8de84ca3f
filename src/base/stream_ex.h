// A small stream layer (memory and file streams) and TStreamEx, a typed reader and writer
// over it: raw buffers, 16-bit little-endian words and length-prefixed strings whose bytes
// may be XORed with a repeating key.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace jov {

class EStreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A read that ended before the bytes a record needs.
class EStreamUnexpectedEnd : public EStreamError {
public:
    using EStreamError::EStreamError;
};

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
public:
    virtual ~TStream() = default;
    // Reads up to count bytes; the number read (0 at the end).
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    // Writes up to count bytes; the number written.
    virtual int64_t Write(const void* buffer, int64_t count) = 0;
    // The new position, -1 when it cannot be set.
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
    virtual int64_t Size() = 0;
    int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
};

class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::string data) : data_(std::move(data)) {}

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return static_cast<int64_t>(data_.size()); }

    const std::string& Data() const { return data_; }
    void Clear() {
        data_.clear();
        position_ = 0;
    }

private:
    std::string data_;
    int64_t position_ = 0;
};

enum class TFileMode {
    fmCreate,         // create or truncate, read and write
    fmOpenRead,       // existing file, read only
    fmOpenWrite,      // existing file, write only
    fmOpenReadWrite,  // existing file, read and write
};

class TFileStream : public TStream {
public:
    // Raises EStreamError with the system's reason when the file cannot be opened.
    TFileStream(const std::string& path, TFileMode mode);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override;
    const std::string& FileName() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// The file stream the agent's cache files use.
class TFileStreamEx : public TFileStream {
public:
    using TFileStream::TFileStream;
};

class TStreamEx {
public:
    // Wraps the stream (may be null: every operation then raises "Stream is not assigned");
    // an owned stream is freed with the wrapper.
    TStreamEx(TStream* stream, bool ownsStream);
    ~TStreamEx();
    TStreamEx(const TStreamEx&) = delete;
    TStreamEx& operator=(const TStreamEx&) = delete;

    int64_t GetPosition();
    int64_t GetSize();
    // One read of up to count bytes; the count read, unchecked.
    int64_t ReadBuffer(void* buffer, int64_t count);
    // One write; the count written, unchecked.
    int64_t WriteBuffer(const void* buffer, int64_t count);
    // Two bytes, little-endian; raises EStreamUnexpectedEnd when fewer are left.
    uint16_t ReadWord();
    // A 4-byte signed little-endian length L, then L bytes. Raises EStreamUnexpectedEnd when
    // the stream ends early and EStreamError when L is negative or above maxLength.
    void ReadString(std::string& text, int32_t maxLength);
    // Cuts the text to maxLength bytes (silently), then writes the record. Raises
    // EStreamError when the stream takes fewer bytes than given.
    void WriteString(const std::string& text, int32_t maxLength);

    TStream* Stream() const { return stream_; }

    // XOR key of strings, empty = none. Byte i (from 1) of a string is XORed with byte
    // (i mod K) of the key (from 0).
    std::string Key;

private:
    TStream& Checked();
    void ApplyKey(std::string& bytes) const;

    TStream* stream_;
    bool ownsStream_;
};

}  // namespace jov
