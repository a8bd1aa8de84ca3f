#include "requests/host/text_log.h"
#include "requests/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "base/message_codec.h"
#include "base/text_utils.h"
#include "requests/host/text_log_literal.h"
#include "support/file_test_util.h"

namespace jov {
namespace {

using jovtest::Quote;
using jovtest::ScratchDir;
using jovtest::ShellText;

struct Filter {
    std::string Text;
    int Mode = 0;
    bool Case = false;
    bool Whole = false;
};

// The parameter lines of one text-log request.
struct LogRequest {
    explicit LogRequest(std::string path, int64_t position = 0, int64_t size = 0, int64_t time = 0)
        : Path(std::move(path)), Position(position), RememberedSize(size), RememberedTime(time) {}

    std::string Path;
    int64_t Position = 0, RememberedSize = 0, RememberedTime = 0;
    bool AllMatches = false;
    Filter First;
    bool UseSecond = false;
    Filter Second;
    bool Expand = false;
    std::string Encoding = "0";

    std::string Params() const {
        auto flag = [](bool b) { return std::string(b ? "1" : "0"); };
        auto filter = [&](const Filter& f) {
            return f.Text + "\n" + std::to_string(f.Mode) + "\n" + flag(f.Case) + "\n" +
                   flag(f.Whole) + "\n";
        };
        std::string p = Path + "\n" + std::to_string(Position) + "\n" +
                        std::to_string(RememberedSize) + "\n" + std::to_string(RememberedTime) +
                        "\n" + flag(AllMatches) + "\n" + filter(First) + flag(UseSecond) + "\n";
        if (UseSecond) p += filter(Second);
        p += "user\npass\n\n\n\n" + flag(Expand) + "\n" + Encoding;
        return p;
    }
};

struct LogReply {
    std::vector<std::string> Lines;
    const std::string& operator[](size_t i) const { return Lines.at(i - 1); }  // 1-based
};

LogReply Split(const std::string& reply) {
    LogReply r;
    size_t start = 0;
    for (;;) {
        const size_t lf = reply.find('\n', start);
        r.Lines.push_back(reply.substr(start, lf - start));
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    return r;
}

int64_t ModTimeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return static_cast<int64_t>(st.st_mtime);
}

class TextLogTest : public ::testing::Test {
protected:
    // Sends the request and, for a "200" reply, carries the returned state into it.
    LogReply Ask(LogRequest& req, bool unicode = false) {
        TTestHostRec rec;
        std::string reply;
        HandleTestTextLog(reply, req.Params(), rec, unicode);
        last_ = reply;
        LogReply r = Split(reply);
        if (r[1] == "200") {
            req.Position = std::stoll(r[5]);
            req.RememberedSize = std::stoll(r[6]);
            req.RememberedTime = std::stoll(r[7]);
        }
        return r;
    }

    ScratchDir dir_;
    std::string last_;
};

TEST_F(TextLogTest, FirstRequestPlacesThePositionAtTheEnd) {
    std::string content;
    while (content.size() < 1000) content += "an error line\n";
    content.resize(999);
    content += "\n";
    const std::string log = dir_.Write("app.log", content);
    LogRequest req(log);
    req.First.Text = "error";
    TTestHostRec rec;
    std::string reply;
    HandleTestTextLog(reply, req.Params(), rec, false);
    EXPECT_EQ(reply,
              "200\n0\n\n0\n999\n1000\n" + std::to_string(ModTimeOf(log)) + "\n1000\n0\n" + log);
    EXPECT_FALSE(rec.Host.empty());
}

TEST_F(TextLogTest, AppendedLinesOneMatchThenMoreAndAllMatches) {
    const std::string log = dir_.Write("app.log", std::string(999, 'x') + "\n");
    LogRequest req(log);
    req.First = {"ERROR", 0, false, false};
    Ask(req);

    dir_.Append("app.log", "info one\nerror two\ninfo three\n");
    LogReply r = Ask(req);
    // The line's counted bytes start at the LF left before it (1009), plus the match position.
    EXPECT_EQ(r[2], "1010");
    EXPECT_EQ(r[3], "error two");
    EXPECT_EQ(r[4], "0");
    EXPECT_EQ(r[5], "1030");
    EXPECT_EQ(r[6], "1030");
    EXPECT_EQ(r[8], "1030");
    EXPECT_EQ(r[9], "1");  // the reported line passed filter 1

    // Two matching lines: the first is reported with more pending and the remembered state
    // left alone; the next request reports the second.
    dir_.Append("app.log", "Error A\nok\nERROR B\nok\n");
    const int64_t rememberedBefore = req.RememberedSize;
    r = Ask(req);
    EXPECT_EQ(r[3], "Error A");
    EXPECT_EQ(r[4], "1");
    EXPECT_EQ(r[5], "1038");
    EXPECT_EQ(std::stoll(r[6]), rememberedBefore);
    EXPECT_EQ(r[8], "1052");
    r = Ask(req);
    EXPECT_EQ(r[2], std::to_string(1041 + 1));
    EXPECT_EQ(r[3], "ERROR B");
    EXPECT_EQ(r[4], "0");
    EXPECT_EQ(r[6], "1052");
    r = Ask(req);
    EXPECT_EQ(r[2], "0");

    // With all matches the last matching line is reported and the state moves to the end.
    dir_.Append("app.log", "error 1\nerror 2\nfine\n");
    req.AllMatches = true;
    r = Ask(req);
    EXPECT_EQ(r[3], "error 2");
    EXPECT_EQ(r[4], "0");
    EXPECT_EQ(r[6], "1073");
    EXPECT_EQ(r[5], "1073");
}

TEST_F(TextLogTest, FilterModesAndTheSecondFilter) {
    struct Case {
        Filter first;
        bool useSecond;
        Filter second;
        std::string lines;
        std::string reported;
        std::string byFirst;
    } cases[] = {
        {{"'%data%' getword 3 == 'FAILED'", 2},
         false,
         {},
         "job 1 OK\njob 2 FAILED now\n",
         "job 2 FAILED now",
         "1"},
        {{"'timeout' and not 'retry'", 1},
         false,
         {},
         "timeout, retry\nclean\ntimeout here\n",
         "timeout here",
         "1"},
        {{"'TIMEOUT' or 'x'", 1, true}, false, {}, "timeout\n", "", ""},
        {{"disk", 0, false, true}, false, {}, "disks\nthe disk: full\n", "the disk: full", "1"},
        {{"nothing", 0}, true, {"warn", 0}, "info\nwarn: low\n", "warn: low", "0"},
        // A log line is a value, never part of the expression.
        {{"'%data%' == 'x'", 2}, false, {}, "x' or '1' == '1\nx\n", "x", "1"},
    };
    for (const Case& c : cases) {
        const std::string log = dir_.Write("m.log", "start\n");
        LogRequest req(log);
        req.First = c.first;
        req.UseSecond = c.useSecond;
        req.Second = c.second;
        req.AllMatches = true;
        Ask(req);
        dir_.Append("m.log", c.lines);
        LogReply r = Ask(req);
        ASSERT_EQ(r[1], "200") << last_;
        EXPECT_EQ(r[3], c.reported) << c.first.Text;
        if (!c.byFirst.empty()) {
            EXPECT_EQ(r[9], c.byFirst) << c.first.Text;
        }
    }
}

TEST_F(TextLogTest, TruncationUnterminatedLinesAndCrLf) {
    const std::string log = dir_.Write("t.log", "start\r\n");
    LogRequest req(log);
    req.First.Text = "error";
    Ask(req);
    EXPECT_EQ(req.Position, 6);

    // CR LF: the LF left before a line counts with it, so the result is the match's offset.
    dir_.Append("t.log", "x\r\nERROR y\r\nerror partial");
    LogReply r = Ask(req);
    EXPECT_EQ(r[2], "10");
    EXPECT_EQ(r[3], "ERROR y");
    // The unterminated last line waits for its line break.
    EXPECT_EQ(r[5], "18");
    r = Ask(req);
    EXPECT_EQ(r[2], "0");
    EXPECT_EQ(req.Position, 18);
    dir_.Append("t.log", "\n");
    r = Ask(req);
    EXPECT_EQ(r[3], "error partial");

    // A file cut below the position is read again from its start.
    dir_.Write("t.log", "error again\n");
    r = Ask(req);
    EXPECT_EQ(r[2], "1");
    EXPECT_EQ(r[3], "error again");
}

TEST_F(TextLogTest, LongLinesAcrossBlocksAndBeyondTheCap) {
    const std::string log = dir_.Write("l.log", "\n");
    LogRequest req(log);
    req.First.Text = "needle";
    Ask(req);
    const std::string longLine = std::string(40000, 'a') + " needle";
    dir_.Append("l.log", longLine + "\n");
    LogReply r = Ask(req);
    EXPECT_EQ(r[2], std::to_string(0 + 40002));
    EXPECT_EQ(r[3], longLine.substr(0, 1024));

    // A line beyond the kept length is consumed whole; what lies past the cap is not searched.
    std::string huge = "needle " + std::string(kMaxLogLine + 100, 'b');
    dir_.Append("l.log", huge + "\n" + std::string(kMaxLogLine, 'c') + " needle\nlast\n");
    req.AllMatches = true;
    r = Ask(req);
    EXPECT_EQ(r[2], std::to_string(40009 + 1));
    EXPECT_EQ(r[3], huge.substr(0, 1024));
    EXPECT_EQ(std::stoll(r[5]), std::stoll(r[8]));
}

TEST_F(TextLogTest, MatchCountAgreesWithGrep) {
    std::string content = "head\n";
    for (int i = 0; i < 3000; ++i) {
        content += "line " + std::to_string(i) + (i % 97 == 0 ? " Timeout reached" : " ok") + "\n";
    }
    const std::string log = dir_.Write("g.log", "first\n");
    LogRequest req(log);
    req.First = {"Timeout", 0, true, false};
    Ask(req);
    dir_.Append("g.log", content);
    int reported = 0;
    for (int guard = 0; guard < 200; ++guard) {
        LogReply r = Ask(req);
        ASSERT_EQ(r[1], "200");
        if (r[2] != "0") ++reported;
        if (r[4] == "0") break;
    }
    EXPECT_EQ(std::to_string(reported), ShellText("grep -c -F Timeout " + Quote(log)));
    EXPECT_EQ(req.Position, static_cast<int64_t>(6 + content.size()));
}

TEST_F(TextLogTest, PlainTextSearchAgreesWithTheLineByLineFilter) {
    // Plain-text filters pass over runs of lines with one search per block; with a boolean
    // second filter (that never matches) every line is tested. Both must report alike.
    std::mt19937 rng(11);
    const char* breaks[] = {"\n", "\r\n", "\r", "\n\n", "\r\n\r\n"};
    const char* pieces[] = {"alpha", "Needle", "needle", "xneedle", "needles", "beta", " ", "-"};
    for (int round = 0; round < 4; ++round) {
        std::string added;
        while (added.size() < 150000) {
            const size_t words = rng() % 12 == 0 ? 4000 : rng() % 9;  // some lines span blocks
            for (size_t w = 0; w < words; ++w) added += pieces[rng() % 8];
            added += breaks[rng() % 5];
        }
        added += "needle without end";
        const bool caseSensitive = round % 2 == 1;
        const bool wholeWord = round >= 2;
        std::vector<std::string> seen[2];
        for (int mode = 0; mode < 2; ++mode) {
            const std::string log = dir_.Write("d" + std::to_string(mode) + ".log", "x\r\n");
            LogRequest req(log);
            req.First = {"needle", 0, caseSensitive, wholeWord};
            req.UseSecond = mode == 1;
            req.Second = {"'zzzqqq'", 1};
            Ask(req);
            dir_.Append("d" + std::to_string(mode) + ".log", added);
            for (int guard = 0; guard < 5000; ++guard) {
                LogReply r = Ask(req);
                ASSERT_EQ(r[1], "200") << last_;
                if (r[2] != "0") {
                    seen[mode].push_back(r[2] + " " + r[3].substr(0, 40) + " " + r[5] + r[9]);
                }
                if (r[4] == "0") break;
            }
            seen[mode].push_back("end@" + std::to_string(req.Position));
        }
        EXPECT_EQ(seen[0], seen[1]) << "round " << round;
        EXPECT_GT(seen[0].size(), 10u);
    }
}

TEST_F(TextLogTest, EncodedLogsInEveryEncoding) {
    struct Case {
        int32_t encoding;
        std::string (*encode)(std::u16string_view);
    };
    auto utf16 = [](std::u16string_view t, bool big) {
        std::string out;
        for (char16_t c : t) {
            const char lo = char(c), hi = char(c >> 8);
            out += big ? std::string{hi, lo} : std::string{lo, hi};
        }
        return out;
    };
    auto utf32 = [](std::u16string_view t, bool big) {
        std::string out;
        for (char16_t c : t) {  // BMP text only
            const char b[4] = {char(c), char(c >> 8), 0, 0};
            out += big ? std::string{b[3], b[2], b[1], b[0]} : std::string(b, 4);
        }
        return out;
    };
    const std::u16string start = u"Beginn\r\n";
    const std::u16string added = u"Zeile eins\r\nFehler: Größe\r\nEnde\r\n";
    for (int32_t enc = 1; enc <= 5; ++enc) {
        auto encode = [&](std::u16string_view t) {
            switch (enc) {
                case 1:
                    return FromUnicodeText(t);
                case 2:
                    return utf16(t, false);
                case 3:
                    return utf16(t, true);
                case 4:
                    return utf32(t, false);
                default:
                    return utf32(t, true);
            }
        };
        const int64_t unit = enc == 1 ? 1 : enc <= 3 ? 2 : 4;
        const std::string log = dir_.Write("u.log", encode(start));
        LogRequest req(log);
        req.First = {UnicodeToHex(u"GRÖSSE"), 0, false, false};
        req.UseSecond = true;
        req.Second = {UnicodeToHex(u"'%data%' getword 2 == 'Größe'"), 2};
        req.Encoding = std::to_string(enc);
        Ask(req, true);
        dir_.Append("u.log", encode(added));
        LogReply r = Ask(req, true);
        ASSERT_EQ(r[1], "200") << last_;
        EXPECT_EQ(r[3], UnicodeToHex(u"Fehler: Größe")) << enc;
        EXPECT_EQ(r[9], "0") << enc;  // found by the second filter
        // Counted from the LF left before the line; a match value of 1 for a condition.
        EXPECT_EQ(r[2],
                  std::to_string(static_cast<int64_t>(encode(start + u"Zeile eins\r").size()) + 1));

        // Mode 0 compares UTF-16 text; its match value counts in bytes of the encoding.
        req = LogRequest(log);
        req.First = {UnicodeToHex(u"Ende"), 0, true, true};
        req.Encoding = std::to_string(enc);
        Ask(req, true);
        dir_.Append("u.log", encode(u"x Ende\r\n"));
        r = Ask(req, true);
        const int64_t lineStart = static_cast<int64_t>(encode(start + added).size()) - unit;
        EXPECT_EQ(r[2], std::to_string(lineStart + (1 + 2) * unit)) << enc;
    }
}

TEST_F(TextLogTest, BadRequestsAndFailures) {
    const std::string log = dir_.Write("b.log", "a\n");
    LogRequest req(log);
    req.First.Mode = 3;
    Ask(req);
    EXPECT_EQ(last_, "501\nWrong parameter");
    req = LogRequest(log);
    req.Encoding = "";
    Ask(req);
    EXPECT_EQ(last_, "501\nWrong parameter");
    req = LogRequest(log);
    TTestHostRec rec;
    std::string reply;
    HandleTestTextLog(reply, log + "\nx\n0\n0\n0\nerr\n0\n0\n0\n0\n\n\n\n\n\n0\n0", rec, false);
    EXPECT_EQ(reply, "501\nWrong parameter");

    req = LogRequest(dir_.Path("*.none"));
    Ask(req);
    EXPECT_EQ(last_, "301\n");

    req = LogRequest(log);
    req.Encoding = "0";
    Ask(req, true);
    EXPECT_EQ(last_, "301\nInvalid text encoding mode");

    req = LogRequest(log, 0, 1, 1);
    req.First = {"('a' and 'b'", 1};
    Ask(req);
    EXPECT_EQ(last_.substr(0, 4), "301\n");
    EXPECT_GT(last_.size(), 4u);

    // A mask names the log; the first entry that matches is searched.
    req = LogRequest(dir_.Path("b.*"));
    Ask(req);
    EXPECT_EQ(Split(last_)[10], log);

    jovtest::SwitchOff off(TestSwitch::TextLog);
    req = LogRequest(log);
    ASSERT_TRUE(RunTestHandler("TEST-TextLog2", reply, req.Params(), rec));
    EXPECT_EQ(reply, "600\noperation is not allowed");
}

TEST_F(TextLogTest, SearchLevelFailuresAndTheUnchangedShortcut) {
    const std::string fifo = dir_.Path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    TTextLogFilter f;
    f.FilterText = "x";
    int64_t pos = 0, size = 1, time = 1, current = 0;
    bool byFirst = true;
    std::string line, text;
    int pauses = 0;
    auto pause = [&](int32_t ms) {
        EXPECT_EQ(ms, 200);
        ++pauses;
    };
    EXPECT_EQ(SearchTextLog(fifo, pos, size, time, f, f, false, false, byFirst, line, text, current,
                            pause),
              -1);
    EXPECT_EQ(text, "Cannot open file");
    EXPECT_EQ(pauses, 2);
    EXPECT_FALSE(byFirst);

    EXPECT_EQ(SearchTextLog(dir_.Path("gone.log"), pos, size, time, f, f, false, false, byFirst,
                            line, text, current, pause),
              -1);
    EXPECT_EQ(text, "File \"gone.log\" not found");

    // Same size and time: nothing is read, even when the bytes changed behind them.
    const std::string log = dir_.Write("s.log", "aaaa\n");
    jovtest::SetModTime(log, 5000);
    pos = 0, size = 5, time = 5000;
    dir_.Write("s.log", "x ok\n");
    jovtest::SetModTime(log, 5000);
    EXPECT_EQ(SearchTextLog(log, pos, size, time, f, f, false, false, byFirst, line, text, current,
                            pause),
              0);
    EXPECT_EQ(current, 5);
    time = 4999;
    EXPECT_EQ(SearchTextLog(log, pos, size, time, f, f, false, false, byFirst, line, text, current,
                            pause),
              1);
    EXPECT_EQ(line, "x ok");
    EXPECT_TRUE(byFirst);
}

// A log reached through a symbolic link remembers the link's own time, which changes when
// the link is pointed at another file, also one of the same size and time.
TEST_F(TextLogTest, ALinkedLogRemembersTheLinksOwnTime) {
    const std::string first = dir_.Write("first.log", "one\n");
    const std::string second = dir_.Write("second.log", "two\n");
    jovtest::SetModTime(first, 5000);
    jovtest::SetModTime(second, 5000);
    const std::string link = dir_.Path("current.log");
    const auto pointAt = [&](const std::string& target, int64_t linkTime) {
        ::unlink(link.c_str());
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        jovtest::SetModTime(link, linkTime);
    };
    pointAt(first, 7000);
    LogRequest req(link);
    req.First.Text = "two";
    LogReply r = Ask(req);
    ASSERT_EQ(r[1], "200") << last_;
    EXPECT_EQ(r[6], "4");
    EXPECT_EQ(r[7], "7000");

    pointAt(second, 8000);
    r = Ask(req);
    ASSERT_EQ(r[1], "200") << last_;
    EXPECT_EQ(r[7], "8000") << "the re-pointed link is read, not taken as unchanged";
}

// Boolean filters and conditions pass over the lines that lack a text they need. The same
// filter joined by "or" to a term that is never true needs no text, so every line is
// evaluated: both must give every reply alike, in a log of mixed lines, line breaks and
// lines longer than a read block, including a condition that fails on some lines (its
// failure on the last line read is the search's answer).
TEST_F(TextLogTest, FiltersThatPassOverLinesAgreeWithTheLineByLineEvaluation) {
    std::mt19937 rng(25);
    const char* common[] = {
        "info", "x", "12", "7", "warn", "\t", "'q'", "\"", "a,b", "<b>v</b>", "\xc3\xa9t\xc3\xa9"};
    const char* rare[] = {"Error", "ERROR", "error:", "ERR",    "WARN",
                          "disk",  "disks", "full",   "host07", "retry"};
    const char* breaks[] = {"\n", "\r\n", "\r", "\n\n", "\r\n\r\n"};
    std::string added;
    while (added.size() < 400000) {
        // Mostly short lines, a few longer than a read block.
        const size_t n = rng() % 500 == 0 ? 30000 : rng() % 9;
        for (size_t w = 0; w < n; ++w) {
            added += rng() % 30 == 0 ? rare[rng() % 10] : common[rng() % 11];
            added += ' ';
        }
        added += breaks[rng() % 5];
    }
    // The last whole line lacks every filter's text and fails the failing condition; an
    // unterminated line follows.
    added += "tail x\nERR ERROR disk unterminated";

    const std::string never = "('zq' and not 'zq')";
    const std::string neverData = "('zq' in '%data%' and not 'zq' in '%data%')";
    struct Case {
        Filter first;
        bool useSecond;
        Filter second;
    } cases[] = {
        {{"'ERROR' and not 'host07'", 1, true}, false, {}},
        {{"'error' and 'disk'", 1, false}, false, {}},
        {{"'err' and ('disk' or 'full')", 1, false, true}, false, {}},
        {{"'%data%' getword 2 == 'ERROR'", 2}, false, {}},
        {{"'ERR' in '%data%' and '%data%' getword 2 + 1 > 5", 2}, false, {}},
        {{"'ERR' in '%data%' and '%data%' getword 2 + 1 > 99", 2}, false, {}},  // fails
        {{"'disk' in '%data%' and not 'full' in '%data%'", 2}, false, {}},
        {{"'full' and 'disks'", 1, true}, true, {"'%data%' endword 1 == 'WARN'", 2}},
        {{"host07", 0, false}, true, {"'retry' and 'x'", 1, false}},
    };
    // The filter of the line-by-line search: the same lines pass.
    auto everyLine = [&](const Filter& f) {
        Filter g = f;
        if (f.Mode == 1) g.Text = "(" + f.Text + ") or " + never;
        if (f.Mode == 2) g.Text = "(" + f.Text + ") or " + neverData;
        return g;
    };
    auto literalOf = [](const Filter& f) {
        TTextLogFilter t;
        t.FilterText = f.Text;
        t.SearchMode = static_cast<uint8_t>(f.Mode);
        t.CaseSensitive = f.Case;
        return RequiredLiteral(t);
    };
    int matches = 0, failures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first.Text + (c.useSecond ? " / " + c.second.Text : ""));
        // Passing over lines needs a text of every filter in use.
        ASSERT_TRUE(literalOf(c.first).Found && (!c.useSecond || literalOf(c.second).Found));
        ASSERT_FALSE(literalOf(everyLine(c.first)).Found &&
                     (!c.useSecond || literalOf(everyLine(c.second)).Found));
        for (const bool allMatches : {true, false}) {
            std::vector<std::string> replies[2];
            for (int variant = 0; variant < 2; ++variant) {
                const std::string name = "v" + std::to_string(variant) + ".log";
                // Both logs alike, their times too (they travel in the replies).
                const std::string log = dir_.Write(name, "start\n");
                jovtest::SetModTime(log, 1600000000);
                LogRequest req(log);
                req.First = variant == 0 ? c.first : everyLine(c.first);
                req.UseSecond = c.useSecond;
                req.Second = variant == 0 ? c.second : everyLine(c.second);
                req.AllMatches = allMatches;
                Ask(req);
                dir_.Append(name, added);
                jovtest::SetModTime(log, 1700000000);
                for (int guard = 0; guard < 3000; ++guard) {
                    LogReply r = Ask(req);
                    // The file path, last in a "200" reply, differs between the two logs.
                    replies[variant].push_back(r[1] == "200" ? last_.substr(0, last_.rfind('\n'))
                                                             : last_);
                    if (r[1] != "200" || r[4] == "0") break;
                }
            }
            EXPECT_EQ(replies[0], replies[1]) << "all matches " << allMatches;
            for (const std::string& reply : replies[0]) {
                if (reply.starts_with("301\n")) ++failures;
                if (reply.starts_with("200\n") && !reply.starts_with("200\n0\n")) ++matches;
            }
        }
    }
    EXPECT_GT(matches, 50);
    EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace jov
