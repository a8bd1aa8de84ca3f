/*
 * Sends one UDP request from a socket connected to the resolved server, then waits for a datagram
 * until one deadline passes. Datagrams the optional check rejects are counted and the wait goes on
 * within the same deadline. Negative socket codes and 0 for a time-out come back with a text in
 * errorText.
 */
#include "probes/udp_query.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "net/net_helpers.h"
#include "net/peer_answer.h"
#include "net/sync_socket.h"
#include "net/request_deadline.h"

namespace jov {

namespace {

using Clock = std::chrono::steady_clock;

struct TFdCloser {
    int fd;
    ~TFdCloser() { ::close(fd); }
};

// A read that the system ended with ETIMEDOUT is reported as a time-out; any other error number is
// a read failure.
int32_t ReadFailure(int error, std::string& errorText) {
    if (error == ETIMEDOUT) {
        errorText = SyncSockErrorText(kSockTimeout);
        return kSockTimeout;
    }
    errorText = OSErrorText(error);
    return kSockReadError;
}

}  // namespace

int32_t UdpQuery(const std::string& host, uint16_t port, int32_t timeoutSec,
                 std::string_view request, size_t replySize, const TUdpAnswerCheck& check,
                 std::string& answer, std::string& errorText, int32_t* skipped) {
    errorText.clear();
    answer.clear();
    if (skipped != nullptr) *skipped = 0;
    std::string name = host;
    int family = kFamilyAny;
    if (IPv6Support.load()) family = SplitFamilySuffix(name);
    TSockAddr target;
    if (LookupAddress(name, port, kSockDgram, 0, target, family) != 0) {
        errorText = "Cannot resolve server name to IP address";
        return kSockResolveError;
    }
    const int fd = ::socket(target.Family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        errorText = OSErrorText(errno);
        return kSockCreateError;
    }
    // From here on, every return closes the socket.
    const TFdCloser closer{fd};
    // Connected: answers from anywhere but the server never reach us.
    if (::connect(fd, target.Ptr(), target.Len) != 0) {
        errorText = OSErrorText(errno);
        return kSockSendError;
    }
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        errorText = OSErrorText(errno);
        return kSockSendError;
    }
    // Whole seconds, at least one, counted once from the send; CapWaitEnd may bring the end
    // nearer.
    const auto end = CapWaitEnd(Clock::now() + std::chrono::seconds(std::max(timeoutSec, 1)));
    std::string buffer(std::max<size_t>(replySize, 1), '\0');
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        const int rc = left <= 0 ? 0 : ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
        if (rc < 0 && errno == EINTR) continue;
        // A failed poll also ends as a time-out, but only an expired wait is passed to
        // NoteWaitTimedOut. An end already passed skips poll altogether.
        if (rc <= 0) {
            if (rc == 0) NoteWaitTimedOut();
            errorText = SyncSockErrorText(kSockTimeout);
            return kSockTimeout;
        }
        // A datagram longer than the buffer is cut to replySize bytes. MSG_DONTWAIT keeps a
        // readiness that vanished from blocking past the deadline.
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return ReadFailure(errno, errorText);
        }
        const std::string_view datagram(buffer.data(), static_cast<size_t>(n));
        // A datagram the check skips (another request's answer) is not this one's.
        if (check && check(datagram) == TUdpVerdict::Skip) {
            NotePeerSentPart();
            if (skipped != nullptr) ++*skipped;
            continue;
        }
        NotePeerAnswered();
        answer.assign(datagram);
        return static_cast<int32_t>(n);
    }
}

}  // namespace jov
