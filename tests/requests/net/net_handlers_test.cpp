// The TCP and UDP tests and the syslog and data-sending actions against socat peers and
// plain sockets of the test on loopback.
#include "requests/registry.h"
#include "requests/net/net_handlers.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "support/isolated_child.h"
#include "support/socat_peer.h"
#include "support/test_support.h"
#include "support/switches_on.h"

namespace jov {
namespace {

using jovtest::FreeLoopbackPort;
using jovtest::PeerProto;
using test_support::SocatPeer;
using ::testing::MatchesRegex;
using ::testing::StartsWith;


using jovtest::ReadFile;
using jovtest::WaitFor;

// A socket of the test bound to a loopback port (0: any).
class TestSocket {
public:
    // Opens a close-on-exec socket and binds it to loopback at the given port; port 0 lets the
    // kernel choose, and getsockname reads back the port it chose. ok_ is false if the open, bind
    // or getsockname step fails.
    TestSocket(int type, uint16_t port = 0) {
        fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        socklen_t len = sizeof(a);
        ok_ = ok_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
        port_ = ntohs(a.sin_port);
    }
    ~TestSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Ok() const { return ok_; }
    int Fd() const { return fd_; }
    uint16_t Port() const { return port_; }

    // Every datagram waiting now, or arriving within ms.
    std::vector<std::string> Datagrams(int ms) {
        std::vector<std::string> got;
        pollfd p{fd_, POLLIN, 0};
        while (::poll(&p, 1, got.empty() ? ms : 0) == 1) {
            // A datagram longer than 4096 bytes comes back cut short.
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
            if (n < 0) break;
            got.emplace_back(buf, static_cast<size_t>(n));
        }
        return got;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    uint16_t port_ = 0;
};

// Starts from a config with every switch on; Test and Action run requests through the registry and
// fail the test if the name is not registered there.
class NetHandlersTest : public jovtest::AllSwitchesOn {
protected:

    static std::string Test(std::string_view name, const std::string& params, TTestHostRec& rec) {
        std::string reply;
        EXPECT_TRUE(RunTestHandler(name, reply, params, rec));
        return reply;
    }
    static std::string Action(std::string_view name, const std::string& params) {
        std::string reply;
        EXPECT_TRUE(RunActionHandler(name, reply, params));
        return reply;
    }
};

// ---- Switches and parameter lines -----------------------------------------------------

TEST_F(NetHandlersTest, SwitchedOffRequestsAreRefused) {
    // Turns off both tests and both actions that this file covers.
    TAgentConfig config = GetConfig();
    config.EnabledTests[static_cast<size_t>(TestSwitch::TCP)] = false;
    config.EnabledTests[static_cast<size_t>(TestSwitch::UDP)] = false;
    config.EnabledActions[static_cast<size_t>(ActionSwitch::Syslog)] = false;
    config.EnabledActions[static_cast<size_t>(ActionSwitch::TCPSend)] = false;
    SetConfig(config);
    // The parameters are well formed, so only the gate can be what refuses them; Host and HostIP
    // must stay empty.
    const std::string params = "127.0.0.1\n7\n1000\n1\nx\n10";
    for (const char* name : {"TEST-TCP", "TEST-UDP"}) {
        TTestHostRec rec;
        EXPECT_EQ(Test(name, params, rec), "600\noperation is not allowed") << name;
        EXPECT_EQ(rec.HostIP, 0u);
        EXPECT_EQ(rec.Host, "");
    }
    EXPECT_EQ(Action("ACT-Syslog", params), "600\noperation is not allowed");
    EXPECT_EQ(Action("ACT-TCPUDPsend", params), "600\noperation is not allowed");
}

TEST_F(NetHandlersTest, BadParameterLines) {
    struct Case {
        const char* request;
        const char* params;
        const char* reply;
    };
    // Rows, in order: a port that is not a number, an empty timeout, an empty size limit, a blank
    // host, and for UDP tries of 0 and -1, then tries times the limit over ten minutes (300000 * 3
    // = 900000 ms, more than 600000), an empty data line, "1 s" as a timeout, and an empty host.
    const Case cases[] = {
        {"TEST-TCP", "127.0.0.1\nhttp\n1000\nx\n10", "501\nWrong parameter"},
        {"TEST-TCP", "127.0.0.1\n7\n\nx\n10", "501\nWrong parameter"},
        {"TEST-TCP", "127.0.0.1\n7\n1000\nx\n", "501\nWrong parameter"},
        {"TEST-TCP", " \n7\n1000\nx\n10", "301\nunknown host"},
        {"TEST-UDP", "127.0.0.1\n7\n1000\n0\nx\n10", "501\nWrong parameter"},
        {"TEST-UDP", "127.0.0.1\n7\n1000\n-1\nx\n10", "501\nWrong parameter"},
        // Tries times the time limit beyond ten minutes would hold a worker for years.
        {"TEST-UDP", "127.0.0.1\n9\n1000\n2147483647\nx\n10", "501\nWrong parameter"},
        {"TEST-UDP", "127.0.0.1\n9\n2147483647\n1\nx\n10", "501\nWrong parameter"},
        {"TEST-UDP", "127.0.0.1\n9\n300000\n3\nx\n10", "501\nWrong parameter"},
        {"TEST-UDP", "127.0.0.1\n7\n1000\n1\n\n10", "501\nWrong parameter"},
        {"TEST-UDP", "127.0.0.1\n7\n1 s\n1\nx\n10", "501\nWrong parameter"},
        {"TEST-UDP", "\n7\n1000\n1\nx\n10", "301\nunknown host"},
    };
    for (const auto& c : cases) {
        TTestHostRec rec;
        EXPECT_EQ(Test(c.request, c.params, rec), c.reply) << c.params;
        EXPECT_EQ(rec.HostIP, 0u) << c.params;
    }
    // Syslog refuses a facility given as text, and an empty port line.
    for (const char* params : {"127.0.0.1\n514\nuser\n5\nhi", "127.0.0.1\n\n1\n5\nhi"}) {
        EXPECT_EQ(Action("ACT-Syslog", params), "501\nWrong parameter") << params;
    }
    // TCPUDPsend refuses an empty host, empty data, a pause given as text, and a port given as
    // text.
    for (const char* params : {"\n7\n0\ndata\n0\n", "127.0.0.1\n7\n0\n\n0\n",
                               "127.0.0.1\n7\n0\ndata\nsoon\n", "127.0.0.1\nx\n0\ndata\n0\n"}) {
        EXPECT_EQ(Action("ACT-TCPUDPsend", params), "501\nWrong parameter") << params;
    }
}

// A time limit below zero: every request that talks to a target either refuses it before
// anything goes out, keeps its default for every step (TEST-DHCP, TEST-DICOM), or waits a
// second a try as for any limit below a second (TEST-UDP, TEST-SNMP3: their time limits are
// whole seconds, at least one; see the SNMP handlers' test against a late device). None may
// read it as "no limit" for one step and "no wait" for another, as TEST-TCP once did: its
// connect waited for the kernel's give-up while its read timed out at once.
TEST_F(NetHandlersTest, NegativeTimeLimitsAreRefusedBeforeAnythingIsSent) {
    // A TCP listener and a UDP socket that no request here should reach; they are used after each
    // row to check that nothing was connected or sent.
    TestSocket tcp(SOCK_STREAM);
    ASSERT_TRUE(tcp.Ok());
    ASSERT_EQ(::listen(tcp.Fd(), 8), 0);
    TestSocket udp(SOCK_DGRAM);
    ASSERT_TRUE(udp.Ok());
    const std::string t = "127.0.0.1\n" + std::to_string(tcp.Port()) + "\n";
    const std::string u = "127.0.0.1\n" + std::to_string(udp.Port()) + "\n";
    struct Case {
        const char* request;
        // Each "@" is replaced with every limit in turn, down to the lowest 32-bit value.
        std::string params;  // "@" stands for the limit
    };
    const Case cases[] = {
        {"TEST-TCP", t + "@\nhello\n100"},
        {"TEST-TCP", t + "@\n\n100"},  // nothing to send: only the connect and the read
        {"TEST-SMTP", t + "@\npostmaster"},
        {"TEST-RADIUS", u + "@\nuser\nsecret\nshared"},
        {"TEST-NTP", u + "@\n2"},
        {"TEST-DNS", "0\n127.0.0.1\n" + std::to_string(udp.Port()) + "\n0\n@\n1\n1\nexample.org"},
    };
    for (const char* limit : {"-1", "-5", "-999", "-1000", "-5000", "-2147483648"}) {
        for (const auto& c : cases) {
            std::string params = c.params;
            params.replace(params.find('@'), 1, limit);
            TTestHostRec rec;
            EXPECT_EQ(Test(c.request, params, rec), "501\nWrong parameter") << c.request << " " << limit;
            EXPECT_EQ(rec.HostIP, 0u) << c.request << " " << limit;
            // Loopback delivers at once: a connect or a datagram would be waiting here now.
            pollfd p{tcp.Fd(), POLLIN, 0};
            // A listening socket polls readable when a connection is waiting, which would mean the
            // request connected before it refused.
            if (::poll(&p, 1, 0) != 0) {
                ADD_FAILURE() << c.request << " " << limit << " connected";
                ::close(::accept(tcp.Fd(), nullptr, nullptr));  // so that the next row starts clean
            }
            EXPECT_TRUE(udp.Datagrams(0).empty()) << c.request << " " << limit << " sent";
        }
    }
}

// ---- TCP test -----------------------------------------------------------------------------

TEST_F(NetHandlersTest, TcpBannerEchoAndSizeLimit) {
    // The banner peer writes "+OK-ready" and a newline on connect; the echo peer sends back what
    // it gets.
    SocatPeer banner;
    ASSERT_TRUE(banner.Start(SocatPeer::TcpListen(), "SYSTEM:echo +OK-ready")) << banner.Error();
    SocatPeer echo;
    ASSERT_TRUE(echo.Start(SocatPeer::TcpListen(), "PIPE")) << echo.Error();
    const std::string bannerPort = std::to_string(banner.Port());
    const std::string echoPort = std::to_string(echo.Port());
    // The port line keeps its low 16 bits.
    const std::string wrappedEchoPort = std::to_string(echo.Port() + 65536);

    struct Case {
        std::string params;
        std::string answer;  // third reply line
    };
    const Case cases[] = {
        // Nothing to send: the first bytes the server sends.
        {"127.0.0.1\n" + bannerPort + "\n3000\n\n100", "+OK-ready%0A"},
        {"127.0.0.1\n" + echoPort + "\n3000\nping%0D%0A\n100", "ping%0D%0A"},
        // The data line is sent as it stands, blanks included.
        {"127.0.0.1\n" + wrappedEchoPort + "\n3000\n  two  words \n100", "  two  words "},
        {"127.0.0.1\n" + echoPort + "\n3000\nabcdef\n3", "abc"},
        // A limit of 0 only sends.
        {"127.0.0.1\n" + echoPort + "\n3000\nabcdef\n0", ""},
        {"127.0.0.1\n" + echoPort + "\n0\nx\n99999", "x"},
    };
    for (const auto& c : cases) {
        TTestHostRec rec;
        const std::string reply = Test("TEST-TCP", c.params, rec);
        EXPECT_THAT(reply, MatchesRegex("200\n[0-9]+\n.*")) << c.params;
        // The third character is the '\n' after "200", so searching from index 4 finds the end of
        // the timing line; everything after it is the answer.
        EXPECT_EQ(reply.substr(reply.find('\n', 4) + 1), c.answer) << c.params;
        EXPECT_EQ(rec.Host, "127.0.0.1");
        EXPECT_EQ(rec.HostIP, jovtest::kLoopbackIPv4);
        EXPECT_TRUE(rec.Alive);
    }
}

TEST_F(NetHandlersTest, TcpSilentClosedAndRefusedPeers) {
    SocatPeer silent;
    // Three targets: a peer that accepts and stays silent, a peer that accepts and closes at once,
    // and a free port with no listener.
    ASSERT_TRUE(silent.Start(SocatPeer::TcpListen(), "SYSTEM:sleep 10")) << silent.Error();
    SocatPeer closing;
    ASSERT_TRUE(closing.Start(SocatPeer::TcpListen(), "SYSTEM:true")) << closing.Error();
    const uint16_t nobody = FreeLoopbackPort(PeerProto::Tcp);

    struct Case {
        uint16_t port;
        std::string reply;
        bool alive;
    };
    const Case cases[] = {
        {silent.Port(), "301\nTimeout\n0", true},
        // The peer closed without a word.
        {closing.Port(), "301\n\n0", true},
        {nobody, "301\nConnection refused\n-6", false},
    };
    for (const auto& c : cases) {
        TTestHostRec rec;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(Test("TEST-TCP", "127.0.0.1\n" + std::to_string(c.port) + "\n400\nhi\n100", rec),
                  c.reply);
        // The 400 ms limit has to keep each case well under 3 seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
        EXPECT_EQ(rec.Alive, c.alive) << c.reply;
        EXPECT_EQ(rec.HostIP, jovtest::kLoopbackIPv4);
    }
}

// ---- UDP test -----------------------------------------------------------------------------

TEST_F(NetHandlersTest, UdpEchoAndSizeLimit) {
    SocatPeer echo;
    ASSERT_TRUE(echo.Start(SocatPeer::UdpRecvFrom(), "PIPE")) << echo.Error();
    const std::string port = std::to_string(echo.Port());
    struct Case {
        std::string params;
        std::string answer;
    };
    const Case cases[] = {
        {"127.0.0.1\n" + port + "\n2000\n2\nping%0A\n100", "ping%0A"},
        {"127.0.0.1\n" + port + "\n500\n1\n hello \n3", " he"},
        // No answer awaited.
        {"127.0.0.1\n" + port + "\n2000\n1\nhello\n0", ""},
    };
    for (const auto& c : cases) {
        TTestHostRec rec;
        const std::string reply = Test("TEST-UDP", c.params, rec);
        EXPECT_THAT(reply, MatchesRegex("200\n[0-9]+\n.*")) << c.params;
        EXPECT_EQ(reply.substr(reply.find('\n', 4) + 1), c.answer) << c.params;
        EXPECT_EQ(rec.HostIP, jovtest::kLoopbackIPv4);
        EXPECT_TRUE(rec.Alive);
    }
}

TEST_F(NetHandlersTest, UdpSilentPeerGetsEveryTry) {
    TestSocket silent(SOCK_DGRAM);
    ASSERT_TRUE(silent.Ok());
    TTestHostRec rec;
    const auto started = std::chrono::steady_clock::now();
    // 500 ms is less than a second, which is the shortest wait.
    EXPECT_EQ(
        Test("TEST-UDP", "127.0.0.1\n" + std::to_string(silent.Port()) + "\n500\n2\nq\n100", rec),
        "301\nTimeout\n0");
    const auto took = std::chrono::steady_clock::now() - started;
    // Two tries of a whole second each come to at least 1.9 s, with a little slack for timing.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(5));
    // Each try sends the data once more, so the silent peer has exactly two "q".
    EXPECT_EQ(silent.Datagrams(0), (std::vector<std::string>{"q", "q"}));
    // No answer is no proof of a dead host.
    EXPECT_TRUE(rec.Alive);
    EXPECT_EQ(rec.HostIP, jovtest::kLoopbackIPv4);
}

TEST_F(NetHandlersTest, UdpReplyFromAnotherPortIsIgnored) {
    TestSocket server(SOCK_DGRAM);
    TestSocket stranger(SOCK_DGRAM);
    ASSERT_TRUE(server.Ok() && stranger.Ok());
    // Replies to the handler's datagram first from the stranger socket, then, 50 ms later, from
    // the server socket; only the second one comes from the port that was asked.
    std::thread peer([&] {
        pollfd p{server.Fd(), POLLIN, 0};
        // If no query arrives within 5 s, the thread gives up, and the reply check below fails.
        if (::poll(&p, 1, 5000) != 1) return;
        char buf[64];
        sockaddr_storage from{};
        socklen_t len = sizeof(from);
        if (::recvfrom(server.Fd(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len) <
            0) {
            return;
        }
        ::sendto(stranger.Fd(), "wrong", 5, 0, reinterpret_cast<sockaddr*>(&from), len);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::sendto(server.Fd(), "right", 5, 0, reinterpret_cast<sockaddr*>(&from), len);
    });
    TTestHostRec rec;
    const std::string reply =
        Test("TEST-UDP", "127.0.0.1\n" + std::to_string(server.Port()) + "\n3000\n1\nq\n100", rec);
    // Joined before the check, so the thread has finished using the sockets on the stack.
    peer.join();
    EXPECT_THAT(reply, MatchesRegex("200\n[0-9]+\nright"));
}

TEST_F(NetHandlersTest, UnresolvableHosts) {
    // A private mount namespace with a hosts file of the test's own and no network.
    const auto r = test_support::RunIsolated(CLONE_NEWNS | CLONE_NEWNET, [] {
        if (!test_support::OverlayFile("/etc/hosts", "127.0.0.1 localhost\n") ||
            !test_support::OverlayFile("/etc/nsswitch.conf", "hosts: files\n") ||
            !test_support::OverlayFile("/etc/resolv.conf", "nameserver 127.0.0.1\n")) {
            return std::string("overlay failed");
        }
        // The config is set inside the callback, so the switches hold where the requests run.
        TAgentConfig config;
        config.EnabledTests.fill(true);
        SetConfig(config);
        std::string out;
        const std::pair<const char*, const char*> requests[] = {
            {"TEST-TCP", "nosuch.example\n7\n1000\nx\n10"},
            {"TEST-UDP", "nosuch.example\n7\n1000\n3\nx\n10"},
        };
        for (const auto& [name, params] : requests) {
            TTestHostRec rec;
            std::string reply;
            RunTestHandler(name, reply, params, rec);
            // Each request adds one line: the reply, HostIP as a number, and Alive.
            out +=
                reply + "|" + std::to_string(rec.HostIP) + "|" + std::to_string(rec.Alive) + "\n";
        }
        return out;
    });
    // The test is skipped where namespaces cannot be made.
    if (r.Skipped) GTEST_SKIP() << r.Output;
    ASSERT_TRUE(r.Ok) << r.Output;
    // A failed lookup gives -2 and HostIP 4294967295, which is all 32 bits set, unlike the 0 left
    // by "unknown host".
    EXPECT_EQ(r.Output,
              "301\nCannot resolve server name to IP address\n-2|4294967295|0\n"
              "301\nCannot resolve server name to IP address\n-2|4294967295|0\n");
}

// ---- Syslog action ------------------------------------------------------------------------

TEST_F(NetHandlersTest, SyslogDatagramByteForByte) {
    TestSocket listener(SOCK_DGRAM);
    ASSERT_TRUE(listener.Ok());
    const std::string port = std::to_string(listener.Port());
    struct Case {
        TDateTime when;
        std::string lines;  // facility, severity, message
        std::string datagram;
    };
    // The priority is facility * 8 + severity: 4 * 8 + 2 = 34, 23 * 8 + 7 = 191, and with the low
    // 8 bits 300 becomes 44 and 257 becomes 1, so 44 * 8 + 1 = 353. A single-digit day is padded
    // with a space, milliseconds are dropped, and blanks at both ends of the message are cut.
    const Case cases[] = {
        {EncodeDate(2024, 3, 5) + EncodeTime(7, 8, 9, 0), "4\n2\ndisk full",
         "<34>Mar  5 07:08:09 10.1.2.3 : disk full"},
        {EncodeDate(2023, 12, 15) + EncodeTime(23, 59, 58, 400), "23\n7\n two%0D%0Alines ",
         "<191>Dec 15 23:59:58 10.1.2.3 : two\r\nlines"},
        // Facility and severity keep their low 8 bits.
        {EncodeDate(2025, 1, 31) + EncodeTime(0, 0, 0, 0), "300\n257\n",
         "<353>Jan 31 00:00:00 10.1.2.3 : "},
    };
    // One env serves every case; both hooks are set again each time through the loop, and Now
    // points at the current row.
    TSyslogEnv env;
    for (const auto& c : cases) {
        env.Now = [&c] { return c.when; };
        env.LocalAddress = [] { return std::string("10.1.2.3"); };
        std::string reply;
        RunActionSyslog(reply, "127.0.0.1\n" + port + "\n" + c.lines, env);
        EXPECT_EQ(reply, "200\nSyslog: Data to 127.0.0.1 has been sent");
        // Each case must yield exactly one datagram.
        EXPECT_EQ(listener.Datagrams(2000), std::vector<std::string>{c.datagram});
    }
}

TEST_F(NetHandlersTest, SyslogDatagramsLongerThan1024BytesAreNotSent) {
    TestSocket listener(SOCK_DGRAM);
    ASSERT_TRUE(listener.Ok());
    TSyslogEnv env;
    env.Now = [] { return EncodeDate(2024, 6, 1) + EncodeTime(12, 0, 0, 0); };
    env.LocalAddress = [] { return std::string("0.0.0.0"); };
    // "<14>Jun  1 12:00:00 0.0.0.0 : " is 30 bytes.
    const std::string params = "127.0.0.1\n" + std::to_string(listener.Port()) + "\n1\n6\n";
    std::string reply;
    // A 30-byte header plus 994 bytes makes exactly 1024, which is sent; one byte more makes 1025,
    // which is refused with an empty message, and nothing goes out.
    RunActionSyslog(reply, params + std::string(1024 - 30, 'm'), env);
    EXPECT_EQ(reply, "200\nSyslog: Data to 127.0.0.1 has been sent");
    RunActionSyslog(reply, params + std::string(1024 - 29, 'n'), env);
    EXPECT_EQ(reply, "301\n");
    const auto got = listener.Datagrams(2000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 1024u);
    EXPECT_EQ(got[0].back(), 'm');
}

// Uses the real hooks: the datagram has to carry the machine's own clock and address.
TEST_F(NetHandlersTest, SyslogWithTheClockAndAddressOfThisMachine) {
    TestSocket listener(SOCK_DGRAM);
    ASSERT_TRUE(listener.Ok());
    EXPECT_EQ(
        Action("ACT-Syslog", "localhost\n" + std::to_string(listener.Port()) + "\n1\n5\nhello"),
        "200\nSyslog: Data to localhost has been sent");
    const auto got = listener.Datagrams(2000);
    ASSERT_EQ(got.size(), 1u);

    // The address the C library gives for this machine's name.
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
    std::string address = "0.0.0.0";
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) == 0) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text,
                  sizeof(text));
        address = text;
        freeaddrinfo(found);
    }
    // Facility 1 and severity 5 give <13>; the day field is either a padded single digit or two
    // digits.
    const std::regex shape(
        "<13>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] "
        "[0-2][0-9]:[0-5][0-9]:[0-5][0-9] ([0-9.]+) : hello");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[0], m, shape)) << got[0];
    EXPECT_EQ(m[2].str(), address);
}

TEST_F(NetHandlersTest, SyslogPortZeroMeans514) {
    // Port 514 is privileged and may be taken: a network namespace of the test's own.
    const auto r = test_support::RunIsolated(CLONE_NEWNET, [] {
        if (!test_support::RunCommand("ip link set lo up")) return std::string("no loopback");
        TestSocket listener(SOCK_DGRAM, 514);
        if (!listener.Ok()) return std::string("cannot bind 514");
        TAgentConfig config;
        config.EnabledActions.fill(true);
        SetConfig(config);
        std::string reply;
        RunActionHandler("ACT-Syslog", reply, "127.0.0.1\n0\n0\n0\nx");
        const auto got = listener.Datagrams(2000);
        // The last three bytes, ": x", show that the datagram reached the listener on 514.
        return reply + "|" + (got.size() == 1 ? got[0].substr(got[0].size() - 3) : "none");
    });
    if (r.Skipped) GTEST_SKIP() << r.Output;
    ASSERT_TRUE(r.Ok) << r.Output;
    EXPECT_EQ(r.Output, "200\nSyslog: Data to 127.0.0.1 has been sent|: x");
}

// ---- Data-sending action ------------------------------------------------------------------

class SendTest : public NetHandlersTest {
protected:
    // Calls the action with a 2000 ms time limit, and records each pause in ms instead of
    // sleeping.
    std::string Send(const std::string& params) {
        std::string reply;
        TSendEnv env;
        env.TimeLimitMs = 2000;
        env.Sleep = [this](int64_t ms) { pauses_.push_back(ms); };
        RunActionTCPUDPSend(reply, params, env);
        return reply;
    }
    std::vector<int64_t> pauses_;
};

TEST_F(SendTest, OverTcp) {
    // mkstemp fills in the X's with a unique name; socat appends everything it receives to that
    // file.
    char path[] = "/tmp/jov-tcpsend-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    SocatPeer sink;
    ASSERT_TRUE(sink.Start("TCP4-LISTEN:{port},bind=127.0.0.1,reuseaddr",
                           std::string("OPEN:") + path + ",append"))
        << sink.Error();
    EXPECT_EQ(Send("127.0.0.1\n" + std::to_string(sink.Port()) + "\n0\nfirst%0D%0A\n2\nsecond"),
              "200\nData has been sent");
    EXPECT_EQ(pauses_, std::vector<int64_t>{2000});
    // Polls until both pieces have reached the file.
    EXPECT_TRUE(WaitFor([&] { return ReadFile(path) == "first\r\nsecond"; })) << ReadFile(path);
    unlink(path);
}

TEST_F(SendTest, OverUdpForAnyOtherProtocolText) {
    TestSocket sink(SOCK_DGRAM);
    ASSERT_TRUE(sink.Ok());
    const std::string port = std::to_string(sink.Port());
    struct Case {
        std::string protocolDelay;  // lines 3 and 5 around the data
        std::vector<int64_t> pauses;
    };
    const Case cases[] = {
        {"1\nfirst\n1", {1000}},
        {"udp\nfirst\n0", {}},
        {"\nfirst\n-5", {}},
        // The longest pause the wait ceiling allows.
        {"1\nfirst\n600", {600000}},
    };
    for (const auto& c : cases) {
        pauses_.clear();
        // Splits the row at its first newline into the protocol line and the rest, which is
        // "data\npause".
        const std::string protocol = c.protocolDelay.substr(0, c.protocolDelay.find('\n'));
        const std::string rest = c.protocolDelay.substr(c.protocolDelay.find('\n') + 1);
        EXPECT_EQ(Send("127.0.0.1\n" + port + "\n" + protocol + "\n" + rest + "\nsecond"),
                  "200\nData has been sent");
        EXPECT_EQ(pauses_, c.pauses) << c.protocolDelay;
        EXPECT_EQ(sink.Datagrams(2000), (std::vector<std::string>{"first", "second"}));
    }
    // A pause beyond the wait ceiling (here beyond 32 bits in milliseconds) is refused
    // before anything is sent.
    pauses_.clear();
    // 3000000 seconds is 3000000000 ms, past the ceiling, so nothing is sent and there is no
    // pause.
    EXPECT_EQ(Send("127.0.0.1\n" + port + "\n1\nfirst\n3000000\nsecond"), "501\nWrong parameter");
    EXPECT_TRUE(pauses_.empty());
    EXPECT_TRUE(sink.Datagrams(0).empty());
    // Without second data there is no pause and one datagram.
    pauses_.clear();
    // An empty second data line means one datagram and no pause, even with a pause of 5.
    EXPECT_EQ(Send("127.0.0.1\n" + port + "\n1\nonly\n5\n"), "200\nData has been sent");
    EXPECT_TRUE(pauses_.empty());
    EXPECT_EQ(sink.Datagrams(2000), std::vector<std::string>{"only"});
}

TEST_F(SendTest, Failures) {
    const uint16_t nobody = FreeLoopbackPort(PeerProto::Tcp);
    EXPECT_EQ(Send("127.0.0.1\n" + std::to_string(nobody) + "\n0\ndata\n0\n"),
              "301\nConnection error. Connection refused");
}

TEST_F(SendTest, SendsAreBoundedByTheConfiguredTimeLimit) {
    // A peer that accepts connections (the kernel does) but never reads.
    TestSocket stalled(SOCK_STREAM);
    ASSERT_TRUE(stalled.Ok());
    const int small = 4096;
    // A small receive buffer and a peer that never accepts let the kernel buffers fill, after
    // which the send can no longer go forward.
    setsockopt(stalled.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ASSERT_EQ(listen(stalled.Fd(), 1), 0);
    TAgentConfig config = GetConfig();
    // HandleActionTCPUDPSend is called with no env of its own; this test expects the config's
    // Timeout of 300 to be its limit.
    config.Timeout = 300;
    SetConfig(config);
    // 16 MiB, far more than the buffers of both ends can hold.
    const std::string data(16u << 20, 'd');
    const auto started = std::chrono::steady_clock::now();
    std::string reply;
    HandleActionTCPUDPSend(
        reply, "127.0.0.1\n" + std::to_string(stalled.Port()) + "\n0\n" + data + "\n0\n");
    EXPECT_EQ(reply, "301\nCannot send data");
    // Bounded, not fast: without the limit this would wait for ever; how long it takes on a
    // loaded machine is not the point.
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(jovtest::kEventDeadlineMs));
}

}  // namespace
}  // namespace jov
