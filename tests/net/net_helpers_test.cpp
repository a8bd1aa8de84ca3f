/*
 * Tests the network and file helpers: IPv4 and socket-address text, the "::ipv6"/"::ipv4" family
 * suffix that depends on the process-wide IPv6Support flag, literal and hosts-file resolution,
 * error texts, the desktop-session name built from three environment variables, and glob matching
 * on files. Fixtures save process-wide state (the flag, the environment) before each test and put
 * it back afterwards, so cases can overwrite it freely. Tests that need a hosts file or routes of
 * their own run in a child with new namespaces via RunIsolated. The child returns a text that the
 * parent compares, and the parent skips when the child reports Skipped.
 */
#include "net/net_helpers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/isolated_child.h"
#include "support/test_support.h"

namespace jov {
namespace {

using test_support::OverlayFile;
using test_support::RunCommand;
using test_support::RunIsolated;

// Restores the process-wide suffix flag after each test.
class SuffixFlag : public ::testing::Test {
protected:
    // The tests assign IPv6Support directly, so saving it here and restoring it in TearDown keeps
    // later tests from seeing a changed flag.
    void SetUp() override { saved_ = IPv6Support.load(); }
    void TearDown() override { IPv6Support = saved_; }
    bool saved_ = false;
};

// Gives the value inet_pton stores in s_addr, in network byte order, so IPv4ToText is fed the same
// layout as a real address; a malformed string fails the expectation.
uint32_t NetworkOrder(const char* dotted) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1);
    return a.s_addr;
}

TEST(NetHelpers, IPv4ToTextWritesFirstOctetFirst) {
    EXPECT_EQ(IPv4ToText(NetworkOrder("10.1.2.3")), "10.1.2.3");
    EXPECT_EQ(IPv4ToText(NetworkOrder("255.0.0.255")), "255.0.0.255");
    EXPECT_EQ(IPv4ToText(0), "0.0.0.0");
}

TEST_F(SuffixFlag, SplitFamilySuffixHonoursTheFlag) {
    struct Case {
        bool flag;
        std::string host;
        uint8_t family;
        std::string rest;
    };
    // With the flag on, a trailing "::ipv6" yields 10 and "::ipv4" yields 2, and the suffix is cut
    // from the host, so "::1::ipv6" leaves "::1". A bare literal such as "fe80::1" keeps its
    // colons and yields 0. With the flag off nothing is stripped.
    const Case cases[] = {
        {true, "host.example::ipv6", 10, "host.example"},
        {true, "host.example::ipv4", 2, "host.example"},
        {true, "::1::ipv6", 10, "::1"},
        {true, "host.example", 0, "host.example"},
        {true, "fe80::1", 0, "fe80::1"},
        {false, "host.example::ipv6", 0, "host.example::ipv6"},
        {false, "host.example::ipv4", 0, "host.example::ipv4"},
    };
    for (const auto& c : cases) {
        IPv6Support = c.flag;
        std::string host = c.host;
        EXPECT_EQ(SplitFamilySuffix(host), c.family) << c.host;
        EXPECT_EQ(host, c.rest) << c.host;
    }
}

TEST(NetHelpers, LookupAddressTakesTheFamilyOfALiteral) {
    TSockAddr a;
    ASSERT_EQ(LookupAddress("127.0.0.1", 8080, kSockStream, 0, a, 0), 0);
    EXPECT_EQ(a.Family(), AF_INET);
    // The port is stored in network order, hence ntohs.
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&a.Addr)->sin_port), 8080);
    EXPECT_EQ(SockAddrToText(a), "127.0.0.1");

    ASSERT_EQ(LookupAddress("::1", 161, kSockDgram, 0, a, 0), 0);
    EXPECT_EQ(a.Family(), AF_INET6);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6*>(&a.Addr)->sin6_port), 161);
    EXPECT_EQ(SockAddrToText(a), "::1");

    EXPECT_EQ(ResolveToAddrText("10.9.8.7", 0), "10.9.8.7");
    EXPECT_EQ(ResolveToAddrText("fd00::5", 0), "fd00::5");
    EXPECT_EQ(ResolveFirstIPv4("10.1.2.3"), 0x0A010203);
    // A default-constructed address with no family prints "UNSPEC".
    EXPECT_EQ(SockAddrToText(TSockAddr{}), "UNSPEC");
}

// A link-local address keeps its zone, or pings and traces would lose the link.
TEST(NetHelpers, ScopedAddressTextKeepsItsZone) {
    TSockAddr a;
    ASSERT_EQ(LookupAddress("fe80::1%lo", 0, kSockDgram, 0, a, 0), 0);
    EXPECT_EQ(SockAddrToText(a), "fe80::1%lo");
    // A scope id that names no interface is printed as its number.
    reinterpret_cast<sockaddr_in6*>(&a.Addr)->sin6_scope_id = 999999;  // no such link now
    EXPECT_EQ(SockAddrToText(a), "fe80::1%999999");
    ASSERT_EQ(LookupAddress("fe80::1", 0, kSockDgram, 0, a, 0), 0);
    EXPECT_EQ(SockAddrToText(a), "fe80::1");
}

TEST(NetHelpers, OSErrorTextGivesSystemAndResolverTexts) {
    EXPECT_EQ(OSErrorText(EPIPE), "Broken pipe");
    EXPECT_EQ(OSErrorText(ECONNREFUSED), "Connection refused");
    // Resolver codes come out as gai_strerror texts, not strerror texts, so OSErrorText serves
    // both kinds of error.
    EXPECT_EQ(OSErrorText(EAI_NONAME), gai_strerror(EAI_NONAME));
    EXPECT_EQ(OSErrorText(EAI_AGAIN), gai_strerror(EAI_AGAIN));
    errno = ETIMEDOUT;
    EXPECT_EQ(LastOSError(), ETIMEDOUT);
    EXPECT_FALSE(LocalHostName().empty());
}

class DesktopEnv : public ::testing::Test {
protected:
    // The order here matches the indices of saved_ and of Set.
    static constexpr const char* kNames[] = {"GDMSESSION", "XDG_SESSION_DESKTOP",
                                             "XDG_CURRENT_DESKTOP"};
    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            const char* v = std::getenv(kNames[i]);
            // An unset variable leaves its slot empty, so TearDown unsets it again.
            if (v) saved_[i] = v;
        }
    }
    void TearDown() override {
        for (int i = 0; i < 3; ++i) Set(i, saved_[i]);
    }
    static void Set(int i, const std::optional<std::string>& value) {
        // An empty value counts as unset, which lets the cases write "" for an absent variable.
        if (value && !value->empty()) {
            ::setenv(kNames[i], value->c_str(), 1);
        } else {
            ::unsetenv(kNames[i]);
        }
    }
    std::optional<std::string> saved_[3];
};

TEST_F(DesktopEnv, DesktopSessionNameJoinsDistinctNames) {
    struct Case {
        std::string gdm, xdgSession, xdgCurrent, expected;
    };
    // The result joins the distinct non-empty names with a space. "default" and "Default" drop
    // out, and two equal names appear once, but names that differ only in case ("xfce", "XFCE")
    // both stay.
    const Case cases[] = {
        {"default", "", "KDE", "KDE"},       {"gnome", "", "gnome", "gnome"},
        {"", "xfce", "XFCE", "xfce XFCE"},   {"Default", "lxqt", "LXQt", "lxqt LXQt"},
        {"ubuntu", "", "Default", "ubuntu"}, {"", "", "", ""},
    };
    for (const auto& c : cases) {
        Set(0, c.gdm);
        Set(1, c.xdgSession);
        Set(2, c.xdgCurrent);
        EXPECT_EQ(DesktopSessionName(), c.expected)
            << c.gdm << "|" << c.xdgSession << "|" << c.xdgCurrent;
    }
}

class FileHelpers : public ::testing::Test {
protected:
    void WriteFile(const std::string& name, const std::string& content) {
        jovtest::WriteFile(dir_ + name, content);
    }
    jovtest::TempDir temp_;
    // temp_ is declared first and is therefore built first, so its path exists when dir_ is
    // initialised.
    const std::string dir_ = temp_.Path().string() + "/";
};

TEST_F(FileHelpers, PlainFilesAndModificationTimes) {
    WriteFile("f.txt", "12345");
    // utimes takes the access time and then the modification time, and FileModTime must return the
    // second one, 1600000123.
    timeval times[2] = {{1600000000, 0}, {1600000123, 0}};
    ASSERT_EQ(::utimes((dir_ + "f.txt").c_str(), times), 0);
    EXPECT_TRUE(IsPlainFile(dir_ + "f.txt"));
    EXPECT_FALSE(IsPlainFile(dir_));
    EXPECT_FALSE(IsPlainFile(dir_ + "missing"));
    EXPECT_FALSE(IsPlainFile(""));
    EXPECT_EQ(FileModTime(dir_ + "f.txt"), 1600000123);
    EXPECT_EQ(FileModTime(dir_ + "missing"), 0);
    EXPECT_EQ(FileModTime(""), 0);
}

TEST_F(FileHelpers, FirstMatchLooksOnlyAtTheFirstEntry) {
    // The folder's name sorts before "b.log", so it is the first entry that "*.log" matches.
    ASSERT_TRUE(std::filesystem::create_directory(dir_ + "a_folder.log"));
    WriteFile("b.log", "0123456789");
    WriteFile("c.txt", "xyz");
    struct stat folder {};
    ASSERT_EQ(::stat((dir_ + "a_folder.log").c_str(), &folder), 0);

    // The folder comes first: no path even though a file matches later, but its size.
    EXPECT_EQ(FirstMatchPath(dir_ + "*.log"), "");
    EXPECT_EQ(FirstMatchSize(dir_ + "*.log"), folder.st_size);
    // "?" matches exactly one character, which leaves the folder out.
    EXPECT_EQ(FirstMatchPath(dir_ + "?.log"), dir_ + "b.log");
    EXPECT_EQ(FirstMatchSize(dir_ + "?.log"), 10);
    EXPECT_EQ(FirstMatchPath(dir_ + "*.t?t"), dir_ + "c.txt");
    EXPECT_EQ(FirstMatchPath(dir_ + "c.txt"), dir_ + "c.txt");
    // Matching is case-sensitive.
    EXPECT_EQ(FirstMatchPath(dir_ + "*.LOG"), "");
    EXPECT_EQ(FirstMatchSize(dir_ + "*.none"), 0);
    EXPECT_EQ(FirstMatchPath(dir_ + "nofolder/*"), "");
    EXPECT_EQ(FirstMatchPath(dir_), "");
}

// The resolver reads a hosts file of the test's own; DNS is switched off, so nothing leaves
// the namespace.
TEST(NetHelpersIsolated, ResolverUsesTheHostsFile) {
    // The new mount namespace keeps the overlaid /etc files from the host. With nsswitch set to
    // files only and resolv.conf pointing at loopback, no lookup leaves the new network namespace.
    const auto r = RunIsolated(CLONE_NEWNS | CLONE_NEWNET, [] {
        if (!OverlayFile("/etc/hosts", "127.0.0.1 localhost\n10.1.2.3 alpha\nfd00::5 sixonly\n") ||
            !OverlayFile("/etc/nsswitch.conf", "hosts: files\n") ||
            !OverlayFile("/etc/resolv.conf", "nameserver 127.0.0.1\n")) {
            return std::string("overlay failed");
        }
        std::string out;
        TSockAddr a;
        out += "alpha4=" + std::to_string(ResolveFirstIPv4("alpha")) + "\n";
        // A name with only an IPv6 entry gives -1.
        out += "six4=" + std::to_string(ResolveFirstIPv4("sixonly")) + "\n";
        const int32_t six = LookupAddress("sixonly", 80, kSockStream, 0, a, 0);
        out += "six=" + std::to_string(six) + " " + SockAddrToText(a) + "\n";
        const int32_t none = LookupAddress("nosuch", 80, kSockStream, 0, a, 0);
        out += "none=" + OSErrorText(none) + "\n";
        out +=
            "text=" + ResolveToAddrText("alpha", 0) + "|" + ResolveToAddrText("nosuch", 0) + "\n";
        IPv6Support = true;
        // "alpha::ipv6" is empty because alpha has only an IPv4 entry. With 10 as the second
        // argument, "alpha::ipv4" still yields the IPv4 address.
        out += "suffix=" + ResolveToAddrText("sixonly::ipv6", 0) + "|" +
               ResolveToAddrText("alpha::ipv6", 0) + "|" + ResolveToAddrText("alpha::ipv4", 10) +
               "\n";
        // Asking for IPv4 on an IPv6-only name must give a nonzero result.
        const int32_t bySuffix = ResolveToSockAddr("sixonly::ipv4", a, 0);
        out += "sock=" + std::to_string(bySuffix != 0) + "\n";
        return out;
    });
    if (r.Skipped) GTEST_SKIP() << r.Output;
    ASSERT_TRUE(r.Ok) << r.Output;
    EXPECT_EQ(r.Output,
              "alpha4=167838211\n"
              "six4=-1\n"
              "six=0 fd00::5\n"
              "none=Name or service not known\n"
              "text=10.1.2.3|\n"
              "suffix=fd00::5||10.1.2.3\n"
              "sock=1\n");
}

TEST(NetHelpersIsolated, LocalIPv4FollowsTheDefaultRoute) {
    const auto r = RunIsolated(CLONE_NEWNET, [] {
        // With only a fresh, down loopback interface and no route, LocalIPv4 gives 0.
        std::string out = "none=" + std::to_string(LocalIPv4());
        if (!RunCommand("ip link set lo up") ||
            !RunCommand("ip link add v0 type veth peer name v1") ||
            !RunCommand("ip addr add 10.9.8.7/24 dev v0") || !RunCommand("ip link set v0 up") ||
            !RunCommand("ip link set v1 up") || !RunCommand("ip route add default via 10.9.8.1")) {
            // A text starting with "SKIP" tells the parent to skip; rfind(..., 0) == 0 at the
            // check is a prefix test.
            return std::string("SKIP cannot shape the namespace");
        }
        out += " routed=" + IPv4ToText(LocalIPv4());
        uint32_t a = 0;
        const bool toward = LocalAddressToward("10.9.8.20", a);
        out += " toward=" + std::to_string(toward) + ":" + IPv4ToText(a);
        // A name that cannot be resolved gives false.
        out += " name=" + std::to_string(LocalAddressToward("gateway.example", a));
        return out;
    });
    if (r.Skipped || r.Output.rfind("SKIP", 0) == 0) GTEST_SKIP() << r.Output;
    ASSERT_TRUE(r.Ok) << r.Output;
    EXPECT_EQ(r.Output, "none=0 routed=10.9.8.7 toward=1:10.9.8.7 name=0");
}

}  // namespace
}  // namespace jov
