// Network namespaces that a test creates and always deletes, named uniquely per test run,
// and a scope that moves the calling thread into one (children forked from that thread
// start there too). Needs root.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace jovtest {

// Runs a command through /bin/sh; its exit status (-1 when it could not run).
inline int ShellStatus(const std::string& command) {
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Output of a command through /bin/sh.
inline std::string ShellOutput(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

class NetNamespace {
public:
    // A fresh namespace with its loopback up. Throws when it cannot be made.
    explicit NetNamespace(const std::string& tag) {
        static std::atomic<int> counter{0};
        name_ = "jovt-" + tag + "-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter++);
        if (ShellStatus("ip netns add " + name_ + " 2>/dev/null") != 0) {
            throw std::runtime_error("cannot create network namespace " + name_ +
                                     " (root needed)");
        }
        Must("ip link set lo up");
    }
    ~NetNamespace() { ShellStatus("ip netns del " + name_ + " >/dev/null 2>&1"); }
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    const std::string& Name() const { return name_; }
    std::string Path() const { return "/run/netns/" + name_; }

    // Runs a shell command inside the namespace; its exit status.
    int Run(const std::string& command) const {
        return ShellStatus("ip netns exec " + name_ + " /bin/sh -c '" + command + "' >/dev/null 2>&1");
    }
    std::string Output(const std::string& command) const {
        return ShellOutput("ip netns exec " + name_ + " /bin/sh -c '" + command + "' 2>&1");
    }
    // As Run; throws when the command fails.
    void Must(const std::string& command) const {
        if (Run(command) != 0) {
            throw std::runtime_error("in " + name_ + ": " + command + " failed");
        }
    }

private:
    std::string name_;
};

// Moves the calling thread into the namespace until the scope ends.
class NetnsScope {
public:
    explicit NetnsScope(const NetNamespace& ns) {
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(ns.Path().c_str(), O_RDONLY | O_CLOEXEC);
        const bool ok = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
        if (!ok) {
            if (home_ >= 0) ::close(home_);
            throw std::runtime_error("cannot enter network namespace " + ns.Name());
        }
    }
    ~NetnsScope() {
        ::setns(home_, CLONE_NEWNET);
        ::close(home_);
    }
    NetnsScope(const NetnsScope&) = delete;
    NetnsScope& operator=(const NetnsScope&) = delete;

private:
    int home_ = -1;
};

// Three namespaces in a row, client - router - target, joined by veth pairs, with
// forwarding on in the router and ICMP error rate limits off there, IPv4 and IPv6:
//   client 10.77.1.2 / fd77:1::2  --  10.77.1.1 / fd77:1::1  router
//   router 10.77.2.1 / fd77:2::1  --  10.77.2.2 / fd77:2::2  target
// The router also has an unreachable route (10.77.9.0/24, fd77:9::/64) and a prohibited
// one (10.77.8.0/24, fd77:8::/64). Its IPv4 errors for those routes are rate limited by a
// host-wide setting that a test must not change: a burst of 5 per sender, then 1 a second,
// from a budget that every time-exceeded message to the sender empties. So the client
// reaches each of them from an address of its own (10.77.1.9 and 10.77.1.8), apart from the
// time-exceeded messages of its traces.
struct RouterChain {
    NetNamespace Client{"c"}, Router{"r"}, Target{"t"};

    static constexpr const char* kRouterNear4 = "10.77.1.1";
    static constexpr const char* kTarget4 = "10.77.2.2";
    static constexpr const char* kRouterNear6 = "fd77:1::1";
    static constexpr const char* kTarget6 = "fd77:2::2";
    static constexpr const char* kUnreachable4 = "10.77.9.1";
    static constexpr const char* kProhibited4 = "10.77.8.1";
    static constexpr const char* kUnreachable6 = "fd77:9::1";
    static constexpr const char* kProhibited6 = "fd77:8::1";

    RouterChain() {
        // Link-local addresses would otherwise wait for duplicate detection, and the first
        // IPv6 packets with them.
        for (const NetNamespace* ns : {&Client, &Router, &Target}) {
            ns->Must("sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0");
        }
        Client.Must("ip link add v0 type veth peer name v1 netns " + Router.Name());
        Target.Must("ip link add v0 type veth peer name v2 netns " + Router.Name());
        Client.Must(
            "ip link set v0 up && ip addr add 10.77.1.2/24 dev v0 && "
            "ip -6 addr add fd77:1::2/64 dev v0 nodad && "
            "ip route add default via 10.77.1.1 && ip -6 route add default via fd77:1::1 && "
            "ip addr add 10.77.1.9/24 dev v0 && ip addr add 10.77.1.8/24 dev v0 && "
            "ip route add 10.77.9.0/24 via 10.77.1.1 src 10.77.1.9 && "
            "ip route add 10.77.8.0/24 via 10.77.1.1 src 10.77.1.8");
        Target.Must(
            "ip link set v0 up && ip addr add 10.77.2.2/24 dev v0 && "
            "ip -6 addr add fd77:2::2/64 dev v0 nodad && "
            "ip route add default via 10.77.2.1 && ip -6 route add default via fd77:2::1");
        Router.Must(
            "ip link set v1 up && ip link set v2 up && "
            "ip addr add 10.77.1.1/24 dev v1 && ip -6 addr add fd77:1::1/64 dev v1 nodad && "
            "ip addr add 10.77.2.1/24 dev v2 && ip -6 addr add fd77:2::1/64 dev v2 nodad && "
            "sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 "
            "net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0 && "
            "ip route add unreachable 10.77.9.0/24 && ip route add prohibit 10.77.8.0/24 && "
            "ip -6 route add unreachable fd77:9::/64 && ip -6 route add prohibit fd77:8::/64");
        Target.Must("sysctl -qw net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0");
    }

    // The router-target link carries at most `mtu` bytes; the client's own link stays at
    // 1500, so the client learns it only from the router.
    void NarrowTargetLink(int mtu) const {
        Router.Must("ip link set v2 mtu " + std::to_string(mtu));
        Target.Must("ip link set v0 mtu " + std::to_string(mtu));
    }

    // The router's link-local address on the client's link, with the client's zone
    // ("fe80::...%v0").
    std::string RouterLinkLocal() const {
        const std::string out = Router.Output("ip -6 -o addr show dev v1 scope link");
        const size_t at = out.find("fe80::");
        if (at == std::string::npos) throw std::runtime_error("no link-local address: " + out);
        return out.substr(at, out.find('/', at) - at) + "%v0";
    }
};

}  // namespace jovtest
