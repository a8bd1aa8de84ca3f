// SNMP trap datagrams: SNMPv1 (PDU 164) and SNMPv2c (PDU 167) traps are decoded into the
// SNMPv1 view (enterprise, generic and specific trap, time stamp) so that trap rules treat
// both versions alike; composing always gives the SNMPv1 Trap-PDU layout. Encoding and
// decoding are pure; only Send touches the network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jov {

// One variable binding of a trap; Value is rendered as the SNMP item reader renders it.
struct TMibRec {
    std::string OID;
    std::string Value;
    int32_t ValueType = 0;
};

class TTrapPDU {
public:
    void Clear();
    void MIBAdd(std::string_view oid, std::string_view value, int32_t valueType);
    // An index out of range is ignored.
    void MIBDelete(int32_t index);

    // Fills Buffer; always true.
    bool EncodeTrap();
    // Decodes Buffer. False for a datagram that is no trap. A broken BER length raises
    // ESnmpDecodeError; everything else that is short or odd reads as empty and zero.
    bool DecodeTrap();
    // Decodes a received datagram; a trap without agent address (SNMPv2c) gets the
    // sender's address as TrapHost.
    bool DecodePacket(const void* data, int32_t size, std::string_view senderAddress);
    // Encodes and sends once: bytes sent, -15 for an empty encoding, or the transport's
    // negative code.
    int32_t Send();

    std::string Buffer;
    int32_t Version = 0;
    int32_t PDUType = 164;
    std::string Community = "public";
    std::string Enterprise;
    std::string TrapHost;
    int32_t GenTrap = 0;
    int32_t SpecTrap = 0;
    // Hundredths of a second; unsigned on the wire, so an uptime beyond 248 days still reads.
    uint32_t TimeTicks = 0;
    std::vector<TMibRec> SNMPMibList;
    std::string TargetHost;
    int32_t TargetPort = 162;
    // Text of the last transport error of Send.
    std::string LastSendError;
};

// The four octets of a dotted IPv4 text; empty when the text is no such address.
std::string EncodeIPAddress(std::string_view dotted);

// Sends one SNMPv1 trap with one varbind (also when `oid` is empty). `seconds` is the time
// stamp in hundredths of a second. Result as TTrapPDU::Send.
int32_t SendTrap(const std::string& dest, const std::string& source, const std::string& enterprise,
                 const std::string& community, int32_t port, int32_t generic, int32_t specific,
                 uint32_t seconds, const std::string& oid, const std::string& value,
                 int32_t valueType, std::string* errorText = nullptr);

}  // namespace jov
