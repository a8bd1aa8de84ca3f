/*
 * Tests the reply and message helpers against tables of inputs and expected outputs. The helpers
 * cover reply parsing into a numeric code and fixed text, line access by 1-based index, hex and
 * line-break escapes, UTF-16 hex, dot-decimal number text, little-endian integer fields and
 * length-prefixed frame detection. Where a decoder exists, a case also goes through it to check it
 * inverts the encoder. The only state the tests share is the process-wide numeric locale, which
 * the locale test sets and then restores.
 */
#include "base/message_codec.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

namespace jov {
namespace {

using namespace std::string_literals;

// Text after the newline never reaches ReplyText's result: "300\nfailed" still yields "Error" and
// "201\n123" yields "Ok". Codes such as 199, 20 and 603, a non-numeric reply and an empty one all
// yield "Error".
TEST(MessageCodec, ReplyCodeAndText) {
    const struct {
        std::string reply;
        int32_t code;
        std::string text;
    } cases[] = {
        {"200\nOk", 200, "Ok"},
        {"201\n123", 201, "Ok"},
        {"250", 250, "Ok"},
        {"299\n", 299, "Ok"},
        {"300\nfailed", 300, "Error"},
        {"301\nTimeout", 301, "Test Error"},
        {"302\n", 302, "Operation already in progress"},
        {"303", 303, "Session closed (user inactivity timeout)"},
        {"400\n", 400, "Warning"},
        {"500\n", 500, "Wrong Command"},
        {"501\nWrong parameter", 501, "Wrong Parameter"},
        {"502", 502, "Wrong Request"},
        {"600\n", 600, "No Rights"},
        {"601", 601, "Command is not allowed"},
        {"602", 602, "Wrong Password"},
        {"603", 603, "Error"},
        {"199", 199, "Error"},
        {"20", 20, "Error"},
        {"jovIdle", 0, "Error"},
        {"20\n0", 0, "Error"},
        {"", 0, "Error"},
        {"-12", -12, "Error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReplyCode(c.reply), c.code) << c.reply;
        EXPECT_EQ(ReplyText(c.reply), c.text) << c.reply;
    }
}

// Lines are numbered from 1, and index 0 or past the last line gives "", as does the empty middle
// line of "a\n\nb". A '\r' before '\n' is kept unless trim is set, and trim also drops tabs and
// control bytes such as \x01 at both ends.
TEST(MessageCodec, GetLineAndCountLines) {
    const struct {
        std::string text;
        int32_t n;
        bool trim;
        std::string line;
    } cases[] = {
        {"a\n\nb", 1, false, "a"},
        {"a\n\nb", 2, false, ""},
        {"a\n\nb", 3, false, "b"},
        {"a\n\nb", 4, false, ""},
        {"a\n\nb", 0, false, ""},
        {"x\r\n", 1, false, "x\r"},
        {"x\r\n", 1, true, "x"},
        {"x\r\n", 2, false, ""},
        {"one", 1, false, "one"},
        {"", 1, false, ""},
        {" \t a b \x01\nz", 1, true, "a b"},
        {" \t a b \x01\nz", 1, false, " \t a b \x01"},
        {"a b\n", 1, true, "a b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetLine(c.text, c.n, c.trim), c.line) << c.text << " n=" << c.n;
    }
    // All three counts equal the number of '\n' characters: "a\n\nb" has three lines for GetLine
    // but counts 2, and a trailing newline adds one.
    EXPECT_EQ(CountLines("a\n\nb"), 2);
    EXPECT_EQ(CountLines("a\n\nb\n"), 3);
    EXPECT_EQ(CountLines(""), 0);
}

// DropLines edits its argument in place. Zero or negative n leaves the text alone, and dropping as
// many lines as exist, or more, empties it with or without a final newline.
TEST(MessageCodec, DropLines) {
    const struct {
        std::string text;
        int32_t n;
        std::string rest;
    } cases[] = {
        {"a\nb\nc", 2, "c"}, {"a\nb", 3, ""},      {"a\nb", 2, ""},   {"a\nb", 1, "b"},
        {"a\nb", 0, "a\nb"}, {"a\nb", -1, "a\nb"}, {"a\nb\n", 2, ""}, {"", 1, ""},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        DropLines(text, c.n);
        EXPECT_EQ(text, c.rest) << c.text << " n=" << c.n;
    }
}

// The cases show bytes up to '9' written as two upper-case hex digits, so '1' becomes "31", '\n'
// becomes "0A" and \0 becomes "00". Bytes from ':' upward, \xFF included, pass unchanged.
TEST(MessageCodec, HexEscape) {
    const struct {
        std::string plain, escaped;
    } cases[] = {
        {"A1 z", "A3120z"}, {"0\n", "300A"}, {"9:", "39:"}, {"\x00\xFF"s, "00\xFF"}, {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HexEscape(c.plain), c.escaped);
        EXPECT_EQ(HexUnescape(c.escaped), c.plain);
    }
    // One string of all 256 byte values checks that HexUnescape inverts HexEscape for every byte,
    // not only for those in the table.
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(HexUnescape(HexEscape(all)), all);
    // Foreign input is decoded as far as it goes and never read beyond its end.
    EXPECT_EQ(HexUnescape("ab7"), "ab7");
    // Traced: '2' gives 2 and 'a' gives 0, so the pair decodes to 2*16+0 = 0x20, a space.
    EXPECT_EQ(HexUnescape("2a"), "\x20");  // lower-case letters count as 0
    EXPECT_EQ(HexNibble('F'), 15);
    EXPECT_EQ(HexNibble('f'), 0);
    EXPECT_EQ(HexNibble('G'), 0);
}

// Only CR and LF are replaced, by "%0D" and "%0A", and a '%' on its own is left as it is.
// UnescapeLineBreaks reverses just those two upper-case escapes, so "%0A%0" turns the first into
// '\n' and keeps the incomplete "%0".
TEST(MessageCodec, LineBreakEscapes) {
    const struct {
        std::string plain, escaped;
    } cases[] = {
        {"a\r\nb", "a%0D%0Ab"},
        {"100%", "100%"},
        {"%0A\n", "%0A%0A"},  // a literal "%0A" does not survive the round trip
        {"", ""},
        {"x\r\n", "x%0D%0A"},
        {"\n\r", "%0A%0D"},  // each break in place, whatever the order
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeLineBreaks(c.plain), c.escaped);
    EXPECT_EQ(UnescapeLineBreaks("a%0D%0Ab"), "a\r\nb");
    EXPECT_EQ(UnescapeLineBreaks("x%0d%0a%0"), "x%0d%0a%0");  // lower case is not an escape
    EXPECT_EQ(UnescapeLineBreaks("%0A%0"), "\n%0");
}

// IsTrueText accepts exactly the text "1": padding, a second digit and "true" all fail.
TEST(MessageCodec, FlagsAndUnicodeHex) {
    EXPECT_EQ(BoolChar(true), '1');
    EXPECT_EQ(BoolChar(false), '0');
    for (const char* t : {"01", "1 ", "true", "", "0"}) EXPECT_FALSE(IsTrueText(t)) << t;
    EXPECT_TRUE(IsTrueText("1"));

    // Each UTF-16 code unit becomes four upper-case hex digits, so a character outside the BMP is
    // written as its surrogate pair, D83D then DE00.
    EXPECT_EQ(UnicodeToHex(u"\u00E9"), "00E9");
    EXPECT_EQ(UnicodeToHex(u"A\U0001F600"), "0041D83DDE00");
    // Decoding reads whole groups of four digits and accepts lower case. The trailing lone 'F' and
    // the three-digit "004" produce no unit.
    EXPECT_EQ(HexToUnicode("00e9F"), u"\u00E9");
    EXPECT_EQ(HexToUnicode("0041D83DDE00"), u"A\U0001F600");
    EXPECT_EQ(HexToUnicode("004"), u"");
}

// The expected forms use at most 15 significant digits: 1/3 gives fifteen 3s and 2/3 rounds its
// last digit up to 7. Negative zero prints without a sign. Plain notation covers 0.0001 up to
// 123456789012345, and outside that range an 'E' exponent is used with no '+' or leading zeros, as
// in 1E15 and 1E-5.
TEST(MessageCodec, FloatToDotText) {
    const struct {
        double value;
        std::string text;
    } cases[] = {
        {2.5, "2.5"},
        {0, "0"},
        {-0.0, "0"},
        {100, "100"},
        {-3.25, "-3.25"},
        {0.1, "0.1"},
        {1.0 / 3, "0.333333333333333"},
        {2.0 / 3, "0.666666666666667"},
        {123456789012345.0, "123456789012345"},
        {1e15, "1E15"},
        {1.5e20, "1.5E20"},
        {0.0001, "0.0001"},
        {0.00001, "1E-5"},
        {-1.25e-7, "-1.25E-7"},
        {99.999999999999999, "100"},
        {std::numeric_limits<double>::infinity(), "INF"},
        {-std::numeric_limits<double>::infinity(), "-INF"},
        {std::numeric_limits<double>::quiet_NaN(), "NAN"},
    };
    for (const auto& c : cases) EXPECT_EQ(FloatToDotText(c.value), c.text) << c.value;
}

// A comma locale must not change what goes on the wire.
TEST(MessageCodec, FloatToDotTextIgnoresTheLocale) {
    // The current LC_NUMERIC name is copied before setlocale is called again, because the next
    // call may overwrite the text the returned pointer refers to.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = previous ? previous : "C";
    // The test is skipped only when both comma locales fail to load, and in that case the locale
    // never changed and needs no restore.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr &&
        std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") == nullptr) {
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    }
    EXPECT_EQ(FloatToDotText(2.5), "2.5");
    EXPECT_EQ(FloatToDotText(-1.25e-7), "-1.25E-7");
    // A failed EXPECT does not stop the test, so this restore still runs after a comma locale was
    // set and later tests keep the original locale.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(MessageCodec, IntegerFields) {
    // Int32ToBytes writes little-endian two's complement: the lowest byte 0x01 comes first, and -1
    // is four 0xFF bytes. ReadInt32Field uses only the first four bytes and returns 0 when fewer
    // are present.
    EXPECT_EQ(Int32ToBytes(0x04030201), "\x01\x02\x03\x04"s);
    EXPECT_EQ(Int32ToBytes(-1), "\xFF\xFF\xFF\xFF"s);
    EXPECT_EQ(ReadInt32Field("\x01\x02\x03\x04zz"s), 0x04030201);
    EXPECT_EQ(ReadInt32Field("\xFF\xFF\xFF\xFF"s), -1);
    EXPECT_EQ(ReadInt32Field("\xFF\xFF\xFF"s), 0);
    EXPECT_EQ(ReadInt32Field(Int32ToBytes(-123456789)), -123456789);
}

// frame() builds a 4-byte length header followed by bodyBytes filler bytes. A buffer under eight
// bytes counts as incomplete even when its length field is zero (the seven zero bytes), while
// frame(0, 4), eight bytes long, is complete. Otherwise a frame needs 4 + len bytes, so len 5
// needs 9. A length equal to kMaxFrameLength still just waits for its body; any larger length,
// including those whose top bit makes them negative as int32, is fsInvalid.
TEST(MessageCodec, FrameComplete) {
    const auto frame = [](uint32_t len, size_t bodyBytes) {
        return Int32ToBytes(static_cast<int32_t>(len)) + std::string(bodyBytes, 'b');
    };
    const struct {
        std::string buffer;
        TFrameState state;
    } cases[] = {
        {std::string(7, '\0'), fsIncomplete},
        {"", fsIncomplete},
        {frame(5, 4), fsIncomplete},
        {frame(5, 5), fsComplete},
        {frame(5, 9), fsComplete},  // the start of the next frame may follow
        {frame(0, 4), fsComplete},
        {frame(kMaxFrameLength, 4), fsIncomplete},
        {frame(kMaxFrameLength + 1, 4), fsInvalid},
        {frame(0x80000000u, 4), fsInvalid},  // would read negative
        {frame(0xFFFFFFFFu, 4), fsInvalid},
    };
    // FrameStatus reports all three states without throwing. FrameComplete turns fsInvalid into an
    // EFrameError and the other two states into true or false.
    for (const auto& c : cases) {
        EXPECT_EQ(FrameStatus(c.buffer), c.state) << ReadInt32Field(c.buffer);
        if (c.state == fsInvalid) {
            EXPECT_THROW(FrameComplete(c.buffer), EFrameError);
        } else {
            EXPECT_EQ(FrameComplete(c.buffer), c.state == fsComplete);
        }
    }
}

}  // namespace
}  // namespace jov
