// Real and scripted service peers for the protocol probes, started by a test and stopped by
// pid: dnsmasq as a name server on loopback, dnsmasq as a DHCP server in a network
// namespace reached over a veth pair, dcmtk's storescp and dcmqrscp, and the scripted
// peers of tests/peers/probe_peer.py. Start functions give false with the reason in
// Error(); a test whose peer cannot start fails with that reason.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace jovtest {

// A child process with its standard output in a pipe (standard error goes to a file, or
// with it); ended by SIGTERM, then SIGKILL, and reaped with the object.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { Stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Start(const std::vector<std::string>& args, const std::string& stderrFile = "") {
        Stop();
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(out[1], 1);
            if (!stderrFile.empty()) {
                const int fd = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                ::dup2(fd, 2);
            } else {
                ::dup2(out[1], 2);
            }
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            std::vector<std::string> copy = args;
            std::vector<char*> argv;
            for (auto& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
        return pid_ > 0;
    }

    pid_t Pid() const { return pid_; }
    bool Running() {
        if (pid_ <= 0) return false;
        if (::waitpid(pid_, &status_, WNOHANG) == 0) return true;
        pid_ = -1;
        return false;
    }

    // The next line of its output within the limit; false at its end or on time-out.
    bool ReadLine(std::string& line, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || out_ < 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Everything it printed until it ended (bounded).
    std::string ReadAll(int timeoutMs) {
        std::string line, all;
        while (ReadLine(line, timeoutMs)) all += line + "\n";
        return all + buffer_;
    }

    void Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            const bool ended = WaitFor([&] { return ::waitpid(pid_, &status_, WNOHANG) == pid_; }, 3000);
            if (!ended) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status_, 0);
            }
            pid_ = -1;
        }
        if (out_ >= 0) {
            ::close(out_);
            out_ = -1;
        }
        buffer_.clear();
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = 0;
    std::string buffer_;
};

// True once something accepts TCP connections on the loopback port (bounded).
inline bool WaitTcpListening(uint16_t port, int timeoutMs = 10000, const char* host = "127.0.0.1") {
    return WaitFor(
        [&] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            ::inet_pton(AF_INET, host, &a.sin_addr);
            const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return ok;
        },
        timeoutMs);
}

// A scripted peer of tests/peers/probe_peer.py on a loopback port it chose.
class ScriptPeer {
public:
    bool Start(const std::string& mode) {
        if (!child_.Start({"/usr/bin/python3", std::string(JOV_PEER_DIR) + "/probe_peer.py", mode})) {
            error_ = "cannot start probe_peer.py";
            return false;
        }
        std::string line;
        if (!child_.ReadLine(line, 20000) || line.rfind("PORT ", 0) != 0) {
            error_ = "probe_peer.py " + mode + " did not start: " + line;
            return false;
        }
        port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
        return true;
    }
    uint16_t Port() const { return port_; }
    const std::string& Error() const { return error_; }

private:
    ChildProcess child_;
    uint16_t port_ = 0;
    std::string error_;
};

// dnsmasq answering DNS on a free loopback port over UDP and TCP from its host records
// only ("name,address" each); every other name under .test is unknown (NXDOMAIN).
class DnsmasqDns {
public:
    bool Start(const std::vector<std::string>& hostRecords) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const uint16_t port = FreeLoopbackPort(PeerProto::Tcp);
            std::vector<std::string> args{"/usr/sbin/dnsmasq", "--keep-in-foreground",
                                          "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                          "--no-poll", "--listen-address=127.0.0.1",
                                          "--bind-interfaces", "--port=" + std::to_string(port),
                                          "--local=/test/", "--pid-file=", "--user=root",
                                          "--log-facility=" + log_.File("dnsmasq.log")};
            for (const auto& r : hostRecords) args.push_back("--host-record=" + r);
            if (!child_.Start(args, log_.File("stderr.txt"))) continue;
            if (WaitTcpListening(port, 5000)) {
                port_ = port;
                return true;
            }
            child_.Stop();
        }
        error_ = "dnsmasq did not start: " + ReadFile(log_.File("stderr.txt"));
        return false;
    }
    uint16_t Port() const { return port_; }
    const std::string& Error() const { return error_; }

private:
    TempDir log_;
    ChildProcess child_;
    uint16_t port_ = 0;
    std::string error_;
};

// Runs a shell command; true when it exits with 0. Its output goes to `output`.
inline bool Shell(const std::string& command, std::string* output = nullptr) {
    TempDir dir;
    const std::string file = dir.File("out.txt");
    const int status = std::system((command + " >" + file + " 2>&1").c_str());
    if (output) *output = ReadFile(file);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The calling thread in another network namespace while the object lives; what it starts
// meanwhile (children, sockets) stays there.
class ScopedNetns {
public:
    explicit ScopedNetns(const std::string& name) {
        saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        ok_ = saved_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
    }
    ~ScopedNetns() {
        if (ok_) ::setns(saved_, CLONE_NEWNET);
        if (saved_ >= 0) ::close(saved_);
    }
    ScopedNetns(const ScopedNetns&) = delete;
    ScopedNetns& operator=(const ScopedNetns&) = delete;
    bool Ok() const { return ok_; }

private:
    int saved_ = -1;
    bool ok_ = false;
};

// Two network namespaces joined by a veth pair: the server side 10.77.0.1/24 with dnsmasq
// leasing 10.77.0.50 to 10.77.0.99, the client side 10.77.0.2/24 with a default route to the
// server and the client MAC the DHCP probe sends, so that unicast answers reach it.
class DhcpNetns {
public:
    static constexpr const char* kServer = "10.77.0.1";
    static constexpr const char* kClient = "10.77.0.2";

    ~DhcpNetns() {
        dnsmasq_.Stop();
        if (!server_.empty()) Shell("ip netns del " + server_);
        if (!client_.empty()) Shell("ip netns del " + client_);
    }

    // `clientAddresses` are further addresses of the client side (where a unicast answer to
    // a requested address arrives).
    bool Start(const std::vector<std::string>& clientAddresses = {}) {
        static std::atomic<int> counter{0};
        const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
        const std::string server = "jovds-" + tag, client = "jovdc-" + tag;
        std::string out;
        if (!Shell("ip netns add " + server, &out)) return Fail("ip netns add: " + out);
        server_ = server;
        if (!Shell("ip netns add " + client, &out)) return Fail("ip netns add: " + out);
        client_ = client;
        const std::vector<std::string> steps = {
            "ip link add jv0 netns " + server + " type veth peer name jv0 netns " + client,
            "ip -n " + server + " link set lo up",
            "ip -n " + server + " addr add 10.77.0.1/24 dev jv0",
            "ip -n " + server + " link set jv0 up",
            "ip -n " + client + " link set lo up",
            "ip -n " + client + " link set jv0 address 00:0c:6e:8c:d4:61",
            "ip -n " + client + " addr add 10.77.0.2/24 dev jv0",
            "ip -n " + client + " link set jv0 up",
            "ip -n " + client + " route add default via 10.77.0.1",
        };
        for (const auto& step : steps) {
            if (!Shell(step, &out)) return Fail(step + ": " + out);
        }
        for (const auto& a : clientAddresses) {
            if (!Shell("ip -n " + client + " addr add " + a + "/32 dev jv0", &out)) {
                return Fail("client address " + a + ": " + out);
            }
        }
        const std::vector<std::string> args{
            "/usr/sbin/ip", "netns", "exec", server, "/usr/sbin/dnsmasq", "--keep-in-foreground",
            "--conf-file=/dev/null", "--port=0", "--interface=jv0", "--bind-interfaces",
            "--dhcp-range=10.77.0.50,10.77.0.99,255.255.255.0,1h", "--dhcp-authoritative",
            "--dhcp-leasefile=" + dir_.File("leases"), "--pid-file=", "--user=root",
            "--log-dhcp", "--log-facility=" + LogPath()};
        if (!dnsmasq_.Start(args, dir_.File("stderr.txt"))) return Fail("cannot start dnsmasq");
        // dnsmasq logs its DHCP range once it serves.
        if (!WaitFor([&] { return ReadFile(LogPath()).find("DHCP, IP range") != std::string::npos; },
                     10000)) {
            return Fail("dnsmasq did not start: " + ReadFile(dir_.File("stderr.txt")) +
                        ReadFile(LogPath()));
        }
        return true;
    }

    const std::string& ServerNs() const { return server_; }
    const std::string& ClientNs() const { return client_; }
    const std::string& Error() const { return error_; }
    std::string LogPath() const { return dir_.File("dnsmasq.log"); }
    std::string Log() const { return ReadFile(LogPath()); }
    std::string Leases() const { return ReadFile(dir_.File("leases")); }

private:
    bool Fail(const std::string& why) {
        error_ = why;
        return false;
    }

    TempDir dir_;
    ChildProcess dnsmasq_;
    std::string server_, client_, error_;
};

}  // namespace jovtest
