// The folder listing of the file browser, checked against find and stat on the same folder
// (entries compared as sets: the order is the directory's own).
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "base/message_codec.h"
#include "config/config.h"
#include "requests/handler_contract.h"
#include "requests/host/file_checks.h"
#include "requests/host/file_list.h"
#include "requests/registry.h"
#include "support/file_test_util.h"
#include "support/isolated_child.h"

namespace {

using jovtest::Quote;
using jovtest::ScratchDir;
using jovtest::ShellText;

// Holds one parsed reply; Count and Fields stay at -1 and the lists stay empty when the status
// line is not "200", so a refused reply compares unequal to any real listing. Entries is a
// multiset, so a name listed twice shows up as two elements.
struct Listing {
    std::string Folder;
    int Count = -1, Fields = -1;
    std::multiset<std::string> Entries;  // the fields of one entry joined by '|'
    std::vector<std::string> Order;      // names in reply order
};

// Reads a reply and checks that its line count is what its header promises.
Listing Parse(const std::string& reply) {
    Listing l;
    // Only a "200" reply has the folder, count and field-count header lines, so anything else is
    // returned unparsed.
    if (jov::GetLine(reply, 1, false) != "200") return l;
    l.Folder = jov::GetLine(reply, 2, false);
    l.Count = std::stoi(jov::GetLine(reply, 3, false));
    l.Fields = std::stoi(jov::GetLine(reply, 4, false));
    // The reply has four header lines (status, folder, count, fields) and then Count blocks of
    // Fields lines each; for example 3 entries of 5 fields must give 4 + 15 = 19 lines.
    EXPECT_EQ(jov::CountLines(reply), 4 + l.Count * l.Fields) << reply;
    for (int e = 0; e < l.Count; ++e) {
        std::string joined;
        for (int f = 0; f < l.Fields; ++f) {
            if (f) joined += '|';
            joined += jov::GetLine(reply, 5 + e * l.Fields + f, false);
        }
        // Field 0 is the name, so Order keeps the reply's sequence of names for the folders-first
        // check.
        l.Order.push_back(jov::GetLine(reply, 5 + e * l.Fields, false));
        l.Entries.insert(joined);
    }
    return l;
}

// find's -printf records each end in '\0', so each record is pushed when its terminator is
// reached; text after the last '\0' is dropped, and empty input gives an empty list.
std::vector<std::string> SplitNul(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

// Type is find's %y letter, Mode is the permission bits parsed from octal, and the two times are
// 14-character ddmmYYYYHHMMSS stamps.
struct RefEntry {
    char Type = '?';
    uint64_t Size = 0;
    int Mode = 0;
    std::string CTime, MTime;
};

// What find says of the folder's entries (and of ".."): type, size and mode through links,
// times of the entry itself; entries whose target cannot be examined are absent.
std::map<std::string, RefEntry> Reference(const std::string& dir, const std::string& prefix = "") {
    // Both finds use -L, so type, size and mode describe the link's target; the first one, run
    // with -maxdepth 0 on dir/.., gives the ".." record. The prefix runs each find under another
    // user, and 2>/dev/null hides the errors of entries that cannot be examined.
    const std::string followed = prefix + "find -L " + Quote(dir + "/..") +
                                 " -maxdepth 0 -printf '%f\\t%y\\t%s\\t%m\\0'; " + prefix +
                                 "find -L " + Quote(dir) +
                                 " -mindepth 1 -maxdepth 1 -printf '%f\\t%y\\t%s\\t%m\\0' "
                                 "2>/dev/null";
    // %CS and %TS carry a fractional part after the seconds, so only the first 14 characters
    // (2+2+4+2+2+2) of each stamp are kept later.
    const std::string times = "-printf '%f\\t%Cd%Cm%CY%CH%CM%CS\\t%Td%Tm%TY%TH%TM%TS\\0'";
    // These finds have no -L, so the times are those of the entry itself, a link's own and not its
    // target's.
    const std::string own = prefix + "find " + Quote(dir + "/..") + " -maxdepth 0 " + times +
                            "; " + prefix + "find " + Quote(dir) + " -mindepth 1 -maxdepth 1 " +
                            times + " 2>/dev/null";
    std::map<std::string, RefEntry> ref;
    for (const std::string& rec : SplitNul(ShellText(followed))) {
        std::istringstream in(rec);
        std::string name, type, size, mode;
        std::getline(in, name, '\t');
        std::getline(in, type, '\t');
        std::getline(in, size, '\t');
        std::getline(in, mode, '\t');
        // Under -L, find still reports a link it cannot follow as type "l" (a missing target or a
        // loop), and the listing drops those entries too.
        if (type == "l") continue;  // broken
        ref[name] = {type[0], std::stoull(size), std::stoi(mode, nullptr, 8), "", ""};
    }
    for (const std::string& rec : SplitNul(ShellText(own))) {
        std::istringstream in(rec);
        std::string name, c, m;
        std::getline(in, name, '\t');
        std::getline(in, c, '\t');
        std::getline(in, m, '\t');
        auto it = ref.find(name);
        // Names known only from the time pass (for example broken links) are skipped, so this pass
        // fills in times but never adds entries.
        if (it == ref.end()) continue;
        it->second.CTime = c.substr(0, 14);
        it->second.MTime = m.substr(0, 14);
    }
    return ref;
}

// Builds the attribute number the reply uses: 0x20 always, 0x01 when the owner write bit is clear,
// 0x02 for a name with one leading dot, 0x04 for sockets, block and character devices and fifos,
// 0x10 for folders. A fifo with mode 0644 gives 0x20|0x04 = 36, a 0444 file gives 33, and ".."
// gives 48 because its second character is a dot.
uint32_t RefAttributes(const std::string& name, const RefEntry& e) {
    uint32_t a = 0x20;
    if ((e.Mode & 0200) == 0) a |= 0x01;
    if (name.size() >= 2 && name[0] == '.' && name[1] != '.') a |= 0x02;
    if (std::string("sbcp").find(e.Type) != std::string::npos) a |= 0x04;
    if (e.Type == 'd') a |= 0x10;
    return a;
}

// The entries find gives for a request: folders (always with ".."), then files by mask.
std::multiset<std::string> Expected(const std::map<std::string, RefEntry>& ref, bool folders,
                                    bool files, bool hidden, bool system, bool size, bool ctime,
                                    bool mtime, const std::string& mask = "*") {
    std::multiset<std::string> out;
    for (const auto& [name, e] : ref) {
        const uint32_t a = RefAttributes(name, e);
        // Hidden and system entries are filtered on the attribute bits, before the folder/file
        // choice, just as for any other entry.
        if ((a & 0x02) && !hidden) continue;
        if ((a & 0x04) && !system) continue;
        // Folders are kept whenever folders are asked for and the mask plays no part; every other
        // type needs the files switch and a mask match.
        if (e.Type == 'd' ? !folders : (!files || !jov::MatchMask(mask, name))) continue;
        // Names are escaped the way the reply escapes them, e.g. "line\nbreak\rname" becomes
        // "line%0Abreak%0Dname", so they compare as text.
        std::string line = jov::EscapeLineBreaks(name) + "|" + std::to_string(a);
        // A folder's size field is always 0, whatever find says of the directory itself.
        if (size) line += "|" + std::to_string(e.Type == 'd' ? 0 : e.Size);
        if (ctime) line += "|" + e.CTime;
        if (mtime) line += "|" + e.MTime;
        out.insert(line);
    }
    return out;
}

// Builds the request text: folder line, mask line, then one line per flag character; Params("/t",
// "*", "11") gives "/t\n*\n1\n1\n".
std::string Params(const std::string& folder, const std::string& mask, const std::string& flags) {
    std::string p = folder + "\n" + mask + "\n";
    for (char c : flags) p += std::string(1, c) + "\n";
    return p;
}

// Calls the listing directly in this process, so no switch gate is involved here.
std::string List(const std::string& params) {
    std::string reply;
    jov::ListLocalFiles(reply, params);
    return reply;
}

// SetUp fills one folder with names that differ only in case, a name with brackets, hidden names,
// a "..dots" name, names with line breaks and a control character, a read-only file, links to a
// file, to a folder, to nothing, to itself and a two-link cycle, and a fifo.
class FileList : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.Write("list/plain.txt", "hello");
        dir_.Write("list/Plain.TXT", std::string(1000, 'x'));
        dir_.Write("list/abc", "1");
        dir_.Write("list/aXc", "22");
        dir_.Write("list/[ab]x", "333");
        dir_.Write("list/.hidden", "h");
        dir_.Write("list/..dots", "d");
        dir_.Write("list/sub/inner.txt", "not listed");
        dir_.MakeDir("list/.hiddendir");
        dir_.Write("list/line\nbreak\rname", "evil");
        dir_.Write("list/ctl\x01name", "c");
        const std::string ro = dir_.Write("list/readonly.txt", "ro");
        ::chmod(ro.c_str(), 0444);
        const std::string r = Root();
        ::symlink("plain.txt", (r + "/link-to-file").c_str());
        ::symlink("sub", (r + "/link-to-dir").c_str());
        ::symlink("missing", (r + "/broken").c_str());
        ::symlink("loop", (r + "/loop").c_str());
        ::symlink("pong", (r + "/ping").c_str());
        ::symlink("ping", (r + "/pong").c_str());
        ::mkfifo((r + "/fifo").c_str(), 0644);
        // Fixed stamps that the local-time test later compares with date's output for the same
        // seconds.
        jovtest::SetModTime(dir_.Path("list/abc"), 1000000000);
        jovtest::SetModTime(dir_.Path("list/link-to-file"), 1200000000);
    }
    // Its own subfolder, so that ".." is a folder nothing else writes to.
    std::string Root() const { return dir_.Path("list"); }
    ScratchDir dir_;
};

TEST_F(FileList, MatchesFindForEveryFieldAndFilter) {
    // A single find snapshot serves every flag combination below, since nothing in the folder
    // changes inside the loop.
    const auto ref = Reference(Root());
    // If find had failed, the map would lack these entries and every comparison below could pass
    // vacuously.
    ASSERT_TRUE(ref.count("..") && ref.count("link-to-dir") && ref.count("fifo")) << ref.size();
    // folders, files, hidden, system, size, change time, modification time
    for (const std::string flags :
         {"1111111", "1100000", "0110000", "1010000", "1111100", "1111010", "1111001",
          "1101111", "1110111", "0000111"}) {
        SCOPED_TRACE(flags);
        // The listing gets an empty mask while Expected uses its default "*", so an empty mask
        // must list the same files as "*".
        const Listing got = Parse(List(Params(Root(), "", flags)));
        const auto b = [&](int i) { return flags[static_cast<size_t>(i)] == '1'; };
        EXPECT_EQ(got.Folder, Root() + "/");
        // Name and attributes are always present and each of size, change time and modification
        // time adds one field; "1111010" gives 2 + 0 + 1 + 0 = 3.
        EXPECT_EQ(got.Fields, 2 + b(4) + b(5) + b(6));
        EXPECT_EQ(got.Entries, Expected(ref, b(0), b(1), b(2), b(3), b(4), b(5), b(6)));
    }
}

// With all four filters on, the first `folders` names of the reply must be exactly the directories
// find saw (including "..", .hiddendir and link-to-dir), and every later name must be a
// non-folder.
TEST_F(FileList, FoldersComeFirstAndDotIsLeftOut) {
    const Listing got = Parse(List(Params(Root(), "*", "1111")));
    const auto ref = Reference(Root());
    size_t folders = 0;
    for (const auto& [name, e] : ref) folders += e.Type == 'd';
    // The reply must hold at least as many entries as there are folders, or the index test below
    // could not cover them all.
    ASSERT_GE(got.Order.size(), folders);
    for (size_t i = 0; i < got.Order.size(); ++i) {
        const std::string name = got.Order[i];
        EXPECT_NE(name, ".");
        // Escaped names differ from find's raw names and cannot be looked up, so they are left out
        // of the order check.
        if (!ref.count(name)) continue;  // the escaped names
        EXPECT_EQ(ref.at(name).Type == 'd', i < folders) << name;
    }
}

// Each case lists files only (with hidden and system on) and checks the names both against a
// hand-written set and against find filtered by jov::MatchMask.
TEST_F(FileList, MaskIsCaseSensitiveWithOnlyStarAndQuestionMark) {
    const auto ref = Reference(Root());
    struct Case {
        const char* mask;
        std::set<std::string> names;
    } cases[] = {
        {"*.txt", {"plain.txt", "readonly.txt"}},
        {"*.TXT", {"Plain.TXT"}},
        {"a?c", {"abc", "aXc"}},
        {"[ab]*", {"[ab]x"}},  // brackets are plain characters
        {"abc", {"abc"}},
        {"ABC", {}},
        {"sub", {}},  // a folder never matches the file pass
        {"*/..", {}},
        {"p*", {"plain.txt"}},  // ping and pong loop
        {"*name", {"ctl\x01name", "line%0Abreak%0Dname"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        // "0111" asks for files, hidden and system entries but no folders, and no optional fields,
        // so each entry is just name|attributes.
        const Listing got = Parse(List(Params(Root(), c.mask, "0111")));
        std::set<std::string> names;
        // The name is everything before the first '|', which is why the line-break names are
        // escaped in the reply.
        for (const auto& e : got.Entries) names.insert(e.substr(0, e.find('|')));
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(got.Entries, Expected(ref, false, true, true, true, false, false, false, c.mask));
    }
}

TEST_F(FileList, LinksFollowedBrokenAndLoopingOnesDropped) {
    // "1111100" gives name|attributes|size. link-to-file takes the 5 bytes of "hello" from its
    // target, link-to-dir counts as a folder with size 0, and the fifo has attributes 36 and size
    // 0.
    const Listing got = Parse(List(Params(Root(), "*", "1111100")));
    std::map<std::string, std::string> byName;
    for (const auto& e : got.Entries) byName[e.substr(0, e.find('|'))] = e;
    EXPECT_EQ(byName["link-to-file"], "link-to-file|32|5");
    EXPECT_EQ(byName["link-to-dir"], "link-to-dir|48|0");
    for (const char* gone : {"broken", "loop", "ping", "pong"}) EXPECT_FALSE(byName.count(gone));
    EXPECT_EQ(byName["line%0Abreak%0Dname"], "line%0Abreak%0Dname|32|4");
    EXPECT_EQ(byName["fifo"], "fifo|36|0");
    EXPECT_EQ(byName["readonly.txt"], "readonly.txt|33|2");
    EXPECT_EQ(byName[".hidden"], ".hidden|34|1");
    EXPECT_EQ(byName["..dots"], "..dots|32|1");
    EXPECT_EQ(byName[".."], "..|48|0");
}

TEST_F(FileList, TimesAreTheEntrysOwnAsLocalStamps) {
    // "0100001" asks for files with only the modification time, so each entry is
    // name|attributes|stamp.
    const Listing got = Parse(List(Params(Root(), "*", "0100001")));
    std::map<std::string, std::string> byName;
    for (const auto& e : got.Entries) byName[e.substr(0, e.find('|'))] = e;
    // date prints the local time in the same day-month-year-hour-minute-second order as the
    // reply's stamps.
    const std::string abc = ShellText("date -d @1000000000 +%d%m%Y%H%M%S");
    const std::string link = ShellText("date -d @1200000000 +%d%m%Y%H%M%S");
    EXPECT_EQ(byName["abc"], "abc|32|" + abc);
    EXPECT_EQ(byName["link-to-file"], "link-to-file|32|" + link);
}

TEST_F(FileList, FolderLineIsNormalised) {
    const std::string r = Root();
    struct Case {
        std::string folder, want;
    } cases[] = {
        {r, r + "/"},
        {r + "/", r + "/"},
        {r + "/plain.txt", r + "/"},
        {r + "/link-to-dir", r + "/link-to-dir/"},
        {r + "/gone/deeper", r + "/gone/"},
        {"", "/"},
        {"   ", "/"},
        {"relative-nowhere", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        // A path to a file yields its folder, and a missing last part is dropped, so r/gone/deeper
        // gives r/gone/; blank or relative input falls back to "/".
        EXPECT_EQ(jov::NormalizeListFolder(jov::GetLine(c.folder + "\n", 1, true)), c.want);
        EXPECT_EQ(jov::GetLine(List(Params(c.folder, "", "11")), 2, false), c.want);
    }
    // A folder that is not there, or a folder path that names a file, lists nothing.
    EXPECT_EQ(List(Params(r + "/gone/", "*", "11")), "200\n" + r + "/gone/\n0\n2\n");
    EXPECT_EQ(List(Params(r + "/plain.txt/", "*", "11")), "200\n" + r + "/plain.txt/\n0\n2\n");
    // Flags count only when exactly "1"; neither pass asked for gives no entries.
    EXPECT_EQ(List(Params(r, "*", "yy")), "200\n" + r + "/\n0\n2\n");
    // Spaces around a flag are ignored: " 1 " gives the same reply as "1".
    EXPECT_EQ(List(r + "\n*\n 1 \n1"), List(Params(r, "*", "11")));
}

// The listing as the unprivileged user nobody sees it, beside find run as nobody.
class FileListUnprivileged : public FileList {
protected:
    // Groups and the group id are dropped before the user id, since once the user id is 65534 the
    // process may no longer change them. The listing's reply comes back as the child's output, and
    // a failed child is marked with a "failed: " prefix.
    static std::string AsNobody(const std::string& params) {
        auto r = jov::test_support::RunIsolated(0, [&] {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0) {
                return std::string("cannot drop privileges");
            }
            return List(params);
        });
        return r.Ok ? r.Output : "failed: " + r.Output;
    }
};

TEST_F(FileListUnprivileged, UnreadableFoldersListNothingAndOthersMatchFind) {
    // Only root can switch to the nobody user, so the test is skipped for anyone else.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
    const std::string r = Root();
    ::chmod(dir_.Root().c_str(), 0755);
    ::chmod(r.c_str(), 0755);
    // closed (0700) gives nobody no access, nosearch (0744) allows reading names but not examining
    // them, and noread (0711) allows examining but not reading names.
    const std::string closed = dir_.MakeDir("list/closed");
    dir_.Write("list/closed/secret", "s");
    const std::string noSearch = dir_.MakeDir("list/nosearch");
    dir_.Write("list/nosearch/item", "i");
    const std::string noRead = dir_.MakeDir("list/noread");
    dir_.Write("list/noread/item", "i");
    ::chmod(closed.c_str(), 0700);
    ::chmod(noSearch.c_str(), 0744);
    ::chmod(noRead.c_str(), 0711);
    const std::string secret = dir_.Write("list/rootonly.txt", "s");
    ::chmod(secret.c_str(), 0600);

    const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    // setpriv is how the reference finds run as nobody, so the test stops if it cannot even run
    // "true" that way.
    if (ShellText(nobody + "true && echo ok") != "ok") GTEST_FAIL() << "setpriv cannot run";
    for (const std::string& folder : {closed, noSearch, noRead}) {
        SCOPED_TRACE(folder);
        const std::string names =
            ShellText(nobody + "find -L " + Quote(folder) + " -mindepth 1 -maxdepth 1 -printf '%f %s\\n' 2>/dev/null");
        // find as nobody lists nothing in any of the three folders, and the listing must agree
        // with an empty reply that still has the five-field header of "1111111".
        EXPECT_EQ(names, "");
        EXPECT_EQ(AsNobody(Params(folder, "*", "1111111")), "200\n" + folder + "/\n0\n5\n");
    }
    // The reference is taken as nobody too, so both sides see the same permissions for
    // rootonly.txt and the closed folders.
    const auto ref = Reference(r, nobody);
    const std::string reply = AsNobody(Params(r, "*", "1111111"));
    EXPECT_EQ(Parse(reply).Entries, Expected(ref, true, true, true, true, true, true, true))
        << reply;
}

// Each of the six switches is turned on alone, with FreeSpace always on, to show that an unrelated
// switch does not unlock the listing.
TEST(FileListGate, AnyOneOfTheSixFileSwitchesServesIt) {
    using jov::TestSwitch;
    const TestSwitch six[] = {TestSwitch::FolderSize, TestSwitch::CountFiles,
                              TestSwitch::FileExists, TestSwitch::FileCRC,
                              TestSwitch::CompareFiles, TestSwitch::TextLog};
    const jov::TAgentConfig saved = jov::GetConfig();
    auto only = [&](const TestSwitch* on) {
        jov::TAgentConfig c = saved;
        // A null pointer turns all six off; otherwise only the switch it points to is on.
        for (TestSwitch s : six) c.EnabledTests[static_cast<size_t>(s)] = on && s == *on;
        c.EnabledTests[static_cast<size_t>(TestSwitch::FreeSpace)] = true;
        jov::SetConfig(c);
        std::string reply;
        // The handler reports true even when it refuses, so the outcome is read from the reply
        // text.
        EXPECT_TRUE(jov::RunServiceHandler("GetFilesList", reply, "/\n*\n1\n0"));
        return reply;
    };
    for (const TestSwitch& s : six) {
        SCOPED_TRACE(static_cast<int>(s));
        EXPECT_EQ(only(&s).rfind("200\n/\n", 0), 0u);
    }
    EXPECT_EQ(only(nullptr), "600\noperation is not allowed");
    // Restores the saved configuration, because SetConfig changes state shared with later tests.
    jov::SetConfig(saved);
}

}  // namespace
