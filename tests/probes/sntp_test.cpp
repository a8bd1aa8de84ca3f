// The SNTP query: the request bytes, the time conversion, the answer checks, the retry rule
// with an injected exchange, and the whole query against chronyd and a reflector.
#include "probes/sntp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "net/sync_socket.h"
#include "support/service_peers.h"
#include "support/socat_peer.h"
#include "support/test_support.h"

namespace jov {
namespace {

using jovtest::Hex;

// Builds a fake SNTP reply of size bytes, all zero except the first byte (leap indicator, version
// and mode bits) and the transmit stamp: seconds big-endian in bytes 40 to 43, fraction in 44 to
// 47. So 0x0C is leap 0, version 1, mode 4 (server), and 0xDC is leap 3, version 3, mode 4.
std::string Answer(uint8_t first, uint32_t seconds, uint32_t fraction, size_t size = 48) {
    std::string a(size, '\0');
    a[0] = static_cast<char>(first);
    for (int i = 0; i < 4; ++i) {
        // At i = 0 the shift is 24, so the most significant byte comes first; the cast keeps only
        // the low eight bits.
        a[40 + i] = static_cast<char>(seconds >> (24 - 8 * i));
        a[44 + i] = static_cast<char>(fraction >> (24 - 8 * i));
    }
    return a;
}

TEST(SntpCodec, RequestAndTimeConversion) {
    // The request is 48 bytes with only the first one set: 0x0B is leap 0, version 1, mode 3
    // (client). Two hex digits per byte give 96 characters.
    EXPECT_EQ(Hex(BuildSntpRequest()), "0B" + std::string(94, '0'));
    // 2024-01-01 00:00 UTC; seconds past 0x7FFFFFFF are unsigned.
    EXPECT_DOUBLE_EQ(NtpStampToDateTime(3913056000u, 0), 45292.0);
    // Half of 2^32 in the fraction is half a second, added as a fraction of a day.
    EXPECT_DOUBLE_EQ(NtpStampToDateTime(3913056000u, 0x80000000u), 45292.0 + 0.5 / 86400.0);
    // Stamp zero gives 2.0, so the result is seconds / 86400 + 2; 3913056000 / 86400 = 45290,
    // hence 45292.
    EXPECT_DOUBLE_EQ(NtpStampToDateTime(0, 0), 2.0);
    // Kept to the ten-thousandth of a second, truncated.
    EXPECT_DOUBLE_EQ(NtpStampToDateTime(0, 0xFFFFFFFFu), 2.0 + 1.0 / 86400.0);
    // One ten-thousandth of a second is 429496.7296 fraction units, so 429496 truncates to nothing
    // and 429497 gives 0.0001 s.
    EXPECT_DOUBLE_EQ(NtpStampToDateTime(0, 429496u), 2.0);
    EXPECT_DOUBLE_EQ(NtpStampToDateTime(0, 429497u), 2.0 + 0.0001 / 86400.0);
}

// An accepted answer returns its own length, 48 or 60 here, whatever the version. Any mode other
// than 4 is refused, our own mode-3 request included.
TEST(SntpCodec, JudgesAnswers) {
    struct Case {
        const char* what;
        std::string answer;
        int32_t result;
        const char* text;
    } cases[] = {
        {"server answer", Answer(0x0C, 3913056000u, 0), 48, ""},
        {"longer answer", Answer(0x24, 3913056000u, 0, 60), 60, ""},
        {"leap indicator 3", Answer(0xDC, 3913056000u, 0), -100, "server's clock not synchronized"},
        {"zero transmit stamp", Answer(0x0C, 0, 0), -100, "server's clock not synchronized"},
        {"40 bytes", Answer(0x0C, 3913056000u, 0).substr(0, 40), -101, "incorrect reply packet"},
        {"client mode (our request back)", Answer(0x0B, 3913056000u, 0), -101,
         "incorrect reply packet"},
        {"symmetric active", Answer(0x09, 3913056000u, 0), -101, "incorrect reply packet"},
        {"broadcast", Answer(0x0D, 3913056000u, 0), -101, "incorrect reply packet"},
    };
    for (const auto& c : cases) {
        TDateTime time = -1;
        std::string text;
        EXPECT_EQ(ReadSntpAnswer(c.answer, time, text), c.result) << c.what;
        EXPECT_EQ(text, c.text) << c.what;
        // On refusal time keeps its -1 start; on success it holds 45292, the day number of
        // 3913056000.
        EXPECT_EQ(time, c.result > 0 ? 45292.0 : -1.0) << c.what;
    }
}

// The fake exchange returns 0 for a timeout, a negative code for a transport failure or a positive
// answer length. Only 0, -4 and -5 lead to another try; a short answer is judged, not retried.
TEST(SntpQueryRetries, RetriesOnlyTimeoutsAndTransportErrors) {
    struct Case {
        const char* what;
        int32_t tries;
        std::vector<int32_t> results;  // what each exchange gives
        int32_t expected;
        size_t exchanges;
    } cases[] = {
        {"tries 0 still asks once", 0, {0}, 0, 1},
        {"silent server, 3 tries", 3, {0, 0, 0}, 0, 3},
        {"send and read failures retried", 3, {-4, -5, 48}, 48, 3},
        {"unresolved host ends at once", 3, {-2}, -2, 1},
        {"short answer ends at once", 3, {40}, -101, 1},
    };
    for (const auto& c : cases) {
        size_t calls = 0;
        const TSntpExchange exchange = [&](std::string_view request, std::string& answer,
                                           std::string& text) {
            EXPECT_EQ(request, BuildSntpRequest());
            // at() throws if SntpQuery asks more often than the case scripts, so an extra try
            // fails the test.
            const int32_t r = c.results.at(calls++);
            text = r == 0 ? "Timeout" : "";
            // A positive r cuts the full server answer to r bytes, so 40 gives the short packet
            // that ReadSntpAnswer refuses with -101.
            answer = r > 0 ? Answer(0x0C, 3913056000u, 0).substr(0, static_cast<size_t>(r)) : "";
            return r;
        };
        TDateTime time = 0;
        std::string text;
        EXPECT_EQ(SntpQuery(exchange, c.tries, time, text), c.expected) << c.what;
        EXPECT_EQ(calls, c.exchanges) << c.what;
    }
}

using jovtest::Chrony;

TEST(SntpQueryPeers, SynchronisedChronyGivesItsTime) {
    Chrony chrony;
    ASSERT_TRUE(chrony.Start(true)) << chrony.Error();
    TDateTime time = 0;
    std::string text;
    EXPECT_EQ(SntpQuery("127.0.0.1", chrony.Port(), 5, 1, time, text), 48) << text;
    EXPECT_EQ(text, "");
    // chronyd's clock is this machine's clock.
    EXPECT_NEAR(time, UnixToDateTime(std::time(nullptr)), 5.0 / 86400.0);
}

TEST(SntpQueryPeers, UnsynchronisedChronyIsReported) {
    Chrony chrony;
    ASSERT_TRUE(chrony.Start(false)) << chrony.Error();
    TDateTime time = -1;
    std::string text;
    // An unsynchronised chronyd is refused like the leap indicator 3 case, and time stays
    // untouched.
    EXPECT_EQ(SntpQuery("127.0.0.1", chrony.Port(), 5, 1, time, text), -100);
    EXPECT_EQ(text, "server's clock not synchronized");
    EXPECT_EQ(time, -1);
}

TEST(SntpQueryPeers, ReflectedRequestRefusalAndUnknownHost) {
    // A peer that sends every datagram back: our own client-mode request is no answer.
    jov::test_support::SocatPeer echo;
    ASSERT_TRUE(echo.Start(jov::test_support::SocatPeer::UdpRecvFrom(), "PIPE")) << echo.Error();
    TDateTime time = -1;
    std::string text;
    // The echo is our own mode-3 request, refused as -101 at once, like the short answer in the
    // retry table.
    EXPECT_EQ(SntpQuery("127.0.0.1", echo.Port(), 5, 3, time, text), -101);
    EXPECT_EQ(text, "incorrect reply packet");

    // The connected socket hears the port's refusal instead of waiting out the limit.
    const uint16_t closed = jovtest::FreeLoopbackPort(jovtest::PeerProto::Udp);
    // On Linux a connected UDP socket reports the ICMP port unreachable as ECONNREFUSED on its
    // next read, which the query gives as kSockReadError.
    EXPECT_EQ(SntpQuery("127.0.0.1", closed, 5, 2, time, text), kSockReadError);
    EXPECT_EQ(text, "Connection refused");

    // Names under .invalid never resolve, so the query ends at its first try.
    EXPECT_EQ(SntpQuery("no-such-host.invalid", 123, 1, 3, time, text), kSockResolveError);
    EXPECT_EQ(text, "Cannot resolve server name to IP address");
    EXPECT_EQ(time, -1);
}

}  // namespace
}  // namespace jov
