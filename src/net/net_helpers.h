// Network and system helpers: the agent's own host on the network, host-name resolution with
// the "::ipv4" / "::ipv6" family suffixes, socket-address texts, system error texts, the
// desktop session name and a few file tests. Every routine is stateless and thread-safe.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "base/system_helpers.h"

namespace jov {

// Address family numbers are the system's.
constexpr int kFamilyAny = 0;
constexpr int kFamilyIPv4 = AF_INET;   // 2
constexpr int kFamilyIPv6 = AF_INET6;  // 10

// Socket type numbers of the socket class and the resolver.
constexpr int kSockStream = SOCK_STREAM;  // 1
constexpr int kSockDgram = SOCK_DGRAM;    // 2

// Set by the network start-up of both programs; only then may a host text carry a family
// suffix. Without it the suffix is part of the name.
extern std::atomic<bool> IPv6Support;

// A resolved socket address of either family.
struct TSockAddr {
    sockaddr_storage Addr{};
    socklen_t Len = 0;

    int Family() const { return Addr.ss_family; }
    const sockaddr* Ptr() const { return reinterpret_cast<const sockaddr*>(&Addr); }
    sockaddr* Ptr() { return reinterpret_cast<sockaddr*>(&Addr); }
};

// ---- the agent's own host ----

// The system's host name; "127.0.0.1" when it is empty.
std::string LocalHostName();
// The local IPv4 address the system would use toward the internet, in network byte order;
// 0 when there is none (no route).
uint32_t LocalIPv4();
// The local address of a UDP socket connected to `host` (a dotted IPv4 text) on port 53; no
// datagram is sent. `address` is in network byte order.
bool LocalAddressToward(const std::string& host, uint32_t& address);
// Dotted decimal text of an IPv4 address held in network byte order.
std::string IPv4ToText(uint32_t address);
// The first IPv4 address of the host, most significant byte = first octet; -1 when none.
int32_t ResolveFirstIPv4(const std::string& host);
// Starts the socket layer at program start. Nothing needs loading on Linux.
void StartSocketLayer();

// ---- resolution and addresses ----

// Removes a "::ipv4" or "::ipv6" suffix (while IPv6Support is set) and returns its family,
// else 0 with the host unchanged.
uint8_t SplitFamilySuffix(std::string& host);
// Resolves host and port for the socket type, resolver flags and family (0 = IPv4, then IPv6).
// 0 on success with the first address in `address`; otherwise a non-zero number that
// OSErrorText turns into the reason: the system error number (positive) when the resolver
// failed in a system call, else the resolver's own result code (negative).
int32_t LookupAddress(const std::string& host, uint16_t port, int sockType, int flags,
                      TSockAddr& address, int family);
// Numeric address text of the host; literals come back unchanged; empty when unresolved.
std::string ResolveToAddrText(const std::string& host, int family);
// LookupAddress with port 0 and stream type, after the family suffix.
int32_t ResolveToSockAddr(const std::string& host, TSockAddr& address, int family);
// Numeric text of an address; "UNSPEC" for a family other than IPv4 and IPv6. A scoped
// IPv6 address keeps its zone ("fe80::1%eth1").
std::string SockAddrToText(const TSockAddr& address);

}  // namespace jov
