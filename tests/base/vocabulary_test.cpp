/*
 * Checks the vocabulary helpers against fixed tables of inputs and expected outputs: enumeration
 * ordinals, caption lookup by code, capability bits per test kind, dotted IP parsing, unit
 * multipliers, parsing of values with units, URL and UNC splitting, random digit strings and the
 * running program's folder. Each table row goes through the function under test, and the input is
 * streamed into the failure message, so a failing row names itself. The tests share no state. Only
 * the random-digit test starts threads, and the folder test needs the test binary to be named
 * base_tests.
 */
#include "base/vocabulary.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace jov {
namespace {

// The ordinals travel on the wire; a member added in the middle would shift them.
TEST(Vocabulary, EnumerationOrdinals) {
    // Each check pins one member of one enumeration, so inserting a member anywhere before it in
    // that enumeration fails here.
    EXPECT_EQ(hsNormal, 15);
    EXPECT_EQ(hsWaitForMaster, 11);
    EXPECT_EQ(stWarnAck, 10);
    EXPECT_EQ(ttSpecific, 6);
    EXPECT_EQ(tcmExceptList, 2);
    EXPECT_EQ(tcmF5memSwap, 3);
    EXPECT_EQ(osUNIXJov, 3);
    EXPECT_EQ(osSonic, 13);
    EXPECT_EQ(f5FTPDownloads_sec, 32);
    EXPECT_EQ(nsDNSRequests_sec, 17);
}

TEST(Vocabulary, Captions) {
    const char* const hostStatus[] = {"Not tested",
                                      "Host is alive",
                                      "No answer",
                                      "Unknown",
                                      "Unknown host",
                                      "Checking..",
                                      "Searching in DNS..",
                                      "Ok",
                                      "Bad",
                                      "Disabled",
                                      "Bad contents",
                                      "Wait for Master",
                                      "Out of schedule",
                                      "Paused",
                                      "Warning",
                                      "Normal"};
    // Codes 0 through 15 map in order to the sixteen captions. One step outside on either side, -1
    // or 16, gives an empty string rather than a neighbouring entry.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(HostStatusCaption(i), hostStatus[i]);
    EXPECT_EQ(HostStatusCaption(-1), "");
    EXPECT_EQ(HostStatusCaption(16), "");

    const struct {
        int32_t code;
        std::string caption;
    } tests[] = {
        {0, "Ping"},
        {5, "Folder/file availability"},
        {38, "Shell Script"},
        {39, "Temp. Monitor"},
        {65, "Interface Status"},
        {100, "BIG-IP Stats"},
        {113, "IPMI Descrete"},
        {114, "DHCP Pool"},
        {115, ""},
        {-1, ""},
    };
    // Code 115 is the first code past the table and, like -1, gives an empty caption.
    for (const auto& c : tests) EXPECT_EQ(TestCaption(c.code), c.caption) << c.code;
    std::set<std::string> distinct;
    // A set collapses equal texts, so fewer than 115 entries means two codes below
    // kTestCaptionCount share one caption, two of them empty included.
    for (int i = 0; i < kTestCaptionCount; ++i) distinct.insert(TestCaption(i));
    EXPECT_EQ(distinct.size(), 115u) << "an empty or repeated caption in the table";
}

TEST(Vocabulary, TestKindCapability) {
    const struct {
        int32_t code;
        uint32_t bit;
    } cases[] = {
        {2, 0x1},     {36, 0x1},      {48, 0x1},      {103, 0x1},      {26, 0x2},   {27, 0x4},
        {34, 0x8},    {35, 0x10},     {46, 0x20},     {23, 0x40},      {49, 0x40},  {18, 0x80},
        {71, 0x80},   {80, 0x80},     {92, 0x80},     {102, 0x80},     {199, 0x80}, {16, 0x100},
        {52, 0x100},  {3, 0x200},     {45, 0x200},    {63, 0x400},     {7, 0x800},  {10, 0x1000},
        {47, 0x4000}, {81, 0x100080}, {87, 0x100080}, {104, 0x200000}, {0, 0},      {1, 0},
        {88, 0},      {91, 0},        {115, 0},       {-1, 0},         {198, 0},    {200, 0},
    };
    // Codes 81 and 87 carry two bits at once: 0x80 plus 0x100000 gives 0x100080. Negative and
    // unknown codes return 0, and so do known codes without a capability. Code 199 still maps to
    // 0x80, so the lookup accepts codes beyond the caption table.
    for (const auto& c : cases) EXPECT_EQ(TestKindCapability(c.code), c.bit) << c.code;
}

TEST(Vocabulary, IPTextToInt) {
    const struct {
        std::string text;
        uint32_t value;
    } cases[] = {
        {"10.0.0.1", 0x0A000001},
        {"255.255.255.255", 0xFFFFFFFF},
        {"0.0.0.0", 0},
        {"1.2.3", 0},
        {"1.2.3.4.5", 0},
        {"1.2.3.256", 0},
        {"1.2.3.4x", 0},
        {"1..3.4", 0},
        {" 1.2.3.4", 0},
        {"0001.2.3.4", 0},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(IPTextToInt(c.text), c.value) << c.text;
}

TEST(Vocabulary, UnitMultiplier) {
    const struct {
        std::string unit;
        double factor;
    } cases[] = {
        {"", 0},
        {"%", 1},
        {"ms", 1},
        {"f", 1},
        {"kb/s", 1024},
        {"KB/S", -1},
        {"mb/sec", 1048576},
        {"gb", 1073741824},
        {"tb/s", 1099511627776.0},
        {"kbit", 128},
        {"mbit/s", 131072},
        {"gbit/sec", 134217728},
        {"tbit", 137438953472.0},
        {"kv", 1000},
        {"kbit/min", 128.0 / 60},
        {"mbit/min", 131072.0 / 60},
        {"gbit/min", 128.0 / 60 * 1048576},
        {"tbit/min", 128.0 / 60 * 1073741824},
        {"xbit/min", 128.0 / 60},
        {"kb/min", 1024.0 / 60},
        {"mb/min", 1048576.0 / 60},
        {"bit/min", -1},  // the prefix letter is required
        {"mbit/mins", -1},
        {"/min", -1},
        {"sec", -1},
    };
    // Byte units step by powers of 1024 (mb is 1048576), and a bit unit is its byte unit divided
    // by 8 (kbit is 1024 / 8 = 128). A /s or /sec suffix leaves the factor unchanged, while /min
    // divides by 60, so kbit/min is 128 / 60. An empty unit gives 0 and an unknown unit gives -1.
    // Matching is case-sensitive here, because KB/S gives -1.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(UnitMultiplier(c.unit), c.factor) << c.unit;
}

TEST(Vocabulary, ParseValueWithUnit) {
    const struct {
        std::string text;
        bool ipAllowed;
        bool ok;
        double value;
    } cases[] = {
        {"42", false, true, 42},
        {"-1.5", false, true, -1.5},
        {"+7", false, true, 7},
        {"'12'", false, true, 12},
        {"\"3 kb\"", false, true, 3072},
        {"2 KB/S", false, true, 2048},
        {"5 mbit/min", false, true, 5 * 131072.0 / 60},
        {"5  kb", false, false, 0},  // two blanks leave an empty unit
        {"5 ms", false, true, 5},
        {"5 sec", false, false, 0},
        {"1010B", false, true, 10},
        {"1 2 3", false, false, 0},
        {"abc", false, false, 0},
        {".5", false, false, 0},
        {"", false, false, 0},
        {"''", false, false, 0},
        {"1,5", false, false, 0},
        {"10.0.0.1", true, true, 10 + 1 * 16777216.0},
        {"10.0.0.1", false, false, 0},
        {"255.255.255.255", true, false, 0},
        {"1e37", false, false, 0},
        {"-1e37", false, false, 0},
        {"1e36", false, true, 1e36},
        {"1e30 tb", false, false, 0},
    };
    for (const auto& c : cases) {
        // v starts at -99, so a success that never writes v still fails the value check. On
        // failure the value is not checked.
        double v = -99;
        EXPECT_EQ(ParseValueWithUnit(c.text, v, c.ipAllowed), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        }
    }
}

TEST(Vocabulary, UrlSchemeAndHost) {
    const struct {
        std::string text;
        bool scheme;
        std::string host;
    } cases[] = {
        {"HTTPS://Example.org/x", true, "Example.org"},
        {"ftp://files", true, "files"},
        {"FtPs://h:21", true, "h"},
        {"sftp://u@h/p", true, "h"},
        {"http://h", true, "h"},
        {"gopher://h", false, "localhost"},
        {"mailto:x", false, "localhost"},
        {"/var/log/x", false, "localhost"},
        {"\\\\server\\share\\file", false, "\\\\server"},
        {"\\\\server", false, "\\\\server"},
        {"\\\\", false, "localhost"},
        {"\\\\\\share", false, "\\\\"},  // no server name: the two backslashes
    };
    for (const auto& c : cases) {
        // Scheme recognition ignores case and accepts http, https, ftp, ftps and sftp, while
        // gopher and mailto are rejected. The host drops user info and port. Without a scheme, a
        // UNC path yields its leading backslashes plus the server name, and anything else,
        // including bare backslashes, yields localhost.
        EXPECT_EQ(IsUrlScheme(c.text), c.scheme) << c.text;
        EXPECT_EQ(UrlOrUncHost(c.text), c.host) << c.text;
    }
}

TEST(Vocabulary, SplitUrl) {
    const struct {
        std::string url, host, user, password, path;
        int32_t port;
    } cases[] = {
        {"http://bob:s3cr:et@web.example:8080/a/b", "web.example", "bob", "s3cr:et", "a/b", 8080},
        {"ftps://store/pub", "store", "", "", "pub", 990},
        {"HTTPS://h", "h", "", "", "", 443},
        {"gopher://h", "h", "", "", "", 70},
        {"sftp://u@h", "h", "u", "", "", 22},
        {"ftp://h:xx/p", "h", "", "", "p", 21},  // a port that is no number is ignored
        {"host\\share\\x", "host", "", "", "share\\x", 80},
        {"plain", "plain", "", "", "", 80},
        {"", "", "", "", "", 80},
    };
    for (const auto& c : cases) {
        std::string host = "?", user = "?", password = "?", path = "?";
        int32_t port = -1;
        // Every output starts as ? or -1, which proves SplitUrl assigns each one even when the URL
        // lacks that part. Only the first colon of the user info separates user from password, so
        // a password can contain colons. The default port follows the scheme (https 443, ftps 990,
        // sftp 22, gopher 70, ftp 21) and is 80 without one. A schemeless backslash path splits at
        // its first backslash.
        SplitUrl(c.url, host, user, password, path, port);
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(user, c.user) << c.url;
        EXPECT_EQ(password, c.password) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        // UrlHostPart must agree with the host SplitUrl produced, for every row.
        EXPECT_EQ(UrlHostPart(c.url), c.host) << c.url;
    }
}

TEST(Vocabulary, RandomDigits) {
    // Zero and negative lengths both give an empty string.
    EXPECT_EQ(RandomDigits(0), "");
    EXPECT_EQ(RandomDigits(-3), "");
    // Threads draw independently; every draw is digits only and draws are not repeated.
    std::vector<std::string> draws(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own element of draws, and the join loop finishes before any
    // element is read.
    for (auto& d : draws) threads.emplace_back([&d] { d = RandomDigits(40); });
    for (auto& t : threads) t.join();
    std::set<std::string> distinct(draws.begin(), draws.end());
    // Any two equal draws fail the test. For independent 40-digit draws, such a match has
    // negligible chance.
    EXPECT_EQ(distinct.size(), draws.size());
    for (const auto& d : draws) {
        ASSERT_EQ(d.size(), 40u);
        EXPECT_EQ(d.find_first_not_of("0123456789"), std::string::npos) << d;
    }
}

TEST(Vocabulary, RunningProgramFolder) {
    // The folder ends in a slash, so a file name can be appended directly. An executable named
    // base_tests must sit in it.
    const std::string& folder = RunningProgramFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    EXPECT_EQ(access((folder + "base_tests").c_str(), X_OK), 0) << folder;
}

}  // namespace
}  // namespace jov
