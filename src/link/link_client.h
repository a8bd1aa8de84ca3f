// One outgoing link of the agent: to the Marlvue server, or to the Jov Manager console.
// The link thread connects and logs in when asked, receives encrypted frames and hands each
// message to the main thread, sends what other threads queued, keeps the link alive with
// idle messages and reconnects after failures.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cipher_helpers.h"
#include "link/link_control.h"
#include "link/sent_ledger.h"
#include "link/dispatcher.h"
#include "base/stamp.h"
#include "net/sync_socket.h"

namespace jov {

// ---- Frame reader ----

enum class TFrameTake : uint8_t {
    Incomplete,  // more bytes are needed
    Frame,       // a frame was taken off the front
    Empty,       // a frame of length 0 was taken off the front
    Oversized    // the length field announces more than kMaxFrameLength bytes
};

// Takes the frame at the front of `buffer` (4-byte little-endian unsigned length, then the
// body) into `body` and removes it. The buffer is left alone unless a frame or an empty frame
// is taken. A non-empty frame needs at least 8 bytes in the buffer, as its peers expect.
TFrameTake TakeFrame(std::string& buffer, std::string& body);
// What TakeFrame would do, without taking anything.
TFrameTake PeekFrame(std::string_view buffer);

// ---- The link ----

// Seconds of the "SpecTimeouts" section, as a link uses them.
struct TLinkTimeouts {
    int32_t MarlErrorReconnect = 30;
    int32_t IOErrorReconnect = 5;
    int32_t ClearResults = 300;
    int32_t IdleCmdInterval = 10;
};

// A reconnect delay from the configuration within 1..360 s: 0 would stop the link for good and
// more than 6 minutes would look like a clock jump and be taken as due at once.
uint16_t ReconnectDelay(int32_t seconds);

class TMarlClient;

// What a link needs from the rest of the program.
class ILinkHost {
public:
    virtual ~ILinkHost() = default;

    // Runs `fn` in the main thread and waits for it; runs it at once when called in the main
    // thread. Returns false without running it once the main thread serves no more calls.
    virtual bool Synchronize(const std::function<void()>& fn) = 0;

    // ---- main thread ----
    virtual void DispatchRequest(TMarlClient& link, const std::string& request) = 0;
    virtual void StatusChanged() = 0;
    virtual void ConsoleLog(const std::string& text) = 0;
    virtual void WriteLogLine(const std::string& source, const std::string& text, int kind) = 0;
    // One receive step of the trap listener while it listens; true when traps arrived.
    virtual bool ProcessTrapEvents() = 0;
    // Raw bytes of a module upgrade; an exception abandons the upgrade.
    virtual void ReceiveUpgrade(TMarlClient& link, std::string& chunk) = 0;
    // The link was lost while an upgrade ran.
    virtual void AbortUpgrade(TMarlClient& link) { (void)link; }

    // ---- any thread ----
    virtual TDateTime Now() = 0;
    virtual TLinkTimeouts Timeouts() = 0;
    virtual bool QuitPending() = 0;
    virtual bool TrapListenerListening() = 0;
    // The init-text parts: the agent information, the instance id, the SNMP list stamp.
    virtual std::string AgentInfo() = 0;
    virtual std::string InstanceId() = 0;
    virtual double SnmpListStamp() = 0;
    // The server link reports its login state and failed logins for the agent information.
    virtual void ServerLinkState(bool up, TDateTime loginTime) = 0;
    virtual void ServerLoginFailed() = 0;
};

class TMarlClient : public IRequestLink, public ILinkControl {
public:
    // The thread is created when Resume is called.
    TMarlClient(bool isManager, ILinkHost& host);
    // Stops the link and joins its thread.
    ~TMarlClient() override;
    TMarlClient(const TMarlClient&) = delete;
    TMarlClient& operator=(const TMarlClient&) = delete;

    // Starts the thread (the first call only).
    void Resume() override;
    bool IsSuspended() override { return !Started.load(); }
    // Asks the thread to end and joins it; the link is stopped first.
    void Terminate();

    void StartConnection(const std::string& host, int32_t port, int32_t timeout,
                         const std::string& agentName, const std::string& password) override;
    // Drops the connection; reconnects after `seconds`, or stops the link when 0.
    void ScheduleReconnect(uint16_t seconds) override;
    // Whether a scheduled reconnect adds "  retry in Ns" to the link's messages (the console
    // program does; the desktop program shows the link's state in its window instead).
    void SetRetryNotes(bool on) { RetryNotes.store(on); }

    bool IsManager() const override { return Manager; }
    bool IsConnected() override;
    bool IsStopped() override;
    bool ManagerLinkUp() const { return ManagerUp.load(); }
    TLinkSettings CurrentSettings() override;

    // Queues a finished message; it is encrypted under the session key when it is sent.
    void QueueReply(std::string text) override;
    // Encrypts and sends at once, outside the queue; false when it could not be sent.
    bool TrySendNow(std::string_view text, int32_t timeoutMs);
    void SendNow(const std::string& text, int32_t timeoutMs) override {
        TrySendNow(text, timeoutMs);
    }
    void AddFatalMessage(const std::string& text) override { AppendFatal(text); }

    void AppendSocketError(std::string_view text) override;
    void AppendFatal(std::string_view text) override;
    void AppendInfo(std::string_view text);
    void AppendError(std::string_view text);
    void SetServerUpdateTime(TDateTime value) override;

    // Module upgrade: raw bytes replace frames while it is on.
    void SetUpgradeMode(bool on) { UpgradeMode.store(on); }
    bool InUpgradeMode() const { return UpgradeMode.load(); }
    // Decrypts a frame body under the session key (used by the upgrade trailer).
    std::string DecryptFrame(std::string_view body);

    bool HasPendingMessages();
    // Main thread: prints and logs the four message slots and empties them.
    void FlushMessages();

    // Makes the link thread look at its state now instead of at the end of its wait (an
    // answer queued, a connection or stop ordered, the trap listener switched).
    void Wake();

    // Bytes of queued results not yet sent, and the number of messages dropped for the cap.
    size_t QueuedBytes();
    uint64_t DroppedMessages();

    // Largest number of queued bytes; beyond it the oldest whole messages are dropped.
    static constexpr size_t kMaxQueuedBytes = 64u * 1024u * 1024u;
    // Plain bytes of the messages that go out in one send (one message at least).
    static constexpr size_t kSendRunBytes = 1024u * 1024u;
    // Longest wait of a link with a timed duty (keep-alive, reconnect): the clock is read
    // again at least this often, so that a clock that jumps or is moved is noticed.
    static constexpr int32_t kMaxTimedWaitMs = 1000;

private:
    void Execute();
    void Pass();
    bool Due();
    std::string Handshake();
    std::string BuildInitText(TDateTime serverUpdateTime);
    // One received message, or a note for the error slot, or both (a note about what came
    // before the message).
    struct TReceived {
        std::string Note;
        std::string Text;
    };
    // Takes up to `maxItems` whole frames from what is buffered and what one read brings,
    // waiting up to `timeoutMs` only for the first.
    std::vector<TReceived> ReceiveBatch(int32_t timeoutMs, size_t maxItems);
    // Takes up to `maxItems` whole frames off the front of `buffer`; the rest goes to Pending.
    // On a `live` connection a buffer without a whole frame gives the time-out note and an
    // oversized frame starts the link over; otherwise both only end the take.
    std::vector<TReceived> TakeFrames(std::string& buffer, size_t maxItems, bool live);
    void RescueReceived();
    std::string ReceiveRequest(int32_t timeoutMs);
    void ReceiveUpgradeBytes(int32_t timeoutMs);
    void DispatchBatch(std::vector<TReceived>& batch);
    int32_t NextWaitMs(bool trapsArrived);
    void WaitForWork(int32_t timeoutMs);
    void SendQueued();
    void CheckConnection();
    void DropUpgradeIfLost();
    void CloseSocket();
    void ShutdownSocket();
    void SendLocked(const std::string& wire, int32_t timeoutMs);
    void PutBackLocked(std::vector<std::string>& messages);
    void NotifyStatus();
    std::string EncryptFrame(std::string_view text);
    TAesKey CurrentSessionKey();
    void TrimQueueLocked();
    bool OnLinkThread() const;

    const bool Manager;
    ILinkHost& Host;

    std::mutex Lock;  // guards everything below that other threads touch
    TLinkSettings Config;
    std::string KeyMaterial;
    TAesKey SessionKey{};
    TDateTime ServerUpdateTime = 0;
    std::deque<std::string> OutQueue;
    size_t OutBytes = 0;
    uint64_t Dropped = 0;
    TDateTime LastQueueTime = 0;
    bool Connected = false;
    bool ConnectRequested = false;
    TDateTime ReconnectTime = 0;
    bool Stopped = true;
    bool CloseRequested = false;
    std::string MsgInfo, MsgError, MsgSocketError, MsgFatal;

    // Sends of the link thread and SendNow take turns; the published descriptor lets other
    // threads shut the socket down without racing its close.
    std::mutex SendLock;
    std::mutex FdLock;
    int PublishedFd = -1;
    // Guarded by SendLock: the bytes handed to the current connection, and the queued
    // messages among them that the peer may not have received yet.
    uint64_t Handed = 0;
    TSentLedger Unconfirmed;

    // Link-thread state.
    TSyncSocket Socket;
    std::string Pending;
    TDateTime LastActivity = 0;

    std::atomic<bool> ManagerUp{false};
    std::atomic<bool> RetryNotes{true};
    std::atomic<bool> UpgradeMode{false};
    std::atomic<bool> Started{false};
    std::atomic<bool> Terminated{false};
    // The link thread waits on its socket and on this eventfd; WakeSent saves a write per
    // call while a wake-up is already on its way.
    int WakeFd = -1;
    std::atomic<bool> WakeSent{false};
    pthread_t Thread{};
    bool Joinable = false;
    std::atomic<std::thread::id> LinkThreadId{};
};

}  // namespace jov
