// Module upgrades of a copy of jov_vevazo in a scratch folder, driven by the Python link
// peer in the console role: the peer computes the digest trailer itself, so the agent's
// cipher and digest code are checked against an independent implementation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "link/upgrade.h"
#include "support/agent_process.h"
#include "base/cipher_helpers.h"
#include "support/link_peer_process.h"

namespace {

namespace fs = std::filesystem;
using jovtest::AgentProcess;
using jovtest::PeerProcess;
using jovtest::ReadFile;
using jovtest::TempDir;
using jovtest::WaitFor;
using jovtest::WriteFile;

const char* kPassword = "upgrade secret";
const char* kStamp = "15032024103000";
// The peer's deadline for a login, a reply or a closed link.

std::string ExeOf(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// Copies the program to `to` stripped and gives back the copy's bytes.
std::string StrippedCopy(const std::string& from, const std::string& to) {
    const std::string command = "strip --strip-all -o '" + to + "' '" + from + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    fs::permissions(to, fs::perms(0755));
    return ReadFile(to);
}

class UpgradeE2E : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = dir_.Path().string() + "/";
        // Stripped, the programs stay under the largest file an upgrade
        // takes, as a shipped build does.
        agentBytes_ = StrippedCopy(JOV_AGENT_BIN, Path("jov_vevazo"));
        windowBytes_ = StrippedCopy(JOV_AGENT_X_BIN, Path("jov_vevazo_x"));
        // A sanitizer build's program is larger than the largest file an upgrade takes; it
        // cannot upgrade itself, and the normal build runs these tests.
        if (static_cast<int64_t>(agentBytes_.size()) > jov::kMaxUpgradeSize ||
            static_cast<int64_t>(windowBytes_.size()) > jov::kMaxUpgradeSize) {
            GTEST_SKIP() << "the programs (" << agentBytes_.size() << " and "
                         << windowBytes_.size() << " bytes) are larger than an upgrade takes ("
                         << jov::kMaxUpgradeSize << ")";
        }

        server_ = std::make_unique<PeerProcess>("server", kPassword);
        console_ = std::make_unique<PeerProcess>("console", kPassword);
        agent_ =
            std::make_unique<AgentProcess>(Path("jov_vevazo"), Path("jov.ini"), Path("stdout.txt"),
                                           jovtest::UniqueAgentName("upg"));
        std::ofstream ini(Path("jov.ini"));
        ini << "[Vevazo_Basic]\nmarlHost=127.0.0.1\nPort=" << server_->Port()
            << "\nTimeout=" << jovtest::kLinkTimeoutMs << "\nagentName=" << agent_->Name()
            << "\nData2=" << jov::EncodeStoredPassword(kPassword)
            << "\nFullAccess=1\nManagerHost=127.0.0.1\nManagerPort=" << console_->Port()
            << "\n[SpecTimeouts]\nMarlErrorReconnect=2\nIOErrorReconnect=1\nClearResults=300\n"
               "IdleCmdInterval=30\n[Vevazo_Logging]\nLogSuccess=1\nLogFails=1\nOkLogFile="
            << Path("log.txt") << "\nBadLogFile=" << Path("log.txt") << "\n";
        ini.close();

        agent_->Start();
        server_->Ok("login " + jovtest::kEventDeadlineText);
        consoleKey_ = PeerProcess::Field(console_->Ok("login " + jovtest::kEventDeadlineText), "key");
    }
    void TearDown() override {
        agent_.reset();
        server_.reset();
        console_.reset();
    }

    std::string Path(const std::string& name) const { return folder_ + name; }
    std::string Diagnostics() const {
        return "\n--- agent output\n" + ReadFile(Path("stdout.txt")) + "\n--- log\n" +
               ReadFile(Path("log.txt"));
    }
    // The peer's next message on the console link that the regex matches, unescaped.
    std::string Expect(PeerProcess& peer, const std::string& regex,
                       int seconds = jovtest::kEventDeadlineSeconds) {
        const std::string answer = peer.Cmd("expect " + std::to_string(seconds) + " " + regex);
        EXPECT_EQ(answer.rfind("OK ", 0), 0u) << regex << ": " << answer << Diagnostics();
        return answer.size() > 3 ? jovtest::Unescape(answer.substr(3)) : std::string();
    }
    static std::string Announcement(size_t size, const std::string& name) {
        return std::to_string(size) + "\\n" + kStamp + "\\n" + name;
    }
    // Announces a file on the console link and waits for the answer.
    void Announce(size_t size, const std::string& name, const std::string& replyRegex) {
        ASSERT_EQ(console_->Cmd("message UpgradeCode " + Announcement(size, name)), "OK");
        Expect(*console_, replyRegex);
    }
    // Sends the file through the peer; cuts and digest as its upgrade command takes them.
    void SendFile(const std::string& bytes, const std::string& cuts = "-",
                  const std::string& digestHex = "") {
        WriteFile(Path("new.bin"), bytes);
        std::string command = "upgrade " + Path("new.bin") + " " + cuts;
        if (!digestHex.empty()) command += " " + digestHex;
        ASSERT_EQ(console_->Cmd(command), "OK");
    }
    // One data frame of the text under the console link's session key, made by the peer.
    std::string Frame(const std::string& text) { return console_->Frame(consoleKey_, text); }
    static std::string Padded(std::string bytes, size_t size) {
        bytes.resize(size, '\x5A');
        return bytes;
    }
    static int64_t StampTime() {
        std::tm tm{};
        tm.tm_year = 2024 - 1900;
        tm.tm_mon = 2;
        tm.tm_mday = 15;
        tm.tm_hour = 10;
        tm.tm_min = 30;
        tm.tm_isdst = -1;
        return static_cast<int64_t>(std::mktime(&tm));
    }
    bool Alive() { return agent_->Running(); }
    // The log file comes to hold the text (it may be written just after the reply is sent).
    bool LogHas(const std::string& text) const {
        return WaitFor([&] { return ReadFile(Path("log.txt")).find(text) != std::string::npos; });
    }

    TempDir dir_;
    std::string folder_, consoleKey_, agentBytes_, windowBytes_;
    std::unique_ptr<PeerProcess> server_, console_;
    std::unique_ptr<AgentProcess> agent_;
};

TEST_F(UpgradeE2E, WindowProgramWithSizeLimitsAndSplitTrailers) {
    Announce(51200, "jov_vevazo_x", "^501\\nWrong FileSize value\\n\\r$");

    // An upper-case name, the trailer written apart from the file and split itself.
    const std::string first = Padded(windowBytes_, 51201);
    Announce(first.size(), "JOV_VEVAZO_X", "^200\\n\\n\\r$");
    SendFile(first, "-48,-20");
    Expect(*console_, "^200\\n\\r$");
    EXPECT_EQ(ReadFile(Path("jov_vevazo_x")), first);
    EXPECT_EQ(ReadFile(Path("jov_vevazo_x.old")), windowBytes_);
    EXPECT_FALSE(fs::exists(Path("jov$a.upd")));
    struct stat st {};
    ASSERT_EQ(::stat(Path("jov_vevazo_x").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    EXPECT_EQ(st.st_mtime, StampTime());

    // The last file bytes in one write with part of the trailer.
    const std::string second = Padded("second", 70000);
    Announce(second.size(), "jov_vevazo_x", "^200\\n\\n\\r$");
    SendFile(second, "1000,-60,-5");
    Expect(*console_, "^200\\n\\r$");
    EXPECT_EQ(ReadFile(Path("jov_vevazo_x")), second);
    EXPECT_EQ(ReadFile(Path("jov_vevazo_x.old")), first);

    // No restart: the same image goes on serving the link.
    ASSERT_EQ(console_->Cmd("message GetInfo"), "OK");
    Expect(*console_, "^200\\nAgentName");
    EXPECT_TRUE(Alive());
    EXPECT_EQ(ExeOf(agent_->Pid()), Path("jov_vevazo"));
    EXPECT_EQ(console_->Cmd("errors"), "OK");
    EXPECT_TRUE(LogHas("Module jov_vevazo_x upgraded.")) << Diagnostics();
    EXPECT_EQ(ReadFile(Path("log.txt")).find("Restarting"), std::string::npos) << Diagnostics();
}

TEST_F(UpgradeE2E, OwnFileRestartsTheNewImageInTheSameProcess) {
    const std::string fresh = agentBytes_ + "\nnew image marker\n";
    Announce(fresh.size(), "jov_vevazo", "^200\\n\\n\\r$");
    SendFile(fresh);
    Expect(*console_, "^200\\n\\r$");
    EXPECT_EQ(ReadFile(Path("jov_vevazo")), fresh);
    EXPECT_EQ(ReadFile(Path("jov_vevazo.old")), agentBytes_);

    // The restart drops both links and logs in again from the new file.
    EXPECT_EQ(console_->Cmd("closed " + jovtest::kEventDeadlineText), "OK") << Diagnostics();
    consoleKey_ = PeerProcess::Field(console_->Ok("login " + jovtest::kEventDeadlineText), "key");
    server_->Ok("login " + jovtest::kEventDeadlineText);
    EXPECT_TRUE(Alive());
    EXPECT_EQ(ExeOf(agent_->Pid()), Path("jov_vevazo")) << Diagnostics();
    ASSERT_EQ(console_->Cmd("message GetInfo"), "OK");
    Expect(*console_, "^200\\nAgentName");
    EXPECT_TRUE(LogHas("Module jov_vevazo upgraded. Restarting..")) << Diagnostics();
}

TEST_F(UpgradeE2E, WrongDigestKeepsTheOldProgram) {
    const std::string fresh = agentBytes_ + "\nnot to be used\n";
    Announce(fresh.size(), "jov_vevazo", "^200\\n\\n\\r$");
    SendFile(fresh, "-", std::string(32, '0'));
    Expect(*console_, "^300\\nWrong CRC\\n\\r$");
    EXPECT_EQ(ReadFile(Path("jov_vevazo")), agentBytes_);
    EXPECT_FALSE(fs::exists(Path("jov_vevazo.old")));
    EXPECT_FALSE(fs::exists(Path("jov$a.upd")));
    EXPECT_TRUE(LogHas("Upgrade error: Wrong CRC")) << Diagnostics();

    // The link goes on in frames, and the program file still runs.
    ASSERT_EQ(console_->Cmd("message GetInfo"), "OK");
    Expect(*console_, "^200\\nAgentName");
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const std::string agent = Path("jov_vevazo");
        ::execl(agent.c_str(), agent.c_str(), "-h", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;  // usage shown
}

TEST_F(UpgradeE2E, SecondAnnouncementAndTheServerLink) {
    ASSERT_EQ(server_->Cmd("message UpgradeCode " + Announcement(60000, "jov_vevazo_x")), "OK");
    Expect(*server_, "^600\\nOperation is not allowed\\n\\r$");

    // Two announcements in one write: the second arrives while the first runs.
    const std::string file = Padded("window", 60000);
    const std::string code = "UpgradeCode\n60000\n" + std::string(kStamp) + "\njov_vevazo_x\n\r";
    ASSERT_EQ(console_->Cmd("raw " + jovtest::Hex(Frame(code) + Frame(code))), "OK")
        << Diagnostics();
    Expect(*console_, "^200\\n\\n\\r$");
    Expect(*console_, "^302\\n\\n\\r$");
    SendFile(file);
    Expect(*console_, "^200\\n\\r$");
    EXPECT_EQ(ReadFile(Path("jov_vevazo_x")), file);
    EXPECT_EQ(console_->Cmd("nothing 1 ^(200|300|302)"), "OK");
}

// Bytes beyond the digest abandon the upgrade: the console still gets the answer with the
// reason, the failure log has it, and the link starts over in frames.
TEST_F(UpgradeE2E, AnAbandonedUpgradeIsAnsweredAndLogged) {
    Announce(60000, "jov_vevazo_x", "^200\\n\\n\\r$");
    // However the reads cut it, more than a digest's bytes follow the file.
    ASSERT_EQ(console_->Cmd("raw " + jovtest::Hex(std::string(60000, 'p') + std::string(49, 'q'))),
              "OK");
    Expect(*console_, "^300\\nUnexpected data after the upgrade digest\\n\\r$");
    EXPECT_TRUE(LogHas("Upgrade error: Unexpected data after the upgrade digest")) << Diagnostics();
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(Path("jov$a.upd")); })) << Diagnostics();
    EXPECT_EQ(ReadFile(Path("jov_vevazo_x")), windowBytes_);

    consoleKey_ = PeerProcess::Field(console_->Ok("login " + jovtest::kEventDeadlineText), "key");
    ASSERT_EQ(console_->Cmd("message GetInfo"), "OK");
    Expect(*console_, "^200\\nAgentName");
}

TEST_F(UpgradeE2E, LinkLostMidwayDeletesTheTemporaryFile) {
    Announce(60000, "jov_vevazo_x", "^200\\n\\n\\r$");
    ASSERT_EQ(console_->Cmd("raw " + jovtest::Hex(std::string(1000, 'p'))), "OK");
    ASSERT_TRUE(WaitFor([&] {
        std::error_code ec;
        return fs::file_size(Path("jov$a.upd"), ec) == 1000;
    })) << Diagnostics();
    ASSERT_EQ(console_->Cmd("close"), "OK");
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(Path("jov$a.upd")); })) << Diagnostics();
    EXPECT_EQ(ReadFile(Path("jov_vevazo_x")), windowBytes_);

    // The link logs in again and reads frames, not raw bytes.
    consoleKey_ = PeerProcess::Field(console_->Ok("login " + jovtest::kEventDeadlineText), "key");
    ASSERT_EQ(console_->Cmd("message GetInfo"), "OK");
    Expect(*console_, "^200\\nAgentName");
}

}  // namespace
