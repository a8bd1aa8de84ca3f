/*
 * Exercises the agent configuration: loading and saving the INI file named by the global IniPath,
 * reading a TIniDocument into a TAgentConfig, and the document's own editing rules. LoadConfig,
 * GetConfig, SetConfig and SaveConfig all work on one shared global configuration. For that reason
 * the ConfigFile fixture points IniPath into a fresh temporary folder and resets that
 * configuration before and after each test. The tests cover defaults, keys that keep their current
 * value, rejection of unusable Timeout and IdleCmdInterval values, keeping hand-written lines on
 * save, the password fields, file modes and links, read-only files, stale write copies and error
 * reporting.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/cipher_helpers.h"
#include "config/ini_file.h"
#include "support/test_support.h"

namespace jov {
namespace {

namespace fs = std::filesystem;

using jovtest::ReadFile;
using jovtest::WriteFile;

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        // IniPath is global, so setting it here sends every load and save of the test into the
        // temporary folder.
        IniPath = dir_ + "/jov.ini";
        // Resetting the global configuration stops values from an earlier test leaking in.
        // TearDown repeats the reset on the way out.
        SetConfig(TAgentConfig{});
    }
    void TearDown() override { SetConfig(TAgentConfig{}); }
    jovtest::TempDir temp_;
    // Members initialise in declaration order, so temp_ must stay declared before dir_, which
    // reads its path.
    const std::string dir_ = temp_.Path().string();
};

TEST_F(ConfigFile, MissingFileGivesDefaults) {
    // With no file at IniPath, the load leaves built-in defaults instead of raising.
    LoadConfig();
    const TAgentConfig c = GetConfig();
    EXPECT_EQ(c.marlHost, "");
    EXPECT_EQ(c.Port, 5056);
    EXPECT_EQ(c.ManagerPort, 5057);
    EXPECT_EQ(c.Timeout, 5000);
    EXPECT_FALSE(c.FullAccess);
    EXPECT_EQ(c.TrapListener_Port, 162);
    EXPECT_EQ(c.TrapListener_Interface, "0.0.0.0");
    EXPECT_EQ(c.MarlErrorReconnect, 30);
    EXPECT_EQ(c.IOErrorReconnect, 5);
    EXPECT_EQ(c.ClearResults, 300);
    EXPECT_EQ(c.IdleCmdInterval, 10);
    EXPECT_FALSE(c.LogSuccess);
    EXPECT_TRUE(c.LogFails);
    EXPECT_EQ(c.OkLogFile, "log.txt");
    EXPECT_EQ(c.BadLogFile, "log.txt");
    EXPECT_TRUE(c.TestEnabled(TestSwitch::Ping));
    EXPECT_FALSE(c.TestEnabled(TestSwitch::Script));
    EXPECT_FALSE(c.TestEnabled(TestSwitch::External));
    EXPECT_FALSE(c.TestEnabled(TestSwitch::ShellScript));
    EXPECT_FALSE(c.ActionEnabled(ActionSwitch::ExternalCmd));
    EXPECT_TRUE(c.ActionEnabled(ActionSwitch::HTTPSend));
    EXPECT_FALSE(c.ActionEnabled(ActionSwitch::RKill));
    // IsTestEnabled reads the global configuration the load has just set, so it must agree with
    // c.TestEnabled.
    EXPECT_FALSE(IsTestEnabled(TestSwitch::ShellScript));
    EXPECT_TRUE(IsTestEnabled(TestSwitch::IPMIHealth));
}

TEST_F(ConfigFile, KeysWhoseDefaultIsTheCurrentValueKeepItWhenRemoved) {
    WriteFile(IniPath,
              "[Vevazo_Basic]\nTrapListener_Port=1162\nTrapListener_Interface=127.0.0.5\n"
              "Port=6000\n[SpecTimeouts]\nMarlErrorReconnect=31\nIOErrorReconnect=6\n"
              "ClearResults=301\nIdleCmdInterval=11\n");
    LoadConfig();
    WriteFile(IniPath, "[Vevazo_Basic]\nTimeout=7000\n");
    // The second file lacks the keys written by the first. The keys checked next take the value
    // already held as their default, not the built-in one.
    LoadConfig();
    const TAgentConfig c = GetConfig();
    EXPECT_EQ(c.TrapListener_Port, 1162);
    EXPECT_EQ(c.TrapListener_Interface, "127.0.0.5");
    EXPECT_EQ(c.MarlErrorReconnect, 31);
    EXPECT_EQ(c.IOErrorReconnect, 6);
    EXPECT_EQ(c.ClearResults, 301);
    EXPECT_EQ(c.IdleCmdInterval, 11);
    // An ordinary key falls back to its default.
    EXPECT_EQ(c.Port, 5056);
    EXPECT_EQ(c.Timeout, 7000);
}

TEST(ConfigRead, TimeoutOfZeroOrLessReadsAsTheDefault) {
    const struct {
        const char* Text;
        int32_t Timeout;
        int32_t Reported;  // 1: nothing reported
    } cases[] = {{"0", 5000, 0}, {"-1", 5000, -1}, {"1", 1, 1}, {"7000", 7000, 1}};
    for (const auto& k : cases) {
        TIniDocument ini(std::string("[Vevazo_Basic]\nTimeout=") + k.Text + "\n");
        TAgentConfig c;
        int32_t reported = 1;
        // A Timeout of 0 or below is replaced by 5000, and the rejected number is written to the
        // report slot: 0 reports 0, -1 reports -1. An accepted value leaves the slot untouched,
        // which is why it starts at 1.
        ReadConfig(ini, c, &reported);
        EXPECT_EQ(c.Timeout, k.Timeout) << k.Text;
        EXPECT_EQ(reported, k.Reported) << k.Text;
    }
}

// An interval of 0 or less would send keep-alives without pause.
TEST(ConfigRead, IdleCmdIntervalOfZeroOrLessReadsAsTheDefault) {
    const struct {
        const char* Text;
        int32_t Interval;
        int32_t Reported;  // 1: nothing reported
    } cases[] = {{"0", 10, 0}, {"-5", 10, -5}, {"1", 1, 1}, {"20", 20, 1}};
    for (const auto& k : cases) {
        TIniDocument ini(std::string("[SpecTimeouts]\nIdleCmdInterval=") + k.Text + "\n");
        TAgentConfig c;
        int32_t reported = 1;
        // The Timeout slot is passed as nullptr, and the fourth argument reports a rejected
        // IdleCmdInterval the same way.
        ReadConfig(ini, c, nullptr, &reported);
        EXPECT_EQ(c.IdleCmdInterval, k.Interval) << k.Text;
        EXPECT_EQ(reported, k.Reported) << k.Text;
    }
}

TEST_F(ConfigFile, AnUnusableIdleCmdIntervalIsLoggedWhenLoaded) {
    const std::string log = dir_ + "/bad.txt";
    WriteFile(IniPath, "[Vevazo_Basic]\nagentName=idle-agent\n[Vevazo_Logging]\nBadLogFile=" + log +
                           "\n[SpecTimeouts]\nIdleCmdInterval=-3\n");
    LoadConfig();
    EXPECT_EQ(GetConfig().IdleCmdInterval, 10);
    // The load writes the rejected interval to the BadLogFile named in the same file, with the
    // agent name between tabs and a CR LF ending, and then uses 10.
    EXPECT_NE(ReadFile(log).find("\tidle-agent\tIdleCmdInterval -3 s is not usable; 10 s used\r\n"),
              std::string::npos)
        << ReadFile(log);
}

TEST(ConfigRead, BooleansAndNumbers) {
    struct Case {
        const char* text;
        bool expected;  // default of LogFails is true, of LogSuccess false
    };
    const Case cases[] = {
        {"1", true},    {"10", true},    {"1abc", true},  {"0", false},
        {"yes", false}, {"true", false}, {"  1  ", true},
    };
    for (const Case& k : cases) {
        TIniDocument ini(std::string("[Vevazo_Logging]\nLogSuccess=") + k.text +
                         "\nLogFails=" + k.text + "\n");
        TAgentConfig c;
        // A boolean reads the leading integer after blanks are trimmed. A nonzero start such as
        // 10, 1abc or "  1  " is true, while 0 and words like yes or true are false.
        ReadConfig(ini, c);
        EXPECT_EQ(c.LogSuccess, k.expected) << k.text;
        EXPECT_EQ(c.LogFails, k.expected) << k.text;
    }
    TIniDocument empty(
        "[Vevazo_Logging]\nLogSuccess=\nLogFails=\n[Vevazo_Basic]\nPort=abc\n"
        "Timeout=\nManagerPort=99999999999\nTrapListener_Port=x\n");
    TAgentConfig c;
    c.TrapListener_Port = 2000;
    // Empty, non-numeric and out-of-range values fall back to the built-in default.
    // TrapListener_Port is the exception: it keeps the 2000 already in c, like the kept keys of
    // the earlier test.
    ReadConfig(empty, c);
    EXPECT_FALSE(c.LogSuccess);
    EXPECT_TRUE(c.LogFails);
    EXPECT_EQ(c.Port, 5056);
    EXPECT_EQ(c.Timeout, 5000);
    EXPECT_EQ(c.ManagerPort, 5057);
    EXPECT_EQ(c.TrapListener_Port, 2000);
}

TEST_F(ConfigFile, SaveLeavesEveryUnwrittenLineAsItWas) {
    const std::string before =
        "; written by hand\n"
        "[Vevazo_Basic]\n"
        "marlHost = old.example\n"
        "  ; a note on the port\n"
        "Port=5056\n"
        "garbage line without equals\n"
        "\n"
        "[SpecTimeouts]\n"
        "IdleCmdInterval = 20   \n"
        "\n"
        "[Vevazo_EnabledActions]\n"
        "RKill = 1\r\n"
        "RExec=1\n"
        "\n"
        "[Misc]\n"
        "WriteTest=1\n";
    WriteFile(IniPath, before);
    LoadConfig();
    TAgentConfig c = GetConfig();
    EXPECT_EQ(c.marlHost, "old.example");
    EXPECT_EQ(c.IdleCmdInterval, 20);
    EXPECT_TRUE(c.ActionEnabled(ActionSwitch::RKill));
    c.marlHost = "new.example";
    c.Comment = "two\nlines";
    SetConfig(c);
    // The save rewrites changed values in place, keeping the spacing around the equals sign and
    // the CR LF of untouched lines. Comments, blank lines, lines without an equals sign and
    // unknown sections stay as written. The line break in Comment becomes a blank, so the value
    // stays on one line.
    SaveConfig();
    const std::string after = ReadFile(IniPath);

    for (const char* line :
         {"; written by hand\n[Vevazo_Basic]\n", "marlHost = new.example\n  ; a note on the port\n",
          "garbage line without equals\n",
          "\n[SpecTimeouts]\nIdleCmdInterval = 20   \n\n[Vevazo_EnabledActions]\n",
          "RKill = 1\r\nRExec=1\n", "[Misc]\nWriteTest=1\n", "Comment=two lines\n"}) {
        EXPECT_NE(after.find(line), std::string::npos) << line << "\n--- in ---\n" << after;
    }
    // New keys of a section go after its last line, before the blank separator.
    EXPECT_NE(after.find("RExec=1\nExternalCmd=0\nTCPSend=1\n"), std::string::npos);
    EXPECT_EQ(after.find("SNMPTrap=1\nHTTPSend"), std::string::npos);
    // Data3 comes last in the basic section.
    TIniDocument ini(after);
    EXPECT_EQ(ini.ReadString("Vevazo_Basic", "Data3", "").size(), 14u);

    // Reloading the saved text shows that the new host and the joined Comment read back unchanged.
    LoadConfig();
    EXPECT_EQ(GetConfig().marlHost, "new.example");
    EXPECT_EQ(GetConfig().Comment, "two lines");
}

// A key written twice reads as its first line, and a save changes that line; a section
// written twice is one section whose keys are all read.
TEST_F(ConfigFile, DuplicateKeysAndSectionsTheFirstWins) {
    WriteFile(IniPath,
              "[Vevazo_Basic]\nmarlHost=first\nmarlHost=second\nPort=7000\n"
              "[Vevazo_Logging]\nLogSuccess=1\n"
              "[vevazo_basic]\nPort=8000\nagentName=later\n");
    LoadConfig();
    TAgentConfig c = GetConfig();
    EXPECT_EQ(c.marlHost, "first");
    EXPECT_EQ(c.Port, 7000);
    EXPECT_EQ(c.agentName, "later");
    EXPECT_TRUE(c.LogSuccess);
    c.marlHost = "saved";
    c.Port = 7001;
    SetConfig(c);
    SaveConfig();
    const std::string after = ReadFile(IniPath);
    // Position 0 shows that the first section still opens the file and that the first marlHost
    // line was the one rewritten. The second marlHost line and the repeated section below keep
    // their text.
    EXPECT_EQ(after.find("[Vevazo_Basic]\nmarlHost=saved\nmarlHost=second\nPort=7001\n"), 0u)
        << after;
    EXPECT_NE(after.find("[vevazo_basic]\nPort=8000\nagentName=later\n"), std::string::npos)
        << after;
    LoadConfig();
    EXPECT_EQ(GetConfig().marlHost, "saved");
    EXPECT_EQ(GetConfig().Port, 7001);
}

TEST_F(ConfigFile, PasswordRoundTripAndFiller) {
    TAgentConfig c;
    c.agentName = "agent";
    c.Password = "s3cret pass";
    SetConfig(c);
    SaveConfig();
    TIniDocument ini(ReadFile(IniPath));
    const std::string data1 = ini.ReadString("Vevazo_Basic", "Data1", "");
    // Data1 is filler made of two digits per password character, so an 11-character password gives
    // 22 digits.
    EXPECT_EQ(data1.size(), 2 * c.Password.size());
    EXPECT_EQ(data1.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(ini.ReadString("Vevazo_Basic", "Data2", ""), EncodeStoredPassword("s3cret pass"));
    // The stored form must not contain the plain password text.
    EXPECT_EQ(ini.ReadString("Vevazo_Basic", "Data2", "").find("s3cret"), std::string::npos);

    // Resetting before the load proves the password is read back from Data2, not left over in
    // memory.
    SetConfig(TAgentConfig{});
    LoadConfig();
    EXPECT_EQ(GetConfig().Password, "s3cret pass");

    // An empty password writes empty filler and stored text.
    c.Password.clear();
    SetConfig(c);
    SaveConfig();
    const std::string text = ReadFile(IniPath);
    // The leading line break makes each key match a whole line start, not the end of another key's
    // name.
    EXPECT_NE(text.find("\nData1=\n"), std::string::npos);
    EXPECT_NE(text.find("\nData2=\n"), std::string::npos);
}

TEST_F(ConfigFile, StoredPasswordThatIsNotHexReadsAsNone) {
    WriteFile(IniPath, "[Vevazo_Basic]\nData2=plain password\n");
    LoadConfig();
    // Text that is not hexadecimal decodes to an empty password rather than to the raw text.
    EXPECT_EQ(GetConfig().Password, "");
    // A hex text is deciphered like any stored value, whatever it gives.
    WriteFile(IniPath, "[Vevazo_Basic]\nData2=41424344\n");
    LoadConfig();
    EXPECT_EQ(GetConfig().Password, DecodeStoredPassword("41424344"));
    // Eight hex digits give four decoded characters.
    EXPECT_EQ(GetConfig().Password.size(), 4u);
}

TEST_F(ConfigFile, NewFileIsPrivateAndAnExistingModeIsKept) {
    SaveConfig();
    struct stat st {};
    ASSERT_EQ(::stat(IniPath.c_str(), &st), 0);
    // A file that SaveConfig creates gets mode 0600, read and write for the owner only.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    ASSERT_EQ(::chmod(IniPath.c_str(), 0640), 0);
    // Saving over an existing file keeps its mode. With no password set, 0640 stays as it is.
    SaveConfig();
    ASSERT_EQ(::stat(IniPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A link is written through, not replaced.
    const std::string link = dir_ + "/link.ini";
    ASSERT_EQ(::symlink(IniPath.c_str(), link.c_str()), 0);
    IniPath = link;
    TAgentConfig c;
    c.marlHost = "via.link";
    SetConfig(c);
    SaveConfig();
    struct stat lst {};
    // lstat inspects the link itself, which must still be a link after the save, while the new
    // text lands in the file it points to.
    ASSERT_EQ(::lstat(link.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    EXPECT_NE(ReadFile(dir_ + "/jov.ini").find("marlHost=via.link"), std::string::npos);
    // No temporary file is left behind.
    int files = 0;
    for (auto& e : fs::directory_iterator(dir_)) {
        (void)e;
        ++files;
    }
    // Only jov.ini and link.ini may remain. A third entry would be a write copy left behind.
    EXPECT_EQ(files, 2);
}

TEST_F(ConfigFile, AFileThatHoldsThePasswordIsNarrowedToTheOwner) {
    WriteFile(IniPath, "[Vevazo_Basic]\nmarlHost=h\n");
    ASSERT_EQ(::chmod(IniPath.c_str(), 0644), 0);
    TAgentConfig c;
    c.BadLogFile = dir_ + "/bad.txt";
    c.Password = "secret";
    SetConfig(c);
    SaveConfig();
    struct stat st {};
    ASSERT_EQ(::stat(IniPath.c_str(), &st), 0);
    // With a password set, a file readable by group or others is narrowed to 0600, and BadLogFile
    // records the path with the old and new modes in octal.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(ReadFile(dir_ + "/bad.txt")
                  .find(IniPath + " holds the password: mode 0644 narrowed to 0600"),
              std::string::npos);
    // Never widened: an owner-only mode stays as it is.
    ASSERT_EQ(::chmod(IniPath.c_str(), 0700), 0);
    // 0700 has no group or other bits, so nothing is narrowed.
    SaveConfig();
    ASSERT_EQ(::stat(IniPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A file made read-only is kept as it is, by root too (who could write it): the save fails.
TEST_F(ConfigFile, AReadOnlyFileIsNotReplaced) {
    for (const mode_t mode : {0444, 0400}) {
        WriteFile(IniPath, "[Vevazo_Basic]\nmarlHost=h\n");
        ASSERT_EQ(::chmod(IniPath.c_str(), mode), 0);
        TAgentConfig c;
        c.marlHost = "changed";
        SetConfig(c);
        try {
            // Each save must raise std::system_error with EACCES and a message naming the path.
            // The file's mode and content stay as they were.
            SaveConfig();
            ADD_FAILURE() << "saved over mode " << mode;
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), EACCES);
            EXPECT_EQ(std::string(e.what()), "Cannot write " + IniPath + ": Permission denied");
        }
        struct stat st {};
        ASSERT_EQ(::stat(IniPath.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(ReadFile(IniPath), "[Vevazo_Basic]\nmarlHost=h\n");
        // The writable mode is restored so the next round's WriteFile can write the file.
        ASSERT_EQ(::chmod(IniPath.c_str(), 0600), 0);
    }
}

TEST_F(ConfigFile, StaleCopiesOfAnInterruptedWriteAreRemoved) {
    for (const char* name : {".jov.ini.AbC123", ".jov.ini.zz9ZZ9", ".jov.ini.short",
                             ".jov.ini.toolong1", ".other.ini.AbC123", "jov.ini.AbC123"}) {
        WriteFile(dir_ + "/" + name, "Data2=ABCDEF\n");
    }
    // Only a dot, the INI file name, a dot and exactly six letters or digits count as a stale
    // copy, so two of the six names match. Shorter or longer suffixes, another base name, or a
    // missing leading dot are left alone.
    EXPECT_EQ(RemoveStaleWriteCopies(IniPath), 2);
    EXPECT_FALSE(fs::exists(dir_ + "/.jov.ini.AbC123"));
    EXPECT_FALSE(fs::exists(dir_ + "/.jov.ini.zz9ZZ9"));
    EXPECT_TRUE(fs::exists(dir_ + "/.jov.ini.short"));
    EXPECT_TRUE(fs::exists(dir_ + "/.jov.ini.toolong1"));
    EXPECT_TRUE(fs::exists(dir_ + "/.other.ini.AbC123"));
    EXPECT_TRUE(fs::exists(dir_ + "/jov.ini.AbC123"));
}

TEST_F(ConfigFile, FileErrorsAreRaisedAndChangeNothing) {
    TAgentConfig c;
    c.marlHost = "kept";
    SetConfig(c);
    fs::create_directory(IniPath);
    // A folder at IniPath makes both load and save raise std::system_error, and the failed load
    // leaves the global configuration unchanged.
    EXPECT_THROW(LoadConfig(), std::system_error);
    EXPECT_EQ(GetConfig().marlHost, "kept");
    EXPECT_THROW(SaveConfig(), std::system_error);
    IniPath = dir_ + "/no/such/folder/jov.ini";
    // Missing parent folders also make the save raise, so the folders are not created.
    EXPECT_THROW(SaveConfig(), std::system_error);
}

TEST(IniDocument, AddsSectionsAndKeysToFilesWithoutFinalLineBreak) {
    TIniDocument ini("[A]\nx=1");
    ini.WriteString("A", "y", "2");
    ini.WriteString("B", "z", "3");
    ini.WriteString("a", "X", "4");  // names compare without regard to case
    // The writer adds the missing final line break before it appends y, and it separates a new
    // section with a blank line. A key written in other case rewrites the existing line and keeps
    // that line's spelling of the key.
    EXPECT_EQ(ini.Text(), "[A]\nx=4\ny=2\n\n[B]\nz=3\n");
    TIniDocument crlf("[A]\r\nx=1\r\n");
    crlf.WriteString("A", "y", "2");
    // An appended line takes the document's CR LF ending.
    EXPECT_EQ(crlf.Text(), "[A]\r\nx=1\r\ny=2\r\n");
    TIniDocument empty;
    empty.WriteString("S", "k", "v");
    // An empty document gets its first section with no blank line before it.
    EXPECT_EQ(empty.Text(), "[S]\nk=v\n");
}

TEST(IniDocument, ByteOrderMarkIsSkippedAndKept) {
    const std::string bom = "\xEF\xBB\xBF";
    TIniDocument ini(bom + "[A]\nx=1\n");
    EXPECT_EQ(ini.ReadString("A", "x", ""), "1");
    ini.WriteString("A", "y", "2");
    // The UTF-8 byte order mark is skipped when reading and stays at the front when the text is
    // written back.
    EXPECT_EQ(ini.Text(), bom + "[A]\nx=1\ny=2\n");
    TIniDocument markOnly(bom);
    markOnly.WriteString("S", "k", "v");
    EXPECT_EQ(markOnly.Text(), bom + "[S]\nk=v\n");
    // A mark anywhere else is the text of a line.
    TIniDocument inner("[A]\n" + bom + "x=1\n");
    // Here the mark becomes part of the key name on that line, so x is not found and the default
    // is returned.
    EXPECT_EQ(inner.ReadString("A", "x", "none"), "none");
    EXPECT_EQ(inner.Text(), "[A]\n" + bom + "x=1\n");
}

}  // namespace
}  // namespace jov
