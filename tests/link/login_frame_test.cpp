/*
 * Checks BuildLoginFrame and BuildSecureFrame by feeding them fixed random bytes and walking the
 * result with Parse: a 4-byte total length, a marker byte, the name behind a 2-byte length, then
 * the secure frame with its own 4-byte length, kind, version, digest, salt, encrypted key and
 * optional encrypted payload. The tests derive sizes from worked numbers, decrypt each field with
 * AesKeyFromText keys, and check the exceptions thrown for bad kind, key length and name length.
 */
#include "link/login_frame.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/test_support.h"

namespace jov {
namespace {

using jovtest::FixedRandom;

// Consecutive byte values from start, wrapping through char, so each draw is easy to recognise in
// the output.
std::string Sequence(std::size_t n, int start) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(start + static_cast<int>(i));
    return s;
}

// Reads a login frame field by field, failing the test on any deviation of its layout.
struct ParsedLogin {
    std::string name, digest, salt, keyField, payloadField;
    std::int64_t total = 0, secureLength = 0;
    int kind = 0, version = 0;
};

ParsedLogin Parse(const std::string& frame) {
    ParsedLogin p;
    std::size_t pos = 0;
    auto take = [&](std::size_t n) {
        // A truncated frame throws out_of_range rather than reading past the end.
        if (pos + n > frame.size()) throw std::out_of_range("frame ends early");
        std::string s = frame.substr(pos, n);
        pos += n;
        return s;
    };
    // Reads a length of the given width, then that many bytes.
    auto field = [&](int size) { return take(ReadLengthField(take(size), size)); };
    p.total = ReadLengthField(take(4), 4);
    EXPECT_EQ(p.total + 4, static_cast<std::int64_t>(frame.size()));
    EXPECT_EQ(take(1), "\x04");
    p.name = field(2);
    p.secureLength = ReadLengthField(take(4), 4);
    // The secure length counts every byte after its own field.
    EXPECT_EQ(pos + p.secureLength, frame.size());
    p.kind = static_cast<unsigned char>(take(1)[0]);
    p.version = static_cast<unsigned char>(take(1)[0]);
    p.digest = field(2);
    p.salt = field(2);
    p.keyField = field(2);
    // An empty payload adds no field at all, so the payload field is read only when bytes remain.
    if (pos < frame.size()) p.payloadField = field(4);
    EXPECT_EQ(pos, frame.size());
    return p;
}

TEST(LoginFrame, WorkedExampleLayoutAndEveryFieldDecodes) {
    const std::string name = "agent-0001";  // 10 bytes
    const std::string password = "S3cret-P@ssw0rd";
    const std::string init = std::string(98, 'i') + "\n\r";  // 100 bytes
    const std::string keyBytes = Sequence(16, 0xA0);
    const std::string salt = Sequence(35, 1);
    // Draw order: key bytes, salt length (32 + 3), salt, IV of the key field, IV of the payload.
    const std::string random = keyBytes + '\x03' + salt + Sequence(16, 0x40) + Sequence(16, 0x60);

    // With false the text is overwritten by the 16 drawn key bytes.
    std::string key = "ignored when not given";
    const std::string frame =
        BuildLoginFrame(name, password, init, key, false, FixedRandom(random));
    // 4 + 1 + 2 + 10 name + 4 + 1 + 1 + 2 + 56 digest + 2 + 35 salt + 2 + 48 key + 4 + 128 payload
    // = 300.
    ASSERT_EQ(frame.size(), 300u);
    EXPECT_EQ(key, keyBytes);

    const ParsedLogin p = Parse(frame);
    EXPECT_EQ(p.total, 296);
    EXPECT_EQ(p.secureLength, 279);
    EXPECT_EQ(p.name, name);
    EXPECT_EQ(p.kind, 5);
    EXPECT_EQ(p.version, 19);
    EXPECT_EQ(p.salt, salt);
    EXPECT_EQ(p.digest, HashByMode(5, password, salt));
    ASSERT_EQ(p.keyField.size(), 48u);
    // Encrypted fields start with their IV, here the third draw.
    EXPECT_EQ(p.keyField.substr(0, 16), Sequence(16, 0x40));
    EXPECT_EQ(AesDecryptKey(p.keyField, AesKeyFromText(password)), keyBytes);
    // 100 bytes pad to 112, plus a 16-byte IV: 128.
    ASSERT_EQ(p.payloadField.size(), 128u);
    EXPECT_EQ(AesDecryptKey(p.payloadField, AesKeyFromText(keyBytes)), init);

    // The secure frame alone is the tail of the login frame.
    std::string key2 = keyBytes;
    EXPECT_EQ(
        BuildSecureFrame(5, password, init, key2, true,
                         FixedRandom('\x03' + salt + Sequence(16, 0x40) + Sequence(16, 0x60))),
        frame.substr(17));
}

TEST(LoginFrame, SaltNeverMakesPasswordAndSaltTotal128) {
    struct Case {
        std::size_t passwordLength;
        int pick;
        std::size_t salt;
    } cases[] = {
        {90, 0, 32}, {90, 5, 37}, {90, 6, 37}, {90, 7, 39},  // 38 would make 128
        {96, 0, 31}, {96, 1, 33}, {10, 6, 38}, {0, 7, 39},
    };
    for (const auto& c : cases) {
        const std::string password(c.passwordLength, 'p');
        std::string key = Sequence(16, 0);
        // The table expects a salt of 32 plus the low three bits of this byte, one shorter when
        // password plus salt would total 128. With 90 bytes of password, pick 6 would give 38,
        // making 128, so 37 is expected. 72 filler bytes cover the longest salt and both IVs.
        const std::string random =
            std::string(1, static_cast<char>(c.pick | 0xF8)) + std::string(40 + 32, 'r');
        const ParsedLogin p =
            Parse(BuildLoginFrame("n", password, "x", key, true, FixedRandom(random)));
        EXPECT_EQ(p.salt.size(), c.salt) << c.passwordLength << " pick " << c.pick;
        EXPECT_EQ(p.digest, HashByMode(5, password, p.salt));
    }
}

TEST(LoginFrame, GivenKeyIsKeptAndNewKeysAreFresh) {
    const std::string keyBytes = Sequence(16, 0x30);
    std::string key = keyBytes;
    // Without FixedRandom the salt and IVs come fresh, so two frames with the same given key still
    // differ.
    const std::string a = BuildLoginFrame("agent", "pw", "init\n\r", key, true);
    const std::string b = BuildLoginFrame("agent", "pw", "init\n\r", key, true);
    EXPECT_EQ(key, keyBytes);
    const ParsedLogin pa = Parse(a), pb = Parse(b);
    EXPECT_EQ(AesDecryptKey(pa.keyField, AesKeyFromText("pw")), keyBytes);
    EXPECT_EQ(AesDecryptKey(pb.keyField, AesKeyFromText("pw")), keyBytes);
    EXPECT_NE(pa.salt, pb.salt);
    EXPECT_NE(pa.keyField.substr(0, 16), pb.keyField.substr(0, 16));
    EXPECT_NE(pa.payloadField.substr(0, 16), pb.payloadField.substr(0, 16));

    std::string k1, k2 = "previous key....";
    // An empty key and a non-empty one are both replaced by fresh 16-byte keys.
    const ParsedLogin p1 = Parse(BuildLoginFrame("agent", "pw", "init", k1, false));
    Parse(BuildLoginFrame("agent", "pw", "init", k2, false));
    ASSERT_EQ(k1.size(), 16u);
    ASSERT_EQ(k2.size(), 16u);
    EXPECT_NE(k1, k2);
    EXPECT_NE(k2, "previous key....");
    EXPECT_EQ(AesDecryptKey(p1.payloadField, AesKeyFromText(k1)), "init");
}

TEST(LoginFrame, PayloadSizesAndRefusals) {
    std::string key = Sequence(16, 0);
    // A multiple of 16 gets a whole padding block; an empty payload adds no field at all.
    EXPECT_EQ(
        Parse(BuildLoginFrame("a", "pw", std::string(96, 't'), key, true)).payloadField.size(),
        128u);
    const std::string bare = BuildLoginFrame("a", "pw", "", key, true);
    EXPECT_EQ(Parse(bare).payloadField, "");
    // With the 1-byte name "a" and no payload field: 18 bytes of header, the digest and salt
    // fields, and the 48-byte key field.
    EXPECT_EQ(bare.size(), 4u + 1 + 2 + 1 + 4 + 2 + 2 + 56 + 2 + Parse(bare).salt.size() + 2 + 48);

    try {
        // Kind 4 is refused with runtime_error "unknown hash mode".
        BuildSecureFrame(4, "pw", "x", key, true);
        ADD_FAILURE() << "kind 4 accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unknown hash mode");
    }
    std::string shortKey = "short";
    // A given key that is not 16 bytes throws invalid_argument and is left as it was.
    EXPECT_THROW(BuildLoginFrame("a", "pw", "x", shortKey, true), std::invalid_argument);
    EXPECT_EQ(shortKey, "short");
    // 65536 is one past the largest value a 2-byte length field holds.
    EXPECT_THROW(BuildLoginFrame(std::string(65536, 'n'), "pw", "x", key, true), std::length_error);
}

}  // namespace
}  // namespace jov
