// Target records of the agent's SNMP checks for the test peers of snmp_peers.h.
#pragma once

#include <cstdint>
#include <string>

#include "snmp/snmp_tool_rec.h"
#include "support/snmp_peers.h"

namespace jov::test_support {

// One try within the shared time limit of a live test peer.
inline TSnmpToolRec PeerTarget(const std::string& host, uint16_t port, uint8_t version,
                               const std::string& community) {
    TSnmpToolRec t;
    t.Host = host;
    t.Port = port;
    t.Timeout = kSnmpPeerTimeLimitMs;
    t.Retries = 1;
    t.Version = version;
    t.Community = community;
    return t;
}

// The same target as an SNMPv3 user (the protocols as the generated snmpd config names them).
inline TSnmpToolRec UserTarget(TSnmpToolRec t, const SnmpUser& u) {
    t.Version = 3;
    t.Community = u.Name;
    t.AuthMode = u.Auth == "MD5" ? 1 : u.Auth == "SHA" ? 2 : 0;
    t.AuthPassword = u.AuthPassword;
    t.PrivMode = u.Priv == "DES" ? 1 : u.Priv == "AES" ? 3 : 0;
    t.PrivPassword = u.PrivPassword;
    return t;
}

}  // namespace jov::test_support
