// The request registry: one declared row per test, action and service request the agent
// knows, with its wire name, the code the server counts it by, the switches that gate it
// and its handler. Each family of handlers exports its rows; the registry joins them.
// Everything else (the lookups of the dispatcher and the workers, the gate, the capability
// bit and the caption of a test) is derived from the rows.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "config/switches.h"
#include "requests/handler_contract.h"

namespace jov {

enum class TRequestKind : uint8_t { Test, Action, Service };

struct TSwitchRef {
    bool IsAction = false;
    uint8_t Index = 0;
};

// Which switches let a request through (any one of them on), and the refusal otherwise.
// A request gated in its handler (the handler reads a mode or its parameters first and then
// asks for the switch that mode needs) lists the switches it may ask for, for the table
// check, and the runner leaves the gate to it.
struct TRequestGate {
    std::array<TSwitchRef, 8> Switches{};
    uint8_t Count = 0;  // 0: nothing gates the request
    TGateKind Refusal = gkTest;
    bool InHandler = false;
};

constexpr TRequestGate Gate(TestSwitch s, TGateKind refusal = gkTest) {
    TRequestGate g;
    g.Switches[0] = {false, static_cast<uint8_t>(s)};
    g.Count = 1;
    g.Refusal = refusal;
    return g;
}
constexpr TRequestGate Gate(ActionSwitch s, TGateKind refusal = gkOperation) {
    TRequestGate g;
    g.Switches[0] = {true, static_cast<uint8_t>(s)};
    g.Count = 1;
    g.Refusal = refusal;
    return g;
}
// Open when any of the test switches is on.
constexpr TRequestGate GateAny(std::initializer_list<TestSwitch> switches, TGateKind refusal) {
    TRequestGate g;
    for (TestSwitch s : switches) g.Switches[g.Count++] = {false, static_cast<uint8_t>(s)};
    g.Refusal = refusal;
    return g;
}
// The handler gates itself with PassGate after reading its mode or parameters.
constexpr TRequestGate GatedInHandler(std::initializer_list<TestSwitch> switches) {
    TRequestGate g = GateAny(switches, gkTest);
    g.InHandler = true;
    return g;
}
inline constexpr TRequestGate kUngated{};

// Where a request's target is written, so that the workers can tell which service of which
// host a request waits on without running its handler. Line 0: the request reaches no other
// host (local checks, and service requests without a target).
struct TTargetLine {
    uint8_t Line = 0;            // the host line
    uint8_t PortLine = 0;        // the port line; 0: the request kind names the service
    uint16_t DefaultPort = 0;    // when the port line is empty or not a port
    std::string_view Transport;  // "tcp" or "udp" with a port
    bool Path = false;       // the line is a path: a UNC path reaches its host, others are local
    uint8_t OnlyIfLine = 0;  // the target counts only when this line is a true text
    // The transport is TCP, not `Transport`, when this line says so: a true text, or (with
    // TcpIfZero) the text "0".
    uint8_t TcpLine = 0;
    bool TcpIfZero = false;
};
constexpr TTargetLine TargetAt(uint8_t line) {
    TTargetLine t;
    t.Line = line;
    return t;
}
constexpr TTargetLine TargetAt(uint8_t line, uint8_t portLine, std::string_view transport,
                               uint16_t defaultPort = 0) {
    TTargetLine t = TargetAt(line);
    t.PortLine = portLine;
    t.DefaultPort = defaultPort;
    t.Transport = transport;
    return t;
}
// The SNMP target lines: the host, then its port.
constexpr TTargetLine SnmpTargetAt(uint8_t line) {
    return TargetAt(line, static_cast<uint8_t>(line + 1), "udp", 161);
}
// A path that reaches a file server when written as \\server\share.
constexpr TTargetLine UncPathAt(uint8_t line) {
    TTargetLine t = TargetAt(line, 0, "tcp", 445);
    t.Path = true;
    return t;
}
// A target reached over TCP when `line` is a true text, else over its own transport.
constexpr TTargetLine TcpWhen(uint8_t line, TTargetLine target) {
    target.TcpLine = line;
    return target;
}
// A target reached over TCP when `line` is "0", else over its own transport.
constexpr TTargetLine TcpWhenZero(uint8_t line, TTargetLine target) {
    target.TcpLine = line;
    target.TcpIfZero = true;
    return target;
}
// A target that is reached only when the switch on `switchLine` is on.
constexpr TTargetLine TargetWhen(uint8_t switchLine, TTargetLine target) {
    target.OnlyIfLine = switchLine;
    return target;
}

struct TRequestRow {
    TRequestKind Kind = TRequestKind::Test;
    std::string_view Name;  // "TEST-Ping", "ACT-Syslog", the service word "GetInfo"
    int32_t Code = -1;      // test-kind or action code; -1 for service requests
    TTestHandler TestHandler = nullptr;  // tests, and service requests that run a test handler
    TRequestHandler Handler = nullptr;   // actions and the other service requests
    TRequestGate Gate;
    // For service requests its lines count after the service word's line.
    TTargetLine Target;

    // A row without a handler names a request the server knows that this build does not
    // run; it is answered as not implemented.
    constexpr bool Built() const { return TestHandler != nullptr || Handler != nullptr; }
};

constexpr TRequestRow TestRow(std::string_view name, int32_t code, TTestHandler handler,
                              TRequestGate gate, TTargetLine target = {}) {
    return {TRequestKind::Test, name, code, handler, nullptr, gate, target};
}
constexpr TRequestRow ActionRow(std::string_view name, int32_t code, TRequestHandler handler,
                                TRequestGate gate, TTargetLine target = {}) {
    return {TRequestKind::Action, name, code, nullptr, handler, gate, target};
}
constexpr TRequestRow ServiceRow(std::string_view word, TRequestHandler handler,
                                 TRequestGate gate, TTargetLine target = {}) {
    return {TRequestKind::Service, word, -1, nullptr, handler, gate, target};
}
// A service request answered by a test handler, which gets a record nobody reads.
constexpr TRequestRow ServiceRow(std::string_view word, TTestHandler handler, TRequestGate gate,
                                 TTargetLine target = {}) {
    return {TRequestKind::Service, word, -1, handler, nullptr, gate, target};
}

// ---- The families -------------------------------------------------------------------------
// Each family of handlers defines one of these in its own unit.

std::span<const TRequestRow> InfoRequestRows();     // requests/agent_info
std::span<const TRequestRow> HostRequestRows();     // requests/host
std::span<const TRequestRow> FileListRequestRows();  // requests/host: the file browser
std::span<const TRequestRow> NetRequestRows();      // requests/net
std::span<const TRequestRow> ServiceProbeRequestRows();  // requests/net: SMTP, RADIUS, NTP
std::span<const TRequestRow> SnmpRequestRows();     // requests/snmp
std::span<const TRequestRow> HostInfoRequestRows();  // requests/snmp: host information
std::span<const TRequestRow> DnsDhcpDicomRequestRows();  // requests/net: DNS, DHCP, DICOM
std::span<const TRequestRow> IpmiRequestRows();     // requests/net (IPMI)
std::span<const TRequestRow> IcmpRequestRows();     // requests/net: ping, traceroute
std::span<const TRequestRow> VendorRequestRows();   // requests/devices
std::span<const TRequestRow> CiscoRequestRows();    // requests/devices: Cisco
std::span<const TRequestRow> NasLbRequestRows();    // requests/devices (NAS, load balancers)
std::span<const TRequestRow> UpsRequestRows();      // requests/devices (UPS)
std::span<const TRequestRow> SnmpHostRequestRows(); // requests/snmp (host checks)

// ---- Derived ------------------------------------------------------------------------------

// Every row, the families' first, each name once per kind.
std::span<const TRequestRow> RequestRows();
// The row of a name (exact, case-sensitive); null when the agent does not know it.
const TRequestRow* FindRequest(TRequestKind kind, std::string_view name);

// Code of a test name: the row's code (built or not), -1 for another "TEST-" name, -2 for
// anything else. The same for actions with "ACT-".
int32_t TestCodeOfName(std::string_view name);
int32_t ActionCodeOfName(std::string_view name);

// Console caption of a test code (also the codes beyond the server's caption table).
std::string TestCodeCaption(int32_t code);

// True when one of the gate's switches is on (or nothing gates the request).
bool GateOpen(const TRequestGate& gate);

// Runs a built row: the gate (unless the handler gates itself), then the handler under a
// request deadline (StartRequestDeadline, from the request's arrival) that every network
// wait inside it obeys. The
// reply is cleared first; exceptions of the handler pass through.
void RunRequest(const TRequestRow& row, std::string& reply, const std::string& params,
                TTestHostRec& rec);
void RunRequest(const TRequestRow& row, std::string& reply, const std::string& params);

// By name, for callers that hold no row: false, with the reply left empty, when the name has
// no built row.
bool RunTestHandler(std::string_view name, std::string& reply, const std::string& params,
                    TTestHostRec& rec);
bool RunActionHandler(std::string_view name, std::string& reply, const std::string& params);
bool RunServiceHandler(std::string_view word, std::string& reply, const std::string& params);

}  // namespace jov
