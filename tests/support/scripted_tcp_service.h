// A TCP service on a loopback address that plays a script, as a mail server with a full queue
// does: it sends its greeting on each connection (in segments apart, if the script says so),
// answers the first lines the client sends, one reply each, and then hangs, reading what comes
// and sending nothing, until the client closes. It counts the connections it holds at once,
// alone or together with other services that share its tally.
//
//   ScriptedTcpService smtp(40, {{"220 mail ready\r\n"}, {"250 hello\r\n"}});  // hangs at the 2nd line
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace jovtest {

// Connections held open, and the most at once.
struct ConnectionTally {
    std::atomic<int> Held{0};
    std::atomic<int> Peak{0};
    void Opened() {
        const int now = Held.fetch_add(1) + 1;
        for (int peak = Peak.load(); now > peak && !Peak.compare_exchange_weak(peak, now);) {
        }
    }
    void Closed() { Held.fetch_sub(1); }
};

class ScriptedTcpService {
public:
    // script[0]: the segments sent on accept; script[i]: the segments answering the i-th line.
    // tally: shared with other services, or null for one of its own.
    ScriptedTcpService(int lastOctet, std::vector<std::vector<std::string>> script,
                       ConnectionTally* tally = nullptr)
        : script_(std::move(script)), tally_(tally != nullptr ? tally : &ownTally_) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7F000000u + static_cast<uint32_t>(lastOctet));
        bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                 ::listen(listener_, 1024) == 0;
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedTcpService() {
        stop_.store(true);
        thread_.join();
        for (const Conn& c : conns_) {
            ::close(c.Fd);
            tally_->Closed();
        }
        ::close(listener_);
    }
    ScriptedTcpService(const ScriptedTcpService&) = delete;
    ScriptedTcpService& operator=(const ScriptedTcpService&) = delete;

    bool Bound() const { return bound_; }
    uint16_t PortNumber() const { return port_; }
    std::string Port() const { return std::to_string(port_); }
    // The most connections held open at once so far (by all services of the tally).
    int Peak() const { return tally_->Peak.load(); }

private:
    using Clock = std::chrono::steady_clock;
    // Segments of one reply go out this far apart, so the client reads them one by one.
    static constexpr std::chrono::milliseconds kSegmentGap{30};

    struct Conn {
        int Fd = -1;
        size_t Next = 1;  // the script entry that answers the next line
        std::string Line;
        std::deque<std::pair<Clock::time_point, std::string>> Out;
    };

    void Queue(Conn& c, size_t entry) {
        if (entry >= script_.size()) return;
        auto at = Clock::now();
        for (const std::string& segment : script_[entry]) {
            c.Out.emplace_back(at, segment);
            at += kSegmentGap;
        }
    }

    void Run() {
        while (!stop_.load()) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (const Conn& c : conns_) fds.push_back({c.Fd, POLLIN, 0});
            ::poll(fds.data(), fds.size(), 10);
            const auto now = Clock::now();
            std::vector<Conn> next;
            for (size_t i = 0; i < conns_.size(); ++i) {
                Conn& c = conns_[i];
                bool open = true;
                if (fds[i + 1].revents != 0) {
                    char buf[512];
                    const ssize_t n = ::recv(c.Fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (n <= 0) {
                        open = false;
                    } else {
                        c.Line.append(buf, static_cast<size_t>(n));
                        for (size_t lf; (lf = c.Line.find('\n')) != std::string::npos;) {
                            c.Line.erase(0, lf + 1);
                            Queue(c, c.Next++);
                        }
                    }
                }
                while (open && !c.Out.empty() && c.Out.front().first <= now) {
                    ::send(c.Fd, c.Out.front().second.data(), c.Out.front().second.size(),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
                    c.Out.pop_front();
                }
                if (open) {
                    next.push_back(std::move(c));
                } else {
                    ::close(c.Fd);
                    tally_->Closed();
                }
            }
            conns_ = std::move(next);
            if (fds[0].revents & POLLIN) {
                for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                    const int one = 1;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    tally_->Opened();
                    Conn c;
                    c.Fd = fd;
                    Queue(c, 0);
                    conns_.push_back(std::move(c));
                }
            }
        }
    }

    std::vector<std::vector<std::string>> script_;
    int listener_ = -1;
    bool bound_ = false;
    uint16_t port_ = 0;
    std::vector<Conn> conns_;
    ConnectionTally ownTally_;
    ConnectionTally* tally_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace jovtest
