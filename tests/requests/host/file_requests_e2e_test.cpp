// The file, folder and text-log requests end to end: the console agent runs as its own
// process, logs in to the independent Python link peer on loopback, and answers requests that
// the peer sends. Expected values come from the standard tools on the same files.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/linked_agent.h"
#include "base/message_codec.h"
#include "base/text_utils.h"
#include "support/file_test_util.h"

namespace {

using jovtest::AgentSession;
using jovtest::Quote;
using jovtest::ScratchDir;
using jovtest::ShellText;

// md5sum and the sha tools print the hex digest, a space and the path, so the text before the
// first space is the digest.
std::string Hash(const std::string& tool, const std::string& path) {
    const std::string out = ShellText(tool + " " + Quote(path));
    return out.substr(0, out.find(' '));
}

std::string Line(const std::string& reply, int n) {
    return jov::GetLine(reply, n, false);
}

class FileRequestsEndToEnd : public jovtest::SharedAgentSuite<FileRequestsEndToEnd, ScratchDir> {
public:
    static constexpr const char* kAgentName = "filecheck-e2e";
};

// Thirty files of i * 1000 + 7 bytes go into four subfolders; awk sums the sizes find gives for
// regular files, which is the total the agent must report.
TEST_F(FileRequestsEndToEnd, FolderSizeExistsAndHash) {
    for (int i = 0; i < 30; ++i) {
        dir_->Write("fs/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".dat",
                    std::string(static_cast<size_t>(i * 1000 + 7), 'd'));
    }
    const std::string fs = dir_->Path("fs");
    const std::string sum =
        ShellText("find " + Quote(fs) + " -type f -printf '%s\\n' | awk '{s+=$1} END {print s}'");
    EXPECT_EQ(session_->Test("TEST-FolderSize", fs + "\n1"), "200\n" + sum + "\n" + fs);
    // A mask that matches nothing is answered with 301 rather than with a size of 0.
    EXPECT_EQ(session_->Test("TEST-FolderSize", fs + "/none*\n1"),
              "301\nFolder/File doesn`t exist");

    const std::string f = dir_->Write("hash.bin", std::string(3u << 20, 'h') + "tail");
    const std::string exists = session_->Test("TEST-FileExists", f);
    EXPECT_EQ(Line(exists, 1), "200");
    EXPECT_EQ(Line(exists, 2), std::to_string((3u << 20) + 4));
    EXPECT_EQ(Line(exists, 5), "hash.bin");
    EXPECT_EQ(session_->Test("TEST-FileExists", f + ".gone"), "301\nno such file");

    // The last 8 bytes of a gzip stream are the CRC-32 and the length, both little-endian; head -c
    // 4 keeps the CRC, od prints it as an unsigned 32-bit number, and hash mode 0 must reply with
    // its bitwise complement.
    const std::string crc = ShellText("gzip -c " + Quote(f) + " | tail -c 8 | head -c 4 | od -An -tu4");
    EXPECT_EQ(session_->Test("TEST-FileHash", f + "\n0\n0"),
              "200\n" + std::to_string(~static_cast<uint32_t>(std::stoul(crc))));
    // Modes 1 to 3 must give the same digests as md5sum, sha256sum and sha512sum; mode 3 is sent
    // as a service request and is answered as well.
    EXPECT_EQ(session_->Test("TEST-FileHash", f + "\n1\n0"), "200\n" + Hash("md5sum", f));
    EXPECT_EQ(session_->Test("TEST-FileHash", f + "\n2\n0"), "200\n" + Hash("sha256sum", f));
    EXPECT_EQ(session_->Service("TEST-FileHash", f + "\n3\n0"), "200\n" + Hash("sha512sum", f));
    // With a limit of 1048576 bytes the file is not hashed and the reply gives its size in those
    // units: 3145732 / 1048576 = 3.
    EXPECT_EQ(session_->Test("TEST-FileHash", f + "\n2\n1048576"), "200\nFile size 3 MB");
    EXPECT_EQ(session_->Test("TEST-FileHash", f + "\n9\n0"), "301\nnot implemented");
    EXPECT_EQ(session_->Test("TEST-FileHash", f + "\nx\n0"), "301\ninvalid HashMode");
    EXPECT_EQ(session_->Test("TEST-FileHash", f + ".gone\n1\n0"), "301\nFile doesn`t exist");
}

// Twenty-four files are spread over three subfolders, alternating .txt and .log, and every fourth
// one is back-dated by two hours so that the age modes split them.
TEST_F(FileRequestsEndToEnd, CountFilesInEveryMode) {
    for (int i = 0; i < 24; ++i) {
        const std::string p = dir_->Write(
            "cf/s" + std::to_string(i % 3) + "/f" + std::to_string(i) + (i % 2 ? ".log" : ".txt"),
            std::string(static_cast<size_t>(i * 10), 'c'));
        if (i % 4 == 0) jovtest::SetModTime(p, std::time(nullptr) - 7200);
    }
    const std::string cf = dir_->Path("cf");
    // The expected reply is "200" plus the line count of the matching find, with -mindepth 1 so
    // that the top folder is not counted.
    auto find = [&](const std::string& expr) {
        return "200\n" + ShellText("find " + Quote(cf) + " -mindepth 1 " + expr + " | wc -l");
    };
    EXPECT_EQ(session_->Test("TEST-CountFiles", cf + "\n*\n1\n0\n0"), find("-type f"));
    EXPECT_EQ(session_->Test("TEST-CountFiles", cf + "\n*.log\n1\n0\n0"),
              find("-type f -name '*.log'"));
    // Modes 1 and 2 count files older and newer than the given minutes, modes 3 and 4 larger and
    // smaller than the given bytes, mode 5 counts subfolders, and mode 6 is refused.
    EXPECT_EQ(session_->Test("TEST-CountFiles", cf + "\n*\n1\n1\n60"), find("-type f -mmin +60"));
    EXPECT_EQ(session_->Test("TEST-CountFiles", cf + "\n*\n1\n2\n60"), find("-type f -mmin -60"));
    EXPECT_EQ(session_->Test("TEST-CountFiles", cf + "\n*\n1\n3\n100"),
              find("-type f -size +100c"));
    EXPECT_EQ(session_->Test("TEST-CountFiles", cf + "\n*\n1\n4\n100"),
              find("-type f -size -100c"));
    EXPECT_EQ(session_->Test("TEST-CountFiles", cf + "\n*\n1\n5\n0"), find("-type d"));
    EXPECT_EQ(session_->Test("TEST-CountFiles", cf + "\n*\n1\n6\n0"), "501\nWrong parameter");
    EXPECT_EQ(session_->Test("TEST-CountFiles", cf + "/gone\n*\n1\n0\n0"),
              "301\nFolder doesn`t exist");
}

// a and b are identical, c differs in one byte at offset 70000, part is a 3000-byte slice of a,
// and w is UTF-16 with a byte order mark, 16 bytes in all.
TEST_F(FileRequestsEndToEnd, CompareInEveryMode) {
    std::string content;
    for (int i = 0; i < 5000; ++i) content += "record " + std::to_string(i) + " status ok\n";
    const std::string a = dir_->Write("cmp/a.txt", content);
    const std::string b = dir_->Write("cmp/b.txt", content);
    std::string changed = content;
    changed[70000] = 'X';
    const std::string c = dir_->Write("cmp/c.txt", changed);
    const std::string part = dir_->Write("cmp/part.txt", content.substr(40000, 3000));
    const std::string w = dir_->Write("cmp/w.txt", std::string("\xFF\xFE"
                                                               "E\0r\0r\0o\0r\0 \0X\0",
                                                               16));
    auto cmpSame = [](const std::string& x, const std::string& y) {
        return ShellText("cmp -s " + Quote(x) + " " + Quote(y) + " && echo 1 || echo 0");
    };
    EXPECT_EQ(session_->Test("TEST-FileCompare", "1\n" + a + "\n" + b + "\n0\n1\n1"),
              "200\n" + cmpSame(a, b) + "\n" + a + "\n" + b);
    EXPECT_EQ(session_->Test("TEST-FileCompare", "1\n" + a + "\n" + c + "\n0\n1\n1"),
              "200\n" + cmpSame(a, c) + "\n" + a + "\n" + c);
    // Mode 2 reports 1 when the second file's content is found inside the first.
    EXPECT_EQ(session_->Test("TEST-FileCompare", "2\n" + a + "\n" + part),
              "200\n1\n" + a + "\n" + part);
    // Mode 3 is a whole-word, case-insensitive search; grep -c counts matching lines, and exactly
    // one matching line means the text is found.
    const std::string grep = ShellText("grep -c -F -w -i 'RECORD 4999' " + Quote(a));
    EXPECT_EQ(session_->Test("TEST-FileCompare", "3\n" + a + "\nRECORD 4999\n0\n1"),
              "200\n" + std::string(grep == "1" ? "1" : "0") + "\n" + a + "\n");
    EXPECT_EQ(session_->Test("TEST-FileCompare",
                             "4\n" + w + "\n" + jov::UnicodeToHex(u"error x") + "\n0\n1\n2"),
              "200\n1\n" + w + "\n");
    // A hex search with encoding line "0" is refused with 301.
    EXPECT_EQ(session_->Test("TEST-FileCompare", "4\n" + w + "\n0045\n0\n1\n0"),
              "301\nInvalid text encoding mode");
    EXPECT_EQ(session_->Test("TEST-FileCompare", "3\n" + a + ".gone\nx\n0\n0"),
              "301\nFile doesn`t exist");
    EXPECT_EQ(session_->Test("TEST-FileCompare", "5\n" + a), "501\nWrong parameter");
}

// Parameter lines of a text-log request with filter 1 only.
std::string LogParams(const std::string& path, const std::string& state, bool all,
                      const std::string& filter, int mode, const std::string& encoding = "0") {
    // The three state lines come back from the previous reply; the flag after them asks for all
    // matches at once, and the encoding is the last line.
    return path + "\n" + state + "\n" + (all ? "1" : "0") + "\n" + filter + "\n" +
           std::to_string(mode) + "\n0\n0\n0\nuser\npass\n\n\n\n0\n" + encoding;
}

// Lines 5 to 7 of a reply, as the server sends them back.
std::string StateOf(const std::string& reply) {
    // The three lines the agent expects back unchanged as the state of the next request.
    return Line(reply, 5) + "\n" + Line(reply, 6) + "\n" + Line(reply, 7);
}

TEST_F(FileRequestsEndToEnd, TextLogAcrossRequests) {
    const std::string log = dir_->Write("app.log", "boot\r\n");
    std::string reply =
        session_->Test("TEST-TextLog2", LogParams(log, "0\n0\n0", false, "error", 0));
    // The first request only records where the file ends, so it reports no match.
    EXPECT_EQ(Line(reply, 2), "0");
    EXPECT_EQ(Line(reply, 5), "5");
    std::string state = StateOf(reply);

    // CR LF lines, two matches: the first with more pending, then the second.
    dir_->Append("app.log", "ok\r\nERROR one\r\nError two\r\nhalf err");
    reply = session_->Test("TEST-TextLog2", LogParams(log, state, false, "error", 0));
    EXPECT_EQ(Line(reply, 2), "10");
    EXPECT_EQ(Line(reply, 3), "ERROR one");
    EXPECT_EQ(Line(reply, 4), "1");
    state = StateOf(reply);
    reply = session_->Test("TEST-TextLog2", LogParams(log, state, false, "error", 0));
    EXPECT_EQ(Line(reply, 3), "Error two");
    EXPECT_EQ(Line(reply, 4), "0");
    EXPECT_EQ(Line(reply, 9), "1");
    state = StateOf(reply);

    // The unterminated line is reported once complete; modes 1 and 2; all matches.
    dir_->Append("app.log", "or here\nretry timeout\njob 3 FAILED\ntimeout\n");
    reply = session_->Test("TEST-TextLog2",
                           LogParams(log, state, true, "'timeout' and not 'retry'", 1));
    EXPECT_EQ(Line(reply, 3), "timeout");
    const std::string afterAll = StateOf(reply);
    // These requests reuse the state from before the all-matches request, so each reads the same
    // new text from the same point with a different filter mode.
    reply = session_->Test("TEST-TextLog2",
                           LogParams(log, state, false, "'%data%' getword 3 == 'FAILED'", 2));
    EXPECT_EQ(Line(reply, 3), "job 3 FAILED");
    reply = session_->Test("TEST-TextLog2", LogParams(log, state, false, "err", 0));
    // The "half err" line from the earlier append is matched only now, completed as "half error
    // here".
    EXPECT_EQ(Line(reply, 3), "half error here");

    // Truncated below the position: read again from the start.
    dir_->Write("app.log", "error after rotation\n");
    reply = session_->Test("TEST-TextLog2", LogParams(log, afterAll, false, "rotation", 0));
    EXPECT_EQ(Line(reply, 2), "13");
    EXPECT_EQ(Line(reply, 3), "error after rotation");

    // A UTF-16 log, the filter and the line in hex.
    auto utf16 = [](std::u16string_view t) {
        std::string out;
        for (char16_t ch : t) out += std::string{char(ch), char(ch >> 8)};
        return out;
    };
    const std::string wlog = dir_->Write("w.log", utf16(u"start\n"));
    reply = session_->Test("TEST-TextLog3",
                           LogParams(wlog, "0\n0\n0", false, jov::UnicodeToHex(u"fehler"), 0, "2"));
    state = StateOf(reply);
    dir_->Append("w.log", utf16(u"ok\nFehler: Größe\n"));
    reply = session_->Test("TEST-TextLog3",
                           LogParams(wlog, state, false, jov::UnicodeToHex(u"fehler"), 0, "2"));
    EXPECT_EQ(Line(reply, 3), jov::UnicodeToHex(u"Fehler: Größe"));
    // "start\nok\n" is 9 characters, so 18 bytes in UTF-16, plus 2 gives the expected 20.
    EXPECT_EQ(Line(reply, 2), std::to_string(utf16(u"start\nok\n").size() + 2));

    EXPECT_EQ(session_->Test("TEST-TextLog3", LogParams(wlog, state, false, "00", 0, "0")),
              "301\nInvalid text encoding mode");
    EXPECT_EQ(session_->Test("TEST-TextLog2", LogParams(log, state, false, "x", 3)),
              "501\nWrong parameter");
    // A path with a wildcard that matches no file gives 301 with an empty text line.
    EXPECT_EQ(
        session_->Test("TEST-TextLog2", LogParams(dir_->Path("*.none"), state, false, "x", 0)),
        "301\n");
}

// The appended text has a WARN line at every i with i % 111 == 5, which is 18 lines from 5 to
// 1892.
TEST_F(FileRequestsEndToEnd, LogMatchesAgreeWithGrep) {
    const std::string log = dir_->Write("grep.log", "x\n");
    std::string reply =
        session_->Test("TEST-TextLog2", LogParams(log, "0\n0\n0", false, "WARN", 0));
    std::string state = StateOf(reply);
    std::string added;
    for (int i = 0; i < 2000; ++i)
        added += i % 111 == 5 ? "WARN disk " + std::to_string(i) + "\n" : "ok\n";
    dir_->Append("grep.log", added);
    int found = 0;
    for (int guard = 0; guard < 100; ++guard) {
        reply = session_->Test("TEST-TextLog2", LogParams(log, state, false, "WARN", 0));
        ASSERT_EQ(Line(reply, 1), "200") << reply;
        if (Line(reply, 2) != "0") ++found;
        state = StateOf(reply);
        if (Line(reply, 4) == "0") break;
    }
    EXPECT_EQ(std::to_string(found), ShellText("grep -c -F WARN " + Quote(log)));
}

// With all six switches off, the file requests answer "test is not allowed" and the text-log
// requests answer "operation is not allowed".
TEST(FileRequestsSwitchedOff, EveryRequestAnswersItsGateText) {
    ScratchDir dir;
    AgentSession session("filecheck-off",
                         "[Vevazo_EnabledTests]\nFolderSize=0\nFileExists=0\nFileCRC=0\n"
                         "CountFiles=0\nCompareFiles=0\nTextLog=0\n");
    ASSERT_TRUE(session.LoggedIn()) << session.Diagnostics();
    const std::string f = dir.Write("x.txt", "x\n");
    EXPECT_EQ(session.Test("TEST-FolderSize", dir.Root()), "600\ntest is not allowed");
    EXPECT_EQ(session.Test("TEST-FileExists", f), "600\ntest is not allowed");
    EXPECT_EQ(session.Test("TEST-FileHash", f + "\n0\n0"), "600\ntest is not allowed");
    EXPECT_EQ(session.Service("TEST-FileHash", f + "\n0\n0"), "600\ntest is not allowed");
    EXPECT_EQ(session.Test("TEST-CountFiles", dir.Root() + "\n*\n0\n0\n0"),
              "600\ntest is not allowed");
    EXPECT_EQ(session.Test("TEST-FileCompare", "3\n" + f + "\nx\n0\n0"),
              "600\ntest is not allowed");
    EXPECT_EQ(session.Test("TEST-TextLog2", LogParams(f, "0\n0\n0", false, "x", 0)),
              "600\noperation is not allowed");
    EXPECT_EQ(session.Test("TEST-TextLog3", LogParams(f, "0\n0\n0", false, "x", 0, "2")),
              "600\noperation is not allowed");
}

}  // namespace
