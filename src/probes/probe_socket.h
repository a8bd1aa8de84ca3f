// Small socket pieces the probes share that talk to the system directly: a descriptor that
// closes itself, waits bounded by one deadline for a whole exchange, and a test whether a
// datagram came from the address a request went to.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>

#include "net/net_helpers.h"

namespace jov {

using TProbeClock = std::chrono::steady_clock;

class TProbeFd {
public:
    TProbeFd() = default;
    explicit TProbeFd(int fd) : fd_(fd) {}
    ~TProbeFd() { Reset(); }
    TProbeFd(const TProbeFd&) = delete;
    TProbeFd& operator=(const TProbeFd&) = delete;

    int Get() const { return fd_; }
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

// Waits until the descriptor is ready for the events or the deadline passes: 1 ready, 0 the
// deadline passed, -1 a system error (errno kept). An interrupted wait goes on.
int WaitFdUntil(int fd, short events, TProbeClock::time_point deadline);

// Connects a stream socket within the deadline: 0 connected, else the system error number
// (ETIMEDOUT when the deadline passed). The socket is left non-blocking.
int ConnectUntil(int fd, const TSockAddr& address, TProbeClock::time_point deadline);

// Sends all bytes on a non-blocking stream socket within the deadline: 0 or the system error
// number (ETIMEDOUT when the deadline passed).
int SendAllUntil(int fd, const void* data, size_t length, TProbeClock::time_point deadline);

// True when both addresses have the same family, address and port.
bool SameSockAddr(const sockaddr_storage& a, const sockaddr_storage& b);

}  // namespace jov
