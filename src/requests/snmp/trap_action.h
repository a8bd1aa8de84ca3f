// The SNMP Trap action: sends one SNMPv1 trap with one varbind.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace jov {

// What the action takes from its surroundings; empty members use the real ones.
struct TSnmpTrapActionEnv {
    // SendTrap's arguments and result; may raise.
    std::function<int32_t(const std::string& dest, const std::string& source,
                          const std::string& enterprise, const std::string& community,
                          int32_t port, int32_t generic, int32_t specific, uint32_t ticks,
                          const std::string& oid, const std::string& value, int32_t valueType)>
        Send;
    // This host's dotted IPv4 address, sent as the agent address when the request has none.
    std::function<std::string()> LocalAddress;
    // Hundredths of a second of the monotonic clock.
    std::function<uint32_t()> Ticks;
};

// "ACT-SNMPTrap": destination (empty: 127.0.0.1), community, agent address (empty: this
// host's), enterprise, generic, specific, varbind OID, value (%0D%0A escaped), value type,
// port (162 when not a number). "200\nTrap has been sent", "301\nError #" + the send's
// negative code, "301\n" + the message of a send that raised, "501\nWrong parameter".
void HandleActionSNMPTrap(std::string& reply, const std::string& params);
void RunActionSNMPTrap(std::string& reply, const std::string& params, const TSnmpTrapActionEnv& env);

}  // namespace jov
