/*
 * Thin wrappers over poll, connect and send for probe sockets. WaitFdUntil is the one wait that
 * ConnectUntil and SendAllUntil both use, each passing its deadline through it, and a passed
 * deadline is reported as ETIMEDOUT.
 */
#include "probes/probe_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/peer_answer.h"
#include "net/request_deadline.h"

namespace jov {

// Closes the held descriptor before taking the new one; the destructor calls this with -1.
void TProbeFd::Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int WaitFdUntil(int fd, short events, TProbeClock::time_point ownDeadline) {
    const TProbeClock::time_point deadline = CapWaitEnd(ownDeadline);
    for (;;) {
        // Rounding up keeps a remainder below one millisecond from counting as expired; the cap
        // per poll keeps the value within int, and the loop then recomputes what is left.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TProbeClock::now());
        if (left.count() <= 0) {
            NoteWaitTimedOut();
            return 0;
        }
        pollfd p{fd, events, 0};
        const int timeout = left.count() > 1000000 ? 1000000 : static_cast<int>(left.count());
        const int rc = ::poll(&p, 1, timeout);
        if (rc > 0) return 1;
        // rc 0 means this poll timed out, so the loop goes back to the deadline check.
        if (rc < 0 && errno != EINTR) return -1;
    }
}

int ConnectUntil(int fd, const TSockAddr& address, TProbeClock::time_point deadline) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    int error = 0;
    if (::connect(fd, address.Ptr(), address.Len) != 0) {
        // EINPROGRESS is the normal reply of a non-blocking connect; the outcome is read from
        // SO_ERROR once the socket is writable.
        if (errno != EINPROGRESS && errno != EINTR) {
            error = errno;
        } else {
            const int w = WaitFdUntil(fd, POLLOUT, deadline);
            if (w < 0) return errno;
            if (w == 0) return ETIMEDOUT;  // noted by the wait
            socklen_t len = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
        }
    }
    return NoteConnectOutcome(error);
}

int SendAllUntil(int fd, const void* data, size_t length, TProbeClock::time_point deadline) {
    const auto* p = static_cast<const char*>(data);
    while (length > 0) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE; after a partial send the
        // loop sends the rest.
        const ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            length -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return errno;
        const int w = WaitFdUntil(fd, POLLOUT, deadline);
        if (w < 0) return errno;
        if (w == 0) return ETIMEDOUT;
    }
    return 0;
}

// Only family, port and address are compared; any other family compares unequal, even with itself.
bool SameSockAddr(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port &&
               std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return false;
}

}  // namespace jov
