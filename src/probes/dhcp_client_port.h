// The client side of UDP port 68, shared by every running DHCP check of the process.
//
// A server answers a client on port 68, by unicast or by broadcast, and the kernel hands
// each datagram to one socket bound there. With a socket per check, one check would take
// (and drop) another's answer; with turns on the port, a check of a healthy server waits
// behind checks of silent ones. So one socket serves them all: the first running check
// opens it, the last one closes it, and a reader hands every datagram to the check whose
// transaction id and client hardware address it carries. Each check waits only for its own
// answers, within its own limits.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probes/dhcp_client.h"

namespace jov {

// What a running check waits for: its transaction id and hardware address, and the server
// it asked.
struct TDhcpWaiterKey {
    uint32_t Xid = 0;
    TDhcpMac Mac{};
    sockaddr_storage Server{};
};

// Whether the datagram carries the check's transaction id and client hardware address.
bool IsOwnDhcpAnswer(std::string_view packet, const TDhcpWaiterKey& waiter);

// The checks a datagram received on the port goes to (indices into `waiters`): the one whose
// xid and chaddr it carries, alone; otherwise every check that asked the datagram's sender,
// which so learns that its server answered something other than its request (as a check
// with a socket of its own would have seen it); otherwise none, and it is dropped.
std::vector<size_t> RouteDhcpDatagram(std::string_view packet, const sockaddr_storage& from,
                                      const std::vector<TDhcpWaiterKey>& waiters);

// One datagram handed to a check, or the receive error that ended the port's reading.
struct TDhcpDatagram {
    std::string Bytes;
    sockaddr_storage From{};
    int Error = 0;
};

class TDhcpClientPort;

// A check's place on the shared port for as long as it lives: registered before its request
// goes out, so that no answer can come before it; the last one to end closes the socket.
class TDhcpPortLease {
public:
    // Opens the port in the calling thread's network namespace when no check holds it there.
    // `xid` moves on while another running check with the same hardware address holds it.
    TDhcpPortLease(uint16_t localPort, uint32_t& xid, const TDhcpMac& mac,
                   const sockaddr_storage& server);
    ~TDhcpPortLease();
    TDhcpPortLease(const TDhcpPortLease&) = delete;
    TDhcpPortLease& operator=(const TDhcpPortLease&) = delete;

    // 0 when the port is open; else the socket step that failed (kSockCreateError or
    // kSockBindError) with the system error number in OpenErrno.
    int32_t OpenError() const { return openError_; }
    int OpenErrno() const { return openErrno_; }

    // Sends a datagram from the port: 0, or the system error number.
    int Send(const void* data, size_t length, const sockaddr_storage& to);
    // The next datagram for this check, waiting at most `ms`, or `ms` after the last of the
    // others' datagrams it was not handed (below), never past the request's deadline; false
    // when none came in time. Its own answer comes first, then a receive error, then another
    // transaction's datagram.
    bool Wait(int64_t ms, TDhcpDatagram& datagram);

    // Once the check has been handed one datagram of another transaction, the later ones
    // tell it nothing new until `moment`: they only keep its wait going (each restarts the
    // wait's limit, as if it had been handed) and the check sleeps on. The first one after
    // `moment` is handed again. Without it every one is handed.
    //
    // A server busy with other clients so costs a waiting check one wake-up, not one for each
    // of the others' answers.
    void QuietOthersUntil(std::chrono::steady_clock::time_point moment);

    // What waits for one check, bounded whatever arrives: its own answers, the first
    // not yet taken datagram of another transaction from its server, the receive error.
    struct TWaiter {
        TDhcpWaiterKey Key;
        std::deque<TDhcpDatagram> Own;
        std::optional<TDhcpDatagram> Other;
        int Error = 0;
        // Whether a datagram of another transaction has been handed; until QuietUntil the
        // later ones are only noted in LastOther, which the wait's limit runs from.
        bool OtherHanded = false;
        std::chrono::steady_clock::time_point QuietUntil{};
        std::optional<std::chrono::steady_clock::time_point> LastOther;
        std::condition_variable Arrived;
    };

private:
    uint64_t netns_ = 0;
    uint16_t localPort_ = 0;
    std::shared_ptr<TDhcpClientPort> port_;
    TWaiter waiter_;
    int32_t openError_ = 0;
    int openErrno_ = 0;
};

// The sockets the process holds on DHCP client ports (in all namespaces), the checks
// waiting on them, and how often a reader has woken a waiting check since the process began.
struct TDhcpPortCounts {
    size_t Ports = 0;
    size_t Checks = 0;
    uint64_t WakeUps = 0;
};
TDhcpPortCounts DhcpClientPortCounts();

}  // namespace jov
