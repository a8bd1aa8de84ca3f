// One DNS question to a given server over UDP or TCP; the answer's bytes go back unread to
// the monitoring server, which decodes them. Over UDP only a datagram from the server asked
// and with the question's identifier counts; over TCP the answer is read to the length its
// 2-byte prefix gives. The whole exchange (connect, send, answer) stays within the limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace jov {

// Largest answer taken (over TCP without its length prefix).
inline constexpr size_t kDnsReplySize = 4096;

// Counts the questions of the process; the low 16 bits of each new value are the identifier.
extern std::atomic<uint32_t> DnsQueryCounter;

// Results of DnsQuery besides the byte count (> 0):
inline constexpr int32_t kDnsNoAnswer = 0;         // "Timeout", or empty: TCP peer closed
inline constexpr int32_t kDnsInitError = -1;       // "Cannot init WinSock"
inline constexpr int32_t kDnsResolveError = -2;    // the server name did not resolve
inline constexpr int32_t kDnsBadName = -3;         // the name cannot be asked; nothing sent
inline constexpr int32_t kDnsSendError = -4;       // connect or send failed
inline constexpr int32_t kDnsReceiveError = -5;    // receive failed

// The QNAME form of a name: a length byte and the bytes of each dot-separated label, then a
// zero byte. One trailing dot is allowed ("example.com."); "" and "." are the root. False,
// with a reason, for an empty label inside the name, a label over 63 bytes or an encoded
// name over 255 bytes.
bool EncodeDnsName(std::string_view name, std::string& encoded, std::string& errorText);

// ORs a value into flags byte 1 of a message header (1 = recursion desired).
void SetDnsFlags(std::string& header, uint8_t value);

// The question message with the given identifier (no TCP length prefix).
bool BuildDnsQuery(std::string_view name, uint16_t qtype, uint8_t flags, uint16_t id,
                   std::string& message, std::string& errorText);

// The message with its 2-byte big-endian length in front, as it goes over TCP.
std::string FrameDnsTcp(std::string_view message);

// True when a datagram is the answer to the question with this identifier.
bool IsDnsAnswerTo(std::string_view datagram, uint16_t id);

// Collects a TCP answer from the bytes as they come: the 2-byte length, then that many.
class TDnsTcpAnswer {
public:
    enum TState { dsNeedMore, dsComplete, dsTooLong };

    // Takes what it needs of the bytes; the count taken.
    size_t Feed(std::string_view bytes);
    TState State() const { return state_; }
    // Bytes still missing to complete the answer (the prefix counts while unread).
    size_t Missing() const;
    // The answer without its prefix, once complete.
    const std::string& Message() const { return message_; }
    // The length the prefix announced, once read.
    size_t Announced() const { return announced_; }
    bool Started() const { return prefixGot_ > 0; }

private:
    uint8_t prefix_[2] = {0, 0};
    size_t prefixGot_ = 0;
    size_t announced_ = 0;
    std::string message_;
    TState state_ = dsNeedMore;
};

// Sends the question for name and qtype to server:port (a "::ipv4" or "::ipv6" suffix picks
// the family) and waits at most timeoutSeconds for the answer. The result: the number of
// answer bytes in reply, or one of the codes above with errorText.
int32_t DnsQuery(std::string_view name, const std::string& server, uint16_t port, uint16_t qtype,
                 bool useTcp, uint8_t flags, int32_t timeoutSeconds, std::string& reply,
                 std::string& errorText);

}  // namespace jov
