// Request lines and reply texts of the SNMP host handlers and the SNMP Set action, run
// through the registry against snmpd in a namespace of its own; values set are read back
// with snmpget. The scripted agent plays devices that refuse bulk answers too big to send.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/message_codec.h"
#include "config/config.h"
#include "requests/registry.h"
#include "support/netns.h"
#include "support/snmp_netns_peer.h"

namespace jov {
namespace {

using test_support::SnmpdNetnsPeer;

// Fixture that shares one snmpd in a network namespace across the suite. Each test runs with every
// test switch and action switched on, so a handler answers from its own checks and never with the
// 600 refusal, except where a test turns a switch off itself.
class HostSnmpHandlersTest : public ::testing::Test {
protected:
    // The peer starts once for the whole suite; its outcome is kept in started_ so that SetUp can
    // fail each test with the peer's error text instead of every test touching a dead peer.
    static void SetUpTestSuite() {
        peer_ = new SnmpdNetnsPeer;
        started_ = peer_->Start();
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    // The ASSERT stops the test body when the peer did not start; the config set after it only
    // takes effect for tests that can run.
    void SetUp() override {
        ASSERT_TRUE(started_) << peer_->Error();
        TAgentConfig config;
        config.EnabledTests.fill(true);
        config.EnabledActions.fill(true);
        SetConfig(config);
    }
    // Resets to a default-constructed config so the switches turned on here do not carry over into
    // the tests that set their own config later in the same process.
    void TearDown() override { SetConfig(TAgentConfig{}); }

    // Standard target lines (v1/v2c) starting with the host.
    static std::string Target(const std::string& version = "1", const std::string& community = "public",
                              const std::string& retries = "1") {
        // Line order: host, port 161, time limit 2000, retries, version, community, then "0",
        // empty, "0", empty, empty and "0". The e2e Target fills the same slots after the user
        // name with the auth kind, auth password, privacy kind and privacy password. Version "1"
        // is v2c and "0" is v1: a "0" target is refused by GetInterfacesTraffic as not SNMPv2. A
        // retries value of "0" makes the handlers answer 501.
        return peer_->Address() + "\n161\n2000\n" + retries + "\n" + version + "\n" + community + "\n0\n\n0\n\n\n0\n";
    }
    // EXPECT_TRUE checks that the registry knows the name; rec is filled by the handler, so
    // callers can inspect HostIP, Alive, TestCaps and ConnUser afterwards.
    static std::string Test(const std::string& name, const std::string& params, TTestHostRec& rec) {
        std::string reply;
        EXPECT_TRUE(RunTestHandler(name, reply, params, rec)) << name;
        return reply;
    }
    // For callers that only need the reply text: the record is discarded.
    static std::string Test(const std::string& name, const std::string& params) {
        TTestHostRec rec;
        return Test(name, params, rec);
    }
    // Same as Test for service words, which have no host record.
    static std::string Service(const std::string& word, const std::string& params) {
        std::string reply;
        EXPECT_TRUE(RunServiceHandler(word, reply, params)) << word;
        return reply;
    }
    // Every action request in this suite goes to ACT-SNMPSet.
    static std::string Action(const std::string& params) {
        std::string reply;
        EXPECT_TRUE(RunActionHandler("ACT-SNMPSet", reply, params));
        return reply;
    }
    // The reference value comes from the peer's own snmpget, independent of the handlers under
    // test.
    static std::string Get(const std::string& oid) { return peer_->Get(oid); }

    static SnmpdNetnsPeer* peer_;
    static bool started_;
};
SnmpdNetnsPeer* HostSnmpHandlersTest::peer_ = nullptr;
bool HostSnmpHandlersTest::started_ = false;

// Each row is a request line and the exact reply it must produce. They cover malformed lines, zero
// retries, an empty process name and modes that have no check behind them.
TEST_F(HostSnmpHandlersTest, BadLinesAndFamiliesWithoutACheck) {
    struct Case {
        const char* request;
        std::string params;
        const char* reply;
    };
    const std::string t = Target();
    const std::string zeroTries = Target("1", "public", "0");
    // Retries of 0 fail as a bad line, and an empty name gets its own 501 text. CPU modes 2 and 14
    // and memory mode 8 are not implemented. Memory mode 1 is the WMI refusal, which comes before
    // any target is read. Traffic mode 8 and a zero time limit are both bad lines.
    const Case cases[] = {
        {"TEST-ProcSNMP", "host\nport\n", "501\nWrong parameter"},
        {"TEST-ProcSNMP", zeroTries + "sshd", "501\nWrong parameter"},
        {"TEST-ProcSNMP", t + "", "501\nName of the process is not specified"},
        {"TEST-CPUs", t + "2\n0", "301\nnot implemented"},
        {"TEST-CPUs", t + "14\n0", "301\nnot implemented"},
        {"TEST-CPUs", t + "x\n0", "501\nWrong parameter"},
        {"TEST-Memory", "1\n0\n", "301\nWindows(WMI) option not supported by UNIX Jov"},
        {"TEST-Memory", "8\n0\n" + t, "301\nnot implemented"},
        {"TEST-Memory", "4\n0\nhost\nport", "501\nWrong parameter"},
        {"TEST-Traffic", "h\n161\npublic\n1000\n1\n-1\n8\n1", "501\nWrong parameter"},
        {"TEST-Traffic", "h\n161\npublic\n0\n1\n-1\n0\n1", "501\nWrong parameter"},
        {"TEST-NIS", "h\nport", "501\nWrong parameter"},
        {"TEST-SNMP3", "h\n161\n1000\n0\n100\n1\n1\npublic\n3000", "501\nWrong parameter"},
        {"TEST-SNMP3", "h\n161\n1000\n1\n100\n1\n1\npublic\n", "501\nWrong parameter"},
        {"TEST-DiskSpaceS", "x\n" + t, "301\nConversion error: 'x' is not a valid integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.request) + " " + c.params);
        const std::string reply = Test(c.request, c.params);
        // For the conversion row only the "301\n" prefix is compared; the text after it is not
        // checked.
        if (std::string(c.reply).starts_with("301\nConversion"))
            EXPECT_TRUE(reply.starts_with("301\n")) << reply;
        else
            EXPECT_EQ(reply, c.reply);
    }
    EXPECT_EQ(Service("GetProcListSNMP", "h\nport"), "501\nWrong parameter");
    EXPECT_EQ(Service("GetInterfacesTraffic", "x\n" + t), "501\nWrong parameter");
    EXPECT_EQ(Service("GetNetworkInterfaces", "h\n161\npublic\n1000\n0\n1"), "501\nWrong parameter");
    EXPECT_EQ(Action("h\npublic\n1.3.6\nv\nx\n0"), "501\nWrong parameter");
}

// Each round switches off a single test and keeps all others on, so the 600 reply can only come
// from that switch. A HostIP of 0 shows that no host address was recorded for a refused request.
TEST_F(HostSnmpHandlersTest, SwitchesOff) {
    struct Case {
        TestSwitch sw;
        const char* request;
        const char* reply;
    };
    const Case cases[] = {{TestSwitch::SNMP, "TEST-SNMP3", "600\noperation is not allowed"},
                          {TestSwitch::Traffic, "TEST-Traffic", "600\noperation is not allowed"},
                          {TestSwitch::NIS, "TEST-NIS", "600\noperation is not allowed"},
                          {TestSwitch::Memory, "TEST-Memory", "600\noperation is not allowed"},
                          {TestSwitch::CPUUsage, "TEST-CPUs", "600\ntest is not allowed"},
                          {TestSwitch::Process, "TEST-ProcSNMP", "600\ntest is not allowed"},
                          {TestSwitch::FreeSpace, "TEST-DiskSpaceS", "600\ntest is not allowed"}};
    for (const auto& c : cases) {
        TAgentConfig off;
        off.EnabledTests.fill(true);
        // EnabledTests is indexed by the TestSwitch enum value.
        off.EnabledTests[static_cast<size_t>(c.sw)] = false;
        SetConfig(off);
        TTestHostRec rec;
        EXPECT_EQ(Test(c.request, Target(), rec), c.reply) << c.request;
        EXPECT_EQ(rec.HostIP, 0u);
    }
    // Traffic and Process off with every action off. The test expects both interface services to
    // answer 600 under the Traffic switch, the process list under the Process switch, and the Set
    // action under the action switches.
    TAgentConfig off;
    off.EnabledTests.fill(true);
    off.EnabledTests[static_cast<size_t>(TestSwitch::Traffic)] = false;
    off.EnabledTests[static_cast<size_t>(TestSwitch::Process)] = false;
    off.EnabledActions.fill(false);
    SetConfig(off);
    EXPECT_EQ(Service("GetInterfacesTraffic", "3\n" + Target()), "600\noperation is not allowed");
    EXPECT_EQ(Service("GetNetworkInterfaces", Target()), "600\noperation is not allowed");
    EXPECT_EQ(Service("GetProcListSNMP", Target()), "600\noperation is not allowed");
    EXPECT_EQ(Action("h\npublic\n1.3.6.1\nv\n0\n0"), "600\noperation is not allowed");
}

// The reply holds "200", a line, the interface count line, then 16 raw bytes per interface: the
// 8-byte in-counters of all interfaces first. The e2e test reads the out-counters after them.
TEST_F(HostSnmpHandlersTest, InterfacesTrafficCarriesRawCounters) {
    const auto in = peer_->Values("snmpbulkwalk -v2c -c public", ".1.3.6.1.2.1.31.1.1.1.6");
    const size_t n = in.size();
    const std::string reply = Service("GetInterfacesTraffic", std::to_string(n) + "\n" + Target());
    ASSERT_TRUE(reply.starts_with("200\n")) << reply;
    // The first line ends at offset 3, so find('\n', 4) ends the second line and the next newline
    // ends the count line. For "200\n4242\n3\n": 8, then 10, so header is 11.
    const size_t header = reply.find('\n', reply.find('\n', 4) + 1) + 1;
    // The count line runs from just after the second newline up to the one before header. With the
    // example above that is offset 9, length 11 - 8 - 2 = 1, giving "3".
    EXPECT_EQ(reply.substr(reply.find('\n', 4) + 1, header - reply.find('\n', 4) - 2), std::to_string(n));
    ASSERT_EQ(reply.size() - header, 16 * n);
    // The ja1 pair carries no traffic of ours: its counter reads as the reference.
    const auto descr = peer_->Values("snmpbulkwalk -v2c -c public", ".1.3.6.1.2.1.2.2.1.2");
    // Only ja1's counter is compared, since the handler and snmpbulkwalk read the others at
    // different moments.
    for (size_t i = 0; i < n; ++i) {
        if (descr[i] != "ja1") continue;
        uint64_t v = 0;
        // Bytes are folded from the highest offset down, so the byte at offset 0 ends up least
        // significant: the counters are little-endian.
        for (int b = 7; b >= 0; --b) v = (v << 8) | static_cast<unsigned char>(reply[header + 8 * i + b]);
        EXPECT_EQ(std::to_string(v), in[i]);
    }
    // Version "0" (v1) has no 64-bit counters, so the service refuses it.
    EXPECT_EQ(Service("GetInterfacesTraffic", std::to_string(n) + "\n" + Target("0")),
              "301\nSNMPv2 or SNMPv3c is required for correct traffic data");
    // Zero interfaces gives a 301 with an empty text.
    EXPECT_EQ(Service("GetInterfacesTraffic", "0\n" + Target()), "301\n");
}

TEST_F(HostSnmpHandlersTest, RepliesOfTheTests) {
    TTestHostRec rec;
    // Only the first figure is compared against the reference times 1024; the last line of the
    // expected text is copied from the reply itself.
    std::string reply = Test("TEST-Memory", "4\n0\n" + Target(), rec);
    EXPECT_EQ(reply, "200\n" + std::to_string(std::stoll(Get(".1.3.6.1.4.1.2021.4.5.0")) * 1024) + "\n" +
                         reply.substr(reply.rfind('\n') + 1));
    EXPECT_EQ(rec.TestCaps, 128);
    // Matches the version digit "1" followed by the community "public" of Target().
    EXPECT_EQ(rec.ConnUser, "1public");
    EXPECT_TRUE(rec.Alive);
    EXPECT_NE(rec.HostIP, 0u);

    reply = Test("TEST-CPUs", Target() + "4\n0");
    // The reply is a 301 with an empty text, not an error message.
    EXPECT_EQ(reply, "301\n");  // a container's snmpd has no processor rows
    reply = Test("TEST-ProcSNMP", Target() + "snmpd");
    EXPECT_TRUE(reply.starts_with("200\n")) << reply;
    EXPECT_GE(std::stoi(reply.substr(4)), 1);
    // snmpd does not answer a community it does not know, so a wrong community shows up as a
    // time-out, not as an SNMP error.
    reply = Test("TEST-ProcSNMP", Target("1", "wrong") + "snmpd");
    EXPECT_EQ(reply, "301\nTimeout");

    reply = Service("GetProcListSNMP", Target() + "1000");
    EXPECT_TRUE(reply.starts_with("200\n")) << reply.substr(0, 200);
    EXPECT_NE(reply.find("\nsnmpd\n"), std::string::npos);
    reply = Service("GetProcListSNMP", Target("1", "wrong") + "1");
    EXPECT_EQ(reply, "301\nCannot retrieve information\r\nTimeout");

    // In the e2e test this request is the percent mode over fixed disks. The seven lines come from
    // a v2c target; the e2e test gets nine lines over the other target layout.
    reply = Test("TEST-DiskSpaceS", "4\n" + Target() + "1\n1\n0\n0\n0\n");
    const auto lines = [](const std::string& r) {
        std::vector<std::string> out;
        size_t s = 0;
        for (size_t e; (e = r.find('\n', s)) != std::string::npos; s = e + 1) out.push_back(r.substr(s, e - s));
        out.push_back(r.substr(s));
        return out;
    }(reply);
    ASSERT_EQ(lines.size(), 7u) << reply;
    EXPECT_EQ(lines[0], "200");
    EXPECT_EQ(lines[2], "1");

    // This service takes the community before the time limit: host, port, community, time limit,
    // retries, version, then the v2c fields. The e2e test expects a last value line of "1" for v2c
    // and "0" for v1.
    reply = Service("GetNetworkInterfaces",
                    peer_->Address() + "\n161\npublic\n2000\n1\n1\n0\n\n0\n\n\n");
    EXPECT_TRUE(reply.starts_with("200\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\n1\n")) << reply;

    // Traffic lines follow the same host, port, community order, then the interface index (-1
    // here), the mode, the version and the v2c fields.
    reply = Test("TEST-Traffic", peer_->Address() + "\n161\npublic\n2000\n1\n-1\n5\n1\n0\n\n0\n\n\n");
    EXPECT_TRUE(reply.starts_with("200\n0\n")) << reply;
    reply = Test("TEST-NIS", Target() + "1\n1");
    EXPECT_TRUE(reply.starts_with("200\n")) << reply;
    // Two indexes are sent joined by %0A. The expected text ends with the oper-status value snmpd
    // gives for interface 2.
    reply = Test("TEST-NIS", Target() + "0\n1%0A2");
    EXPECT_EQ(reply, "200\n11\n1" + Get(".1.3.6.1.2.1.2.2.1.8.2"));
}

TEST_F(HostSnmpHandlersTest, GetTestRawRelayAndGet) {
    // A GET built by snmpget's own encoding is relayed as it stands.
    const std::string request =
        std::string("\x30\x26\x02\x01\x01\x04\x06public\xa0\x19\x02\x01\x01\x02\x01\x00\x02\x01\x00\x30\x0e\x30\x0c\x06\x08\x2b\x06\x01\x02\x01\x01\x05\x00\x05\x00", 40);
    // In relay mode the request bytes go hex-escaped on the last line. The second line of the
    // reply is the device's answer, hex-escaped, and it must contain sysName.
    std::string reply = Test("TEST-SNMP3", peer_->Address() + "\n161\n2500\n2\n8192\n1\n1\npublic\n" + HexEscape(request));
    ASSERT_TRUE(reply.starts_with("200\n")) << reply;
    const std::string answer = HexUnescape(reply.substr(reply.find('\n', 4) + 1));
    EXPECT_NE(answer.find(Get(".1.3.6.1.2.1.1.5.0")), std::string::npos);
    // A free loopback UDP port has nothing listening, so the relay gets no answer and fails with
    // 301.
    const uint16_t silent = jovtest::FreeLoopbackPort(jovtest::PeerProto::Udp);
    reply = Test("TEST-SNMP3", "127.0.0.1\n" + std::to_string(silent) + "\n1000\n1\n8192\n1\n1\npublic\n" + HexEscape(request));
    EXPECT_TRUE(reply.starts_with("301\n")) << reply;

    // GET mode: the reply message for the server to decode, then the privacy fields.
    reply = Test("TEST-SNMP3", peer_->Address() + "\n161\n2500\n1\n0\n0\n1\npublic\n0\n\n2\n\n\n1.3.6.1.2.1.1.5.0\n0");
    ASSERT_TRUE(reply.starts_with("200\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\n0")) << reply;
    // An SNMPv3 user of the peer; per the comment above, the reply ends with the privacy fields,
    // here "3", "2" and the privacy password.
    reply = Test("TEST-SNMP3", peer_->Address() + "\n161\n2500\n1\n0\n0\n3\nshaaes\n2\nshaauthpass\n3\nshaprivpass\n\n"
                                                  "1.3.6.1.2.1.1.5.0\n0\n\n");
    ASSERT_TRUE(reply.starts_with("200\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\n3\n2\nshaprivpass")) << reply;
    reply = Test("TEST-SNMP3", peer_->Address() + "\n161\n1000\n1\n0\n0\n1\nwrong\n0\n\n0\n\n\n1.3.6.1.2.1.1.5.0\n0");
    EXPECT_EQ(reply, "301\nTimeout\n0");
    // An OID opened with "[" and not closed is refused before anything is sent.
    reply = Test("TEST-SNMP3", peer_->Address() + "\n161\n1000\n1\n0\n0\n1\npublic\n0\n\n0\n\n\n[1.3.6.1.2.1.1.5.0\n0");
    EXPECT_EQ(reply, "301\nMissed ]\n0");
}

// A device that answers late: a relay on loopback that holds each datagram for a while before
// it passes it to snmpd, and passes snmpd's answer back to the sender.
class LateRelay {
public:
    // front_ is bound to loopback port 0 so the kernel picks a free port, which getsockname reads
    // back. back_ stays unbound and gets a port on its first sendto. bound_ holds only if bind,
    // getsockname and the address parse all succeed. The thread starts last, once every member it
    // reads is set.
    LateRelay(const std::string& agentAddress, std::chrono::milliseconds delay) : delay_(delay) {
        front_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        back_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bound_ = ::bind(front_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                 ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
        port_ = ntohs(a.sin_port);
        agent_.sin_family = AF_INET;
        agent_.sin_port = htons(161);
        bound_ = bound_ && ::inet_pton(AF_INET, agentAddress.c_str(), &agent_.sin_addr) == 1;
        thread_ = std::thread([this] { Run(); });
    }
    // stop_ is set before the join. The relay checks it every 20 ms between datagrams, or after a
    // pending answer wait of up to 10 s. The sockets are closed only after the thread has ended,
    // so Run never touches a closed descriptor.
    ~LateRelay() {
        stop_ = true;
        thread_.join();
        ::close(front_);
        ::close(back_);
    }
    bool Bound() const { return bound_; }
    std::string Port() const { return std::to_string(port_); }

private:
    // Serves one datagram at a time: wait, hold for delay_, forward to snmpd, wait for its answer
    // and send it back through front_, so the sender sees it from the port it asked. Datagrams
    // that arrive meanwhile stay queued on front_.
    void Run() {
        char buf[9000];
        while (!stop_) {
            pollfd p{front_, POLLIN, 0};
            // The short poll keeps stop_ checked even when no datagram comes.
            if (::poll(&p, 1, 20) != 1) continue;
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n = ::recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n <= 0) continue;
            std::this_thread::sleep_for(delay_);
            ::sendto(back_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&agent_), sizeof agent_);
            pollfd b{back_, POLLIN, 0};
            // An answer that does not come within 10 s is dropped; the sender's own time limit
            // decides what it reports.
            if (::poll(&b, 1, 10000) != 1) continue;
            const ssize_t m = ::recv(back_, buf, sizeof buf, 0);
            if (m > 0) ::sendto(front_, buf, static_cast<size_t>(m), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        }
    }

    std::chrono::milliseconds delay_;
    int front_ = -1, back_ = -1;
    bool bound_ = false;
    uint16_t port_ = 0;
    sockaddr_in agent_{};
    // Atomic because the test thread writes it while the relay thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A time limit below zero waits whole seconds like any limit below one second: a second a
// try, in the UDP test and in both modes of the SNMP get test. Read as no wait at all, the
// answer of a device that takes a quarter of a second would be missed; refused, it would
// never be asked for.
TEST_F(HostSnmpHandlersTest, NegativeTimeLimitsOfUdpAndSnmpGetWaitASecondATry) {
    // A quarter-second delay: longer than no wait at all, shorter than the one-second wait a try
    // that negative limits must give.
    LateRelay late(peer_->Address(), std::chrono::milliseconds(250));
    ASSERT_TRUE(late.Bound());
    // A v2c GET of sysName.0 as snmpget encodes it.
    const std::string request =
        std::string("\x30\x26\x02\x01\x01\x04\x06public\xa0\x19\x02\x01\x01\x02\x01\x00\x02\x01\x00\x30\x0e\x30\x0c\x06\x08\x2b\x06\x01\x02\x01\x01\x05\x00\x05\x00", 40);
    const std::string sysName = Get(".1.3.6.1.2.1.1.5.0");
    const std::string to = "127.0.0.1\n" + late.Port() + "\n";
    struct Case {
        const char* request;
        std::string params;  // "@" stands for the limit
        bool hex;            // the answer comes hex-escaped
        bool readable;       // the answer shows the value in clear
    };
    const Case cases[] = {
        {"TEST-UDP", to + "@\n1\n" + request + "\n8192", false, true},
        {"TEST-SNMP3", to + "@\n1\n8192\n1\n1\npublic\n" + HexEscape(request), true, true},
        {"TEST-SNMP3", to + "@\n1\n0\n0\n1\npublic\n0\n\n0\n\n\n1.3.6.1.2.1.1.5.0\n0", true, true},
        // SNMPv3: the engine discovery and the GET each wait for the late answer.
        {"TEST-SNMP3", to + "@\n1\n0\n0\n3\nshaaes\n2\nshaauthpass\n3\nshaprivpass\n\n1.3.6.1.2.1.1.5.0\n0\n\n",
         true, false},
    };
    // Every limit is negative, down to INT_MIN. Each must still wait at least the relay's 250 ms
    // and get the answer.
    for (const char* limit : {"-500", "-999", "-1000", "-5000", "-2147483648"}) {
        for (const Case& c : cases) {
            std::string params = c.params;
            params.replace(params.find('@'), 1, limit);
            SCOPED_TRACE(std::string(c.request) + " " + limit);
            TTestHostRec rec;
            const std::string reply = Test(c.request, params, rec);
            ASSERT_TRUE(reply.starts_with("200\n")) << reply;
            const size_t valueAt = reply.find('\n', 4) + 1;
            // The figure on the second line, between "200\n" and the next newline, must be at
            // least the relay's 250 ms delay.
            EXPECT_GE(std::stoll(reply.substr(4, valueAt - 5)), 250) << reply;
            // The answer itself, where it is readable (an SNMPv3 answer here is encrypted).
            const std::string value = reply.substr(valueAt, reply.find('\n', valueAt) - valueAt);
            if (c.readable) {
                EXPECT_NE((c.hex ? HexUnescape(value) : value).find(sysName), std::string::npos) << reply;
            }
            // A late answer still marks the host alive.
            EXPECT_TRUE(rec.Alive);
        }
    }
}

TEST_F(HostSnmpHandlersTest, SnmpSetWritesAndReadsBack) {
    const std::string host = peer_->Address();
    EXPECT_EQ(Action(host + "\nprivate\n1.3.6.1.4.1.99999.5.1.0\n42\n0\n0"), "200\nSNMP Set request has been sent");
    EXPECT_EQ(Get(".1.3.6.1.4.1.99999.5.1.0"), "42");
    // A value above the signed 32-bit range reads back unchanged.
    EXPECT_EQ(Action(host + "\nprivate\n1.3.6.1.4.1.99999.5.2.0\n3000000000\n0\n0"), "200\nSNMP Set request has been sent");
    EXPECT_EQ(Get(".1.3.6.1.4.1.99999.5.2.0"), "3000000000");
    // %0D%0A in the value line must reach snmpd as the bytes CR LF; the hex output of snmpget
    // (-Ox) shows them as "0D 0A".
    EXPECT_EQ(Action(host + "\nprivate\n1.3.6.1.4.1.99999.5.3.0\nline one%0D%0Aline two\n0\n0"),
              "200\nSNMP Set request has been sent");
    const std::string text = test_support::CommandOutput("snmpget -v2c -c public -On -Oqv -Ox -t 3 " + host +
                                                         " .1.3.6.1.4.1.99999.5.3.0");
    EXPECT_NE(text.find("0D 0A"), std::string::npos) << text;
    // Missing OID: nothing is set. Read-only community: the agent's refusal.
    EXPECT_EQ(Action(host + "\nprivate\n1.3.6.1.4.1.99999.5.9.0\n1\n0\n0"), "301\nOID is not available");
    // The read-only community is refused by snmpd, and the value set with 42 above stays as it
    // was.
    EXPECT_TRUE(Action(host + "\npublic\n1.3.6.1.4.1.99999.5.1.0\n7\n0\n0").starts_with("301\nSNMP error: "));
    EXPECT_EQ(Get(".1.3.6.1.4.1.99999.5.1.0"), "42");
    // Only the 301 prefix is checked here; the error text that follows is not compared.
    EXPECT_EQ(Action("127.0.0.1\nwrong\n1.3.6.1.2.1.1.5.0\nx\n0\n0").substr(0, 4), "301\n");
}

// A device whose bulk answers of long process names do not fit its message size refuses
// them with tooBig, or with genErr as net-snmp does under SNMPv3: the process test still
// counts every process and the list holds every one, whatever bulk size the list asks for.
TEST(SnmpProcessHandlers, BulkAnswersTooBigToSendAreAskedForWithFewerRows) {
    TAgentConfig config;
    config.EnabledTests.fill(true);
    SetConfig(config);
    // The destructor resets the config even when an ASSERT below leaves the test early.
    struct Restore {
        ~Restore() { SetConfig(TAgentConfig{}); }
    } restore;
    auto run = [](bool test, const std::string& word, const std::string& params) {
        std::string reply;
        TTestHostRec rec;
        EXPECT_TRUE(test ? RunTestHandler(word, reply, params, rec)
                         : RunServiceHandler(word, reply, params))
            << word;
        return reply;
    };
    auto target = [](uint16_t port) {
        return "127.0.0.1\n" + std::to_string(port) + "\n2000\n1\n1\npublic\n0\n\n0\n\n\n0\n";
    };
    for (const char* mode : {"proctoobig", "procgenerr"}) {
        SCOPED_TRACE(mode);
        test_support::ScriptedSnmpAgent agent;
        ASSERT_TRUE(agent.Start(mode)) << agent.Error();
        const std::string t = target(agent.Port());
        const std::string names = jovtest::ReadFile(agent.Dir() + "/processes");
        EXPECT_EQ(run(true, "TEST-ProcSNMP", t + "kthreadd"), "200\n1");
        EXPECT_EQ(run(true, "TEST-ProcSNMP", t + "systemd"), "200\n1");
        EXPECT_EQ(run(true, "TEST-ProcSNMP", t + "bash"), "200\n9");
        EXPECT_EQ(run(true, "TEST-ProcSNMP", t + "kworker/u32:7-kvfree_rcu_reclaim"), "200\n1");
        // Bulk sizes large and small, down to 2, must all yield the same full list.
        for (const char* bulk : {"40", "512", "30", "2"}) {
            SCOPED_TRACE(std::string("bulk ") + bulk);
            EXPECT_EQ(run(false, "GetProcListSNMP", t + bulk), "200\n" + names);
        }
    }
    // A device that refuses every request fails with its own error text.
    test_support::ScriptedSnmpAgent refusing;
    ASSERT_TRUE(refusing.Start("generr")) << refusing.Error();
    const std::string t = target(refusing.Port());
    EXPECT_EQ(run(true, "TEST-ProcSNMP", t + "bash"), "301\nSNMP error: General error");
    EXPECT_EQ(run(false, "GetProcListSNMP", t + "40"),
              "301\nCannot retrieve information\r\nSNMP error: General error");
}

// An agent that answers the GET but never the Set: the action reports the time-out of the
// Set, not a sent request. The action always speaks to port 161, so the agent and the
// action share a namespace of the test's own.
TEST(SnmpSetAction, ASetLeftUnansweredIsATimeout) {
    jovtest::NetNamespace ns("set");
    jovtest::NetnsScope inside(ns);
    test_support::ScriptedSnmpAgent agent;
    ASSERT_TRUE(agent.Start("noset", 161)) << agent.Error();
    TAgentConfig config;
    config.EnabledActions.fill(true);
    SetConfig(config);
    std::string reply;
    EXPECT_TRUE(RunActionHandler("ACT-SNMPSet", reply, "127.0.0.1\npublic\n1.3.6.1.4.1.99999.5.1.0\n7\n0\n0"));
    // The config is reset before the checks, so the switches set here do not outlive the test.
    SetConfig(TAgentConfig{});
    EXPECT_EQ(reply, "301\nTimeout");
    // The log shows the Set reached the agent and was ignored, so the time-out is the Set's own
    // and not a device that could not be reached.
    EXPECT_NE(agent.Log().find("set ignored"), std::string::npos) << agent.Log();
}

}  // namespace
}  // namespace jov
