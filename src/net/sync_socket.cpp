#include "net/sync_socket.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "net/peer_answer.h"
#include "net/request_deadline.h"

namespace jov {

namespace {

using Clock = std::chrono::steady_clock;

// One time limit shared by every wait of an operation, so that a peer that trickles data
// cannot stretch a read. A send restarts it at each step of progress instead: a peer that
// keeps reading is slow, not dead, and only one that reads nothing for the whole limit is.
class Deadline {
public:
    // ms > 0: that many milliseconds. ms == 0: without end when zeroIsEndless, else only a
    // poll. ms < 0: only a poll.
    // On a thread that serves a request, the wait ends by the request's deadline as well.
    Deadline(int64_t ms, bool zeroIsEndless) : Deadline(CapSocketWaitMs(ms, zeroIsEndless), zeroIsEndless, 0) {}

    // The whole limit again, from now, but never past the request's deadline.
    void Restart() { end_ = std::min(Clock::now() + span_, requestEnd_); }

    // The same limit, but ending within `ms` from now at the latest.
    Deadline Within(int64_t ms) const {
        Deadline d = *this;
        const Clock::time_point soon = Clock::now() + std::chrono::milliseconds(ms);
        if (!pollOnly_ && (endless_ || soon < end_)) {
            d.endless_ = false;
            d.end_ = soon;
        }
        return d;
    }
    bool IsLook() const { return pollOnly_; }
    bool Passed() const { return !endless_ && (pollOnly_ || Clock::now() >= end_); }

    // The timeout argument of poll for what is left.
    int PollTimeout() const {
        if (endless_) return -1;
        if (pollOnly_) return 0;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now());
        return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    }

private:
    Deadline(int64_t ms, bool zeroIsEndless, int)
        : endless_(ms == 0 && zeroIsEndless),
          pollOnly_(ms < 0 || (ms == 0 && !zeroIsEndless)),
          span_(std::chrono::milliseconds(std::max<int64_t>(ms, 0))),
          end_(Clock::now() + span_),
          requestEnd_(CapWaitEnd(Clock::time_point::max())) {}

    bool endless_;
    bool pollOnly_;
    Clock::duration span_;
    Clock::time_point end_;
    Clock::time_point requestEnd_;
};

// Waits for the events; 1 ready, 0 time-out, -1 failure with errno set. An error or hang-up
// on the descriptor counts as ready: the next call on it reports the reason.
int WaitFd(int fd, short events, const Deadline& deadline) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    for (;;) {
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, deadline.PollTimeout());
        if (rc < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (rc == 0) {
            // A mere look (no time given) that finds nothing is no time-out.
            if (!deadline.IsLook()) NoteWaitTimedOut();
            return 0;
        }
        if (p.revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        return 1;
    }
}

bool WouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

constexpr int kDeadlinePassed = -1;

// How often a send that waits for room looks whether the peer took anything meanwhile.
constexpr int64_t kSendProgressLookMs = 200;

// The bytes the kernel holds for the peer: not yet sent or not yet acknowledged. -1 when it
// cannot tell.
int64_t HeldForPeer(int fd) {
    int held = 0;
    return ::ioctl(fd, SIOCOUTQ, &held) == 0 ? held : -1;
}

// Sends the whole buffer; 0 on success, kDeadlinePassed when the peer took nothing for the
// whole time limit, else the system error number. `sent` receives the bytes the socket took,
// also on failure.
int SendAll(int fd, const char* data, size_t length, Deadline deadline, size_t& sent) {
    sent = 0;
    int64_t held = -1;  // at the last look; -1 none yet
    while (sent < length) {
        const int w = WaitFd(fd, POLLOUT, deadline.Within(kSendProgressLookMs));
        if (w < 0) return errno;
        if (w == 0) {
            // A socket becomes writable only once a good part of its buffer is free, which a
            // slow reader may take longer than the limit to make: what the peer acknowledged
            // meanwhile is progress as well.
            const int64_t now = HeldForPeer(fd);
            if (now >= 0 && held >= 0 && now < held) deadline.Restart();
            held = now;
            if (deadline.Passed()) return kDeadlinePassed;
            continue;
        }
        const ssize_t n = ::send(fd, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (WouldBlock(errno)) continue;
            return errno;
        }
        if (n > 0) {
            deadline.Restart();
            held = -1;
        }
        sent += static_cast<size_t>(n);
    }
    return 0;
}

// The result of a non-blocking connect once the socket is writable.
int PendingSocketError(int fd) {
    int error = 0;
    socklen_t len = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
    return error;
}

bool SetNonBlocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

// A blocking connect; 0 or the system error. A connect interrupted by a signal goes on in
// the background, so its outcome is waited for.
int BlockingConnect(int fd, const TSockAddr& address) {
    if (::connect(fd, address.Ptr(), address.Len) == 0) return NoteConnectOutcome(0);
    if (errno != EINTR) return NoteConnectOutcome(errno);
    if (WaitFd(fd, POLLOUT, Deadline(0, true)) < 0) return errno;
    return NoteConnectOutcome(PendingSocketError(fd));
}

// A connect given no time limit blocks, unless it serves a request: then it ends by the
// request's deadline (the time left; -1, a mere look, once that has passed).
bool ConnectIsBounded(int32_t timeoutMs) {
    return timeoutMs > 0 || CurrentRequestDeadline() != nullptr;
}
int32_t BoundedConnectMs(int32_t timeoutMs) {
    return timeoutMs > 0 ? timeoutMs : static_cast<int32_t>(CapSocketWaitMs(0, true));
}

// Connects a non-blocking socket within the time limit; 0 on success, kDeadlinePassed when
// the limit ran out, else the system error.
int ConnectWithin(int fd, const TSockAddr& address, int32_t timeoutMs) {
    if (::connect(fd, address.Ptr(), address.Len) == 0) return NoteConnectOutcome(0);
    if (errno != EINPROGRESS && errno != EINTR) return NoteConnectOutcome(errno);
    const int w = WaitFd(fd, POLLOUT, Deadline(timeoutMs, false));
    if (w < 0) return errno;
    if (w == 0) return kDeadlinePassed;  // noted by the wait
    // Writable only says the attempt ended; the pending error says how.
    return NoteConnectOutcome(PendingSocketError(fd));
}

int BindWildcard(int fd, int family, uint16_t port) {
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) return errno;
    TSockAddr local;
    if (family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&local.Addr);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_any;
        in6->sin6_port = htons(port);
        local.Len = sizeof(sockaddr_in6);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&local.Addr);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        in->sin_port = htons(port);
        local.Len = sizeof(sockaddr_in);
    }
    if (::bind(fd, local.Ptr(), local.Len) != 0) return errno;
    return 0;
}

// True when the datagram came from the address and port the request went to.
bool SameEndpoint(const sockaddr_storage& from, const TSockAddr& to) {
    if (from.ss_family != to.Family()) return false;
    if (from.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&from);
        const auto* b = reinterpret_cast<const sockaddr_in*>(&to.Addr);
        return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
    }
    if (from.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&from);
        const auto* b = reinterpret_cast<const sockaddr_in6*>(&to.Addr);
        return a->sin6_port == b->sin6_port &&
               std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof(in6_addr)) == 0;
    }
    return false;
}

// Resolves like the socket class: the family suffix decides when no family is given.
int32_t ResolveTarget(const std::string& host, uint16_t port, int sockType, int family,
                      TSockAddr& address) {
    std::string name = host;
    if (IPv6Support.load() && family == 0) family = SplitFamilySuffix(name);
    return LookupAddress(name, port, sockType, 0, address, family);
}

// The result of a failed receive in the one-shot exchanges, with its text in errorText.
int32_t ReceiveFailure(int error, std::string& errorText) {
    if (error == ETIMEDOUT) {
        errorText = SyncSockErrorText(kSockTimeout);
        return kSockTimeout;
    }
    errorText = OSErrorText(error);
    return kSockReadError;
}

constexpr int32_t kDefaultPacketSize = 20480;
constexpr int32_t kMaxPacketSize = 131072;

}  // namespace

std::string SyncSockErrorText(int32_t code) {
    switch (code) {
        case 0:
            return "Timeout";
        case -1:
            return "Cannot init WinSock";
        case -2:
            return "Cannot resolve host name to IP address";
        case -3:
            return "Cannot create socket";
        case -4:
            return "Cannot send data";
        case -5:
            return "Cannot read data";
        case -6:
            return "Connection error";
        case -7:
            return "Winsock error";
        case -8:
            return "Bind Error";
        case -9:
            return "Protocol is not supported";
        case -10:
            return "SSL cannot be initialized";
        case -11:
            return "SSL handshake failed";
        default:
            return std::string();
    }
}

static std::string SyncSockMessage(int32_t code, int32_t osError, const std::string& details) {
    std::string message = SyncSockErrorText(code);
    if (osError != 0 && !details.empty()) message += ". " + details;
    return message;
}

EDaxSyncSockError::EDaxSyncSockError(int32_t code, int32_t osError, const std::string& details)
    : std::runtime_error(SyncSockMessage(code, osError, details)),
      Code(code),
      OSError(osError),
      Details(details) {}

// ---- TSyncSocket ----

TSyncSocket::TSyncSocket(int32_t sockType, bool) : sockType_(sockType) {}

TSyncSocket::~TSyncSocket() {
    Close();
}

void TSyncSocket::RaiseError(int32_t code, int32_t osError) {
    libError_ = code;
    lastErrorCode_ = osError;
    throw EDaxSyncSockError(code, osError, GetLastErrorText());
}

std::string TSyncSocket::GetLastErrorText() const {
    if (lastErrorCode_ == 0) return std::string();
    return OSErrorText(lastErrorCode_);
}

void TSyncSocket::CloseSocket() noexcept {
    endQueued_.store(false);
    if (socket_ < 0) return;
    if (::close(socket_) != 0) lastErrorCode_ = errno;
    socket_ = -1;
}

void TSyncSocket::Close() noexcept {
    pending_.clear();
    if (ssl_ && ssl_->Connected()) ssl_->Shutdown();
    CloseSocket();
    connected_ = false;
}

void TSyncSocket::Abort() noexcept {
    if (socket_ >= 0) {
        const linger reset{1, 0};
        ::setsockopt(socket_, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    Close();
}

int64_t TSyncSocket::UnacknowledgedBytes() const {
    if (socket_ < 0 || sockType_ != SOCK_STREAM) return -1;
    int64_t held = HeldForPeer(socket_);
    if (held <= 0) return held;
    // The count is of sequence numbers, and an end of sending already queued takes one
    // without being a byte of data. The states after it tell it only while the connection
    // lasts: after a reset (CLOSE) only the note taken when it was queued does.
    tcp_info info{};
    socklen_t len = sizeof(info);
    if (::getsockopt(socket_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        (info.tcpi_state == TCP_FIN_WAIT1 || info.tcpi_state == TCP_CLOSING ||
         info.tcpi_state == TCP_LAST_ACK ||
         (info.tcpi_state == TCP_CLOSE && endQueued_.load()))) {
        --held;
    }
    return held;
}

void TSyncSocket::ShutdownSending(bool alsoReceiving) noexcept {
    const int fd = socket_;
    if (fd < 0) return;
    if (::shutdown(fd, alsoReceiving ? SHUT_RDWR : SHUT_WR) != 0 || sockType_ != SOCK_STREAM) {
        return;
    }
    // Read back rather than assumed: a connection reset just before queues no end. Should a
    // reset come between the two calls, the end goes unnoted and the count stays one high,
    // which can send a message twice but never loses one.
    tcp_info info{};
    socklen_t len = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        (info.tcpi_state == TCP_FIN_WAIT1 || info.tcpi_state == TCP_FIN_WAIT2 ||
         info.tcpi_state == TCP_CLOSING || info.tcpi_state == TCP_LAST_ACK ||
         info.tcpi_state == TCP_TIME_WAIT)) {
        endQueued_.store(true);
    }
}

void TSyncSocket::SetNoDelay(bool on) {
    const int value = on ? 1 : 0;
    if (socket_ < 0 || ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) != 0) {
        RaiseError(kSockSystemError, socket_ < 0 ? 0 : errno);
    }
}

void TSyncSocket::Connect(const std::string& host, uint16_t port, int family, int32_t timeoutMs) {
    pending_.clear();
    ipVersion_ = static_cast<uint8_t>(family);
    std::string name = host;
    if (IPv6Support.load() && family == 0) ipVersion_ = SplitFamilySuffix(name);

    TSockAddr address;
    const int32_t rc = LookupAddress(name, port, sockType_, 0, address, ipVersion_);
    if (rc != 0) RaiseError(kSockResolveError, rc);
    ipVersion_ = static_cast<uint8_t>(address.Family());

    CloseSocket();
    connected_ = false;
    socket_ = ::socket(ipVersion_, sockType_ | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        socket_ = -1;
        RaiseError(kSockCreateError, errno);
    }
    // A failed connect must not leave a half-made socket behind.
    auto fail = [this](int32_t code, int32_t error) {
        CloseSocket();
        RaiseError(code, error);
    };

    if (localPort_ != 0) {
        const int error = BindWildcard(socket_, ipVersion_, localPort_);
        if (error != 0) fail(kSockBindError, error);
    }

    if (sockType_ == SOCK_STREAM && ConnectIsBounded(timeoutMs)) {
        if (!SetNonBlocking(socket_, true)) fail(kSockSystemError, errno);
        const int error = ConnectWithin(socket_, address, BoundedConnectMs(timeoutMs));
        if (error != 0) fail(kSockConnectError, error == kDeadlinePassed ? 0 : error);
        if (!SetNonBlocking(socket_, false)) fail(kSockSystemError, errno);
    } else {
        const int error = BlockingConnect(socket_, address);
        if (error != 0) fail(kSockConnectError, error);
    }
    connected_ = true;
    lastErrorCode_ = 0;
}

bool TSyncSocket::WaitFor(short events, int32_t timeoutMs) {
    const int w = WaitFd(socket_, events, Deadline(timeoutMs, true));
    lastErrorCode_ = w < 0 ? errno : 0;
    return w == 1;
}

bool TSyncSocket::WaitReadable(int32_t timeoutMs) {
    if (!pending_.empty()) return true;
    return WaitFor(POLLIN, timeoutMs);
}

bool TSyncSocket::WaitWritable(int32_t timeoutMs) {
    return WaitFor(POLLOUT, timeoutMs);
}

bool TSyncSocket::IsAlive(int32_t waitMs) {
    if (!connected_ || socket_ < 0) return false;
    const int w = WaitFd(socket_, POLLIN, Deadline(waitMs > 0 ? waitMs : -1, true));
    if (w < 0) return false;
    if (w == 0) return true;
    char probe[2];
    const int flags = MSG_DONTWAIT | (PeekOnCheck ? MSG_PEEK : 0);
    const ssize_t n = ::recv(socket_, probe, sizeof(probe), flags);
    if (n < 0 && WouldBlock(errno)) return true;
    return n > 0;
}

void TSyncSocket::SendBuffer(const void* buffer, size_t length, int32_t timeoutMs, size_t* sent) {
    if (sent) *sent = 0;
    if (socket_ < 0) RaiseError(kSockSystemError, 0);
    if (length == 0) return;
    size_t taken = 0;
    const int error = SendAll(socket_, static_cast<const char*>(buffer), length,
                              Deadline(timeoutMs, true), taken);
    if (sent) *sent = taken;
    if (error == kDeadlinePassed) RaiseError(kSockSendError, 0);
    if (error != 0) RaiseError(kSockSendError, error);
}

void TSyncSocket::SendString(const std::string& data, int32_t timeoutMs, size_t* sent) {
    SendBuffer(data.data(), data.size(), timeoutMs, sent);
}

void TSyncSocket::RecvPacket(std::string& data, int32_t timeoutMs, int32_t size) {
    if (size < 1 || size > kMaxPacketSize) size = kDefaultPacketSize;
    if (socket_ < 0) RaiseError(kSockSystemError, 0);
    std::string buffer(static_cast<size_t>(size), '\0');
    const int32_t n = RecvBuffer(buffer.data(), buffer.size(), timeoutMs);
    if (n == 0) RaiseError(kSockReadError, 0);
    buffer.resize(static_cast<size_t>(n));
    data = std::move(buffer);
}

void TSyncSocket::RecvBufferEx(void* buffer, size_t length, int32_t timeoutMs) {
    auto* p = static_cast<char*>(buffer);
    size_t got = 0;
    while (got < length) {
        const int32_t n = RecvBuffer(p + got, length - got, timeoutMs);
        if (n == 0) RaiseError(kSockReadError, 0);
        got += static_cast<size_t>(n);
    }
}

int32_t TSyncSocket::RecvBuffer(void* buffer, size_t length, int32_t timeoutMs) {
    if (socket_ < 0) RaiseError(kSockSystemError, 0);
    length = std::min<size_t>(length, INT32_MAX);
    const Deadline deadline(timeoutMs, true);
    for (;;) {
        const int w = WaitFd(socket_, POLLIN, deadline);
        if (w <= 0) RaiseError(kSockReadError, w < 0 ? errno : 0);
        const ssize_t n = ::recv(socket_, buffer, length, MSG_DONTWAIT);
        if (n < 0) {
            if (WouldBlock(errno)) continue;
            RaiseError(kSockReadError, errno);
        }
        // A datagram of the connected peer is its whole reply; bytes of a stream complete
        // nothing by themselves (a banner, part of an answer): the protocol above says when
        // an exchange is done.
        if (sockType_ == kSockDgram) {
            NotePeerAnswered();
        } else {
            NotePeerSentPart();
        }
        lastErrorCode_ = 0;
        return static_cast<int32_t>(n);
    }
}

// ---- one-shot exchanges ----

int32_t UdpExchange(const std::string& host, uint16_t port, int32_t timeoutSec, const void* request,
                    void* reply, int32_t requestLength, int32_t replySize, std::string& errorText,
                    int family) {
    return UdpExchangeFrom(host, port, 0, timeoutSec, request, reply, requestLength, replySize,
                           errorText, family);
}

int32_t UdpExchangeFrom(const std::string& host, uint16_t port, uint16_t localPort,
                        int32_t timeoutSec, const void* request, void* reply, int32_t requestLength,
                        int32_t replySize, std::string& errorText, int family) {
    errorText.clear();
    TSockAddr target;
    if (ResolveTarget(host, port, SOCK_DGRAM, family, target) != 0) {
        errorText = "Cannot resolve server name to IP address";
        return kSockResolveError;
    }
    const int fd = ::socket(target.Family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        errorText = OSErrorText(errno);
        return kSockCreateError;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    if (localPort != 0) {
        const int error = BindWildcard(fd, target.Family(), localPort);
        if (error != 0) {
            errorText = OSErrorText(error);
            return kSockBindError;
        }
    }
    int32_t sent = 0;
    if (requestLength > 0) {
        const ssize_t n = ::sendto(fd, request, static_cast<size_t>(requestLength), MSG_NOSIGNAL,
                                   target.Ptr(), target.Len);
        if (n < 0) {
            errorText = OSErrorText(errno);
            return kSockSendError;
        }
        sent = static_cast<int32_t>(n);
    }
    // Sent with nothing to wait for (a syslog message, a trap): reached, and that is all.
    if (replySize <= 0) {
        if (requestLength > 0) NotePeerReached();
        return sent;
    }

    // Waits out the whole limit for the answer: a datagram from anywhere else is dropped.
    const Deadline deadline(static_cast<int64_t>(timeoutSec) * 1000, false);
    for (;;) {
        if (WaitFd(fd, POLLIN, deadline) != 1) {
            errorText = SyncSockErrorText(kSockTimeout);
            return kSockTimeout;
        }
        sockaddr_storage from{};
        socklen_t fromLen = sizeof(from);
        const ssize_t n = ::recvfrom(fd, reply, static_cast<size_t>(replySize), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            if (WouldBlock(errno)) continue;
            return ReceiveFailure(errno, errorText);
        }
        if (!SameEndpoint(from, target)) continue;
        NotePeerAnswered();
        return static_cast<int32_t>(n);
    }
}

int32_t TcpConnectTimeout(int& sock, const std::string& host, uint16_t port, int32_t timeoutMs,
                          std::string& errorText, int family) {
    errorText.clear();
    sock = -1;
    TSockAddr address;
    if (ResolveTarget(host, port, SOCK_STREAM, family, address) != 0) {
        errorText = "Cannot resolve server name to IP address";
        return kSockResolveError;
    }
    sock = ::socket(address.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        sock = -1;
        errorText = OSErrorText(errno);
        return kSockCreateError;
    }
    if (!ConnectIsBounded(timeoutMs)) {
        const int error = BlockingConnect(sock, address);
        if (error != 0) {
            errorText = OSErrorText(error);
            return kSockConnectError;
        }
        return 1;
    }
    if (!SetNonBlocking(sock, true)) {
        errorText = OSErrorText(errno);
        return kSockCreateError;
    }
    const int error = ConnectWithin(sock, address, BoundedConnectMs(timeoutMs));
    if (error == kDeadlinePassed) {
        errorText = SyncSockErrorText(kSockTimeout);
        return kSockTimeout;
    }
    // A failed attempt is reported in the system's own words, like every other failure of the
    // one-shot routines.
    if (error != 0) {
        errorText = OSErrorText(error);
        return kSockConnectError;
    }
    return 1;
}

int32_t TcpExchange(const std::string& host, uint16_t port, int32_t timeoutMs, const void* request,
                    void* reply, int32_t requestLength, int32_t replySize, std::string& errorText,
                    int family) {
    return TcpExchangeSSL(host, port, timeoutMs, request, reply, requestLength, replySize,
                          errorText, family, LT_SSLNone);
}

int32_t TcpExchangeSSL(const std::string& host, uint16_t port, int32_t timeoutMs,
                       const void* request, void* reply, int32_t requestLength, int32_t replySize,
                       std::string& errorText, int family, TSSLType) {
    // The default engine is TSSLNone, so every TLS type is exchanged in plain TCP.
    int sock = -1;
    struct Cleanup {
        int& fd;
        ~Cleanup() {
            if (fd >= 0) ::close(fd);
        }
    } cleanup{sock};

    const int32_t rc = TcpConnectTimeout(sock, host, port, timeoutMs, errorText, family);
    if (rc != 1) return rc;

    if (requestLength >= 1) {
        size_t sent = 0;
        const int error =
            SendAll(sock, static_cast<const char*>(request), static_cast<size_t>(requestLength),
                    Deadline(timeoutMs, true), sent);
        if (error != 0) {
            errorText =
                error == kDeadlinePassed ? SyncSockErrorText(kSockTimeout) : OSErrorText(error);
            return kSockSendError;
        }
    }
    if (replySize < 1) return 1;

    const Deadline deadline(timeoutMs, false);
    for (;;) {
        const int w = WaitFd(sock, POLLIN, deadline);
        if (w == 0) {
            errorText = SyncSockErrorText(kSockTimeout);
            return kSockTimeout;
        }
        if (w < 0) {
            errorText = OSErrorText(errno);
            return kSockReadError;
        }
        const ssize_t n = ::recv(sock, reply, static_cast<size_t>(replySize), MSG_DONTWAIT);
        if (n < 0) {
            if (WouldBlock(errno)) continue;
            return ReceiveFailure(errno, errorText);
        }
        NotePeerAnswered();
        return static_cast<int32_t>(n);
    }
}

}  // namespace jov
