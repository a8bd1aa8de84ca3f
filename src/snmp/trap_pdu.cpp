/*
 * Builds and reads SNMP trap datagrams in BER form, with Buffer as the state that the encoder, the
 * decoder and the sender share. EncodeTrap nests version, community and a Trap-PDU (enterprise,
 * agent address, generic and specific trap, ticks, varbind list) into Buffer from the inside out.
 * DecodeTrap walks Buffer item by item with the ASN readers. It fills the same fields for an
 * SNMPv1 trap and moves an SNMPv2c trap's standard varbinds into them. DecodePacket loads a
 * received datagram before decoding, and Send encodes afresh before every transmission, so a
 * decode never leaks into a later send.
 */
#include "snmp/trap_pdu.h"

#include <array>
#include <algorithm>
#include <charconv>

#include "base/text_utils.h"
#include "net/sync_socket.h"
#include "snmp/snmp_codec.h"

namespace jov {

namespace {

// The whole text must parse as a decimal int32, else 0: "42" gives 42 and "-5" gives -5, while
// "42x", "+5", "" and "3000000000" all give 0.
int32_t Int32OrZero(std::string_view text) {
    int32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

// Same rule for unsigned: "4294967295" gives the maximum, and "-1" or any overflow gives 0.
uint32_t UInt32OrZero(std::string_view text) {
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

// snmpTrapOID.0 values of the six generic traps, with and without the trailing ".0".
int32_t GenericTrapOf(std::string_view trapOid) {
    // The generic trap number is one less than the last arc, so "...5.3" and "...5.3.0" both give
    // 2. Anything else, including "...5.7", gives -1.
    static constexpr std::string_view kBase = "1.3.6.1.6.3.1.1.5.";
    // At least one character must follow the base, so the bare base with its trailing dot is
    // refused.
    if (trapOid.size() < kBase.size() + 1 || trapOid.substr(0, kBase.size()) != kBase) return -1;
    std::string_view rest = trapOid.substr(kBase.size());
    if (rest.size() == 3 && rest.substr(1) == ".0") rest = rest.substr(0, 1);
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '6') return rest[0] - '1';
    return -1;
}

}  // namespace

std::string EncodeIPAddress(std::string_view dotted) {
    const std::string text = Trim(dotted);
    std::string out;
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t dot = text.find('.', start);
        // The first three parts must end at a dot and the fourth must not. This is how a missing
        // or extra part is caught.
        if ((i < 3) != (dot != std::string::npos)) return {};
        const std::string_view part =
            std::string_view(text).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty() || part.size() > 3) return {};
        unsigned v = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return {};
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        if (v > 255) return {};
        out.push_back(static_cast<char>(v));
        start = dot + 1;
    }
    return out;
}

// Buffer, TargetHost and LastSendError are left as they are. DecodeTrap relies on this, because it
// calls Clear before reading Buffer.
void TTrapPDU::Clear() {
    SNMPMibList.clear();
    Version = 0;
    PDUType = PDUTrap;
    Community = "public";
    TargetPort = 162;
    TrapHost.clear();
    Enterprise.clear();
    GenTrap = 0;
    SpecTrap = 0;
    TimeTicks = 0;
}

void TTrapPDU::MIBAdd(std::string_view oid, std::string_view value, int32_t valueType) {
    // Appends in order without a duplicate check, so the same OID may appear more than once.
    SNMPMibList.push_back(TMibRec{std::string(oid), std::string(value), valueType});
}

void TTrapPDU::MIBDelete(int32_t index) {
    if (index < 0 || static_cast<size_t>(index) >= SNMPMibList.size()) return;
    // Later entries move down by one index.
    SNMPMibList.erase(SNMPMibList.begin() + index);
}

bool TTrapPDU::EncodeTrap() {
    std::string varbinds;
    for (const TMibRec& mib : SNMPMibList) {
        // Tag 71 (an unsigned 32-bit number) is written as a Counter32 under its own tag.
        const std::string value = mib.ValueType == ASN1_IPADDR ? EncodeIPAddress(mib.Value)
                                  : mib.ValueType == ASN1_UINTEGER32
                                      ? EncodeSnmpValue(mib.Value, ASN1_COUNTER)
                                      : EncodeSnmpValue(mib.Value, mib.ValueType);
        // Each varbind is a SEQUENCE of the OID and the value. The value keeps its own type tag,
        // and an unparsable IP address gives a zero-length value.
        varbinds += ASNObject(ASNObject(MibToId(mib.OID), ASN1_OBJID) + ASNObject(value, mib.ValueType),
                              ASN1_SEQ);
    }
    // Fields follow the Trap-PDU order. An unparsable TrapHost gives a zero-length IpAddress.
    const std::string pdu = ASNObject(MibToId(Enterprise), ASN1_OBJID) +
                            ASNObject(EncodeIPAddress(TrapHost), ASN1_IPADDR) +
                            ASNObject(ASNEncInt(GenTrap), ASN1_INT) +
                            ASNObject(ASNEncInt(SpecTrap), ASN1_INT) +
                            ASNObject(ASNEncUInt(TimeTicks), ASN1_TIMETICKS) +
                            ASNObject(varbinds, ASN1_SEQ);
    // The PDU is always tagged PDUTrap, whatever PDUType holds.
    Buffer = ASNObject(ASNObject(ASNEncInt(Version), ASN1_INT) + ASNObject(Community, ASN1_OCTSTR) +
                           ASNObject(pdu, PDUTrap),
                       ASN1_SEQ);
    return true;
}

bool TTrapPDU::DecodeTrap() {
    // Fields that the datagram lacks keep their defaults, so a short datagram reads as empty and
    // zero.
    Clear();
    const std::string_view buf = Buffer;
    // The first byte must have the constructed bit (0x20) set, as a SEQUENCE tag 0x30 has. A
    // datagram that starts with 0x02 is refused.
    if (buf.size() < 2 || !(static_cast<uint8_t>(buf[0]) & 0x20)) return false;
    size_t pos = 1;
    const size_t len = static_cast<size_t>(ASNDecLen(pos, buf));
    // A declared length beyond the datagram is clamped, so the varbind loop never runs past the
    // received bytes.
    const size_t end = std::min(buf.size(), pos + len);
    int32_t type = 0;
    Version = Int32OrZero(ASNItem(pos, buf, type));
    Community = ASNItem(pos, buf, type);
    if (pos >= buf.size()) return false;
    // The PDU tag is taken raw rather than through ASNItem. This leaves pos at its length, so the
    // PDU's contents are read next.
    PDUType = static_cast<uint8_t>(buf[pos++]);
    // A datagram that ends with the PDU's tag carries no trap; it is dropped like any
    // other short one instead of failing the length reader.
    if (pos >= buf.size()) return false;
    ASNDecLen(pos, buf);

    // Every varbind of the list; a reader that stops advancing ends the loop.
    auto forEachVarbind = [&](auto&& take) {
        // One ASNItem call is spent on the list's header before the varbinds.
        ASNItem(pos, buf, type);  // the list's SEQUENCE
        while (pos < end) {
            const size_t before = pos;
            ASNItem(pos, buf, type);  // the varbind's SEQUENCE
            const std::string oid = ASNItem(pos, buf, type);
            int32_t valueType = 0;
            const std::string value = ASNItem(pos, buf, valueType);
            // Stops on input that makes no progress, which would otherwise loop forever.
            if (pos <= before) break;
            take(oid, value, valueType);
        }
    };

    if (PDUType == PDUTrap) {
        Enterprise = ASNItem(pos, buf, type);
        TrapHost = ASNItem(pos, buf, type);
        GenTrap = Int32OrZero(ASNItem(pos, buf, type));
        SpecTrap = Int32OrZero(ASNItem(pos, buf, type));
        TimeTicks = UInt32OrZero(ASNItem(pos, buf, type));
        forEachVarbind([this](const std::string& oid, const std::string& value, int32_t valueType) {
            MIBAdd(oid, value, valueType);
        });
        // A trap with no varbinds is still accepted.
        return true;
    }
    if (PDUType == PDUTrapV2) {
        for (int i = 0; i < 3; ++i) ASNItem(pos, buf, type);  // request id, error status, index
        forEachVarbind([this](const std::string& oid, const std::string& value, int32_t valueType) {
            // The sysUpTime.0 varbind supplies the time stamp and is not stored as a varbind.
            if (oid == "1.3.6.1.2.1.1.3.0") {
                TimeTicks = UInt32OrZero(value);
            } else if (oid == "1.3.6.1.6.3.1.1.4.1.0") {
                // A generic trap sets only GenTrap. Enterprise stays empty unless an
                // snmpTrapEnterprise.0 varbind gives it.
                const int32_t generic = GenericTrapOf(value);
                if (generic >= 0) {
                    GenTrap = generic;
                    return;
                }
                // Enterprise-specific trap: "1.3.6.1.4.1.9.0.5" gives SpecTrap 5 and, after the
                // ".0" is stripped, Enterprise "1.3.6.1.4.1.9". A value without a dot becomes
                // Enterprise with SpecTrap 0.
                GenTrap = 6;
                const size_t dot = value.rfind('.');
                if (dot == std::string::npos) {
                    Enterprise = value;
                    return;
                }
                SpecTrap = Int32OrZero(std::string_view(value).substr(dot + 1));
                Enterprise = value.substr(0, dot);
                if (Enterprise.size() >= 2 && Enterprise.compare(Enterprise.size() - 2, 2, ".0") == 0)
                    Enterprise.resize(Enterprise.size() - 2);
            } else if (oid == "1.3.6.1.6.3.1.1.4.3.0") {
                // Whichever of this varbind and snmpTrapOID.0 comes later decides Enterprise.
                Enterprise = value;
            } else {
                MIBAdd(oid, value, valueType);
            }
        });
        return true;
    }
    // Any other PDU type is refused, but version and community are already filled.
    return false;
}

bool TTrapPDU::DecodePacket(const void* data, int32_t size, std::string_view senderAddress) {
    // A size of zero or less gives an empty Buffer, which DecodeTrap refuses.
    Buffer.assign(static_cast<const char*>(data), size > 0 ? static_cast<size_t>(size) : 0);
    const bool ok = DecodeTrap();
    // The sender's address is set even when decoding failed. It also applies to an SNMPv1 trap
    // whose agent address item read empty.
    if (TrapHost.empty()) TrapHost = senderAddress;
    return ok;
}

int32_t TTrapPDU::Send() {
    EncodeTrap();
    if (Buffer.empty()) return -15;
    // Cleared so that an error text from an earlier send is not returned again.
    LastSendError.clear();
    return UdpExchange(TargetHost, static_cast<uint16_t>(TargetPort), 1, Buffer.data(), nullptr,
                       static_cast<int32_t>(Buffer.size()), 0, LastSendError);
}

int32_t SendTrap(const std::string& dest, const std::string& source, const std::string& enterprise,
                 const std::string& community, int32_t port, int32_t generic, int32_t specific,
                 uint32_t seconds, const std::string& oid, const std::string& value,
                 int32_t valueType, std::string* errorText) {
    // A fresh pdu per call, so no varbind or error text carries over between calls.
    TTrapPDU pdu;
    pdu.TargetHost = dest;
    // Any port above 0 counts; Send takes its low 16 bits, as every port of a request.
    pdu.TargetPort = port > 0 ? port : 162;
    pdu.TrapHost = source;
    pdu.Enterprise = enterprise;
    pdu.Community = community;
    pdu.GenTrap = generic;
    pdu.SpecTrap = specific;
    pdu.TimeTicks = seconds;
    pdu.MIBAdd(oid, value, valueType);
    const int32_t result = pdu.Send();
    // The error text is optional, and null skips it.
    if (errorText) *errorText = pdu.LastSendError;
    return result;
}

}  // namespace jov
