// Requests that talk raw TCP, UDP or syslog to a target named in the request: the TCP test
// (send an optional request, read one answer), the UDP test (a datagram and its answer,
// with retries), the syslog action and the action that sends one or two blocks of data.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/stamp.h"
#include "requests/handler_contract.h"

namespace jov {

// Largest answer the TCP and UDP tests read.
inline constexpr int32_t kNetReplyBufferSize = 8192;
// A TCP test time limit of 0 waits this long.
inline constexpr int32_t kTcpDefaultTimeLimitMs = 120000;
// Where a syslog message goes when the request gives port 0.
inline constexpr uint16_t kSyslogDefaultPort = 514;
// Longest syslog datagram that is sent.
inline constexpr size_t kMaxSyslogDatagram = 1024;

// TEST-TCP: 1 host, 2 port, 3 time limit ms, 4 request data (raw, escaped line breaks),
// 5 reply size limit. "200\n", elapsed ms and the escaped answer, or "301\n", the reason
// and the numeric code.
void HandleTestTCP(std::string& reply, const std::string& params, TTestHostRec& rec);
// TEST-UDP: 1 host, 2 port, 3 time limit ms (whole seconds, at least one), 4 tries, 5 request
// data (raw), 6 reply size limit. Replies as TEST-TCP.
void HandleTestUDP(std::string& reply, const std::string& params, TTestHostRec& rec);
// ACT-Syslog: 1 host, 2 port (0: 514), 3 facility, 4 severity, 5 message.
void HandleActionSyslog(std::string& reply, const std::string& params);
// ACT-TCPUDPsend: 1 host, 2 port, 3 protocol ("0" TCP, anything else UDP), 4 data, 5 delay
// in seconds, 6 second data (sent after the delay when not empty).
void HandleActionTCPUDPSend(std::string& reply, const std::string& params);

// ---- The same with their surroundings given, for callers that fix time and address ----

struct TSyslogEnv {
    std::function<TDateTime()> Now;             // local time; empty: the clock
    std::function<std::string()> LocalAddress;  // empty: SyslogLocalAddress
};
void RunActionSyslog(std::string& reply, const std::string& params, const TSyslogEnv& env);

struct TSendEnv {
    int32_t TimeLimitMs = 5000;             // bounds the connect and each send
    std::function<void(int64_t ms)> Sleep;  // the pause before the second data
};
void RunActionTCPUDPSend(std::string& reply, const std::string& params, const TSendEnv& env);

// The datagram of one syslog message: "<" facility * 8 + severity ">", the time as
// "Mmm dd hh:nn:ss" (day with a leading blank), a blank, the local address, a blank, an
// empty tag, ": " and the message.
std::string BuildSyslogMessage(uint8_t facility, uint8_t severity, const TDateTimeParts& when,
                               std::string_view localAddress, std::string_view message);
// The first IPv4 address of this machine's host name as dotted text; "0.0.0.0" when none.
std::string SyslogLocalAddress();

}  // namespace jov
