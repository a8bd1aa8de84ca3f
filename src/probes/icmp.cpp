#include "probes/icmp.h"

#include <linux/filter.h>
#include <netdb.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace jov {

std::atomic<uint32_t> EchoCounter{0};

namespace {

constexpr uint8_t kEchoV4 = 8, kReplyV4 = 0, kUnreachV4 = 3, kTimeExceededV4 = 11;
constexpr uint8_t kEchoV6 = 128, kReplyV6 = 129, kUnreachV6 = 1, kTimeExceededV6 = 3;
constexpr size_t kHeaderBytes = 12;  // ICMP header and the 4-byte tick
constexpr size_t kIPv6HeaderBytes = 40;
constexpr uint8_t kProtoICMP = 1, kProtoICMPv6 = 58;

// The identifier filter keeps the queue short, but an error message from a router is
// always let through, so the buffer still holds a burst of those.
constexpr int kReceiveBufferBytes = 256 * 1024;
// Past this the counter starts again at 1; with the 0xEFFF mask on the thread part the
// identifier then stays within 16 bits.
constexpr uint32_t kEchoCounterWrap = 4096;
constexpr size_t kMaxPacket = 65536;

uint16_t Get16Le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

bool SameAddress(const uint8_t* bytes, const TSockAddr& target) {
    if (target.Family() == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&target.Addr);
        return std::memcmp(bytes, &in->sin_addr, 4) == 0;
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&target.Addr);
    return std::memcmp(bytes, &in6->sin6_addr, 16) == 0;
}

bool SameAddress(const TSockAddr& a, const TSockAddr& target) {
    if (a.Family() != target.Family()) return false;
    if (a.Family() == AF_INET) {
        return SameAddress(
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&a.Addr)->sin_addr),
            target);
    }
    return SameAddress(
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&a.Addr)->sin6_addr),
        target);
}

bool QuotesRequest(const uint8_t* head, const TEchoRequestKey& key) {
    return head[0] == key.EchoType && head[1] == 0 && Get16Le(head + 4) == key.Id &&
           Get16Le(head + 6) == key.Seq;
}

uint32_t ThreadPart() { return static_cast<uint32_t>(::gettid()) & 0xEFFF; }

}  // namespace

std::string_view ICMPErrorText(TICMPError error) {
    switch (error) {
        case IE_NoError: return "";
        case IE_Other: return "Unknown error";
        case IE_TTLExceed: return "TTL Exceeded";
        case IE_UnreachOther: return "Unknown unreachable";
        case IE_UnreachRoute: return "No route to destination";
        case IE_UnreachAdmin: return "Administratively prohibited";
        case IE_UnreachAddr: return "Address unreachable";
        case IE_UnreachPort: return "Port unreachable";
    }
    return "Unknown error";
}

TICMPError ClassifyICMPReply(int family, uint8_t type, uint8_t code) {
    if (family == AF_INET6) {
        if (type == kReplyV6) return IE_NoError;
        if (type == kTimeExceededV6) return IE_TTLExceed;
        if (type != kUnreachV6) return IE_Other;
        switch (code) {
            case 0: return IE_UnreachRoute;
            case 1: return IE_UnreachAdmin;
            case 3: return IE_UnreachAddr;
            case 4: return IE_UnreachPort;
            default: return IE_UnreachOther;
        }
    }
    if (type == kReplyV4) return IE_NoError;
    if (type == kTimeExceededV4) return IE_TTLExceed;
    if (type != kUnreachV4) return IE_Other;
    switch (code) {
        case 0: return IE_UnreachRoute;
        case 1: return IE_UnreachAddr;
        case 3: return IE_UnreachPort;
        case 13: return IE_UnreachAdmin;
        default: return IE_UnreachOther;
    }
}

std::string RawSocketErrorText(int error) {
    std::string text = OSErrorText(error);
    if (error == EPERM || error == EACCES || error == EBADF) text += kRawSocketHint;
    return text;
}

uint16_t InternetChecksum(std::span<const uint8_t> data) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < data.size(); i += 2) sum += static_cast<uint32_t>((data[i] << 8) | data[i + 1]);
    if (i < data.size()) sum += static_cast<uint32_t>(data[i] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

int64_t MonotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string BuildEchoRequest(uint8_t type, uint16_t id, uint16_t seq, uint32_t tick,
                             int32_t payloadSize, bool withChecksum) {
    std::string m(kHeaderBytes + static_cast<size_t>(payloadSize > 0 ? payloadSize : 0), '7');
    m[0] = static_cast<char>(type);
    m[1] = 0;
    m[2] = m[3] = 0;
    m[4] = static_cast<char>(id & 0xFF);
    m[5] = static_cast<char>(id >> 8);
    m[6] = static_cast<char>(seq & 0xFF);
    m[7] = static_cast<char>(seq >> 8);
    for (int i = 0; i < 4; ++i) m[8 + i] = static_cast<char>((tick >> (8 * i)) & 0xFF);
    if (withChecksum) {
        // Stored so that the message reads back as the big-endian sum the receiver checks.
        const uint16_t sum = InternetChecksum(
            {reinterpret_cast<const uint8_t*>(m.data()), m.size()});
        m[2] = static_cast<char>(sum >> 8);
        m[3] = static_cast<char>(sum & 0xFF);
    }
    return m;
}

bool MatchEchoAnswer(std::span<const uint8_t> packet, const TSockAddr& from,
                     const TEchoRequestKey& key, uint8_t& type, uint8_t& code) {
    const bool v6 = key.Family == AF_INET6;
    size_t at = 0;  // the ICMP header
    if (!v6) {
        if (packet.empty()) return false;
        at = static_cast<size_t>(packet[0] & 0x0F) * 4;
    }
    if (packet.size() < at + 8) return false;
    const uint8_t* icmp = packet.data() + at;
    const uint8_t t = icmp[0];
    if (t == key.EchoType) return false;  // a request, perhaps our own on loopback

    bool match = false;
    if (t == (v6 ? kReplyV6 : kReplyV4)) {
        match = Get16Le(icmp + 4) == key.Id && Get16Le(icmp + 6) == key.Seq &&
                SameAddress(from, key.Target);
    } else if (v6 ? (t == kUnreachV6 || t == kTimeExceededV6)
                  : (t == kUnreachV4 || t == kTimeExceededV4)) {
        // The error quotes the offending packet's IP header and at least 8 bytes after it.
        const size_t inner = at + 8;
        if (v6) {
            if (packet.size() >= inner + kIPv6HeaderBytes + 8) {
                const uint8_t* ip = packet.data() + inner;
                match = ip[6] == kProtoICMPv6 && SameAddress(ip + 24, key.Target) &&
                        QuotesRequest(ip + kIPv6HeaderBytes, key);
            }
        } else if (packet.size() >= inner + 20) {
            const uint8_t* ip = packet.data() + inner;
            const size_t ihl = static_cast<size_t>(ip[0] & 0x0F) * 4;
            match = ihl >= 20 && packet.size() >= inner + ihl + 8 && ip[9] == kProtoICMP &&
                    SameAddress(ip + 16, key.Target) && QuotesRequest(ip + ihl, key);
        }
    }
    if (match) {
        type = t;
        code = icmp[1];
    }
    return match;
}

// ---- TPINGSend --------------------------------------------------------------------------

TPINGSend::TPINGSend() = default;

TPINGSend::~TPINGSend() { CloseSocket(); }

int64_t TPINGSend::Now() const { return Clock ? Clock() : MonotonicMs(); }

void TPINGSend::CloseSocket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    family_ = 0;
    appliedTtl_ = -1;
}

bool TPINGSend::OpenSocket(int family) {
    if (fd_ >= 0 && family_ == family) return true;
    CloseSocket();
    const int protocol = family == AF_INET6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
    const int fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        SocketError = errno;
        return false;
    }
    SocketError = 0;
    fd_ = fd;
    family_ = family;

    const int size = kReceiveBufferBytes;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    // Only the answers that can match wake the socket: echo replies, unreachable and time
    // exceeded. A failure only costs wake-ups, so it is not an error.
    if (family == AF_INET6) {
        icmp6_filter filter;
        ICMP6_FILTER_SETBLOCKALL(&filter);
        ICMP6_FILTER_SETPASS(kReplyV6, &filter);
        ICMP6_FILTER_SETPASS(kUnreachV6, &filter);
        ICMP6_FILTER_SETPASS(kTimeExceededV6, &filter);
        ::setsockopt(fd_, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof(filter));
    } else {
        icmp_filter filter{};
        filter.data = ~((1U << kReplyV4) | (1U << kUnreachV4) | (1U << kTimeExceededV4));
        ::setsockopt(fd_, SOL_RAW, ICMP_FILTER, &filter, sizeof(filter));
    }

    if (!IPInterface.empty()) {
        TSockAddr local;
        if (LookupAddress(IPInterface, 0, SOCK_DGRAM, AI_NUMERICHOST, local, family) != 0 ||
            ::bind(fd_, local.Ptr(), local.Len) != 0) {
            CloseSocket();
            return false;
        }
    }
    return true;
}

bool TPINGSend::ApplyTtl() {
    if (appliedTtl_ == TTL) return true;
    const int ttl = TTL;
    const int rc = family_ == AF_INET6
                       ? ::setsockopt(fd_, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof(ttl))
                       : ::setsockopt(fd_, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
    if (rc != 0) return false;
    appliedTtl_ = ttl;
    return true;
}

// Echo replies reach the socket only when they carry this identifier; error messages of
// the wanted types always do (they are few, and their quote is checked in user space).
void TPINGSend::FilterIdentifier(uint16_t id) {
    // The identifier travels least significant byte first; the filter loads big-endian.
    const uint32_t wire = static_cast<uint32_t>(((id & 0xFF) << 8) | (id >> 8));
    const bool v6 = family_ == AF_INET6;
    // IPv4 packets start with the IP header (X := its length); ICMPv6 packets with the
    // ICMP header (X stays 0).
    const sock_filter headerLength =
        v6 ? sock_filter BPF_STMT(BPF_LDX | BPF_IMM, 0) : sock_filter BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0);
    sock_filter code[] = {
        headerLength,
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, v6 ? kReplyV6 : kReplyV4, 0, 2),
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, wire, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFU),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
    ::setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program));
}

bool TPINGSend::Ping(const std::string& host) {
    PingTime = -1;
    ReplyFrom.clear();
    ReplyAddr = TSockAddr{};
    ReplyType = 0;
    ReplyCode = 0;
    ReplyError = IE_Other;
    ReplyErrorDesc = std::string(ICMPErrorText(IE_Other));

    TSockAddr target;
    if (host.empty() || ResolveToSockAddr(host, target, 0) != 0) return false;
    const bool ok = Exchange(target);
    if (EchoCounter.load() > kEchoCounterWrap) EchoCounter.store(1);
    return ok;
}

bool TPINGSend::Exchange(const TSockAddr& target) {
    const int family = target.Family();
    if (family != AF_INET && family != AF_INET6) return false;
    if (PacketSize > kMaxPingPayload) return false;
    if (!OpenSocket(family) || !ApplyTtl()) return false;
    const bool v6 = family == AF_INET6;

    TEchoRequestKey key;
    key.Family = family;
    key.EchoType = v6 ? kEchoV6 : kEchoV4;
    key.Id = static_cast<uint16_t>(ThreadPart() + EchoCounter.fetch_add(1) + 1);
    ++sequence_;
    key.Seq = static_cast<uint16_t>(sequence_);
    key.Target = target;
    FilterIdentifier(key.Id);

    const std::string request = BuildEchoRequest(
        key.EchoType, key.Id, key.Seq, static_cast<uint32_t>(Now()), PacketSize, !v6);
    if (::sendto(fd_, request.data(), request.size(), 0, target.Ptr(), target.Len) < 0) {
        return false;
    }
    const int64_t start = Now();

    rx_.resize(kMaxPacket);
    for (;;) {
        const int64_t waited = Now() - start;
        if (waited > Timeout) return false;
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(Timeout - waited));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        TSockAddr from;
        from.Len = sizeof(from.Addr);
        const ssize_t n = ::recvfrom(fd_, rx_.data(), rx_.size(), MSG_DONTWAIT,
                                     from.Ptr(), &from.Len);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        if (Now() - start > Timeout) return false;
        uint8_t type = 0, code = 0;
        if (!MatchEchoAnswer({rx_.data(), static_cast<size_t>(n)}, from, key, type, code)) {
            continue;
        }
        PingTime = static_cast<int32_t>(Now() - start);
        ReplyAddr = from;
        ReplyFrom = SockAddrToText(from);
        ReplyType = type;
        ReplyCode = code;
        ReplyError = ClassifyICMPReply(family, type, code);
        ReplyErrorDesc = std::string(ICMPErrorText(ReplyError));
        return true;
    }
}

}  // namespace jov
