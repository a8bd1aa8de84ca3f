// The file browser's folder listing end to end: the console agent runs as its own process,
// logs in to the independent Python link peer on loopback and answers "GetFilesList"; the
// expected entries come from find on the same folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

#include "base/message_codec.h"
#include "support/file_test_util.h"
#include "support/linked_agent.h"

namespace {

using jovtest::AgentSession;
using jovtest::Quote;
using jovtest::ScratchDir;
using jovtest::ShellText;

// name|attributes|size|modification stamp of each entry of a reply with those four fields.
std::set<std::string> Entries(const std::string& reply) {
    std::set<std::string> out;
    const int count = std::stoi(jov::GetLine(reply, 3, false));
    EXPECT_EQ(jov::CountLines(reply), 4 + 4 * count) << reply;
    for (int e = 0; e < count; ++e) {
        std::string joined;
        for (int f = 0; f < 4; ++f) {
            joined += (f ? "|" : "") + jov::GetLine(reply, 5 + e * 4 + f, false);
        }
        out.insert(joined);
    }
    return out;
}

// The same from find: type, size and mode through links, the entry's own time.
std::set<std::string> FindEntries(const std::string& dir, const std::string& filter) {
    std::set<std::string> out;
    const std::string followed = ShellText(
        "cd " + Quote(dir) + " && find -L . -mindepth 1 -maxdepth 1 " + filter +
        " -printf '%f %y %s %m\\n' 2>/dev/null | sort");
    for (const std::string& line : jovtest::SplitLines(followed)) {
        std::istringstream in(line);
        std::string name, type, size, mode;
        in >> name >> type >> size >> mode;
        if (type == "l") continue;
        uint32_t a = 0x20;
        if ((std::stoi(mode, nullptr, 8) & 0200) == 0) a |= 1;
        if (name.size() >= 2 && name[0] == '.' && name[1] != '.') a |= 2;
        if (type == "d") a |= 0x10;
        const std::string stamp = ShellText("find " + Quote(dir + "/" + name) +
                                        " -maxdepth 0 -printf '%Td%Tm%TY%TH%TM%TS'")
                                      .substr(0, 14);
        out.insert(name + "|" + std::to_string(a) + "|" + (type == "d" ? "0" : size) + "|" +
                   stamp);
    }
    return out;
}

class FileListEndToEnd : public jovtest::SharedAgentSuite<FileListEndToEnd, ScratchDir> {
public:
    static constexpr const char* kAgentName = "filelist-e2e";
};

TEST_F(FileListEndToEnd, ListingMatchesFind) {
    for (int i = 0; i < 40; ++i) {
        dir_->Write("tree/f" + std::to_string(i) + (i % 3 ? ".log" : ".txt"),
                    std::string(static_cast<size_t>(i * 37), 'x'));
    }
    dir_->MakeDir("tree/sub1");
    dir_->MakeDir("tree/sub2");
    dir_->Write("tree/.hidden", "h");
    const std::string tree = dir_->Path("tree");
    ::symlink("f1.log", (tree + "/link").c_str());
    ::symlink("sub1", (tree + "/dirlink").c_str());
    ::symlink("nowhere", (tree + "/broken").c_str());
    ::chmod((tree + "/f2.log").c_str(), 0444);
    jovtest::SetModTime(tree + "/f3.txt", 1100000000);

    // Folders and files, no hidden ones, size and modification time.
    const std::string all = session_->Service("GetFilesList", tree + "\n\n1\n1\n0\n0\n1\n0\n1");
    ASSERT_EQ(all.rfind("200\n" + tree + "/\n", 0), 0u) << all;
    std::set<std::string> want = FindEntries(tree, "! -name '.*'");
    const std::string up = ShellText("find " + Quote(tree + "/..") +
                                 " -maxdepth 0 -printf '%Td%Tm%TY%TH%TM%TS'")
                               .substr(0, 14);
    want.insert("..|48|0|" + up);
    EXPECT_EQ(Entries(all), want);

    // Files by mask, given as a path to one of the files.
    const std::string masked =
        session_->Service("GetFilesList", tree + "/f1.log\n*.txt\n0\n1\n1\n1\n1\n0\n1");
    ASSERT_EQ(masked.rfind("200\n" + tree + "/\n", 0), 0u) << masked;
    EXPECT_EQ(Entries(masked), FindEntries(tree, "! -type d -name '*.txt'"));
}

TEST_F(FileListEndToEnd, BadLinesStillAnswer) {
    const std::string gone = dir_->Path("not-there/");
    EXPECT_EQ(session_->Service("GetFilesList", gone + "\n*\n1\n1"), "200\n" + gone + "\n0\n2\n");
    // Flags other than exactly "1" are off; a mask with a folder in it names nothing.
    EXPECT_EQ(session_->Service("GetFilesList", dir_->Root() + "\n*\nyes\ntrue"),
              "200\n" + dir_->Root() + "/\n0\n2\n");
    EXPECT_EQ(session_->Service("GetFilesList", dir_->Root() + "\n../*\n0\n1"),
              "200\n" + dir_->Root() + "/\n0\n2\n");
    EXPECT_EQ(session_->Service("GetFilesList", "").rfind("200\n/\n0\n2\n", 0), 0u);
}

TEST(FileListSwitches, RefusedWithoutAFileSwitchServedWithTextLogAlone) {
    ScratchDir dir;
    const std::string offFive =
        "FolderSize=0\nCountFiles=0\nFileExists=0\nFileCRC=0\nCompareFiles=0\n";
    AgentSession off("filelist-off", "[Vevazo_EnabledTests]\n" + offFive + "TextLog=0\n");
    AgentSession textLog("filelist-textlog",
                         "[Vevazo_EnabledTests]\n" + offFive + "TextLog=1\n");
    ASSERT_TRUE(off.LoggedIn()) << off.Diagnostics();
    ASSERT_TRUE(textLog.LoggedIn()) << textLog.Diagnostics();
    EXPECT_EQ(off.Service("GetFilesList", dir.Root() + "\n*\n1\n1"),
              "600\noperation is not allowed");
    EXPECT_EQ(textLog.Service("GetFilesList", dir.Root() + "\n*\n0\n0"),
              "200\n" + dir.Root() + "/\n0\n2\n");
}

}  // namespace
