// The reachability tests: a series of ICMP echo requests ("TEST-Ping") with its statistics,
// and the traceroute ("TEST-Trace") with its hop texts. The series routine also runs RMCP
// presence-ping series, given the RMCP exchange.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/stamp.h"
#include "net/net_helpers.h"
#include "probes/traceroute.h"
#include "requests/handler_contract.h"

namespace jov {

// The pause between packets when the request does not give one.
inline constexpr int32_t kDefaultPingIntervalMs = 90;

// One ping series request.
struct TPingIpmiRec {
    uint8_t PingKind = 0;  // 0 ICMP echo, 1 RMCP presence ping
    std::string StopMode;  // "2": stop at the first answer; "3": at the first loss
    std::string Host;
    int32_t Timeout = 0;  // ms per packet; also the longest round trip that counts
    int32_t PacketCount = 0;
    int32_t Interval = 0;  // ms between packets; below 0 counts as 0
    int32_t RmcpPort = 0;  // low 16 bits used
    int32_t PacketSize = 0;
    uint8_t PingOption = 0;  // read from the request, used by nothing
};

// The figures of one series.
struct TPingStats {
    int32_t Sent = 0;
    int32_t Received = 0;
    int64_t Smallest = 0;
    int64_t Largest = 0;
    int64_t Average = 0;
    int64_t Deviation = -1;
};

// The statistics of a series of `sent` packets of which `answered` holds the round trips
// that counted: smallest, largest, the integer mean, and the deviation: for two or more
// answers the square root of the sum of squared differences from the rounded mean over
// (answers - 1); for fewer answers out of more than one packet 1.5 times the timeout; -1
// otherwise. Rounding is half to even throughout.
TPingStats PingStatistics(std::span<const int32_t> answered, int32_t sent, int32_t timeoutMs);
// "200\n" sent, received, smallest, largest, average and deviation, one a line.
std::string PingReplyText(const TPingStats& stats);

// The outcome of one ICMP echo of a series.
struct TEchoOutcome {
    bool Answered = false;   // a matching answer came within the time limit
    bool EchoReply = false;  // and it was an echo reply, not a router's error
    int SocketError = 0;     // the raw socket could not be opened (its error number)
};

// What a series runs on. Empty members take the real thing.
struct TPingEnv {
    std::function<int64_t()> Tick;          // monotonic milliseconds
    std::function<void(int32_t ms)> Sleep;  // the pause between packets
    // One ICMP echo to the numeric address text, waiting at most limitMs (the packet's time
    // limit, or less when the request's deadline comes first); default: a TPINGSend of the
    // series.
    std::function<TEchoOutcome(const std::string& address, int32_t limitMs)> Echo;
    // One RMCP presence ping: true on a pong within the time limit. There is no default;
    // without it an RMCP series fails with a "301" reply.
    std::function<bool(const TSockAddr& address, int32_t timeoutMs)> RmcpPing;
};

// False for a series that can never be honoured: one packet's time limit or the pause above
// the wait ceiling, or packets times pauses above it (a schedule, not a wait). Longer series
// run and end at the request's deadline.
bool PingSeriesHonourable(int64_t timeoutMs, int64_t count, int64_t intervalMs);

// Runs the series and builds its reply: true with a "200" reply, false with a "301" one
// (the host does not resolve, or the raw socket cannot be opened).
bool PingHost(TPingIpmiRec& rec, std::string& reply, int32_t& received, const TPingEnv& env = {});

// TEST-Ping: 1 stop mode, 2 host, 3 timeout ms, 4 packet size, 5 packet count, 6 option
// (optional), 7 interval ms (optional, 90).
void HandleTestPing(std::string& reply, const std::string& params, TTestHostRec& rec);
void RunTestPing(std::string& reply, const std::string& params, TTestHostRec& rec,
                 const TPingEnv& env);

// TEST-Trace: 1 host, 2 timeout ms, 3 maximum hops, 4 packet size, 5 tries per hop,
// 6 error-hop limit, 7 hop limit. "200\n" and 14 lines of hop figures and texts.
void HandleTestTrace(std::string& reply, const std::string& params, TTestHostRec& rec);

struct TTraceEnv {
    std::function<TDateTime()> Now;     // the wall clock; empty: NowLocal
    TTraceRoute6::TExchange Exchange;   // one try at a hop; empty: a real echo
};
void RunTestTrace(std::string& reply, const std::string& params, TTestHostRec& rec,
                  const TTraceEnv& env);

}  // namespace jov
