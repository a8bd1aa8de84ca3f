/*
 * Tests the SNMP trap codec: encoding a v1 trap byte for byte, the per-type rules for varbind
 * values, decoding v2c traps into the v1 fields, and how the decoder treats other and broken
 * datagrams. Expected bytes are written as hex text and turned into bytes by HexBytes, and v2c
 * traps are assembled from the ASN helpers by V2Trap. The last two tests send traps over UDP with
 * SendTrap, one to a local socket and one to an snmptrapd peer whose trap log is searched for the
 * decoded fields.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "snmp/snmp_codec.h"
#include "snmp/trap_pdu.h"
#include "support/snmp_peers.h"
#include "support/udp_socket.h"

namespace jov {
namespace {

// Reads two hex digits per byte and skips spaces, which may only stand between pairs, as in "4000
// 0201 00"; a lone trailing digit is dropped, since the loop needs two characters left.
std::string HexBytes(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') { ++i; continue; }
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Reference v1 trap, used as the expected encoding and cut into prefixes for the broken-datagram
// cases.
const std::string kV1Trap = HexBytes(
    "30 36 02 01 00 04 06 70 75 62 6c 69 63"
    " a4 29 06 06 2b 06 01 04 01 09 40 04 0a 01 02 03 02 01 06 02 01 05 43 01 64"
    " 30 10 30 0e 06 08 2b 06 01 02 01 01 05 00 04 02 68 69");

TEST(TrapPdu, EncodesTheV1LayoutByteForByte) {
    TTrapPDU pdu;
    pdu.Enterprise = "1.3.6.1.4.1.9";
    pdu.TrapHost = "10.1.2.3";
    pdu.GenTrap = 6;
    pdu.SpecTrap = 5;
    pdu.TimeTicks = 100;
    pdu.MIBAdd("1.3.6.1.2.1.1.5.0", "hi", ASN1_OCTSTR);
    pdu.PDUType = PDUTrapV2;  // composing is always the v1 layout
    ASSERT_TRUE(pdu.EncodeTrap());
    EXPECT_EQ(pdu.Buffer, kV1Trap);

    TTrapPDU back;
    // DecodePacket takes the raw bytes and the sender; for a v1 trap the host comes from the PDU's
    // agent address.
    ASSERT_TRUE(back.DecodePacket(kV1Trap.data(), static_cast<int32_t>(kV1Trap.size()), "127.0.0.9"));
    EXPECT_EQ(back.PDUType, PDUTrap);
    EXPECT_EQ(back.Enterprise, "1.3.6.1.4.1.9");
    EXPECT_EQ(back.TrapHost, "10.1.2.3");  // the agent address, not the sender
    EXPECT_EQ(back.GenTrap, 6);
    EXPECT_EQ(back.SpecTrap, 5);
    EXPECT_EQ(back.TimeTicks, 100u);
    ASSERT_EQ(back.SNMPMibList.size(), 1u);
    EXPECT_EQ(back.SNMPMibList[0].Value, "hi");
}

TEST(TrapPdu, ValueEncodingAndAgentAddress) {
    // Surrounding spaces are trimmed; anything other than four decimal parts, each at most 255,
    // encodes to the empty string.
    EXPECT_EQ(EncodeIPAddress(" 10.1.2.3 "), HexBytes("0a010203"));
    for (const char* bad : {"10.1.2.300", "10.1.2", "10.1.2.3.4", "a.b.c.d", "", "10..2.3"})
        EXPECT_EQ(EncodeIPAddress(bad), "") << bad;
    TTrapPDU pdu;
    pdu.TrapHost = "10.1.2.300";
    pdu.TimeTicks = 3000000000u;  // beyond 2^31 stays unsigned
    pdu.MIBAdd("1.3.6.1", "bad-ip", ASN1_IPADDR);
    pdu.MIBAdd("1.3.6.2", "18446744073709551615", ASN1_COUNTER64);
    pdu.EncodeTrap();
    EXPECT_NE(pdu.Buffer.find(HexBytes("4000 0201 00")), std::string::npos);  // empty IpAddress
    EXPECT_NE(pdu.Buffer.find(HexBytes("4305 00b2d05e00")), std::string::npos);
    EXPECT_NE(pdu.Buffer.find(HexBytes("4609 00ffffffffffffffff")), std::string::npos);
    TTrapPDU back;
    // DecodeTrap works on Buffer in place, so assigning it is enough to decode the bytes just
    // built.
    back.Buffer = pdu.Buffer;
    ASSERT_TRUE(back.DecodeTrap());
    EXPECT_EQ(back.TimeTicks, 3000000000u);
}

// Each value type by its own rule: numbers from their decimal text, an unsigned 32-bit type
// 71 like the other 32-bit numbers, negative counts by their bits, anything else 0.
TEST(TrapPdu, VarbindValuesFollowTheirTypes) {
    struct Case { int32_t type; const char* text; const char* tlv; } cases[] = {
        {71, "5", "470105"},
        {71, "4294967295", "470500ffffffff"},
        {71, "x", "470100"},
        {ASN1_COUNTER, "-1", "410500ffffffff"},
        {ASN1_GAUGE, "-2147483648", "42050080000000"},
        {ASN1_TIMETICKS, "4294967296", "430100"},
        {ASN1_COUNTER64, "-1", "460900ffffffffffffffff"},
        {ASN1_COUNTER64, "abc", "460100"},
        {ASN1_INT, "-1", "0204ffffffff"},
        {ASN1_INT, "4294967295", "020100"},
        {ASN1_OCTSTR, "5", "040135"},
    };
    // A fresh record per case keeps its one varbind as the only one in the buffer.
    for (const auto& c : cases) {
        TTrapPDU pdu;
        pdu.MIBAdd("1.3.6.1.4.1.9.1", c.text, c.type);
        pdu.EncodeTrap();
        // The varbind list ends the message: the OID, then the value.
        EXPECT_TRUE(pdu.Buffer.ends_with(HexBytes(std::string("06072b060104010901") + c.tlv)))
            << c.type << " " << c.text;
    }
}

// A v2c trap as net-snmp sends it: sysUpTime.0, snmpTrapOID.0, then the varbinds.
std::string V2Trap(const std::string& trapOid, bool withUptime, const std::string& extra = "") {
    // Varbinds go in the order a v2c trap carries them: the optional uptime, the trap OID, any
    // extra varbind, then one integer varbind that every decoded case expects to be the only one
    // left.
    std::string vbs;
    if (withUptime)
        vbs += ASNObject(ASNObject(MibToId("1.3.6.1.2.1.1.3.0"), ASN1_OBJID) +
                             ASNObject(ASNEncUInt(3000000000u), ASN1_TIMETICKS), ASN1_SEQ);
    vbs += ASNObject(ASNObject(MibToId("1.3.6.1.6.3.1.1.4.1.0"), ASN1_OBJID) +
                         ASNObject(MibToId(trapOid), ASN1_OBJID), ASN1_SEQ);
    vbs += extra;
    vbs += ASNObject(ASNObject(MibToId("1.3.6.1.2.1.2.2.1.1.3"), ASN1_OBJID) +
                         ASNObject(ASNEncInt(3), ASN1_INT), ASN1_SEQ);
    // The three integers are the request ID, error status and error index, followed by the varbind
    // list.
    const std::string pdu = ASNObject(ASNEncInt(77), ASN1_INT) + ASNObject(ASNEncInt(0), ASN1_INT) +
                            ASNObject(ASNEncInt(0), ASN1_INT) + ASNObject(vbs, ASN1_SEQ);
    // Version field 1 is the v2c value, which the decoded records report as Version 1.
    return ASNObject(ASNObject(ASNEncInt(1), ASN1_INT) + ASNObject("private", ASN1_OCTSTR) +
                         ASNObject(pdu, PDUTrapV2), ASN1_SEQ);
}

TEST(TrapPdu, V2cTrapsMapOntoTheV1View) {
    // Trap OIDs under 1.3.6.1.6.3.1.1.5 give a generic code one less than their last number (5.3 →
    // 2, 5.1 → 0) and no enterprise, with a trailing .0 ignored; any other OID gives generic 6,
    // its last number as the specific code and the rest as the enterprise, dropping a .0 before
    // that number (9.0.5 → enterprise 1.3.6.1.4.1.9, specific 5).
    struct Case { std::string trapOid; int32_t gen; int32_t spec; std::string enterprise; } cases[] = {
        {"1.3.6.1.6.3.1.1.5.3", 2, 0, ""},
        {"1.3.6.1.6.3.1.1.5.3.0", 2, 0, ""},
        {"1.3.6.1.6.3.1.1.5.1", 0, 0, ""},
        {"1.3.6.1.4.1.2021.251.1", 6, 1, "1.3.6.1.4.1.2021.251"},
        {"1.3.6.1.4.1.9.0.5", 6, 5, "1.3.6.1.4.1.9"},
    };
    TTrapPDU pdu;  // one record for every case: nothing carries over
    for (const auto& c : cases) {
        // The second case is built without the uptime varbind, so its TimeTicks reads 0, which
        // also shows that the reused record keeps nothing from the case before.
        const std::string d = V2Trap(c.trapOid, &c != &cases[1]);
        ASSERT_TRUE(pdu.DecodePacket(d.data(), static_cast<int32_t>(d.size()), "127.0.0.5")) << c.trapOid;
        EXPECT_EQ(pdu.Version, 1);
        EXPECT_EQ(pdu.Community, "private");
        EXPECT_EQ(pdu.GenTrap, c.gen) << c.trapOid;
        EXPECT_EQ(pdu.SpecTrap, c.spec) << c.trapOid;
        EXPECT_EQ(pdu.Enterprise, c.enterprise) << c.trapOid;
        // For v2c the host is the sender passed to DecodePacket.
        EXPECT_EQ(pdu.TrapHost, "127.0.0.5");
        EXPECT_EQ(pdu.TimeTicks, &c == &cases[1] ? 0u : 3000000000u);
        // The uptime and trap-OID varbinds are taken out of the list, leaving only the trailing
        // one.
        ASSERT_EQ(pdu.SNMPMibList.size(), 1u);
        EXPECT_EQ(pdu.SNMPMibList[0].OID, "1.3.6.1.2.1.2.2.1.1.3");
    }
    // An enterprise varbind in the trap overrides the enterprise derived from the trap OID.
    const std::string withEnterprise =
        V2Trap("1.3.6.1.4.1.9.0.5", true,
               ASNObject(ASNObject(MibToId("1.3.6.1.6.3.1.1.4.3.0"), ASN1_OBJID) +
                             ASNObject(MibToId("1.3.6.1.4.1.99"), ASN1_OBJID), ASN1_SEQ));
    ASSERT_TRUE(pdu.DecodePacket(withEnterprise.data(), static_cast<int32_t>(withEnterprise.size()), "x"));
    EXPECT_EQ(pdu.Enterprise, "1.3.6.1.4.1.99");
}

// A v2c trap without a trap-OID varbind leaves GenTrap, SpecTrap and Enterprise cleared, even
// right after a decode that set them on the same record; uptime, host and varbinds still come from
// this datagram.
TEST(TrapPdu, V2cTrapWithoutTrapOidKeepsTheClearedView) {
    const std::string vbs = ASNObject(ASNObject(MibToId("1.3.6.1.2.1.1.3.0"), ASN1_OBJID) +
                                          ASNObject(ASNEncUInt(500), ASN1_TIMETICKS), ASN1_SEQ) +
                            ASNObject(ASNObject(MibToId("1.3.6.1.4.1.9.1"), ASN1_OBJID) +
                                          ASNObject("up", ASN1_OCTSTR), ASN1_SEQ);
    const std::string pdu = ASNObject(ASNEncInt(7), ASN1_INT) + ASNObject(ASNEncInt(0), ASN1_INT) +
                            ASNObject(ASNEncInt(0), ASN1_INT) + ASNObject(vbs, ASN1_SEQ);
    const std::string d = ASNObject(ASNObject(ASNEncInt(1), ASN1_INT) + ASNObject("public", ASN1_OCTSTR) +
                                        ASNObject(pdu, PDUTrapV2), ASN1_SEQ);
    TTrapPDU trap;
    const std::string earlier = V2Trap("1.3.6.1.4.1.2021.251.1", true);
    ASSERT_TRUE(trap.DecodePacket(earlier.data(), static_cast<int32_t>(earlier.size()), "127.0.0.5"));
    ASSERT_TRUE(trap.DecodePacket(d.data(), static_cast<int32_t>(d.size()), "127.0.0.6"));
    EXPECT_EQ(trap.GenTrap, 0);
    EXPECT_EQ(trap.SpecTrap, 0);
    EXPECT_EQ(trap.Enterprise, "");
    EXPECT_EQ(trap.TimeTicks, 500u);
    EXPECT_EQ(trap.TrapHost, "127.0.0.6");
    ASSERT_EQ(trap.SNMPMibList.size(), 1u);
    EXPECT_EQ(trap.SNMPMibList[0].Value, "up");
}

TEST(TrapPdu, OtherAndBrokenDatagrams) {
    TSNMPRec get;
    get.PDUType = PDUGetRequest;
    get.MIBAdd("1.3.6.1.2.1.1.1.0", "", ASN1_NULL);
    enum Outcome { Dropped, Decoded, Raises };
    // Dropped means DecodeTrap returns false without throwing, Decoded means it returns true, and
    // Raises means it throws ESnmpDecodeError.
    struct Case {
        std::string bytes;
        Outcome outcome;
        std::string enterprise, host;  // of a decoded one
        size_t varbinds = 0;
    } cases[] = {
        {get.EncodeBuf(), Dropped, "", ""},
        {std::string(), Dropped, "", ""},
        {HexBytes("30"), Dropped, "", ""},
        {HexBytes("0201"), Dropped, "", ""},                                // no SEQUENCE
        {HexBytes("3003020100"), Dropped, "", ""},                          // ends before the PDU
        {kV1Trap.substr(0, 14), Dropped, "", ""},                      // ends with the PDU's tag
        {HexBytes("300d020101040770726976617465a7"), Dropped, "", ""},      // the same, v2c
        {kV1Trap.substr(0, 20), Decoded, "", "", 0},              // missing items read empty
        {kV1Trap.substr(0, kV1Trap.size() - 3), Decoded, "1.3.6.1.4.1.9", "10.1.2.3", 1},
        {HexBytes("30 82 01"), Raises, "", ""},                             // length octets missing
        {HexBytes("30 84 ff ff ff ff"), Raises, "", ""},                    // a length beyond any datagram
    };
    // One record serves every case; Buffer is replaced before each decode.
    TTrapPDU pdu;
    for (const Case& c : cases) {
        // Cases are told apart in failure output by their byte length.
        SCOPED_TRACE(c.bytes.size());
        pdu.Buffer = c.bytes;
        if (c.outcome == Raises) {
            EXPECT_THROW(pdu.DecodeTrap(), ESnmpDecodeError);
            continue;
        }
        bool decoded = false;
        ASSERT_NO_THROW(decoded = pdu.DecodeTrap());
        EXPECT_EQ(decoded, c.outcome == Decoded);
        if (c.outcome != Decoded) continue;
        EXPECT_EQ(pdu.Enterprise, c.enterprise);
        EXPECT_EQ(pdu.TrapHost, c.host);
        EXPECT_EQ(pdu.SNMPMibList.size(), c.varbinds);
    }
}

// A port above 65535 is taken by its low 16 bits, as every port of a request.
TEST(TrapPdu, APortAbove65535SendsToItsLow16Bits) {
    jovtest::UdpSocket catcher;
    ASSERT_TRUE(catcher.Bound());
    std::string error;
    // Adding 65536 keeps the low 16 bits, e.g. port 40000 is passed as 105536, so the datagram
    // reaches the catcher only if SendTrap reduces the port that way.
    const int32_t sent = SendTrap("127.0.0.1", "10.1.2.3", "1.3.6.1.4.1.9", "public", 65536 + catcher.Port(), 6, 1,
                                  100, "1.3.6.1.4.1.9.1", "x", ASN1_OCTSTR, &error);
    ASSERT_GT(sent, 0) << error;
    const std::string got = catcher.Receive(10000);
    // SendTrap returns the byte count it sent, which must equal the size of the received datagram.
    EXPECT_EQ(got.size(), static_cast<size_t>(sent));
}

using test_support::SnmptrapdPeer;

TEST(TrapPdu, SnmptrapdReceivesWhatSendTrapSends) {
    SnmptrapdPeer peer;
    ASSERT_TRUE(peer.Start()) << peer.Error();
    std::string error;
    const int32_t sent = SendTrap("127.0.0.1", "10.20.30.40", "1.3.6.1.4.1.8072.9", "public", peer.Port(),
                                  6, 17, 4242, "1.3.6.1.4.1.8072.9.1.0", "disk full", ASN1_OCTSTR, &error);
    ASSERT_GT(sent, 0) << error;
    std::string log;
    // The peer's trap log is polled every 20 ms, up to 500 times (about 10 s), until the value
    // text shows up.
    for (int i = 0; i < 500 && log.find("disk full") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = peer.Traps();
    }
    ASSERT_NE(log.find("disk full"), std::string::npos) << log << peer.Log();
    EXPECT_NE(log.find(".1.3.6.1.4.1.8072.9"), std::string::npos) << log;
    EXPECT_NE(log.find("10.20.30.40"), std::string::npos) << log;
    EXPECT_NE(log.find("Enterprise Specific Trap (17)"), std::string::npos) << log;
    // TimeTicks counts hundredths of a second, so 4242 is 42.42 s, printed by the peer as
    // 0:00:42.42.
    EXPECT_NE(log.find("Uptime: 0:00:42.42"), std::string::npos) << log;
    EXPECT_NE(log.find(".1.3.6.1.4.1.8072.9.1.0 = STRING: \"disk full\""), std::string::npos) << log;

    // Numbers by their types: a type 71 of 5 reads 5 (not the text's byte 53), a Counter32
    // of -1 its 32 bits.
    ASSERT_GT(SendTrap("127.0.0.1", "10.20.30.40", "1.3.6.1.4.1.8072.9", "public", peer.Port(), 6, 18, 4242,
                       "1.3.6.1.4.1.8072.9.2.0", "5", 71, &error), 0) << error;
    ASSERT_GT(SendTrap("127.0.0.1", "10.20.30.40", "1.3.6.1.4.1.8072.9", "public", peer.Port(), 6, 19, 4242,
                       "1.3.6.1.4.1.8072.9.3.0", "-1", ASN1_COUNTER, &error), 0) << error;
    // Polls again, now for the OID of the last trap sent.
    for (int i = 0; i < 500 && log.find("8072.9.3.0") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = peer.Traps();
    }
    EXPECT_NE(log.find(".1.3.6.1.4.1.8072.9.2.0 = 5\n"), std::string::npos) << log;
    EXPECT_NE(log.find(".1.3.6.1.4.1.8072.9.3.0 = Counter32: 4294967295"), std::string::npos) << log;
}

}  // namespace
}  // namespace jov
