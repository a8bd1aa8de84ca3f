#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "snmp/snmp_codec.h"
#include "snmp/trap_pdu.h"
#include "support/snmp_peers.h"

namespace jov {
namespace {

std::string Hex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') { ++i; continue; }
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

const std::string kV1Trap = Hex(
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
    EXPECT_EQ(EncodeIPAddress(" 10.1.2.3 "), Hex("0a010203"));
    for (const char* bad : {"10.1.2.300", "10.1.2", "10.1.2.3.4", "a.b.c.d", "", "10..2.3"})
        EXPECT_EQ(EncodeIPAddress(bad), "") << bad;
    TTrapPDU pdu;
    pdu.TrapHost = "10.1.2.300";
    pdu.TimeTicks = 3000000000u;  // beyond 2^31 stays unsigned
    pdu.MIBAdd("1.3.6.1", "bad-ip", ASN1_IPADDR);
    pdu.MIBAdd("1.3.6.2", "18446744073709551615", ASN1_COUNTER64);
    pdu.EncodeTrap();
    EXPECT_NE(pdu.Buffer.find(Hex("4000 0201 00")), std::string::npos);  // empty IpAddress
    EXPECT_NE(pdu.Buffer.find(Hex("4305 00b2d05e00")), std::string::npos);
    EXPECT_NE(pdu.Buffer.find(Hex("4609 00ffffffffffffffff")), std::string::npos);
    TTrapPDU back;
    back.Buffer = pdu.Buffer;
    ASSERT_TRUE(back.DecodeTrap());
    EXPECT_EQ(back.TimeTicks, 3000000000u);
}

// A v2c trap as net-snmp sends it: sysUpTime.0, snmpTrapOID.0, then the varbinds.
std::string V2Trap(const std::string& trapOid, bool withUptime, const std::string& extra = "") {
    std::string vbs;
    if (withUptime)
        vbs += ASNObject(ASNObject(MibToId("1.3.6.1.2.1.1.3.0"), ASN1_OBJID) +
                             ASNObject(ASNEncUInt(3000000000u), ASN1_TIMETICKS), ASN1_SEQ);
    vbs += ASNObject(ASNObject(MibToId("1.3.6.1.6.3.1.1.4.1.0"), ASN1_OBJID) +
                         ASNObject(MibToId(trapOid), ASN1_OBJID), ASN1_SEQ);
    vbs += extra;
    vbs += ASNObject(ASNObject(MibToId("1.3.6.1.2.1.2.2.1.1.3"), ASN1_OBJID) +
                         ASNObject(ASNEncInt(3), ASN1_INT), ASN1_SEQ);
    const std::string pdu = ASNObject(ASNEncInt(77), ASN1_INT) + ASNObject(ASNEncInt(0), ASN1_INT) +
                            ASNObject(ASNEncInt(0), ASN1_INT) + ASNObject(vbs, ASN1_SEQ);
    return ASNObject(ASNObject(ASNEncInt(1), ASN1_INT) + ASNObject("private", ASN1_OCTSTR) +
                         ASNObject(pdu, PDUTrapV2), ASN1_SEQ);
}

TEST(TrapPdu, V2cTrapsMapOntoTheV1View) {
    struct Case { std::string trapOid; int32_t gen; int32_t spec; std::string enterprise; } cases[] = {
        {"1.3.6.1.6.3.1.1.5.3", 2, 0, ""},
        {"1.3.6.1.6.3.1.1.5.3.0", 2, 0, ""},
        {"1.3.6.1.6.3.1.1.5.1", 0, 0, ""},
        {"1.3.6.1.4.1.2021.251.1", 6, 1, "1.3.6.1.4.1.2021.251"},
        {"1.3.6.1.4.1.9.0.5", 6, 5, "1.3.6.1.4.1.9"},
    };
    TTrapPDU pdu;  // one record for every case: nothing carries over
    for (const auto& c : cases) {
        const std::string d = V2Trap(c.trapOid, &c != &cases[1]);
        ASSERT_TRUE(pdu.DecodePacket(d.data(), static_cast<int32_t>(d.size()), "127.0.0.5")) << c.trapOid;
        EXPECT_EQ(pdu.Version, 1);
        EXPECT_EQ(pdu.Community, "private");
        EXPECT_EQ(pdu.GenTrap, c.gen) << c.trapOid;
        EXPECT_EQ(pdu.SpecTrap, c.spec) << c.trapOid;
        EXPECT_EQ(pdu.Enterprise, c.enterprise) << c.trapOid;
        EXPECT_EQ(pdu.TrapHost, "127.0.0.5");
        EXPECT_EQ(pdu.TimeTicks, &c == &cases[1] ? 0u : 3000000000u);
        ASSERT_EQ(pdu.SNMPMibList.size(), 1u);
        EXPECT_EQ(pdu.SNMPMibList[0].OID, "1.3.6.1.2.1.2.2.1.1.3");
    }
    const std::string withEnterprise =
        V2Trap("1.3.6.1.4.1.9.0.5", true,
               ASNObject(ASNObject(MibToId("1.3.6.1.6.3.1.1.4.3.0"), ASN1_OBJID) +
                             ASNObject(MibToId("1.3.6.1.4.1.99"), ASN1_OBJID), ASN1_SEQ));
    ASSERT_TRUE(pdu.DecodePacket(withEnterprise.data(), static_cast<int32_t>(withEnterprise.size()), "x"));
    EXPECT_EQ(pdu.Enterprise, "1.3.6.1.4.1.99");
}

TEST(TrapPdu, OtherAndBrokenDatagrams) {
    TSNMPRec get;
    get.PDUType = PDUGetRequest;
    get.MIBAdd("1.3.6.1.2.1.1.1.0", "", ASN1_NULL);
    TTrapPDU pdu;
    pdu.Buffer = get.EncodeBuf();
    EXPECT_FALSE(pdu.DecodeTrap());
    for (const std::string& junk : {std::string(), Hex("30"), Hex("0201"), Hex("3003020100"),
                                    kV1Trap.substr(0, 20), kV1Trap.substr(0, kV1Trap.size() - 3)}) {
        pdu.Buffer = junk;
        try {
            pdu.DecodeTrap();
        } catch (const ESnmpDecodeError&) {
        }
    }
    pdu.Buffer = Hex("30 84 ff ff ff ff");
    EXPECT_THROW(pdu.DecodeTrap(), ESnmpDecodeError);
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
    for (int i = 0; i < 500 && log.find("disk full") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = peer.Traps();
    }
    ASSERT_NE(log.find("disk full"), std::string::npos) << log << peer.Log();
    EXPECT_NE(log.find(".1.3.6.1.4.1.8072.9"), std::string::npos) << log;
    EXPECT_NE(log.find("10.20.30.40"), std::string::npos) << log;
    EXPECT_NE(log.find("Enterprise Specific Trap (17)"), std::string::npos) << log;
    EXPECT_NE(log.find("Uptime: 0:00:42.42"), std::string::npos) << log;
    EXPECT_NE(log.find(".1.3.6.1.4.1.8072.9.1.0 = STRING: \"disk full\""), std::string::npos) << log;
}

}  // namespace
}  // namespace jov
