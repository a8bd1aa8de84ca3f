// The SNMP trap listener: a UDP port that receives traps for the server, limits their rate,
// matches each against the server's trap rules and forwards a matching datagram once,
// unchanged. It has no thread of its own: everything runs in the main thread, which the link
// threads hand a receive step to while the port is open.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "snmp/trap_pdu.h"
#include "snmp/trap_rules.h"

namespace jov {

// The UDP socket the listener reads; tests put their own in its place.
class ITrapSocket {
public:
    virtual ~ITrapSocket() = default;
    // Binds to the port on the interface address and starts receiving; raises
    // std::runtime_error with the system's text when that fails.
    virtual void Listen(int32_t port, const std::string& interfaceAddress) = 0;
    virtual void Close() = 0;
    // Reads one waiting datagram (cut to `size` bytes): its length, or -1 when none waits.
    // `sender` receives the sender's address text.
    virtual int32_t Read(char* buffer, int32_t size, std::string& sender) = 0;
};

// A non-blocking UDP socket with a large receive buffer, so that a burst arriving between
// two receive steps waits in the kernel instead of being lost.
std::unique_ptr<ITrapSocket> MakeUdpTrapSocket();

// The receive buffer the listener asks the kernel for.
inline constexpr int kTrapReceiveBuffer = 4 * 1024 * 1024;

// Listener states; TrapListenerStateName in the coordinator names them.
enum : uint8_t {
    tlsUnused = 0,
    tlsListening = 1,
    tlsPaused = 2,
    tlsListenError = 3,
    tlsInitError = 4,
};

// What the listener takes from its surroundings; every member has a default that uses the
// configuration, the log files and the monotonic clock.
struct TTrapListenerEnv {
    std::function<std::chrono::steady_clock::time_point()> Now;
    // The "SNMP Trap test" switch.
    std::function<bool()> SwitchOn;
    std::function<int32_t()> Port;
    std::function<std::string()> Interface;
    // One log line; kind as the log files take it (5 failure, 6 success, both always written).
    std::function<void(const std::string& text, int kind)> Log;
    std::function<std::unique_ptr<ITrapSocket>()> MakeSocket;
};

class TTrapListener : public TTrapFilterList {
public:
    explicit TTrapListener(TTrapListenerEnv env = {});
    ~TTrapListener();
    TTrapListener(const TTrapListener&) = delete;
    TTrapListener& operator=(const TTrapListener&) = delete;

    // Opens the port when rules exist and the switch is on.
    void Open();
    // Closes the port; with `pause` the listener may reopen by itself after the pause time.
    void Close(bool pause);
    // Called on every pass of the main loop; every 50th call reopens a listener that the
    // rate limit paused once its pause is over.
    void CheckReopen();
    // One receive step: reads and handles every waiting datagram, at most
    // kMaxDatagramsPerStep so that the links' own work is not held up. True when any arrived.
    bool ProcessEvents();
    // Handles one received datagram (the bytes as read, already cut to kMaxDatagram).
    void OnReceive(const char* data, int32_t size, const std::string& sender);

    void PostAppEvent(const std::string& text);
    void PostAppEventClear();

    uint8_t State() const { return state_.load(); }
    int32_t TrapsReceived() const { return trapsReceived_.load(); }
    int32_t TrapsForwarded() const { return trapsForwarded_.load(); }
    int32_t WindowCount() const { return windowCount_; }
    bool ReopenAllowed() const { return reopenAllowed_; }
    const std::string& LastError() const { return lastError_; }

    // The rate-limit settings the server sends.
    TTrapRateSettings Rates;
    // The message callback (the server link's queue) and the state callback.
    std::function<void(const std::string&)> OnMessage;
    std::function<void()> OnStateChange;

    static constexpr int32_t kMaxDatagram = 8191;
    static constexpr int kMaxDatagramsPerStep = 256;
    static constexpr int kReopenEvery = 50;

private:
    using TClock = std::chrono::steady_clock;

    void Receive(const char* data, int32_t size, const std::string& sender);
    void ReceiveError(const std::string& message);
    bool Matches(const TTrapPDU& pdu) const;
    void StateChanged();
    void Log(const std::string& text, int kind);

    TTrapListenerEnv env_;
    std::unique_ptr<ITrapSocket> socket_;
    TTrapPDU pdu_;
    bool reopenAllowed_ = false;
    std::atomic<uint8_t> state_{tlsUnused};
    std::atomic<int32_t> trapsReceived_{0};
    std::atomic<int32_t> trapsForwarded_{0};
    int32_t windowCount_ = 0;
    std::optional<TClock::time_point> windowStart_;
    std::optional<TClock::time_point> disabledAt_;
    std::optional<TClock::time_point> lastErrorLog_;
    int32_t reopenCalls_ = 0;
    std::string lastError_;
};

// The forwarded-trap message: "jovcSNMPTrap", the sender's dotted IPv4 address, the length
// and the datagram's bytes unchanged.
std::string TrapForwardMessage(const std::string& senderAddress, std::string_view datagram);

// The dotted IPv4 address of a sender text: an IPv4 text as it is, an IPv4-mapped IPv6
// address as its IPv4 part, anything else "0.0.0.0" (the server's message has no room for
// an IPv6 address).
std::string SenderIPv4(const std::string& sender);

}  // namespace jov
