// The worker pool tells a service that holds its requests from a live one by what the
// request's probes noted: an answer (or a refusal), a target merely reached (a connect the
// kernel accepted), a wait that ran out. Each probe path must say which, whatever the reply
// text makes of it: a service that accepts and then never answers is no answering one.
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
#include "probes/dns_query.h"
#include "probes/smtp.h"
#include "probes/udp_query.h"

namespace jov {
namespace {

std::atomic<int> gAnswers{0}, gReached{0}, gTimeOuts{0};
void CountNote(TPeerEvent event) {
    switch (event) {
        case TPeerEvent::Answered:
            gAnswers.fetch_add(1);
            break;
        case TPeerEvent::Reached:
            gReached.fetch_add(1);
            break;
        case TPeerEvent::TimedOut:
            gTimeOuts.fetch_add(1);
            break;
    }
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
        bool answered, reached, timedOut;
    } const cases[] = {
        {"UDP query answered", [&] {
             std::string answer, error;
             UdpQuery("127.0.0.1", echo.port, 1, "ping", 512, nullptr, answer, error);
         }, true, false, false},
        // An echo of the question is no DNS answer, yet the server is there.
        {"DNS server that echoes", [&] {
             std::string reply, error;
             DnsQuery("example.org", "127.0.0.1", echo.port, 1, false, 0, 1, reply, error);
         }, true, false, false},
        {"UDP exchange answered", [&] {
             char reply[64];
             std::string error;
             UdpExchange("127.0.0.1", echo.port, 1, "ping", reply, 4, sizeof reply, error);
         }, true, false, false},
        {"TCP connect accepted, nothing waited for", [&] {
             char reply[4];
             std::string error;
             TcpExchange("127.0.0.1", hung.port, 1000, "x", reply, 1, 0, error);
         }, false, true, false},
        {"TCP connect refused", [&] {
             char reply[4];
             std::string error;
             TcpExchange("127.0.0.1", closed, 1000, "x", reply, 1, 0, error);
         }, true, false, false},
        {"TCP exchange with a hung application", [&] {
             char reply[64];
             std::string error;
             TcpExchange("127.0.0.1", hung.port, 300, "x", reply, 1, sizeof reply, error);
         }, false, true, true},
        {"SMTP server that never sends its banner", [&] {
             CheckSmtpServer("127.0.0.1", hung.port, 300, "", false);
         }, false, true, true},
        {"DNS over TCP to a hung server", [&] {
             std::string reply, error;
             DnsQuery("example.org", "127.0.0.1", hung.port, 1, true, 0, 1, reply, error);
         }, false, true, true},
        // The data-sending action over UDP: nothing to wait for, however long it pauses.
        {"datagram sent, nothing waited for", [&] {
             TSyncSocket socket(2, false);
             socket.Connect("127.0.0.1", silent.port, 0, 0);
             socket.SendString("x", 0);
         }, false, true, false},
        {"UDP query to a silent device", [&] {
             std::string answer, error;
             UdpQuery("127.0.0.1", silent.port, 1, "ping", 512, nullptr, answer, error);
         }, false, false, true},
        {"DNS server that is silent", [&] {
             std::string reply, error;
             DnsQuery("example.org", "127.0.0.1", silent.port, 1, false, 0, 1, reply, error);
         }, false, false, true},
        {"UDP exchange with a silent device", [&] {
             char reply[64];
             std::string error;
             UdpExchange("127.0.0.1", silent.port, 1, "ping", reply, 4, sizeof reply, error);
         }, false, false, true},
    };
    for (const Case& c : cases) {
        gAnswers = 0;
        gReached = 0;
        gTimeOuts = 0;
        c.probe();
        EXPECT_EQ(gAnswers.load() > 0, c.answered) << c.what;
        EXPECT_EQ(gReached.load() > 0, c.reached) << c.what;
        EXPECT_EQ(gTimeOuts.load() > 0, c.timedOut) << c.what;
    }
}

}  // namespace
}  // namespace jov
