// Small helpers that many test programs share: whole files, scratch folders, lines, bounded
// polling, free loopback ports, process states from /proc, hex texts and reproducible random
// bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace jovtest {

// The whole file as bytes; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the file with exactly these bytes.
inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The same, then gives the file this mode whatever the umask or its mode before.
inline void WriteFile(const std::string& path, const std::string& bytes,
                      std::filesystem::perms mode) {
    WriteFile(path, bytes);
    std::filesystem::permissions(path, mode);
}

// A scratch folder that is removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "jovtest-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// The lines of a text, without their line breaks.
inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Whether a /proc/net table (tcp, tcp6, udp, udp6) holds a local socket on the port; with
// `mustListen` only a listening one counts.
inline bool ProcNetTableHasPort(const std::string& path, uint16_t port, bool mustListen) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const size_t colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
        if (!mustListen || state == "0A") return true;
    }
    return false;
}

// How long a test waits for an event (a log line, a login, a file, a process's end) by
// default. Generous on purpose: on a machine loaded by other builds an agent may take many
// seconds to start, while a test that passes never waits this long.
inline constexpr int kEventDeadlineMs = 60000;
inline constexpr int kEventDeadlineSeconds = kEventDeadlineMs / 1000;
// The same deadline as the link peer's commands take it.
inline const std::string kEventDeadlineText = std::to_string(kEventDeadlineSeconds);
// The agent's link time limit (the Timeout key) in end-to-end tests: a Python peer on a
// loaded machine can take seconds to answer a login, which a tighter limit would count as a
// refusal.
inline constexpr int kLinkTimeoutMs = 20000;

// Polls `check` until it holds or the time is up.
// Ends a process started in a group of its own, with its children: SIGTERM to the group, a
// bounded wait of `tries` x 10 ms for it to be reaped, then SIGKILL. The pid becomes -1.
inline void StopProcessGroup(pid_t& pid, int tries) {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    bool reaped = false;
    for (int i = 0; i < tries && !reaped; ++i) {
        reaped = ::waitpid(pid, nullptr, WNOHANG) == pid;
        if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reaped) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

template <typename F>
bool WaitFor(F check, int timeoutMs = kEventDeadlineMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!check()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

enum class PeerProto { Tcp, Udp };

namespace detail {

// Binds a loopback socket of this kind to `port` (0: the kernel picks one) and returns the
// port it got, 0 on failure. The socket is closed again.
inline uint16_t BindLoopback(int type, bool ipv6, uint16_t port) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        len = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(port);
        len = sizeof(*a);
    }
    uint16_t got = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        got = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    ::close(fd);
    return got;
}

// The first port of the kernel's automatic (ephemeral) range; 32768 when it cannot be read.
inline unsigned EphemeralRangeStart() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0;
    return (in >> low) ? low : 32768;
}

}  // namespace detail

// A loopback port that was free a moment ago, for TCP and UDP alike; 0 when none could be
// had. It is drawn at random from below the kernel's automatic range: a port the kernel hands
// out itself (every client socket of a busy machine takes one) could be taken again before
// the peer binds it, and a peer such as dnsmasq binds both protocols on its port.
inline uint16_t FreeLoopbackPort(PeerProto proto, bool ipv6 = false) {
    constexpr unsigned kLowest = 20000;
    const unsigned limit = detail::EphemeralRangeStart();
    if (limit > kLowest + 1000) {
        thread_local std::minstd_rand pick(std::random_device{}() ^
                                           static_cast<unsigned>(::getpid()));
        std::uniform_int_distribution<unsigned> port(kLowest, limit - 1);
        for (int i = 0; i < 200; ++i) {
            const auto p = static_cast<uint16_t>(port(pick));
            if (detail::BindLoopback(SOCK_STREAM, ipv6, p) == p &&
                detail::BindLoopback(SOCK_DGRAM, ipv6, p) == p) {
                return p;
            }
        }
    }
    return detail::BindLoopback(proto == PeerProto::Tcp ? SOCK_STREAM : SOCK_DGRAM, ipv6, 0);
}

// State letter of a process from /proc, and its parent when asked; nothing when it is gone.
inline std::optional<char> ProcessState(pid_t pid, pid_t* parent = nullptr) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may hold anything, so the fields are found after the last one.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) return std::nullopt;
    if (parent != nullptr) *parent = std::atoi(stat.c_str() + close + 4);
    return stat[close + 2];
}

// 127.0.0.1 in host order, and the GetHostByName replies for it and for a name that does not
// resolve.
inline constexpr std::uint32_t kLoopbackIPv4 = 0x7F000001;
inline const std::string kLoopbackResolvedReply = "201\n2130706433\n";
inline const std::string kUnresolvedReply = "201\n4294967295\n";

// Hex of bytes, upper case; "-" for the empty text, as the link peer writes it.
inline std::string Hex(std::string_view bytes) {
    if (bytes.empty()) return "-";
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// Bytes of a hex text; "-" stands for none.
inline std::string Unhex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

// A random source that hands out the given bytes in order, so that what is built from random
// bytes becomes reproducible; asking for more than there are throws.
inline std::function<void(std::uint8_t*, std::size_t)> FixedRandom(std::string bytes) {
    auto pos = std::make_shared<std::size_t>(0);
    return [bytes = std::move(bytes), pos](std::uint8_t* dst, std::size_t len) {
        for (std::size_t i = 0; i < len; ++i) {
            dst[i] = static_cast<std::uint8_t>(bytes.at((*pos)++));
        }
    };
}

}  // namespace jovtest
