/*
 * Implements the contract that request handlers share. It covers the gate refusals and the readers
 * that turn numbered parameter lines into trimmed text, numbers, flags and decoded texts. It also
 * holds the SNMP target reader and the arithmetic that bounds a request's worst-case wait. The
 * number readers throw EConvertError, so one parse guard in a handler turns any malformed line
 * into a single refusal. ParseSnmpTarget builds on those readers and on SnmpRequestWaitMs to
 * refuse targets that could never be answered within kRequestWaitCeilingMs.
 */
#include "requests/handler_contract.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/message_codec.h"
#include "net/net_helpers.h"
#include "base/stamp.h"
#include "base/text_utils.h"
#include "net/target.h"

namespace jov {

// ---- Enable gates -----------------------------------------------------------------------

std::string_view GateReply(TGateKind kind) {
    // Any kind other than gkTest gets the operation refusal.
    return kind == gkTest ? kTestNotAllowed : kOperationNotAllowed;
}

bool PassGate(bool enabled, TGateKind kind, std::string& reply) {
    if (enabled) return true;
    // The whole reply is replaced by the refusal, so nothing written earlier survives.
    reply.assign(GateReply(kind));
    return false;
}

// ---- Parameter lines --------------------------------------------------------------------

namespace {

[[noreturn]] void RaiseInvalidInteger(std::string_view text) {
    std::string message = "\"";
    message.append(text);
    message += "\" is an invalid integer";
    throw EConvertError(message);
}

}  // namespace

int32_t ParamToInt(std::string_view text) {
    int32_t value = 0;
    // TryStrToInt32 decides the accepted syntax; on failure the thrown message quotes the rejected
    // text.
    if (!TryStrToInt32(text, value)) RaiseInvalidInteger(text);
    return value;
}

int64_t ParamToInt64(std::string_view text) {
    int64_t value = 0;
    if (!TryStrToInt64(text, value)) RaiseInvalidInteger(text);
    return value;
}

std::string ParamLine(const std::string& params, int32_t n) {
    // The third argument of GetLine selects the trimmed form; ParamRawLine below passes false for
    // the exact line.
    return GetLine(params, n, true);
}

std::string ParamRawLine(const std::string& params, int32_t n) {
    return GetLine(params, n, false);
}

int32_t ParamInt(const std::string& params, int32_t n) {
    return ParamToInt(ParamLine(params, n));
}

int64_t ParamInt64(const std::string& params, int32_t n) {
    return ParamToInt64(ParamLine(params, n));
}

uint16_t ParamPort(const std::string& params, int32_t n) {
    // Only the low 16 bits are kept: a line of 65537 gives port 1, and -1 gives 65535.
    return static_cast<uint16_t>(static_cast<uint32_t>(ParamInt(params, n)) & 0xFFFFu);
}

bool ParamFlag(const std::string& params, int32_t n) {
    return IsTrueText(ParamLine(params, n));
}

std::string ParamText(const std::string& params, int32_t n) {
    return UnescapeLineBreaks(ParamLine(params, n));
}

std::string ParamBinary(const std::string& params, int32_t n) {
    return HexUnescape(ParamLine(params, n));
}

bool HasParamLine(const std::string& params, int32_t n) {
    // An optional line is present once the text has at least n lines; its content is not looked
    // at.
    return CountLines(params) >= n;
}

// ---- Shared operations ------------------------------------------------------------------

void SetTestTarget(TTestHostRec& rec, const std::string& host) {
    rec.Host = host;
    // HostIP stores the 32-bit value NormalizeTargetHost returns for rec.Host, after that call has
    // possibly rewritten rec.Host.
    rec.HostIP = static_cast<uint32_t>(NormalizeTargetHost(rec.Host));
}

void ClearConnectAsAccount(const std::string& /*params*/, int32_t /*line*/, std::string& user,
                           std::string& password) {
    // The lines from line onward are ignored; only the outputs are emptied.
    user.clear();
    password.clear();
}

bool ParseSnmpTarget(TSnmpToolRec& rec, const std::string& params, int32_t k, int32_t& lastLine,
                     std::string& errorReply) {
    // Every text is cleared first, so a reused record keeps no password, key or community from an
    // earlier target when a later line throws or when the version carries no key lines.
    rec.Host.clear();
    rec.Community.clear();
    rec.AuthPassword.clear();
    rec.PrivPassword.clear();
    rec.Context.clear();
    rec.OID.clear();
    rec.AuthKey.clear();
    rec.PrivKey.clear();

    rec.Host = ParamLine(params, k);
    rec.Port = ParamPort(params, k + 1);
    rec.Timeout = ParamInt(params, k + 2);
    // A timeout of 0 becomes 1, which UdpWaitMs still rounds up to one whole second of waiting.
    if (rec.Timeout == 0) rec.Timeout = 1;
    rec.Retries = ParamInt(params, k + 3);
    // No try would leave the check without an answer and without a reason.
    if (rec.Retries <= 0) {
        errorReply.assign(kWrongParameter);
        return false;
    }
    // Only the low 8 bits of the version line are kept, and the version then decides the exchange
    // count and the key lines.
    rec.Version = static_cast<uint8_t>(ParamInt(params, k + 4));
    // The ceiling is checked before the community and passwords are read. Example: version 3, 2
    // retries and a timeout of 2500 give 3 × 2 × UdpWaitMs(2500) = 3 × 2 × 2000 = 12000 ms.
    if (!WithinWaitCeiling(SnmpRequestWaitMs(rec))) {
        errorReply.assign(kWrongParameter);
        return false;
    }
    rec.Community = ParamLine(params, k + 5);
    rec.AuthMode = static_cast<uint8_t>(ParamInt(params, k + 6));
    rec.AuthPassword = ParamLine(params, k + 7);
    rec.PrivMode = static_cast<uint8_t>(ParamInt(params, k + 8));
    rec.PrivPassword = ParamLine(params, k + 9);
    rec.Context = ParamLine(params, k + 10);
    rec.DecodeOpaque = ParamFlag(params, k + 11);
    // Without the key lines the last line used is the decode-opaque flag.
    lastLine = k + 11;
    // Only a version of 2 or more reads the two hex-escaped key lines; below that both keys stay
    // empty from the clearing above.
    if (rec.Version >= 2) {
        rec.AuthKey = ParamBinary(params, k + 12);
        rec.PrivKey = ParamBinary(params, k + 13);
        lastLine = k + 13;
    }
    return true;
}

// ---- Wait ceiling -------------------------------------------------------------------------

int64_t WaitProductMs(std::initializer_list<int64_t> factors) {
    // Anything beyond the ceiling is refused alike, so saturating just above it is enough and
    // keeps every product far from overflow.
    constexpr int64_t kSaturated = kRequestWaitCeilingMs + 1;
    // An empty factor list gives 1.
    int64_t product = 1;
    for (int64_t f : factors) {
        // A factor of zero or below makes the whole result 0 at once, and later factors are not
        // looked at.
        if (f <= 0) return 0;
        // The division test finds an overflow before multiplying: if product > kSaturated / f,
        // then product × f would exceed kSaturated, so the product is pinned there instead.
        if (f >= kSaturated || product > kSaturated / f) {
            product = kSaturated;
        } else {
            product *= f;
        }
    }
    // A product that was never pinned stays within kSaturated, so this min only bounds the result.
    return std::min(product, kSaturated);
}

bool WithinWaitCeiling(int64_t worstCaseMs) {
    return worstCaseMs <= kRequestWaitCeilingMs;
}

int64_t UdpWaitMs(int64_t timeLimitMs) {
    // Integer division drops partial seconds: 2500 becomes 2000, 999 becomes 1000, and 0 or any
    // negative limit also gives 1000.
    return std::max<int64_t>(timeLimitMs / 1000, 1) * 1000;
}

int64_t SnmpRequestWaitMs(const TSnmpToolRec& rec) {
    // A version of 2 or more counts three exchanges per try (two discovery exchanges before the
    // request); below that there is one.
    const int64_t exchanges = rec.Version >= 2 ? 3 : 1;
    return WaitProductMs({exchanges, rec.Retries, UdpWaitMs(rec.Timeout)});
}

void SnmpAccountTexts(const TSnmpToolRec& rec, std::string& user, std::string& password) {
    // Example: version 1 with community "public" gives user "1public" and an empty password.
    user = std::to_string(rec.Version) + rec.Community;
    if (rec.Version > 1) {
        password = std::to_string(rec.AuthMode) + rec.AuthPassword;
    } else {
        password.clear();
    }
}

std::string PeerLine(std::string_view text) { return EscapeLineBreaks(text); }

// 301 is the failure code; the text is escaped so it stays on the single line after it.
std::string FailureReply(std::string_view text) { return "301\n" + PeerLine(text); }

std::string OsErrorReplyText(int32_t osError) {
    return EscapeLineBreaks(OSErrorText(osError));
}

int64_t ElapsedMs(double startDays, double endDays) {
    // nearbyint rounds in the default mode, half to even.
    const double ms = std::nearbyint((endDays - startDays) * kMSecsPerDay);
    // A clock jump must not turn into undefined behaviour in the conversion.
    if (!(ms > -9.0e18 && ms < 9.0e18)) return 0;
    // Reached only for a finite ms inside ±9e18, which fits int64_t; NaN fails both comparisons
    // above and gives 0.
    return static_cast<int64_t>(ms);
}

}  // namespace jov
