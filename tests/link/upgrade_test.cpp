/*
 * Tests the module upgrade end to end. It first checks the pure pieces: reading an announcement of
 * size, stamp and name into a reply; splitting the incoming stream into file bytes and a 48-byte
 * trailer; and comparing digests. The ModuleUpgrade fixture then writes two program files into a
 * temporary folder and builds a TModuleUpgrade whose restart callback only counts calls. Each test
 * runs Announce, then Receive through a FakeLink, then checks the queued replies, the log text,
 * the link's mode and the files left behind. The trailer is the file's MD5 encrypted with the
 * shared key, so digesting other bytes yields a wrong trailer.
 */
#include "link/upgrade.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <nettle/md5.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/cipher_helpers.h"
#include "support/test_support.h"

namespace jov {
namespace {

namespace fs = std::filesystem;

using jovtest::ReadFile;
using jovtest::WriteFile;

// Returns the raw 16-byte digest, not hex text, which is what Trailer encrypts and what the
// upgrade compares.
std::string Md5(const std::string& bytes) {
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
    std::string digest(16, '\0');
    md5_digest(&ctx, 16, reinterpret_cast<uint8_t*>(digest.data()));
    return digest;
}

// The cases bracket the size bounds: 51200 and 27262976 are refused while 51201 and 27262975 pass.
// A name is trimmed and lowercased, so " JOV_VEVAZO " becomes "jov_vevazo".
TEST(UpgradeAnnouncement, SizeNameAndStamp) {
    struct Case {
        std::string params;
        std::string reply;
        std::string name;
        bool notSelf;
    } cases[] = {
        {"51201\n01022024101112\njov_vevazo_x", "200\n", "jov_vevazo_x", true},
        {" 27262975 \n01022024101112\n JOV_VEVAZO \n", "200\n", "jov_vevazo", true},
        {"51200\n01022024101112\njov_vevazo", "501\nWrong FileSize value", "", false},
        {"27262976\n01022024101112\njov_vevazo", "501\nWrong FileSize value", "", false},
        {"abc\n01022024101112\njov_vevazo", "501\nWrong FileSize value", "", false},
        // The name is judged before the size.
        {"1\n01022024101112\njov.ini",
         "501\nInvalid file name. Expected jov_vevazo or jov_vevazo_x", "", false},
        {"60000\n01022024101112\n../jov_vevazo",
         "501\nInvalid file name. Expected jov_vevazo or jov_vevazo_x", "", false},
        {"60000\n01022024101112\n", "501\nInvalid file name. Expected jov_vevazo or jov_vevazo_x",
         "", false},
        // The running program's own name counts even when it is neither of the two.
        {"60000\n01022024101112\nAgent-Copy", "200\n", "agent-copy", false},
    };
    for (const Case& c : cases) {
        // The second argument is the running program's own name; NotSelf is false when the
        // announced name equals it.
        const TUpgradeAnnouncement a = ReadUpgradeAnnouncement(c.params, "agent-copy");
        EXPECT_EQ(a.Reply, c.reply) << c.params;
        EXPECT_EQ(a.Accepted, c.reply == "200\n") << c.params;
        // Name and NotSelf are only meaningful for an accepted announcement, so refused ones are
        // not checked for them.
        if (a.Accepted) {
            EXPECT_EQ(a.Name, c.name);
            EXPECT_EQ(a.NotSelf, c.notSelf);
        }
    }
    const TUpgradeAnnouncement own =
        ReadUpgradeAnnouncement("60000\n01022024101112\njov_vevazo", "jov_vevazo");
    EXPECT_FALSE(own.NotSelf);
    EXPECT_EQ(own.Size, 60000);
    EXPECT_EQ(FormatStamp(own.FileTime), "01022024101112");

    // A stamp that is not a real date is answered with code 300 and some text after it, not with
    // 501 like a bad size or name.
    const TUpgradeAnnouncement bad =
        ReadUpgradeAnnouncement("60000\n99999999999999\njov_vevazo", "jov_vevazo");
    EXPECT_FALSE(bad.Accepted);
    EXPECT_EQ(bad.Reply.rfind("300\n", 0), 0u);
    EXPECT_GT(bad.Reply.size(), 4u);
}

// The same stream cut into reads in many ways gives the same file and trailer.
TEST(UpgradeStream, SplitsFileAndTrailerWhateverTheReads) {
    // Bytes follow i*7 and trailer bytes 200+i, so any byte moved between the file and the
    // trailer, or reordered, changes a compared string.
    std::string file(1000, '\0');
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7);
    std::string trailer(48, '\0');
    for (size_t i = 0; i < trailer.size(); ++i) trailer[i] = static_cast<char>(200 + i);
    const std::string stream = file + trailer;

    const std::vector<std::vector<size_t>> cutsList = {
        {},                     // all in one read
        {1000},                 // trailer alone
        {990},                  // last file bytes with the whole trailer
        {990, 1010},            // last file bytes with part of the trailer
        {1000, 1001},           // trailer split after its first byte
        {1000, 1047},           // trailer split before its last byte
        {10, 500, 1020, 1030},  // several pieces
    };
    for (const auto& cuts : cutsList) {
        // The stream is told the file length up front; Take returns only the bytes that belong to
        // the file and keeps everything after them as the trailer.
        TUpgradeStream s(static_cast<int64_t>(file.size()));
        std::string gotFile;
        size_t from = 0;
        std::vector<size_t> ends = cuts;
        // Appending the stream's size makes each pass feed contiguous pieces [from, end) that
        // together cover the whole stream once.
        ends.push_back(stream.size());
        for (size_t end : ends) {
            // Every cut list ends at the stream's end, so the trailer must still be incomplete
            // before each piece, including the last.
            EXPECT_FALSE(s.TrailerComplete());
            gotFile += s.Take(std::string_view(stream).substr(from, end - from));
            from = end;
        }
        EXPECT_TRUE(s.TrailerComplete());
        EXPECT_EQ(gotFile, file);
        EXPECT_EQ(s.Trailer(), trailer);
        // Received counts file bytes only: 1000, not the 1048 fed in.
        EXPECT_EQ(s.Received(), 1000);
    }

    // Byte by byte.
    TUpgradeStream bytewise(static_cast<int64_t>(file.size()));
    std::string gotFile;
    for (char c : stream) gotFile += bytewise.Take(std::string_view(&c, 1));
    EXPECT_EQ(gotFile, file);
    EXPECT_TRUE(bytewise.TrailerComplete());
}

TEST(UpgradeStream, BytesBeyondTheTrailerAreAnError) {
    TUpgradeStream together(10);
    // Ten file bytes plus 48 trailer bytes plus one more: the extra byte throws even when it
    // arrives in the same call.
    EXPECT_THROW(together.Take(std::string(10 + 49, 'x')), std::runtime_error);

    TUpgradeStream later(10);
    EXPECT_EQ(later.Take(std::string(10 + 48, 'x')).size(), 10u);
    EXPECT_TRUE(later.TrailerComplete());
    // Once the trailer is complete, any further byte is an error.
    EXPECT_THROW(later.Take("y"), std::runtime_error);
}

TEST(UpgradeDigest, ComparesWholeDigests) {
    uint8_t digest[16];
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(i);
    const std::string same(reinterpret_cast<const char*>(digest), 16);
    EXPECT_TRUE(UpgradeDigestMatches(same, digest));
    std::string other = same;
    // Flipping one bit of the last byte must fail; shorter, longer and empty strings fail as well,
    // so only an exact 16-byte match passes.
    other[15] ^= 1;
    EXPECT_FALSE(UpgradeDigestMatches(other, digest));
    EXPECT_FALSE(UpgradeDigestMatches(same.substr(0, 15), digest));
    EXPECT_FALSE(UpgradeDigestMatches(same + "x", digest));
    EXPECT_FALSE(UpgradeDigestMatches("", digest));
}

// ---- The upgrade on files, through a link stand-in ----

class FakeLink : public IUpgradeLink {
public:
    // Records everything the upgrade sends into public fields for the tests to inspect;
    // DecryptFrame uses the same key as the fixture's Trailer.
    explicit FakeLink(const TAesKey& key) : key_(key) {}
    void QueueReply(std::string text) override { Replies.push_back(std::move(text)); }
    void AppendInfo(std::string_view text) override { Info += text; }
    void AppendFatal(std::string_view text) override { Fatal += text; }
    void SetUpgradeMode(bool on) override { Mode = on; }
    bool InUpgradeMode() override { return Mode; }
    std::string DecryptFrame(std::string_view body) override { return AesDecryptKey(body, key_); }

    std::vector<std::string> Replies;
    std::string Info, Fatal;
    bool Mode = false;

private:
    TAesKey key_;
};

class ModuleUpgrade : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile(folder_ + "jov_vevazo", "old agent");
        WriteFile(folder_ + "jov_vevazo_x", "old window");
        key_ = AesKeyFromText("0123456789abcdef");
        // The callback only counts calls; only an upgrade of the program's own file should call
        // it.
        upgrade_ = std::make_unique<TModuleUpgrade>(folder_, "jov_vevazo", [this] { ++restarts_; });
    }
    // The upgrade is destroyed here, before the members, while its temporary folder still exists.
    void TearDown() override { upgrade_.reset(); }
    static std::string NewFile(size_t size, char fill) {
        std::string s(size, fill);
        // The leading 'N' makes the new content differ from its fill, so a partly written or
        // shifted file would not compare equal.
        s[0] = 'N';
        return s;
    }
    std::string Announce(FakeLink& link, const std::string& name, size_t size) {
        // The announcement text is size, stamp and name separated by newlines, as
        // ReadUpgradeAnnouncement expects.
        return upgrade_->Announce(link, std::to_string(size) + "\n15032024103000\n" + name);
    }
    std::string Trailer(const std::string& file) { return AesEncryptKey(Md5(file), key_, 0); }

    jovtest::TempDir temp_;
    // Initialised after temp_ because it is declared after it; swapping the two declarations would
    // read a path that does not exist yet.
    const std::string folder_ = temp_.Path().string() + "/";
    TAesKey key_{};
    int restarts_ = 0;
    std::unique_ptr<TModuleUpgrade> upgrade_;
};

TEST_F(ModuleUpgrade, ReplacesAnotherFileAndKeepsTheOld) {
    FakeLink link(key_);
    // The smallest accepted size, which here is also more than the 30000 bytes of the first
    // Receive below.
    const std::string file = NewFile(kMinUpgradeSize, 'a');
    ASSERT_EQ(Announce(link, "JOV_VEVAZO_X", file.size()), "200\n");
    EXPECT_TRUE(link.Mode);
    EXPECT_TRUE(fs::exists(upgrade_->TempPath()));
    // The temporary file exists from the accepted announcement on, under a fixed name in the
    // program folder.
    EXPECT_EQ(upgrade_->TempPath(), folder_ + "jov$a.upd");

    const std::string stream = file + Trailer(file);
    upgrade_->Receive(link, std::string_view(stream).substr(0, 30000));
    // No reply is queued while only file bytes have arrived; the outcome is only known once the
    // trailer is complete.
    EXPECT_TRUE(link.Replies.empty());
    upgrade_->Receive(link, std::string_view(stream).substr(30000));

    EXPECT_FALSE(link.Mode);
    EXPECT_EQ(link.Replies, std::vector<std::string>{"200\n\r"});
    EXPECT_EQ(link.Info, "Module jov_vevazo_x upgraded. \r\n");
    EXPECT_EQ(link.Fatal, "");
    EXPECT_EQ(restarts_, 0);
    EXPECT_EQ(ReadFile(folder_ + "jov_vevazo_x"), file);
    // The replaced program is kept beside it with ".old", and the other program is untouched.
    EXPECT_EQ(ReadFile(folder_ + "jov_vevazo_x.old"), "old window");
    EXPECT_EQ(ReadFile(folder_ + "jov_vevazo"), "old agent");
    EXPECT_FALSE(fs::exists(upgrade_->TempPath()));
    EXPECT_FALSE(fs::exists(folder_ + std::string(kUpgradeKeptName)));
    struct stat st {};
    ASSERT_EQ(::stat((folder_ + "jov_vevazo_x").c_str(), &st), 0);
    // The new file gets mode 0711, and its modification time is the announced stamp read as local
    // time.
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    EXPECT_EQ(st.st_mtime, LocalDateTimeToUnix(ParseStamp("15032024103000")));
    EXPECT_FALSE(upgrade_->Active());
}

TEST_F(ModuleUpgrade, OwnFileAsksForARestartAndAnOldOldGoes) {
    WriteFile(folder_ + "jov_vevazo.old", "older agent");
    FakeLink link(key_);
    const std::string file = NewFile(60000, 'b');
    ASSERT_EQ(Announce(link, "jov_vevazo", file.size()), "200\n");
    upgrade_->Receive(link, file + Trailer(file));
    EXPECT_EQ(link.Replies, std::vector<std::string>{"200\n\r"});
    // Upgrading the running program's own file adds "Restarting.." and calls the restart callback
    // once. An existing ".old" is overwritten by the current program.
    EXPECT_EQ(link.Info, "Module jov_vevazo upgraded. Restarting..\r\n");
    EXPECT_EQ(restarts_, 1);
    EXPECT_EQ(ReadFile(folder_ + "jov_vevazo"), file);
    EXPECT_EQ(ReadFile(folder_ + "jov_vevazo.old"), "old agent");
}

TEST_F(ModuleUpgrade, WrongDigestLeavesTheProgramsAlone) {
    FakeLink link(key_);
    const std::string file = NewFile(60000, 'c');
    ASSERT_EQ(Announce(link, "jov_vevazo", file.size()), "200\n");
    // Digesting file+"x" gives a trailer that does not match, so the programs stay as they were,
    // no ".old" appears and the temporary file goes.
    upgrade_->Receive(link, file + Trailer(file + "x"));
    EXPECT_EQ(link.Replies, std::vector<std::string>{"300\nWrong CRC\n\r"});
    EXPECT_EQ(link.Fatal, "Upgrade error: Wrong CRC\r\n");
    EXPECT_EQ(link.Info, "");
    EXPECT_EQ(restarts_, 0);
    EXPECT_FALSE(link.Mode);
    EXPECT_EQ(ReadFile(folder_ + "jov_vevazo"), "old agent");
    EXPECT_FALSE(fs::exists(folder_ + "jov_vevazo.old"));
    EXPECT_FALSE(fs::exists(upgrade_->TempPath()));
}

TEST_F(ModuleUpgrade, AbandonedUpgradesLeaveNoTemporaryFile) {
    const std::string file = NewFile(60000, 'd');
    // A trailer whose padding byte decrypts to 0x90: no text comes out of it.
    std::string broken = Trailer(file);
    broken.back() = static_cast<char>(broken.back() ^ 0x80);
    // One stream has a byte beyond the trailer; the other has a trailer that cannot be decrypted.
    // Both throw out of Receive, yet leave no temporary file, the mode off and no reply queued.
    for (const std::string& stream : {file + Trailer(file) + "z", file + broken}) {
        FakeLink link(key_);
        ASSERT_EQ(Announce(link, "jov_vevazo", file.size()), "200\n");
        EXPECT_THROW(upgrade_->Receive(link, stream), std::exception);
        EXPECT_FALSE(link.Mode);
        EXPECT_FALSE(upgrade_->Active());
        EXPECT_FALSE(fs::exists(upgrade_->TempPath()));
        EXPECT_EQ(ReadFile(folder_ + "jov_vevazo"), "old agent");
        EXPECT_TRUE(link.Replies.empty());
    }

    // A link lost in the middle.
    FakeLink link(key_);
    ASSERT_EQ(Announce(link, "jov_vevazo", file.size()), "200\n");
    upgrade_->Receive(link, file.substr(0, 100));
    // Abort removes the temporary file; after it, Receive throws because no upgrade is under way.
    upgrade_->Abort();
    EXPECT_FALSE(fs::exists(upgrade_->TempPath()));
    EXPECT_THROW(upgrade_->Receive(link, "more"), std::runtime_error);
}

// A program file that cannot be replaced (immutable, as an administrator may set it): the
// swap fails and both programs, the current one and its ".old" backup, stay as they were.
TEST_F(ModuleUpgrade, ASwapThatFailsKeepsTheBackup) {
    const std::string target = folder_ + "jov_vevazo_x";
    WriteFile(target + ".old", "older window");
    struct Immutable {
        int fd;
        // Reads the inode flags and sets or clears the immutable bit; returns false if either
        // ioctl fails.
        bool Set(bool on) {
            int flags = 0;
            if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            return ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        // Clearing the flag before closing lets the temporary folder be removed afterwards.
        ~Immutable() {
            Set(false);
            ::close(fd);
        }
    } immutable{::open(target.c_str(), O_RDONLY | O_CLOEXEC)};
    // Setting the flag needs privileges and a file system that supports it, so the test is skipped
    // rather than failed where the ioctl is refused.
    if (!immutable.Set(true)) GTEST_SKIP() << "no immutable files here: " << std::strerror(errno);

    FakeLink link(key_);
    const std::string file = NewFile(60000, 'f');
    ASSERT_EQ(Announce(link, "jov_vevazo_x", file.size()), "200\n");
    upgrade_->Receive(link, file + Trailer(file));
    // The error text ends with the errno number, here EPERM from the immutable file.
    const std::string error = "Cannot modify " + target + ". " + std::to_string(EPERM);
    EXPECT_EQ(link.Replies, std::vector<std::string>{"300\n" + error + "\n\r"});
    EXPECT_EQ(link.Fatal, "Upgrade error: " + error + "\r\n");
    EXPECT_EQ(ReadFile(target), "old window");
    EXPECT_EQ(ReadFile(target + ".old"), "older window");
    EXPECT_FALSE(fs::exists(upgrade_->TempPath()));
    EXPECT_FALSE(fs::exists(folder_ + std::string(kUpgradeKeptName)));
}

TEST_F(ModuleUpgrade, SecondAnnouncementAndRefusals) {
    FakeLink link(key_);
    ASSERT_EQ(Announce(link, "jov_vevazo", 60000), "200\n");
    // A second announcement while one is active gets "302\n" and leaves the first one running.
    EXPECT_EQ(Announce(link, "jov_vevazo_x", 60000), "302\n");
    EXPECT_TRUE(upgrade_->Active());

    FakeLink other(key_);
    EXPECT_EQ(Announce(other, "jov_vevazo", 51200), "501\nWrong FileSize value");
    EXPECT_EQ(Announce(other, "/etc/passwd", 60000),
              "501\nInvalid file name. Expected jov_vevazo or jov_vevazo_x");
    // Refused announcements never switch the link into upgrade mode.
    EXPECT_FALSE(other.Mode);
}

TEST_F(ModuleUpgrade, FileProblems) {
    // The temporary name is taken by a link to a file outside: it is replaced, not followed.
    WriteFile(folder_ + "victim", "keep");
    // Creating the temporary file replaces the link rather than writing through it, so "victim"
    // keeps its content.
    fs::create_symlink(folder_ + "victim", upgrade_->TempPath());
    const std::string file = NewFile(60000, 'e');
    {
        FakeLink link(key_);
        ASSERT_EQ(Announce(link, "jov_vevazo_x", file.size()), "200\n");
        upgrade_->Receive(link, file + Trailer(file));
        EXPECT_EQ(link.Replies, std::vector<std::string>{"200\n\r"});
        EXPECT_EQ(ReadFile(folder_ + "victim"), "keep");
    }

    // No file to replace: the backup of the upgrade before stays.
    ASSERT_EQ(ReadFile(folder_ + "jov_vevazo_x.old"), "old window");
    // With the target missing the swap fails with errno 2 (ENOENT). The earlier ".old" backup must
    // survive that failure.
    fs::remove(folder_ + "jov_vevazo_x");
    FakeLink link(key_);
    ASSERT_EQ(Announce(link, "jov_vevazo_x", file.size()), "200\n");
    upgrade_->Receive(link, file + Trailer(file));
    const std::string error = "Cannot modify " + folder_ + "jov_vevazo_x. 2";
    EXPECT_EQ(link.Replies, std::vector<std::string>{"300\n" + error + "\n\r"});
    EXPECT_EQ(link.Fatal, "Upgrade error: " + error + "\r\n");
    EXPECT_FALSE(fs::exists(upgrade_->TempPath()));
    EXPECT_EQ(ReadFile(folder_ + "jov_vevazo_x.old"), "old window");

    // A folder that cannot take the temporary file.
    TModuleUpgrade nowhere(folder_ + "missing/", "jov_vevazo", [] {});
    FakeLink third(key_);
    const std::string reply = nowhere.Announce(third, "60000\n15032024103000\njov_vevazo");
    EXPECT_EQ(reply.rfind("300\nCannot create " + folder_ + "missing/jov$a.upd", 0), 0u) << reply;
    EXPECT_FALSE(third.Mode);
}

}  // namespace
}  // namespace jov
