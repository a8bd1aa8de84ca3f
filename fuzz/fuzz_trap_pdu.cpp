// Received trap datagrams from the fuzzer: decoding, then matching against a rule that uses
// every kind of check, as the listener does with each datagram.
#include <cstddef>
#include <cstdint>

#include "snmp/snmp_codec.h"
#include "snmp/trap_filter.h"
#include "snmp/trap_pdu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8191) return 0;
    jov::TTrapPDU pdu;
    try {
        if (!pdu.DecodePacket(data, static_cast<int32_t>(size), "127.0.0.1")) return 0;
    } catch (const jov::ESnmpDecodeError&) {
        return 0;
    }
    jov::TTrapFilter block;
    block.HostMode = jov::tcmExceptList;
    block.HostList = "10.0.0.1-10.0.0.9\r\nrouter";
    block.CheckVarbind = true;
    block.VarbindOID = "any";
    block.ConditionMode = 6;
    block.ConditionValue = "5";
    block.PrevValue = "1";
    jov::MatchTrapFilter(pdu, "\r\n" + pdu.TrapHost + "\r\n", "\r\n" + std::to_string(pdu.SpecTrap) + "\r\n",
                         "\r\n" + pdu.Enterprise + "\r\n", block);
    jov::TTrapFilter expr;
    expr.UseExpression = true;
    expr.Expression = "'%1.3.6.1.2.1.1.5.0%' == 'x' or %1.3.6.1.4.1.9.1% > 3";
    jov::MatchTrapFilter(pdu, "", "", "", expr);
    pdu.EncodeTrap();
    return 0;
}
