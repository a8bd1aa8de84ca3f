// Test peers run by socat on a free loopback port.
//
//   SocatPeer echo;
//   ASSERT_TRUE(echo.Start(SocatPeer::TcpListen(), "PIPE")) << echo.Error();
//   ... connect to 127.0.0.1 : echo.Port() ...
//
// The listening address holds "{port}" where the chosen port goes. Start returns once socat
// listens (seen in /proc/net), within a few seconds at most; the destructor ends socat and
// everything it started (its own process group) and reaps it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace jov::test_support {

using jovtest::FreeLoopbackPort;
using jovtest::PeerProto;
using jovtest::ReadFile;

class SocatPeer {
public:
    SocatPeer() = default;
    ~SocatPeer() { Stop(); }
    SocatPeer(const SocatPeer&) = delete;
    SocatPeer& operator=(const SocatPeer&) = delete;

    // Listening addresses for the common cases.
    static std::string TcpListen(bool ipv6 = false) {
        return ipv6 ? "TCP6-LISTEN:{port},bind=[::1],reuseaddr,fork"
                    : "TCP4-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork";
    }
    static std::string UdpRecvFrom(bool ipv6 = false) {
        return ipv6 ? "UDP6-RECVFROM:{port},bind=[::1],fork"
                    : "UDP4-RECVFROM:{port},bind=127.0.0.1,fork";
    }
    static std::string UdpRecv(bool ipv6 = false) {
        return ipv6 ? "UDP6-RECV:{port},bind=[::1]" : "UDP4-RECV:{port},bind=127.0.0.1";
    }

    // Starts `socat [options] listenSpec peerSpec`. listenSpec begins with its protocol and
    // family (TCP4-, TCP6-, UDP4-, UDP6-; plain TCP- and UDP- count as IPv4), which decide
    // how the port is chosen and watched. A few ports are tried in case one is taken
    // meanwhile.
    bool Start(const std::string& listenSpec, const std::string& peerSpec,
               std::vector<std::string> options = {}) {
        Stop();
        const bool ipv6 = listenSpec.rfind("TCP6", 0) == 0 || listenSpec.rfind("UDP6", 0) == 0;
        const PeerProto proto = listenSpec.rfind("UDP", 0) == 0 ? PeerProto::Udp : PeerProto::Tcp;
        for (int attempt = 0; attempt < 5; ++attempt) {
            const uint16_t port = FreeLoopbackPort(proto, ipv6);
            if (port == 0) {
                error_ = "no free loopback port";
                return false;
            }
            std::string spec = listenSpec;
            const size_t at = spec.find("{port}");
            if (at != std::string::npos) spec.replace(at, 6, std::to_string(port));
            if (Spawn(spec, peerSpec, options) && WaitListening(proto, ipv6, port)) {
                port_ = port;
                return true;
            }
            Stop();
        }
        return false;
    }

    uint16_t Port() const { return port_; }
    const std::string& Error() const { return error_; }

    // Ends socat and its children, then reaps socat; bounded.
    void Stop() {
        jovtest::StopProcessGroup(pid_, 200);
        if (!logPath_.empty()) {
            std::remove(logPath_.c_str());
            logPath_.clear();
        }
        port_ = 0;
    }

private:
    bool Spawn(const std::string& listen, const std::string& peer,
               const std::vector<std::string>& options) {
        char logTemplate[] = "/tmp/jov_socat_XXXXXX";
        const int logFd = ::mkstemp(logTemplate);
        if (logFd < 0) {
            error_ = "cannot create the socat log file";
            return false;
        }
        ::close(logFd);
        logPath_ = logTemplate;

        std::vector<std::string> args = {"socat"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(listen);
        args.push_back(peer);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, logPath_.c_str(), O_WRONLY | O_TRUNC, 0);
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        pid_t pid = -1;
        const int rc = ::posix_spawnp(&pid, "socat", &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            error_ = "cannot start socat";
            return false;
        }
        pid_ = pid;
        return true;
    }

    // Polls /proc/net for the port for at most 5 s; fails at once when socat has ended.
    bool WaitListening(PeerProto proto, bool ipv6, uint16_t port) {
        const std::string table = std::string("/proc/net/") +
                                  (proto == PeerProto::Tcp ? "tcp" : "udp") + (ipv6 ? "6" : "");
        for (int i = 0; i < 500; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                error_ = "socat ended: " + ReadLog();
                return false;
            }
            if (jovtest::ProcNetTableHasPort(table, port, proto == PeerProto::Tcp)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        error_ = "socat did not listen within 5 s: " + ReadLog();
        return false;
    }

    std::string ReadLog() const { return ReadFile(logPath_); }

    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string logPath_;
    std::string error_;
};

}  // namespace jov::test_support
