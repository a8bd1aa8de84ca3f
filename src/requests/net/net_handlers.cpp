#include "requests/net/net_handlers.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "config/config.h"
#include "base/message_codec.h"
#include "net/net_helpers.h"
#include "net/request_deadline.h"
#include "net/sync_socket.h"

namespace jov {

namespace {

constexpr std::string_view kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Used when the configured time limit is 0 or below, which for a socket would mean
// waiting without end.
constexpr int32_t kFallbackSendTimeLimitMs = 5000;

void AppendTwoDigits(std::string& out, int32_t value, char pad) {
    value = std::clamp(value, 0, 99);
    out += value < 10 ? pad : static_cast<char>('0' + value / 10);
    out += static_cast<char>('0' + value % 10);
}

std::string DottedHostOrder(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

int32_t ClampedLength(const std::string& data) {
    return static_cast<int32_t>(std::min<size_t>(data.size(), INT32_MAX));
}

// Both tests store the target the same way once they have run.
void RecordTarget(TTestHostRec& rec, const std::string& host, int32_t result) {
    SetTestTarget(rec, host);
    rec.Alive = result >= 0;
}

std::string ExchangeReply(int32_t n, int32_t replyLimit, const std::string& buffer,
                          int64_t elapsedMs, const std::string& errorText) {
    if (n > 0) {
        const std::string answer =
            replyLimit < 1 ? std::string() : buffer.substr(0, static_cast<size_t>(n));
        return "200\n" + std::to_string(elapsedMs) + "\n" + EscapeLineBreaks(answer);
    }
    return FailureReply(errorText) + "\n" + std::to_string(n);
}

}  // namespace

void HandleTestTCP(std::string& reply, const std::string& params, TTestHostRec& rec) {
    std::string host, request;
    uint16_t port = 0;
    int32_t timeLimitMs = 0;
    int32_t replyLimit = 0;
    try {
        host = ParamLine(params, 1);
        port = ParamPort(params, 2);
        timeLimitMs = ParamInt(params, 3);
        if (timeLimitMs == 0) timeLimitMs = kTcpDefaultTimeLimitMs;
        replyLimit = std::min(ParamInt(params, 5), kNetReplyBufferSize);
        request = UnescapeLineBreaks(ParamRawLine(params, 4));
    } catch (const std::exception&) {
        reply.assign(kWrongParameter);
        return;
    }
    // The connection, the send and the answer each wait at most the time limit. A limit below
    // zero has no sound meaning for all three alike (the connect would read it as no limit,
    // the answer as none at all), so it is refused before anything goes out.
    if (timeLimitMs < 0 || !WithinWaitCeiling(timeLimitMs)) {
        reply.assign(kWrongParameter);
        return;
    }
    if (host.empty()) {
        reply.assign(kUnknownHostReply);
        return;
    }
    std::string buffer(kNetReplyBufferSize, '\0');
    std::string errorText;
    const TDateTime start = NowLocal();
    const int32_t n = TcpExchange(host, port, timeLimitMs, request.data(), buffer.data(),
                                  ClampedLength(request), replyLimit, errorText, kFamilyAny);
    const TDateTime end = NowLocal();
    reply = ExchangeReply(n, replyLimit, buffer, ElapsedMs(start, end), errorText);
    RecordTarget(rec, host, n);
}

void HandleTestUDP(std::string& reply, const std::string& params, TTestHostRec& rec) {
    std::string host, request;
    uint16_t port = 0;
    int32_t timeLimitSec = 0;
    int32_t tries = 0;
    int32_t replyLimit = 0;
    try {
        host = ParamLine(params, 1);
        port = ParamPort(params, 2);
        // Whole seconds, at least one: a limit below zero waits a second a try as well,
        // never none at all.
        timeLimitSec = std::max(ParamInt(params, 3) / 1000, 1);
        tries = ParamInt(params, 4);
        replyLimit = std::min(ParamInt(params, 6), kNetReplyBufferSize);
        request = UnescapeLineBreaks(ParamRawLine(params, 5));
    } catch (const std::exception&) {
        reply.assign(kWrongParameter);
        return;
    }
    // No try at all would leave no result to report; every try waits its whole time limit.
    if (tries <= 0 || request.empty() ||
        !WithinWaitCeiling(WaitProductMs({tries, timeLimitSec, 1000}))) {
        reply.assign(kWrongParameter);
        return;
    }
    if (host.empty()) {
        reply.assign(kUnknownHostReply);
        return;
    }
    std::string buffer(kNetReplyBufferSize, '\0');
    std::string errorText;
    int32_t n = 0;
    int64_t elapsedMs = 0;
    while (tries > 0) {
        const TDateTime start = NowLocal();
        n = UdpExchange(host, port, timeLimitSec, request.data(), buffer.data(),
                        ClampedLength(request), replyLimit, errorText, kFamilyAny);
        elapsedMs = ElapsedMs(start, NowLocal());
        if (n >= 1) break;
        // No library, no address or no socket: another try cannot fare better.
        if (n == kSockInitError || n == kSockResolveError || n == kSockCreateError) break;
        --tries;
    }
    reply = ExchangeReply(n, replyLimit, buffer, elapsedMs, errorText);
    RecordTarget(rec, host, n);
}

std::string BuildSyslogMessage(uint8_t facility, uint8_t severity, const TDateTimeParts& when,
                               std::string_view localAddress, std::string_view message) {
    std::string out = "<";
    out += std::to_string(facility * 8 + severity);
    out += '>';
    out += kMonthNames[std::clamp(when.Month, 1, 12) - 1];
    out += ' ';
    AppendTwoDigits(out, when.Day, ' ');
    out += ' ';
    AppendTwoDigits(out, when.Hour, '0');
    out += ':';
    AppendTwoDigits(out, when.Minute, '0');
    out += ':';
    AppendTwoDigits(out, when.Second, '0');
    out += ' ';
    out += localAddress;
    out += ' ';  // the tag, which the agent leaves empty, follows here
    out += ": ";
    out += message;
    return out;
}

std::string SyslogLocalAddress() {
    const int32_t address = ResolveFirstIPv4(LocalHostName());
    return address == -1 ? "0.0.0.0" : DottedHostOrder(static_cast<uint32_t>(address));
}

void HandleActionSyslog(std::string& reply, const std::string& params) {
    RunActionSyslog(reply, params, TSyslogEnv{});
}

void RunActionSyslog(std::string& reply, const std::string& params, const TSyslogEnv& env) {
    std::string host, message;
    uint16_t port = 0;
    uint8_t facility = 0;
    uint8_t severity = 0;
    try {
        host = ParamLine(params, 1);
        port = ParamPort(params, 2);
        facility = static_cast<uint8_t>(ParamInt(params, 3));
        severity = static_cast<uint8_t>(ParamInt(params, 4));
        message = ParamText(params, 5);
    } catch (const std::exception&) {
        reply.assign(kWrongParameter);
        return;
    }
    if (port == 0) port = kSyslogDefaultPort;
    const TDateTime now = env.Now ? env.Now() : NowLocal();
    const std::string local = env.LocalAddress ? env.LocalAddress() : SyslogLocalAddress();
    const std::string datagram =
        BuildSyslogMessage(facility, severity, DecodeDateTime(now), local, message);

    bool sent = false;
    if (datagram.size() <= kMaxSyslogDatagram) {
        std::string errorText;
        const int32_t n = UdpExchange(host, port, 1, datagram.data(), nullptr,
                                      ClampedLength(datagram), 0, errorText, kFamilyAny);
        sent = n == ClampedLength(datagram);
    }
    reply = sent ? "200\nSyslog: Data to " + host + " has been sent" : std::string("301\n");
}

void HandleActionTCPUDPSend(std::string& reply, const std::string& params) {
    TSendEnv env;
    const int32_t configured = GetConfig().Timeout;
    env.TimeLimitMs = configured > 0 ? configured : kFallbackSendTimeLimitMs;
    env.Sleep = [](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    RunActionTCPUDPSend(reply, params, env);
}

void RunActionTCPUDPSend(std::string& reply, const std::string& params, const TSendEnv& env) {
    std::string host, data, secondData;
    uint16_t port = 0;
    bool tcp = false;
    int32_t delaySec = 0;
    try {
        host = ParamLine(params, 1);
        port = ParamPort(params, 2);
        tcp = ParamLine(params, 3) == "0";
        data = ParamText(params, 4);
        delaySec = ParamInt(params, 5);
        secondData = ParamText(params, 6);
    } catch (const std::exception&) {
        reply.assign(kWrongParameter);
        return;
    }
    // The pause before the second data is the request's own wait.
    if (host.empty() || data.empty() ||
        (!secondData.empty() && !WithinWaitCeiling(WaitProductMs({delaySec, 1000})))) {
        reply.assign(kWrongParameter);
        return;
    }
    try {
        TSyncSocket socket(tcp ? kSockStream : kSockDgram, false);
        socket.Connect(host, port, kFamilyAny, env.TimeLimitMs);
        socket.SendString(data, env.TimeLimitMs);
        if (!secondData.empty()) {
            // In 64 bits: a delay of more than 24 days must not wrap into a negative pause.
            const int64_t delayMs = std::max<int64_t>(int64_t{delaySec} * 1000, 0);
            if (delayMs > 0 && env.Sleep) env.Sleep(CapProbeWaitMs(delayMs));
            // Sent early, the second data would not be what the request asked for.
            if (RequestDeadlinePassed()) {
                reply = FailureReply(SyncSockErrorText(kSockTimeout));
                return;
            }
            socket.SendString(secondData, env.TimeLimitMs);
        }
        reply = "200\nData has been sent";
    } catch (const std::exception& e) {
        reply = FailureReply(e.what());
    }
}

}  // namespace jov
