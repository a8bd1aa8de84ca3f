// The RMCP+ codecs on known bytes: presence ping, request messages, session packets with
// integrity and encryption, and what a damaged or short packet gives.
#include <gtest/gtest.h>

#include "probes/ipmi/ipmi_codec.h"
#include "support/test_support.h"

namespace jov {
namespace {

using jovtest::Hex;

// Fills every requested byte with zero, so IVs and other random bytes are the same on each run and
// packets can be compared byte for byte.
RandomSource Zeros() {
    return [](uint8_t* p, size_t n) { std::fill(p, p + n, 0); };
}

// Sets up a codec as it is after session setup: both session ids, sequence 1, and a 16-byte AES
// key. K1 is 32 bytes for HMAC-SHA256-128 and 20 otherwise, the SHA-256 and SHA-1 digest sizes.
TRmcpCodec OpenCodec(uint8_t integ, uint8_t conf) {
    TRmcpCodec c;
    c.Auth = kAuthHmacSha1;
    c.Integ = integ;
    c.Conf = conf;
    c.ConsoleSessionId = 0x11223344;
    c.BmcSessionId = 0xA1B2C3D4;
    c.SessionSequence = 1;
    c.K1 = std::string(integ == kIntegHmacSha256_128 ? 32 : 20, '\x5A');
    c.AesKey = std::string(16, '\x3C');
    c.SessionOpen = true;
    return c;
}

// What the BMC sends back: the same keys, addressed to the console's session id.
std::string Answer(TRmcpCodec c, std::string_view payload, uint32_t to = 0) {
    // The codec is taken by value, so the caller's sequence and ids are untouched. to = 0 uses the
    // console's id; any other value overrides it, for example 7 for a packet addressed to a wrong
    // session.
    c.BmcSessionId = to ? to : c.ConsoleSessionId;
    return WrapPayload(c, ptIpmiMessage, payload, Zeros());
}

TEST(RmcpCodec, PresencePingAndPong) {
    EXPECT_EQ(Hex(BuildPresencePing(0x2A)), "0600FF06000011BE802A0000");
    const std::string pong = jovtest::Unhex("0600FF06000011BE4007001000000000");
    EXPECT_TRUE(IsPresencePong(pong));
    // A pong cut to its first 8 bytes is rejected, and so is a ping.
    EXPECT_FALSE(IsPresencePong(pong.substr(0, 8)));
    EXPECT_FALSE(IsPresencePong(BuildPresencePing(7)));
}

TEST(RmcpCodec, RequestMessageAndChecksums) {
    const std::string m = BuildIpmiRequest(0x06, 0x01, 0x04, "");
    EXPECT_EQ(Hex(m), "2018C88104017A");
    // Each checksum makes its span sum to zero: the first covers the first three bytes, the second
    // covers the rest.
    EXPECT_EQ(IpmiChecksum(m.substr(0, 3)), 0);
    EXPECT_EQ(IpmiChecksum(m.substr(3)), 0);
    EXPECT_EQ(Hex(BuildOpenSessionRequest(4, 0x01020304, 1, 1, 1)),
              "4804000004030201000000080100000001000008010000000200000801000000");
}

TEST(RmcpCodec, SetupPacketsCarryNoTrailer) {
    TRmcpCodec c;
    c.Auth = kAuthHmacSha1;
    c.Integ = kIntegHmacSha1_96;
    c.Conf = kConfAesCbc128;
    // Before the session is open, no integrity trailer is added even though integrity and
    // confidentiality are chosen: only 16 header bytes and 8 payload bytes.
    const std::string p = WrapPayload(c, ptRakp1, std::string(8, 'x'), Zeros());
    EXPECT_EQ(Hex(p.substr(0, 16)), "0600FF0706120000000000000000" "0800");
    EXPECT_EQ(p.size(), 24u);
}

TEST(RmcpCodec, IntegrityTrailerPadsToFourAndVerifies) {
    for (uint8_t integ : {kIntegHmacSha1_96, kIntegHmacSha256_128}) {
        for (size_t n : {7u, 8u, 9u, 10u}) {
            TRmcpCodec c = OpenCodec(integ, kConfNone);
            const std::string p = WrapPayload(c, ptIpmiMessage, std::string(n, 'm'), Zeros());
            // The pad makes the span from byte 4 through the two trailer bytes a multiple of four.
            // For example, n = 7 gives 7 + 14 = 21, so pad is 3, and SHA1-96 gives a total of 16 +
            // 7 + 3 + 2 + 12 = 40.
            const size_t pad = (4 - (n + 14) % 4) % 4;
            const size_t code = integ == kIntegHmacSha1_96 ? 12 : 16;
            ASSERT_EQ(p.size(), 16 + n + pad + 2 + code);
            EXPECT_EQ((p.size() - 4 - code) % 4, 0u);
            // Byte 5 set to 0x40 marks the payload as authenticated. After the pad come the pad
            // length and then 0x07.
            EXPECT_EQ(static_cast<uint8_t>(p[5]), 0x40);
            EXPECT_EQ(static_cast<uint8_t>(p[16 + n + pad]), pad);
            EXPECT_EQ(p[16 + n + pad + 1], '\x07');
            // Unwrap is checked against a packet built the way the BMC would send it.
            const TUnwrapped u = UnwrapPayload(c, Answer(c, std::string(n, 'm')), ptIpmiMessage);
            EXPECT_EQ(u.Packet.substr(16), std::string(n, 'm'));

            std::string tampered = Answer(c, std::string(n, 'm'));
            // Byte 17 lies inside the payload, which the hash covers.
            tampered[17] ^= 1;
            EXPECT_THROW(
                {
                    try {
                        UnwrapPayload(c, tampered, ptIpmiMessage);
                    } catch (const EIpmiError& e) {
                        EXPECT_STREQ(e.what(), "Invalid integrity hash");
                        throw;
                    }
                },
                EIpmiError);
        }
    }
    TRmcpCodec c = OpenCodec(kIntegHmacSha1_96, kConfNone);
    EXPECT_EQ(c.SessionSequence, 1u);
    // Each wrap advances the session sequence by one.
    WrapPayload(c, ptIpmiMessage, "abcdefgh", Zeros());
    EXPECT_EQ(c.SessionSequence, 2u);
}

TEST(RmcpCodec, EncryptedMessageTravelsAsIvAndOneBlock) {
    TRmcpCodec c = OpenCodec(kIntegHmacSha1_96, kConfAesCbc128);
    const std::string message = BuildIpmiRequest(0x06, 0x01, 0x08, "x");
    ASSERT_EQ(message.size(), 8u);
    const std::string p = WrapPayload(c, ptIpmiMessage, message, Zeros());
    // Payload length 32 is the 16-byte IV from Zeros plus one 16-byte block holding the 8-byte
    // message and its padding. Byte 5 becomes 0xC0, adding an encryption flag to the 0x40
    // authentication flag.
    EXPECT_EQ(ReadLe16(p, 14), 32);
    EXPECT_EQ(static_cast<uint8_t>(p[5]), 0xC0);
    EXPECT_EQ(p.substr(16, 16), std::string(16, '\0'));  // the IV from the given source
    const TUnwrapped u = UnwrapPayload(c, Answer(c, message), ptIpmiMessage);
    EXPECT_EQ(u.Packet.substr(16), message);
    // After unwrapping, the length field holds the plaintext length, 8.
    EXPECT_EQ(ReadLe16(u.Packet, 14), 8);
}

TEST(RmcpCodec, AesPaddingIsChecked) {
    const std::string key(16, 'k');
    // Sizes 15, 16 and 31 check padding at and across the 16-byte block edge.
    for (size_t n : {1u, 14u, 15u, 16u, 31u}) {
        const std::string sealed = AesCbcSeal(std::string(n, 'p'), key, Zeros());
        EXPECT_EQ(sealed.size() % 16, 0u);
        EXPECT_EQ(AesCbcOpen(sealed, key), std::string(n, 'p'));
    }
    std::string sealed = AesCbcSeal("hello", key, Zeros());
    sealed[20] ^= 0x55;  // garbles the last plaintext block through CBC
    EXPECT_THROW(AesCbcOpen(sealed, key), EIpmiError);
    // 16 bytes is an IV with no ciphertext block, and 40 is not a multiple of 16; both are
    // refused.
    EXPECT_THROW(AesCbcOpen(std::string(16, 'x'), key), EIpmiError);
    EXPECT_THROW(AesCbcOpen(std::string(40, 'x'), key), EIpmiError);
}

TEST(RmcpCodec, ReceivedPacketsAreCheckedBeforeUse) {
    TRmcpCodec c = OpenCodec(kIntegHmacSha1_96, kConfNone);
    const std::string good = Answer(c, "12345678");
    struct Case {
        const char* name;
        std::string packet;
        std::string error;
    };
    // Keeps only the 16-byte header and sets the payload length at bytes 14 and 15 to zero.
    std::string emptyPayload = good.substr(0, 16);
    emptyPayload[14] = emptyPayload[15] = 0;
    std::string huge = good;
    // The length is stored low byte first: 0xE8 + 0x01 * 256 = 488.
    huge[14] = static_cast<char>(0xE8);
    huge[15] = 0x01;  // 488
    std::string otherSession = good;
    // Byte 6 is inside the session id, which the hash covers, so the change is reported as a bad
    // hash.
    otherSession[6] ^= 1;
    const Case cases[] = {
        {"header only", good.substr(0, 10), "Not enough data received"},
        {"cut payload", good.substr(0, 20), "Not enough data received"},
        {"cut trailer", good.substr(0, good.size() - 3), "Invalid integrity hash"},
        {"empty payload with integrity", emptyPayload, "Invalid data received"},
        {"too large", huge, "too large payload received"},
        {"another session", otherSession, "Invalid integrity hash"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        try {
            UnwrapPayload(c, k.packet, ptIpmiMessage);
            ADD_FAILURE() << "accepted";
        } catch (const EIpmiError& e) {
            EXPECT_EQ(e.what(), k.error);
        }
    }
    TRmcpCodec plain = OpenCodec(kIntegNone, kConfNone);
    // Without integrity the session id is still checked, so a packet addressed to session 7 is
    // refused.
    const std::string wrongSid = Answer(plain, "12345678", 7);
    EXPECT_THROW(UnwrapPayload(plain, wrongSid, ptIpmiMessage), EIpmiError);
}

TEST(RmcpCodec, AlgorithmSets) {
    EXPECT_TRUE(AlgorithmsSupported(0, 0, 0));
    EXPECT_TRUE(AlgorithmsSupported(3, 4, 1));
    EXPECT_TRUE(AlgorithmsSupported(1, 0, 0));
    EXPECT_FALSE(AlgorithmsSupported(0, 1, 0));
    EXPECT_FALSE(AlgorithmsSupported(1, 2, 0));
    EXPECT_FALSE(AlgorithmsSupported(2, 1, 1));
    EXPECT_FALSE(AlgorithmsSupported(1, 1, 2));
    // The refusal names the three numbers, separated by slashes.
    EXPECT_EQ(CipherModeRefusal(1, 2, 0), "Such ciphermode mode not implemented (1/2/0)");
    TRmcpCodec c;
    c.Integ = 2;
    // An integrity number the codec does not support is refused when wrapping.
    EXPECT_THROW(WrapPayload(c, 0, "x", Zeros()), EIpmiError);
}

TEST(RmcpCodec, OversizedPayloadIsRefused) {
    TRmcpCodec c = OpenCodec(kIntegHmacSha256_128, kConfAesCbc128);
    // With HMAC-SHA256-128 and AES, 400 bytes fit and 480 are refused.
    EXPECT_NO_THROW(WrapPayload(c, 0, std::string(400, 'x'), Zeros()));
    EXPECT_THROW(WrapPayload(c, 0, std::string(480, 'x'), Zeros()), EIpmiError);
}

TEST(RmcpCodec, ConstantTimeCompareNeedsEqualLengths) {
    EXPECT_TRUE(SameDigest("abc", "abc"));
    EXPECT_FALSE(SameDigest("abc", "abd"));
    // Digests of different lengths compare unequal.
    EXPECT_FALSE(SameDigest("abc", "ab"));
}

}  // namespace
}  // namespace jov
