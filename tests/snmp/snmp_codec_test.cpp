// Known-byte tables for the SNMP codec: key localisation vectors of the user-based security
// model, community messages, an SNMPv3 authPriv message produced by an independent encoder
// (tests/peers/snmp_agent.py vector), every value type, and the decoder's bounds.
#include <gtest/gtest.h>

#include <cstring>

#include "base/message_codec.h"
#include "snmp/snmp_codec.h"

namespace jov {
namespace {

std::string LowerHex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Bin(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

RandomSource FixedRandom(uint8_t value) {
    return [value](uint8_t* dst, size_t len) { std::memset(dst, value, len); };
}

TEST(SnmpKeys, LocalisationVectorsOfTheSecurityModel) {
    const std::string engine = Bin("000000000000000000000002");
    EXPECT_EQ(LowerHex(SnmpLocalizedKey(AuthMD5, "maplesyrup", engine, "")),
              "526f5eed9fcce26f8964c2930787d82b");
    EXPECT_EQ(LowerHex(SnmpLocalizedKey(AuthSHA1, "maplesyrup", engine, "")),
              "6695febc9288e36282235fc7151f128497b38f3f");
    // A supplied Ku (the stretch of "maplesyrup") skips the stretch and localises only.
    EXPECT_EQ(LowerHex(SnmpLocalizedKey(AuthMD5, "other", engine, Bin("9faf3283884e92834ebc9847d8edd963"))),
              "526f5eed9fcce26f8964c2930787d82b");
    EXPECT_THROW(SnmpLocalizedKey(AuthMD5, "", engine, ""), std::runtime_error);
}

TEST(SnmpKeys, StretchIsCachedPerPasswordEngineAndAlgorithm) {
    ClearSnmpKeyCache();
    const uint64_t before = SnmpKeyStretchCount();
    for (int i = 0; i < 5; ++i) SnmpLocalizedKey(AuthMD5, "cachepass", "engine-a", "");
    EXPECT_EQ(SnmpKeyStretchCount(), before + 1);
    SnmpLocalizedKey(AuthSHA1, "cachepass", "engine-a", "");
    SnmpLocalizedKey(AuthMD5, "cachepass", "engine-b", "");
    EXPECT_EQ(SnmpKeyStretchCount(), before + 3);
}

TEST(SnmpCodec, CommunityMessagesHaveTheirKnownBytes) {
    TSNMPRec get(FixedRandom(0));
    get.ID = 1;
    get.PDUType = PDUGetRequest;
    get.MIBAdd("1.3.6.1.2.1.1.1.0", "", ASN1_NULL);
    EXPECT_EQ(LowerHex(get.EncodeBuf()),
              "302602010004067075626c6963a01902010102010002010030"
              "0e300c06082b060102010101000500");
    EXPECT_EQ(get.ID, 2);

    TSNMPRec bulk(FixedRandom(0));
    bulk.Version = 1;
    bulk.ID = 0x1234;
    bulk.PDUType = PDUGetBulkRequest;
    bulk.NonRepeaters() = 0;
    bulk.MaxRepetitions() = 10;
    bulk.MIBAdd("1.3.6.1.2.1.2.2.1.2", "", ASN1_NULL);
    EXPECT_EQ(LowerHex(bulk.EncodeBuf()),
              "302802010104067075626c6963a51b020212340201000201"
              "0a300f300d06092b06010201020201020500");
}

TEST(SnmpCodec, V3AuthPrivMessageMatchesTheIndependentEncoder) {
    const std::string expected =
        "308183020103300e02021234020205c004010702010304393037041180001f8880e9bd0c1d12667a51000000"
        "00020105020204d20403757372040c301d731a741cbf5907ec588504080000000001020304043305cb46c634"
        "d4c0622c23c28c4def35e5cc7eefcf25b3dcfed0c2361caf9e2530d7f8f823ddfb5769a72434184248a68913"
        "36ed";
    TSNMPRec q(FixedRandom(0));
    q.Version = 3;
    q.ID = 0x1234;
    q.Flags = AuthPriv;
    q.FlagReportable = true;
    q.AuthMode = AuthSHA1;
    q.PrivMode = PrivAES;
    q.Password = "authpass1";
    q.PrivPassword = "privpass1";
    q.UserName = "usr";
    q.AuthEngineID = Bin("80001f8880e9bd0c1d12667a5100000000");
    q.AuthEngineBoots = 5;
    q.AuthEngineTime = 1234;
    q.PrivSaltCounter = 0x01020304;
    q.PDUType = PDUGetRequest;
    q.MIBAdd("1.3.6.1.2.1.1.1.0", "", ASN1_NULL);
    const std::string wire = q.EncodeBuf();
    EXPECT_EQ(LowerHex(wire), expected);
    EXPECT_EQ(q.PrivSaltCounter, 0x01020305);

    // Decoding it back with the same credentials: authenticated, decrypted, same varbind.
    TSNMPRec r(FixedRandom(0));
    r.AuthMode = AuthSHA1;
    r.PrivMode = PrivAES;
    r.Password = "authpass1";
    r.PrivPassword = "privpass1";
    ASSERT_TRUE(r.DecodeBuf(wire));
    EXPECT_TRUE(r.VerifyAuth());
    EXPECT_EQ(r.MessageID, 0x1234);
    EXPECT_EQ(r.ID, 0x1234);
    EXPECT_EQ(r.UserName, "usr");
    ASSERT_EQ(r.MIBCount(), 1);
    EXPECT_EQ(r.MIBByIndex(0)->OID, "1.3.6.1.2.1.1.1.0");

    // One flipped bit anywhere in the message fails the HMAC.
    std::string forged = wire;
    forged[forged.size() - 1] ^= 1;
    ASSERT_TRUE(r.DecodeBuf(forged));
    EXPECT_FALSE(r.VerifyAuth());
    r.Password = "wrongpass";
    ASSERT_TRUE(r.DecodeBuf(wire));
    EXPECT_FALSE(r.VerifyAuth());
}

TEST(SnmpCodec, PrivacyModesRoundTrip) {
    for (TV3Priv priv : {PrivDES, Priv3DES, PrivAES}) {
        for (TV3Auth auth : {AuthMD5, AuthSHA1}) {
            TSNMPRec q(FixedRandom(7));
            q.Version = 3;
            q.Flags = AuthPriv;
            q.AuthMode = auth;
            q.PrivMode = priv;
            q.Password = "authpassword";
            q.PrivPassword = "privpassword";
            q.UserName = "u";
            q.AuthEngineID = "engine";
            q.AuthEngineBoots = 3;
            q.AuthEngineTime = 77;
            q.PDUType = PDUGetResponse;
            q.MIBAdd("1.3.6.1.2.1.1.5.0", "a name of 21 bytes..", ASN1_OCTSTR);
            const std::string wire = q.EncodeBuf();
            const size_t keyBytes = priv == Priv3DES ? (auth == AuthMD5 ? 32 : 40) : (auth == AuthMD5 ? 16 : 20);
            EXPECT_EQ(q.PrivKey.size(), keyBytes);
            TSNMPRec r(FixedRandom(1));
            r.AuthMode = auth;
            r.PrivMode = priv;
            r.Password = q.Password;
            r.PrivPassword = q.PrivPassword;
            ASSERT_TRUE(r.DecodeBuf(wire)) << int(priv) << "/" << int(auth);
            EXPECT_TRUE(r.VerifyAuth());
            ASSERT_EQ(r.MIBCount(), 1);
            EXPECT_EQ(r.MIBByIndex(0)->Value, "a name of 21 bytes..");
            r.PrivPassword = "wrongprivacy";
            try {  // wrong key: garbage that may not parse, never a crash
                r.DecodeBuf(wire);
            } catch (const ESnmpDecodeError&) {
            }
        }
    }
}

// An INTEGER is 32 bits signed: a text beyond that range is no INTEGER and goes out as 0,
// never as its low bits (4294967295 is not -1).
TEST(SnmpCodec, IntegerTextBeyond32BitsEncodesZero) {
    const struct { const char* text; const char* hex; const char* sent; } cases[] = {
        {"4294967295", "00", "0"}, {"2147483648", "00", "0"}, {"-2147483649", "00", "0"},
        {"99999999999999999999", "00", "0"}, {"-2147483648", "80000000", "-2147483648"},
        {"2147483647", "7fffffff", "2147483647"}, {"+5", "05", "5"}, {" 5", "00", "0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LowerHex(EncodeSnmpValue(c.text, ASN1_INT)), c.hex) << c.text;
        TSNMPRec q(FixedRandom(0));
        q.PDUType = PDUSetRequest;
        q.MIBAdd("1.3.6.1.4.1.99999.5.1.0", c.text, ASN1_INT);
        TSNMPRec r(FixedRandom(0));
        ASSERT_TRUE(r.DecodeBuf(q.EncodeBuf()));
        ASSERT_EQ(r.MIBCount(), 1);
        EXPECT_EQ(r.MIBByIndex(0)->Value, c.sent) << c.text;
    }
}

// A record whose request id came from a message may hold the largest id: the message after
// it carries 0, not the smallest 32-bit value, and each message carries the id the record held
// before encoding. An SNMPv3 message carries the same id as its msgID, which must stay within
// 0..2147483647: the header's bytes show it (msgID, then msgMaxSize 1472).
TEST(SnmpCodec, TheRequestIdAndMsgIdWrapRoundToZeroAfterTheLargest) {
    struct Step {
        int32_t id;
        const char* v3Header;  // msgID and msgMaxSize as encoded
    };
    const Step steps[] = {
        {INT32_MAX, "02047fffffff020205c0"}, {0, "020100020205c0"}, {1, "020101020205c0"}};
    for (const int32_t version : {0, 1, 3}) {
        TSNMPRec q(FixedRandom(0));
        q.Version = version;
        q.PDUType = PDUGetRequest;
        q.MIBAdd("1.3.6.1.2.1.1.1.0", "", ASN1_NULL);
        q.ID = INT32_MAX;
        for (const Step& step : steps) {
            const std::string message = q.EncodeBuf();
            TSNMPRec r(FixedRandom(0));
            ASSERT_TRUE(r.DecodeBuf(message)) << version;
            EXPECT_EQ(r.ID, step.id) << version;
            if (version == 3) {
                EXPECT_EQ(r.MessageID, step.id);
                EXPECT_NE(LowerHex(message).find(step.v3Header), std::string::npos) << LowerHex(message);
            }
        }
    }
}

struct ValueCase {
    int32_t type;
    const char* text;        // what the caller puts in
    const char* contentHex;  // value octets on the wire
    const char* decoded;     // what the decoder renders
};

TEST(SnmpCodec, EveryValueTypeEncodesAndDecodes) {
    const ValueCase cases[] = {
        {ASN1_INT, "-1", "ffffffff", "-1"},
        {ASN1_INT, "128", "0080", "128"},
        {ASN1_INT, "0", "00", "0"},
        {ASN1_INT, "2147483647", "7fffffff", "2147483647"},
        {ASN1_INT, "abc", "00", "0"},
        {ASN1_OCTSTR, "text", "74657874", "text"},
        {ASN1_NULL, "", "", ""},
        {ASN1_OBJID, "1.3.6.1.4.1.311", "2b060104018237", "1.3.6.1.4.1.311"},
        {ASN1_OBJID, "1.3.6.1.4294967295", "2b06018fffffff7f", "1.3.6.1.4294967295"},
        {ASN1_IPADDR, "10.1.2.255", "0a0102ff", "10.1.2.255"},
        {ASN1_COUNTER, "4294967295", "00ffffffff", "4294967295"},
        {ASN1_COUNTER, "3000000000", "00b2d05e00", "3000000000"},
        {ASN1_COUNTER, "-1", "00ffffffff", "4294967295"},  // a negative count keeps its bits
        {ASN1_GAUGE, "2147483648", "0080000000", "2147483648"},
        {ASN1_TIMETICKS, "200", "00c8", "200"},
        {ASN1_OPAQUE, std::string_view("\x9f\x78\x04\x3f\xc0\x00\x00", 7).data(), "9f78043fc00000", nullptr},
        {ASN1_COUNTER64, "18446744073709551615", "00ffffffffffffffff", "18446744073709551615"},
        {ASN1_COUNTER64, "18446744073709551614", "00fffffffffffffffe", "18446744073709551614"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " type " + std::to_string(c.type));
        const std::string text = c.type == ASN1_OPAQUE ? std::string(c.text, 7) : std::string(c.text);
        EXPECT_EQ(LowerHex(EncodeSnmpValue(text, c.type)), c.contentHex);
        TSNMPRec q(FixedRandom(0));
        q.PDUType = PDUGetResponse;
        q.MIBAdd("1.3.6.1.2.1.1.3.0", text, c.type);
        const std::string wire = q.EncodeBuf();
        TSNMPRec r(FixedRandom(0));
        ASSERT_TRUE(r.DecodeBuf(wire));
        ASSERT_EQ(r.MIBCount(), 1);
        EXPECT_EQ(r.MIBByIndex(0)->ValueType, c.type);
        EXPECT_EQ(r.MIBByIndex(0)->Value, c.decoded ? std::string(c.decoded) : text);
    }
    // Context-tagged exceptions of SNMPv2 arrive with an empty value and their tag.
    TSNMPRec r(FixedRandom(0));
    ASSERT_TRUE(r.DecodeBuf(Bin("302502010104067075626c6963a218020101020100020100"
                                "300d300b06072b0601020101018200")));
    ASSERT_EQ(r.MIBCount(), 1);
    EXPECT_EQ(r.MIBByIndex(0)->ValueType, ASN1_ENDOFMIBVIEW);
    EXPECT_EQ(r.MIBByIndex(0)->Value, "");
}

TEST(SnmpCodec, DecoderBoundsAndBrokenLengths) {
    TSNMPRec r(FixedRandom(0));
    EXPECT_FALSE(r.DecodeBuf(""));
    EXPECT_FALSE(r.DecodeBuf(Bin("02")));
    EXPECT_FALSE(r.DecodeBuf(Bin("0201")));  // not constructed
    // Declared longer than received.
    EXPECT_FALSE(r.DecodeBuf(Bin("3050020100")));

    // A 5-octet length field and a length above the cap raise the "len2" text.
    try {
        r.DecodeBuf(Bin("3085010000000002010004067075626c6963"));
        FAIL() << "no exception";
    } catch (const ESnmpDecodeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Invalid packet received. ASN len2: ", 0), 0u) << e.what();
    }
    try {
        r.DecodeBuf(Bin("308310000102"));
        FAIL() << "no exception";
    } catch (const ESnmpDecodeError& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid packet received. ASN len2: 6/6/1048577");
    }
    // Nine length octets would overflow 64 bits.
    EXPECT_THROW(r.DecodeBuf(Bin("3089ffffffffffffffffff")), ESnmpDecodeError);
    // Too few bytes for the length octets.
    try {
        r.DecodeBuf(Bin("30060201000484ff"));
        FAIL() << "no exception";
    } catch (const ESnmpDecodeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Invalid packet received. ASN len1: ", 0), 0u) << e.what();
    }

    // A reply whose last varbind is cut off decodes to the ones before it.
    TSNMPRec q(FixedRandom(0));
    q.PDUType = PDUGetResponse;
    q.MIBAdd("1.3.6.1.2.1.1.1.0", "first", ASN1_OCTSTR);
    q.MIBAdd("1.3.6.1.2.1.1.2.0", "second value", ASN1_OCTSTR);
    std::string wire = q.EncodeBuf();
    wire.resize(wire.size() - 5);
    wire[1] = static_cast<char>(wire.size() - 2);
    ASSERT_TRUE(r.DecodeBuf(wire));
    ASSERT_GE(r.MIBCount(), 1);
    EXPECT_EQ(r.MIBByIndex(0)->Value, "first");

    // An SNMPv3 authPriv message whose encrypted part is not an OCTET STRING.
    TSNMPRec v3(FixedRandom(0));
    v3.Version = 3;
    v3.Flags = AuthNoPriv;
    v3.Password = "authpassword";
    v3.AuthEngineID = "e";
    v3.PDUType = PDUGetRequest;
    std::string plain = v3.EncodeBuf();
    // Turn the flags octet into authPriv: the scoped PDU is then a SEQUENCE, not a string.
    const size_t flagsAt = plain.find(Bin("040101"));
    ASSERT_NE(flagsAt, std::string::npos);
    plain[flagsAt + 2] = 3;
    TSNMPRec r3(FixedRandom(0));
    r3.Password = "authpassword";
    r3.PrivPassword = "privpassword";
    EXPECT_FALSE(r3.DecodeBuf(plain));
}

TEST(SnmpCodec, EngineTimeFollowsTheInjectedClock) {
    uint32_t now = 0xFFFFF000u;  // wraps during the test
    TSNMPRec q(FixedRandom(0), [&now] { return now; });
    q.Version = 3;
    q.AuthEngineTime = 100;
    q.AuthEngineTimeStamp = now;
    now += 0x2000;  // 8.192 s later, across the wrap
    const std::string wire = q.EncodeBuf();
    TSNMPRec r(FixedRandom(0));
    ASSERT_TRUE(r.DecodeBuf(wire));
    EXPECT_EQ(r.AuthEngineTime, 108);
}

}  // namespace
}  // namespace jov
