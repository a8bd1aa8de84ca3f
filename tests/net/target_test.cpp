#include "net/target.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net/net_helpers.h"
#include "support/test_support.h"

extern char** environ;

namespace jov {
namespace {

constexpr char kDnsmasq[] = "/usr/sbin/dnsmasq";

int32_t Addr(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return static_cast<int32_t>(ntohl(a.s_addr));
}

// A dnsmasq on loopback that knows a few names and forwards nothing, plus a hosts file of
// our own; the normaliser is pointed at both.
class TargetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new jovtest::TempDir();
        jovtest::WriteFile(dir_->File("hosts"),
                           "# test hosts\n"
                           "::1 ip6only.test\n"
                           "10.1.2.3   filehost.test  Alias.Test # comment\n"
                           "10.1.2.4   filehost.test second.test\n"
                           "127.0.0.9\tlocalhost\n"
                           "10.5.5.5 both.test\n");
        port_ = jovtest::FreeLoopbackPort(jovtest::PeerProto::Udp);
        const std::string portArg = "--port=" + std::to_string(port_);
        std::vector<std::string> args = {kDnsmasq,
                                         "--keep-in-foreground",
                                         "--conf-file=/dev/null",
                                         "--no-resolv",
                                         "--no-hosts",
                                         portArg,
                                         "--listen-address=127.0.0.1",
                                         "--bind-interfaces",
                                         "--address=/dns.test/10.9.8.7",
                                         "--address=/both.test/10.6.6.6",
                                         "--address=/other-name.test/10.1.2.3",
                                         "--host-record=aaaa-only.test,fd00::7",
                                         // answers for its zone as a server of it does:
                                         // no such name, or no record of that type
                                         "--local=/test/",
                                         "--user=root",
                                         "--group=root",
                                         "--pid-file=",
                                         "--log-facility=/dev/null"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, kDnsmasq, nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    }

    static void TearDownTestSuite() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        ASSERT_GT(pid_, 0) << "cannot start " << kDnsmasq;
        settings_.HostsFile = dir_->File("hosts");
        settings_.NameServer = "127.0.0.1";
        settings_.NameServerPort = port_;
        settings_.LocalHostName = [] { return std::string("agenthost"); };
        settings_.LocalIPv4 = [] { return htonl(0xC0000205u); };  // 192.0.2.5
        // The peer needs a moment to open its port; wait for it, bounded.
        for (int i = 0; i < 100 && ResolveHostToInt("dns.test", settings_) == -1; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(ResolveHostToInt("dns.test", settings_), Addr("10.9.8.7"));
    }

    static jovtest::TempDir* dir_;
    static pid_t pid_;
    static uint16_t port_;
    TResolverSettings settings_;
};

jovtest::TempDir* TargetTest::dir_ = nullptr;
pid_t TargetTest::pid_ = 0;
uint16_t TargetTest::port_ = 0;

TEST_F(TargetTest, NormalisesEveryFormOfTarget) {
    struct Case {
        const char* target;
        int32_t address;
        const char* hostAfter;
    };
    const Case cases[] = {
        // This machine.
        {"", Addr("192.0.2.5"), "agenthost"},
        {"localhost", Addr("192.0.2.5"), "agenthost"},
        {"\\\\localhost", Addr("192.0.2.5"), "agenthost"},
        // Other spellings of localhost are ordinary names (the hosts file has it).
        {"LOCALHOST", Addr("127.0.0.9"), ""},
        // Hosts file: first matching entry, names and aliases without regard to case.
        {"filehost.test", Addr("10.1.2.3"), ""},
        {"ALIAS.test", Addr("10.1.2.3"), ""},
        {"second.test", Addr("10.1.2.4"), ""},
        {"\\\\filehost.test", Addr("10.1.2.3"), ""},
        {"filehost.test:8080", Addr("10.1.2.3"), ""},
        {"filehost.test::ipv4", Addr("10.1.2.3"), ""},
        {"filehost.test::ipv6", Addr("10.1.2.3"), ""},
        {"filehost.test:25::ipv4", Addr("10.1.2.3"), ""},
        // Hosts file before DNS.
        {"both.test", Addr("10.5.5.5"), ""},
        // DNS; the text stays.
        {"dns.test", Addr("10.9.8.7"), "dns.test"},
        {"dns.test:161", Addr("10.9.8.7"), "dns.test"},
        {"other-name.test", Addr("10.1.2.3"), "other-name.test"},
        // A dotted address is taken as it is, port and marker cut.
        {"10.20.30.40", Addr("10.20.30.40"), "10.20.30.40"},
        {"10.20.30.40:80", Addr("10.20.30.40"), "10.20.30.40"},
        {"\\\\192.168.1.1", Addr("192.168.1.1"), "192.168.1.1"},
        {"172.16.0.1::ipv4", Addr("172.16.0.1"), "172.16.0.1"},
        // IPv6: nothing to report, no lookup, text kept.
        {"fe80::1", 0, "fe80::1"},
        {"2001:db8::5::ipv6", 0, "2001:db8::5"},
        // A name that only has IPv6 addresses is known: no IPv4 address to report.
        {"ip6only.test", 0, "ip6only.test"},
        {"aaaa-only.test", 0, "aaaa-only.test"},
        // Unknown anywhere.
        {"nowhere.test", -1, "nowhere.test"},
        {"999.1.1.1", -1, "999.1.1.1"},
    };
    for (const auto& c : cases) {
        std::string host = c.target;
        EXPECT_EQ(NormalizeTargetHost(host, settings_), c.address) << c.target;
        EXPECT_EQ(host, c.hostAfter) << c.target;
    }
}

TEST_F(TargetTest, ResolverRoutinesKeepToTheirOwnSource) {
    // The hosts-file reader never asks DNS, and DNS never reads the hosts file.
    EXPECT_EQ(ResolveHostAddr("dns.test", settings_), -1);
    EXPECT_EQ(ResolveHostToInt("filehost.test", settings_), -1);
    EXPECT_EQ(ResolveHostAddr("", settings_), -1);
    EXPECT_EQ(ResolveHostToInt("", settings_), -1);
    TResolverSettings missing = settings_;
    missing.HostsFile = dir_->File("no-such-file");
    EXPECT_EQ(ResolveHostAddr("filehost.test", missing), -1);
}

TEST(TargetSystemTest, EmptyTargetIsThisMachineBySystemHelpers) {
    std::string host;
    EXPECT_EQ(NormalizeTargetHost(host), static_cast<int32_t>(ntohl(LocalIPv4())));
    EXPECT_EQ(host, LocalHostName());
}

TEST(DnsAnswerTest, FindsTheFirstAddressRecordOnly) {
    // Response to "a.b A?": a CNAME to c.b, then an A record 10.9.8.7.
    const std::string header("\x12\x34\x81\x80\x00\x01\x00\x02\x00\x00\x00\x00", 12);
    const std::string question(
        "\x01"
        "a\x01"
        "b\x00\x00\x01\x00\x01",
        9);
    const std::string cname(
        "\xc0\x0c\x00\x05\x00\x01\x00\x00\x00\x3c\x00\x04\x01"
        "c\xc0\x0e",
        16);
    const std::string a("\xc0\x1d\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x0a\x09\x08\x07", 16);
    const std::string reply = header + question + cname + a;
    EXPECT_EQ(FirstAddressOfDnsAnswer(reply), Addr("10.9.8.7"));

    // Cut anywhere, the message yields nothing and is never read past its end.
    for (size_t n = 0; n < reply.size(); ++n) {
        EXPECT_EQ(FirstAddressOfDnsAnswer(reply.substr(0, n)), -1) << n;
    }
    // An error code or a query instead of a response gives nothing.
    std::string nxdomain = reply;
    nxdomain[3] = '\x83';
    EXPECT_EQ(FirstAddressOfDnsAnswer(nxdomain), -1);
    std::string query = reply;
    query[2] = '\x01';
    EXPECT_EQ(FirstAddressOfDnsAnswer(query), -1);
    // A record of another class or size is passed over.
    std::string chaos =
        header.substr(0, 7) + std::string("\x01", 1) + header.substr(8) + question + a;
    chaos[12 + 9 + 5] = '\x03';
    EXPECT_EQ(FirstAddressOfDnsAnswer(chaos), -1);
}

}  // namespace
}  // namespace jov
