// The DNS query probe: its question bytes, the names it refuses, how it collects a TCP
// answer, and its exchanges with dnsmasq (checked against dig) and with scripted servers.
#include "probes/dns_query.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "net/target.h"
#include "support/probe_peers.h"
#include "support/test_support.h"

namespace {

using jov::DnsQuery;
using jovtest::Hex;
using jovtest::Unhex;

TEST(DnsQueryCodec, ShortNameOverUdpAndTcp) {
    std::string message, error;
    // The arguments are name, query type, recursion flag and identifier. The flags 0100 set
    // recursion desired, and the name is encoded as 01 'a' 02 'bc' 00. That makes 12 header bytes,
    // 6 name bytes and 4 type/class bytes, 22 in all, which TCP framing prefixes as 0016.
    ASSERT_TRUE(jov::BuildDnsQuery("a.bc", 1, 1, 0xBEEF, message, error));
    const std::string udp = "BEEF" "0100" "0001" "0000" "0000" "0000" "016102626300" "00010001";
    EXPECT_EQ(Hex(message), udp);
    EXPECT_EQ(message.size(), 22u);
    EXPECT_EQ(Hex(jov::FrameDnsTcp(message)), "0016" + udp);

    // The trailing dot adds no empty label. Type 28 shows as 001C, and a recursion flag of 0
    // clears the flags word.
    ASSERT_TRUE(jov::BuildDnsQuery("a.bc.", 28, 0, 7, message, error));  // trailing dot
    EXPECT_EQ(Hex(message), "0007" "0000" "0001" "0000" "0000" "0000" "016102626300" "001C0001");
    ASSERT_TRUE(jov::BuildDnsQuery("", 2, 0, 7, message, error));  // the root
    // The root encodes as the lone zero byte, followed by type 2 and class 1.
    EXPECT_EQ(Hex(message.substr(12)), "0000020001");
}

TEST(DnsQueryCodec, NamesThatCannotBeAskedAreRefusedBeforeSending) {
    const std::string label63(63, 'x');
    // Three labels of 63 and one of 61 encode to 255 bytes with the final zero.
    const std::string fits = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'y');
    const std::string longName = fits + "y";
    struct Case {
        std::string name;
        bool ok;
        const char* error;
    } cases[] = {
        {label63 + ".com", true, ""},
        {fits, true, ""},
        {label63 + "x.com", false, "Label longer than 63 bytes in the name to query"},
        {longName, false, "Name to query longer than 255 bytes"},
        {"a..b", false, "Empty label in the name to query"},
        {".a", false, "Empty label in the name to query"},
    };
    for (const auto& c : cases) {
        std::string encoded, error;
        EXPECT_EQ(jov::EncodeDnsName(c.name, encoded, error), c.ok) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        if (c.ok) {
            // Every accepted name stays within 255 bytes, the zero byte included.
            EXPECT_LE(encoded.size(), 255u);
        }
    }
    // Refused before the server is even looked up: nothing goes out.
    const uint32_t before = jov::DnsQueryCounter.load();
    std::string reply, error;
    EXPECT_EQ(DnsQuery(label63 + "x.com", "no-such-host.invalid", 53, 1, false, 1, 1, reply, error),
              jov::kDnsBadName);
    EXPECT_EQ(error, "Label longer than 63 bytes in the name to query");
    EXPECT_EQ(jov::DnsQueryCounter.load(), before);
}

TEST(DnsQueryCodec, TcpAnswerIsCollectedToItsLength) {
    const std::string message = "0123456789";
    const std::string framed = jov::FrameDnsTcp(message);
    jov::TDnsTcpAnswer answer;
    // Feed returns how many bytes it took. The state stays dsNeedMore until the 2-byte length and
    // that many message bytes have arrived.
    for (char c : framed) {  // one byte at a time, as a slow server may send it
        EXPECT_EQ(answer.State(), jov::TDnsTcpAnswer::dsNeedMore);
        EXPECT_EQ(answer.Feed(std::string_view(&c, 1)), 1u);
    }
    EXPECT_EQ(answer.State(), jov::TDnsTcpAnswer::dsComplete);
    EXPECT_EQ(answer.Message(), message);
    EXPECT_EQ(answer.Feed("more"), 0u);  // nothing past the announced length is taken

    jov::TDnsTcpAnswer tooLong;
    // 0x1001 (4097) is refused as soon as the length prefix is read, while 0x1000 (4096) is
    // accepted and leaves all 4096 bytes missing.
    tooLong.Feed(Unhex("1001"));  // 4097
    EXPECT_EQ(tooLong.State(), jov::TDnsTcpAnswer::dsTooLong);
    jov::TDnsTcpAnswer atLimit;
    atLimit.Feed(Unhex("1000"));
    EXPECT_EQ(atLimit.State(), jov::TDnsTcpAnswer::dsNeedMore);
    EXPECT_EQ(atLimit.Missing(), 4096u);
}

// ---- Real and scripted servers ----

// dig's view of the same question: its status word, the answer addresses and the size of
// the answer message.
struct DigView {
    std::string Status;
    std::vector<std::string> Addresses;
    size_t Size = 0;
};

// dig runs without EDNS and with one 5-second try against loopback. Without EDNS, neither dig's
// question nor the probe's carries an additional record, so the answer sizes compare. Fields stay
// empty or zero when the output lacks the pattern, and every "IN A" line adds one address.
DigView Dig(uint16_t port, const std::string& name, bool tcp) {
    std::string out;
    jovtest::Shell("/usr/bin/dig +noedns +noadflag +tries=1 +time=5 " + std::string(tcp ? "+tcp" : "+notcp") +
                       " -p " + std::to_string(port) + " @127.0.0.1 " + name + " A",
                   &out);
    DigView view;
    std::smatch m;
    if (std::regex_search(out, m, std::regex("status: ([A-Z]+)"))) view.Status = m[1];
    if (std::regex_search(out, m, std::regex("MSG SIZE +rcvd: ([0-9]+)"))) view.Size = std::stoul(m[1]);
    const std::regex record("\\sIN\\s+A\\s+([0-9.]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), record); it != std::sregex_iterator(); ++it) {
        view.Addresses.push_back((*it)[1]);
    }
    return view;
}

std::string AddressText(int32_t address) {
    const auto a = static_cast<uint32_t>(address);
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

TEST(DnsQueryPeers, DnsmasqAnswersOverUdpAndTcpAsDigSeesIt) {
    jovtest::DnsmasqDns server;
    ASSERT_TRUE(server.Start({"alpha.test,10.1.2.3"})) << server.Error();
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        std::string reply, error;
        const uint32_t before = jov::DnsQueryCounter.load();
        const int32_t n = DnsQuery("alpha.test", "127.0.0.1", server.Port(), 1, tcp, 1, 5, reply, error);
        // The result is the reply's length, and more than 12 bytes means more than a bare header
        // came back.
        ASSERT_GT(n, 12) << error;
        EXPECT_EQ(error, "");
        EXPECT_EQ(static_cast<size_t>(n), reply.size());
        // The identifier is the counter's new low 16 bits; the answer is complete.
        EXPECT_EQ(Hex(reply.substr(0, 2)), Hex(std::string{static_cast<char>(((before + 1) >> 8) & 0xFF),
                                                           static_cast<char>((before + 1) & 0xFF)}));
        const DigView dig = Dig(server.Port(), "alpha.test", tcp);
        EXPECT_EQ(dig.Status, "NOERROR");
        // The probe's reply must match dig's received message size byte for byte.
        EXPECT_EQ(reply.size(), dig.Size);
        ASSERT_EQ(dig.Addresses.size(), 1u);
        EXPECT_EQ(AddressText(jov::FirstAddressOfDnsAnswer(reply)), dig.Addresses[0]);

        // An unknown name: the answer still comes back whole, with NXDOMAIN (rcode 3) as dig says.
        ASSERT_GT(DnsQuery("nobody.test", "127.0.0.1", server.Port(), 1, tcp, 1, 5, reply, error), 12);
        const DigView unknown = Dig(server.Port(), "nobody.test", tcp);
        EXPECT_EQ(unknown.Status, "NXDOMAIN");
        EXPECT_EQ(reply.size(), unknown.Size);
        // The rcode is the low four bits of header byte 3.
        EXPECT_EQ(static_cast<uint8_t>(reply[3]) & 0x0F, 3);
    }
}

TEST(DnsQueryPeers, UdpTakesOnlyTheServersAnswerToItsQuestion) {
    jovtest::ScriptPeer peer;
    ASSERT_TRUE(peer.Start("dns-udp-wrong-id")) << peer.Error();
    std::string reply, error;
    // The scripted peer sends the unwanted replies first. The address read must come from the one
    // that matches the question.
    ASSERT_GT(DnsQuery("alpha.test", "127.0.0.1", peer.Port(), 1, false, 1, 5, reply, error), 0) << error;
    // A wrong identifier from the server and the right one from another port come first.
    EXPECT_EQ(AddressText(jov::FirstAddressOfDnsAnswer(reply)), "10.9.8.7");
}

TEST(DnsQueryPeers, TcpAnswerInSegmentsIsReadWhole) {
    jovtest::ScriptPeer peer;
    ASSERT_TRUE(peer.Start("dns-tcp-split")) << peer.Error();
    std::string reply, error;
    const int32_t n = DnsQuery("alpha.test", "127.0.0.1", peer.Port(), 1, true, 1, 5, reply, error);
    ASSERT_GT(n, 0) << error;
    std::string question, e;
    jov::BuildDnsQuery("alpha.test", 1, 1, 0, question, e);
    // One A record with a compressed name pointer adds 2+2+2+4+2+4 = 16 bytes to the echoed
    // question. The identifier 0 used here does not change the length.
    EXPECT_EQ(static_cast<size_t>(n), question.size() + 16);  // the question and one A record
    EXPECT_EQ(AddressText(jov::FirstAddressOfDnsAnswer(reply)), "10.9.8.7");
}

TEST(DnsQueryPeers, TcpAnswersThatDoNotFitOrStopShortAreErrors) {
    struct Case {
        const char* mode;
        int32_t result;
        const char* error;
    } cases[] = {
        {"dns-tcp-long", jov::kDnsReceiveError, "Answer of 5000 bytes is longer than 4096 bytes"},
        {"dns-tcp-cut", jov::kDnsReceiveError, "Connection closed in the middle of the answer"},
    };
    for (const auto& c : cases) {
        jovtest::ScriptPeer peer;
        ASSERT_TRUE(peer.Start(c.mode)) << peer.Error();
        std::string reply, error;
        EXPECT_EQ(DnsQuery("alpha.test", "127.0.0.1", peer.Port(), 1, true, 1, 5, reply, error), c.result)
            << c.mode;
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(reply, "");
    }
}

TEST(DnsQueryPeers, SilenceAndUnreachableServers) {
    jovtest::ScriptPeer silent;
    ASSERT_TRUE(silent.Start("udp-silent")) << silent.Error();
    std::string reply, error;
    // A UDP server that never answers gives 0 and "Timeout" within the last limit.
    EXPECT_EQ(DnsQuery("alpha.test", "127.0.0.1", silent.Port(), 1, false, 1, 1, reply, error), 0);
    EXPECT_EQ(error, "Timeout");

    // A listener whose queue is full never completes a connect: bounded by the limit.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Binding port 0 lets the system pick a free port, which getsockname then reads back.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> fillers;
    // With a backlog of 0, the two connects that are never accepted fill the queue, so the probe's
    // connect cannot complete.
    for (int i = 0; i < 2; ++i) {
        fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&a), len);
    }
    // The probe gives up on the connect with kDnsSendError and the system's "Connection timed
    // out".
    EXPECT_EQ(DnsQuery("alpha.test", "127.0.0.1", ntohs(a.sin_port), 1, true, 1, 1, reply, error),
              jov::kDnsSendError);
    EXPECT_EQ(error, "Connection timed out");
    for (int fd : fillers) ::close(fd);
    ::close(listener);

    const uint16_t closed = jovtest::FreeLoopbackPort(jovtest::PeerProto::Tcp);
    // A closed port refuses the TCP connect, which is also a send error.
    EXPECT_EQ(DnsQuery("alpha.test", "127.0.0.1", closed, 1, true, 1, 1, reply, error), jov::kDnsSendError);
    EXPECT_EQ(error, "Connection refused");
    // Failing to resolve the server's own name is a separate code with a fixed message.
    EXPECT_EQ(DnsQuery("alpha.test", "no-such-host.invalid", 53, 1, false, 1, 1, reply, error),
              jov::kDnsResolveError);
    EXPECT_EQ(error, "Cannot resolve DNS server name to IP address");
}

}  // namespace
