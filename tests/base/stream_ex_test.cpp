/*
 * Tests TStreamEx, which reads and writes length-prefixed strings, words and raw buffers on a
 * memory or file stream. A string is stored as a 4-byte little-endian length followed by its
 * bytes, each XORed with Key when Key is set. Reads check the length against a maximum given by
 * the caller and against the data left in the stream. The tests pass true as the second
 * constructor argument when they hand over a newly allocated stream and false for streams on the
 * stack. Errors arrive as EStreamError, and as EStreamUnexpectedEnd when the data runs out.
 */
#include "base/stream_ex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

namespace jov {
namespace {

using namespace std::string_literals;

// Runs f and returns the message of the EStreamError it raises ("" when none);
// *unexpectedEnd tells whether it was an EStreamUnexpectedEnd.
template <typename F>
std::string StreamErrorOf(F&& f, bool* unexpectedEnd = nullptr) {
    // The EStreamUnexpectedEnd handler comes before the EStreamError one so the more specific type
    // is recorded; any other exception type leaves the helper.
    try {
        f();
    } catch (const EStreamUnexpectedEnd& e) {
        if (unexpectedEnd) *unexpectedEnd = true;
        return e.what();
    } catch (const EStreamError& e) {
        if (unexpectedEnd) *unexpectedEnd = false;
        return e.what();
    }
    return "";
}

TEST(StreamEx, StringsAreCutToTheLimitAndCheckedOnRead) {
    TMemoryStream mem;
    TStreamEx s(&mem, false);
    // The 15-character text is cut to its first 10 bytes, and the length field records 10, not 15.
    s.WriteString("0123456789ABCDE", 10);
    EXPECT_EQ(mem.Data(),
              "\x0a\x00\x00\x00"s
              "0123456789");

    std::string text;
    mem.Seek(0, TSeekOrigin::soBeginning);
    s.ReadString(text, 10);
    EXPECT_EQ(text, "0123456789");

    mem.Seek(0, TSeekOrigin::soBeginning);
    // unexpectedEnd starts as true so that EXPECT_FALSE proves the helper really set it. A length
    // above the maximum is a corruption error, not an unexpected end.
    bool unexpectedEnd = true;
    EXPECT_EQ(StreamErrorOf([&] { s.ReadString(text, 9); }, &unexpectedEnd),
              "String is too long. File may be corrupt.");
    EXPECT_FALSE(unexpectedEnd);
}

// Key byte 0x20 flips the ASCII case bit, so "abc" is stored as "ABC", and an empty key stores the
// text unchanged. Reading with the same Key restores the original because XOR undoes itself.
TEST(StreamEx, KeyXorsEveryStringByte) {
    struct Case {
        std::string key, text, stored;
    };
    const Case cases[] = {
        {"", "abc", "abc"},
        {"\x20", "abc", "ABC"},
        // Byte i (from 1) uses key byte (i mod 3): key bytes 1, 2, 0, then 1 again.
        {"\x01\x02\x04", "\x00\x00\x00\x00"s, "\x02\x04\x01\x02"s},
    };
    for (const auto& c : cases) {
        TMemoryStream mem;
        TStreamEx s(&mem, false);
        s.Key = c.key;
        s.WriteString(c.text, 100);
        // substr(4) skips the length field, so only the string bytes are compared.
        EXPECT_EQ(mem.Data().substr(4), c.stored) << c.text;
        mem.Seek(0, TSeekOrigin::soBeginning);
        std::string back;
        s.ReadString(back, 100);
        EXPECT_EQ(back, c.text);
    }
}

TEST(StreamEx, EmptyTextIsFourZeroBytes) {
    TStreamEx s(new TMemoryStream, true);
    s.WriteString("", 10);
    EXPECT_EQ(static_cast<TMemoryStream*>(s.Stream())->Data(), "\0\0\0\0"s);
    s.Stream()->Seek(0, TSeekOrigin::soBeginning);
    // The text starts as "old" so the test shows that an empty record replaces it rather than
    // leaving it as it was.
    std::string text = "old";
    s.ReadString(text, 10);
    EXPECT_EQ(text, "");
    EXPECT_EQ(s.GetPosition(), 4);
    EXPECT_EQ(s.GetSize(), 4);
}

// The cases are a 2-byte header, a body shorter than its length, a length of 0xFFFFFFFF, which
// reads as negative, and a length near INT32_MAX with only three data bytes.
TEST(StreamEx, BrokenRecordsRaise) {
    struct Case {
        std::string bytes;
        int32_t max;
        bool unexpectedEnd;
        std::string message;
    };
    const Case cases[] = {
        {"\x05\x00"s, 100, true, "Unexpected end of file/stream."},
        {"\x05\x00\x00\x00"
         "abc"s,
         100, true, "Unexpected end of file/stream."},
        {"\xff\xff\xff\xff"s, 100, false, "Invalid string length. File may be corrupt."},
        // A huge length in a short stream must fail on the data, not on memory.
        {"\xff\xff\xff\x7f"
         "abc"s,
         INT32_MAX, true, "Unexpected end of file/stream."},
    };
    for (const auto& c : cases) {
        TMemoryStream mem(c.bytes);
        TStreamEx s(&mem, false);
        std::string text;
        // The flag starts at the opposite of the expected value, so the check below fails if the
        // helper left it unset.
        bool unexpectedEnd = !c.unexpectedEnd;
        EXPECT_EQ(StreamErrorOf([&] { s.ReadString(text, c.max); }, &unexpectedEnd), c.message);
        EXPECT_EQ(unexpectedEnd, c.unexpectedEnd);
    }
}

TEST(StreamEx, WordsAreLittleEndian) {
    TMemoryStream mem("\x34\x12\xff"s);
    TStreamEx s(&mem, false);
    // The bytes 0x34 then 0x12 read as 0x1234, and the one byte left is too few for a second word.
    EXPECT_EQ(s.ReadWord(), 0x1234);
    bool unexpectedEnd = false;
    EXPECT_EQ(StreamErrorOf([&] { s.ReadWord(); }, &unexpectedEnd),
              "Unexpected end of file/stream.");
    EXPECT_TRUE(unexpectedEnd);
}

TEST(StreamEx, EveryOperationNeedsAStream) {
    // Every operation on a null stream, size and position queries included, must raise the same
    // message.
    TStreamEx s(nullptr, true);
    std::string text;
    char buf[4];
    const std::string expected = "Stream is not assigned";
    EXPECT_EQ(StreamErrorOf([&] { s.GetPosition(); }), expected);
    EXPECT_EQ(StreamErrorOf([&] { s.GetSize(); }), expected);
    EXPECT_EQ(StreamErrorOf([&] { s.ReadBuffer(buf, 4); }), expected);
    EXPECT_EQ(StreamErrorOf([&] { s.WriteBuffer(buf, 4); }), expected);
    EXPECT_EQ(StreamErrorOf([&] { s.ReadWord(); }), expected);
    EXPECT_EQ(StreamErrorOf([&] { s.ReadString(text, 10); }), expected);
    EXPECT_EQ(StreamErrorOf([&] { s.WriteString("x", 10); }), expected);
}

class FileStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkstemp replaces the XXXXXX with a unique name and creates the file. The descriptor is
        // closed at once because the tests reopen the path through TFileStreamEx.
        char tmpl[] = "/tmp/jov_stream_XXXXXX";
        const int fd = ::mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        ::close(fd);
        path_ = tmpl;
    }
    void TearDown() override { std::remove(path_.c_str()); }
    std::string path_;
};

TEST_F(FileStreamTest, FileRoundTrip) {
    {
        // The block ends the writer's lifetime before the same path is opened again for reading.
        TStreamEx w(new TFileStreamEx(path_, TFileMode::fmCreate), true);
        w.WriteString("DaxSignature", 65535);
        const uint16_t version = 16;
        EXPECT_EQ(w.WriteBuffer(&version, 2), 2);
        // Key is set only after the first string and the version word, so those two are stored
        // plain, and the reader must switch on the same key at the same point.
        w.Key = "secret";
        w.WriteString("user name", 65535);
        // Two 4-byte length fields, 12 + 9 text bytes and the 2-byte word make 31 bytes.
        EXPECT_EQ(w.GetSize(), 4 + 12 + 2 + 4 + 9);
    }
    TStreamEx r(new TFileStreamEx(path_, TFileMode::fmOpenRead), true);
    std::string text;
    r.ReadString(text, 65535);
    EXPECT_EQ(text, "DaxSignature");
    EXPECT_EQ(r.ReadWord(), 16);
    r.Key = "secret";
    r.ReadString(text, 65535);
    EXPECT_EQ(text, "user name");
    EXPECT_EQ(r.GetPosition(), r.GetSize());
    char rest[8];
    // At the end of the file ReadBuffer returns 0 bytes rather than raising an error.
    EXPECT_EQ(r.ReadBuffer(rest, 8), 0);
}

TEST_F(FileStreamTest, FailuresOfTheFileAreReported) {
    const std::string missing = path_ + ".missing";
    // The message ends with the system's error text for a missing file.
    EXPECT_EQ(StreamErrorOf([&] { TFileStreamEx f(missing, TFileMode::fmOpenRead); }),
              "Cannot open file \"" + missing + "\". No such file or directory");
    // A read-only stream takes no bytes: the string must not be reported as written.
    TStreamEx s(new TFileStreamEx(path_, TFileMode::fmOpenRead), true);
    EXPECT_EQ(StreamErrorOf([&] { s.WriteString("data", 10); }), "Stream write error");
}

}  // namespace
}  // namespace jov
