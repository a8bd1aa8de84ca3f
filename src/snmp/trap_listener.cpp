/*
 * Receives SNMP traps on a UDP port, limits their rate, matches each against the stored rules, and
 * forwards each matching datagram unchanged through OnMessage. UdpTrapSocket is the default socket
 * behind ITrapSocket. WithDefaults fills any surrounding function that was not given from the
 * configuration, the log files and the steady clock. ProcessEvents reads waiting datagrams and
 * passes each through OnReceive to Receive, which applies the rate window, decodes into the reused
 * pdu_, matches, and forwards. Open, Close and CheckReopen move state_ between unused, listening,
 * paused and error. Each change is reported through OnStateChange, and user-visible problems are
 * posted as app-event messages.
 */
#include "snmp/trap_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <stdexcept>

#include "base/system_helpers.h"
#include "config/config.h"
#include "config/logs.h"
#include "snmp/trap_filter.h"

namespace jov {

namespace {

constexpr const char* kLogSource = "VevazoJovService";

class UdpTrapSocket : public ITrapSocket {
public:
    ~UdpTrapSocket() override { Close(); }

    void Listen(int32_t port, const std::string& interfaceAddress) override {
        // Listening again first releases any socket already held.
        Close();
        if (port < 0 || port > 65535) throw std::runtime_error("Invalid port " + std::to_string(port));
        sockaddr_storage addr{};
        socklen_t len = 0;
        // An empty interface address binds to every IPv4 interface.
        const std::string iface = interfaceAddress.empty() ? "0.0.0.0" : interfaceAddress;
        // Both pointers view the same storage; only the family whose text parses is filled in.
        auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
        if (inet_pton(AF_INET, iface.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<uint16_t>(port));
            len = sizeof(sockaddr_in);
        } else if (inet_pton(AF_INET6, iface.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<uint16_t>(port));
            len = sizeof(sockaddr_in6);
        } else {
            throw std::runtime_error("Invalid interface address " + iface);
        }
        // The socket is non-blocking, so Read returns -1 instead of waiting when no datagram is
        // queued.
        const int fd = ::socket(addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error(OSErrorText(errno));
        // Beyond the system's limit only a privileged process may go; the plain request
        // still gets the most the limit allows.
        const int size = kTrapReceiveBuffer;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
            // errno is saved before close(), which could overwrite it.
            const int err = errno;
            ::close(fd);
            throw std::runtime_error(OSErrorText(err));
        }
        // fd_ is set only after a successful bind, so a failed Listen leaves the socket closed.
        fd_ = fd;
    }

    void Close() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int32_t Read(char* buffer, int32_t size, std::string& sender) override {
        if (fd_ < 0) return -1;
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        ssize_t n;
        do {
            // A signal that interrupts the read is retried rather than reported.
            n = ::recvfrom(fd_, buffer, static_cast<size_t>(size), 0,
                           reinterpret_cast<sockaddr*>(&from), &fromLen);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
            // An ICMP error queued on the socket is not a datagram; the next read goes on.
            if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) return -1;
            throw std::runtime_error(OSErrorText(errno));
        }
        // For a sender family other than IPv4 or IPv6, the text stays empty.
        char text[INET6_ADDRSTRLEN] = {};
        if (from.ss_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, text, sizeof text);
        } else if (from.ss_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, text, sizeof text);
        }
        sender = text;
        return static_cast<int32_t>(n);
    }

private:
    int fd_ = -1;
};

TTrapListenerEnv WithDefaults(TTrapListenerEnv env) {
    if (!env.Now) env.Now = [] { return std::chrono::steady_clock::now(); };
    if (!env.SwitchOn) env.SwitchOn = [] { return IsTestEnabled(TestSwitch::SNMPTrap); };
    // If either the port or the interface is missing, both come from the configuration, so
    // overriding one requires supplying the other too.
    if (!env.Port || !env.Interface) {
        env.Port = [] {
            int32_t port = 0;
            WithConfig([&port](const TAgentConfig& c) { port = c.TrapListener_Port; });
            return port;
        };
        env.Interface = [] {
            std::string iface;
            WithConfig([&iface](const TAgentConfig& c) { iface = c.TrapListener_Interface; });
            return iface;
        };
    }
    if (!env.Log) env.Log = [](const std::string& text, int kind) { WriteLogLine(kLogSource, text, kind); };
    if (!env.MakeSocket) env.MakeSocket = MakeUdpTrapSocket;
    return env;
}

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::chrono::steady_clock::duration Span(TDateTime days) {
    // A span beyond a few years is as good as forever; the cap keeps the arithmetic finite.
    const double seconds = std::isfinite(days) ? std::clamp(days * 86400.0, 0.0, 1e8) : 0.0;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

}  // namespace

std::unique_ptr<ITrapSocket> MakeUdpTrapSocket() {
    return std::make_unique<UdpTrapSocket>();
}

std::string TrapForwardMessage(const std::string& senderAddress, std::string_view datagram) {
    std::string m = "jovcSNMPTrap\n" + senderAddress + "\n" + std::to_string(datagram.size()) + "\n";
    m.append(datagram);
    m += "\n\r";
    return m;
}

std::string SenderIPv4(const std::string& sender) {
    in_addr a4{};
    if (inet_pton(AF_INET, sender.c_str(), &a4) == 1) return sender;
    in6_addr a6{};
    if (inet_pton(AF_INET6, sender.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text);
        return text;
    }
    return "0.0.0.0";
}

TTrapListener::TTrapListener(TTrapListenerEnv env) : env_(WithDefaults(std::move(env))) {
    try {
        socket_ = env_.MakeSocket();
        if (!socket_) throw std::runtime_error("no socket");
    } catch (const std::exception& e) {
        // tlsInitError is permanent: Open and Close then only post "Initialization error".
        state_ = tlsInitError;
        lastError_ = e.what();
        Log("SNMP Trap Listener error: " + lastError_, kLogFatal);
    }
}

TTrapListener::~TTrapListener() {
    // The callbacks may point at objects that are already going away.
    OnMessage = nullptr;
    OnStateChange = nullptr;
    // Close is skipped in the init-error state, where it would only post an app event.
    if (state_ != tlsInitError) Close(false);
}

void TTrapListener::Log(const std::string& text, int kind) {
    // A failing log sink is ignored, so logging can never break a receive step or the destructor.
    try {
        env_.Log(text, kind);
    } catch (...) {
    }
}

void TTrapListener::StateChanged() {
    if (OnStateChange) OnStateChange();
}

void TTrapListener::PostAppEvent(const std::string& text) {
    // The "1" line raises the app event with its text, and PostAppEventClear's "0" line clears it.
    if (OnMessage) OnMessage("jovcSNMPTrapAppEvent\n1\n" + text + "\n\r");
}

void TTrapListener::PostAppEventClear() {
    if (OnMessage) OnMessage("jovcSNMPTrapAppEvent\n0\n\n\r");
}

void TTrapListener::Open() {
    // Any call to Open cancels a pending automatic reopen, whatever its outcome.
    disabledAt_.reset();
    if (state_ == tlsInitError) {
        PostAppEvent("Initialization error");
        return;
    }
    // Returning here leaves the state as it is and does not call OnStateChange.
    if (state_ == tlsListening || Count() == 0) return;
    if (!env_.SwitchOn()) {
        PostAppEvent("600 - operation is not allowed");
        return;
    }
    const int32_t port = env_.Port();
    try {
        socket_->Listen(port, env_.Interface());
        // A port that opened successfully may be reopened by CheckReopen after a later rate-limit
        // pause.
        reopenAllowed_ = true;
        state_ = tlsListening;
        PostAppEventClear();
        Log("SNMP Trap Listener: UDP port #" + std::to_string(port) + " opened for listening", kLogAlways);
    } catch (const std::exception& e) {
        state_ = tlsListenError;
        lastError_ = e.what();
        PostAppEvent("Cannot open server socket");
        Log("SNMP Trap Listener. Listen error: " + lastError_, kLogFatal);
    }
    // The state callback runs after a failed attempt as well as a successful one.
    StateChanged();
}

void TTrapListener::Close(bool pause) {
    if (state_ == tlsInitError) {
        PostAppEvent("Initialization error");
        return;
    }
    if (state_ == tlsUnused) return;
    try {
        // A plain close turns off automatic reopening; a pause keeps it on.
        reopenAllowed_ = pause;
        socket_->Close();
        state_ = pause ? tlsPaused : tlsUnused;
        Log("SNMP Trap Listener: UDP port closed", kLogAlways);
    } catch (const std::exception& e) {
        state_ = tlsListenError;
        lastError_ = e.what();
        Log("SNMP Trap Listener. Close error: " + lastError_, kLogFatal);
    }
    StateChanged();
}

void TTrapListener::CheckReopen() {
    if (!reopenAllowed_) return;
    // The counter advances only while reopening is allowed, and the time check runs on every 50th
    // such call.
    if (++reopenCalls_ < kReopenEvery) return;
    reopenCalls_ = 0;
    // disabledAt_ is set only by the rate limit's automatic disable, so a listener closed in any
    // other way is never reopened here.
    if (state_ == tlsListening || Count() == 0 || !disabledAt_) return;
    // For example, a TrapDisableTime of 0.01 days reopens the port once more than 864 seconds have
    // passed since the disable.
    if (env_.Now() > *disabledAt_ + Span(Rates.TrapDisableTime)) Open();
}

bool TTrapListener::ProcessEvents() {
    if (state_ != tlsListening) return false;
    bool arrived = false;
    std::string sender;
    char buffer[kMaxDatagram];
    // The loop also stops when a datagram closes the port through the rate limit, leaving the rest
    // queued in the kernel.
    for (int i = 0; i < kMaxDatagramsPerStep && state_ == tlsListening; ++i) {
        int32_t n;
        try {
            n = socket_->Read(buffer, kMaxDatagram, sender);
        } catch (const std::exception& e) {
            ReceiveError(e.what());
            break;
        }
        // A zero-length datagram still counts as arrived, and Receive ignores it.
        if (n < 0) break;
        arrived = true;
        OnReceive(buffer, n, sender);
    }
    return arrived;
}

void TTrapListener::OnReceive(const char* data, int32_t size, const std::string& sender) {
    // The cut protects direct callers that pass more bytes than the datagram limit.
    Receive(data, std::min(size, kMaxDatagram), sender);
}

void TTrapListener::Receive(const char* data, int32_t size, const std::string& sender) {
    try {
        if (size <= 0) return;
        // Every non-empty datagram is counted, including those later limited, undecodable or
        // unmatched.
        trapsReceived_.fetch_add(1);

        const TClock::time_point now = env_.Now();
        // The window starts at the first datagram after the previous window expired and lasts
        // TrapRatePeriod.
        if (!windowStart_ || now > *windowStart_ + Span(Rates.TrapRatePeriod)) {
            windowStart_ = now;
            windowCount_ = 1;
        } else {
            ++windowCount_;
            if (Rates.TrapRateLimitOn && windowCount_ > Rates.TrapRateMax) {
                // A whole window can pass within one clock step: the rate is then taken over
                // a millisecond instead of dividing by zero.
                const double elapsed = std::max(Seconds(now - *windowStart_), 0.001);
                // For example, with TrapRateMax 100, a 101st trap 2 seconds into the window logs
                // round(101 * 60 / 2) = 3030 msg/min.
                const double rate = std::round(windowCount_ * 60.0 / elapsed);
                Log("Too many traps received (" + std::to_string(static_cast<int64_t>(rate)) + " msg/min)",
                    kLogFatal);
                PostAppEvent("Too many traps received");
                // Resetting the count means the next alert needs another TrapRateMax traps within
                // the same window.
                windowCount_ = 0;
                if (Rates.TrapAutoDisable) {
                    disabledAt_ = now;
                    const auto pauseSeconds = static_cast<int64_t>(std::llround(Seconds(Span(Rates.TrapDisableTime))));
                    lastError_ = "Trap listener will be disabled for the next " + std::to_string(pauseSeconds) + " sec";
                    Log(lastError_, kLogFatal);
                    // The datagram that triggered the disable is neither decoded nor forwarded.
                    // Without auto-disable, it goes on to be matched like any other.
                    Close(true);
                    return;
                }
            }
        }

        // A sender on a dual-stack port reads as its IPv4 address, so that host lists of
        // IPv4 addresses apply to it; an IPv6 sender keeps its own text there.
        const std::string senderV4 = SenderIPv4(sender);
        if (!pdu_.DecodePacket(data, size, senderV4 == "0.0.0.0" ? sender : senderV4)) return;
        if (!Matches(pdu_)) return;
        trapsForwarded_.fetch_add(1);
        if (OnMessage) OnMessage(TrapForwardMessage(senderV4, std::string_view(data, size)));
    } catch (const std::exception& e) {
        ReceiveError(e.what());
    } catch (...) {
        ReceiveError("unknown error");
    }
}

// At most one line a minute: a stream of broken datagrams must not flood the log.
void TTrapListener::ReceiveError(const std::string& message) {
    const TClock::time_point now = env_.Now();
    // The first error is always logged; later ones only once more than a minute has passed since
    // the last logged one.
    if (!lastErrorLog_ || now - *lastErrorLog_ > std::chrono::minutes(1)) {
        Log("SNMP Trap Listener Error: " + message, kLogFatal);
        lastErrorLog_ = now;
    }
}

bool TTrapListener::Matches(const TTrapPDU& pdu) const {
    // The framing matches the CR LF separated lists that ListHasLine searches.
    const std::string host = "\r\n" + pdu.TrapHost + "\r\n";
    const std::string specific = "\r\n" + std::to_string(pdu.SpecTrap) + "\r\n";
    const std::string enterprise = "\r\n" + pdu.Enterprise + "\r\n";
    // The rule stored last wins; each rule is matched on a copy so that the previous values
    // the server sent stay as they were for the next trap.
    for (int32_t i = Count() - 1; i >= 0; --i) {
        const TTrapFilterEx& rule = GetFilter(i);
        bool matched = false;
        if (rule.Condition1Enabled) {
            TTrapFilter block = rule.Condition1;
            matched = MatchTrapFilter(pdu, host, specific, enterprise, block);
        }
        if (rule.Condition2Enabled) {
            TTrapFilter block = rule.Condition2;
            // Either enabled condition is enough for the rule to match.
            matched = MatchTrapFilter(pdu, host, specific, enterprise, block) || matched;
        }
        if (matched) return true;
    }
    return false;
}

}  // namespace jov
