// The ICMP echo probe: its message bytes and matching rules against known packets, then
// the real kernel as the peer, in network namespaces the tests create.
#include "probes/icmp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "support/capabilities.h"
#include "support/isolated_child.h"
#include "support/netns.h"

namespace {

using jov::TICMPError;
using jov::TPINGSend;
using jovtest::NetNamespace;
using jovtest::NetnsScope;
using jovtest::RouterChain;

// Keeps only the low 8 bits of each value, so 0x1FF becomes 0xFF. This lets byte tables be written
// as plain int literals.
std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> out;
    for (int b : list) out.push_back(static_cast<uint8_t>(b));
    return out;
}

// Resolves an address used as an expected source or a key target. A failed resolution is recorded
// as a test failure, but the address is still returned so the test can go on.
jov::TSockAddr Addr(const std::string& text) {
    jov::TSockAddr a;
    EXPECT_EQ(jov::ResolveToSockAddr(text, a, 0), 0) << text;
    return a;
}

TEST(IcmpMessage, ChecksumOfKnownBytes) {
    // The worked example of RFC 1071.
    const auto data = Bytes({0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7});
    EXPECT_EQ(jov::InternetChecksum(data), 0x220D);
    const auto odd = Bytes({0x01});  // an odd byte counts as the high half of a word
    // The single byte forms the word 0x0100, and its complement is 0xFEFF.
    EXPECT_EQ(jov::InternetChecksum(odd), 0xFEFF);
}

TEST(IcmpMessage, EchoRequestBytes) {
    // The arguments are type 8, identifier 0x1234, sequence 5, tick 0xA1B2C3D4, 3 payload bytes,
    // and true for the stored checksum. The 15 bytes are the 8-byte header, the 4-byte tick and 3
    // payload bytes.
    const std::string m = jov::BuildEchoRequest(8, 0x1234, 0x0005, 0xA1B2C3D4, 3, true);
    const std::vector<uint8_t> got(m.begin(), m.end());
    ASSERT_EQ(got.size(), 15u);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 2), Bytes({8, 0}));
    // Bytes 2 and 3 (the checksum) are skipped here. Identifier, sequence and tick are stored low
    // byte first, so 0x1234 appears as 34 12. Each payload byte is the character '7'.
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 4, got.end()),
              Bytes({0x34, 0x12, 0x05, 0x00, 0xD4, 0xC3, 0xB2, 0xA1, '7', '7', '7'}));
    // A message that already holds its correct checksum sums to 0, so the stored value is checked
    // without knowing it in advance.
    EXPECT_EQ(jov::InternetChecksum(got), 0) << "the stored checksum verifies";

    const std::string v6 = jov::BuildEchoRequest(128, 1, 2, 0, 0, false);
    EXPECT_EQ(v6.size(), 12u) << "payload 0 sends the bare header";
    EXPECT_EQ(v6[2], 0);
    EXPECT_EQ(v6[3], 0) << "the kernel fills in the ICMPv6 checksum";
    // A negative payload size gives the same 12 bytes as size 0: the 8-byte header plus the 4-byte
    // tick.
    EXPECT_EQ(jov::BuildEchoRequest(8, 1, 2, 0, -5, true).size(), 12u);
}

TEST(IcmpMessage, Classification) {
    struct Case {
        int family;
        int type, code;
        TICMPError want;
    } cases[] = {
        {AF_INET, 0, 0, jov::IE_NoError},         {AF_INET, 11, 1, jov::IE_TTLExceed},
        {AF_INET, 3, 0, jov::IE_UnreachRoute},    {AF_INET, 3, 1, jov::IE_UnreachAddr},
        {AF_INET, 3, 3, jov::IE_UnreachPort},     {AF_INET, 3, 13, jov::IE_UnreachAdmin},
        {AF_INET, 3, 2, jov::IE_UnreachOther},    {AF_INET, 5, 0, jov::IE_Other},
        {AF_INET6, 129, 0, jov::IE_NoError},      {AF_INET6, 3, 0, jov::IE_TTLExceed},
        {AF_INET6, 1, 0, jov::IE_UnreachRoute},   {AF_INET6, 1, 1, jov::IE_UnreachAdmin},
        {AF_INET6, 1, 3, jov::IE_UnreachAddr},    {AF_INET6, 1, 4, jov::IE_UnreachPort},
        {AF_INET6, 1, 5, jov::IE_UnreachOther},   {AF_INET6, 0, 0, jov::IE_Other},
    };
    // Each row pairs an ICMP type/code with the expected class. ICMPv4 and ICMPv6 number the same
    // conditions differently: time exceeded is type 11 in v4 but 3 in v6. Type 0 is an echo reply
    // in v4 but falls to IE_Other in v6.
    for (const auto& c : cases) {
        EXPECT_EQ(jov::ClassifyICMPReply(c.family, static_cast<uint8_t>(c.type),
                                         static_cast<uint8_t>(c.code)),
                  c.want)
            << c.family << " " << c.type << "/" << c.code;
    }
    EXPECT_EQ(jov::ICMPErrorText(jov::IE_UnreachAdmin), "Administratively prohibited");
    // No error maps to an empty description.
    EXPECT_EQ(jov::ICMPErrorText(jov::IE_NoError), "");
}

TEST(IcmpMessage, RawSocketErrorTextHintsAtTheCapability) {
    // EPERM, EACCES and EBADF get the capability hint appended to the plain OS text. ENOBUFS,
    // below, gets only the plain text.
    for (int e : {EPERM, EACCES, EBADF}) {
        const std::string text = jov::RawSocketErrorText(e);
        EXPECT_EQ(text, jov::OSErrorText(e) + " (add CAP_NET_RAW capability)");
    }
    EXPECT_EQ(jov::RawSocketErrorText(ENOBUFS), jov::OSErrorText(ENOBUFS));
}

// An IPv4 packet as the raw socket reads it: a 20-byte IP header, then the ICMP bytes.
std::vector<uint8_t> Ipv4Packet(const std::string& from, std::vector<uint8_t> icmp) {
    // Only three things are set: byte 0 is 0x45 (IPv4, five 32-bit header words), byte 9 is
    // protocol 1 for ICMP, and the source address starts at offset 12. All other header bytes stay
    // zero.
    std::vector<uint8_t> p(20, 0);
    p[0] = 0x45;
    p[9] = 1;
    inet_pton(AF_INET, from.c_str(), &p[12]);
    p.insert(p.end(), icmp.begin(), icmp.end());
    return p;
}

TEST(IcmpMessage, MatchingByIdentifierSequenceAndSource) {
    jov::TEchoRequestKey key;
    key.Family = AF_INET;
    key.EchoType = 8;
    key.Id = 0x0102;
    key.Seq = 7;
    key.Target = Addr("10.1.2.3");
    // The request carries a 4-byte tick and 4 payload bytes. The reply is the same bytes with type
    // 0 and the request's checksum left in place, so the match here does not depend on that
    // checksum.
    const std::string request = jov::BuildEchoRequest(8, key.Id, key.Seq, 99, 4, true);
    auto reply = std::vector<uint8_t>(request.begin(), request.end());
    reply[0] = 0;

    // The router's time-exceeded: its header, the quoted IP header to the target, the
    // quoted request head.
    std::vector<uint8_t> quoted(20, 0);
    quoted[0] = 0x45;
    quoted[9] = 1;
    // The quoted header's destination, at offset 16, is the target. The request's first 8 bytes
    // follow it: type, code, checksum, identifier and sequence.
    inet_pton(AF_INET, "10.1.2.3", &quoted[16]);
    quoted.insert(quoted.end(), request.begin(), request.begin() + 8);
    // Time-exceeded header: type 11, code 0, with the remaining six bytes zero.
    std::vector<uint8_t> exceeded = Bytes({11, 0, 0, 0, 0, 0, 0, 0});
    exceeded.insert(exceeded.end(), quoted.begin(), quoted.end());

    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
        std::string from;
        bool match;
    } cases[] = {
        {"echo reply from the target", Ipv4Packet("10.1.2.3", reply), "10.1.2.3", true},
        {"echo reply from elsewhere", Ipv4Packet("10.9.9.9", reply), "10.9.9.9", false},
        {"own request on loopback",
         Ipv4Packet("10.1.2.3", std::vector<uint8_t>(request.begin(), request.end())),
         "10.1.2.3", false},
        {"router quoting the request", Ipv4Packet("10.0.0.1", exceeded), "10.0.0.1", true},
        {"truncated", Ipv4Packet("10.1.2.3", Bytes({0, 0, 0})), "10.1.2.3", false},
        {"echo reply without its tick",
         Ipv4Packet("10.1.2.3", std::vector<uint8_t>(reply.begin(), reply.begin() + 8)),
         "10.1.2.3", false},
    };
    // A reply counts only from the target's address, while an error quoting the request counts
    // from the router that sent it. These are all rejected: the request itself (type 8, as
    // loopback hands it back), a 3-byte ICMP message, and a reply cut to its 8-byte header without
    // the tick.
    for (auto& c : cases) {
        uint8_t type = 0, code = 0;
        EXPECT_EQ(jov::MatchEchoAnswer(c.packet, Addr(c.from), key, type, code), c.match) << c.what;
    }

    auto otherSeq = reply;
    // Byte 6 is the low byte of the sequence, which is stored low byte first, so the sequence
    // changes from 7 to 8.
    otherSeq[6] = 8;  // another series of the same identifier
    uint8_t type = 0, code = 0;
    EXPECT_FALSE(jov::MatchEchoAnswer(Ipv4Packet("10.1.2.3", otherSeq), Addr("10.1.2.3"), key,
                                      type, code));
    // The type and code out-parameters report the answering message, so a match on the router's
    // error sets type to 11.
    EXPECT_TRUE(jov::MatchEchoAnswer(Ipv4Packet("10.0.0.1", exceeded), Addr("10.0.0.1"), key,
                                     type, code));
    EXPECT_EQ(type, 11);
}

TEST(IcmpMessage, Icmpv6ErrorMatchesWithoutTheQuotedChecksum) {
    jov::TEchoRequestKey key;
    key.Family = AF_INET6;
    key.EchoType = 128;
    key.Id = 0xBEEF;
    key.Seq = 1;
    key.Target = Addr("fd00::5");
    std::string request = jov::BuildEchoRequest(128, key.Id, key.Seq, 0, 0, false);
    // The quoted checksum gets nonzero bytes, as the kernel would have written them after the
    // request was built. The match must still succeed.
    request[2] = '\x5A';  // as the kernel filled it in
    request[3] = '\xA5';
    // Layout: an 8-byte ICMPv6 error header, then a 40-byte IPv6 header with next header 58
    // (ICMPv6) at byte 6 and destination at offset 24, then the request's first 8 bytes. The
    // quoted request therefore starts at byte 48.
    std::vector<uint8_t> packet = Bytes({1, 3, 0, 0, 0, 0, 0, 0});  // address unreachable
    std::vector<uint8_t> ip(40, 0);
    ip[0] = 0x60;
    ip[6] = 58;
    inet_pton(AF_INET6, "fd00::5", &ip[24]);
    packet.insert(packet.end(), ip.begin(), ip.end());
    packet.insert(packet.end(), request.begin(), request.begin() + 8);
    uint8_t type = 0, code = 0;
    // Accepted from fd00::1 rather than the target, because an error comes from whichever router
    // quotes the request.
    ASSERT_TRUE(jov::MatchEchoAnswer(packet, Addr("fd00::1"), key, type, code));
    EXPECT_EQ(type, 1);
    EXPECT_EQ(code, 3);
    // Byte 52 is the first identifier byte of the quoted request, so flipping its low bit gives an
    // identifier that no longer fits the key.
    packet[48 + 4] ^= 1;  // another identifier
    EXPECT_FALSE(jov::MatchEchoAnswer(packet, Addr("fd00::1"), key, type, code));
}

// ---- Against the kernel ----------------------------------------------------------------

class IcmpLoopback : public ::testing::Test {
protected:
    // ns_ is declared before in_, so the namespace exists before the scope enters it, and the
    // scope is left before the namespace is destroyed.
    NetNamespace ns_{"icmp"};
    NetnsScope in_{ns_};
};

TEST_F(IcmpLoopback, EchoRepliesOfBothFamilies) {
    for (const std::string host : {"127.0.0.1", "::1"}) {
        // Payload 0 sends only header and tick; 1400 is a large single request.
        for (int32_t size : {0, 32, 1400}) {
            TPINGSend ping;
            ping.PacketSize = size;
            ping.Timeout = 5000;
            ping.TTL = 255;
            ASSERT_TRUE(ping.Ping(host)) << host << " size " << size;
            // An echo reply is type 129 in ICMPv6 and 0 in ICMPv4.
            EXPECT_EQ(ping.ReplyType, host == "::1" ? 129 : 0);
            EXPECT_EQ(ping.ReplyError, jov::IE_NoError);
            EXPECT_EQ(ping.ReplyErrorDesc, "");
            EXPECT_EQ(ping.ReplyFrom, host);
            EXPECT_GE(ping.PingTime, 0);
            // On success, the round trip lies between 0 and the configured timeout.
            EXPECT_LE(ping.PingTime, ping.Timeout);
            EXPECT_EQ(ping.SocketError, 0);
            ASSERT_TRUE(ping.Ping(host)) << "the next sequence number is answered too";
        }
    }
}

TEST_F(IcmpLoopback, SilentTargetIsNoSocketError) {
    // Turns off echo answering for both families inside this test's namespace only, so requests
    // are dropped without any reply.
    ns_.Must("sysctl -qw net.ipv4.icmp_echo_ignore_all=1 net.ipv6.icmp.echo_ignore_all=1");
    for (const std::string host : {"127.0.0.1", "::1"}) {
        TPINGSend ping;
        ping.Timeout = 150;
        EXPECT_FALSE(ping.Ping(host)) << host;
        // With no answer, PingTime is -1 and the error is IE_Other, whose text is "Unknown error"
        // rather than IE_NoError's empty text.
        EXPECT_EQ(ping.PingTime, -1);
        EXPECT_EQ(ping.ReplyError, jov::IE_Other);
        EXPECT_EQ(ping.ReplyErrorDesc, "Unknown error");
        // The receive timed out, which leaves an error number in the thread; the probe
        // does not take it for a failed socket.
        EXPECT_EQ(ping.SocketError, 0);
    }
}

TEST_F(IcmpLoopback, UnresolvableHostIsFalse) {
    TPINGSend ping;
    // The .invalid top-level name is reserved and never resolves. Both failures happen at
    // resolution, so no socket error is recorded.
    EXPECT_FALSE(ping.Ping(""));
    EXPECT_FALSE(ping.Ping("no-such-host.invalid"));
    EXPECT_EQ(ping.SocketError, 0);
}

TEST_F(IcmpLoopback, OversizedPayloadIsRefusedWithoutAllocating) {
    TPINGSend ping;
    // 0x7FFFFFFF is the largest int32_t; Ping is expected to return false rather than try to build
    // such a message.
    ping.PacketSize = 0x7FFFFFFF;
    EXPECT_FALSE(ping.Ping("127.0.0.1"));
}

// The largest payloads each family carries are sent and answered; one byte more is not.
TEST_F(IcmpLoopback, LargestPayloadOfEachFamily) {
    struct Case {
        std::string host;
        // 65535 is the most an IP length field holds. IPv4's total length includes its 20-byte
        // header, while IPv6's payload length excludes its header. 12 is the ICMP header plus
        // tick, giving 65503 for IPv4 and 65523 for IPv6.
        int32_t largest;
    } cases[] = {{"127.0.0.1", 65535 - 20 - 12}, {"::1", 65535 - 12}};
    for (const auto& c : cases) {
        TPINGSend ping;
        ping.Timeout = 5000;
        ping.PacketSize = c.largest;
        EXPECT_TRUE(ping.Ping(c.host)) << c.host;
        ping.PacketSize = c.largest + 1;
        EXPECT_FALSE(ping.Ping(c.host)) << c.host;
    }
}

TEST_F(IcmpLoopback, BoundToALocalAddressOrNot) {
    TPINGSend ping;
    ping.Timeout = 2000;
    // Binding the socket to an address the namespace owns still gets an answer over loopback.
    ping.IPInterface = "127.0.0.1";
    EXPECT_TRUE(ping.Ping("127.0.0.1"));
    TPINGSend foreign;
    foreign.Timeout = 200;
    foreign.IPInterface = "10.255.255.1";  // not an address of this namespace
    // Binding to an address the namespace lacks makes Ping false, yet SocketError stays 0.
    EXPECT_FALSE(foreign.Ping("127.0.0.1"));
    EXPECT_EQ(foreign.SocketError, 0);
}

// Many series at once in one process, each on its own loopback address (every fourth one
// over IPv6), all answered: every reply goes to the series that sent its request.
TEST_F(IcmpLoopback, TwoHundredConcurrentSeriesGetTheirOwnReplies) {
    constexpr int kSeries = 200, kPings = 5;
    std::atomic<int> answered{0}, foreign{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kSeries; ++i) {
        threads.emplace_back([i, &answered, &foreign] {
            const std::string target =
                i % 4 == 0 ? "::1"
                           : "127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
            TPINGSend ping;
            ping.Timeout = 10000;
            for (int n = 0; n < kPings; ++n) {
                // A failed ping only goes uncounted, which the total check below catches.
                if (!ping.Ping(target)) continue;
                ++answered;
                // A reply from an address other than the target means this series picked up
                // another series' reply.
                if (ping.ReplyFrom != target) ++foreign;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), kSeries * kPings);
    EXPECT_EQ(foreign.load(), 0);
}

TEST(IcmpPrivilege, WithoutRawSocketCapabilityTheOpenErrorIsKept) {
    // The lambda runs in a child with its own network namespace, and only its returned string
    // comes back as r.Output. The result is therefore packed as answered/false, errno and error
    // text, joined by '|'.
    const auto r = jov::test_support::RunIsolated(CLONE_NEWNET, [] {
        // Loopback starts down in a fresh network namespace.
        jovtest::ShellStatus("ip link set lo up");
        if (!jovtest::DropNetRawCapability()) return std::string("capset failed");
        TPINGSend ping;
        ping.Timeout = 200;
        const bool ok = ping.Ping("127.0.0.1");
        return std::string(ok ? "answered" : "false") + "|" + std::to_string(ping.SocketError) +
               "|" + jov::RawSocketErrorText(ping.SocketError);
    });
    ASSERT_TRUE(r.Ok && !r.Skipped) << r.Output;
    // Ping is expected to fail and keep EPERM from opening the raw socket, with its text carrying
    // the capability hint.
    EXPECT_EQ(r.Output, "false|" + std::to_string(EPERM) + "|" + jov::OSErrorText(EPERM) +
                            " (add CAP_NET_RAW capability)");
}

// ---- Through a router ------------------------------------------------------------------

class IcmpChain : public ::testing::Test {
protected:
    RouterChain chain_;
    // chain_ is declared first, so its namespaces exist before the scope enters the client
    // namespace.
    NetnsScope in_{chain_.Client};
};

TEST_F(IcmpChain, TargetBehindRouterAndTimeExceeded) {
    struct Case {
        std::string target, router;
        uint8_t reply, exceeded;
    } cases[] = {{RouterChain::kTarget4, RouterChain::kRouterNear4, 0, 11},
                 {RouterChain::kTarget6, RouterChain::kRouterNear6, 129, 3}};
    for (const auto& c : cases) {
        TPINGSend ping;
        ping.Timeout = 5000;
        ping.TTL = 255;
        ASSERT_TRUE(ping.Ping(c.target)) << c.target;
        EXPECT_EQ(ping.ReplyType, c.reply);
        EXPECT_EQ(ping.ReplyFrom, c.target);

        ping.TTL = 1;  // dies at the router, which quotes it back
        ping.TraceMode = true;
        // The router's error still makes Ping return true. ReplyFrom is the router, and ReplyType
        // is 11 for v4 or 3 for v6.
        ASSERT_TRUE(ping.Ping(c.target)) << c.target;
        EXPECT_EQ(ping.ReplyType, c.exceeded);
        EXPECT_EQ(ping.ReplyError, jov::IE_TTLExceed);
        EXPECT_EQ(ping.ReplyErrorDesc, "TTL Exceeded");
        EXPECT_EQ(ping.ReplyFrom, c.router);
    }
}

TEST_F(IcmpChain, UnreachableAndProhibitedRoutes) {
    struct Case {
        std::string target, router;
        uint8_t type, code;
        TICMPError error;
    } cases[] = {
        {RouterChain::kUnreachable4, RouterChain::kRouterNear4, 3, 1, jov::IE_UnreachAddr},
        {RouterChain::kProhibited4, RouterChain::kRouterNear4, 3, 13, jov::IE_UnreachAdmin},
        {RouterChain::kUnreachable6, RouterChain::kRouterNear6, 1, 0, jov::IE_UnreachRoute},
        {RouterChain::kProhibited6, RouterChain::kRouterNear6, 1, 1, jov::IE_UnreachAdmin},
    };
    for (const auto& c : cases) {
        TPINGSend ping;  // not in trace mode: the quoted request is matched all the same
        ping.Timeout = 5000;
        ping.TTL = 255;
        // Ping is also true for an unreachable answer. Type and code tell which condition stopped
        // it; for example, v4 type 3 code 13 maps to IE_UnreachAdmin.
        ASSERT_TRUE(ping.Ping(c.target)) << c.target;
        EXPECT_EQ(ping.ReplyType, c.type) << c.target;
        EXPECT_EQ(ping.ReplyCode, c.code) << c.target;
        EXPECT_EQ(ping.ReplyError, c.error) << c.target;
        EXPECT_EQ(ping.ReplyFrom, c.router) << c.target;
    }
}

// A path with a smaller MTU: the router drops the first big request and says so
// (fragmentation needed, packet too big). That packet is lost; the kernel has learnt the
// path's MTU and fragments the next request, which is answered.
TEST_F(IcmpChain, TooBigForThePathIsALostPacket) {
    // The target link gets an MTU of 1280, so a 1400-byte payload does not fit through it.
    chain_.NarrowTargetLink(1280);
    struct Case {
        std::string target, router;
        uint8_t type, code, reply;
    } cases[] = {{RouterChain::kTarget4, RouterChain::kRouterNear4, 3, 4, 0},
                 {RouterChain::kTarget6, RouterChain::kRouterNear6, 2, 0, 129}};
    for (const auto& c : cases) {
        TPINGSend ping;
        ping.Timeout = 5000;
        ping.TTL = 255;
        ping.PacketSize = 1400;
        // The first ping returns false but still records the router's too-big message in
        // ReplyType, ReplyCode and ReplyFrom, with PingTime -1.
        EXPECT_FALSE(ping.Ping(c.target)) << c.target;
        EXPECT_EQ(ping.ReplyType, c.type) << c.target;
        EXPECT_EQ(ping.ReplyCode, c.code) << c.target;
        EXPECT_EQ(ping.ReplyFrom, c.router) << c.target;
        EXPECT_EQ(ping.PingTime, -1) << c.target;
        ASSERT_TRUE(ping.Ping(c.target)) << c.target;
        EXPECT_EQ(ping.ReplyType, c.reply) << c.target;
    }
}

// A link-local neighbour is pinged through its zone, and answers from it.
TEST_F(IcmpChain, LinkLocalTargetWithItsZone) {
    const std::string router = chain_.RouterLinkLocal();
    TPINGSend ping;
    ping.Timeout = 5000;
    ASSERT_TRUE(ping.Ping(router)) << router;
    EXPECT_EQ(ping.ReplyType, 129);
    EXPECT_EQ(ping.ReplyFrom, router);
}

}  // namespace
