// What every request handler shares: the handler signatures, the record that carries a
// test's target back to its worker, the readers of parameter lines and SNMP target
// lines, the enable gates with their refusal texts, and the table that maps request
// names to handlers for the dispatcher and the worker threads.
//
// A handler receives the request's parameter lines as one text (line 1 is the first
// parameter line) and always answers one reply text: "200\n" and value lines, "301\n"
// and an error, "501\n" and the reason for a bad request, or a "600\n" gate refusal.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/critical_section.h"
#include "net/sync_socket.h"
#include "snmp/snmp_tool_rec.h"

namespace jov {

// One per TEST request; the worker owns it and hands it to the handler by reference.
struct TTestHostRec {
    std::string Host;          // the tested target text, as NormalizeTargetHost left it
    std::string ConnUser;      // SNMP handlers: decimal version + community
    std::string ConnPassword;  // SNMPv3: decimal auth mode + auth password
    int32_t ReqValue = 0;      // the 32-bit value of the request header
    uint32_t HostIP = 0;       // target IPv4 in host order; 0 = nothing to report,
                               // all bits set = the target did not resolve
    int32_t TestCaps = 0;      // the capability bit of the test kind
    bool Alive = false;
};

// TEST handlers: reply (out), parameter text, the request's record.
using TTestHandler = void (*)(std::string& reply, const std::string& params, TTestHostRec& rec);
// Action and service handlers, agent information and the settings commands.
using TRequestHandler = void (*)(std::string& reply, const std::string& params);

// ---- Reply texts ------------------------------------------------------------------------

inline constexpr std::string_view kTestNotAllowed = "600\ntest is not allowed";
inline constexpr std::string_view kOperationNotAllowed = "600\noperation is not allowed";
inline constexpr std::string_view kWrongParameter = "501\nWrong parameter";
inline constexpr std::string_view kUnknownTestMode = "501\nUnknown test mode";
inline constexpr std::string_view kWrongTestMode = "501\nWrong test mode";
inline constexpr std::string_view kUnknownHostReply = "301\nunknown host";

// ---- Enable gates -----------------------------------------------------------------------

// Which refusal a gate gives: "600\ntest is not allowed" or "600\noperation is not
// allowed" (each handler's table row says which).
enum TGateKind : uint8_t { gkTest, gkOperation };

std::string_view GateReply(TGateKind kind);
// True when the switch is on. Otherwise the reply becomes the gate text and the handler
// must end without touching its record:  if (!PassGate(flag, gkTest, reply)) return;
bool PassGate(bool enabled, TGateKind kind, std::string& reply);

// ---- Parameter lines --------------------------------------------------------------------
// Lines are counted from 1; a missing line is the empty text. Number readers raise
// EConvertError (core/stamp.h) for an empty or malformed number; handlers catch it in
// their parse guard and answer kWrongParameter.

// Decimal 32-bit integer with an optional sign; EConvertError otherwise.
int32_t ParamToInt(std::string_view text);
int64_t ParamToInt64(std::string_view text);

// Line n trimmed of blanks and control bytes at both ends.
std::string ParamLine(const std::string& params, int32_t n);
// Line n exactly as sent (payload lines: data to send, hex packets).
std::string ParamRawLine(const std::string& params, int32_t n);
int32_t ParamInt(const std::string& params, int32_t n);
int64_t ParamInt64(const std::string& params, int32_t n);
// A port line: a number of which only the low 16 bits are kept.
uint16_t ParamPort(const std::string& params, int32_t n);
// IsTrueText of the trimmed line.
bool ParamFlag(const std::string& params, int32_t n);
// A text that may hold line breaks (sent escaped as %0D / %0A).
std::string ParamText(const std::string& params, int32_t n);
// A binary text sent hex-escaped.
std::string ParamBinary(const std::string& params, int32_t n);
// True when an optional trailing line n was sent (CountLines of params >= n).
bool HasParamLine(const std::string& params, int32_t n);

// ---- Shared operations ------------------------------------------------------------------

// Records the target a test checked for its worker: the host text as NormalizeTargetHost
// leaves it, and the address that it gives (the empty text stands for this machine).
void SetTestTarget(TTestHostRec& rec, const std::string& host);

// The connect-as lines of a request (starting at line) are never used: both outputs
// become empty. The line number only documents the caller's layout.
void ClearConnectAsAccount(const std::string& params, int32_t line, std::string& user,
                           std::string& password);

// Reads the SNMP target lines starting at line k into rec (all its texts cleared first):
// host, port, timeout (0 becomes 1), retries, version, community, auth mode, auth
// password, priv mode, priv password, context, decode-opaque flag, and for a version of
// 2 or more the hex-escaped auth key and priv key. lastLine is the last line used (k+11
// or k+13). A retries line of 0 or below, or numbers whose SnmpRequestWaitMs (one request with
// its tries and discovery exchanges) lies beyond the wait ceiling, give false with
// errorReply = kWrongParameter; a malformed number raises
// EConvertError to the caller.
bool ParseSnmpTarget(TSnmpToolRec& rec, const std::string& params, int32_t k, int32_t& lastLine,
                     std::string& errorReply);

// ---- Wait ceiling -------------------------------------------------------------------------
// Every request ends by its deadline (net/request_deadline.h), so a long request is cut, not
// refused. A request answers kWrongParameter before anything is sent only for numbers that
// can never be honoured within kRequestWaitCeilingMs: one time limit or pause beyond it,
// packets times pauses beyond it, or the tries of one exchange that could not all be made.

// The product of the factors in milliseconds, each negative factor counted as 0, saturating
// instead of overflowing: WaitProductMs({tries, timeLimitMs}).
int64_t WaitProductMs(std::initializer_list<int64_t> factors);
// True when a wait (or a product of waits that must all fit) stays within kRequestWaitCeilingMs.
bool WithinWaitCeiling(int64_t worstCaseMs);
// What a one-shot UDP exchange waits for a limit given in milliseconds: whole seconds, at
// least one.
int64_t UdpWaitMs(int64_t timeLimitMs);
// Worst-case wait of one SNMP request to the target: every try waits its whole time limit,
// and an SNMPv3 request is preceded by up to two discovery exchanges with the same limits.
int64_t SnmpRequestWaitMs(const TSnmpToolRec& rec);

// user := decimal Version + Community; password := decimal AuthMode + AuthPassword for a
// version above 1, else empty.
void SnmpAccountTexts(const TSnmpToolRec& rec, std::string& user, std::string& password);

// ---- Peer text in replies ----------------------------------------------------------------
// A reply is read line by line, so every text that came from a peer (a device's value or
// name, a check's error text that quotes one, an exception message) goes into its reply
// line through PeerLine: CR as "%0D" and LF as "%0A" (EscapeLineBreaks), whatever bytes it
// holds. A device must never be able to add lines to a reply.
std::string PeerLine(std::string_view text);
// "301\n" + PeerLine(text): a failure whose reason may quote a peer.
std::string FailureReply(std::string_view text);

// EscapeLineBreaks of the system's message for an OS error number.
std::string OsErrorReplyText(int32_t osError);

// Elapsed milliseconds between two date-times (days), rounded half to even.
int64_t ElapsedMs(double startDays, double endDays);

}  // namespace jov
