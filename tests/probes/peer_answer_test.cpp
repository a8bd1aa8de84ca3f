// The worker pool tells a service that holds its requests from a live one by what the
// request's probes noted: a completed exchange (or a refusal), a target merely reached (a
// connect the kernel accepted), part of a reply (a banner, the length of a TCP answer), a
// router's reply in the target's place, a wait that ran out. Each probe path must say which,
// whatever the reply text makes of it: a service that greets and then hangs is no answering
// one, and a router's time-exceeded is no answer of the target.
#include "net/peer_answer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "net/sync_socket.h"
#include "probes/dhcp_client.h"
#include "probes/dicom_echo.h"
#include "probes/dns_query.h"
#include "probes/icmp.h"
#include "probes/smtp.h"
#include "probes/udp_query.h"
#include "snmp/host_checks.h"
#include "support/netns.h"
#include "support/probe_peers.h"
#include "support/scripted_tcp_service.h"
#include "support/snmp_peers.h"

namespace jov {
namespace {

// The kinds of note a probe made, as letters: Answered, Reached, TimedOut, Partial, relayed
// by a Hop.
std::atomic<unsigned> gNoted{0};
void CountNote(TPeerEvent event) {
    gNoted.fetch_or(1u << static_cast<unsigned>(event));
}
std::string NotedLetters() {
    std::string letters;
    const char* const names = "ARTPH";
    for (unsigned i = 0; i < 5; ++i) {
        if (gNoted.load() & (1u << i)) letters += names[i];
    }
    return letters;
}

// A socket on 127.0.0.1 with a free port; an echoing UDP one answers each datagram once.
struct LoopbackSocket {
    int fd = -1;
    uint16_t port = 0;
    std::thread echo;
    std::atomic<bool> stop{false};

    LoopbackSocket(int type, bool listenOrEcho) {
        fd = ::socket(AF_INET, type, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        if (type == SOCK_STREAM && listenOrEcho) ::listen(fd, 8);
        if (type == SOCK_DGRAM && listenOrEcho) {
            timeval tv{0, 100000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            echo = std::thread([this] {
                char buf[2048];
                while (!stop) {
                    sockaddr_in from{};
                    socklen_t fl = sizeof from;
                    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0,
                                                 reinterpret_cast<sockaddr*>(&from), &fl);
                    if (n > 0) ::sendto(fd, buf, n, 0, reinterpret_cast<sockaddr*>(&from), fl);
                }
            });
        }
    }
    ~LoopbackSocket() {
        stop = true;
        if (echo.joinable()) echo.join();
        ::close(fd);
    }
};

// A port nothing listens on: bound for the moment it takes to learn a free number.
uint16_t ClosedTcpPort() {
    LoopbackSocket s(SOCK_STREAM, false);
    return s.port;
}

class PeerAnswer : public ::testing::Test {
protected:
    void SetUp() override {
        SetPeerAnswerHook(&CountNote);
    }
    void TearDown() override { SetPeerAnswerHook(nullptr); }
};

TEST_F(PeerAnswer, EachProbePathSaysWhetherItsTargetAnsweredWasReachedOrLetItWait) {
    LoopbackSocket echo(SOCK_DGRAM, true);
    LoopbackSocket silent(SOCK_DGRAM, false);
    // Accepts every connection (the kernel does) and never sends a byte: a hung application.
    LoopbackSocket hung(SOCK_STREAM, true);
    const uint16_t closed = ClosedTcpPort();
    struct Case {
        const char* what;
        std::function<void()> probe;
        const char* noted;  // the kinds of note, in the order "ARTPH"
    } const cases[] = {
        {"UDP query answered", [&] {
             std::string answer, error;
             UdpQuery("127.0.0.1", echo.port, 1, "ping", 512, nullptr, answer, error);
         }, "A"},
        // An echo of the question is no DNS answer, yet the server is there.
        {"DNS server that echoes", [&] {
             std::string reply, error;
             DnsQuery("example.org", "127.0.0.1", echo.port, 1, false, 0, 1, reply, error);
         }, "A"},
        {"UDP exchange answered", [&] {
             char reply[64];
             std::string error;
             UdpExchange("127.0.0.1", echo.port, 1, "ping", reply, 4, sizeof reply, error);
         }, "A"},
        {"TCP connect accepted, nothing waited for", [&] {
             char reply[4];
             std::string error;
             TcpExchange("127.0.0.1", hung.port, 1000, "x", reply, 1, 0, error);
         }, "R"},
        {"TCP connect refused", [&] {
             char reply[4];
             std::string error;
             TcpExchange("127.0.0.1", closed, 1000, "x", reply, 1, 0, error);
         }, "A"},
        {"TCP exchange with a hung application", [&] {
             char reply[64];
             std::string error;
             TcpExchange("127.0.0.1", hung.port, 300, "x", reply, 1, sizeof reply, error);
         }, "RT"},
        {"SMTP server that never sends its banner", [&] {
             CheckSmtpServer("127.0.0.1", hung.port, 300, "", false);
         }, "RT"},
        {"DNS over TCP to a hung server", [&] {
             std::string reply, error;
             DnsQuery("example.org", "127.0.0.1", hung.port, 1, true, 0, 1, reply, error);
         }, "RT"},
        // The data-sending action over UDP: nothing to wait for, however long it pauses.
        {"datagram sent, nothing waited for", [&] {
             TSyncSocket socket(2, false);
             socket.Connect("127.0.0.1", silent.port, 0, 0);
             socket.SendString("x", 0);
         }, "R"},
        {"UDP query to a silent device", [&] {
             std::string answer, error;
             UdpQuery("127.0.0.1", silent.port, 1, "ping", 512, nullptr, answer, error);
         }, "T"},
        {"DNS server that is silent", [&] {
             std::string reply, error;
             DnsQuery("example.org", "127.0.0.1", silent.port, 1, false, 0, 1, reply, error);
         }, "T"},
        {"UDP exchange with a silent device", [&] {
             char reply[64];
             std::string error;
             UdpExchange("127.0.0.1", silent.port, 1, "ping", reply, 4, sizeof reply, error);
         }, "T"},
    };
    for (const Case& c : cases) {
        gNoted = 0;
        c.probe();
        EXPECT_EQ(NotedLetters(), c.noted) << c.what;
    }
}

// A GET of sysUpTime, 300 ms a try.
bool SnmpGet(uint16_t port, int tries, uint8_t version = 1, const std::string& community = "public") {
    TSnmpToolRec target;
    target.Host = "127.0.0.1";
    target.Port = port;
    target.Timeout = 300;
    target.Retries = tries;
    target.Version = version;
    target.Community = community;
    target.OID = "1.3.6.1.2.1.1.3.0";
    if (version == 3) {
        target.AuthMode = 1;
        target.AuthPassword = "scriptedpass";
    }
    std::string value, error, bytes;
    int32_t type = 0;
    return SnmpGetCheck(target, value, type, error, bytes, true);
}

// Only what completes the request's exchange is an answer: the end of an SMTP dialogue, not its
// banner or its reply to HELO; the whole DNS answer over TCP, not its length; the reply to
// this request, not another's (a stale SNMP id, a datagram a check skips); a DICOM node's
// answer PDUs; a datagram sent with nothing to wait for (a syslog message, a trap) is reached.
TEST_F(PeerAnswer, OnlyAReplyThatCompletesAnExchangeWithTheTargetIsAnAnswer) {
    using jovtest::ScriptedTcpService;
    ScriptedTcpService dialogue(1, {{"220 mail ready\r\n"}, {"250 hello\r\n"}, {"252 maybe\r\n"}});
    ScriptedTcpService refusing(1, {{"554 no service\r\n"}});
    ScriptedTcpService afterHelo(1, {{"220 mail ready\r\n"}, {"250 hello\r\n"}});
    ScriptedTcpService splitGreeting(1, {{"220-mail ESMTP\r\n", "220 queue full\r\n"}});
    ScriptedTcpService dnsLengthOnly(1, {{std::string("\0\x40", 2)}});
    for (const ScriptedTcpService* s : {&dialogue, &refusing, &afterHelo, &splitGreeting, &dnsLengthOnly}) {
        ASSERT_TRUE(s->Bound());
    }
    LoopbackSocket echo(SOCK_DGRAM, true);
    LoopbackSocket silent(SOCK_DGRAM, false);
    jov::test_support::ScriptedSnmpAgent snmpOk, snmpStaleId, snmpSilent;
    ASSERT_TRUE(snmpOk.Start("ok")) << snmpOk.Error();
    ASSERT_TRUE(snmpStaleId.Start("wrongid")) << snmpStaleId.Error();
    ASSERT_TRUE(snmpSilent.Start("silent")) << snmpSilent.Error();
    jovtest::DicomNode dicom;
    ASSERT_TRUE(dicom.StartStorescp()) << dicom.Error();
    const std::string vrfy = "postmaster@example.org";
    struct Case {
        const char* what;
        std::function<void()> probe;
        const char* noted;  // the kinds of note, in the order "ARTPH"
    } const cases[] = {
        {"SMTP dialogue to its end", [&] {
             CheckSmtpServer("127.0.0.1", dialogue.PortNumber(), 2000, vrfy, false);
         }, "ARP"},
        {"SMTP server that refuses in its greeting", [&] {
             CheckSmtpServer("127.0.0.1", refusing.PortNumber(), 2000, vrfy, false);
         }, "ARP"},
        {"SMTP server that greets, answers HELO and hangs at VRFY", [&] {
             CheckSmtpServer("127.0.0.1", afterHelo.PortNumber(), 300, vrfy, false);
         }, "RTP"},
        {"SMTP greeting in two segments, then hung", [&] {
             CheckSmtpServer("127.0.0.1", splitGreeting.PortNumber(), 300, vrfy, false);
         }, "RTP"},
        {"DNS over TCP: the answer's length, then hung", [&] {
             std::string reply, error;
             DnsQuery("example.org", "127.0.0.1", dnsLengthOnly.PortNumber(), 1, true, 0, 1, reply, error);
         }, "RTP"},
        // RADIUS and NTP ask through a query whose check skips another request's answer.
        {"UDP query that gets only another request's answer", [&] {
             std::string answer, error;
             UdpQuery("127.0.0.1", echo.port, 1, "ping", 512,
                      [](std::string_view) { return TUdpVerdict::Skip; }, answer, error);
         }, "TP"},
        {"syslog message or trap sent, nothing waited for", [&] {
             std::string error;
             UdpExchange("127.0.0.1", silent.port, 1, "<14>x", nullptr, 5, 0, error);
         }, "R"},
        {"SNMP agent that answers", [&] { SnmpGet(snmpOk.Port(), 1); }, "A"},
        {"SNMPv3 agent: discovery and GET answered", [&] {
             SnmpGet(snmpOk.Port(), 1, 3, "scripted");
         }, "A"},
        {"SNMP agent that sends a stale id, then the answer", [&] {
             SnmpGet(snmpStaleId.Port(), 1);
         }, "AP"},
        {"SNMP agent that is silent, two tries", [&] { SnmpGet(snmpSilent.Port(), 2); }, "T"},
        // The IPMI session's transport: a connected datagram socket, whose reply is whole.
        {"datagram socket's reply (IPMI)", [&] {
             TSyncSocket socket(2, false);
             socket.Connect("127.0.0.1", echo.port, 0, 1000);
             socket.SendString("ping", 1000);
             std::string reply;
             socket.RecvPacket(reply, 1000, 512);
         }, "AR"},
        {"DICOM echo answered", [&] {
             std::string error;
             DicomEcho("127.0.0.1", dicom.Port(), 5000, "STORESCP", "JOVAGENT", error);
         }, "ARP"},
    };
    for (const Case& c : cases) {
        gNoted = 0;
        c.probe();
        EXPECT_EQ(NotedLetters(), c.noted) << c.what;
    }
}

// A DHCP check is answered only by its own transaction's reply; the server's replies to other
// clients say it is there.
TEST_F(PeerAnswer, OnlyItsOwnTransactionsReplyAnswersADhcpCheck) {
    struct Case {
        const char* mode;
        const char* noted;
    } const cases[] = {
        {"dhcp-mixed", "AP"},  // another client's ACK first, then ours
        {"dhcp-flood", "TP"},  // only other clients' replies, to the end of the check
    };
    for (const Case& c : cases) {
        jovtest::DhcpNetns net;
        ASSERT_TRUE(net.Start(c.mode)) << net.Error();
        TDHCPClass dhcp(jovtest::DhcpNetns::kServer, 67);
        dhcp.SetTimeout(1000);
        gNoted = 0;
        {
            jovtest::ScopedNetns inside(net.ClientNs());
            ASSERT_TRUE(inside.Ok());
            dhcp.Run();
        }
        EXPECT_EQ(NotedLetters(), c.noted) << c.mode;
    }
}

// An echo through a router: the router's time-exceeded and unreachable are the router's, not
// the target's; the target's own reply is its answer.
TEST_F(PeerAnswer, ARoutersReplyDuringATraceIsNoAnswerOfTheTarget) {
    jovtest::RouterChain chain;
    const jovtest::NetnsScope in(chain.Client);
    struct Case {
        const char* what;
        const char* target;
        uint8_t ttl;
        const char* noted;
    } const cases[] = {
        {"router's time-exceeded", jovtest::RouterChain::kTarget4, 1, "H"},
        {"router's unreachable", jovtest::RouterChain::kUnreachable4, 64, "H"},
        {"target's echo reply", jovtest::RouterChain::kTarget4, 64, "A"},
    };
    for (const Case& c : cases) {
        TPINGSend pinger;
        pinger.Timeout = 3000;
        pinger.TTL = c.ttl;
        gNoted = 0;
        EXPECT_TRUE(pinger.Ping(c.target)) << c.what;
        EXPECT_EQ(NotedLetters(), c.noted) << c.what;
    }
}

}  // namespace
}  // namespace jov
