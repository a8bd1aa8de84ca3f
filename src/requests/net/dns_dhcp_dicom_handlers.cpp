/*
 * Handles three protocol probes: each handler reads its numbered parameters, refuses a malformed
 * or out-of-range request with kWrongParameter, runs its probe once and times it. The reply begins
 * "200\n" and the probe's result code, followed by a text line. Each handler then sets rec.Alive
 * from that code and records the probed server or host as the test's target.
 */
#include "requests/net/dns_dhcp_dicom_handlers.h"

#include <algorithm>
#include <exception>
#include <string>

#include "base/message_codec.h"
#include "base/stamp.h"
#include "probes/dhcp_client.h"
#include "probes/dicom_echo.h"
#include "probes/dns_query.h"

namespace jov {

void HandleTestDNS(std::string& reply, const std::string& params, TTestHostRec& rec) {
    std::string server, name;
    int32_t port = 0, seconds = 0;
    bool useTcp = false, recursion = false;
    uint16_t qtype = 0;
    try {
        (void)ParamFlag(params, 1);
        server = ParamLine(params, 2);
        port = ParamInt(params, 3);
        useTcp = ParamFlag(params, 4);
        // The probe waits whole seconds, truncated: 2500 ms gives 2, and anything under 1000 ms
        // gives 0, which the check below refuses.
        seconds = ParamInt(params, 5) / 1000;
        recursion = ParamFlag(params, 6);
        // Only the low 16 bits are kept, so a query type of 65537 is sent as 1.
        qtype = static_cast<uint16_t>(ParamInt(params, 7));
        name = ParamLine(params, 8);
    } catch (const std::exception&) {
        reply = kWrongParameter;
        return;
    }
    // A port is a 16-bit number; one that would come out as 0 is refused, not sent to.
    if (seconds < 1 || port <= 0 || static_cast<uint16_t>(port) == 0 || server.empty() ||
        !WithinWaitCeiling(WaitProductMs({seconds, 1000}))) {
        reply = kWrongParameter;
        return;
    }

    std::string answer, error;
    const TDateTime start = NowLocal();
    const int32_t n = DnsQuery(name, server, static_cast<uint16_t>(port), qtype, useTcp,
                               recursion ? 1 : 0, seconds, answer, error);
    const int64_t elapsed = ElapsedMs(start, NowLocal());

    reply = "200\n" + std::to_string(n) + "\n" + EscapeLineBreaks(error) + "\n" +
            std::to_string(elapsed) + "\n";
    // Without a positive result the reply ends after the elapsed-time line, with no answer.
    if (n > 0) reply += HexEscape(answer);
    rec.Alive = n > 0;
    SetTestTarget(rec, server);
}

void HandleTestDHCP(std::string& reply, const std::string& params, TTestHostRec& rec) {
    std::string server, requested;
    int32_t timeLimit = 0, mode = 0;
    try {
        server = ParamLine(params, 1);
        timeLimit = ParamInt(params, 2);
        requested = ParamLine(params, 3);
        // The mode is optional: a missing or unreadable fourth parameter counts as 0, as does any
        // value other than 1 (2 becomes 0).
        try {
            mode = ParamInt(params, 4);
        } catch (const std::exception&) {
            mode = 0;
        }
        if (mode != 1) mode = 0;
    } catch (const std::exception&) {
        reply = kWrongParameter;
        return;
    }
    // A time limit beyond the ceiling can never be honoured; the request's deadline ends
    // the waits for answers.
    if (!WithinWaitCeiling(timeLimit)) {
        reply = kWrongParameter;
        return;
    }

    // Starts as failure, so an exception or a status the switch does not list leaves the reply at
    // 3.
    int32_t status = 3;
    std::string text;
    const TDateTime start = NowLocal();
    try {
        TDHCPClass dhcp(server, kDhcpServerPort);
        dhcp.InformMode = mode == 1;
        dhcp.RequestedAddress = requested;
        // A limit of 0 leaves the client's own timeout in place.
        if (timeLimit > 0) dhcp.SetTimeout(timeLimit);
        dhcp.Run();
        switch (dhcp.Status) {
            case TDHCPClass::dsMatched:
                status = 1;
                break;
            case TDHCPClass::dsNoReply:
                status = 2;
                break;
            case TDHCPClass::dsMismatch:
                status = 8;
                break;
            case TDHCPClass::dsUnresolved:
                status = 4;
                break;
            default:
                // Not the server's fault (a requested address that does not resolve, port 68
                // that cannot be opened here): the result is unknown, and the text says why.
                text = EscapeLineBreaks(dhcp.ErrorText);
                break;
        }
        // The elapsed time replaces the text only for answered and mismatched replies; a zero or
        // negative reading is reported as "0 ms".
        if (status == 1 || status == 8) {
            const int64_t elapsed = ElapsedMs(start, NowLocal());
            text = (elapsed > 0 ? std::to_string(elapsed) : "0") + " ms";
        }
    } catch (const std::exception& e) {
        // An exception keeps status 3 and reports its message as the text.
        text = EscapeLineBreaks(e.what());
    }

    reply = "200\n" + std::to_string(status) + "\n" + text;
    // A mismatched reply still counts as alive, since the server did answer.
    rec.Alive = status == 1 || status == 8;
    SetTestTarget(rec, server);
}

void HandleTestDICOM(std::string& reply, const std::string& params, TTestHostRec& rec) {
    std::string host, called, calling;
    uint16_t port = 0;
    int32_t timeLimit = 0;
    try {
        host = ParamLine(params, 1);
        port = ParamPort(params, 2);
        timeLimit = ParamInt(params, 3);
        called = ParamLine(params, 4);
        calling = ParamLine(params, 5);
    } catch (const std::exception&) {
        reply = kWrongParameter;
        return;
    }
    // Each step of the association waits at most the time limit; the request's deadline
    // ends the whole.
    if (!WithinWaitCeiling(timeLimit)) {
        reply = kWrongParameter;
        return;
    }

    std::string error;
    const TDateTime start = NowLocal();
    const int32_t r = DicomEcho(host, port, timeLimit, called, calling, error);
    const int64_t elapsed = ElapsedMs(start, NowLocal());

    std::string text;
    // Result 2 (no connection) gets an empty text; every result other than 1 or 2 carries the
    // probe's error.
    if (r == 1) {
        text = std::to_string(elapsed) + " ms";
    } else if (r != 2) {
        text = EscapeLineBreaks(error);
    }
    reply = "200\n" + std::to_string(r) + "\n" + text;
    // Results 7 and 8 also mark the record alive, besides 1.
    rec.Alive = r == 1 || r == 7 || r == 8;
    SetTestTarget(rec, host);
}

}  // namespace jov
