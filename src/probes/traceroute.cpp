/*
 * Walks TTLs from 1 to MaxHops with one pinger whose TTL is raised each hop. It reports each
 * answered hop through OnHop and each failure through OnError. TTraceRouteEx wires those two
 * callbacks to its own recorders, which build the hop texts and figures and may call Stop. After
 * the base walk it adds an unreached-target line.
 */
#include "probes/traceroute.h"

#include <stdexcept>

#include "net/request_deadline.h"

namespace jov {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

void DropFinalLineEnd(std::string& text) {
    // Removes the CR LF after the last line, so lines are separated rather than terminated; an
    // empty text is left unchanged.
    if (text.size() > 1 && text.back() == '\n') text.resize(text.size() - 2);
}

}  // namespace

int32_t TraceStatusCode(TICMPError error) {
    switch (error) {
        case IE_UnreachRoute: return kIpStatusDestNetUnreachable;
        case IE_UnreachAddr: return kIpStatusDestHostUnreachable;
        case IE_UnreachAdmin: return kIpStatusDestProhibited;
        case IE_UnreachPort: return kIpStatusDestPortUnreachable;
        default: return kIpStatusGeneralFailure;
    }
}

void TTraceRoute6::Trace() {
    CurrentHop = 0;
    Reached = false;
    Stopped = false;
    Addresses.clear();
    const std::string target = SockAddrToText(Destination);

    TPINGSend pinger;
    pinger.PacketSize = PacketSize;
    pinger.Timeout = Timeout;
    pinger.TraceMode = true;
    pinger.Clock = Clock;

    // A trace that reaches the request's deadline reports the hops so far: the hop under way
    // counts as timed out and no further hop is tried.
    for (int hop = 1; hop <= MaxHops && !Stopped && !RequestDeadlinePassed(); ++hop) {
        pinger.TTL = static_cast<uint8_t>(hop);
        CurrentHop = hop;
        bool answered = false;
        // At least one try is made, and the hop ends at the first accepted answer. The wait is set
        // anew before every try.
        for (int32_t i = 0; i < (Tries > 1 ? Tries : 1) && !answered; ++i) {
            if (i > 0 && RequestDeadlinePassed()) break;
            pinger.Timeout = static_cast<int32_t>(CapProbeWaitMs(Timeout));
            answered = Exchange ? Exchange(pinger, target) : pinger.Ping(target);
            // Without the raw socket no hop can ever answer.
            if (!answered && pinger.SocketError != 0) {
                throw std::runtime_error(RawSocketErrorText(pinger.SocketError));
            }
        }
        if (!answered) {
            if (OnError) OnError(*this, kIpStatusRequestTimedOut, "Request timed out");
            continue;
        }
        // Reaching the target still records this hop; Stopped only prevents the next one. A target
        // answering with an error is reported through OnError yet counts as reached.
        if (pinger.ReplyFrom == target) {
            Reached = true;
            Stopped = true;
        }
        if (pinger.ReplyError == IE_NoError || pinger.ReplyError == IE_TTLExceed) {
            Addresses.push_back(pinger.ReplyFrom);
            if (OnHop) OnHop(*this, static_cast<uint8_t>(hop), pinger.ReplyAddr, pinger.PingTime);
        } else if (OnError) {
            OnError(*this, TraceStatusCode(pinger.ReplyError), pinger.ReplyErrorDesc);
        }
    }
}

TTraceRouteEx::TTraceRouteEx() {
    // These callbacks feed the statistics; replacing OnHop or OnError after construction leaves
    // the figures and texts unfilled.
    OnHop = [this](TTraceRoute6&, uint8_t hop, const TSockAddr& reply, int32_t ms) {
        RecordHop(hop, reply, ms);
    };
    OnError = [this](TTraceRoute6&, int32_t status, const std::string& text) {
        RecordError(status, text);
    };
}

void TTraceRouteEx::Trace() {
    HopList.clear();
    HopText.clear();
    SlowestAddr.clear();
    LastAddr.clear();
    SlowestHop = SlowestTime = LastHop = LastTime = HighestHop = TotalTime = MaxTime = 0;
    ErrorCount = 0;
    ErrorLimitHit = false;

    TTraceRoute6::Trace();

    if (!Reached) {
        ++ErrorCount;
        // CurrentHop is the last hop tried, so a 30-hop walk without success reads "Hop: 31
        // Error: target not reached within 30 hops". A walk ended by Stop or the deadline also
        // reports this way.
        HopText += "Hop: " + std::to_string(CurrentHop + 1) +
                   "  Error: target not reached within " + std::to_string(CurrentHop) +
                   " hops" + std::string(kLineEnd);
        HopList += "Error: hops limit" + std::string(kLineEnd);
    }
    DropFinalLineEnd(HopList);
    DropFinalLineEnd(HopText);
}

void TTraceRouteEx::RecordHop(uint8_t hop, const TSockAddr& reply, int32_t ms) {
    const std::string a = SockAddrToText(reply);
    HopText += "Hop: " + std::to_string(hop) + "  IP: " + a + "  Time: " + std::to_string(ms) +
               " " + std::string(kLineEnd);
    HopList += a + " " + std::string(kLineEnd);
    LastHop = hop;
    LastAddr = a;
    LastTime = ms;
    // The comparison is strict, so among equal times the earliest hop stays the slowest.
    if (SlowestTime < ms) {
        SlowestHop = hop;
        SlowestAddr = a;
        SlowestTime = ms;
    }
    HighestHop = hop;
    TotalTime += ms;
    if (MaxTime < ms) MaxTime = ms;
    // With HopLimit 250, answered hop 251 stops the trace; Stop takes effect only before the next
    // hop.
    if (HighestHop > HopLimit && !Stopped) Stop();
}

void TTraceRouteEx::RecordError(int32_t status, const std::string& text) {
    ++ErrorCount;
    // The error callback carries no hop number, so the hop under way is taken from CurrentHop.
    HopText += "Hop: " + std::to_string(CurrentHop) + "  Error: " + text + std::string(kLineEnd);
    HopList += (status == kIpStatusRequestTimedOut ? "Timed out" : "Error") + std::string(kLineEnd);
    // With ErrorHopLimit 32, errors at hops 1 to 32 only count; an error at hop 33 stops the trace
    // and sets ErrorLimitHit.
    if (CurrentHop > ErrorHopLimit) {
        Stop();
        ErrorLimitHit = true;
    }
}

}  // namespace jov
