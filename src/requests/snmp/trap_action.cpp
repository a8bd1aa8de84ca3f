/*
 * Sends one SNMPv1 trap built from ten request lines. HandleActionSNMPTrap uses the real send,
 * local address and clock. RunActionSNMPTrap lets each of these be replaced through the
 * TSnmpTrapActionEnv members; an empty member falls back to the real one. A parsing failure gives
 * the wrong-parameter reply. Otherwise the send's result, or the exception it raises, becomes the
 * reply.
 */
#include "requests/snmp/trap_action.h"

#include <time.h>

#include <exception>

#include "base/text_utils.h"
#include "net/net_helpers.h"
#include "requests/handler_contract.h"
#include "snmp/trap_pdu.h"

namespace jov {

namespace {

// Takes milliseconds from the monotonic clock, keeps their low 32 bits and divides by 10, giving
// the trap's time stamp in hundredths of a second.
uint32_t MonotonicHundredths() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // The low 32 bits of the millisecond counter, as the time stamp has always been taken.
    return static_cast<uint32_t>(ms) / 10u;
}

}  // namespace

void HandleActionSNMPTrap(std::string& reply, const std::string& params) {
    RunActionSNMPTrap(reply, params, TSnmpTrapActionEnv{});
}

void RunActionSNMPTrap(std::string& reply, const std::string& params, const TSnmpTrapActionEnv& env) {
    std::string dest, community, source, enterprise, oid, value;
    int32_t generic = 0, specific = 0, valueType = 0, port = 162;
    try {
        dest = ParamLine(params, 1);
        if (dest.empty()) dest = "127.0.0.1";
        community = ParamLine(params, 2);
        source = ParamLine(params, 3);
        // An injected LocalAddress wins; otherwise this host's IPv4 address is turned into text.
        if (source.empty()) source = env.LocalAddress ? env.LocalAddress() : IPv4ToText(LocalIPv4());
        enterprise = ParamLine(params, 4);
        generic = ParamInt(params, 5);
        specific = ParamInt(params, 6);
        oid = ParamLine(params, 7);
        value = ParamText(params, 8);
        valueType = ParamInt(params, 9);
        if (!TryStrToInt32(ParamLine(params, 10), port)) port = 162;
    } catch (const std::exception&) {
        reply.assign(kWrongParameter);
        return;
    }
    const uint32_t ticks = env.Ticks ? env.Ticks() : MonotonicHundredths();
    // A failure of the send is the action's result: the server always gets an answer.
    try {
        const int32_t r = env.Send ? env.Send(dest, source, enterprise, community, port, generic, specific,
                                              ticks, oid, value, valueType)
                                   : SendTrap(dest, source, enterprise, community, port, generic,
                                              specific, ticks, oid, value, valueType);
        // Only a negative result counts as failure: -3 gives "301\nError #-3", while zero or any
        // positive result is reported as sent.
        reply = r < 0 ? "301\nError #" + std::to_string(r) : std::string("200\nTrap has been sent");
    } catch (const std::exception& e) {
        reply = FailureReply(e.what());
    } catch (...) {
        // Exceptions not derived from std::exception still produce a reply instead of escaping the
        // handler.
        reply = "301\nUnknown error";
    }
}

}  // namespace jov
