// One UDP request and the answer to it, over a socket connected to the server: the kernel
// then drops datagrams from any other address or port, and the caller's check drops those
// that are not an answer to this request (another identifier, say) while the wait goes on.
// Results and texts follow UdpExchange: bytes of the accepted answer, 0 with "Timeout",
// negative socket codes with a text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace jov {

// What the caller makes of one datagram from the server.
enum class TUdpVerdict {
    Accept,  // this is the answer
    Skip,    // not ours; wait on within the time limit
};

using TUdpAnswerCheck = std::function<TUdpVerdict(std::string_view datagram)>;

// Sends `request` once to host:port (a "::ipv4"/"::ipv6" suffix picks the family while
// IPv6Support is set) and waits up to timeoutSec whole seconds (at least one) for a datagram
// of at most replySize bytes that `check` accepts; it lands in `answer`.
// Results: bytes of the answer; 0 "Timeout"; -2 "Cannot resolve server name to IP address";
// -3, -4, -5 with the system's text (a port that refuses gives -5, "Connection refused").
// `skipped` counts the datagrams the check turned down.
int32_t UdpQuery(const std::string& host, uint16_t port, int32_t timeoutSec,
                 std::string_view request, size_t replySize, const TUdpAnswerCheck& check,
                 std::string& answer, std::string& errorText, int32_t* skipped = nullptr);

}  // namespace jov
