/*
 * Tests the agent's log writer. FormatLogLine builds one timestamped, tab-separated line, and
 * WriteLogLineWith appends it to the success or failure log that the line's kind and the
 * configuration's switches pick. ResolveLogPath joins a bare name to a folder, and LogPathKind
 * decides whether a path can hold a log at all. Fixture tests write into their own temporary
 * folder, while the last test goes through WriteLogLine, which uses the global configuration,
 * ProgramFolder and the current time.
 */
#include "config/logs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "support/isolated_child.h"
#include "support/test_support.h"

namespace jov {
namespace {

namespace fs = std::filesystem;

using jovtest::ReadFile;

// A fixed time lets each expected line be rebuilt with FormatLogLine; its 59 seconds never show,
// because the stamp stops at minutes.
const TDateTime kMarch10 = EncodeDate(2026, 3, 10) + EncodeTime(7, 5, 59, 0);

// The stamp is day-month-year with no leading zero on day or month and two year digits, then hours
// and minutes with leading zeros; breaks inside the message stay as they are and one CRLF ends the
// line.
TEST(LogLine, Format) {
    EXPECT_EQ(FormatLogLine(kMarch10, "agent", "Connected to Marl"),
              "[10-3-26 07:05]\tagent\tConnected to Marl\r\n");
    EXPECT_EQ(FormatLogLine(EncodeDate(2009, 12, 1) + EncodeTime(23, 0, 0, 0), "s", "a\r\nb\n"),
              "[1-12-09 23:00]\ts\ta\r\nb\n\r\n");
}

// dir_ is declared after temp_, so the folder exists when its path is read; it ends in a slash
// because log names are joined to it as plain text.
class LogFiles : public ::testing::Test {
protected:
    void SetUp() override {
        cfg_.OkLogFile = "ok.txt";
        cfg_.BadLogFile = "bad.txt";
    }
    void Write(int kind, const std::string& text) {
        WriteLogLineWith(cfg_, dir_, kMarch10, "src", text, kind);
    }
    jovtest::TempDir temp_;
    const std::string dir_ = temp_.Path().string() + "/";
    TAgentConfig cfg_;
};

// From the table, kinds 1, 4 and 6 go to the success log and 0, 2, 3 and 5 to the failure log; 6
// and 5 are written whatever the switches say, the others only while LogSuccess or LogFails is on.
// Kinds -1 and 7 are written too, but only 0..6 are looked for.
TEST_F(LogFiles, EachKindGoesToItsLogWhenEnabled) {
    struct Case {
        bool logSuccess, logFails;
        const char* expectOk;
        const char* expectBad;
    };
    // Kinds 0..7 written in order, each with its number as text.
    const Case cases[] = {
        {false, true, "6", "0235"},
        {true, false, "146", "5"},
        {true, true, "146", "0235"},
        {false, false, "6", "5"},
    };
    for (const Case& c : cases) {
        fs::remove(dir_ + "ok.txt");
        fs::remove(dir_ + "bad.txt");
        cfg_.LogSuccess = c.logSuccess;
        cfg_.LogFails = c.logFails;
        for (int kind = -1; kind <= 7; ++kind) Write(kind, std::to_string(kind));
        std::string ok, bad;
        for (int kind = 0; kind <= 6; ++kind) {
            const std::string line = FormatLogLine(kMarch10, "src", std::to_string(kind));
            // A kind's digit is added for each file holding its exact line, so the string lists
            // the kinds in order, e.g. "0235".
            if (ReadFile(dir_ + "ok.txt").find(line) != std::string::npos) ok += char('0' + kind);
            if (ReadFile(dir_ + "bad.txt").find(line) != std::string::npos) bad += char('0' + kind);
        }
        EXPECT_EQ(ok, c.expectOk) << c.logSuccess << c.logFails;
        EXPECT_EQ(bad, c.expectBad) << c.logSuccess << c.logFails;
    }
}

TEST_F(LogFiles, AppendsToAnExistingFile) {
    jovtest::WriteFile(dir_ + "bad.txt", "old\n");
    Write(0, "one");
    Write(5, "two");
    EXPECT_EQ(ReadFile(dir_ + "bad.txt"), "old\n" + FormatLogLine(kMarch10, "src", "one") +
                                              FormatLogLine(kMarch10, "src", "two"));
}

// A name with no slash is joined to the folder; any slash makes it used as given, so a relative
// one resolves against the current directory, which is process-wide and put back before the
// checks.
TEST_F(LogFiles, NamesWithAFolderPartAreUsedAsGiven) {
    EXPECT_EQ(ResolveLogPath("log.txt", "/opt/jov/"), "/opt/jov/log.txt");
    EXPECT_EQ(ResolveLogPath("sub/log.txt", "/opt/jov/"), "sub/log.txt");
    EXPECT_EQ(ResolveLogPath("/var/log/jov.log", "/opt/jov/"), "/var/log/jov.log");

    fs::create_directory(dir_ + "work");
    fs::create_directory(dir_ + "work/sub");
    const fs::path saved = fs::current_path();
    fs::current_path(dir_ + "work");
    cfg_.BadLogFile = "sub/rel.txt";
    Write(5, "relative");
    cfg_.BadLogFile = dir_ + "abs.txt";
    Write(5, "absolute");
    fs::current_path(saved);
    EXPECT_NE(ReadFile(dir_ + "work/sub/rel.txt").find("relative"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ + "sub/rel.txt"));
    EXPECT_NE(ReadFile(dir_ + "abs.txt").find("absolute"), std::string::npos);
}

// A missing parent folder, a folder in the file's place and an empty name each drop the line
// without an exception.
TEST_F(LogFiles, UnwritableLogsLoseTheLineQuietly) {
    cfg_.BadLogFile = dir_ + "missing/folder/log.txt";
    EXPECT_NO_THROW(Write(5, "lost"));
    fs::create_directory(dir_ + "folder");
    cfg_.BadLogFile = dir_ + "folder";
    EXPECT_NO_THROW(Write(5, "lost"));
    cfg_.BadLogFile = "";
    EXPECT_NO_THROW(Write(5, "lost"));
}

// A named pipe in the log's place: without a reader the line is lost at once instead of
// holding the writer until one comes; with a reader it gets the line.
TEST_F(LogFiles, ANamedPipeNeverHoldsTheWriter) {
    const std::string fifo = dir_ + "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    cfg_.BadLogFile = fifo;
    // r.Output carries the lambda's returned string. O_NONBLOCK keeps the open from waiting for a
    // writer and the read from waiting for data; only the second line arrives, so the first was
    // not kept for a later reader.
    const auto r = test_support::RunIsolated(0, [&] {
        Write(5, "lost");
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        Write(5, "read");
        char buf[256] = {};
        const ssize_t n = ::read(reader, buf, sizeof buf - 1);
        ::close(reader);
        return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    });
    ASSERT_TRUE(r.Ok) << r.Output;
    EXPECT_EQ(r.Output, FormatLogLine(kMarch10, "src", "read"));
}

// Binding the socket puts a socket file on disk. Files, a link to one, a path not there yet and
// /dev/null are usable; a folder has its own kind; a pipe, a socket and /dev/zero are not files.
TEST_F(LogFiles, PathsThatAreNoPlaceForALog) {
    const std::string fifo = dir_ + "pipe", sock = dir_ + "sock";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    jovtest::WriteFile(dir_ + "file.txt", "x");
    ASSERT_EQ(::symlink((dir_ + "file.txt").c_str(), (dir_ + "link.txt").c_str()), 0);
    struct Case {
        std::string path;
        TLogPathKind kind;
    } cases[] = {
        {dir_ + "file.txt", kLogPathUsable},
        {dir_ + "link.txt", kLogPathUsable},
        {dir_ + "missing.txt", kLogPathUsable},
        {"/dev/null", kLogPathUsable},
        {dir_, kLogPathFolder},
        {fifo, kLogPathNotAFile},
        {sock, kLogPathNotAFile},
        {"/dev/zero", kLogPathNotAFile},
    };
    for (const Case& c : cases) EXPECT_EQ(LogPathKind(c.path), c.kind) << c.path;
    ::close(fd);
}

// WriteLogLine stamps the current time, so only the text from the first tab on is compared.
TEST_F(LogFiles, WriteLogLineUsesTheSettingsAndTheProgramFolder) {
    const std::string savedFolder = ProgramFolder;
    ProgramFolder = dir_;
    TAgentConfig cfg;  // defaults: failures to "log.txt", successes not written
    SetConfig(cfg);
    WriteLogLine("agent", "Invalid password", kLogFailure);
    WriteLogLine("agent", "Connected to Marl", kLogSuccess);
    ProgramFolder = savedFolder;
    const std::string text = ReadFile(dir_ + "log.txt");
    EXPECT_NE(text.find("\tagent\tInvalid password\r\n"), std::string::npos);
    EXPECT_EQ(text.find("Connected"), std::string::npos);
}

}  // namespace
}  // namespace jov
