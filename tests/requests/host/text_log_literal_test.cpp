#include "requests/host/text_log_literal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/text_utils.h"

namespace jov {
namespace {

TTextLogFilter MakeFilter(std::string text, uint8_t mode, bool caseSensitive = true) {
    TTextLogFilter f;
    f.FilterText = std::move(text);
    f.SearchMode = mode;
    f.CaseSensitive = caseSensitive;
    return f;
}

TEST(TextLogLiteral, WhichTextAFilterNeeds) {
    constexpr const char* kNone = nullptr;
    struct Case {
        const char* filter;
        uint8_t mode;
        bool caseSensitive;
        const char* literal;  // kNone: the filter needs no one text
        bool literalCaseSensitive;
    } cases[] = {
        // Plain text is its own literal, empty or not.
        {"ERROR", 0, true, "ERROR", true},
        {"error", 0, false, "error", false},
        {"", 0, true, "", true},
        // Boolean filters: only terms joined by "and" at the top level count.
        {"'ERROR' and not 'host07'", 1, true, "ERROR", true},
        {"not 'host07' and 'ERROR'", 1, true, kNone, true},  // not covers the whole rest
        {"'timeout' or 'retry'", 1, true, kNone, true},
        {"'timeout' xor 'retry'", 1, true, kNone, true},
        {"not 'debug'", 1, true, kNone, true},
        {"not ('disk' and 'full')", 1, true, kNone, true},
        {"'a' and ('bbb' or 'cc')", 1, true, "a", true},
        {"(('deep' and 'er')) and not ('x' or 'yyyyyy')", 1, true, "deep", true},
        {"('alpha' and 'beta') or 'gamma'", 1, true, kNone, true},
        {"'WARNING' and 'disk'", 1, false, "WARNING", false},
        {"'' and 'x'", 1, true, "x", true},
        {"and 'x'", 1, true, kNone, true},  // fails on every line
        {"'unclosed", 1, true, kNone, true},
        // Conditions search and compare case-sensitively whatever the flag says.
        {"'%data%' getword 5 == 'ERROR'", 2, false, "ERROR", true},
        {"'FAILED' == '%data%' endword 1", 2, true, "FAILED", true},
        {"'%data%' == 'exact line'", 2, true, "exact line", true},
        {"'disk' in '%data%' and not 'ok' in '%data%'", 2, true, "disk", true},
        {"('a' in '%data%' and 'bcd' in '%data%') and '%data%' getword 1 + 0 > 3", 2, true, "bcd",
         true},
        {"'%data%' getlinewith 'k' == 'key=1'", 2, true, "key=1", true},
        {"'%data%' gettagval 'b' == 'v'", 2, true, "v", true},
        {"'ERR' in '%data%' or 'WARN' in '%data%'", 2, true, kNone, true},
        {"not 'ERR' in '%data%'", 2, true, kNone, true},
        // A number, or an address, compares as a number: '5' equals 5.0.
        {"'%data%' getword 3 == 5", 2, true, kNone, true},
        {"'%data%' getword 3 == '10.0.0.1'", 2, true, kNone, true},
        // Parts that are no substring of the line, or no equality.
        {"'%data%' csvfield 2 == 'a'", 2, true, kNone, true},
        {"'%data%' getnumber 1 == 'x'", 2, true, kNone, true},
        {"'%data%' getword 2 <> 'x'", 2, true, kNone, true},
        {"'%data%' in 'abc'", 2, true, kNone, true},
        {"'x' in 'x'", 2, true, kNone, true},
        {"'%data%' == ''", 2, true, kNone, true},
        // Two values left: no line passes, and none is passed over.
        {"'a' in '%data%' 5", 2, true, kNone, true},
    };
    for (const Case& c : cases) {
        const TFilterLiteral got = RequiredLiteral(MakeFilter(c.filter, c.mode, c.caseSensitive));
        SCOPED_TRACE(std::string(c.filter) + " (mode " + std::to_string(c.mode) + ")");
        if (c.literal == kNone) {
            EXPECT_FALSE(got.Found) << got.Text;
            continue;
        }
        ASSERT_TRUE(got.Found);
        EXPECT_EQ(got.Text, c.literal);
        EXPECT_EQ(got.CaseSensitive, c.literalCaseSensitive);
    }
}

// The searcher against a plain search, case folded where asked, at every alignment and
// with occurrences near both ends of the data.
TEST(TextLogLiteral, SearcherFindsWhatAPlainSearchFinds) {
    std::mt19937 rng(7);
    const std::string alphabet = "abAB eE\xc3\xa9\xe9\xc9rR0_";
    auto fold = [](char a, char b) { return AsciiLowerChar(a) == AsciiLowerChar(b); };
    for (int round = 0; round < 3000; ++round) {
        std::string hay(rng() % 150, ' ');
        for (char& c : hay) c = alphabet[rng() % alphabet.size()];
        std::string needle(1 + rng() % 5, ' ');
        for (char& c : needle) c = alphabet[rng() % alphabet.size()];
        if (rng() % 3 == 0 && !hay.empty()) {
            // Plant it, in mixed case, often at the very end.
            std::string planted = needle;
            for (char& c : planted) c = rng() % 2 ? AsciiUpperChar(c) : c;
            const size_t at = rng() % 2 ? hay.size() : rng() % hay.size();
            hay.insert(at, planted);
        }
        for (const bool caseSensitive : {true, false}) {
            const TLiteralSearcher searcher(needle, caseSensitive);
            const auto it =
                caseSensitive
                    ? std::search(hay.begin(), hay.end(), needle.begin(), needle.end())
                    : std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), fold);
            const auto want = static_cast<size_t>(it - hay.begin());
            ASSERT_EQ(searcher.Find(hay.data(), hay.size()), want)
                << "needle '" << needle << "' in '" << hay << "' case " << caseSensitive;
        }
    }
    // An empty text occurs nowhere; a text longer than the data neither.
    EXPECT_EQ(TLiteralSearcher("", true).Find("abc", 3), 3u);
    EXPECT_EQ(TLiteralSearcher("abcd", false).Find("abc", 3), 3u);
}

}  // namespace
}  // namespace jov
