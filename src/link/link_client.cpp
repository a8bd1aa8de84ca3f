#include "link/link_client.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "link/login_frame.h"
#include "base/message_codec.h"
#include "base/text_utils.h"
#include "config/config.h"

namespace jov {

namespace {

constexpr size_t kLinkStackSize = 4 * 1024 * 1024;
constexpr int32_t kReadSize = 131072;
// Bounds of what a connection given up is still read for: far beyond a full receive buffer.
constexpr size_t kMaxRescueReads = 4096;
constexpr size_t kMaxRescueBytes = 64u * 1024u * 1024u;
// A reconnect time further than this from now (either way) means the clock jumped.
constexpr double kClockJumpSpan = 0.0041667;

uint32_t FrameLength(std::string_view buffer) {
    uint32_t len = 0;
    for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(buffer[i]);
    return len;
}

void AppendLine(std::string& slot, std::string_view text) {
    slot.append(text);
}

bool IsLoginWord(std::string_view w) {
    return w == "jovIdle" || w == "jovManIdle" || w == "DisconnectTime" || w == "TEST-SNMPTraps" ||
           w == "jovTrapListenerParams" || w == "nmlansupdate";
}

bool IsServerWord(std::string_view w) {
    return w == "jovIdle" || w == "TEST-SNMPTraps" || w == "jovTrapListenerParams" ||
           w == "nmlansupdate";
}

}  // namespace

TFrameTake PeekFrame(std::string_view buffer) {
    if (buffer.size() < 4) return TFrameTake::Incomplete;
    const uint32_t len = FrameLength(buffer);
    if (len > kMaxFrameLength) return TFrameTake::Oversized;
    if (len == 0) return TFrameTake::Empty;
    if (buffer.size() < 8 || buffer.size() - 4 < len) return TFrameTake::Incomplete;
    return TFrameTake::Frame;
}

TFrameTake TakeFrame(std::string& buffer, std::string& body) {
    const TFrameTake state = PeekFrame(buffer);
    if (state == TFrameTake::Frame) {
        const uint32_t len = FrameLength(buffer);
        body.assign(buffer, 4, len);
        buffer.erase(0, 4 + static_cast<size_t>(len));
    } else if (state == TFrameTake::Empty) {
        body.clear();
        buffer.erase(0, 4);
    }
    return state;
}

uint16_t ReconnectDelay(int32_t seconds) {
    return static_cast<uint16_t>(std::clamp(seconds, 1, 360));
}

TMarlClient::TMarlClient(bool isManager, ILinkHost& host)
    : Manager(isManager), Host(host), Socket(1, true) {
    Socket.PeekOnCheck = true;
    WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (WakeFd < 0) {
        throw std::runtime_error(std::string("Cannot create link wake-up: ") +
                                 std::strerror(errno));
    }
}

TMarlClient::~TMarlClient() {
    Terminate();
    ::close(WakeFd);
}

void TMarlClient::Wake() {
    if (WakeSent.exchange(true)) return;
    const uint64_t one = 1;
    (void)!::write(WakeFd, &one, sizeof one);
}

void TMarlClient::Resume() {
    if (Started.exchange(true)) return;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kLinkStackSize);
    const int rc = pthread_create(
        &Thread, &attr,
        [](void* self) -> void* {
            static_cast<TMarlClient*>(self)->Execute();
            return nullptr;
        },
        this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        Started.store(false);
        throw std::runtime_error(std::string("Cannot start link thread: ") + std::strerror(rc));
    }
    Joinable = true;
}

void TMarlClient::Terminate() {
    Terminated.store(true);
    WakeSent.store(false);
    Wake();
    ShutdownSocket();
    if (Joinable) {
        pthread_join(Thread, nullptr);
        Joinable = false;
    }
    CloseSocket();
    std::lock_guard<std::mutex> guard(Lock);
    Connected = false;
    Stopped = true;
    ManagerUp.store(false);
}

bool TMarlClient::OnLinkThread() const {
    return LinkThreadId.load() == std::this_thread::get_id();
}

void TMarlClient::StartConnection(const std::string& host, int32_t port, int32_t timeout,
                                  const std::string& agentName, const std::string& password) {
    {
        std::lock_guard<std::mutex> guard(Lock);
        if (Connected) return;
        Stopped = false;
        if (ConnectRequested) return;
        ConnectRequested = true;
        Config = TLinkSettings{host, port, timeout, agentName, password};
    }
    Wake();
}

void TMarlClient::ScheduleReconnect(uint16_t seconds) {
    const bool onThread = OnLinkThread();
    {
        std::lock_guard<std::mutex> guard(Lock);
        ReconnectTime = seconds == 0 ? 0 : Host.Now() + seconds * kOneSecond;
        Stopped = Stopped || seconds == 0;
        Connected = false;
        if (!onThread) CloseRequested = true;
        if (seconds != 0 && RetryNotes.load()) {
            const std::string note = "  retry in " + std::to_string(seconds) + "s";
            std::string* slot = !MsgSocketError.empty() ? &MsgSocketError
                                : !MsgError.empty()     ? &MsgError
                                : !MsgFatal.empty()     ? &MsgFatal
                                                        : nullptr;
            if (slot) {
                *slot = Trim(*slot) + note;
            } else {
                MsgFatal = note;
            }
        }
    }
    if (Manager) {
        ManagerUp.store(false);
    } else {
        Host.ServerLinkState(false, 0);
    }
    if (onThread) {
        CloseSocket();
    } else {
        ShutdownSocket();
        Wake();
    }
    NotifyStatus();
}

bool TMarlClient::IsConnected() {
    std::lock_guard<std::mutex> guard(Lock);
    return Connected;
}

bool TMarlClient::IsStopped() {
    std::lock_guard<std::mutex> guard(Lock);
    return Stopped;
}

TLinkSettings TMarlClient::CurrentSettings() {
    std::lock_guard<std::mutex> guard(Lock);
    return Config;
}

void TMarlClient::QueueReply(std::string text) {
    {
        std::lock_guard<std::mutex> guard(Lock);
        OutBytes += text.size();
        OutQueue.push_back(std::move(text));
        LastQueueTime = Host.Now();
        TrimQueueLocked();
    }
    Wake();
}

void TMarlClient::TrimQueueLocked() {
    uint64_t dropped = 0;
    while (OutBytes > kMaxQueuedBytes && OutQueue.size() > 1) {
        OutBytes -= OutQueue.front().size();
        OutQueue.pop_front();
        ++dropped;
    }
    if (dropped > 0) {
        Dropped += dropped;
        AppendLine(MsgError, "Unsent results beyond " + std::to_string(kMaxQueuedBytes >> 20) +
                                 " MiB: " + std::to_string(dropped) +
                                 " oldest message(s) dropped\r\n");
    }
}

size_t TMarlClient::QueuedBytes() {
    std::lock_guard<std::mutex> guard(Lock);
    return OutBytes;
}

uint64_t TMarlClient::DroppedMessages() {
    std::lock_guard<std::mutex> guard(Lock);
    return Dropped;
}

// A copy, so that the cipher work runs without holding the lock.
TAesKey TMarlClient::CurrentSessionKey() {
    std::lock_guard<std::mutex> guard(Lock);
    return SessionKey;
}

std::string TMarlClient::EncryptFrame(std::string_view text) {
    return AesEncryptKey(text, CurrentSessionKey(), 4);
}

std::string TMarlClient::DecryptFrame(std::string_view body) {
    return AesDecryptKey(body, CurrentSessionKey());
}

bool TMarlClient::TrySendNow(std::string_view text, int32_t timeoutMs) {
    std::string frame;
    try {
        frame = EncryptFrame(text);
    } catch (const std::exception&) {
        return false;
    }
    std::lock_guard<std::mutex> sending(SendLock);
    int fd;
    {
        std::lock_guard<std::mutex> guard(FdLock);
        fd = PublishedFd;
    }
    if (fd < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t sent = 0;
    while (sent < frame.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
        const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        sent += static_cast<size_t>(n);
        Handed += static_cast<size_t>(n);
    }
    return true;
}

void TMarlClient::AppendSocketError(std::string_view text) {
    std::lock_guard<std::mutex> guard(Lock);
    MsgSocketError.append(text);
}

void TMarlClient::AppendFatal(std::string_view text) {
    {
        std::lock_guard<std::mutex> guard(Lock);
        MsgFatal.append(text);
    }
    // Another thread's note (a failed restart) is printed without waiting for traffic.
    if (!OnLinkThread()) Wake();
}

void TMarlClient::AppendInfo(std::string_view text) {
    std::lock_guard<std::mutex> guard(Lock);
    MsgInfo.append(text);
}

void TMarlClient::AppendError(std::string_view text) {
    std::lock_guard<std::mutex> guard(Lock);
    MsgError.append(text);
}

void TMarlClient::SetServerUpdateTime(TDateTime value) {
    std::lock_guard<std::mutex> guard(Lock);
    ServerUpdateTime = value;
}

bool TMarlClient::HasPendingMessages() {
    std::lock_guard<std::mutex> guard(Lock);
    return !MsgInfo.empty() || !MsgError.empty() || !MsgSocketError.empty() || !MsgFatal.empty();
}

void TMarlClient::FlushMessages() {
    std::string info, error, fatal, socketError, source;
    {
        std::lock_guard<std::mutex> guard(Lock);
        info.swap(MsgInfo);
        error.swap(MsgError);
        fatal.swap(MsgFatal);
        socketError.swap(MsgSocketError);
        source = Config.AgentName;
    }
    if (Manager) {
        if (!error.empty()) error = Trim(error) + " (Jov Manager)";
        if (!socketError.empty()) socketError = Trim(socketError) + " (Jov Manager)";
    }
    struct Slot {
        std::string* Text;
        int Kind;
        bool SocketSlot;
    };
    const Slot slots[] = {
        {&info, 1, false}, {&error, 0, false}, {&fatal, 5, false}, {&socketError, 2, true}};
    for (const Slot& slot : slots) {
        if (slot.Text->empty()) continue;
        const std::string text = Trim(*slot.Text);
        Host.ConsoleLog(text);
        // The console link's connection failures would flood the log while the console is
        // simply not running.
        if (Manager && slot.SocketSlot && text.find("Connection error") != std::string::npos) {
            continue;
        }
        Host.WriteLogLine(source, text, slot.Kind);
    }
}

void TMarlClient::NotifyStatus() {
    Host.Synchronize([this] { Host.StatusChanged(); });
}

void TMarlClient::DropUpgradeIfLost() {
    if (!UpgradeMode.load() || IsConnected()) return;
    UpgradeMode.store(false);
    Host.Synchronize([this] { Host.AbortUpgrade(*this); });
}

void TMarlClient::CheckConnection() {
    // Only a poll: the link waits for a sign of the peer in WaitForWork, where a closed
    // connection wakes it as well.
    const bool alive = Socket.IsAlive(0);
    std::lock_guard<std::mutex> guard(Lock);
    if (!alive) Connected = false;
}

// A connection given up loses every byte the peer's TCP has not acknowledged. The messages
// with such a byte go back to the front of the queue for the next connection, and the
// connection is reset rather than ended, so that the kernel does not deliver those bytes
// after all and the server gets the messages twice. A message the peer acknowledged whole is
// not sent again. At the end of the program nothing is kept, and the connection ends in order
// so that a parting notice still arrives.
void TMarlClient::CloseSocket() {
    std::lock_guard<std::mutex> sending(SendLock);
    {
        std::lock_guard<std::mutex> guard(FdLock);
        PublishedFd = -1;
    }
    std::vector<std::string> back;
    if (!Unconfirmed.Empty() && !Terminated.load() && !Host.QuitPending()) {
        back = Unconfirmed.TakeUnacknowledged(Handed, Socket.UnacknowledgedBytes());
    }
    if (back.empty()) {
        Socket.Close();
    } else {
        Socket.Abort();
        std::lock_guard<std::mutex> guard(Lock);
        PutBackLocked(back);
    }
    Unconfirmed.Clear();
    Handed = 0;
}

// In front of whatever was queued meanwhile, in their old order.
void TMarlClient::PutBackLocked(std::vector<std::string>& messages) {
    for (size_t i = messages.size(); i-- > 0;) {
        OutBytes += messages[i].size();
        OutQueue.push_front(std::move(messages[i]));
    }
    TrimQueueLocked();
}

// The caller holds SendLock. What the socket took counts also when the send fails: it is on
// its way to the peer.
void TMarlClient::SendLocked(const std::string& wire, int32_t timeoutMs) {
    size_t sent = 0;
    try {
        Socket.SendString(wire, timeoutMs, &sent);
    } catch (...) {
        Handed += sent;
        throw;
    }
    Handed += sent;
}

void TMarlClient::ShutdownSocket() {
    std::lock_guard<std::mutex> guard(FdLock);
    // The socket notes the end it queues: a reset afterwards must not count it as data.
    if (PublishedFd >= 0) Socket.ShutdownSending(true);
}

bool TMarlClient::Due() {
    std::lock_guard<std::mutex> guard(Lock);
    if (ConnectRequested) return true;
    if (Connected || ReconnectTime <= 1.0) return false;
    const TDateTime now = Host.Now();
    return now >= ReconnectTime || std::fabs(ReconnectTime - now) > kClockJumpSpan;
}

std::string TMarlClient::BuildInitText(TDateTime serverUpdateTime) {
    std::string text = Manager ? "jovcManInit" : "jovcInit";
    text += "\nLastUpdateTime = " + FormatStamp(serverUpdateTime) + "\n";
    text += Host.AgentInfo();
    if (text.back() != '\n') text += '\n';
    text += "jovmarlpver = 258\n";
    text += "jovinsuid = " + Host.InstanceId() + "\n";
    text += "jovnetLANsTM = " + DoubleToHex(0.0) + "\n";
    text += "jovnetSNMPsTM = " + DoubleToHex(Host.SnmpListStamp()) + "\n\r";
    return text;
}

std::string TMarlClient::Handshake() {
    const TLinkTimeouts timeouts = Host.Timeouts();
    const uint16_t marlDelay = ReconnectDelay(timeouts.MarlErrorReconnect);
    TLinkSettings target;
    std::string key;
    bool keepKey = false;
    TDateTime serverUpdateTime = 0;
    // What the old connection did not deliver is queued again before the queue is judged.
    CloseSocket();
    {
        std::lock_guard<std::mutex> guard(Lock);
        ConnectRequested = true;
        const TDateTime now = Host.Now();
        const bool stale = LastQueueTime > 1.0 &&
                           now - LastQueueTime > std::max(timeouts.ClearResults, 0) * kOneSecond;
        if (Manager || stale) {
            OutQueue.clear();
            OutBytes = 0;
        }
        keepKey = !OutQueue.empty() && !KeyMaterial.empty();
        key = KeyMaterial;
        target = Config;
        serverUpdateTime = ServerUpdateTime;
        CloseRequested = false;
    }

    std::string reply;
    bool accepted = false;
    try {
        const std::string frame = BuildLoginFrame(target.AgentName, target.Password,
                                                  BuildInitText(serverUpdateTime), key, keepKey);
        {
            std::lock_guard<std::mutex> guard(Lock);
            KeyMaterial = key;
            SessionKey = AesKeyFromText(key);
        }
        Pending.clear();
        Socket.Connect(target.Host, static_cast<uint16_t>(target.Port), 0, target.Timeout);
        // Results go out as whole frames in one write each; waiting for the acknowledgement
        // of the previous one before sending gains nothing and delays every result.
        Socket.SetNoDelay(true);
        {
            std::lock_guard<std::mutex> guard(FdLock);
            PublishedFd = Socket.Socket();
        }
        {
            std::lock_guard<std::mutex> sending(SendLock);
            SendLocked(frame, target.Timeout);
        }
        reply = ReceiveRequest(target.Timeout);
        const std::string word = Trim(GetLine(reply, 1, false));
        std::string refusal;
        if (Manager && IsServerWord(word)) {
            refusal =
                "Unexpected connection to Marl instead of Jov Manager (config error). Please "
                "verify Jov settings.";
        } else if (!Manager && word == "jovManIdle") {
            refusal =
                "Unexpected connection to Jov Manager instead of Marl (config error). Please "
                "verify Jov settings.";
        } else if (!IsLoginWord(word)) {
            if (StrToIntDef(word, -1) < 300) {
                refusal = word.empty() ? "Connection error: Invalid password(?)"
                                       : "Connection error: Wrong reply packet received";
            } else {
                refusal = Trim(GetLine(reply, 2, false));
                if (refusal.empty()) refusal = "Connection error: " + word;
            }
        }
        if (!refusal.empty()) {
            {
                std::lock_guard<std::mutex> guard(Lock);
                MsgError = refusal;
            }
            ScheduleReconnect(marlDelay);
        } else {
            bool voided = false;
            {
                std::lock_guard<std::mutex> guard(Lock);
                // A stop or reconnect ordered while the login was under way wins over it.
                voided = CloseRequested;
                if (!voided) {
                    ReconnectTime = 0;
                    Connected = true;
                    MsgInfo = Manager ? "Connected to Jov Manager" : "Connected to Marl";
                }
            }
            if (!voided) {
                UpgradeMode.store(false);
                if (Manager) {
                    ManagerUp.store(true);
                } else {
                    Host.ServerLinkState(true, Host.Now());
                }
                accepted = true;
            }
        }
    } catch (const EDaxSyncSockError& e) {
        AppendSocketError(std::string(e.what()) + "\r\n");
        ScheduleReconnect(marlDelay);
    } catch (const std::exception& e) {
        AppendFatal(std::string(e.what()) + "\r\n");
        ScheduleReconnect(marlDelay);
    }

    {
        std::lock_guard<std::mutex> guard(Lock);
        ConnectRequested = false;
    }
    CheckConnection();
    if (!IsConnected()) {
        if (Manager) {
            ManagerUp.store(false);
        } else {
            Host.ServerLoginFailed();
            Host.ServerLinkState(false, 0);
        }
    }
    NotifyStatus();
    if (HasPendingMessages()) Host.Synchronize([this] { FlushMessages(); });
    return accepted ? reply : std::string();
}

void TMarlClient::ReceiveUpgradeBytes(int32_t timeoutMs) {
    std::string chunk;
    chunk.swap(Pending);
    if (Socket.WaitReadable(chunk.empty() ? 50 : -1)) {
        std::string more;
        Socket.RecvPacket(more, timeoutMs, kReadSize);
        chunk += more;
    }
    if (chunk.empty()) return;
    std::exception_ptr failure;
    Host.Synchronize([&] {
        try {
            Host.ReceiveUpgrade(*this, chunk);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    LastActivity = Host.Now();
    if (failure) {
        std::string message = "unknown error";
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
        UpgradeMode.store(false);
        AppendFatal("Upgrade error: " + message + "\r\n");
        QueueReply("300\n" + message + "\n\r");
        // The raw stream cannot be read on (more bytes may be on their way), so the link
        // starts over; the console hears why first, while the link still stands, because a
        // new login of the console link drops what is queued.
        try {
            if (IsConnected()) SendQueued();
        } catch (const std::exception&) {
            // The link is gone as well: nobody is left to tell.
        }
        ScheduleReconnect(ReconnectDelay(Host.Timeouts().IOErrorReconnect));
    }
}

std::vector<TMarlClient::TReceived> TMarlClient::ReceiveBatch(int32_t timeoutMs,
                                                              size_t maxItems) {
    std::vector<TReceived> items;
    // Frames that came in one read with the upgrade announcement were sent before the peer
    // saw the answer to it, so they are still requests; raw bytes follow only after them.
    if (UpgradeMode.load() && PeekFrame(Pending) != TFrameTake::Frame) {
        ReceiveUpgradeBytes(timeoutMs);
        return items;
    }

    std::string buffer;
    try {
        buffer.swap(Pending);
        const auto start = std::chrono::steady_clock::now();
        std::string chunk;
        if (PeekFrame(buffer) != TFrameTake::Incomplete) {
            if (Socket.WaitReadable(-1)) {
                // What has come meanwhile joins this batch instead of waiting for the next pass.
                Socket.RecvPacket(chunk, timeoutMs, kReadSize);
                buffer += chunk;
            }
        } else {
            // Reads until the frame is whole, its length field as much as its body (a segment
            // may end inside either), or the time limit has passed.
            while (PeekFrame(buffer) == TFrameTake::Incomplete) {
                const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count();
                if (timeoutMs > 0 && spent >= timeoutMs) break;
                const int32_t wait =
                    timeoutMs > 0 ? static_cast<int32_t>(timeoutMs - spent) : timeoutMs;
                if (!Socket.WaitReadable(wait)) break;
                Socket.RecvPacket(chunk, timeoutMs, kReadSize);
                buffer += chunk;
            }
        }
    } catch (const std::exception& e) {
        Pending = std::move(buffer);
        items.push_back({std::string("Decode error: ") + e.what(), {}});
        return items;
    }
    return TakeFrames(buffer, maxItems, true);
}

// Every whole frame in the buffer, in arrival order; only the first may have been waited for.
// The rest stays in Pending.
std::vector<TMarlClient::TReceived> TMarlClient::TakeFrames(std::string& buffer, size_t maxItems,
                                                            bool live) {
    std::vector<TReceived> items;
    size_t at = 0;  // bytes of the buffer taken so far
    while (items.size() < maxItems) {
        const std::string_view rest = std::string_view(buffer).substr(at);
        // A run of empty frames is taken in one go and reported once with its count, so that
        // a flood of them neither delays what follows nor writes a log line each.
        size_t skipped = 0;
        while (rest.size() - skipped >= 4 &&
               rest.substr(skipped, 4) == std::string_view("\0\0\0\0", 4)) {
            skipped += 4;
        }
        const size_t emptyFrames = skipped / 4;
        std::string note;
        if (emptyFrames > 0) {
            note = emptyFrames == 1 ? std::string("0-request")
                                    : "0-request (" + std::to_string(emptyFrames) + " times)";
        }
        const TFrameTake take = PeekFrame(rest.substr(skipped));
        if (take == TFrameTake::Frame) {
            const uint32_t len = FrameLength(rest.substr(skipped));
            const std::string_view body = rest.substr(skipped + 4, len);
            at += skipped + 4 + len;
            try {
                items.push_back({std::move(note), DecryptFrame(body)});
            } catch (const std::exception& e) {
                items.push_back({std::string("Decode error: ") + e.what(), {}});
            }
            if (PeekFrame(std::string_view(buffer).substr(at)) == TFrameTake::Incomplete) break;
            continue;
        }
        if (take == TFrameTake::Oversized && items.empty() && live) {
            const uint32_t len = FrameLength(rest.substr(skipped));
            {
                std::lock_guard<std::mutex> guard(Lock);
                MsgError = "Decode error: frame length " + std::to_string(len) +
                           " is beyond the limit";
            }
            // The stream cannot be resynchronised: start over on a new connection.
            Pending.clear();
            ScheduleReconnect(ReconnectDelay(Host.Timeouts().IOErrorReconnect));
            return items;
        }
        if (take == TFrameTake::Oversized) break;  // handled alone, after what came before
        // The rest is incomplete. Empty frames were a complete read: what follows them has
        // not had its time yet.
        at += skipped;
        if (emptyFrames > 0) {
            items.push_back({std::move(note), {}});
        } else if (items.empty() && live) {
            items.push_back({"Request timed out", {}});
        }
        break;
    }
    // The rest is copied so that the capacity of a large frame is given back.
    Pending.assign(buffer, at);
    return items;
}

// The link thread gives the connection up after a failed send. The requests the peer's bytes
// carried up to now were acknowledged by the agent's TCP, so the server takes them as
// delivered: they are run, and their results go out on the next connection. The console
// link's replies carry no request id and are matched by order alone, so a new console session
// could not tell the old session's replies from its own: its next login drops them, as it
// drops everything queued for the old session. The connection is ended both ways first. From
// then on the kernel answers any further byte of the peer with a reset instead of
// acknowledging it, so what the socket holds is all the peer can take as delivered: it is
// read into memory, the connection is reset at once, and only then are the whole frames
// dispatched, while the link still counts as connected. Replies the dispatcher
// would send at once are given up with the connection instead of waiting on it. A frame whose
// end has not arrived cannot be run; it is reported.
void TMarlClient::RescueReceived() {
    if (UpgradeMode.load() || Terminated.load() || Host.QuitPending() || !IsConnected()) return;
    {
        std::lock_guard<std::mutex> guard(FdLock);
        PublishedFd = -1;
        Socket.ShutdownSending(true);
    }
    std::string buffer;
    buffer.swap(Pending);
    // Nothing is parsed before the reset, so the peer learns at once that the connection is
    // gone. A socket ended both ways holds no more than it held at its end, so the loop ends
    // on its own; the bounds only guard against a kernel that would keep taking bytes.
    const int fd = Socket.Socket();
    std::string chunk(static_cast<size_t>(kReadSize), '\0');
    for (size_t reads = 0; fd >= 0 && reads < kMaxRescueReads && buffer.size() < kMaxRescueBytes;
         ++reads) {
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // 0: everything is read; an error: a reset, reported once the bytes before it were read.
        if (n <= 0) break;
        buffer.append(chunk.data(), static_cast<size_t>(n));
    }
    CloseSocket();
    std::vector<TReceived> batch;
    for (;;) {
        std::vector<TReceived> more = TakeFrames(buffer, SIZE_MAX, false);
        const bool took = !more.empty();
        for (TReceived& item : more) batch.push_back(std::move(item));
        buffer.swap(Pending);
        Pending.clear();
        if (!took || buffer.empty()) break;
    }
    if (!buffer.empty()) {
        batch.push_back({"Connection given up with " + std::to_string(buffer.size()) +
                             " byte(s) of an unfinished request; they are dropped",
                         {}});
    }
    if (batch.empty()) return;
    Host.Synchronize([this, &batch] {
        try {
            DispatchBatch(batch);
        } catch (const std::exception&) {
            // The connection is given up anyway.
        }
    });
}

std::string TMarlClient::ReceiveRequest(int32_t timeoutMs) {
    std::vector<TReceived> items = ReceiveBatch(timeoutMs, 1);
    if (items.empty()) return {};
    if (!items.front().Note.empty()) {
        std::lock_guard<std::mutex> guard(Lock);
        MsgError = items.front().Note;
    }
    return std::move(items.front().Text);
}

// Main thread. Each message is handled as if it had come alone: its notes are printed
// before the next one is dispatched, and an exception of one does not cost the others.
void TMarlClient::DispatchBatch(std::vector<TReceived>& batch) {
    std::exception_ptr socketError;
    for (size_t i = 0; i < batch.size() && !socketError; ++i) {
        TReceived& item = batch[i];
        if (!item.Note.empty()) {
            std::lock_guard<std::mutex> guard(Lock);
            MsgError = item.Note;
        }
        if (!item.Text.empty()) {
            try {
                Host.DispatchRequest(*this, item.Text);
            } catch (const EDaxSyncSockError&) {
                socketError = std::current_exception();
            } catch (const std::exception& e) {
                AppendFatal(std::string(e.what()) + "\r\n");
            } catch (...) {
                AppendFatal("unknown error\r\n");
            }
        }
        // The last one's notes are printed at the end of the pass, after its answer was sent.
        if (i + 1 < batch.size() && HasPendingMessages()) FlushMessages();
    }
    if (socketError) std::rethrow_exception(socketError);
}

// The messages queued when the pass began go out in order, a run of frames per send. A
// message handed to the connection waits in the ledger until the peer's TCP acknowledges it
// whole; when the connection is given up first, it goes back to the front of the queue
// (CloseSocket), and the next connection sends it from its start. The time limit bounds a
// wait in which the peer takes nothing, so a server that reads slowly still gets a reply far
// larger than it can read within the limit.
void TMarlClient::SendQueued() {
    size_t left;
    int32_t timeoutMs;
    {
        std::lock_guard<std::mutex> guard(Lock);
        left = OutQueue.size();
        timeoutMs = Config.Timeout;
    }
    if (Host.QuitPending()) {
        if (left > 0) {
            std::lock_guard<std::mutex> guard(Lock);
            OutQueue.clear();
            OutBytes = 0;
        }
        return;
    }
    {
        // The ledger keeps only what may still be on its way.
        std::lock_guard<std::mutex> sending(SendLock);
        if (!Unconfirmed.Empty()) Unconfirmed.Confirm(Handed, Socket.UnacknowledgedBytes());
    }
    if (left == 0) {
        const TDateTime now = Host.Now();
        // However the interval came to be set, keep-alives never go out without pause.
        if (now - LastActivity > UsableIdleInterval(Host.Timeouts().IdleCmdInterval) * kOneSecond) {
            LastActivity = now;
            const std::string frame = EncryptFrame("jovIdle2\n\r");
            std::lock_guard<std::mutex> sending(SendLock);
            SendLocked(frame, timeoutMs);
        }
        return;
    }
    while (left > 0 && !Terminated.load()) {
        std::vector<std::string> run;
        {
            std::lock_guard<std::mutex> guard(Lock);
            size_t bytes = 0;
            while (left > 0 && !OutQueue.empty() &&
                   (run.empty() || bytes + OutQueue.front().size() <= kSendRunBytes)) {
                bytes += OutQueue.front().size();
                OutBytes -= OutQueue.front().size();
                run.push_back(std::move(OutQueue.front()));
                OutQueue.pop_front();
                --left;
            }
        }
        if (run.empty()) return;  // the cap dropped them meanwhile
        std::string wire;
        std::vector<size_t> ends;  // where each message's frame ends in the wire bytes
        try {
            for (const std::string& message : run) {
                wire += EncryptFrame(message);
                ends.push_back(wire.size());
            }
        } catch (...) {
            std::lock_guard<std::mutex> guard(Lock);
            PutBackLocked(run);
            throw;
        }
        std::lock_guard<std::mutex> sending(SendLock);
        const uint64_t start = Handed;
        for (size_t i = 0; i < run.size(); ++i) Unconfirmed.Add(std::move(run[i]), start + ends[i]);
        // A failed send leaves them in the ledger: closing the connection puts back those
        // the peer has not received.
        SendLocked(wire, timeoutMs);
        Unconfirmed.Confirm(Handed, Socket.UnacknowledgedBytes());
    }
}

int32_t TMarlClient::NextWaitMs(bool trapsArrived) {
    // Buffered bytes are taken at once: whole frames, or the rest of one that has begun.
    if (Terminated.load() || !Pending.empty()) return 0;
    const int32_t idleSeconds = UsableIdleInterval(Host.Timeouts().IdleCmdInterval);
    const TDateTime now = Host.Now();
    double left = -1;  // milliseconds to the next timed duty; below 0 none
    {
        std::lock_guard<std::mutex> guard(Lock);
        if (ConnectRequested || CloseRequested) return 0;
        if (Connected) {
            left = (LastActivity + idleSeconds * kOneSecond - now) * kMSecsPerDay;
            if (left < 0) return 0;
        } else if (ReconnectTime > 1.0) {
            const double span = ReconnectTime - now;
            if (span <= 0 || std::fabs(span) > kClockJumpSpan) return 0;
            left = span * kMSecsPerDay;
        }
    }
    int32_t wait = -1;  // no timed duty: only a wake-up or the socket ends the wait
    if (left >= 0) {
        // One more millisecond: a duty is due only once its time has passed.
        wait = static_cast<int32_t>(std::min<double>(std::ceil(left) + 1, kMaxTimedWaitMs));
    }
    // While the trap listener listens, its receive steps are handed over at the old pace.
    if (Host.TrapListenerListening()) {
        const int32_t step = trapsArrived ? 1 : 20;
        wait = wait < 0 ? step : std::min(wait, step);
    }
    return wait;
}

void TMarlClient::WaitForWork(int32_t timeoutMs) {
    pollfd fds[2] = {{WakeFd, POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t count = 1;
    if (Socket.Socket() >= 0 && IsConnected()) {
        fds[1].fd = Socket.Socket();
        count = 2;
    }
    if (timeoutMs != 0) {
        while (::poll(fds, count, timeoutMs) < 0 && errno == EINTR) {
        }
    }
    uint64_t value;
    if (WakeSent.load() || (fds[0].revents & POLLIN)) {
        WakeSent.store(false);
        while (::read(WakeFd, &value, sizeof value) < 0 && errno == EINTR) {
        }
    }
}

void TMarlClient::Pass() {
    std::vector<TReceived> batch;
    try {
        bool closeNow;
        {
            std::lock_guard<std::mutex> guard(Lock);
            closeNow = CloseRequested;
            CloseRequested = false;
        }
        if (closeNow) CloseSocket();
        CheckConnection();
        DropUpgradeIfLost();
        if (Due()) {
            std::string reply = Handshake();
            if (!reply.empty()) batch.push_back({{}, std::move(reply)});
        }
        int32_t timeoutMs;
        {
            std::lock_guard<std::mutex> guard(Lock);
            timeoutMs = Config.Timeout;
        }
        if (IsConnected() && batch.empty() && (!Pending.empty() || Socket.WaitReadable(-1))) {
            batch = ReceiveBatch(timeoutMs, SIZE_MAX);
        }
        if (!batch.empty()) {
            if (std::any_of(batch.begin(), batch.end(),
                            [](const TReceived& r) { return !r.Text.empty(); })) {
                LastActivity = Host.Now();
            }
            Host.Synchronize([this, &batch] { DispatchBatch(batch); });
        }
        CheckConnection();
        if (IsConnected()) SendQueued();
    } catch (const EDaxSyncSockError& e) {
        AppendSocketError(std::string(e.what()) + "\r\n");
        RescueReceived();
        ScheduleReconnect(ReconnectDelay(Host.Timeouts().IOErrorReconnect));
    } catch (const std::exception& e) {
        AppendFatal(std::string(e.what()) + "\r\n");
    } catch (...) {
        AppendFatal("unknown error\r\n");
    }

    CheckConnection();
    bool lost;
    {
        std::lock_guard<std::mutex> guard(Lock);
        // A link whose connection was just asked for is not lost: its login comes next pass.
        lost = !Stopped && !Connected && !ConnectRequested && ReconnectTime < 1.0;
    }
    if (lost) ScheduleReconnect(ReconnectDelay(Host.Timeouts().IOErrorReconnect));
    DropUpgradeIfLost();

    bool trapsArrived = false;
    if (Host.TrapListenerListening()) {
        Host.Synchronize([this, &trapsArrived] { trapsArrived = Host.ProcessTrapEvents(); });
    }
    if (HasPendingMessages()) Host.Synchronize([this] { FlushMessages(); });
    WaitForWork(NextWaitMs(trapsArrived));
}

void TMarlClient::Execute() {
    LinkThreadId.store(std::this_thread::get_id());
    while (!Terminated.load()) {
        try {
            Pass();
        } catch (...) {
            // A pass never ends the thread; the next one starts from the link's state.
            WaitForWork(20);
        }
    }
}

}  // namespace jov
