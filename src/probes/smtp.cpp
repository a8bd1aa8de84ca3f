#include "probes/smtp.h"

#include <chrono>
#include <exception>

#include "net/net_helpers.h"
#include "net/peer_answer.h"
#include "net/sync_socket.h"

namespace jov {

namespace {

using Clock = std::chrono::steady_clock;

// Reads whole replies from the connection. A reply may arrive in any number of segments
// (a line cut in two, a multi-line greeting sent line by line); each reply gets the whole
// time limit, not each segment, so a server that trickles bytes cannot stretch the check.
class TSmtpReader {
public:
    TSmtpReader(TSyncSocket& socket, int32_t timeoutMs) : socket_(socket), timeoutMs_(timeoutMs) {}

    // The code of the next reply; raises EDaxSyncSockError -5 when it does not end in time
    // or the server closes first.
    int32_t NextReplyCode() {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs_);
        size_t length = 0;
        while (!SmtpReplyComplete(pending_, length) && pending_.size() < kSmtpMaxReply) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) socket_.RaiseError(kSockReadError, 0);
            std::string chunk;
            socket_.RecvPacket(chunk, static_cast<int32_t>(left), 4096);
            pending_ += chunk;
        }
        if (length == 0) length = pending_.size();
        const int32_t code = SmtpReplyCode(pending_);
        pending_.erase(0, length);
        return code;
    }

private:
    TSyncSocket& socket_;
    int32_t timeoutMs_;
    std::string pending_;
};

int32_t ResultOfSocketError(int32_t code, int32_t current) {
    switch (code) {
        case kSockTimeout:
        case kSockSendError:
        case kSockReadError:
        case kSockConnectError:
        case kSockBindError:
            return kSmtpConnectionFailed;
        case kSockInitError:
        case kSockCreateError:
        case kSockSystemError:
            return kSmtpOtherFailure;
        case kSockResolveError:
            return kSmtpNotResolved;
        default:
            return current;
    }
}

}  // namespace

int32_t SmtpReplyCode(std::string_view line) {
    if (line.size() < 3) return 0;
    int32_t code = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

bool SmtpReplyComplete(std::string_view reply, size_t& length) {
    size_t start = 0;
    for (;;) {
        const size_t lf = reply.find('\n', start);
        if (lf == std::string_view::npos) return false;
        const std::string_view line = reply.substr(start, lf - start);
        if (line.size() < 4 || line[3] != '-') {
            length = lf + 1;
            return true;
        }
        start = lf + 1;
    }
}

bool SmtpAddressIsSafe(std::string_view address) {
    for (const unsigned char c : address)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

int32_t CheckSmtpServer(const std::string& host, uint16_t port, int32_t timeoutMs,
                        const std::string& address, bool startLibrary) {
    if (!SmtpAddressIsSafe(address)) return kSmtpOtherFailure;
    int32_t result = kSmtpConnectionFailed;
    try {
        TSyncSocket socket(kSockStream, startLibrary);
        socket.Connect(host, port, kFamilyAny, timeoutMs);
        TSmtpReader reader(socket, timeoutMs);
        // Only the reply that ends the dialogue completes the check's exchange: a server that
        // greets, answers HELO and then hangs has not answered what the check waits for.
        if (reader.NextReplyCode() != 220) {
            NotePeerAnswered();
            return kSmtpRefused;
        }
        result = kSmtpGreeted;
        socket.SendString("HELO " + LocalHostName() + "\r\n", timeoutMs);
        int32_t code = reader.NextReplyCode();
        // A greeting that came in two replies: its rest is skipped once.
        if (code == 220) code = reader.NextReplyCode();
        if (code == 250) {
            if (!address.empty()) {
                socket.SendString("VRFY " + address + "\r\n", timeoutMs);
                code = reader.NextReplyCode();
                result = (code == 250 || code == 251) ? kSmtpVerified : kSmtpRefused;
            }
        } else {
            result = kSmtpRefused;
        }
        NotePeerAnswered();
        socket.SendString("QUIT\r\n", timeoutMs);
    } catch (const EDaxSyncSockError& e) {
        result = ResultOfSocketError(e.Code, result);
    } catch (const std::exception&) {
        result = kSmtpOtherFailure;
    }
    return result;
}

}  // namespace jov
