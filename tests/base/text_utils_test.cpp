/*
 * Tests text helpers for field splitting by several rules, token and CSV extraction, small string
 * routines and tag lookup. Further tests cover search and replace with case and whole-word
 * options, percent escapes, number parsing and printing, UTF-8/UTF-16 conversion and ASCII-only
 * case folding. FindText and LastPos return 1-based positions with 0 for not found.
 * ParseBinaryLiteral is also checked to leave its output alone on failure.
 */
#include "base/text_utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace jov {
namespace {

// ExtractField, GetField and CountFields split on purpose by different rules; one table
// shows them side by side on the same inputs.
struct FieldCase {
    std::string text;
    char sep;
    int32_t n;
    std::string extract;  // ExtractField
    std::string get;      // GetField
    int32_t start;        // FieldStart
    int32_t pos;          // FieldPos
};

// With ',' each separator ends a field, so field 2 of "a,,b" is empty and its start and position
// are both 3. ExtractField treats ' ' as a plain separator, which splits "  one\t  two\rthree"
// into "", "", "one\t" and so on. GetField uses blank mode instead, where FieldPos gives 3, 9 and
// 13, the 1-based starts of "one", "two" and "three". Field 0 behaves like field 1 for FieldStart
// and FieldPos but yields "" as text.
TEST(TextFields, ExtractGetStartAndPos) {
    const FieldCase cases[] = {
        {"a,,b", ',', 1, "a", "a", 1, 1},
        {"a,,b", ',', 2, "", "", 3, 3},
        {"a,,b", ',', 3, "b", "b", 4, 4},
        {"a,,b", ',', 4, "", "", 0, 0},
        {"a,,b", ',', 0, "", "", 1, 1},
        {"a,b,", ',', 3, "", "", 0, 5},  // empty last field after a trailing separator
        {"", ',', 1, "", "", 0, 1},
        // Blank mode: tab, CR and LF are blanks, runs separate once, leading ones skipped.
        {"  one\t  two\rthree", ' ', 1, "", "one", 1, 3},
        {"  one\t  two\rthree", ' ', 2, "", "two", 2, 9},
        {"  one\t  two\rthree", ' ', 3, "one\t", "three", 3, 13},
        {"  one\t  two\rthree", ' ', 4, "", "", 8, 0},
        {"  one\t  two\rthree", ' ', 0, "", "", 1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text=[" + c.text + "] n=" + std::to_string(c.n));
        EXPECT_EQ(ExtractField(c.text, c.n, c.sep), c.extract);
        EXPECT_EQ(GetField(c.text, c.n, c.sep), c.get);
        EXPECT_EQ(FieldStart(c.text, c.n, c.sep), c.start);
        EXPECT_EQ(FieldPos(c.text, c.n, c.sep), c.pos);
    }
}

// A trailing separator adds no field, so "a,b," counts 2, but "," alone counts 1 and ",," counts
// 2. In blank mode, leading, trailing and repeated spaces or tabs add no field.
TEST(TextFields, CountFields) {
    const struct {
        std::string text;
        char sep;
        int32_t count;
    } cases[] = {
        {"", ',', 0},
        {"a", ',', 1},
        {"a,b", ',', 2},
        {"a,b,", ',', 2},
        {",", ',', 1},
        {",,", ',', 2},
        {"a  b", ' ', 2},
        {" a\tb ", ' ', 2},
        {"a\nb", ' ', 1},  // CR and LF do
                           // not separate
                           // words here
        {"   ", ' ', 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CountFields(c.text, c.sep), c.count) << "[" << c.text << "]";
    }
}

// Single or double quotes are stripped from a token and allow spaces inside it. Only one space
// after the token is consumed, so "\"quoted\"  more" leaves " more". An unclosed quote falls back
// to splitting at the first space, and the token keeps its quote.
TEST(TextFields, TakeTokenSplitsACommandLine) {
    const struct {
        std::string in, token, rest;
    } cases[] = {
        {"'two words' next", "two words", "next"},
        {"\"quoted\"  more", "quoted", " more"},
        {"'never closed here", "'never", "closed here"},
        {"plain rest of it", "plain", "rest of it"},
        {"single", "single", ""},
        {"", "", ""},
        {"'' x", "", "x"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        EXPECT_EQ(TakeToken(text), c.token) << c.in;
        EXPECT_EQ(text, c.rest) << c.in;
    }
    // TakeUntil removes the text up to and including the first separator; with no separator it
    // takes everything and empties the text.
    std::string text = "a=b=c";
    EXPECT_EQ(TakeUntil(text, '='), "a");
    EXPECT_EQ(text, "b=c");
    EXPECT_EQ(TakeUntil(text, ';'), "b=c");
    EXPECT_EQ(text, "");
}

TEST(TextFields, ExtractCsvField) {
    // Field 2 is quoted: its doubled quotes collapse to one, and the comma inside stays part of
    // the field.
    const std::string line = "first,\"say \"\"hi\"\", then go\",,last";
    EXPECT_EQ(ExtractCsvField(line, 1, ','), "first");
    EXPECT_EQ(ExtractCsvField(line, 2, ','), "say \"hi\", then go");
    EXPECT_EQ(ExtractCsvField(line, 3, ','), "");
    EXPECT_EQ(ExtractCsvField(line, 4, ','), "last");
    EXPECT_EQ(ExtractCsvField(line, 5, ','), "");
    EXPECT_EQ(ExtractCsvField(line, 0, ','), "");
    EXPECT_EQ(ExtractCsvField("a\t\"b\tc\"", 2, '\t'), "b\tc");
    // An unclosed quote runs to the end of the line and keeps its quote.
    EXPECT_EQ(ExtractCsvField("x,\"open, never", 2, ','), "\"open, never");
}

TEST(TextMisc, SmallRoutines) {
    EXPECT_EQ(TextAfterLast("/usr/lib/file.txt", '/'), "file.txt");
    EXPECT_EQ(TextAfterLast("nofolder", '/'), "nofolder");
    // The result is capped at 255 characters, so the 300 'q's come back as 255.
    EXPECT_EQ(TextAfterLast("x/" + std::string(300, 'q'), '/'), std::string(255, 'q'));
    // Quotes are removed only when the same quote character both opens and closes a text at least
    // two characters long.
    EXPECT_EQ(StripQuotes("'abc'"), "abc");
    EXPECT_EQ(StripQuotes("\"abc'"), "\"abc'");
    EXPECT_EQ(StripQuotes("\""), "\"");
    EXPECT_EQ(StripQuotes("''"), "");
    // LastPos takes the search text first and returns the 1-based start of its last occurrence, 4
    // here. An empty or absent search text gives 0.
    EXPECT_EQ(LastPos("ab", "abcab"), 4);
    EXPECT_EQ(LastPos("", "abc"), 0);
    EXPECT_EQ(LastPos("x", "abc"), 0);
    EXPECT_EQ(CountChar("a.b.c", '.'), 2);
    EXPECT_EQ(RepeatChar('-', 3), "---");
    EXPECT_EQ(RepeatChar('-', 0), "");
    EXPECT_EQ(ZeroPad("7", 3), "007");
    // ZeroPad only adds zeros and never shortens a longer text.
    EXPECT_EQ(ZeroPad("1234", 3), "1234");
    EXPECT_TRUE(ContainsCharOf("a;b", MakeCharSet(";|")));
    EXPECT_FALSE(ContainsCharOf("ab", MakeCharSet(";|")));
    // A byte above 0x7F is matched as well.
    EXPECT_TRUE(ContainsCharOf(std::string(1, '\xE9'), MakeCharSet("\xE9")));
}

// The tag is matched without regard to case, as "Name" with "</name>" shows. Text without an
// opening tag followed later by a closing one yields "".
TEST(TextMisc, ExtractTagValue) {
    const struct {
        std::string text, tag, value;
    } cases[] = {
        {"<r><Name>Ab C</name></r>", "name", "Ab C"},
        {"<NAME></NAME>", "name", ""},
        {"</x>before<x>after", "x", ""},  // the closing tag lies before the value
        {"<x>no close", "x", ""},
        {"no tags", "x", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ExtractTagValue(c.text, c.tag), c.value) << c.text;
}

// With wholeWord set, "concat cats" gives 0 because "cat" sits inside both words. In "a concat.
// The cat." the first match is skipped and the second is found at 15, where '.' ends the word.
// Each case also runs through FindTextW on the UTF-16 form, which must give the same position.
TEST(TextSearch, FindText) {
    const struct {
        std::string text, search;
        bool caseSensitive, wholeWord;
        int32_t pos;
    } cases[] = {
        {"concat cats", "cat", true, true, 0}, {"a concat. The cat.", "cat", true, true, 15},
        {"THE CAT.", "cat", false, true, 5},   {"THE CAT.", "cat", true, false, 0},
        {"concat", "cat", true, false, 4},     {"cat", "cat", true, true, 1},
        {"abc", "", false, false, 0},          {"ab", "abc", false, false, 0},
        {"x_cat_y", "cat", true, true, 3},  // '_' is no word character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FindText(c.text, c.search, c.caseSensitive, c.wholeWord), c.pos)
            << c.text << " / " << c.search;
        EXPECT_EQ(
            FindTextW(ToUnicodeText(c.text), ToUnicodeText(c.search), c.caseSensitive, c.wholeWord),
            c.pos)
            << c.text << " / " << c.search;
    }
    // Only ASCII letters fold and count as word characters.
    EXPECT_EQ(FindTextW(u"\u00E9cat", u"cat", true, true), 2);
    // The search's 0xA9 bytes do not match the text's 0x89 bytes, and case folding leaves them
    // alone, so nothing is found.
    EXPECT_EQ(FindText("\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", false, false), 0);
}

// The boolean argument of ReplaceText is case sensitivity: with false all three spellings of "ab"
// are replaced, with true only the exact one. An empty search text leaves the input unchanged in
// ReplaceText, ReplaceCore and ReplaceWord. ReplaceCore takes flags combined with |. With
// whole-word matching off, ReplaceWord also replaces the "cat" inside "concat".
TEST(TextSearch, Replace) {
    const struct {
        std::string out, expected;
    } cases[] = {
        {ReplaceText("ab", "X", "Ab ab AB", false), "X X X"},
        {ReplaceText("ab", "X", "Ab ab AB", true), "Ab X AB"},
        {ReplaceText("a", "b", "Aaa", false), "bbb"},
        {ReplaceText("a", "b", "Aaa", true), "Abb"},
        {ReplaceText("", "b", "aaa", true), "aaa"},
        {ReplaceText("aa", "a", "aaaa", true), "aa"},  // matches never overlap
        {ReplaceFirst("ab", "X", "abab"), "Xab"},
        {ReplaceFirst("ab", "long", "xabab"), "xlongab"},
        {ReplaceCore("aXa", "x", "yy", kReplaceAll | kReplaceIgnoreCase), "ayya"},
        {ReplaceCore("aXa", "x", "yy", kReplaceAll), "aXa"},
        {ReplaceCore("abc", "", "y", kReplaceAll), "abc"},
        {ReplaceWord("cat", "dog", "cat concat cat.", true, true), "dog concat dog."},
        {ReplaceWord("CAT", "dog", "cat concat", false, false), "dog condog"},
        {ReplaceWord("", "dog", "cat", false, false), "cat"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, c.expected);
}

TEST(TextEscapes, Percent) {
    // The cases show letters, digits and ':' passing through, while other bytes become '%' plus
    // two upper-case hex digits, such as %2F for '/'. With true every byte is encoded, letters
    // included.
    EXPECT_EQ(PercentEncode("ab:Z09", false), "ab:Z09");
    EXPECT_EQ(PercentEncode("a b\xE9/", false), "a%20b%E9%2F");
    EXPECT_EQ(PercentEncode("aZ", true), "%61%5A");
    EXPECT_EQ(PercentEncode("", true), "");
    const struct {
        std::string in, out;
    } decode[] = {
        {"a%20b%E9%2f", "a b\xE9/"},
        {"%zz", std::string(1, static_cast<char>((35 * 16 + 35) & 0xFF))},
        {"%2", "%2"},
        {"%", "%"},
        {"%2-", "%2-"},
        {"%%41", "%A"},
    };
    // A '%' followed by two letters or digits is decoded using HexDigitValue, so "%zz" gives
    // (35*16+35) & 0xFF; otherwise the '%' stays as text. In "%%41" the first '%' stays and the
    // next one decodes 0x41 to 'A'.
    for (const auto& c : decode) EXPECT_EQ(PercentDecode(c.in), c.out) << c.in;
    // Every single byte must survive encoding and decoding in both modes.
    for (int b = 0; b < 256; ++b) {
        const std::string one(1, static_cast<char>(b));
        ASSERT_EQ(PercentDecode(PercentEncode(one, false)), one) << b;
        ASSERT_EQ(PercentDecode(PercentEncode(one, true)), one) << b;
    }
}

TEST(TextNumbers, HexAndBase) {
    // Letters continue past 'F' up to 'Z' as 35, in either case, and any other character gives 0.
    EXPECT_EQ(HexDigitValue('7'), 7);
    EXPECT_EQ(HexDigitValue('b'), 11);
    EXPECT_EQ(HexDigitValue('Z'), 35);
    EXPECT_EQ(HexDigitValue('#'), 0);
    EXPECT_EQ(ByteToHex(0xAF), "AF");
    EXPECT_EQ(ByteToHex(0x05), "05");
    // Bases 2 to 36 are accepted, and any other base yields "". Negative values get a '-' before
    // the magnitude, including the minimum int64, whose magnitude does not fit in int64.
    const struct {
        int64_t value;
        uint8_t base;
        std::string text;
    } cases[] = {
        {-5, 2, "-101"},
        {0, 2, "0"},
        {255, 16, "FF"},
        {35, 36, "Z"},
        {std::numeric_limits<int64_t>::max(), 16, "7FFFFFFFFFFFFFFF"},
        {std::numeric_limits<int64_t>::min(), 16, "-8000000000000000"},
        {std::numeric_limits<int64_t>::min(), 2, "-1" + std::string(63, '0')},
        {10, 1, ""},
        {10, 37, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(IntToBase(c.value, c.base), c.text) << c.value;
}

// A literal is binary digits followed by an upper-case 'B'. 64 digits fill all 64 bits, so 64 ones
// read as -1, while a 65th digit fails. On failure the output keeps its preset 12345.
TEST(TextNumbers, ParseBinaryLiteral) {
    const struct {
        std::string text;
        bool ok;
        int64_t value;
    } cases[] = {
        {"1010B", true, 10},
        {"0B", true, 0},
        {"1010b", false, 0},
        {"B", false, 0},
        {"1020B", false, 0},
        {"", false, 0},
        {std::string(64, '1') + "B", true, -1},
        {"1" + std::string(64, '0') + "B", false, 0},  // 65 digits do not fit
    };
    for (const auto& c : cases) {
        int64_t v = 12345;
        EXPECT_EQ(ParseBinaryLiteral(c.text, v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 12345) << c.text;
    }
}

TEST(TextUnicode, Utf8AndUtf16) {
    // The input has one-, two-, three- and four-byte UTF-8 sequences, and the four-byte one
    // becomes a surrogate pair.
    EXPECT_EQ(ToUnicodeText("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), u"a\u00E9\u20AC\U0001F600");
    // Broken input never throws: each bad byte becomes U+FFFD.
    EXPECT_EQ(ToUnicodeText("\xC3"), u"\uFFFD");
    EXPECT_EQ(ToUnicodeText("\xE9x"), u"\uFFFDx");
    EXPECT_EQ(ToUnicodeText("\xC0\x80"), u"\uFFFD\uFFFD");            // overlong
    EXPECT_EQ(ToUnicodeText("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // a surrogate
    EXPECT_EQ(FromUnicodeText(u"a\u00E9\u20AC\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    // A lone surrogate has no UTF-8 form, so it becomes the encoding of U+FFFD.
    EXPECT_EQ(FromUnicodeText(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(TextCaseAndNumbers, LocaleFree) {
    // Only ASCII letters change case, so 0xC9 and 0xE9 stay as they are. Trim also removes control
    // bytes such as \x01.
    EXPECT_EQ(AsciiLower("AbC\xC9"), "abc\xC9");
    EXPECT_EQ(AsciiUpper("aBc\xE9"), "ABC\xE9");
    EXPECT_TRUE(SameTextAscii("Hello", "hELLO"));
    EXPECT_FALSE(SameTextAscii("Hello", "Hell"));
    EXPECT_EQ(Trim(" \t\r x y\n\x01"), "x y");
    EXPECT_EQ(TrimLeft("  x "), "x ");
    EXPECT_EQ(TrimRight("  x "), "  x");
    // The cases accept one optional sign followed by decimal digits. Spaces, a second sign, a hex
    // prefix and 9223372036854775808, one past the int64 maximum, all fail.
    const struct {
        std::string text;
        bool ok;
        int64_t value;
    } ints[] = {
        {"42", true, 42},  {"+42", true, 42},  {"-42", true, -42},
        {"", false, 0},    {"4 2", false, 0},  {" 42", false, 0},
        {"+-1", false, 0}, {"0x10", false, 0}, {"9223372036854775808", false, 0},
    };
    for (const auto& c : ints) {
        int64_t v = 0;
        EXPECT_EQ(TryStrToInt64(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
    int32_t v32 = 0;
    // 2147483648 is one past the int32 maximum.
    EXPECT_FALSE(TryStrToInt32("2147483648", v32));
    EXPECT_EQ(StrToIntDef("x", -7), -7);
    // A comma as decimal mark, inf, nan and an exponent beyond the double range are all rejected.
    const struct {
        std::string text;
        bool ok;
        double value;
    } floats[] = {
        {"2.5", true, 2.5}, {"+1e3", true, 1000}, {"-0.25", true, -0.25}, {"2,5", false, 0},
        {"inf", false, 0},  {"nan", false, 0},    {"1e999", false, 0},    {"", false, 0},
    };
    for (const auto& c : floats) {
        double v = 0;
        EXPECT_EQ(TryStrToFloat(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(v, c.value);
        }
    }
}

}  // namespace
}  // namespace jov
