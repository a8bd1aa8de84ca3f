// Blocking TCP and UDP sockets with millisecond time limits, and one-shot request/reply
// exchanges. The class raises EDaxSyncSockError; the one-shot routines return a result code
// and an error text instead.
//
// Time limits of the class: 0 waits without end, -1 (any negative value) only polls, any
// other value is milliseconds. The one-shot UDP routines take whole seconds. On a thread that
// serves a request every wait, a connect without a limit included, ends by the request's
// deadline as well (net/request_deadline.h); a link thread waits its own limits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "net/net_helpers.h"
#include "net/tls_hook.h"

namespace jov {

// The longest one request may keep its worker waiting on the network, however many
// exchanges it makes: a careless or hostile server must not be able to park a worker thread
// for hours or days with one request.
inline constexpr int64_t kRequestWaitCeilingMs = 600 * 1000;

// Error codes, shared by the exception and the one-shot results.
constexpr int32_t kSockTimeout = 0;
constexpr int32_t kSockInitError = -1;
constexpr int32_t kSockResolveError = -2;
constexpr int32_t kSockCreateError = -3;
constexpr int32_t kSockSendError = -4;
constexpr int32_t kSockReadError = -5;
constexpr int32_t kSockConnectError = -6;
constexpr int32_t kSockSystemError = -7;
constexpr int32_t kSockBindError = -8;
constexpr int32_t kSockProtocolError = -9;
constexpr int32_t kSockSSLInitError = -10;
constexpr int32_t kSockSSLHandshakeError = -11;

// The table text of a code ("Timeout", "Cannot send data", ...); empty for an unknown code.
std::string SyncSockErrorText(int32_t code);

class EDaxSyncSockError : public std::runtime_error {
public:
    // The message is the table text of the code, followed by ". " and the details when the
    // system error number is not 0 and the details are not empty.
    EDaxSyncSockError(int32_t code, int32_t osError, const std::string& details);

    int32_t Code;
    int32_t OSError;
    std::string Details;
};

class TSyncSocket {
public:
    // sockType: 1 stream (TCP), 2 datagram (UDP). Starting the socket library cannot fail
    // on Linux; the flag is kept for the callers that ask for it.
    explicit TSyncSocket(int32_t sockType, bool startLibrary = true);
    virtual ~TSyncSocket();
    TSyncSocket(const TSyncSocket&) = delete;
    TSyncSocket& operator=(const TSyncSocket&) = delete;

    // Resolves and connects (family 0, 2 or 10; a "::ipv4"/"::ipv6" suffix chooses it while
    // IPv6Support is set). A stream socket with a limit above 0 connects within the limit;
    // otherwise the connect blocks (a datagram socket only fixes its peer).
    // Raises -2, -3, -6, -7, -8. A failed connect leaves no socket open.
    void Connect(const std::string& host, uint16_t port, int family, int32_t timeoutMs);
    void Close() noexcept;
    // Closes with a reset instead of an orderly end: what the socket still holds for the peer
    // is thrown away instead of being delivered after the caller has given it up.
    void Abort() noexcept;
    // Bytes handed to the socket that the peer's TCP has not acknowledged yet (still queued
    // or sent and unacknowledged); -1 when it cannot tell. Still right after the connection
    // was reset.
    int64_t UnacknowledgedBytes() const;
    // Ends sending (and receiving as well when `alsoReceiving`): the peer gets the end of the
    // stream after what is queued. Safe from another thread while the socket stays open (the
    // link's close from the main thread); the socket notes whether it queued an end, which
    // takes a sequence number that UnacknowledgedBytes must not count as data.
    void ShutdownSending(bool alsoReceiving) noexcept;
    // Small writes go out at once instead of waiting for the acknowledgement of earlier ones.
    // Raises -7.
    void SetNoDelay(bool on);
    // False when not connected or the peer has closed. Reads up to 2 bytes when data waits:
    // with PeekOnCheck they stay queued, otherwise they are consumed.
    // waitMs bounds the wait for a sign of the peer; 0 only polls.
    bool IsAlive(int32_t waitMs = 5);
    bool WaitReadable(int32_t timeoutMs);
    bool WaitWritable(int32_t timeoutMs);
    // Sends the whole buffer; raises -7 (no socket) or -4. The time limit bounds each wait in
    // which the peer takes nothing, not the whole send: a slow reader gets everything, a
    // stalled one fails after the limit. `sent`, when given, receives the bytes the socket
    // took, also when the send fails.
    void SendBuffer(const void* buffer, size_t length, int32_t timeoutMs, size_t* sent = nullptr);
    void SendString(const std::string& data, int32_t timeoutMs, size_t* sent = nullptr);
    // One receive of at most `size` bytes (size outside 1..131072 means 20480) into `data`;
    // raises -7 or -5 (also when the peer closed).
    void RecvPacket(std::string& data, int32_t timeoutMs, int32_t size);
    // Receives exactly `length` bytes; each wait gets the time limit. Raises -7 or -5.
    void RecvBufferEx(void* buffer, size_t length, int32_t timeoutMs);
    // One wait and one receive; the count, 0 when the peer closed. Raises -7 or -5.
    int32_t RecvBuffer(void* buffer, size_t length, int32_t timeoutMs);
    std::string GetLastErrorText() const;
    [[noreturn]] void RaiseError(int32_t code, int32_t osError);

    int Socket() const { return socket_; }
    // Hands a descriptor to the object, which closes it from then on.
    void SetSocket(int socket) {
        socket_ = socket;
        endQueued_.store(false);
    }
    int32_t SockType() const { return sockType_; }
    int32_t LastErrorCode() const { return lastErrorCode_; }
    std::string LastErrorText() const { return GetLastErrorText(); }
    int32_t LibError() const { return libError_; }
    uint16_t LocalPort() const { return localPort_; }
    void SetLocalPort(uint16_t port) { localPort_ = port; }
    uint8_t IPVersion() const { return ipVersion_; }
    bool Connected() const { return connected_; }
    TSSLType SSLType() const { return ssl_ ? ssl_->SSLType : LT_SSLNone; }
    bool SSLEnabled() const { return ssl_ ? ssl_->Connected() : false; }
    // The attached TLS engine; the agent never attaches one.
    TCustomSSL* SSL() const { return ssl_.get(); }

    bool PeekOnCheck = false;

private:
    bool WaitFor(short events, int32_t timeoutMs);
    void CloseSocket() noexcept;

    bool connected_ = false;
    int socket_ = -1;
    int32_t sockType_;
    int32_t libError_ = 0;
    int32_t lastErrorCode_ = 0;
    uint16_t localPort_ = 0;
    uint8_t ipVersion_ = 0;
    std::unique_ptr<TCustomSSL> ssl_;
    std::string pending_;
    // This connection's end of sending was queued (ShutdownSending, possibly from another
    // thread); a reset afterwards leaves no state that tells it.
    std::atomic<bool> endQueued_{false};
};

// One UDP request and reply from local port 0. Time limit in whole seconds. Result: bytes
// received; the bytes sent when replySize <= 0 (no reply awaited); 0 with "Timeout";
// negative codes with an error text. Only a datagram from the address and port the request
// went to counts as the reply.
int32_t UdpExchange(const std::string& host, uint16_t port, int32_t timeoutSec, const void* request,
                    void* reply, int32_t requestLength, int32_t replySize, std::string& errorText,
                    int family = 0);
int32_t UdpExchangeFrom(const std::string& host, uint16_t port, uint16_t localPort,
                        int32_t timeoutSec, const void* request, void* reply, int32_t requestLength,
                        int32_t replySize, std::string& errorText, int family = 0);
// Connects a TCP socket within the limit (0 or below: a blocking connect). Result 1 connected,
// 0 time-out, negative error. From its creation on, the socket is in `sock` (non-blocking
// when a limit was given) on every path, and the caller closes it.
int32_t TcpConnectTimeout(int& sock, const std::string& host, uint16_t port, int32_t timeoutMs,
                          std::string& errorText, int family = 0);
// One TCP request and reply. Result: bytes received (0 when the peer closed without
// sending), 1 for a send-only exchange (replySize <= 0), 0 with "Timeout", negative codes.
// The request's send fails (-4, "Timeout") only when the peer takes nothing for the whole
// limit; the reply is awaited within the limit.
int32_t TcpExchange(const std::string& host, uint16_t port, int32_t timeoutMs, const void* request,
                    void* reply, int32_t requestLength, int32_t replySize, std::string& errorText,
                    int family = 0);
// As TcpExchange; any TLS type still exchanges in plain TCP (the default engine is TSSLNone).
int32_t TcpExchangeSSL(const std::string& host, uint16_t port, int32_t timeoutMs,
                       const void* request, void* reply, int32_t requestLength, int32_t replySize,
                       std::string& errorText, int family, TSSLType sslType);

}  // namespace jov
