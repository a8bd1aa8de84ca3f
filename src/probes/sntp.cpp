/*
 * Builds the fixed client request, hands it to an exchange function that may be retried, and turns
 * an accepted answer's transmit stamp into a date-time value. The host form wraps UdpQuery with no
 * answer check, so the connected socket alone limits who can answer; the function form lets tests
 * supply answers.
 */
#include "probes/sntp.h"

#include "net/sync_socket.h"
#include "probes/udp_query.h"

namespace jov {

namespace {

constexpr size_t kSntpReplyBuffer = 1024;
constexpr uint8_t kModeServer = 4;

// Reads four bytes at offset as an unsigned big-endian number; ReadSntpAnswer's 48-byte minimum
// guarantees the bytes for offsets 40 and 44.
uint32_t BigEndian32(std::string_view bytes, size_t offset) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[offset + i]);
    return v;
}

bool WorthAnotherTry(int32_t result) {
    return result == kSockTimeout || result == kSockSendError || result == kSockReadError;
}

}  // namespace

std::string BuildSntpRequest() {
    std::string request(kSntpPacketSize, '\0');
    request[0] = 0x0B;
    return request;
}

TDateTime NtpStampToDateTime(uint32_t seconds, uint32_t fraction) {
    // Ten-thousandths of a second, truncated; the divisor is 2^32 - 1 as the agent has
    // always computed it.
    const auto tenThousandths =
        static_cast<int64_t>(static_cast<double>(fraction) / 4294967295.0 * 10000.0);
    // Seconds divided by 86400 give days, and the added 2 moves the origin from 1900-01-01 to
    // 1899-12-30. Example: seconds 86400 and fraction 2^31 give 5000 ten-thousandths, so (86400 +
    // 0.5) / 86400 + 2 ≈ 3.0000058.
    return (static_cast<double>(seconds) + static_cast<double>(tenThousandths) / 10000.0) /
               86400.0 +
           2.0;
}

int32_t ReadSntpAnswer(std::string_view answer, TDateTime& time, std::string& errorText) {
    const auto first = answer.empty() ? 0 : static_cast<uint8_t>(answer[0]);
    // Anything but a server's answer (our own request reflected, a symmetric peer, a
    // broadcast) carries no time meant for us.
    if (answer.size() < kSntpPacketSize || (first & 0x07) != kModeServer) {
        errorText.assign(kSntpIncorrectReplyText);
        return kSntpIncorrectReply;
    }
    const uint32_t seconds = BigEndian32(answer, 40);
    const uint32_t fraction = BigEndian32(answer, 44);
    // The top two bits of the first byte are the leap indicator, and the transmit stamp sits at
    // bytes 40 to 47.
    if ((first >> 6) == 3 || (seconds == 0 && fraction == 0)) {
        errorText.assign(kSntpNotSynchronizedText);
        return kSntpNotSynchronized;
    }
    time = NtpStampToDateTime(seconds, fraction);
    return static_cast<int32_t>(answer.size());
}

int32_t SntpQuery(const TSntpExchange& exchange, int32_t tries, TDateTime& time,
                  std::string& errorText) {
    const std::string request = BuildSntpRequest();
    int32_t result = 0;
    for (;;) {
        // tries is counted down before each send, so 0 or 1 sends once. With 2 and two time-outs
        // the count goes 1 (try again), then 0 (return 0). Any positive byte count ends the loop,
        // whatever ReadSntpAnswer decides.
        --tries;
        std::string answer;
        result = exchange(request, answer, errorText);
        if (result > 0) return ReadSntpAnswer(answer.substr(0, result), time, errorText);
        if (!(tries > 0 && WorthAnotherTry(result))) return result;
    }
}

int32_t SntpQuery(const std::string& host, uint16_t port, int32_t timeLimitSec, int32_t tries,
                  TDateTime& time, std::string& errorText) {
    const TSntpExchange exchange = [&](std::string_view request, std::string& answer,
                                       std::string& text) {
        return UdpQuery(host, port, timeLimitSec, request, kSntpReplyBuffer, nullptr, answer,
                        text);
    };
    return SntpQuery(exchange, tries, time, errorText);
}

}  // namespace jov
