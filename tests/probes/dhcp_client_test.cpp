// The DHCP probe: its request bytes, how it judges a received packet, and the exchange with
// dnsmasq serving a range across a veth pair between two namespaces the test makes.
#include "probes/dhcp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/request_deadline.h"
#include "probes/dhcp_client_port.h"
#include "probes/probe_socket.h"
#include "support/probe_peers.h"
#include "support/test_support.h"

namespace {

using jov::TDHCPClass;
using jovtest::Hex;
using jovtest::Unhex;

constexpr uint32_t kServer = 0x0A4D0001;  // 10.77.0.1
constexpr uint32_t kClient = 0x0A4D0002;  // 10.77.0.2
const jov::TDhcpMac kMac = {0x00, 0x0c, 0x6e, 0x8c, 0xd4, 0x61};

// The fixed 236-byte BOOTP part of a request with these flags and ciaddr, and the cookie.
std::string BootpHex(const std::string& flags, const std::string& ciaddr) {
    return "01010600" "01020304" "0000" + flags + ciaddr + "00000000" "00000000" "00000000" +
           "000C6E8CD461" + std::string(20, '0') + std::string(2 * (64 + 128), '0') + "63825363";
}

TEST(DhcpCodec, RequestsWithAFixedTransactionId) {
    const std::string clientId = "3D0701000C6E8CD461";
    const std::string vendor = "3C08" + Hex("MSFT 5.0");
    const std::string params = "3706010306" "0C0F36";
    struct Case {
        uint8_t type;
        std::string expected;
    } cases[] = {
        {jov::kDhcpInformType,
         BootpHex("0000", "0A4D0002") + "350108" + clientId + "0C05" + Hex("probe") + vendor + params + "FF"},
        {jov::kDhcpRequestType,
         BootpHex("8000", "00000000") + "350103" + clientId + "32040A4D0002" + "36040A4D0001" + vendor +
             params + "FF"},
        {jov::kDhcpReleaseType,
         BootpHex("0000", "0A4D0002") + "350107" + clientId + "36040A4D0001" + vendor + "FF"},
    };
    for (const auto& c : cases) {
        jov::TPduBuffer packet;
        jov::BuildDhcpPacket(packet, c.type, 0x01020304, kServer, kClient, kMac, 6, "probe");
        EXPECT_EQ(Hex(packet.Written()), c.expected) << int(c.type);
    }
    // The host-name option has a one-byte length: a longer name is cut to 255 bytes.
    jov::TPduBuffer packet;
    jov::BuildDhcpPacket(packet, jov::kDhcpInformType, 1, kServer, kClient, kMac, 6, std::string(300, 'h'));
    EXPECT_EQ(Hex(packet.Written().substr(252, 2)), "0CFF");
    EXPECT_EQ(packet.Written().substr(254, 256), std::string(255, 'h') + "\x3C");
}

TEST(DhcpCodec, ObjectDefaults) {
    TDHCPClass dhcp("server", 67, jovtest::FixedRandom("\xF1\x02\x03\x04"));
    EXPECT_EQ(dhcp.TransactionId, 0xF1020304u);  // the full range, not below 0xAAAAAAAA
    EXPECT_EQ(dhcp.Mac, kMac);
    EXPECT_EQ(dhcp.OverallLimit, std::chrono::seconds(10));
    dhcp.SetTimeout(1400);
    EXPECT_EQ(dhcp.OverallLimit, std::chrono::milliseconds(2800));
    dhcp.SetTimeout(300);
    EXPECT_EQ(dhcp.OverallLimit, std::chrono::milliseconds(600));
    EXPECT_FALSE(dhcp.SetMac("00-0c-6e-8c-d4"));
    EXPECT_FALSE(dhcp.SetMac("00-0c-6e-8c-d4-6g"));
    EXPECT_TRUE(dhcp.SetMac("AA-bb-00-11-22-33"));
    EXPECT_EQ(dhcp.Mac, (jov::TDhcpMac{0xAA, 0xBB, 0, 0x11, 0x22, 0x33}));
}

// A BOOTREPLY as a server sends it, with the given options after the cookie.
std::string Reply(uint32_t xid, const std::string& optionsHex, uint8_t op = 2,
                  uint32_t cookie = jov::kDhcpMagicCookie) {
    std::string packet(236, '\0');
    packet[0] = static_cast<char>(op);
    for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<char>(xid >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) packet += static_cast<char>(cookie >> (24 - 8 * i));
    return packet + Unhex(optionsHex);
}

TEST(DhcpCodec, OnlyABootReplyWithOurXidAndTheCookieMatches) {
    struct Case {
        const char* what;
        std::string packet;
        bool match;
        uint8_t type;
    } cases[] = {
        {"ack", Reply(7, "350105FF"), true, 5},
        {"nak after pad and another option", Reply(7, "00000104FFFFFF00350106FF"), true, 6},
        {"no options", Reply(7, ""), true, 0},
        {"other xid", Reply(8, "350105FF"), false, 5},
        {"a request", Reply(7, "350105FF", 1), false, 5},
        {"no cookie", Reply(7, "350105FF", 2, 0x63825364), false, 5},
        {"type option cut off", Reply(7, "3501"), true, 0},
        {"option length past the end", Reply(7, "01FF0000"), true, 0},
        {"short packet", Reply(7, "").substr(0, 239), false, 0},
        {"empty", "", false, 0},
    };
    for (const auto& c : cases) {
        uint8_t type = 99;
        EXPECT_EQ(jov::CheckDhcpReply(c.packet, 7, type), c.match) << c.what;
        EXPECT_EQ(type, c.type) << c.what;
    }
}

sockaddr_storage Address(const char* ip, uint16_t port) {
    sockaddr_storage address{};
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, ip, &in.sin_addr);
    return address;
}

// A reply with this xid and hardware address in chaddr.
std::string ReplyFor(uint32_t xid, const jov::TDhcpMac& mac) {
    std::string packet = Reply(xid, "350105FF");
    packet.replace(28, 6, std::string(mac.begin(), mac.end()));
    return packet;
}

TEST(DhcpPortRouting, EachDatagramGoesToItsCheckOrToThoseWhoAskedItsSender) {
    const jov::TDhcpMac other = {0x02, 0, 0, 0, 0, 0x01};
    const auto s1 = Address("10.77.0.1", 67), s2 = Address("10.78.0.1", 67);
    const std::vector<jov::TDhcpWaiterKey> waiters = {
        {1, kMac, s1}, {2, kMac, s2}, {3, other, s1}, {1, other, s2}};
    struct Case {
        const char* what;
        std::string packet;
        sockaddr_storage from;
        std::vector<size_t> to;
    } cases[] = {
        {"its own answer", ReplyFor(1, kMac), s1, {0}},
        {"the same xid, another hardware address", ReplyFor(1, other), s2, {3}},
        // Its check judges the sender: an answer from elsewhere is skipped there.
        {"its own xid from another sender", ReplyFor(2, kMac), s1, {1}},
        {"a stranger's answer from a server two checks asked", ReplyFor(9, kMac), s1, {0, 2}},
        {"a check's xid with the wrong hardware address", ReplyFor(3, kMac), s2, {1, 3}},
        {"too short to carry chaddr", ReplyFor(1, kMac).substr(0, 33), s1, {0, 2}},
        {"from the right address but another port", ReplyFor(9, kMac), Address("10.77.0.1", 68), {}},
        {"from nobody asked", ReplyFor(9, kMac), Address("10.79.0.1", 67), {}},
        {"empty", "", Address("10.79.0.1", 67), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jov::RouteDhcpDatagram(c.packet, c.from, waiters), c.to) << c.what;
    }
    EXPECT_TRUE(jov::RouteDhcpDatagram(ReplyFor(1, kMac), s1, {}).empty());
}

// A UDP socket of the test on a loopback port of its own, standing for a DHCP server.
struct FakeServer {
    FakeServer() {
        fd.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ok = fd.Get() >= 0 && ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
             ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len) == 0;
        address = Address("127.0.0.1", ntohs(a.sin_port));
    }
    bool SendTo(uint16_t port, const std::string& packet) const {
        const sockaddr_storage to = Address("127.0.0.1", port);
        return ::sendto(fd.Get(), packet.data(), packet.size(), 0,
                        reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)) ==
               static_cast<ssize_t>(packet.size());
    }
    jov::TProbeFd fd;
    bool ok = false;
    sockaddr_storage address{};
};

uint32_t XidOf(const std::string& packet) {
    return (uint32_t(uint8_t(packet[4])) << 24) | (uint32_t(uint8_t(packet[5])) << 16) |
           (uint32_t(uint8_t(packet[6])) << 8) | uint8_t(packet[7]);
}

// A server busy with other clients answers them from the same address while two checks wait
// for it: each check's own answer reaches it however many of the others' came first and
// after, and what a check holds of the others stays one datagram.
TEST(DhcpClientPort, OwnAnswersAreNeverPushedOutByOtherTransactions) {
    const jov::TDhcpMac other = {0x02, 0, 0, 0, 0, 0x07};
    FakeServer busy, quiet;
    ASSERT_TRUE(busy.ok && quiet.ok);
    const uint16_t port = jovtest::FreeLoopbackPort(jovtest::PeerProto::Udp);
    ASSERT_NE(port, 0);
    uint32_t xidA = 100, xidB = 300, xidC = 200;
    jov::TDhcpPortLease a(port, xidA, kMac, busy.address);
    jov::TDhcpPortLease b(port, xidB, other, busy.address);
    jov::TDhcpPortLease c(port, xidC, kMac, quiet.address);  // the marker's check
    ASSERT_EQ(a.OpenError(), 0);

    for (uint32_t k = 0; k < 80; ++k) ASSERT_TRUE(busy.SendTo(port, ReplyFor(1000 + k, kMac)));
    ASSERT_TRUE(busy.SendTo(port, ReplyFor(xidA, kMac)));
    ASSERT_TRUE(busy.SendTo(port, ReplyFor(xidB, other)));
    for (uint32_t k = 0; k < 20; ++k) ASSERT_TRUE(busy.SendTo(port, ReplyFor(2000 + k, other)));
    // One socket, one reader, in order: once the marker is through, so is all before it.
    ASSERT_TRUE(quiet.SendTo(port, ReplyFor(xidC, kMac)));
    jov::TDhcpDatagram got;
    ASSERT_TRUE(c.Wait(10000, got));
    EXPECT_EQ(XidOf(got.Bytes), xidC);

    for (auto* check : {&a, &b}) {
        const uint32_t own = check == &a ? xidA : xidB;
        std::vector<uint32_t> held;
        for (int k = 0; k < 200 && check->Wait(held.empty() ? 10000 : 0, got); ++k) {
            held.push_back(got.Bytes.size() >= 8 ? XidOf(got.Bytes) : 0);
            EXPECT_TRUE(jov::SameSockAddr(got.From, busy.address));
        }
        // Its own answer, first, and the news that the server answered someone else, once.
        ASSERT_EQ(held.size(), 2u) << own;
        EXPECT_EQ(held[0], own);
        EXPECT_NE(held[1], own);
    }
}

// Bytes waiting in the receive queue of this namespace's UDP socket on `port`, -1 when none
// is bound there.
long UdpReceiveQueue(uint16_t port) {
    std::ifstream table("/proc/net/udp");
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ":%04X", port);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (local.ends_with(suffix) && queues.find(':') != std::string::npos) {
            return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
        }
    }
    return -1;
}

// A server busy with other clients answers their transactions all the time, from the address
// the checks asked, and answers some checks' requests only well inside that stream. Each check
// is woken for the news that its server answered someone else once, and again once its
// overall limit has passed, not for every datagram: a flood costs the reader its parsing, not
// a wake-up of every waiting check per datagram. Its own answer, sent once, still ends its
// wait at once, long before its limit; the news still reaches every check of that server
// (which so ends at its overall limit, not on a time-out) and no check of another server.
TEST(DhcpClientPort, AFloodOfOthersAnswersWakesEachCheckOnlyForNews) {
    FakeServer busy, quiet;
    ASSERT_TRUE(busy.ok && quiet.ok);
    const uint16_t port = jovtest::FreeLoopbackPort(jovtest::PeerProto::Udp);
    ASSERT_NE(port, 0);
    const uint16_t busyPort = ntohs(reinterpret_cast<const sockaddr_in&>(busy.address).sin_port);
    const uint16_t quietPort = ntohs(reinterpret_cast<const sockaddr_in&>(quiet.address).sin_port);

    enum Kind { Answered, Unanswered, OtherServer };
    const std::vector<Kind> kinds = {Answered,   Answered,   Answered,    Answered,
                                     Unanswered, Unanswered, OtherServer, OtherServer};
    // The answered checks wait up to 10 s (20 s in all): ending on their answer shows as
    // ending seconds before that, however loaded the machine. The others end at 1 s and 2 s.
    constexpr int kAnsweredLimitMs = 10000;
    std::vector<std::unique_ptr<TDHCPClass>> checks;
    for (size_t i = 0; i < kinds.size(); ++i) {
        const uint32_t xid = 0x1000 + static_cast<uint32_t>(i);
        const std::string bytes = {0, 0, char(xid >> 8), char(xid)};
        checks.push_back(std::make_unique<TDHCPClass>(
            "127.0.0.1", kinds[i] == OtherServer ? quietPort : busyPort,
            jovtest::FixedRandom(bytes)));
        auto& check = *checks.back();
        check.LocalPort = port;
        check.SetTimeout(kinds[i] == Answered ? kAnsweredLimitMs : 1000);
        check.LocalAddress = [](uint32_t) { return uint32_t{INADDR_LOOPBACK}; };
        check.HostName = [] { return std::string("flooded"); };
    }

    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> answeredAt(kinds.size()), endedAt(kinds.size());
    std::vector<int> answers(kinds.size(), 0);
    const uint64_t wakeUpsBefore = jov::DhcpClientPortCounts().WakeUps;
    std::atomic<bool> stop{false};
    uint32_t foreign = 0;
    std::thread server([&] {
        // Each answered check's ACK goes out once, 100 of the others' answers after its
        // request. The kernel drops a datagram that finds the port's queue full, and nothing
        // here may hang on a lost own answer: the ACK waits until the queue has room (the
        // flood pauses meanwhile), and from then on it is queued behind the others before it.
        std::vector<std::pair<uint32_t, uint32_t>> due;  // xid, when
        const auto give_up = Clock::now() + std::chrono::seconds(60);
        while (!stop && Clock::now() < give_up) {
            char request[1500];
            ssize_t n;
            while ((n = ::recv(busy.fd.Get(), request, sizeof request, MSG_DONTWAIT)) >= 8) {
                const uint32_t xid = XidOf(std::string(request, static_cast<size_t>(n)));
                if (xid - 0x1000 < kinds.size() && kinds[xid - 0x1000] == Answered) {
                    due.emplace_back(xid, foreign + 100);
                }
            }
            for (int k = 0; k < 5; ++k) busy.SendTo(port, ReplyFor(0x50000000 + foreign++, kMac));
            for (auto it = due.begin(); it != due.end();) {
                if (it->second > foreign) {
                    ++it;
                    continue;
                }
                for (int wait = 0; wait < 10000 && UdpReceiveQueue(port) > 32 * 1024; ++wait) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                answeredAt[it->first - 0x1000] = Clock::now();
                ++answers[it->first - 0x1000];
                busy.SendTo(port, ReplyFor(it->first, kMac));
                it = due.erase(it);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> running;
    for (size_t i = 0; i < checks.size(); ++i) {
        running.emplace_back([&, i] {
            checks[i]->Run();
            endedAt[i] = Clock::now();
        });
    }
    for (auto& t : running) t.join();
    stop = true;
    server.join();
    const uint64_t wakeUps = jov::DhcpClientPortCounts().WakeUps - wakeUpsBefore;

    for (size_t i = 0; i < kinds.size(); ++i) {
        const auto& check = *checks[i];
        SCOPED_TRACE(i);
        switch (kinds[i]) {
            case Answered: {  // its own ACK, however many others' answers came around it
                EXPECT_EQ(check.Status, TDHCPClass::dsMatched) << check.ErrorText;
                EXPECT_EQ(check.ReplyType, jov::kDhcpAckType);
                ASSERT_EQ(answers[i], 1);
                // Ended by its answer: soon after it, not at a limit of its wait.
                const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(endedAt[i] - answeredAt[i]);
                EXPECT_GE(after.count(), 0);
                EXPECT_LT(after.count(), kAnsweredLimitMs / 2);
                break;
            }
            case Unanswered:  // told the server answered others: ends at the overall limit
                EXPECT_EQ(check.Status, TDHCPClass::dsNoReply) << check.ErrorText;
                EXPECT_EQ(check.ReplyType, jov::kDhcpNakType);
                EXPECT_EQ(check.ErrorText, "");
                break;
            case OtherServer:  // heard nothing of the busy server: its own wait ran out
                EXPECT_EQ(check.Status, TDHCPClass::dsNoReply);
                EXPECT_EQ(check.ReplyType, 0);
                EXPECT_EQ(check.ErrorText, "Confirmation packet was not received");
                break;
        }
    }
    // Two wake-ups a check (the news, and its own answer or the first of the others' answers
    // past its overall limit), one more where the news came again before the check had gone
    // quiet; one per datagram would be at least as many as the others' answers sent.
    const uint64_t bound = 3 * kinds.size();
    EXPECT_LE(wakeUps, bound);
    EXPECT_GT(foreign, 10 * bound);
}

// ---- dnsmasq across a veth pair ----

// Runs the probe on the client side of the pair.
void RunInside(const jovtest::DhcpNetns& net, TDHCPClass& dhcp) {
    jovtest::ScopedNetns inside(net.ClientNs());
    ASSERT_TRUE(inside.Ok());
    dhcp.Run();
}

TEST(DhcpScriptedServer, OnlyOurTransactionFromTheServerPortCounts) {
    jovtest::DhcpNetns net;
    ASSERT_TRUE(net.Start("dhcp-mixed")) << net.Error();
    TDHCPClass dhcp(jovtest::DhcpNetns::kServer, 67);
    dhcp.SetTimeout(5000);
    RunInside(net, dhcp);
    EXPECT_EQ(dhcp.Status, TDHCPClass::dsMatched) << dhcp.ErrorText;
    EXPECT_EQ(dhcp.ReplyType, jov::kDhcpNakType);  // not an ACK that came before it
}

TEST(DhcpScriptedServer, AnswersForOthersEndAtTheOverallLimit) {
    jovtest::DhcpNetns net;
    ASSERT_TRUE(net.Start("dhcp-flood")) << net.Error();
    TDHCPClass dhcp(jovtest::DhcpNetns::kServer, 67);
    dhcp.SetTimeout(1000);  // each wait 1 s, the whole wait 2 s
    RunInside(net, dhcp);
    EXPECT_EQ(dhcp.Status, TDHCPClass::dsNoReply) << dhcp.ErrorText;
    EXPECT_EQ(dhcp.ReplyType, jov::kDhcpNakType);
    EXPECT_EQ(dhcp.ErrorText, "");
}

// The client side is a host as it is found: its own MAC, none of the requested addresses.
class DhcpPeer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(net_.Start()) << net_.Error(); }
    void Run(TDHCPClass& dhcp) { RunInside(net_, dhcp); }
    bool LogShows(const std::string& text) { return net_.LogShows(text); }
    jovtest::DhcpNetns net_;
};

TEST_F(DhcpPeer, InformGetsAnAckAndNoRelease) {
    TDHCPClass dhcp(jovtest::DhcpNetns::kServer, 67);
    dhcp.SetTimeout(5000);
    Run(dhcp);
    EXPECT_EQ(dhcp.Status, TDHCPClass::dsMatched) << dhcp.ErrorText << net_.Log();
    EXPECT_EQ(dhcp.ReplyType, jov::kDhcpAckType);
    EXPECT_TRUE(LogShows("DHCPINFORM(jv0) 10.77.0.2"));
    EXPECT_EQ(net_.Log().find("DHCPRELEASE"), std::string::npos);
}

TEST_F(DhcpPeer, RequestOfAFreeAddressGetsAnAckThenTheRelease) {
    TDHCPClass dhcp(jovtest::DhcpNetns::kServer, 67);
    dhcp.InformMode = false;
    dhcp.RequestedAddress = "10.77.0.60";
    dhcp.SetTimeout(5000);
    Run(dhcp);
    EXPECT_EQ(dhcp.Status, TDHCPClass::dsMatched) << dhcp.ErrorText << net_.Log();
    EXPECT_EQ(dhcp.ReplyType, jov::kDhcpAckType);
    EXPECT_TRUE(LogShows("DHCPACK(jv0) 10.77.0.60 00:0c:6e:8c:d4:61")) << net_.Log();
    EXPECT_TRUE(LogShows("DHCPRELEASE(jv0) 10.77.0.60 00:0c:6e:8c:d4:61")) << net_.Log();
}

// A time limit under half a second still leaves the server time to answer.
TEST_F(DhcpPeer, ShortTimeLimitStillTakesAQuickAnswer) {
    TDHCPClass dhcp(jovtest::DhcpNetns::kServer, 67);
    dhcp.SetTimeout(450);
    Run(dhcp);
    EXPECT_EQ(dhcp.Status, TDHCPClass::dsMatched) << dhcp.ErrorText << net_.Log();
    EXPECT_EQ(dhcp.ReplyType, jov::kDhcpAckType);
}

// Several probes at once share port 68: each still gets its own answer.
TEST_F(DhcpPeer, ConcurrentProbesEachGetTheirAnswer) {
    constexpr int kProbes = 4;
    std::vector<std::unique_ptr<TDHCPClass>> probes;
    std::vector<std::thread> threads;
    for (int i = 0; i < kProbes; ++i) {
        probes.push_back(std::make_unique<TDHCPClass>(jovtest::DhcpNetns::kServer, 67));
        probes.back()->SetTimeout(3000);
        if (i % 2 == 1) {
            probes.back()->InformMode = false;
            probes.back()->RequestedAddress = "10.77.0." + std::to_string(70 + i);
        }
    }
    for (auto& p : probes) threads.emplace_back([&, probe = p.get()] { Run(*probe); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kProbes; ++i) {
        EXPECT_EQ(probes[static_cast<size_t>(i)]->Status, TDHCPClass::dsMatched)
            << i << " " << probes[static_cast<size_t>(i)]->ErrorText << net_.Log();
        EXPECT_EQ(probes[static_cast<size_t>(i)]->ReplyType, jov::kDhcpAckType) << i;
    }
}

// The old layout: the client side wears the probe's MAC and holds the requested address,
// where the server's unicast answer arrives with or without the broadcast flag.
TEST(DhcpProbeMacPeer, RequestOfAnAddressTheClientHolds) {
    jovtest::DhcpNetns net;
    ASSERT_TRUE(net.StartWithProbeMac({"10.77.0.60"})) << net.Error();
    TDHCPClass dhcp(jovtest::DhcpNetns::kServer, 67);
    dhcp.InformMode = false;
    dhcp.RequestedAddress = "10.77.0.60";
    dhcp.SetTimeout(5000);
    RunInside(net, dhcp);
    EXPECT_EQ(dhcp.Status, TDHCPClass::dsMatched) << dhcp.ErrorText << net.Log();
    EXPECT_EQ(dhcp.ReplyType, jov::kDhcpAckType);
    EXPECT_TRUE(net.LogShows("DHCPRELEASE(jv0) 10.77.0.60 00:0c:6e:8c:d4:61")) << net.Log();
}

TEST_F(DhcpPeer, RequestOfAWrongAddressGetsTheBroadcastNak) {
    TDHCPClass dhcp(jovtest::DhcpNetns::kServer, 67);
    dhcp.InformMode = false;
    dhcp.RequestedAddress = "10.99.0.5";
    dhcp.SetTimeout(5000);
    Run(dhcp);
    EXPECT_EQ(dhcp.Status, TDHCPClass::dsMatched) << dhcp.ErrorText << net_.Log();
    EXPECT_EQ(dhcp.ReplyType, jov::kDhcpNakType);
    EXPECT_TRUE(LogShows("DHCPNAK(jv0) 10.99.0.5"));
    EXPECT_EQ(net_.Log().find("DHCPRELEASE"), std::string::npos);
}

// The request's deadline cuts a check's own longer wait.
TEST_F(DhcpPeer, TheRequestDeadlineCutsTheWait) {
    const jov::TRequestDeadline deadline(300);
    const jov::TRequestDeadlineScope scope(deadline);
    TDHCPClass dhcp("10.77.0.3", 67);
    dhcp.SetTimeout(120000);
    const auto start = std::chrono::steady_clock::now();
    Run(dhcp);
    EXPECT_EQ(dhcp.Status, TDHCPClass::dsNoReply);
    EXPECT_EQ(dhcp.ErrorText, "Confirmation packet was not received");
    // Generous: the point is that it did not wait its own two minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// A port another program holds without sharing: the check says why, and sends nothing.
TEST_F(DhcpPeer, APortThatCannotBeOpenedIsTheCheckReason) {
    jovtest::ScopedNetns inside(net_.ClientNs());
    ASSERT_TRUE(inside.Ok());
    jov::TProbeFd holder(::socket(AF_INET, SOCK_DGRAM, 0));
    const auto any = Address("0.0.0.0", 68);
    ASSERT_EQ(::bind(holder.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof(sockaddr_in)), 0);
    TDHCPClass dhcp(jovtest::DhcpNetns::kServer, 67);
    dhcp.SetTimeout(1000);
    dhcp.Run();
    EXPECT_EQ(dhcp.Status, TDHCPClass::dsLocalError);
    EXPECT_NE(dhcp.ErrorText.find("Address already in use"), std::string::npos) << dhcp.ErrorText;
    EXPECT_EQ(jov::DhcpClientPortCounts().Ports, 0u);
    holder.Reset();

    // Free again, the port opens for the next check and closes after it.
    dhcp.Run();
    EXPECT_EQ(dhcp.Status, TDHCPClass::dsMatched) << dhcp.ErrorText << net_.Log();
    EXPECT_EQ(jov::DhcpClientPortCounts().Ports, 0u);
    holder.Reset(::socket(AF_INET, SOCK_DGRAM, 0));
    EXPECT_EQ(::bind(holder.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof(sockaddr_in)), 0);
}

TEST_F(DhcpPeer, ASilentServerEndsAfterOneTimeout) {
    TDHCPClass dhcp("10.77.0.3", 67);  // on the segment, but nobody there
    dhcp.SetTimeout(1000);
    Run(dhcp);
    EXPECT_EQ(dhcp.Status, TDHCPClass::dsNoReply);
    EXPECT_EQ(dhcp.ErrorText, "Confirmation packet was not received");

    // Outside the pair, where the system resolver gives its answer quickly.
    TDHCPClass unresolved("no-such-host.invalid", 67);
    unresolved.Run();
    EXPECT_EQ(unresolved.Status, TDHCPClass::dsUnresolved);
}

}  // namespace
