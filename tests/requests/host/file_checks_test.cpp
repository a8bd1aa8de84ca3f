/*
 * Checks the host file checks: wildcard matching, folder sizes, the path macros that pick a folder
 * or file by time or size, and the FileExists, FolderSize, FileHash and CountFiles handlers. Each
 * fixture test works in its own scratch folder, writes files and sets their times, and then
 * compares results against fixed values or against the output of standard shell tools such as
 * find, md5sum, gzip and cmp. A handler takes the reply string, LF-separated parameters and a
 * TTestHostRec. It fills the reply with a status code line and value lines, and may mark the
 * record Alive or fill in its host fields, which the tests also check.
 */
#include "requests/registry.h"
#include "requests/host/file_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "base/message_codec.h"
#include "base/stamp.h"
#include "support/file_test_util.h"

namespace jov {
namespace {

using jovtest::Quote;
using jovtest::ScratchDir;
using jovtest::SetModTime;
using jovtest::ShellText;

// A * matches any run including an empty one, a ? matches exactly one character, matching is
// case-sensitive and must cover the whole name. The long run of b before "a" checks that a leading
// * keeps trying later positions.
TEST(MatchMaskTest, UnixWildcardRules) {
    struct Case {
        const char* mask;
        const char* name;
        bool match;
    } cases[] = {
        {"*", "anything.txt", true},
        {"*", "", true},
        {"*.log", "a.log", true},
        {"*.log", "a.log.1", false},
        {"*.LOG", "a.log", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"*?", "", false},
        {"*??x", "abx", true},
        {"*??x", "ax", false},
        {"a*b*c", "a-b-b-c", true},
        {"a*b*c", "a-c-b", false},
        {"**.txt", ".txt", true},
        {"exact", "exact", true},
        {"exact", "exactly", false},
        {"", "", true},
        {"*a", "bbbbbbbbbbbbbbbbbba", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MatchMask(c.mask, c.name), c.match) << c.mask << " vs " << c.name;
    }
}

class FolderTest : public ::testing::Test {
protected:
    ScratchDir dir_;
};

TEST_F(FolderTest, FolderSizeWalksSubfoldersAtTheirOwnPlace) {
    dir_.Write("top/a.bin", std::string(10, 'a'));
    dir_.Write("top/sub/b.bin", std::string(5, 'b'));
    const std::string top = dir_.Path("top");
    // Without subfolders only a.bin counts (10 bytes); with them b.bin is added, giving 10 + 5 =
    // 15. A trailing slash makes no difference, and a path to a file gives that file's size.
    EXPECT_EQ(GetFolderSize(top, false), 10);
    EXPECT_EQ(GetFolderSize(top, true), 15);
    EXPECT_EQ(GetFolderSize(top + "/", true), 15);
    EXPECT_EQ(GetFolderSize(top + "/a.bin", false), 10);
    // A mask that matches nothing gives -1, as a missing path does, while an existing empty folder
    // gives 0.
    EXPECT_EQ(GetFolderSize(top + "/*.none", true), -1);
    EXPECT_EQ(GetFolderSize(dir_.Path("missing"), true), -1);
    // An existing empty folder is empty, not missing.
    EXPECT_EQ(GetFolderSize(dir_.MakeDir("empty"), true), 0);
}

TEST_F(FolderTest, FolderSizeEntersOnlySubfoldersThatMatchTheMask) {
    dir_.Write("logs/x.log", "12345");
    dir_.Write("logs/y.txt", "123");
    dir_.Write("logs/old.log/z.log", "1234567");
    dir_.Write("logs/other/w.log", "1");
    // Without subfolders only x.log counts (5 bytes), because old.log is a folder. With subfolders
    // the 7 bytes inside old.log are added, giving 12, but other/ is not entered because its name
    // does not match *.log.
    EXPECT_EQ(GetFolderSize(dir_.Path("logs/*.log"), false), 5);
    EXPECT_EQ(GetFolderSize(dir_.Path("logs/*.log"), true), 12);
}

TEST_F(FolderTest, FolderSizeCountsLinksAsThemselvesAndNeverLoops) {
    dir_.Write("t/f", std::string(100, 'x'));
    dir_.MakeDir("t/d");
    ASSERT_EQ(::symlink("..", dir_.Path("t/d/up").c_str()), 0);
    ASSERT_EQ(::symlink(dir_.Path("t").c_str(), dir_.Path("t/self").c_str()), 0);
    // Each symlink counts with its own size, which is the length of the target text it stores: 2
    // for "..", and the full path of t for "self". Following either link would walk back into t
    // without end.
    const int64_t linkSizes = 2 + static_cast<int64_t>(dir_.Path("t").size());
    EXPECT_EQ(GetFolderSize(dir_.Path("t"), true), 100 + linkSizes);
}

TEST_F(FolderTest, FolderSizeAgreesWithFindOnATree) {
    for (int i = 0; i < 40; ++i) {
        // Forty files of i*37 + 1 bytes spread over up to seven folders with three subfolders
        // each. The expected sum comes from find's sizes for regular files, added by awk, and is
        // compared as decimal text.
        dir_.Write("tree/d" + std::to_string(i % 7) + "/s" + std::to_string(i % 3) + "/f" +
                       std::to_string(i),
                   std::string(static_cast<size_t>(i * 37 + 1), 'q'));
    }
    const std::string tree = dir_.Path("tree");
    const std::string sum =
        ShellText("find " + Quote(tree) + " -type f -printf '%s\\n' | awk '{s+=$1} END {print s}'");
    EXPECT_EQ(std::to_string(GetFolderSize(tree, true)), sum);
}

TEST_F(FolderTest, MacrosPickByTimeAndSizeWithEmptyAndEpochEntries) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    dir_.Write("data/A/app.log", "a");
    dir_.Write("data/B/app.log", "b");
    dir_.Write("data/empty.txt", "");
    dir_.Write("data/big.txt", std::string(50, 'x'));
    dir_.Write("data/epoch.txt", "123");
    // Folder times are set only after every write, because creating an entry in a folder changes
    // that folder's time.
    SetModTime(dir_.Path("data/A"), now - 100);
    SetModTime(dir_.Path("data/B"), now - 10);
    SetModTime(dir_.Path("data/empty.txt"), now - 50);
    SetModTime(dir_.Path("data/big.txt"), now - 5);
    SetModTime(dir_.Path("data/epoch.txt"), 0);
    const std::string data = dir_.Path("data");

    // Macro names match in any letter case. Among the folders B is newest and A oldest; among the
    // files directly in data, big.txt (5 s old) is newest.
    EXPECT_EQ(ExpandFileMacros(data + "/%NewestFolder%/app.log"), data + "/B/app.log");
    EXPECT_EQ(ExpandFileMacros(data + "/%oldestfolder%/app.log"), data + "/A/app.log");
    EXPECT_EQ(ExpandFileMacros(data + "/%newestfile%"), data + "/big.txt");
    // A time of 0 and a size of 0 are real values that can win.
    EXPECT_EQ(ExpandFileMacros(data + "/%OLDESTFILE%"), data + "/epoch.txt");
    EXPECT_EQ(ExpandFileMacros(data + "/%smallestfile%"), data + "/empty.txt");
    EXPECT_EQ(ExpandFileMacros(data + "/%largestfile%"), data + "/big.txt");
    // Several macros resolve from left to right; the text before a macro narrows the folder.
    EXPECT_EQ(ExpandFileMacros(data + "/%newestfolder%/%newestfile%"), data + "/B/app.log");
    // Only names that start with "e" are candidates here; of empty.txt (0 bytes) and epoch.txt (3
    // bytes), epoch.txt is largest.
    EXPECT_EQ(ExpandFileMacros(data + "/e%largestfile%"), data + "/epoch.txt");
    // No candidate leaves the whole path as given.
    const std::string none = data + "/A/%newestfolder%/x";
    // A has no subfolder, so no macro is replaced.
    EXPECT_EQ(ExpandFileMacros(none), none);
    EXPECT_EQ(ExpandFileMacros("/plain/path"), "/plain/path");
}

TEST_F(FolderTest, FileExistsReportsTheEntryItself) {
    const std::string file = dir_.Write("f.txt", "hello");
    const int64_t mtime = static_cast<int64_t>(std::time(nullptr)) - 3600;
    SetModTime(file, mtime);
    TTestHostRec rec;
    std::string reply;
    // The parameters are the path, a user and a password. The reply gives 200, the size, the time,
    // the name and the age on its own lines, and the user is not copied into ConnUser.
    HandleTestFileExists(reply, file + "\nuser\npass", rec);
    const std::string prefix = "200\n5\n";
    ASSERT_EQ(reply.substr(0, prefix.size()), prefix) << reply;
    EXPECT_EQ(GetLine(reply, 4, false), FormatStamp(UnixToLocalDateTime(mtime)));
    EXPECT_EQ(GetLine(reply, 5, false), "f.txt");
    // An age of about one hour, as a date-time value counted from 30 December 1899.
    EXPECT_EQ(GetLine(reply, 6, false).substr(0, 10), "3012189901");
    EXPECT_EQ(reply.back(), '\n');
    EXPECT_EQ(CountLines(reply), 6);
    EXPECT_TRUE(rec.Alive);
    EXPECT_TRUE(rec.ConnUser.empty());
    EXPECT_FALSE(rec.Host.empty());

    const std::string target = dir_.Path("somewhere/else");
    ASSERT_EQ(::symlink(target.c_str(), dir_.Path("link").c_str()), 0);
    HandleTestFileExists(reply, dir_.Path("link"), rec);
    // The link's target does not exist, yet the link is found, and its size is the length of the
    // target text, so the entry itself is examined and not what it points to.
    EXPECT_EQ(GetLine(reply, 2, false), std::to_string(target.size()));

    // The record is reset so that the Alive check shows what the failing call itself did.
    rec = TTestHostRec();
    HandleTestFileExists(reply, dir_.Path("nothing"), rec);
    EXPECT_EQ(reply, "301\nno such file");
    EXPECT_FALSE(rec.Alive);
    HandleTestFileExists(reply, "ftp://example.invalid/x", rec);
    // A URL path is answered with 301 "not implemented" rather than looked up.
    EXPECT_EQ(reply, "301\nnot implemented");
}

TEST_F(FolderTest, FolderSizeRepliesAndMacroFlag) {
    dir_.Write("d/new/a", "12345");
    TTestHostRec rec;
    std::string reply;
    HandleTestFolderSize(reply, dir_.Path("d") + "\n1", rec);
    EXPECT_EQ(reply, "200\n5\n" + dir_.Path("d"));
    EXPECT_TRUE(rec.Alive);
    HandleTestFolderSize(reply, dir_.Path("d/%NEWESTFOLDER%") + "\n0\n\n\n\n\n\n1", rec);
    EXPECT_EQ(reply, "200\n5\n" + dir_.Path("d/new"));
    HandleTestFolderSize(reply, dir_.Path("d/*.none") + "\n1", rec);
    EXPECT_EQ(reply, "301\nFolder/File doesn`t exist");
    EXPECT_FALSE(rec.Alive);
}

// ---- CRC-32 and digests ----

TEST_F(FolderTest, DigestsAgreeWithTheStandardTools) {
    // The big content is a little over 3 MiB of varied digits, tested together with an empty and a
    // short content. Each tool prints the hex digest as its first field, followed by a space.
    std::string big;
    for (int i = 0; big.size() < 3 * (1u << 20) + 12345; ++i)
        big += std::to_string(int64_t{i} * 7919) + ",";
    for (const std::string& content : {std::string(), std::string("abc"), big}) {
        const std::string f = dir_.Write("h.bin", content);
        auto tool = [&](const char* name) {
            const std::string out = ShellText(std::string(name) + " " + Quote(f));
            return out.substr(0, out.find(' '));
        };
        EXPECT_EQ(FileMd5(f), tool("md5sum"));
        EXPECT_EQ(FileSha256(f), tool("sha256sum"));
        EXPECT_EQ(FileSha512(f), tool("sha512sum"));
    }
    // FileCrc32 returns the register without the final complement, so an empty file gives all
    // ones.
    EXPECT_EQ(FileCrc32(dir_.Write("abc", "abc")), 3403398717u);
    EXPECT_EQ(FileCrc32(dir_.Write("empty", "")), 4294967295u);
    const std::string f = dir_.Write("h.bin", big);
    // The standard CRC-32 (as gzip stores it) is the complement of the register.
    const std::string gz = ShellText("gzip -c " + Quote(f) + " | tail -c 8 | head -c 4 | od -An -tu4");
    EXPECT_EQ(std::to_string(~FileCrc32(f)), gz.substr(gz.find_first_not_of(' ')));
}

// Parameters are the path, the hash mode (0 CRC-32, 1 MD5, 2 SHA-256, 3 SHA-512) and a third line.
// An unknown number is "not implemented", a non-numeric mode is "invalid HashMode", and a folder
// is treated like a missing file.
TEST_F(FolderTest, FileHashRepliesByMode) {
    const std::string f = dir_.Write("abc", "abc");
    struct Case {
        std::string params;
        std::string reply;
    } cases[] = {
        {f + "\n0\n0", "200\n3403398717"},
        {f + "\n1\n", "200\n900150983cd24fb0d6963f7d28e17f72"},
        {f + "\n2\nx", "200\nba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {f + "\n7\n0", "301\nnot implemented"},
        {f + "\nmd5\n0", "301\ninvalid HashMode"},
        {dir_.Path("missing") + "\n1\n0", "301\nFile doesn`t exist"},
        {dir_.Root() + "\n1\n0", "301\nFile doesn`t exist"},
    };
    for (const Case& c : cases) {
        TTestHostRec rec;
        std::string reply;
        HandleTestFileHash(reply, c.params, rec);
        EXPECT_EQ(reply, c.reply) << c.params;
        // Alive stays false in every case, including the successful ones.
        EXPECT_FALSE(rec.Alive);
    }
    const std::string big = dir_.Write("big", std::string(5u << 20, 'z'));
    std::string reply;
    TTestHostRec rec;
    // With a third line of 1, this 5 MiB file is answered with its size in MB instead of a digest.
    HandleTestFileHash(reply, big + "\n2\n1", rec);
    EXPECT_EQ(reply, "200\nFile size 5 MB");
    // The same handler answers the service request.
    ASSERT_TRUE(RunServiceHandler("TEST-FileHash", reply, f + "\n3\n0"));
    EXPECT_EQ(reply, "200\n" + FileSha512(f));
}

TEST_F(FolderTest, HashOfAFifoOrDeviceFailsAtOnceWithTheReason) {
    const std::string fifo = dir_.Path("fifo");
    // Opening a FIFO for reading waits for a writer, and /dev/zero never ends, so the handler must
    // refuse entries that are not regular files before it reads them.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    TTestHostRec rec;
    std::string reply;
    HandleTestFileHash(reply, fifo + "\n2\n0", rec);
    EXPECT_EQ(reply, "301\nCannot open file \"" + fifo + "\". Not a regular file");
    HandleTestFileHash(reply, "/dev/zero\n0\n0", rec);
    EXPECT_EQ(reply, "301\nCannot open file \"/dev/zero\". Not a regular file");
    // Called directly, the digest functions throw EFileError for a missing path instead of
    // building a reply.
    EXPECT_THROW(FileMd5(dir_.Path("missing")), EFileError);
}

// ---- Counting files ----

TEST_F(FolderTest, CountFilesByModeMaskAndLevel) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    dir_.Write("c/old.log", std::string(100, 'o'));
    dir_.Write("c/new.log", std::string(10, 'n'));
    dir_.Write("c/UPPER.LOG", "");
    dir_.Write("c/note.txt", "1");
    dir_.Write("c/s1/deep.log", std::string(1000, 'd'));
    dir_.Write("c/s1/s2/deeper.log", "x");
    dir_.MakeDir("c/dir.log");
    SetModTime(dir_.Path("c/old.log"), now - 7200);
    SetModTime(dir_.Path("c/s1/deep.log"), now - 7200);
    const std::string c = dir_.Path("c");
    // The clock is fixed at the test's own "now", so age limits compare the same way however long
    // the test takes.
    auto clock = [now] { return now; };
    // Counting the cases: "*" at the top level finds four files, because the folder dir.log is not
    // a file. With subfolders, *.log finds old, new, deep and deeper. Old and deep are the two
    // older ones. Old (100) and deep (1000) are bigger than 10, and UPPER (0), note (1) and deeper
    // (1) are smaller. The subfolders are s1, s2 and dir.log.
    struct Case {
        const char* mask;
        bool sub;
        TCountFilesMode mode;
        int64_t limit;
        int32_t count;
    } cases[] = {
        {"*", false, cfmAllFiles, 0, 4},         {"*.log", false, cfmAllFiles, 0, 2},
        {"*.LOG", false, cfmAllFiles, 0, 1},  // the folder search is case-sensitive
        {"*.log", true, cfmAllFiles, 0, 4},      {"*.log", true, cfmOlderThan, 60, 2},
        {"*.log", true, cfmNewerThan, 60, 2},    {"*", true, cfmBiggerThan, 10, 2},
        {"*", true, cfmSmallerThan, 10, 3},      {"*", true, cfmSubFolders, 0, 3},
        {"*.log", true, cfmSubFolders, 0, 1},    {"new.*", true, cfmAllFiles, 0, 1},
        {"*", true, cfmOlderThan, INT64_MAX, 0},  // no overflow on absurd limits
        {"*", true, cfmNewerThan, INT64_MIN, 0},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(CountFiles(c, k.mask, k.sub, k.mode, k.limit, clock), k.count)
            << k.mask << " sub=" << k.sub << " mode=" << int(k.mode) << " limit=" << k.limit;
    }
    // A missing folder, or a path that names a file, gives -1.
    EXPECT_EQ(CountFiles(dir_.Path("nope"), "*", true, cfmAllFiles, 0), -1);
    EXPECT_EQ(CountFiles(c + "/note.txt", "*", true, cfmAllFiles, 0), -1);
}

TEST_F(FolderTest, CountFilesAgreesWithFindAndNeverLoops) {
    for (int i = 0; i < 60; ++i) {
        dir_.Write("t/a" + std::to_string(i % 5) + "/b" + std::to_string(i % 4) + "/f" +
                       std::to_string(i) + (i % 3 ? ".log" : ".txt"),
                   "x");
    }
    // The "up" link is counted as an entry that is not a folder, as find's "! -type d" counts it,
    // but it is not followed, so the walk cannot loop. It is not a folder for the subfolder count
    // either.
    ASSERT_EQ(::symlink("..", dir_.Path("t/a1/up").c_str()), 0);
    const std::string t = dir_.Path("t");
    EXPECT_EQ(std::to_string(CountFiles(t, "*", true, cfmAllFiles, 0)),
              ShellText("find " + Quote(t) + " -mindepth 1 ! -type d | wc -l"));
    EXPECT_EQ(std::to_string(CountFiles(t, "*.log", true, cfmAllFiles, 0)),
              ShellText("find " + Quote(t) + " -type f -name '*.log' | wc -l"));
    EXPECT_EQ(std::to_string(CountFiles(t, "*", true, cfmSubFolders, 0)),
              ShellText("find " + Quote(t) + " -mindepth 1 -type d | wc -l"));
}

TEST_F(FolderTest, CountFilesReplies) {
    dir_.Write("r/a.log", "1");
    dir_.Write("r/b.log", "22");
    const std::string r = dir_.Path("r");
    struct Case {
        std::string params;
        std::string reply;
    } cases[] = {
        {r + "\n*.log\n0\n0\n0", "200\n2"},
        {r + "\n*.log\n0\n3\n1", "200\n1"},
        {r + "\n*\n0\n6\n0", "501\nWrong parameter"},
        {r + "\n*\n0\nx\n0", "501\nWrong parameter"},
        {r + "\n*\n0\n0\n", "501\nWrong parameter"},
        {dir_.Path("gone") + "\n*\n0\n0\n0", "301\nFolder doesn`t exist"},
    };
    for (const Case& c : cases) {
        TTestHostRec rec;
        std::string reply;
        HandleTestCountFiles(reply, c.params, rec);
        EXPECT_EQ(reply, c.reply) << c.params;
        // Alive is set only when the reply succeeds.
        EXPECT_EQ(rec.Alive, c.reply.starts_with("200"));
    }
}

TEST_F(FolderTest, APathWithANulByteNamesNothing) {
    // The system would stop reading the path at the NUL and look at another file.
    const std::string f = dir_.Write("real", "content");
    const std::string cut = f + std::string(1, '\0') + "ignored";
    TTestHostRec rec;
    std::string reply;
    HandleTestFileExists(reply, cut, rec);
    EXPECT_EQ(reply, "301\nno such file");
    HandleTestFileHash(reply, cut + "\n1\n0", rec);
    EXPECT_EQ(reply, "301\nFile doesn`t exist");
    EXPECT_EQ(GetFolderSize(cut, true), -1);
    // A NUL inside the folder part of a masked path is refused in the same way.
    EXPECT_EQ(GetFolderSize(dir_.Root() + std::string(1, '\0') + "/*", true), -1);
    EXPECT_EQ(CountFiles(dir_.Root() + std::string(1, '\0'), "*", true, cfmAllFiles, 0), -1);
}

TEST_F(FolderTest, SwitchedOffTestsAnswerOnlyTheGateText) {
    const std::string f = dir_.Write("x", "x");
    struct Case {
        TestSwitch gate;
        const char* name;
        std::string params;
    } cases[] = {
        {TestSwitch::FolderSize, "TEST-FolderSize", dir_.Root()},
        {TestSwitch::FileExists, "TEST-FileExists", f},
        {TestSwitch::FileCRC, "TEST-FileHash", f + "\n0\n0"},
        {TestSwitch::CountFiles, "TEST-CountFiles", dir_.Root() + "\n*\n0\n0\n0"},
    };
    for (const Case& c : cases) {
        // SwitchOff turns the one gate off only for this loop pass.
        jovtest::SwitchOff off(c.gate);
        TTestHostRec rec;
        std::string reply;
        // The name is known, so the call returns true even though the test is refused. Host and
        // HostIP stay unset, which shows that the gate is checked before the handler fills in the
        // record.
        ASSERT_TRUE(RunTestHandler(c.name, reply, c.params, rec));
        EXPECT_EQ(reply, "600\ntest is not allowed");
        EXPECT_EQ(rec.HostIP, 0u);
        EXPECT_TRUE(rec.Host.empty());
    }
}

}  // namespace
}  // namespace jov
