// Traceroute by ICMP echo requests with rising TTL. TTraceRoute6 walks the hops and reports
// each answered hop or error through two callbacks; TTraceRouteEx gathers those into the
// hop texts and statistics a trace test reports, and stops at its own hop limits.
//
// The status codes of the error callback are those of the Windows IP helper interface,
// which the server understands.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/net_helpers.h"
#include "probes/icmp.h"

namespace jov {

inline constexpr int32_t kIpStatusDestNetUnreachable = 11002;
inline constexpr int32_t kIpStatusDestHostUnreachable = 11003;
inline constexpr int32_t kIpStatusDestProhibited = 11004;
inline constexpr int32_t kIpStatusDestPortUnreachable = 11005;
inline constexpr int32_t kIpStatusRequestTimedOut = 11010;
inline constexpr int32_t kIpStatusGeneralFailure = 11050;

// The status code of an error answer.
int32_t TraceStatusCode(TICMPError error);

class TTraceRoute6 {
public:
    using THopEvent = std::function<void(TTraceRoute6& sender, uint8_t hop,
                                         const TSockAddr& reply, int32_t ms)>;
    using TErrorEvent =
        std::function<void(TTraceRoute6& sender, int32_t status, const std::string& text)>;
    // One try at a hop: the pinger has TTL, Timeout and PacketSize set; true when it
    // accepted an answer. The default is pinger.Ping(target).
    using TExchange = std::function<bool(TPINGSend& pinger, const std::string& target)>;

    TTraceRoute6() = default;
    virtual ~TTraceRoute6() = default;

    // Ends the hop loop before the next hop.
    void Stop() { Stopped = true; }
    // Runs the whole trace in the calling thread. Throws std::runtime_error when the raw
    // socket cannot be opened.
    virtual void Trace();

    uint8_t PacketSize = 64;
    int32_t Timeout = 5000;  // ms per echo request
    uint8_t MaxHops = 255;
    bool Stopped = false;
    THopEvent OnHop;
    std::vector<std::string> Addresses;  // source of every answered hop, in hop order
    TSockAddr Destination;
    int32_t Tries = 0;  // echo requests per hop; at least one is always sent
    TErrorEvent OnError;
    int32_t CurrentHop = 0;
    bool Reached = false;

    TExchange Exchange;  // tests replace it
    TTickClock Clock;    // handed to the pinger
};

class TTraceRouteEx : public TTraceRoute6 {
public:
    TTraceRouteEx();
    void Trace() override;

    std::string HopList;  // per hop: "address ", "Timed out" or "Error"; CR LF between
    std::string HopText;  // per hop: "Hop: n  IP: a  Time: t " or "Hop: n  Error: text"
    int32_t SlowestHop = 0;
    int32_t SlowestTime = 0;
    std::string SlowestAddr;
    int32_t LastHop = 0;
    int32_t LastTime = 0;
    std::string LastAddr;
    int32_t HighestHop = 0;
    int32_t TotalTime = 0;
    int32_t MaxTime = 0;
    int32_t ErrorCount = 0;
    bool ErrorLimitHit = false;
    int32_t HopLimit = 250;      // an answered hop above it stops the trace
    int32_t ErrorHopLimit = 32;  // an error above it stops the trace

private:
    void RecordHop(uint8_t hop, const TSockAddr& reply, int32_t ms);
    void RecordError(int32_t status, const std::string& text);
};

}  // namespace jov
