/*
 * Checks the file search and comparison functions and the handler that selects one of them by
 * mode. These are byte search, text search with case and whole-word options, search in UTF-8,
 * UTF-16 and UTF-32 files, finding one file inside another, and content comparison. Random inputs
 * are compared with std::string::find, grep and cmp. Occurrences are placed around the point where
 * reading moves to the next piece of the file. Encode writes each UTF-16 test text in the encoding
 * under test, so the search must decode it back.
 */
#include "requests/host/file_compare.h"
#include "requests/registry.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "base/message_codec.h"
#include "base/text_utils.h"
#include "requests/host/file_checks.h"
#include "support/file_test_util.h"

namespace jov {
namespace {

using jovtest::Quote;
using jovtest::ScratchDir;
using jovtest::ShellText;

// The bytes of a UTF-16 text in an encoding.
std::string Encode(std::u16string_view text, TTextEncoding enc) {
    // UTF-8 is passed to FromUnicodeText. The other encodings write each UTF-16 unit as two bytes
    // in the chosen order, or for UTF-32 join a high surrogate with the next unit first: D83D
    // followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    std::string out;
    if (enc == teUTF8) return FromUnicodeText(text);
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (enc == teUTF32le || enc == teUTF32be) {
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
                c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
            }
            const char b[4] = {char(c), char(c >> 8), char(c >> 16), char(c >> 24)};
            // Big-endian UTF-32 writes the same four bytes in reverse order.
            out += enc == teUTF32le ? std::string(b, 4) : std::string{b[3], b[2], b[1], b[0]};
        } else {
            const char lo = char(c), hi = char(c >> 8);
            out += enc == teUTF16le ? std::string{lo, hi} : std::string{hi, lo};
        }
    }
    return out;
}

TEST(FindBytesTest, AgreesWithStringFind) {
    std::mt19937 rng(5);
    for (int round = 0; round < 3000; ++round) {
        // A small alphabet makes partial matches (first and last byte alike) frequent.
        std::string hay(rng() % 200, 'a'), needle(1 + rng() % 20, 'a');
        // The alphabet includes a NUL and 0xFF byte, so embedded zeros and byte signedness are
        // covered.
        for (char& c : hay) c = "abcA\0\xFF"[rng() % 6];
        // On odd rounds the needle uses only the first two letters, which makes near matches even
        // more frequent.
        for (char& c : needle) c = "abcA\0\xFF"[rng() % (round % 2 ? 2 : 6)];
        // In about a third of the rounds the needle is copied into the haystack, so matches are
        // not rare.
        if (rng() % 3 == 0 && hay.size() > needle.size()) {
            hay.replace(rng() % (hay.size() - needle.size()), needle.size(), needle);
        }
        ASSERT_EQ(FindBytes(hay, needle), hay.find(needle)) << round;
    }
    // An empty needle finds nothing, whereas std::string::find would return 0 for it.
    EXPECT_EQ(FindBytes("abc", ""), std::string_view::npos);
    EXPECT_EQ(FindBytes("", "a"), std::string_view::npos);
}

class CompareTest : public ::testing::Test {
protected:
    ScratchDir dir_;
};

TEST_F(CompareTest, TextSearchCaseAndWholeWord) {
    struct Case {
        const char* content;
        const char* text;
        bool caseSensitive;
        bool wholeWord;
        int64_t result;
    } cases[] = {
        {"an error here", "ERROR", false, false, 3},
        {"an error here", "ERROR", true, false, -1},
        {"errors only", "ERROR", false, true, -1},
        {"errors then\nerror: disk", "ERROR", false, true, 12},
        {"error", "error", true, true, 0},
        {"xerror error", "error", true, true, 7},
        {"at the end error", "error", true, true, 11},
        {"error_x", "error", true, true, 0},  // only letters and digits are word characters
        {"err", "error", false, false, -1},
        {"anything", "", false, false, -1},
    };
    for (const Case& c : cases) {
        const std::string f = dir_.Write("t.txt", c.content);
        EXPECT_EQ(FileContainsText(f, c.text, c.caseSensitive, c.wholeWord), c.result)
            << c.content << " / " << c.text;
    }
}

TEST_F(CompareTest, TextAcrossPieceBoundaries) {
    // Around the first piece's end an occurrence may straddle it, and a whole word's next
    // byte may lie in the next piece.
    for (size_t at = 65528; at <= 65548; ++at) {
        // The loop puts the occurrence from 8 bytes before to 12 bytes after offset 65536, so it
        // lies inside, across or after that point.
        std::string content(70000, '.');
        content.replace(at, 5, "wordy");
        // The first word is followed by 'y', so the whole-word search for WORD can only match this
        // second one, 20 bytes later.
        content.replace(at + 20, 5, "word ");
        const std::string f = dir_.Write("b.txt", content);
        EXPECT_EQ(FileContainsText(f, "wordy", true, false), int64_t(at));
        EXPECT_EQ(FileContainsText(f, "WORD", false, true), int64_t(at + 20)) << at;
    }
}

TEST_F(CompareTest, TextSearchAgreesWithGrep) {
    std::mt19937 rng(7);
    const char* words[] = {"alpha", "beta", "Gamma", "delta", "EPS", "zeta42", "eta", "theta"};
    // Random words fill about 300000 bytes, with mostly spaces and some line breaks between them,
    // and end with a unique tail so that the last bytes are searched too.
    std::string content;
    while (content.size() < 300000) {
        content += words[rng() % 8];
        content += rng() % 9 ? ' ' : '\n';
    }
    content += "unique-tail";
    const std::string f = dir_.Write("g.txt", content);
    for (const char* text :
         {"alpha beta", "gamma", "Gamma delta", "eps\neta", "zeta42 zeta42 zeta42", "unique-tail",
          "missing", "theta theta theta theta"}) {
        for (bool cs : {true, false}) {
            // grep matches within lines; these texts hold no line break except one, which
            // grep reads as two patterns, so only those two agree by construction.
            if (std::string(text).find('\n') != std::string::npos) continue;
            // -F matches a fixed string, and -i makes grep ignore case to match cs == false; a
            // result of 0 or more counts as found.
            const std::string grep =
                ShellText(std::string("grep -q -F ") + (cs ? "" : "-i ") + "-e " + Quote(text) + " " +
                      Quote(f) + " && echo yes || echo no");
            EXPECT_EQ(FileContainsText(f, text, cs, false) >= 0, grep == "yes") << text << cs;
        }
    }
}

TEST_F(CompareTest, EncodedSearchInEveryEncoding) {
    const std::u16string body = u"Zeile 1: ein naïve Wert, ÉTÉ 😀x\nfin";
    for (TTextEncoding enc : {teUTF8, teUTF16le, teUTF16be, teUTF32le, teUTF32be}) {
        const std::string f = dir_.Write("e.txt", Encode(body, enc));
        EXPECT_GE(FileContainsTextEnc(f, u"naïve", true, true, enc), 0) << int(enc);
        // "na" is followed by ï, so the whole-word check fails, which shows that non-ASCII letters
        // count as word characters.
        EXPECT_EQ(FileContainsTextEnc(f, u"na", true, true, enc), -1) << int(enc);
        // "été" matches "ÉTÉ" only without case sensitivity, so case folding covers accented
        // letters, and in the next checks also text next to a character outside the BMP.
        EXPECT_GE(FileContainsTextEnc(f, u"été", false, false, enc), 0) << int(enc);
        EXPECT_EQ(FileContainsTextEnc(f, u"été", true, false, enc), -1) << int(enc);
        EXPECT_GE(FileContainsTextEnc(f, u"😀X", false, false, enc), 0) << int(enc);
        // In the body, "Wert" is followed by a comma, not a space.
        EXPECT_EQ(FileContainsTextEnc(f, u"Wert ", true, false, enc), -1) << int(enc);
    }
    const std::string f = dir_.Write("e.txt", "x");
    // The values 0 and 6 cast to the enum are rejected with a runtime_error carrying this exact
    // message.
    for (int bad : {0, 6}) {
        try {
            FileContainsTextEnc(f, u"x", true, false, static_cast<TTextEncoding>(bad));
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid text encoding mode");
        }
    }
}

TEST_F(CompareTest, EncodedPieceBoundaries) {
    // UTF-16 big-endian: the text straddles the end of the first piece of units.
    for (size_t at = 32764; at <= 32780; ++at) {
        std::u16string text(33000, u'-');
        text.replace(at, 5, u"Träum");
        const std::string f = dir_.Write("u.txt", Encode(text, teUTF16be));
        EXPECT_EQ(FileContainsTextEnc(f, u"TRÄUM", false, true, teUTF16be), int64_t(at)) << at;
    }
    // UTF-8 with two-, three- and four-byte characters cut by every piece boundary.
    std::u16string text;
    while (text.size() < 200000) text += u"é€😀a";
    text += u" Ende";
    const std::string f = dir_.Write("m.txt", Encode(text, teUTF8));
    // The offset is counted in UTF-16 units of the decoded text, and the emoji counts as two of
    // them, so "Ende" starts at text.size() - 4 rather than at its byte position.
    EXPECT_EQ(FileContainsTextEnc(f, u"Ende", true, true, teUTF8), int64_t(text.size() - 4));
}

TEST_F(CompareTest, InvalidUtf8IsReported) {
    // 0xC3 starts a two-byte sequence, but 0x28 cannot continue one, so the search fails with an
    // error rather than going on to find "more".
    const std::string f = dir_.Write("bad.txt", "valid text \xC3\x28 more");
    try {
        FileContainsTextEnc(f, u"more", true, false, teUTF8);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid UTF-8 encoding");
    }
}

TEST_F(CompareTest, FileInsideFile) {
    const std::string big =
        dir_.Write("big.txt", std::string(100000, 'a') + "needle-block" + std::string(100, 'b'));
    // The match is reported at byte offset 100000, and the comparison is case-sensitive, so
    // "Needle-block" is not found. An empty second file finds nothing.
    EXPECT_EQ(FileContainsFile(big, dir_.Write("n.txt", "needle-block")), 100000);
    EXPECT_EQ(FileContainsFile(big, dir_.Write("m.txt", "Needle-block")), -1);
    EXPECT_EQ(FileContainsFile(big, dir_.Write("e.txt", "")), -1);
    const std::string huge = dir_.Write("huge", std::string(9u << 20, 'h'));
    try {
        FileContainsFile(big, huge);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The size of the second file cannot exceed 8Mb");
    }
    // Exactly 8 MiB is allowed.
    const std::string eight = dir_.Write("eight", std::string(8u << 20, 'h'));
    // A file of exactly 8 MiB is accepted as the second file and is found at offset 0 of the 9 MiB
    // file of the same byte.
    EXPECT_EQ(FileContainsFile(huge, eight), 0);
}

// Peak resident memory of this process in KiB.
long PeakKiB() {
    // The VmHWM line gives the peak resident size in kB; -1 means the figure is not available.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

TEST_F(CompareTest, FileInsideFileHoldsOnlyAsMuchAsTheSecondFile) {
    const std::string big = dir_.Write("big.txt", std::string(1000, 'a') + "needle");
    const std::string small = dir_.Write("n.txt", "needle");
    // Measured in a child, whose peak can be reset without disturbing this process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Free heap pages that earlier tests left resident would hide a new large buffer.
        ::malloc_trim(0);
        // Writing 5 to clear_refs resets the peak figure, so "before" is measured from this point.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = PeakKiB();
        if (before < 0) ::_exit(254);
        const int64_t at = FileContainsFile(big, small);
        // The difference in KiB is turned into whole MiB. The exit code then carries it, capped at
        // 200, while 253 reports a wrong offset and 254 a missing figure.
        const long grown = (PeakKiB() - before) / 1024;
        ::_exit(at != 1000 ? 253 : static_cast<int>(std::min(grown, 200L)));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 254) GTEST_SKIP() << "no peak memory figure here";
    ASSERT_NE(WEXITSTATUS(status), 253);
    // Less than 2 MiB of growth for a 6-byte second file shows that no buffer sized to the 8 MiB
    // limit is set aside.
    EXPECT_LT(WEXITSTATUS(status), 2) << "MiB grown for a 6-byte second file";
}

TEST_F(CompareTest, ContentsAgreeWithCmp) {
    std::string base(300000, 0);
    std::mt19937 rng(3);
    // 300000 random bytes; the changed copy flips one bit at offset 250000, and the other cases
    // are prefixes of 20480 and 100 bytes and an empty file.
    for (char& c : base) c = static_cast<char>(rng());
    const std::string a = dir_.Write("a", base);
    std::string changed = base;
    changed[250000] ^= 1;
    struct Case {
        std::string other;
    } cases[] = {{base}, {changed}, {base.substr(0, 20480)}, {base.substr(0, 100)}, {""}};
    for (const Case& c : cases) {
        const std::string b = dir_.Write("b", c.other);
        const std::string cmp = ShellText("cmp " + Quote(a) + " " + Quote(b) + " 2>&1");
        // A prefix compares equal (cmp reports an end of file there); sizes are compared apart.
        const bool cmpSame = cmp.empty() || cmp.find("EOF") != std::string::npos;
        EXPECT_EQ(CompareFileContents(a, b), cmpSame) << cmp;
        // Both argument orders are checked, so a prefix is equal to the longer file in either
        // order.
        EXPECT_EQ(CompareFileContents(b, a), cmpSame) << cmp;
    }
}

struct HandlerCase {
    std::string params;
    std::string reply;
};

TEST_F(CompareTest, HandlerRepliesInEveryMode) {
    const std::string a = dir_.Write("a.txt", "first line\nan Error: disk\n");
    const std::string longer = dir_.Write("longer.txt", "first line\nan Error: disk\nmore\n");
    const std::string other = dir_.Write("o.txt", "first lime\nan Error: disk\n");
    const std::string part = dir_.Write("p.txt", "Error: d");
    const std::string w = dir_.Write("w.txt", Encode(u"Grüße an Ève", teUTF16le));
    jovtest::SetModTime(a, 1000000);
    jovtest::SetModTime(longer, 1000000);
    jovtest::SetModTime(other, 2000000);
    const std::string missing = dir_.Path("missing.txt");
    const std::string hex = UnicodeToHex(u"ève");
    const HandlerCase cases[] = {
        {"1\n" + a + "\n" + longer + "\n0\n0\n1", "200\n1\n" + a + "\n" + longer},
        {"1\n" + a + "\n" + longer + "\n0\n1\n1", "200\n0\n" + a + "\n" + longer},
        {"1\n" + a + "\n" + longer + "\n1\n0\n0", "200\n1\n" + a + "\n" + longer},
        {"1\n" + a + "\n" + other + "\n1\n0\n0", "200\n0\n" + a + "\n" + other},
        {"1\n" + a + "\n" + other + "\n0\n1\n1", "200\n0\n" + a + "\n" + other},
        {"2\n" + a + "\n" + part, "200\n1\n" + a + "\n" + part},
        {"2\n" + part + "\n" + a, "200\n0\n" + part + "\n" + a},
        {"3\n" + a + "\nERROR\n0\n1", "200\n1\n" + a + "\n"},
        {"3\n" + a + "\nERROR\n1\n1", "200\n0\n" + a + "\n"},
        {"3\n" + a + "\nErr\n1\n1", "200\n0\n" + a + "\n"},
        {"4\n" + w + "\n" + hex + "\n0\n1\n2", "200\n1\n" + w + "\n"},
        {"4\n" + w + "\n" + hex + "\n1\n1\n2", "200\n0\n" + w + "\n"},
        {"4\n" + w + "\n" + hex + "\n0\n0\n0", "301\nInvalid text encoding mode"},
        {"4\n" + w + "\n" + hex + "\n0\n0\nx", "301\n\"x\" is an invalid integer"},
        {"4\n" + a + "\n" + UnicodeToHex(u"x") + "\n0\n0\n1", "200\n0\n" + a + "\n"},
        {"2\n" + a + "\n" + dir_.Write("huge", std::string(9u << 20, 'h')),
         "301\nThe size of the second file cannot exceed 8Mb"},
        {"5\n" + a, "501\nWrong parameter"},
        {"\n" + a, "501\nWrong parameter"},
    };
    for (const HandlerCase& c : cases) {
        TTestHostRec rec;
        std::string reply;
        HandleTestFileCompare(reply, c.params, rec);
        EXPECT_EQ(reply, c.reply) << c.params;
        EXPECT_FALSE(rec.Host.empty());
        // Host is filled in whether the comparison succeeds or fails, and Alive stays false in
        // every case.
        EXPECT_FALSE(rec.Alive);
    }
}

TEST_F(CompareTest, HandlerMissingFilesLeaveTheRecordAlone) {
    const std::string a = dir_.Write("a.txt", "x");
    const std::string missing = dir_.Path("missing.txt");
    // Each mode reports a missing file, or a folder given as a file, as "File doesn`t exist"
    // before it fills in the record, so Host and HostIP stay empty.
    for (const std::string& params :
         {"1\n" + a + "\n" + missing + "\n0\n0\n1", "2\n" + missing + "\n" + a,
          "3\n" + missing + "\nx\n0\n0", "4\n" + missing + "\n0078\n0\n0\n1",
          "1\n" + dir_.Root() + "\n" + a + "\n0\n0\n1"}) {
        TTestHostRec rec;
        std::string reply;
        HandleTestFileCompare(reply, params, rec);
        EXPECT_EQ(reply, "301\nFile doesn`t exist") << params;
        EXPECT_TRUE(rec.Host.empty());
        EXPECT_EQ(rec.HostIP, 0u);
    }
    // With the compare switch off, the handler answers only the gate's text.
    jovtest::SwitchOff off(TestSwitch::CompareFiles);
    TTestHostRec rec;
    std::string reply;
    ASSERT_TRUE(RunTestHandler("TEST-FileCompare", reply, "3\n" + a + "\nx\n0\n0", rec));
    EXPECT_EQ(reply, "600\ntest is not allowed");
}

TEST_F(CompareTest, HandlerExpandsMacrosPerFile) {
    dir_.Write("d1/only.txt", "same content");
    dir_.Write("d2/only.txt", "same content");
    TTestHostRec rec;
    std::string reply;
    const std::string p1 = dir_.Path("d1/%newestfile%"), p2 = dir_.Path("d2/%NewestFile%");
    // The macro flags come after several empty lines, at a position that depends on the mode. Each
    // path is expanded inside its own folder, and the reply names the files that were actually
    // compared.
    HandleTestFileCompare(reply, "1\n" + p1 + "\n" + p2 + "\n0\n1\n1\n\n\n\n\n\n1\n1", rec);
    EXPECT_EQ(reply, "200\n1\n" + dir_.Path("d1/only.txt") + "\n" + dir_.Path("d2/only.txt"));
    HandleTestFileCompare(reply, "3\n" + p1 + "\ncontent\n1\n1\n\n\n\n\n\n1", rec);
    EXPECT_EQ(reply, "200\n1\n" + dir_.Path("d1/only.txt") + "\n");
}

}  // namespace
}  // namespace jov
