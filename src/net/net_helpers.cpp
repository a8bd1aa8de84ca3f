/*
 * Resolves host names and formats socket addresses for both IP families, and finds the local
 * host's name and outgoing IPv4 address. LookupAddress does the work: it lets a literal or the
 * caller pick the family, tries IPv4 and then IPv6 for names, and returns 0 or an error number
 * whose sign tells a system error from a resolver code. ResolveToAddrText and ResolveToSockAddr
 * first strip an "::ipv4" or "::ipv6" suffix through SplitFamilySuffix, which acts only while the
 * shared IPv6Support flag is set.
 */
#include "net/net_helpers.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/text_utils.h"

namespace jov {

// The resolver's codes must not collide with system error numbers: OSErrorText tells them
// apart by sign.
static_assert(EAI_NONAME < 0 && EAI_AGAIN < 0 && EAI_SYSTEM < 0);

std::atomic<bool> IPv6Support{false};

namespace {

// Closes a descriptor when the scope ends.
class FdGuard {
public:
    // A negative descriptor, such as a failed socket() result, is held but never closed, so the
    // guard can wrap the call before its result is checked.
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// inet_pton returns 1 only for a complete numeric address of that family; a name gives 0.
bool IsIPv4Literal(const std::string& host) {
    in_addr a{};
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

bool IsIPv6Literal(const std::string& host) {
    in6_addr a{};
    return inet_pton(AF_INET6, host.c_str(), &a) == 1;
}


// AI_NUMERICSERV is added because the service is a decimal port text built by LookupAddress, so no
// service-name lookup is done.
int ResolveOnce(const std::string& host, const std::string& service, int sockType, int flags,
                int family, TSockAddr& address) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = sockType;
    hints.ai_flags = flags | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    // errno is cleared so that an EAI_SYSTEM without errno set falls back to the negative resolver
    // code.
    errno = 0;
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        if (rc == EAI_SYSTEM && errno != 0) return errno;
        return rc;
    }
    // Only the first result is used; an empty list, or a first address larger than
    // sockaddr_storage, counts as EAI_FAIL, and the list is freed on every path.
    if (list == nullptr || list->ai_addrlen > sizeof(address.Addr)) {
        if (list) ::freeaddrinfo(list);
        return EAI_FAIL;
    }
    // Zeroing first leaves every byte past ai_addrlen at zero.
    address = TSockAddr{};
    std::memcpy(&address.Addr, list->ai_addr, list->ai_addrlen);
    address.Len = list->ai_addrlen;
    ::freeaddrinfo(list);
    return 0;
}


}  // namespace

// ---- the agent's own host ----

std::string LocalHostName() {
    char buf[256] = {};
    // One byte is held back so the zeroed buffer still ends in NUL when a long name is cut; a
    // failed call or an empty name gives the loopback text.
    if (::gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == '\0') return "127.0.0.1";
    return buf;
}

uint32_t LocalIPv4() {
    uint32_t address = 0;
    return LocalAddressToward("8.8.8.8", address) ? address : 0;
}

bool LocalAddressToward(const std::string& host, uint32_t& address) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(53);
    if (inet_pton(AF_INET, host.c_str(), &target.sin_addr) != 1) return false;
    // Connecting a UDP socket sends no packet; it only makes the kernel choose the route and local
    // address that getsockname reads back.
    FdGuard fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
        return false;
    }
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
    // s_addr stays in network byte order, the form IPv4ToText reads.
    address = local.sin_addr.s_addr;
    return true;
}

std::string IPv4ToText(uint32_t address) {
    const auto* b = reinterpret_cast<const unsigned char*>(&address);
    std::string out;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) out += '.';
        out += std::to_string(b[i]);
    }
    return out;
}

int32_t ResolveFirstIPv4(const std::string& host) {
    TSockAddr address;
    if (LookupAddress(host, 0, SOCK_STREAM, 0, address, AF_INET) != 0) return -1;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address.Addr);
    return static_cast<int32_t>(ntohl(in->sin_addr.s_addr));
}

void StartSocketLayer() {
    // The socket interface is part of the C library on Linux; there is nothing to load.
}

// ---- resolution and addresses ----

uint8_t SplitFamilySuffix(std::string& host) {
    // The suffix is searched for anywhere in the text, "::ipv4" first, and its six characters are
    // erased: "db::ipv6" becomes "db" with AF_INET6.
    if (!IPv6Support.load()) return 0;
    size_t at = host.find("::ipv4");
    if (at != std::string::npos) {
        host.erase(at, 6);
        return AF_INET;
    }
    at = host.find("::ipv6");
    if (at != std::string::npos) {
        host.erase(at, 6);
        return AF_INET6;
    }
    return 0;
}

int32_t LookupAddress(const std::string& host, uint16_t port, int sockType, int flags,
                      TSockAddr& address, int family) {
    // A name with an embedded NUL would be cut short by the resolver: it names nothing.
    if (host.find('\0') != std::string::npos) return EAI_NONAME;
    // Only a caller without a family lets a literal choose one, so an IPv6 literal gets a single
    // IPv6 try.
    if (family == 0) {
        if (IsIPv4Literal(host)) {
            family = AF_INET;
        } else if (IsIPv6Literal(host)) {
            family = AF_INET6;
        }
    }
    const std::string service = std::to_string(port);
    // Family 0 here means a name: IPv4 is tried first and IPv6 only if that fails; when both fail,
    // the IPv4 error is returned. A literal or a given family gets exactly one try.
    const int first =
        ResolveOnce(host, service, sockType, flags, family == 0 ? AF_INET : family, address);
    if (first == 0 || family != 0) return first;
    if (ResolveOnce(host, service, sockType, flags, AF_INET6, address) == 0) return 0;
    return first;
}

std::string ResolveToAddrText(const std::string& host, int family) {
    // Literals return before suffix handling, so their text comes back exactly as written.
    if (IsIPv4Literal(host) || IsIPv6Literal(host)) return host;
    std::string name = host;
    const uint8_t suffix = SplitFamilySuffix(name);
    // A suffix overrides the family the caller passed.
    if (suffix != 0) family = suffix;
    TSockAddr address;
    if (LookupAddress(name, 0, SOCK_STREAM, 0, address, family) != 0) return std::string();
    return SockAddrToText(address);
}

int32_t ResolveToSockAddr(const std::string& host, TSockAddr& address, int family) {
    std::string name = host;
    const uint8_t suffix = SplitFamilySuffix(name);
    if (suffix != 0) family = suffix;
    return LookupAddress(name, 0, SOCK_STREAM, 0, address, family);
}

std::string SockAddrToText(const TSockAddr& address) {
    if (address.Family() == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address.Addr);
        return IPv4ToText(in->sin_addr.s_addr);
    }
    if (address.Family() == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.Addr);
        char buf[INET6_ADDRSTRLEN] = {};
        // "UNSPEC" also stands for a conversion that failed.
        if (inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf)) == nullptr) return "UNSPEC";
        // A link-local address means nothing without its link: the zone stays, as the
        // interface's name (or its number when it has none now), so that the text resolves
        // back to the same address.
        std::string text = buf;
        if (in6->sin6_scope_id != 0) {
            char name[IF_NAMESIZE] = {};
            text += '%';
            text += if_indextoname(in6->sin6_scope_id, name) != nullptr
                        ? std::string(name)
                        : std::to_string(in6->sin6_scope_id);
        }
        return text;
    }
    return "UNSPEC";
}

}  // namespace jov
