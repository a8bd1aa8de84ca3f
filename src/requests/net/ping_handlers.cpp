/*
 * Runs ping series and traceroutes and turns their results into line-per-value replies.
 * RunTestPing and the IPMI presence ping both fill a TPingIpmiRec and call PingHost. PingHost
 * resolves the host and sends one packet at a time through an ICMP pinger, an injected echo or an
 * RMCP exchange. It passes the answered round-trip times and the sent count to PingStatistics,
 * whose result PingReplyText formats. PingSeriesHonourable checks a series' waits against the
 * ceiling before anything is sent, and RunTestTrace drives a TTraceRouteEx and lists its results.
 */
#include "requests/net/ping_handlers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/message_codec.h"
#include "base/vocabulary.h"
#include "net/request_deadline.h"
#include "probes/icmp.h"

namespace jov {

namespace {

// The list of answered times grows with the answers, never with the requested count, but
// its first block is reserved so that a short series does not reallocate.
constexpr int32_t kReservedTimes = 64;

int64_t RoundToInt64(double value) {
    const double r = std::nearbyint(value);
    if (!(r > -9.0e18 && r < 9.0e18)) return 0;
    return static_cast<int64_t>(r);
}

}  // namespace

// Times are in ms, and smallest starts at -1 as "none yet". Example: answers {10, 20, 31} give sum
// 61, average 61/3 = 20 by integer division, and a mean rounded to 20. The squares come to 100 + 0
// + 121 = 221, so the sample deviation is sqrt(221/2) = 10.5, rounded to 11.
TPingStats PingStatistics(std::span<const int32_t> answered, int32_t sent, int32_t timeoutMs) {
    TPingStats s;
    s.Sent = sent;
    s.Received = static_cast<int32_t>(answered.size());
    int64_t sum = 0;
    int64_t smallest = -1;
    for (int32_t t : answered) {
        sum += t;
        if (t > s.Largest) s.Largest = t;
        if (smallest == -1 || smallest > t) smallest = t;
    }
    if (s.Received > 1) {
        const double mean = static_cast<double>(
            RoundToInt64(static_cast<double>(sum) / static_cast<double>(s.Received)));
        double squares = 0;
        for (int32_t t : answered) squares += (t - mean) * (t - mean);
        s.Deviation = RoundToInt64(std::sqrt(squares / static_cast<double>(s.Received - 1)));
    } else if (sent > 1) {
        s.Deviation = RoundToInt64(static_cast<double>(static_cast<float>(timeoutMs) * 1.5F));
    } else {
        s.Deviation = -1;
    }
    // With no answers, both the average and the smallest are reported as 0.
    s.Average = s.Received > 0 ? sum / s.Received : 0;
    s.Smallest = smallest == -1 ? 0 : smallest;
    return s;
}

// Seven lines: the status, then sent, received, smallest, largest, average and deviation.
std::string PingReplyText(const TPingStats& s) {
    return "200\n" + std::to_string(s.Sent) + "\n" + std::to_string(s.Received) + "\n" +
           std::to_string(s.Smallest) + "\n" + std::to_string(s.Largest) + "\n" +
           std::to_string(s.Average) + "\n" + std::to_string(s.Deviation);
}

// Checks the timeout and the interval on their own and the count times the interval, which is the
// pausing a whole series can do; the per-packet timeouts are not multiplied by the count here.
bool PingSeriesHonourable(int64_t timeoutMs, int64_t count, int64_t intervalMs) {
    return WithinWaitCeiling(timeoutMs) && WithinWaitCeiling(intervalMs) &&
           WithinWaitCeiling(WaitProductMs({count, intervalMs}));
}

// Returns false with the reply holding the unknown-host or failure text, or true with the
// statistics reply and received set to the answered count.
bool PingHost(TPingIpmiRec& rec, std::string& reply, int32_t& received, const TPingEnv& env) {
    reply.clear();
    received = 0;
    TSockAddr address;
    if (rec.Host.empty() || ResolveToSockAddr(rec.Host, address, 0) != 0) {
        reply = std::string(kUnknownHostReply);
        return false;
    }
    // The RMCP kind carries its port in the resolved address, set in network byte order for the
    // address's family.
    if (rec.PingKind == 1) {
        const uint16_t port = static_cast<uint16_t>(rec.RmcpPort);
        if (address.Family() == AF_INET6) {
            reinterpret_cast<sockaddr_in6*>(&address.Addr)->sin6_port = htons(port);
        } else {
            reinterpret_cast<sockaddr_in*>(&address.Addr)->sin_port = htons(port);
        }
    }

    try {
        const auto tick = env.Tick ? env.Tick : std::function<int64_t()>(MonotonicMs);
        const std::string addressText = SockAddrToText(address);

        std::unique_ptr<TPINGSend> pinger;
        std::function<TEchoOutcome(const std::string&, int32_t)> echo = env.Echo;
        // A real pinger is built only for the ICMP kind with no injected echo, and the echo lambda
        // reaches it through the unique_ptr, which lives until this block ends. An Open that fails
        // without a socket error does not stop the series.
        if (rec.PingKind != 1 && !echo) {
            pinger = std::make_unique<TPINGSend>();
            pinger->PacketSize = rec.PacketSize;
            pinger->TTL = 255;
            pinger->Timeout = rec.Timeout;
            // The raw socket and its receiver thread open now, not inside the first
            // packet's round trip.
            if (!pinger->Open(addressText) && pinger->SocketError != 0) {
                throw std::runtime_error(RawSocketErrorText(pinger->SocketError));
            }
            echo = [&pinger](const std::string& target, int32_t limitMs) {
                pinger->Timeout = limitMs;
                TEchoOutcome o;
                o.Answered = pinger->Ping(target);
                // Type 0 is the ICMPv4 echo reply and 129 the ICMPv6 echo reply; any other
                // answered type counts as an error answer.
                o.EchoReply = pinger->ReplyType == 0 || pinger->ReplyType == 129;
                o.SocketError = pinger->SocketError;
                return o;
            };
        }
        if (rec.PingKind == 1 && !env.RmcpPing) {
            throw std::runtime_error("RMCP ping is not available");
        }

        std::vector<int32_t> times;
        times.reserve(static_cast<size_t>(std::clamp(rec.PacketCount, 0, kReservedTimes)));
        int32_t sent = 0;
        const int32_t interval = std::max(rec.Interval, 0);
        int32_t remaining = rec.PacketCount;
        while (remaining > 0) {
            // At the request's deadline the packets not yet answered count as lost; a series
            // that ends at its first loss ends with the next one.
            if (RequestDeadlinePassed()) {
                // Example: with 5 packets asked and 2 done when the deadline passes, stop mode "3"
                // reports 3 sent and any other mode 5.
                sent += rec.StopMode == "3" ? 1 : remaining;
                break;
            }
            ++sent;
            const int64_t t0 = tick();
            const auto limit = static_cast<int32_t>(CapProbeWaitMs(rec.Timeout));
            bool answered = false;
            if (rec.PingKind == 1) {
                answered = env.RmcpPing(address, limit);
            } else {
                const TEchoOutcome o = echo(addressText, limit);
                if (!o.Answered && o.SocketError != 0) {
                    throw std::runtime_error(RawSocketErrorText(o.SocketError));
                }
                answered = o.Answered;
                // An unreachable or other error answer ends the series, counted as lost.
                if (answered && !o.EchoReply) {
                    answered = false;
                    // With remaining at 0, the decrement below takes it to -1, so the loop ends
                    // with no pause.
                    remaining = 0;
                }
            }
            const int64_t time = tick() - t0;
            // An answer later than the timeout by the tick clock counts as lost. Stop mode "2"
            // ends at the first answer and "3" at the first loss, both without the pause.
            if (answered && time <= rec.Timeout) {
                times.push_back(static_cast<int32_t>(std::max<int64_t>(time, 0)));
                if (rec.StopMode == "2") break;
            } else if (rec.StopMode == "3") {
                break;
            }
            --remaining;
            // The pause falls only between packets, never after the last; with no injected Sleep
            // the thread itself sleeps.
            if (remaining > 0) {
                const auto pause = static_cast<int32_t>(CapProbeWaitMs(interval));
                if (env.Sleep) {
                    env.Sleep(pause);
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                }
            }
        }
        const TPingStats stats = PingStatistics(times, sent, rec.Timeout);
        reply = PingReplyText(stats);
        received = stats.Received;
        return true;
    } catch (const std::exception& e) {
        reply = FailureReply(e.what());
        return false;
    }
}

void HandleTestPing(std::string& reply, const std::string& params, TTestHostRec& rec) {
    RunTestPing(reply, params, rec, {});
}

void RunTestPing(std::string& reply, const std::string& params, TTestHostRec& rec,
                 const TPingEnv& env) {
    TPingIpmiRec ping;
    try {
        ping.PingKind = 0;
        ping.StopMode = ParamLine(params, 1);
        ping.Host = ParamLine(params, 2);
        ping.Timeout = ParamInt(params, 3);
        ping.PacketSize = ParamInt(params, 4);
        ping.PacketCount = ParamInt(params, 5);
        ping.PingOption = HasParamLine(params, 6) ? static_cast<uint8_t>(ParamInt(params, 6)) : 0;
        ping.Interval = HasParamLine(params, 7) ? ParamInt(params, 7) : kDefaultPingIntervalMs;
    } catch (const std::exception&) {
        reply = std::string(kWrongParameter);
        return;
    }
    if (!PingSeriesHonourable(ping.Timeout, ping.PacketCount, ping.Interval)) {
        reply = std::string(kWrongParameter);
        return;
    }
    int32_t received = 0;
    if (PingHost(ping, reply, received, env)) {
        // The target is recorded only when PingHost succeeded; on failure rec is untouched.
        SetTestTarget(rec, ParamLine(params, 2));
        rec.Alive = received > 0;
    }
}

void HandleTestTrace(std::string& reply, const std::string& params, TTestHostRec& rec) {
    RunTestTrace(reply, params, rec, {});
}

void RunTestTrace(std::string& reply, const std::string& params, TTestHostRec& rec,
                  const TTraceEnv& env) {
    std::string host;
    int32_t timeout = 0, maxHops = 0, packetSize = 0, tries = 0, errorHopLimit = 0, hopLimit = 0;
    try {
        host = ParamLine(params, 1);
        timeout = ParamInt(params, 2);
        maxHops = ParamInt(params, 3);
        packetSize = ParamInt(params, 4);
        tries = ParamInt(params, 5);
        errorHopLimit = ParamInt(params, 6);
        hopLimit = ParamInt(params, 7);
    } catch (const std::exception&) {
        reply = std::string(kWrongParameter);
        return;
    }
    // The tries of one hop (at least one) that could not all be made within the ceiling can
    // never be honoured; the hops are ended by the request's deadline.
    if (!WithinWaitCeiling(WaitProductMs({std::max(tries, 1), timeout}))) {
        reply = std::string(kWrongParameter);
        return;
    }
    TSockAddr destination;
    if (host.empty() || ResolveToSockAddr(host, destination, 0) != 0) {
        reply = "301\n" + HostStatusCaption(hsNotResolved);
        return;
    }

    TTraceRouteEx trace;
    trace.Destination = destination;
    // The casts narrow the hop count and the packet size to 8 bits, keeping only the low byte of a
    // larger value.
    trace.MaxHops = static_cast<uint8_t>(maxHops);
    trace.Timeout = timeout;
    trace.PacketSize = static_cast<uint8_t>(packetSize);
    trace.Tries = tries;
    trace.ErrorHopLimit = errorHopLimit;
    trace.HopLimit = hopLimit;
    trace.Exchange = env.Exchange;

    // Elapsed covers the whole Trace call by this clock, apart from the TotalTime and MaxTime the
    // trace reports itself.
    const auto now = env.Now ? env.Now : std::function<TDateTime()>(NowLocal);
    const TDateTime start = now();
    try {
        trace.Trace();
    } catch (const std::exception& e) {
        // A trace that throws becomes a failure reply and records no target.
        reply = FailureReply(e.what());
        return;
    }
    const int64_t elapsed = ElapsedMs(start, now());

    reply = "200\n";
    // The error-limit flag is the second line and thirteen more follow; the hop list and hop text
    // are escaped so their own line breaks cannot split the reply.
    reply += trace.ErrorLimitHit ? '1' : '0';
    for (const std::string& line :
         {std::to_string(trace.ErrorCount), std::to_string(trace.HighestHop),
          std::to_string(elapsed), std::to_string(trace.TotalTime), std::to_string(trace.MaxTime),
          EscapeLineBreaks(trace.HopList), EscapeLineBreaks(trace.HopText),
          std::to_string(trace.SlowestHop), trace.SlowestAddr, std::to_string(trace.SlowestTime),
          std::to_string(trace.LastHop), trace.LastAddr, std::to_string(trace.LastTime)}) {
        reply += "\n" + line;
    }
    SetTestTarget(rec, host);
    // Alive means the trace stopped short of its error limit.
    rec.Alive = !trace.ErrorLimitHit;
}

}  // namespace jov
