#include "probes/dhcp_client_port.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include "net/request_deadline.h"
#include "net/sync_socket.h"
#include "probes/probe_socket.h"

namespace jov {

namespace {

constexpr size_t kReceiveSize = 8192;
constexpr size_t kChaddrAt = 28;
// A check's own answers wait apart from everything else, so that no flood of other
// datagrams can push them out; a server that repeats its answer more often than this is
// flooding, and the surplus is dropped rather than held.
constexpr size_t kOwnAnswerLimit = 8;

std::atomic<uint64_t> gWakeUps{0};

uint32_t ReadXid(std::string_view packet) {
    uint32_t value = 0;
    for (size_t i = 4; i < 8; ++i) value = (value << 8) | static_cast<uint8_t>(packet[i]);
    return value;
}

// A socket belongs to the network namespace of the thread that made it: a check running in
// another namespace needs a port of its own there.
uint64_t CurrentNetns() {
    struct stat st {};
    return ::stat("/proc/thread-self/ns/net", &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

}  // namespace

bool IsOwnDhcpAnswer(std::string_view packet, const TDhcpWaiterKey& waiter) {
    return packet.size() >= kChaddrAt + 6 && ReadXid(packet) == waiter.Xid &&
           std::memcmp(packet.data() + kChaddrAt, waiter.Mac.data(), 6) == 0;
}

std::vector<size_t> RouteDhcpDatagram(std::string_view packet, const sockaddr_storage& from,
                                      const std::vector<TDhcpWaiterKey>& waiters) {
    if (packet.size() >= kChaddrAt + 6) {
        for (size_t i = 0; i < waiters.size(); ++i) {
            if (IsOwnDhcpAnswer(packet, waiters[i])) return {i};
        }
    }
    std::vector<size_t> askedTheSender;
    for (size_t i = 0; i < waiters.size(); ++i) {
        if (SameSockAddr(from, waiters[i].Server)) askedTheSender.push_back(i);
    }
    return askedTheSender;
}

class TDhcpClientPort {
public:
    TDhcpClientPort() = default;
    ~TDhcpClientPort() { Close(); }
    TDhcpClientPort(const TDhcpClientPort&) = delete;
    TDhcpClientPort& operator=(const TDhcpClientPort&) = delete;

    // Binds the port and starts the reader: 0, or the failed step with errno set.
    int32_t Open(uint16_t localPort) {
        Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (Fd < 0) return kSockCreateError;
        const int on = 1;
        ::setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(localPort);
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(Fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            return kSockBindError;
        }
        Wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (Wake < 0) return kSockCreateError;
        try {
            Reader = std::thread([this] { Read(); });
        } catch (const std::system_error& e) {
            errno = e.code().value();
            return kSockCreateError;
        }
        return 0;
    }

    void Close() {
        if (Reader.joinable()) {
            const uint64_t one = 1;
            while (::write(Wake, &one, sizeof one) < 0 && errno == EINTR) {
            }
            Reader.join();
        }
        if (Wake >= 0) ::close(Wake);
        if (Fd >= 0) ::close(Fd);
        Wake = Fd = -1;
    }

    // Under Lock: a check's place, registered and left; Keys stays in step with Waiters, so
    // that routing a datagram copies nothing.
    void Add(TDhcpPortLease::TWaiter& waiter) {
        Waiters.push_back(&waiter);
        Keys.push_back(waiter.Key);
    }
    void Remove(const TDhcpPortLease::TWaiter& waiter) {
        const auto at = std::find(Waiters.begin(), Waiters.end(), &waiter);
        if (at == Waiters.end()) return;
        Keys.erase(Keys.begin() + (at - Waiters.begin()));
        Waiters.erase(at);
    }

    int Fd = -1;
    std::mutex Lock;  // the waiters and their inboxes
    std::vector<TDhcpPortLease::TWaiter*> Waiters;
    std::vector<TDhcpWaiterKey> Keys;
    int Users = 0;    // under the registry's lock

private:
    void Read() {
        std::string buffer(kReceiveSize, '\0');
        for (;;) {
            pollfd fds[2] = {{Fd, POLLIN, 0}, {Wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                Fail(errno);
                return;
            }
            if (fds[1].revents != 0) return;
            if (fds[0].revents == 0) continue;
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n = ::recvfrom(Fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Fail(errno);
                continue;
            }
            Deliver(std::string_view(buffer.data(), static_cast<size_t>(n)), from);
        }
    }

    void Deliver(std::string_view packet, const sockaddr_storage& from) {
        const auto now = std::chrono::steady_clock::now();
        const std::lock_guard<std::mutex> guard(Lock);
        for (const size_t i : RouteDhcpDatagram(packet, from, Keys)) {
            auto& waiter = *Waiters[i];
            if (IsOwnDhcpAnswer(packet, waiter.Key)) {
                if (waiter.Own.size() >= kOwnAnswerLimit) continue;
                waiter.Own.push_back(TDhcpDatagram{std::string(packet), from, 0});
            } else {
                // For another transaction only the fact counts (its server answered something
                // else): one such datagram not yet taken says it, and while the check has
                // been told and is quiet, later ones only keep its wait going.
                waiter.LastOther = now;
                if (waiter.Other || (waiter.OtherHanded && now <= waiter.QuietUntil)) continue;
                waiter.Other = TDhcpDatagram{std::string(packet), from, 0};
            }
            WakeWaiter(waiter);
        }
    }

    static void WakeWaiter(TDhcpPortLease::TWaiter& waiter) {
        gWakeUps.fetch_add(1, std::memory_order_relaxed);
        waiter.Arrived.notify_one();
    }

    // A receive error ends the wait of every running check, with its reason.
    void Fail(int error) {
        const std::lock_guard<std::mutex> guard(Lock);
        for (auto* waiter : Waiters) {
            if (waiter->Error == 0) waiter->Error = error;
            WakeWaiter(*waiter);
        }
    }

    int Wake = -1;
    std::thread Reader;
};

namespace {

using TPortKey = std::tuple<uint64_t, uint16_t>;  // network namespace, port

std::mutex& RegistryLock() {
    static std::mutex lock;
    return lock;
}

std::map<TPortKey, std::shared_ptr<TDhcpClientPort>>& Ports() {
    static std::map<TPortKey, std::shared_ptr<TDhcpClientPort>> ports;
    return ports;
}

}  // namespace

TDhcpPortLease::TDhcpPortLease(uint16_t localPort, uint32_t& xid, const TDhcpMac& mac,
                               const sockaddr_storage& server)
    : netns_(CurrentNetns()), localPort_(localPort) {
    {
        const std::lock_guard<std::mutex> guard(RegistryLock());
        auto& port = Ports()[TPortKey{netns_, localPort_}];
        if (!port) {
            auto opened = std::make_shared<TDhcpClientPort>();
            openError_ = opened->Open(localPort);
            if (openError_ != 0) {
                openErrno_ = errno;
                Ports().erase(TPortKey{netns_, localPort_});
                return;  // the half-opened port closes as `opened` goes
            }
            port = std::move(opened);
        }
        ++port->Users;
        port_ = port;
    }
    const std::lock_guard<std::mutex> guard(port_->Lock);
    const auto taken = [&] {
        return std::any_of(port_->Waiters.begin(), port_->Waiters.end(), [&](const TWaiter* w) {
            return w->Key.Xid == xid && w->Key.Mac == mac;
        });
    };
    while (taken()) ++xid;
    waiter_.Key = TDhcpWaiterKey{xid, mac, server};
    port_->Add(waiter_);
}

TDhcpPortLease::~TDhcpPortLease() {
    if (!port_) return;
    {
        const std::lock_guard<std::mutex> guard(port_->Lock);
        port_->Remove(waiter_);
    }
    // Closed under the registry's lock, so that a check starting now opens the port anew
    // only once this socket has left it.
    const std::lock_guard<std::mutex> guard(RegistryLock());
    if (--port_->Users == 0) {
        Ports().erase(TPortKey{netns_, localPort_});
        port_->Close();
    }
}

int TDhcpPortLease::Send(const void* data, size_t length, const sockaddr_storage& to) {
    if (!port_) return EBADF;
    for (;;) {
        if (::sendto(port_->Fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                     sizeof(sockaddr_in)) >= 0) {
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

void TDhcpPortLease::QuietOthersUntil(std::chrono::steady_clock::time_point moment) {
    if (!port_) return;
    const std::lock_guard<std::mutex> guard(port_->Lock);
    waiter_.QuietUntil = moment;
}

bool TDhcpPortLease::Wait(int64_t ms, TDhcpDatagram& datagram) {
    if (!port_) return false;
    using Clock = std::chrono::steady_clock;
    const auto limit = std::chrono::milliseconds(std::max<int64_t>(ms, 0));
    std::unique_lock<std::mutex> lock(port_->Lock);
    auto& w = waiter_;
    const auto ready = [&] { return !w.Own.empty() || w.Error != 0 || w.Other.has_value(); };
    auto end = Clock::now() + limit;
    while (!w.Arrived.wait_until(lock, end, ready)) {
        // Others' datagrams that came meanwhile and were not handed still count as heard:
        // the wait runs on from the last of them, though never past the request's deadline.
        const auto now = Clock::now();
        if (!w.LastOther) return false;
        end = CapWaitEnd(*w.LastOther + limit);
        if (end <= now) return false;
    }
    // The check's own answer ends its wait whatever else came before it.
    if (!w.Own.empty()) {
        datagram = std::move(w.Own.front());
        w.Own.pop_front();
    } else if (w.Error != 0) {
        datagram = TDhcpDatagram{{}, {}, w.Error};
        w.Error = 0;
    } else {
        datagram = std::move(*w.Other);
        w.Other.reset();
        w.OtherHanded = true;
    }
    return true;
}

TDhcpPortCounts DhcpClientPortCounts() {
    const std::lock_guard<std::mutex> guard(RegistryLock());
    TDhcpPortCounts counts;
    counts.WakeUps = gWakeUps.load(std::memory_order_relaxed);
    for (const auto& [key, port] : Ports()) {
        ++counts.Ports;
        const std::lock_guard<std::mutex> waiters(port->Lock);
        counts.Checks += port->Waiters.size();
    }
    return counts;
}

}  // namespace jov
