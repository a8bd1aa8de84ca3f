// The SNMP target of one check: agent address, protocol version and credentials. The
// request lines that fill it are read by ParseSnmpTarget (handlers/handler_contract.h);
// the SNMP checks turn it into a configured sender.
#pragma once

#include <cstdint>
#include <string>

namespace jov {

struct TSnmpToolRec {
    std::string Host;
    uint16_t Port = 0;
    int32_t Timeout = 0;  // milliseconds per try
    int32_t Retries = 0;
    uint8_t Version = 0;    // 0 SNMPv1, 1 SNMPv2c, 3 SNMPv3 (2 and up take the v3 branch)
    std::string Community;  // community (v1, v2c) or user name (v3)
    uint8_t AuthMode = 0;   // 0 none, 1 MD5, 2 SHA-1
    std::string AuthPassword;
    uint8_t PrivMode = 0;  // 0 none, 1 DES, 2 triple DES, 3 AES
    std::string PrivPassword;
    std::string Context;
    std::string OID;  // set by the checks that need one; not part of the target lines
    bool DecodeOpaque = false;
    std::string AuthKey;  // raw localised keys cached by the server; empty when none
    std::string PrivKey;
};

}  // namespace jov
