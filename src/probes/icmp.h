// ICMP echo over a raw socket, IPv4 or ICMPv6 by the target's family: one request per
// Ping, and the matching answer, which is either the echo reply or a router's error message
// (time exceeded, unreachable) that quotes the request. Knows nothing of request lines.
//
// The raw sockets are never connected: a connected raw socket does not receive the
// routers' errors. All pingers of the process share one raw socket per family: they send
// on it (each message with its own TTL), and its thread hands every answer to the request
// it matches, so that hundreds of series at once cost the kernel one copy of each answer.
// Only a pinger bound to a chosen source address sends on a socket of its own. The identifier of a request is made from the calling thread's kernel id and
// the process-wide echo counter; identifier, sequence and source must all match.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/system_helpers.h"
#include "net/net_helpers.h"

namespace jov {

// How an accepted answer is classified.
enum TICMPError : uint8_t {
    IE_NoError,
    IE_Other,
    IE_TTLExceed,
    IE_UnreachOther,
    IE_UnreachRoute,
    IE_UnreachAdmin,
    IE_UnreachAddr,
    IE_UnreachPort,
};

// "", "Unknown error", "TTL Exceeded", ...
std::string_view ICMPErrorText(TICMPError error);
// The classification of an answer of the family (AF_INET or AF_INET6) by type and code.
TICMPError ClassifyICMPReply(int family, uint8_t type, uint8_t code);

// Counts echo requests process-wide; part of every identifier.
extern std::atomic<uint32_t> EchoCounter;

// Appended to the system's text when the raw socket could not be opened for lack of rights.
inline constexpr std::string_view kRawSocketHint = " (add CAP_NET_RAW capability)";
// The error text of a failed raw-socket open: the system's text, with the hint for EPERM,
// EACCES and EBADF.
std::string RawSocketErrorText(int error);

// RFC 1071 Internet checksum of the bytes.
uint16_t InternetChecksum(std::span<const uint8_t> data);

// Monotonic milliseconds.
using TTickClock = std::function<int64_t()>;
int64_t MonotonicMs();

// The largest PacketSize of the family (AF_INET or AF_INET6) that can travel: an IPv4
// datagram holds 65535 bytes with its 20-byte header, an ICMPv6 message 65535 bytes after
// the IPv6 header (whose payload length counts only what follows it).
constexpr int32_t MaxPingPayload(int family) {
    return family == AF_INET6 ? 65535 - 12 : 65535 - 20 - 12;
}

// Whether this process has the shared receiver of the family open (pingers hold it).
bool EchoReceiverRunning(int family);

// What identifies the request in flight, for matching answers to it.
struct TEchoRequestKey {
    int Family = AF_INET;
    uint8_t EchoType = 8;  // 8 or 128
    uint16_t Id = 0;
    uint16_t Seq = 0;
    TSockAddr Target;
};

// The echo request message: type, code 0, checksum (IPv4 only; ICMPv6 leaves it to the
// kernel), identifier and sequence least significant byte first, the tick, then payload
// bytes of "7". A negative payload size sends none.
std::string BuildEchoRequest(uint8_t type, uint16_t id, uint16_t seq, uint32_t tick,
                             int32_t payloadSize, bool withChecksum);

// Whether a packet read from the raw socket answers the request: an echo reply with the
// request's identifier and sequence from the target itself, or an unreachable or
// time-exceeded message that quotes a request to the target with that identifier and
// sequence (the quoted checksum is not compared: for ICMPv6 the kernel filled it in).
// IPv4 packets start with the IP header, ICMPv6 packets with the ICMP header. On a match
// the answer's ICMP type and code go out.
bool MatchEchoAnswer(std::span<const uint8_t> packet, const TSockAddr& from,
                     const TEchoRequestKey& key, uint8_t& type, uint8_t& code);

// The identifier and sequence an answer is for, by which it is handed to its request: its
// own for an echo reply, the quoted request's for an unreachable or time-exceeded message.
// False for anything else. Whatever MatchEchoAnswer accepts for a request has that
// request's identifier and sequence here.
bool EchoAnswerIds(std::span<const uint8_t> packet, int family, uint16_t& id, uint16_t& seq);

class TPINGSend {
public:
    TPINGSend();
    ~TPINGSend();
    TPINGSend(const TPINGSend&) = delete;
    TPINGSend& operator=(const TPINGSend&) = delete;

    // One echo exchange with the host (name or numeric address). True when an answer
    // matched within Timeout; that may be a router's error (see ReplyType, ReplyError). A
    // router's word that the request was too big for the path (IPv4 fragmentation needed,
    // ICMPv6 packet too big) is a lost packet: false, with ReplyType and ReplyCode set.
    bool Ping(const std::string& host);
    // Resolves the host and opens what its pings need (the shared receiver and its
    // thread), so that a series can do this before its clock starts. False when it cannot;
    // SocketError then tells a refused raw socket.
    bool Open(const std::string& host);

    // Settings.
    int32_t PacketSize = 32;  // payload bytes after the 12-byte header
    int32_t Timeout = 5000;   // ms
    uint8_t TTL = 128;        // time-to-live / hop limit
    bool TraceMode = false;   // the traceroute sets it; matching is the same either way
    std::string IPInterface;  // local address to bind; empty: any
    TTickClock Clock;         // monotonic ms; empty: MonotonicMs

    // The accepted answer of the last Ping.
    int32_t PingTime = -1;
    std::string ReplyFrom;
    TSockAddr ReplyAddr;
    uint8_t ReplyType = 0;
    uint8_t ReplyCode = 0;
    TICMPError ReplyError = IE_Other;
    std::string ReplyErrorDesc;

    // The error number of the last failed raw-socket open, 0 while the socket is open (or
    // was never needed). Captured where socket() failed, so that no later error number
    // (a timed-out receive, say) can pass for it.
    int SocketError = 0;

private:
    int64_t Now() const;
    bool Resolve(const std::string& host);
    bool OpenSocket(int family);
    void CloseSocket();
    bool ApplyTtl();
    bool Exchange(const TSockAddr& target);

    int fd_ = -1;
    int family_ = 0;
    int appliedTtl_ = -1;
    int32_t sequence_ = 0;
    std::string resolvedHost_;
    TSockAddr resolved_;
    std::shared_ptr<class TEchoReceiver> receiver_;
};

}  // namespace jov
