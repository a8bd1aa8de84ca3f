/*
 * Checks the cipher helpers against fixed answers and round trips. It covers length fields, the
 * AES key derivation and its IV-prefixed, padded CFB128 blobs, and the byte-wise Twofish mode
 * compared with a reference built on nettle. It also covers the mode-5 digest, the hex scrambler,
 * and the stored-password chain that puts Twofish under the scrambler. Pinned outputs guard byte
 * layouts that stored data depends on, while round trips cover sizes and prefixes. FixedRandom
 * supplies a chosen IV wherever the output must be exact.
 */
#include "base/cipher_helpers.h"

#include <gtest/gtest.h>
#include <nettle/sha1.h>
#include <nettle/twofish.h>

#include <cstring>
#include <set>
#include <string>

#include "support/test_support.h"

namespace jov {
namespace {

using jovtest::FixedRandom;
using jovtest::Hex;
using jovtest::Unhex;

// Copies the first key.size() bytes of the decoded hex into a key. The tests pass 64 hex digits,
// which is 32 bytes.
TAesKey KeyFromHex(std::string_view hex) {
    const std::string bytes = Unhex(hex);
    TAesKey key{};
    std::memcpy(key.data(), bytes.data(), key.size());
    return key;
}

// Shared key text for the Twofish tests, so that their pinned outputs refer to one key.
constexpr std::string_view kKeyText = "qmrutvgaj7nfz3lbw0yik";

// ---- Length fields ----

TEST(LengthField, WritesLittleEndianLengthOfEachSize) {
    const std::string t300(300, 'x');
    // 300 is 0x012C, written low byte first as 2C 01 and padded with zeros to the field width.
    EXPECT_EQ(Hex(LengthField(t300, 2)), "2C01");
    EXPECT_EQ(Hex(LengthField(t300, 4)), "2C010000");
    EXPECT_EQ(Hex(LengthField(t300, 8)), "2C01000000000000");
    EXPECT_EQ(Hex(LengthField(std::string(255, 'x'), 1)), "FF");
    EXPECT_EQ(Hex(LengthField("", 2)), "0000");
}

TEST(LengthField, RefusesLengthsThatDoNotFitAndBadSizes) {
    // 256 needs two bytes and 65536 needs three, so neither fits its field. Widths 0 and 9 are
    // refused as bad arguments instead.
    EXPECT_THROW(LengthField(std::string(256, 'x'), 1), std::length_error);
    EXPECT_THROW(LengthField(std::string(65536, 'x'), 2), std::length_error);
    EXPECT_THROW(LengthField("ab", 0), std::invalid_argument);
    EXPECT_THROW(LengthField("ab", 9), std::invalid_argument);
}

TEST(LengthField, ReadsBackBySize) {
    struct Case {
        std::string hex;
        int n;
        std::int64_t value;
    } cases[] = {
        {"FFFFFFFF", 4, -1},
        {"FFFF", 2, 65535},
        {"FF", 1, 255},
        {"2C010000", 4, 300},
        {"FFFFFFFFFFFFFFFF", 8, -1},
        {"0102030405060708", 8, 0x0807060504030201},
        {"2C0100", 3, 0},
        {"2C01", 4, 0},  // shorter than the field: nothing is read past the buffer
        {"", 1, 0},
    };
    // Widths 4 and 8 read signed (FFFFFFFF gives -1), while widths 1 and 2 read unsigned (FFFF
    // gives 65535). Width 3 and any buffer shorter than the width read as 0. The 8-byte case shows
    // that the first byte is the lowest.
    for (const auto& c : cases) {
        EXPECT_EQ(ReadLengthField(Unhex(c.hex), c.n), c.value) << c.hex << " n=" << c.n;
    }
    // 70000 needs more than two bytes, so it checks a write and read through a 4-byte field.
    EXPECT_EQ(ReadLengthField(LengthField(std::string(70000, 'x'), 4), 4), 70000);
}

// ---- AES ----

TEST(AesKey, MadeFromTextMatchesKnownDigests) {
    // Pins the 32-byte key derived from a text, so that keys stay identical across builds.
    EXPECT_EQ(Hex(std::string_view(
                  reinterpret_cast<const char*>(AesKeyFromText("S3cret-P@ssw0rd").data()), 32)),
              "A77443A6E17FD495EF4D1A8F4629643FFBC4D5DB1A57204C09D3F8E321F90A05");
    // The empty text fills the block with zero bytes; a 256-byte text is hashed unchanged.
    EXPECT_EQ(AesKeyFromText(""),
              KeyFromHex("5341E6B2646979A70E57653007A1F310169421EC9BDD9F1A5648F75ADE005AF1"));
    EXPECT_EQ(AesKeyFromText(std::string(256, 'a')),
              KeyFromHex("02D7160D77E18C6447BE80C2E355C7ED4388545271702C50253B0914C65CE5FE"));
}

TEST(AesBlob, MatchesTheStandardCfb128VectorAndPadsAWholeBlock) {
    // AES-256 CFB128 vector of NIST SP 800-38A (F.3.17), with our IV in front and a full
    // padding block behind.
    const TAesKey key =
        KeyFromHex("603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4");
    // Given through FixedRandom, so the IV and with it the whole blob are fixed.
    const std::string iv = Unhex("000102030405060708090A0B0C0D0E0F");
    const std::string plain = Unhex(
        "6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E51"
        "30C81C46A35CE411E5FBC1191A0A52EFF69F2445DF4F9B17AD2B417BE66C3710");
    // Prefix width 0 means no length field, so the blob starts with the IV.
    const std::string blob = AesEncryptKey(plain, key, 0, FixedRandom(iv));
    // 64 bytes is a whole number of blocks, so a full 16-byte padding block follows: 16 + 64 + 16
    // = 96.
    ASSERT_EQ(blob.size(), 16u + 64u + 16u);
    // Only IV and ciphertext are compared, since the padding block's ciphertext lies outside the
    // vector.
    EXPECT_EQ(Hex(blob.substr(0, 80)),
              "000102030405060708090A0B0C0D0E0F"
              "DC7E84BFDA79164B7ECD8486985D386039FFED143B28B1C832113C6331E5407B"
              "DF10132415E54B92A13ED0A8267AE2F975A385741AB9CEF82031623D55B1E471");
    EXPECT_EQ(AesDecryptKey(blob, key), plain);
}

TEST(AesBlob, SizesPrefixesAndRoundTrips) {
    const TAesKey key = AesKeyFromText("link key");
    struct Case {
        std::size_t plain;
        std::size_t blob;
    } cases[] = {{1, 32}, {15, 32}, {16, 48}, {17, 48}, {96, 128}, {1000, 1024}};
    for (const auto& c : cases) {
        std::string plain(c.plain, '\0');
        for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7);
        const std::string blob = AesEncryptKey(plain, key, 0);
        EXPECT_EQ(blob.size(), c.blob) << c.plain;
        EXPECT_EQ(AesDecryptKey(blob, key), plain) << c.plain;

        const std::string framed = AesEncryptKey(plain, key, 4);
        ASSERT_EQ(framed.size(), c.blob + 4);
        // The 4-byte prefix holds the blob's own length, little-endian, without the prefix itself.
        EXPECT_EQ(ReadLengthField(framed, 4), static_cast<std::int64_t>(c.blob));
        EXPECT_EQ(AesDecryptKey(std::string_view(framed).substr(4), key), plain);
    }
    // Empty input gives empty output, with no IV and no length field even when a prefix width is
    // asked for.
    EXPECT_EQ(AesEncryptKey("", key, 4), "");
    EXPECT_EQ(AesEncryptText("", "pw", 2), "");
    EXPECT_EQ(AesDecryptKey("", key), "");

    // A text key is the same as the key made from it; each blob gets its own IV.
    const std::string a = AesEncryptText("hello", "pw", 0);
    const std::string b = AesEncryptText("hello", "pw", 0);
    // Each call draws a fresh IV, so the same text and key give different first blocks.
    EXPECT_NE(a.substr(0, 16), b.substr(0, 16));
    EXPECT_EQ(AesDecryptKey(a, AesKeyFromText("pw")), "hello");
}

TEST(AesBlob, DecryptRefusesMalformedBlobsWithTheirMessages) {
    const TAesKey key = AesKeyFromText("k");
    std::string blob = AesEncryptKey(std::string(15, 'p'), key, 0);  // padding byte 0x01
    ASSERT_EQ(blob.size(), 32u);

    struct Case {
        std::string blob;
        const char* message;
    } cases[] = {
        {blob.substr(0, 16), "TAESCFB.DecryptPKCS7: Invalid InputLen=16"},
        {blob.substr(0, 20), "TAESCFB.DecryptPKCS7: Invalid InputLen=20"},
        {blob + "abc", "TAESCFB.DecryptPKCS7: Invalid InputLen=35"},
        {blob.substr(0, 5), "TAESCFB.DecryptPKCS7: Invalid InputLen=5"},
    };
    // In CFB a flipped ciphertext bit flips the same plaintext bit: 0x01 becomes 0x11.
    std::string tooLong = blob;
    tooLong.back() = static_cast<char>(tooLong.back() ^ 0x10);
    for (const auto& c : cases) {
        try {
            AesDecryptKey(c.blob, key);
            ADD_FAILURE() << "accepted " << c.blob.size() << " bytes";
        } catch (const ECipherError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // 0x11 is 17, more than a block can pad, so the whole input is refused.
    try {
        AesDecryptKey(tooLong, key);
        ADD_FAILURE() << "accepted padding byte 0x11";
    } catch (const ECipherError& e) {
        EXPECT_STREQ(e.what(), "TAESCFB.DecryptPKCS7: Invalid Input");
    }

    // Only the last byte is read: 0 cuts nothing, and the other padding bytes go unchecked.
    std::string zeroPad = blob;
    zeroPad.back() = static_cast<char>(zeroPad.back() ^ 0x01);
    // The padding byte now reads 0, so nothing is cut and all 16 bytes of the last block come
    // back, ending in a NUL.
    EXPECT_EQ(AesDecryptKey(zeroPad, key), std::string(15, 'p') + '\0');
    std::string full = AesEncryptKey(std::string(16, 'q'), key, 0);
    full[32] = static_cast<char>(full[32] ^ 0x01);  // first byte of the padding block
    // The last padding byte is still 0x10, so exactly 16 bytes are cut and the flip goes
    // unnoticed.
    EXPECT_EQ(AesDecryptKey(full, key), std::string(16, 'q'));
}

// ---- Twofish ----

// The 8-bit feedback mode as the stored-password format defines it, on nettle's bare
// block cipher: encrypt the chaining value, XOR its first byte, shift in the cipher byte.
std::string ReferenceCfb8(std::string_view plain, std::string_view keyText) {
    std::uint8_t key[SHA1_DIGEST_SIZE];
    sha1_ctx sha;
    sha1_init(&sha);
    sha1_update(&sha, keyText.size(), reinterpret_cast<const std::uint8_t*>(keyText.data()));
    // The 20-byte SHA-1 digest of the key text is the Twofish key.
    sha1_digest(&sha, sizeof key, key);
    twofish_ctx ctx;
    twofish_set_key(&ctx, sizeof key, key);
    std::uint8_t chain[16];
    // The all-0xFF block, encrypted once, is the starting chain value.
    std::memset(chain, 0xFF, sizeof chain);
    twofish_encrypt(&ctx, 16, chain, chain);
    std::string out;
    for (unsigned char p : plain) {
        std::uint8_t ks[16];
        // Each plaintext byte costs one block encryption, of which only the first byte is used.
        twofish_encrypt(&ctx, 16, ks, chain);
        const auto c = static_cast<std::uint8_t>(p ^ ks[0]);
        // Shifting the cipher byte into the chain makes each output byte depend on the 16 cipher
        // bytes before it.
        std::memmove(chain, chain + 1, 15);
        chain[15] = c;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

TEST(Twofish, KeyAndIvMatchKnownAnswers) {
    std::uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_ctx sha;
    sha1_init(&sha);
    sha1_update(&sha, kKeyText.size(), reinterpret_cast<const std::uint8_t*>(kKeyText.data()));
    sha1_digest(&sha, sizeof digest, digest);
    // Pins the digest that becomes the key, so that a change in hashing shows up here first.
    EXPECT_EQ(Hex(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)),
              "9F1C2375EF3A55E28E769EEDD73B3D2D56F51065");

    twofish_ctx ctx;
    twofish_set_key(&ctx, sizeof digest, digest);
    std::uint8_t iv[16];
    std::memset(iv, 0xFF, sizeof iv);
    // Encrypting all-0xFF under that key gives the same IV that ReferenceCfb8 starts from.
    twofish_encrypt(&ctx, 16, iv, iv);
    EXPECT_EQ(Hex(std::string_view(reinterpret_cast<char*>(iv), 16)),
              "58DB85B7E104293068AB72D0000F0F5E");

    // A 160-bit key is the 192-bit key with four zero bytes at its end.
    std::uint8_t padded[24] = {};
    std::memcpy(padded, digest, sizeof digest);
    twofish_ctx ctx192;
    twofish_set_key(&ctx192, sizeof padded, padded);
    std::uint8_t iv192[16];
    std::memset(iv192, 0xFF, sizeof iv192);
    twofish_encrypt(&ctx192, 16, iv192, iv192);
    // Equal IVs show that the 20-byte key acts as the zero-padded 24-byte key.
    EXPECT_EQ(0, std::memcmp(iv, iv192, 16));

    // The 192-bit vector of the Twofish paper.
    const std::string paperKey = Unhex("0123456789ABCDEFFEDCBA98765432100011223344556677");
    twofish_set_key(&ctx192, paperKey.size(),
                    reinterpret_cast<const std::uint8_t*>(paperKey.data()));
    std::uint8_t block[16] = {};
    // Encrypts the all-zero block, as the paper's vector does.
    twofish_encrypt(&ctx192, 16, block, block);
    EXPECT_EQ(Hex(std::string_view(reinterpret_cast<char*>(block), 16)),
              "CFD1D2E5A9BE9CDF501F13B892BD2248");
}

TEST(Twofish, EncryptsByteWiseFeedbackAndRoundTrips) {
    for (std::string_view plain :
         {std::string_view("a"), std::string_view("123456789012345"),
          std::string_view("S3cret-P@ssw0rd with more than two blocks of text in it"),
          std::string_view("\0\xff\x10\n", 4)}) {
        // With prefix width 0 the output is the bare cipher bytes, one per plaintext byte.
        const std::string c = TwofishEncrypt(plain, kKeyText, 0);
        // Includes NUL and high bytes, to show the text is handled as raw bytes.
        EXPECT_EQ(c, ReferenceCfb8(plain, kKeyText)) << plain;
        EXPECT_EQ(TwofishDecrypt(c, kKeyText), plain);
    }
    // Pinned so that stored passwords stay readable across changes of the code.
    EXPECT_EQ(Hex(TwofishEncrypt("S3cret-P@ssw0rd", kKeyText, 0)),
              "78DD56051B2D5F66A0062EA5E0F4EA");
}

TEST(Twofish, LengthsAndPrefixes) {
    // No IV and no padding are stored, so 5 bytes in gives 5 bytes out.
    EXPECT_EQ(TwofishEncrypt("abcde", "k", 0).size(), 5u);
    const std::string prefixed = TwofishEncrypt("abcde", "k", 2);
    ASSERT_EQ(prefixed.size(), 7u);
    // The prefix is the plaintext length 5, written little-endian in two bytes.
    EXPECT_EQ(Hex(prefixed.substr(0, 2)), "0500");
    EXPECT_EQ(prefixed.substr(2), TwofishEncrypt("abcde", "k", 0));
    EXPECT_EQ(TwofishEncrypt("", "k", 2), "");
    EXPECT_EQ(TwofishDecrypt("", "k"), "");
    // The key text is hashed as it is, so case changes the key.
    EXPECT_NE(TwofishEncrypt("abcde", "k", 0), TwofishEncrypt("abcde", "K", 0));
}

// ---- Digests ----

TEST(HashByMode, ModeFiveIsSha512WithoutItsFirstEightBytes) {
    const std::string sha512abc =
        "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A"
        "2192992A274FC1A836BA3C23A3FEEBBD454D4423643CE80E2A9AC94FA54CA49F";
    EXPECT_EQ(Hex(Sha512Digest("abc")), sha512abc);
    EXPECT_EQ(Sha512Digest("").size(), 64u);
    // "ab" and "c" give the digest of "abc", so the two parts are hashed as one stream.
    const std::string digest = HashByMode(5, "ab", "c");
    // 64 digest bytes minus the first 8 leaves 56.
    EXPECT_EQ(digest.size(), 56u);
    // Skipping 16 hex digits skips exactly those 8 bytes.
    EXPECT_EQ(Hex(digest), sha512abc.substr(16));
    try {
        // Any mode other than 5 is expected to raise, with the message checked below.
        HashByMode(4, "ab", "c");
        ADD_FAILURE() << "mode 4 accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unknown hash mode");
    }
}

// ---- Stored password ----

TEST(Scrambler, XorsWithTheTableReversesAndWritesUpperHex) {
    // Scrambling zero bytes exposes table[i mod 11]; every other input must follow from it.
    const std::string zeros(23, '\0');
    // 23 zero bytes come back as 46 hex digits that hold the table bytes as they are.
    const std::string tableHex = ScramblePassword(zeros);
    ASSERT_EQ(tableHex.size(), 46u);
    const std::string table = Unhex(tableHex);  // X[23] .. X[1]
    const std::string plain = "S3cret-P@ssw0rd\x01\xff\x80 tail";
    std::string expected;
    // Output is reversed, and plaintext byte i (1-based) is XORed with X[i mod 11], where a
    // remainder of 0 counts as 11. So byte 12 uses X[1], and byte 11 uses X[11].
    for (std::size_t i = plain.size(); i >= 1; --i) {
        const auto t =
            static_cast<unsigned char>(table[table.size() - (i % 11 == 0 ? 11 : i % 11)]);
        expected.push_back(static_cast<char>(static_cast<unsigned char>(plain[i - 1]) ^ t));
    }
    const std::string scrambled = ScramblePassword(plain);
    EXPECT_EQ(scrambled, Hex(expected));
    // Output uses upper-case hex digits only.
    EXPECT_EQ(scrambled.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(UnscramblePassword(scrambled), plain);
    EXPECT_EQ(ScramblePassword(""), "");
    EXPECT_EQ(UnscramblePassword(""), "");
}

TEST(Scrambler, UnscrambleAcceptsLowerCaseDropsOddTailAndRefusesNonHex) {
    const std::string plain = "pass";
    std::string lower = ScramblePassword(plain);
    // Adding 32 turns 'A' to 'F' into 'a' to 'f'.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c);
    EXPECT_EQ(UnscramblePassword(lower), plain);
    // A last single character is ignored.
    EXPECT_EQ(UnscramblePassword(ScramblePassword(plain) + "7"), plain);
    // A lone digit is the odd tail, so nothing remains.
    EXPECT_EQ(UnscramblePassword("A"), "");
    // A non-hex character in a pair, a space included, raises invalid_argument.
    EXPECT_THROW(UnscramblePassword("0G"), std::invalid_argument);
    EXPECT_THROW(UnscramblePassword("12 4"), std::invalid_argument);
}

TEST(StoredPassword, EncodesUnderTheBuildKeyAndRoundTrips) {
    // The key is fixed at build time, so stored passwords depend on the build's define.
    EXPECT_EQ(StoredPasswordKey(), JOV_STORED_PASSWORD_KEY);
    for (std::string_view pw : {std::string_view("S3cret-P@ssw0rd"), std::string_view("x"),
                                std::string_view("p\xc3\xa4ss w\0rd", 10)}) {
        const std::string stored = EncodeStoredPassword(pw);
        // Twofish keeps the length and hex doubles it.
        EXPECT_EQ(stored.size(), 2 * pw.size());
        EXPECT_EQ(stored, ScramblePassword(TwofishEncrypt(pw, JOV_STORED_PASSWORD_KEY, 0)));
        EXPECT_EQ(DecodeStoredPassword(stored), pw);
    }
    EXPECT_EQ(EncodeStoredPassword(""), "");
    EXPECT_EQ(DecodeStoredPassword(""), "");
    // Text that is not hex fails in the unscrambler, before any decryption.
    EXPECT_THROW(DecodeStoredPassword("plain text"), std::invalid_argument);
}

// ---- Line and number helpers ----

TEST(Lines, DropAndSkipLeadingLines) {
    struct Case {
        std::string text;
        int n;
        std::string rest;
    } cases[] = {
        {"a\nb", 1, "b"},   {"a\nb", 2, ""}, {"a\nb", 0, "a\nb"}, {"a\nb\n", 2, ""},
        {"a\n\nc", 2, "c"}, {"", 0, ""},     {"abc", 1, ""},      {"a\nb", -3, "a\nb"},
    };
    // A count of zero or less keeps the text. An empty line counts as a line, and a trailing line
    // feed leaves nothing after the last line.
    for (const auto& c : cases) {
        EXPECT_EQ(TextFromLine(c.text, c.n), c.rest) << c.text << " n=" << c.n;
        std::string t = c.text;
        DeleteLines(t, c.n);
        EXPECT_EQ(t, c.rest);
    }
    std::string t = "first\nsecond\nthird";
    DropFirstLine(t);
    EXPECT_EQ(t, "second\nthird");
    t = "no line feed";
    // Text without a line feed is all one line, so it is emptied.
    DropFirstLine(t);
    EXPECT_EQ(t, "");
}

TEST(DoubleToHex, WritesMemoryOrderLeastSignificantFirst) {
    // 1.0 is 0x3FF0000000000000, and its bytes are listed lowest first, ending in F0 3F. -2.5 is
    // 0xC004000000000000 in the same order.
    EXPECT_EQ(DoubleToHex(1.0), "000000000000F03F");
    EXPECT_EQ(DoubleToHex(0.0), "0000000000000000");
    EXPECT_EQ(DoubleToHex(-2.5), "00000000000004C0");
}

TEST(Random, FillsFreshBytes) {
    // A count of zero gives an empty text.
    EXPECT_EQ(RandomBytes(0), "");
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) seen.insert(RandomBytes(16));
    // Eight 16-byte draws must all differ.
    EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace jov
