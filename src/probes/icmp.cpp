#include "probes/icmp.h"

#include <netdb.h>
#include <arpa/inet.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "net/peer_answer.h"
#include "net/request_deadline.h"

namespace jov {

std::atomic<uint32_t> EchoCounter{0};

namespace {

constexpr uint8_t kEchoV4 = 8, kReplyV4 = 0, kUnreachV4 = 3, kTimeExceededV4 = 11;
constexpr uint8_t kEchoV6 = 128, kReplyV6 = 129, kUnreachV6 = 1, kTimeExceededV6 = 3;
constexpr uint8_t kTooBigV6 = 2;
constexpr uint8_t kFragmentationNeededV4 = 4;  // code of an IPv4 unreachable
constexpr size_t kHeaderBytes = 12;  // ICMP header and the 4-byte tick
constexpr size_t kIPv6HeaderBytes = 40;
constexpr uint8_t kProtoICMP = 1, kProtoICMPv6 = 58;

// The one receiving socket of the process holds the answers of every series until its
// thread takes them; hundreds of series answered at once must fit.
constexpr int kReceiveBufferBytes = 1024 * 1024;
// Enough for any header pair an answer is matched by; the payload need not be read.
constexpr size_t kReceiveBytes = 2048;
// Past this the counter starts again at 1; with the 0xEFFF mask on the thread part the
// identifier then stays within 16 bits.
constexpr uint32_t kEchoCounterWrap = 4096;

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

// A numeric address needs no resolver (whose set-up costs more than an echo exchange).
bool ParseAddressLiteral(const std::string& text, TSockAddr& address) {
    address = TSockAddr{};
    auto* in = reinterpret_cast<sockaddr_in*>(&address.Addr);
    if (::inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        address.Len = sizeof(sockaddr_in);
        return true;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.Addr);
    if (::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        address.Len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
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
    // Shorter than an echo message's header and tick: not an answer to one of ours.
    if (packet.size() < at + kHeaderBytes) return false;
    const uint8_t* icmp = packet.data() + at;
    const uint8_t t = icmp[0];
    if (t == key.EchoType) return false;  // a request, perhaps our own on loopback

    bool match = false;
    if (t == (v6 ? kReplyV6 : kReplyV4)) {
        match = Get16Le(icmp + 4) == key.Id && Get16Le(icmp + 6) == key.Seq &&
                SameAddress(from, key.Target);
    } else if (v6 ? (t == kUnreachV6 || t == kTimeExceededV6 || t == kTooBigV6)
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

bool EchoAnswerIds(std::span<const uint8_t> packet, int family, uint16_t& id, uint16_t& seq) {
    const bool v6 = family == AF_INET6;
    size_t at = 0;
    if (!v6) {
        if (packet.empty()) return false;
        at = static_cast<size_t>(packet[0] & 0x0F) * 4;
    }
    if (packet.size() < at + 8) return false;
    const uint8_t type = packet[at];
    size_t head = at;
    if (type == (v6 ? kUnreachV6 : kUnreachV4) ||
        type == (v6 ? kTimeExceededV6 : kTimeExceededV4) || (v6 && type == kTooBigV6)) {
        const size_t inner = at + 8;
        if (v6) {
            head = inner + kIPv6HeaderBytes;
        } else {
            if (packet.size() < inner + 20) return false;
            head = inner + static_cast<size_t>(packet[inner] & 0x0F) * 4;
        }
        if (packet.size() < head + 8) return false;
    } else if (type != (v6 ? kReplyV6 : kReplyV4)) {
        return false;
    }
    id = Get16Le(packet.data() + head + 4);
    seq = Get16Le(packet.data() + head + 6);
    return true;
}

// ---- The shared receiver ------------------------------------------------------------

// A request in flight and, once it came, its answer. Not file-local: the receiver, which the
// header names, holds these.
struct TEchoWaiter {
    TEchoRequestKey Key;
    std::condition_variable Ready;
    bool Done = false;
    TSockAddr From;
    uint8_t Type = 0, Code = 0;
};

namespace {

void SetTypeFilter(int fd, int family, bool passAnswers) {
    // A failure only costs wake-ups, so it is not an error.
    if (family == AF_INET6) {
        icmp6_filter filter;
        ICMP6_FILTER_SETBLOCKALL(&filter);
        if (passAnswers) {
            ICMP6_FILTER_SETPASS(kReplyV6, &filter);
            ICMP6_FILTER_SETPASS(kUnreachV6, &filter);
            ICMP6_FILTER_SETPASS(kTimeExceededV6, &filter);
            ICMP6_FILTER_SETPASS(kTooBigV6, &filter);
        }
        ::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof(filter));
    } else {
        icmp_filter filter{};
        filter.data = passAnswers
                          ? ~((1U << kReplyV4) | (1U << kUnreachV4) | (1U << kTimeExceededV4))
                          : ~0U;
        ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof(filter));
    }
}

int OpenRawSocket(int family) {
    const int protocol = family == AF_INET6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
    return ::socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
}

}  // namespace

// One raw socket per family receives the answers for every pinger of the process, and its
// thread hands each answer to the request waiting for it. With a receiving socket per
// series instead, the kernel would copy every answer into every series' socket: with
// hundreds of series that copying, and the overflow of the sockets' queues, dominate.
class TEchoReceiver {
public:
    // The receiver of the family; null with the error number when its socket cannot be
    // opened.
    static std::shared_ptr<TEchoReceiver> Acquire(int family, int& error) {
        const std::lock_guard<std::mutex> guard(RegistryLock());
        const int i = family == AF_INET6 ? 1 : 0;
        if (auto have = Current(i)) return have;
        const int fd = OpenRawSocket(family);
        if (fd < 0) {
            error = errno;
            return nullptr;
        }
        const int size = kReceiveBufferBytes;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        }
        SetTypeFilter(fd, family, true);
        std::shared_ptr<TEchoReceiver> made(new TEchoReceiver(family, fd));
        made->thread_ = std::thread([r = made.get()] { r->Run(); });
        Receivers()[i] = made;
        Owners()[i] = ::getpid();
        return made;
    }

    static bool Running(int family) {
        const std::lock_guard<std::mutex> guard(RegistryLock());
        return Current(family == AF_INET6 ? 1 : 0) != nullptr;
    }

    ~TEchoReceiver() {
        stopping_.store(true);
        // Wakes the receive call, unconnected as the socket is (the call then reports the
        // missing connection and the thread sees it must stop).
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    TEchoReceiver(const TEchoReceiver&) = delete;
    TEchoReceiver& operator=(const TEchoReceiver&) = delete;

    // Before the request goes out, so that no answer can come first.
    void Expect(TEchoWaiter& w) {
        const std::lock_guard<std::mutex> guard(mutex_);
        waiting_.emplace(Slot(w.Key.Id, w.Key.Seq), &w);
    }
    // Waits for the answer until the deadline; afterwards the waiter is no longer known.
    bool Wait(TEchoWaiter& w, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> guard(mutex_);
        w.Ready.wait_until(guard, deadline, [&w] { return w.Done; });
        if (!w.Done) Remove(w);
        return w.Done;
    }
    void Forget(TEchoWaiter& w) {
        const std::lock_guard<std::mutex> guard(mutex_);
        Remove(w);
    }

    // Sends on the shared socket with the time-to-live of this one message, so that the
    // series of any TTL can share it.
    bool Send(const std::string& message, const TSockAddr& to, int ttl) {
        iovec part{const_cast<char*>(message.data()), message.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr m{};
        m.msg_name = const_cast<sockaddr*>(to.Ptr());
        m.msg_namelen = to.Len;
        m.msg_iov = &part;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = family_ == AF_INET6 ? int{IPPROTO_IPV6} : int{IPPROTO_IP};
        c->cmsg_type = family_ == AF_INET6 ? IPV6_HOPLIMIT : IP_TTL;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &ttl, sizeof(int));
        return ::sendmsg(fd_, &m, 0) >= 0;
    }

private:
    TEchoReceiver(int family, int fd) : family_(family), fd_(fd) {}

    static std::mutex& RegistryLock() {
        static std::mutex lock;
        return lock;
    }
    static std::weak_ptr<TEchoReceiver>* Receivers() {
        static std::weak_ptr<TEchoReceiver> receivers[2];
        return receivers;
    }
    static pid_t* Owners() {
        static pid_t owners[2] = {0, 0};
        return owners;
    }
    // The receiver of slot i that this process runs; a forked child has none of its
    // parent's threads, so it makes its own.
    static std::shared_ptr<TEchoReceiver> Current(int i) {
        if (Owners()[i] != ::getpid()) return nullptr;
        return Receivers()[i].lock();
    }

    static uint32_t Slot(uint16_t id, uint16_t seq) {
        return (static_cast<uint32_t>(id) << 16) | seq;
    }

    void Remove(TEchoWaiter& w) {
        auto [first, last] = waiting_.equal_range(Slot(w.Key.Id, w.Key.Seq));
        for (auto it = first; it != last; ++it) {
            if (it->second == &w) {
                waiting_.erase(it);
                return;
            }
        }
    }

    void Run() {
        constexpr unsigned kBatch = 32;
        std::vector<uint8_t> buffers(kBatch * kReceiveBytes);
        TSockAddr from[kBatch];
        iovec parts[kBatch];
        mmsghdr messages[kBatch];
        for (;;) {
            for (unsigned i = 0; i < kBatch; ++i) {
                parts[i] = {buffers.data() + i * kReceiveBytes, kReceiveBytes};
                messages[i] = {};
                messages[i].msg_hdr.msg_name = from[i].Ptr();
                messages[i].msg_hdr.msg_namelen = sizeof(from[i].Addr);
                messages[i].msg_hdr.msg_iov = &parts[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            // Blocks for the first answer, then takes whatever else is queued, in one call.
            // A longer packet is cut short; the headers it is matched by are all there.
            const int n = ::recvmmsg(fd_, messages, kBatch, MSG_WAITFORONE, nullptr);
            if (stopping_.load()) return;
            if (n < 0 && errno != EINTR) {
                // Not expected on a raw socket; a pause keeps a lasting error from spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            for (int i = 0; i < n; ++i) {
                from[i].Len = messages[i].msg_hdr.msg_namelen;
                Deliver({buffers.data() + i * kReceiveBytes, messages[i].msg_len}, from[i]);
            }
        }
    }

    void Deliver(std::span<const uint8_t> packet, const TSockAddr& from) {
        uint16_t id = 0, seq = 0;
        if (!EchoAnswerIds(packet, family_, id, seq)) return;
        const std::lock_guard<std::mutex> guard(mutex_);
        auto [first, last] = waiting_.equal_range(Slot(id, seq));
        for (auto it = first; it != last; ++it) {
            TEchoWaiter& w = *it->second;
            uint8_t type = 0, code = 0;
            if (!MatchEchoAnswer(packet, from, w.Key, type, code)) continue;
            w.Done = true;
            w.From = from;
            w.Type = type;
            w.Code = code;
            waiting_.erase(it);
            w.Ready.notify_one();
            return;
        }
    }

    const int family_;
    const int fd_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::unordered_multimap<uint32_t, TEchoWaiter*> waiting_;
    std::thread thread_;
};

bool EchoReceiverRunning(int family) { return TEchoReceiver::Running(family); }

// ---- TPINGSend --------------------------------------------------------------------------

TPINGSend::TPINGSend() = default;

TPINGSend::~TPINGSend() { CloseSocket(); }

int64_t TPINGSend::Now() const { return Clock ? Clock() : MonotonicMs(); }

void TPINGSend::CloseSocket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    family_ = 0;
    appliedTtl_ = -1;
    receiver_.reset();
}

bool TPINGSend::OpenSocket(int family) {
    if (receiver_ && family_ == family) return true;
    CloseSocket();
    int error = 0;
    receiver_ = TEchoReceiver::Acquire(family, error);
    if (!receiver_) {
        SocketError = error;
        return false;
    }
    SocketError = 0;
    family_ = family;
    if (IPInterface.empty()) return true;  // requests go out on the shared socket

    // A chosen source address needs a socket bound to it. It only sends: the shared
    // receiver takes the answers, so nothing is queued here.
    fd_ = OpenRawSocket(family);
    if (fd_ < 0) {
        SocketError = errno;
        CloseSocket();
        return false;
    }
    SetTypeFilter(fd_, family, false);
    TSockAddr local;
    if (LookupAddress(IPInterface, 0, SOCK_DGRAM, AI_NUMERICHOST, local, family) != 0 ||
        ::bind(fd_, local.Ptr(), local.Len) != 0) {
        CloseSocket();
        return false;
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

bool TPINGSend::Ping(const std::string& host) {
    PingTime = -1;
    ReplyFrom.clear();
    ReplyAddr = TSockAddr{};
    ReplyType = 0;
    ReplyCode = 0;
    ReplyError = IE_Other;
    ReplyErrorDesc = std::string(ICMPErrorText(IE_Other));

    if (!Resolve(host)) return false;
    const bool ok = Exchange(resolved_);
    if (EchoCounter.load() > kEchoCounterWrap) EchoCounter.store(1);
    return ok;
}

bool TPINGSend::Resolve(const std::string& host) {
    // A series pings one host: it is resolved once.
    if (host.empty()) return false;
    if (host != resolvedHost_) {
        resolvedHost_.clear();
        if (!ParseAddressLiteral(host, resolved_) && ResolveToSockAddr(host, resolved_, 0) != 0) {
            return false;
        }
        resolvedHost_ = host;
    }
    return true;
}

bool TPINGSend::Open(const std::string& host) {
    if (!Resolve(host)) return false;
    const int family = resolved_.Family();
    return (family == AF_INET || family == AF_INET6) && OpenSocket(family);
}

bool TPINGSend::Exchange(const TSockAddr& target) {
    const int family = target.Family();
    if (family != AF_INET && family != AF_INET6) return false;
    if (PacketSize > MaxPingPayload(family)) return false;
    if (!OpenSocket(family) || (fd_ >= 0 && !ApplyTtl())) return false;
    const bool v6 = family == AF_INET6;

    TEchoWaiter waiter;
    TEchoRequestKey& key = waiter.Key;
    key.Family = family;
    key.EchoType = v6 ? kEchoV6 : kEchoV4;
    key.Id = static_cast<uint16_t>(ThreadPart() + EchoCounter.fetch_add(1) + 1);
    ++sequence_;
    key.Seq = static_cast<uint16_t>(sequence_);
    key.Target = target;

    const std::string request = BuildEchoRequest(
        key.EchoType, key.Id, key.Seq, static_cast<uint32_t>(Now()), PacketSize, !v6);
    receiver_->Expect(waiter);
    const bool sent =
        fd_ >= 0 ? ::sendto(fd_, request.data(), request.size(), 0, target.Ptr(), target.Len) >= 0
                 : receiver_->Send(request, target, TTL);
    if (!sent) {
        receiver_->Forget(waiter);
        return false;
    }
    const int64_t start = Now();
    const auto deadline = CapWaitEnd(std::chrono::steady_clock::now() +
                                      std::chrono::milliseconds(Timeout > 0 ? Timeout : 0));
    if (!receiver_->Wait(waiter, deadline)) {
        NoteWaitTimedOut();
        return false;
    }
    const int64_t took = Now() - start;
    if (took > Timeout) {
        NoteWaitTimedOut();
        return false;
    }

    ReplyAddr = waiter.From;
    ReplyFrom = SockAddrToText(waiter.From);
    ReplyType = waiter.Type;
    ReplyCode = waiter.Code;
    // A router on a path with a smaller MTU dropped the request and said so; the kernel
    // now knows the path's MTU and fragments the next request. The packet is lost, not
    // the target.
    if (v6 ? waiter.Type == kTooBigV6
           : waiter.Type == kUnreachV4 && waiter.Code == kFragmentationNeededV4) {
        return false;
    }
    PingTime = static_cast<int32_t>(took);
    // Only the target's own reply answers it; a router's time-exceeded or unreachable says
    // the path lives, and nothing of a target that may be dead behind it.
    if (SameAddress(waiter.From, target)) {
        NotePeerAnswered();
    } else {
        NoteHopAnswered();
    }
    ReplyError = ClassifyICMPReply(family, waiter.Type, waiter.Code);
    ReplyErrorDesc = std::string(ICMPErrorText(ReplyError));
    return true;
}

}  // namespace jov
