/*
 * Gathers the agent's small host services: the local host name and outbound IPv4 address, name
 * resolution into a TSockAddr, address and error texts, the desktop session from environment
 * variables, and file tests driven by a wildcard mask. Resolution runs through LookupAddress,
 * which fixes the family from a literal address or tries IPv4 before IPv6, and ResolveOnce, which
 * keeps only the first resolver entry. The "::ipv4" and "::ipv6" host suffixes are honoured only
 * while IPv6Support is set. Mask lookups share FindFirstMatch, which reads one folder and takes
 * the byte-wise smallest matching name.
 */
#include "core/net_helpers.h"

#include <arpa/inet.h>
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

#include "core/text_utils.h"

namespace jov {

// The resolver's codes must not collide with system error numbers: OSErrorText tells them
// apart by sign.
static_assert(EAI_NONAME < 0 && EAI_AGAIN < 0 && EAI_SYSTEM < 0);

// Read by SplitFamilySuffix; while it is false, host suffixes stay in the name and reach the
// resolver as written.
std::atomic<bool> IPv6Support{false};

namespace {

// Closes a descriptor when the scope ends.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Copying is barred so that exactly one guard closes each descriptor.
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool IsIPv4Literal(const std::string& host) {
    in_addr a{};
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

bool IsIPv6Literal(const std::string& host) {
    in6_addr a{};
    return inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

std::string EnvText(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The file-name wildcards of a folder search: "*" any run (also none), "?" one character,
// everything else itself, case-sensitive; the whole name must be used up.
bool WildcardMatch(const std::string& mask, const std::string& name) {
    // On a mismatch the scan returns to the latest '*' and lets it swallow one more character.
    // Example: mask "a*c", name "abcbc": the star first takes "b" and 'c' matches, then the mask
    // runs out while the name has "bc" left, so the star widens to "bcb" and the final 'c' ends
    // both.
    size_t m = 0, n = 0;
    size_t starM = std::string::npos, starN = 0;
    while (n < name.size()) {
        if (m < mask.size() && (mask[m] == '?' || mask[m] == name[n])) {
            ++m;
            ++n;
        } else if (m < mask.size() && mask[m] == '*') {
            starM = m++;
            starN = n;
        } else if (starM != std::string::npos) {
            m = starM + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') ++m;
    // Stars at the mask's end were skipped above as empty runs; any other mask text left over
    // means the name ran out first.
    return m == mask.size();
}

struct MaskEntry {
    std::string Folder;  // as written in the mask, with its trailing separator
    std::string Name;
    // Filled by stat, or by lstat when the link target cannot be read.
    struct stat Info {};
};

// The first entry of the mask's folder that matches the mask's last component, in byte
// order of the names. Both "/" and "\" end the folder part, as the agent's other path
// routines have it.
bool FindFirstMatch(const std::string& mask, MaskEntry& entry) {
    const size_t cut = mask.find_last_of("/\\");
    // Example: mask "logs/app*.txt" gives folder "logs/" and pattern "app*.txt"; a mask with no
    // separator searches the working folder.
    const std::string folder = cut == std::string::npos ? std::string() : mask.substr(0, cut + 1);
    const std::string pattern = cut == std::string::npos ? mask : mask.substr(cut + 1);
    // A mask ending in a separator names no file, so it matches nothing.
    if (pattern.empty()) return false;
    const std::string dirPath = folder.empty() ? std::string(".") : folder;

    DIR* dir = ::opendir(dirPath.c_str());
    if (dir == nullptr) return false;
    std::vector<std::string> names;
    while (dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        if (WildcardMatch(pattern, name)) names.push_back(name);
    }
    ::closedir(dir);
    if (names.empty()) return false;

    // readdir gives no set order, so sorting makes the chosen entry the same on every call.
    std::sort(names.begin(), names.end());
    entry.Folder = folder;
    entry.Name = names.front();
    // The folder keeps its separator, so only the working-folder case needs one added.
    const std::string full = dirPath + (folder.empty() ? "/" : "") + entry.Name;
    // lstat is the fallback so that a link whose target is gone still reports itself instead of
    // failing the lookup.
    if (::stat(full.c_str(), &entry.Info) != 0 && ::lstat(full.c_str(), &entry.Info) != 0) {
        return false;
    }
    return true;
}

int ResolveOnce(const std::string& host, const std::string& service, int sockType, int flags,
                int family, TSockAddr& address) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = sockType;
    // The port always arrives as decimal text, so AI_NUMERICSERV keeps the resolver from treating
    // it as a service name.
    hints.ai_flags = flags | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    // Cleared so that an EAI_SYSTEM failure with a real system error can be told from one where
    // none was set.
    errno = 0;
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        // System errors come back positive and resolver codes negative, the split OSErrorText
        // relies on.
        if (rc == EAI_SYSTEM && errno != 0) return errno;
        return rc;
    }
    // Only the first entry is used; one longer than the storage is reported as EAI_FAIL.
    if (list == nullptr || list->ai_addrlen > sizeof(address.Addr)) {
        if (list) ::freeaddrinfo(list);
        return EAI_FAIL;
    }
    address = TSockAddr{};
    std::memcpy(&address.Addr, list->ai_addr, list->ai_addrlen);
    address.Len = list->ai_addrlen;
    ::freeaddrinfo(list);
    return 0;
}

// GNU and XSI strerror_r differ in their result; both forms end up as a text.
[[maybe_unused]] std::string StrerrorResult(int rc, const char* buf, int error) {
    if (rc == 0) return buf;
    return "Unknown error " + std::to_string(error);
}
[[maybe_unused]] std::string StrerrorResult(const char* text, const char*, int) {
    return text;
}

}  // namespace

// ---- the agent's own host ----

std::string LocalHostName() {
    char buf[256] = {};
    // One byte is held back so the text stays terminated even if the name is cut; an empty or
    // failed name falls back to the loopback text.
    if (::gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == '\0') return "127.0.0.1";
    return buf;
}

uint32_t LocalIPv4() {
    uint32_t address = 0;
    // Zero stands for no route, no socket or a failed lookup of the local end.
    return LocalAddressToward("8.8.8.8", address) ? address : 0;
}

bool LocalAddressToward(const std::string& host, uint32_t& address) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(53);
    if (inet_pton(AF_INET, host.c_str(), &target.sin_addr) != 1) return false;
    // Connecting a UDP socket sends nothing; it only makes the kernel pick a route and local
    // address, which getsockname then reads. The port only completes the target address.
    FdGuard fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
        return false;
    }
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
    // Kept in network byte order, as IPv4ToText expects.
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
    // Unlike LocalAddressToward, the result is in host byte order; -1 reports a failed lookup.
    return static_cast<int32_t>(ntohl(in->sin_addr.s_addr));
}

void StartSocketLayer() {
    // The socket interface is part of the C library on Linux; there is nothing to load.
}

// ---- resolution and addresses ----

uint8_t SplitFamilySuffix(std::string& host) {
    // Example with support on: "db::ipv6" becomes "db" and yields AF_INET6. The suffix is cut
    // wherever it stands, and "::ipv4" is looked for first.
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
    // Literals fix the family, so only a name gets the IPv6 retry below.
    if (family == 0) {
        if (IsIPv4Literal(host)) {
            family = AF_INET;
        } else if (IsIPv6Literal(host)) {
            family = AF_INET6;
        }
    }
    const std::string service = std::to_string(port);
    const int first =
        ResolveOnce(host, service, sockType, flags, family == 0 ? AF_INET : family, address);
    // When both attempts fail, the IPv4 error is the one reported.
    if (first == 0 || family != 0) return first;
    if (ResolveOnce(host, service, sockType, flags, AF_INET6, address) == 0) return 0;
    return first;
}

std::string ResolveToAddrText(const std::string& host, int family) {
    // A literal is returned as written, without the suffix check.
    if (IsIPv4Literal(host) || IsIPv6Literal(host)) return host;
    std::string name = host;
    const uint8_t suffix = SplitFamilySuffix(name);
    if (suffix != 0) family = suffix;
    TSockAddr address;
    // An empty text means the lookup failed.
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
        // "UNSPEC" also covers every family other than IPv4 and IPv6.
        if (inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf)) == nullptr) return "UNSPEC";
        return buf;
    }
    return "UNSPEC";
}

// ---- system ----

int32_t LastOSError() {
    return errno;
}

std::string OSErrorText(int32_t error) {
    // Negative values are resolver codes as ResolveOnce returns them; all others are system error
    // numbers.
    if (error < 0) return ::gai_strerror(error);
    char buf[256] = {};
    return StrerrorResult(::strerror_r(error, buf, sizeof(buf)), buf, error);
}

std::string DesktopSessionName() {
    // A "default" value says nothing about the session, so it counts as unset and the next
    // variable is tried. Example: GDMSESSION=ubuntu and XDG_CURRENT_DESKTOP=ubuntu:GNOME give
    // "ubuntu ubuntu:GNOME"; a desktop equal to the session is dropped.
    std::string s = EnvText("GDMSESSION");
    if (SameTextAscii(s, "default")) s.clear();
    if (s.empty()) {
        s = EnvText("XDG_SESSION_DESKTOP");
        if (SameTextAscii(s, "default")) s.clear();
    }
    std::string d = EnvText("XDG_CURRENT_DESKTOP");
    if (d == s || SameTextAscii(d, "default")) d.clear();
    return Trim(s + " " + d);
}

// ---- files ----

bool IsPlainFile(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
    // Anything stat can reach that is not a directory counts, devices and sockets included; links
    // are followed.
    return !S_ISDIR(st.st_mode);
}

std::string FirstMatchPath(const std::string& mask) {
    MaskEntry entry;
    // A directory match gives an empty path, while FirstMatchSize below still reports a size for
    // one.
    if (!FindFirstMatch(mask, entry) || S_ISDIR(entry.Info.st_mode)) return std::string();
    return entry.Folder + entry.Name;
}

int64_t FileModTime(const std::string& path) {
    struct stat st {};
    // Seconds since the epoch; zero for an empty path or a failed stat.
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_mtime);
}

int64_t FirstMatchSize(const std::string& mask) {
    MaskEntry entry;
    // Zero means no match as well as an empty file.
    if (!FindFirstMatch(mask, entry)) return 0;
    return static_cast<int64_t>(entry.Info.st_size);
}

}  // namespace jov
