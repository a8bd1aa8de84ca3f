/*
 * Runs the SMTP, RADIUS and NTP service tests. Each Run function reads its numbered parameter
 * lines and answers with the wrong-parameter reply when a line is missing or a value is empty,
 * non-positive or beyond the wait ceiling. It then calls the probe from TServiceProbeEnv, or the
 * real probe when that member is empty, and times the call with the environment's clock. The reply
 * is "200", the probe's raw result and the elapsed milliseconds, and the test record gets the host
 * as its target and an Alive flag derived from the result. The Handle functions run the same code
 * with an empty environment, so they use the real probes and NowLocal.
 */
#include "requests/net/smtp_radius_ntp.h"

#include <exception>

#include "base/message_codec.h"
#include "probes/radius.h"
#include "probes/smtp.h"
#include "probes/sntp.h"

namespace jov {

namespace {

// Every handler reads its start and end times here, so a test's Now stub fixes both ends of the
// elapsed count.
TDateTime Now(const TServiceProbeEnv& env) {
    return env.Now ? env.Now() : NowLocal();
}

}  // namespace

void RunTestSMTP(std::string& reply, const std::string& params, TTestHostRec& rec,
                 const TServiceProbeEnv& env) {
    std::string host, address;
    uint16_t port = 0;
    int32_t timeLimitMs = 0;
    // A missing or unparsable line throws, and every such failure gets the same reply before
    // anything touches the network.
    try {
        host = ParamLine(params, 1);
        port = ParamPort(params, 2);
        timeLimitMs = ParamInt(params, 3);
        address = ParamLine(params, 4);
    } catch (const std::exception&) {
        reply.assign(kWrongParameter);
        return;
    }
    // A control byte left inside the address would end the VRFY command early and let the
    // request smuggle a command of its own to the mail server.
    // Each step waits at most the time limit, and the request's deadline ends the dialogue.
    if (host.empty() || port == 0 || timeLimitMs <= 0 || !SmtpAddressIsSafe(address) ||
        !WithinWaitCeiling(timeLimitMs)) {
        reply.assign(kWrongParameter);
        return;
    }
    const TDateTime start = Now(env);
    // An injected Smtp probe replaces CheckSmtpServer entirely; the two clock reads bracket only
    // the probe call, not the parameter checks.
    const int32_t r = env.Smtp ? env.Smtp(host, port, timeLimitMs, address)
                               : CheckSmtpServer(host, port, timeLimitMs, address, false);
    const TDateTime end = Now(env);
    reply = "200\n" + std::to_string(r) + "\n" + std::to_string(ElapsedMs(start, end));
    SetTestTarget(rec, host);
    // A server that refuses the address still spoke SMTP, so kSmtpRefused counts as alive
    // alongside kSmtpGreeted and kSmtpVerified.
    rec.Alive = r == kSmtpGreeted || r == kSmtpVerified || r == kSmtpRefused;
}

void RunTestRADIUS(std::string& reply, const std::string& params, TTestHostRec& rec,
                   const TServiceProbeEnv& env) {
    std::string host, user, password, secret;
    uint16_t port = 0;
    int32_t timeLimitSec = 0;
    try {
        host = ParamLine(params, 1);
        port = ParamPort(params, 2);
        timeLimitSec = ParamInt(params, 3);
        user = ParamLine(params, 4);
        password = ParamLine(params, 5);
        secret = ParamLine(params, 6);
    } catch (const std::exception&) {
        reply.assign(kWrongParameter);
        return;
    }
    // The limit is in seconds here, so it is scaled to milliseconds before the ceiling check: 30 s
    // is checked as 30000 ms.
    if (host.empty() || port == 0 || timeLimitSec <= 0 ||
        !WithinWaitCeiling(WaitProductMs({timeLimitSec, 1000}))) {
        reply.assign(kWrongParameter);
        return;
    }
    // A non-empty limit text means one of user, password or secret cannot be sent; the reply is
    // "501" with that text, and no packet goes out.
    const std::string limit = RadiusLimitError(user, password, secret);
    if (!limit.empty()) {
        reply = "501\n" + limit;
        return;
    }
    std::string errorText;
    const TDateTime start = Now(env);
    const int32_t r =
        env.Radius ? env.Radius(host, port, timeLimitSec, user, password, secret, errorText)
                   : RadiusAuthenticate(host, port, timeLimitSec, user, password, secret,
                                        errorText);
    const TDateTime end = Now(env);
    // The error text may hold line breaks, so it is escaped to keep result, error and elapsed time
    // on one line each.
    reply = "200\n" + std::to_string(r) + "\n" + EscapeLineBreaks(errorText) + "\n" +
            std::to_string(ElapsedMs(start, end));
    SetTestTarget(rec, host);
    // Any non-zero result counts as alive.
    rec.Alive = r != 0;
}

void RunTestNTP(std::string& reply, const std::string& params, TTestHostRec& rec,
                const TServiceProbeEnv& env) {
    std::string host;
    uint16_t port = 0;
    int32_t timeLimitSec = 0;
    int32_t tries = 0;
    try {
        host = ParamLine(params, 1);
        port = ParamPort(params, 2);
        timeLimitSec = ParamInt(params, 3);
        tries = ParamInt(params, 4);
    } catch (const std::exception&) {
        reply.assign(kWrongParameter);
        return;
    }
    // Tries that could not all be made within the ceiling can never be honoured.
    if (timeLimitSec <= 0 || tries <= 0 ||
        !WithinWaitCeiling(WaitProductMs({tries, timeLimitSec, 1000}))) {
        reply.assign(kWrongParameter);
        return;
    }
    TDateTime serverTime = 0;
    std::string errorText;
    const TDateTime start = Now(env);
    const int32_t n =
        env.Sntp ? env.Sntp(host, port, timeLimitSec, tries, serverTime, errorText)
                 : SntpQuery(host, port, timeLimitSec, tries, serverTime, errorText);
    const TDateTime local = Now(env);
    // When no answer was accepted, the server time becomes 0 whatever the probe left in it, so the
    // last reply line is FormatStamp(0).
    if (n <= 0) serverTime = 0;
    reply = "200\n" + std::to_string(n) + "\n" + std::to_string(ElapsedMs(start, local)) + "\n" +
            FormatStamp(local) + "\n" + FormatStamp(serverTime);
    SetTestTarget(rec, host);
    rec.Alive = n > 0;
}

void HandleTestSMTP(std::string& reply, const std::string& params, TTestHostRec& rec) {
    RunTestSMTP(reply, params, rec, TServiceProbeEnv{});
}

void HandleTestRADIUS(std::string& reply, const std::string& params, TTestHostRec& rec) {
    RunTestRADIUS(reply, params, rec, TServiceProbeEnv{});
}

void HandleTestNTP(std::string& reply, const std::string& params, TTestHostRec& rec) {
    RunTestNTP(reply, params, rec, TServiceProbeEnv{});
}

}  // namespace jov
