/*
 * Builds and checks the bytes of IPMI 2.0 LAN traffic without touching sockets: keyed hashes from
 * nettle, the RMCP presence ping and pong, AES-128-CBC with the IPMI confidentiality pad, and the
 * setup and request messages. WrapPayload and UnwrapPayload frame one RMCP+ packet from a
 * TRmcpCodec the caller owns. Signing and encryption apply only once its SessionOpen is set. Wrap
 * advances SessionSequence on every call. Unwrap checks the AuthCode before it decrypts, then
 * returns a packet rebuilt around the plaintext.
 */
#include "probes/ipmi/ipmi_codec.h"

#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>

#include <cstring>

namespace jov {

namespace {

std::string HmacSha1(std::string_view key, std::string_view data) {
    hmac_sha1_ctx ctx;
    hmac_sha1_set_key(&ctx, key.size(), reinterpret_cast<const uint8_t*>(key.data()));
    hmac_sha1_update(&ctx, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
    std::string out(SHA1_DIGEST_SIZE, '\0');
    hmac_sha1_digest(&ctx, out.size(), reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, key.size(), reinterpret_cast<const uint8_t*>(key.data()));
    hmac_sha256_update(&ctx, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
    std::string out(SHA256_DIGEST_SIZE, '\0');
    hmac_sha256_digest(&ctx, out.size(), reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

// Callers reach this only with integrity 1 or 4: WrapPayload passes through AlgorithmsSupported,
// and UnwrapPayload checks both values itself.
size_t AuthCodeSize(uint8_t integ) { return integ == kIntegHmacSha1_96 ? 12 : 16; }

// Integrity uses the hash of its own algorithm with K1, cut to the AuthCode size.
std::string AuthCode(uint8_t integ, std::string_view k1, std::string_view covered) {
    // The 20- or 32-byte digest is cut to 12 bytes for HMAC-SHA1-96 and to 16 bytes for
    // HMAC-SHA256-128.
    std::string full = integ == kIntegHmacSha1_96 ? HmacSha1(k1, covered) : HmacSha256(k1, covered);
    full.resize(AuthCodeSize(integ));
    return full;
}

// Twelve session-header bytes after the RMCP header, plus the payload, the pad and the two bytes
// of pad length and next header, must end on a 4-byte boundary. For a 32-byte payload, (32+14)%4
// is 2, so the pad is 2; for 34 it is 0.
size_t IntegrityPad(size_t n) { return (4 - (n + 14) % 4) % 4; }

// Both flags stay clear during setup, even when algorithms are chosen, because SessionOpen is
// still false.
uint8_t SessionFlags(const TRmcpCodec& codec) {
    uint8_t flags = 0;
    if (codec.SessionOpen && codec.Integ != kIntegNone) flags |= 0x40;
    if (codec.SessionOpen && codec.Conf != kConfNone) flags |= 0x80;
    return flags;
}

}  // namespace

// Adding the checksum to the byte sum gives 0 mod 256: bytes 0x20 and 0x18 sum to 0x38, so the
// result is 0xC8. A zero sum gives 0x100, which truncates to 0.
uint8_t IpmiChecksum(std::string_view bytes) {
    uint8_t sum = 0;
    for (char c : bytes) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    return static_cast<uint8_t>(0x100 - sum);
}

// A fixed 12-byte message; only the caller's tag at offset 9 varies.
std::string BuildPresencePing(uint8_t tag) {
    const uint8_t b[12] = {0x06, 0x00, 0xFF, 0x06, 0x00, 0x00, 0x11, 0xBE, 0x80, tag, 0x00, 0x00};
    return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

// Needs at least 9 bytes, the RMCP header bytes and the message-type byte at offset 8. The tag is
// not compared with the ping's.
bool IsPresencePong(std::string_view a) {
    return a.size() > 8 && static_cast<uint8_t>(a[0]) == 0x06 && a[1] == 0 &&
           static_cast<uint8_t>(a[2]) == 0xFF && static_cast<uint8_t>(a[3]) == 0x06 &&
           static_cast<uint8_t>(a[8]) == 0x40;
}

bool AlgorithmsSupported(uint8_t auth, uint8_t integ, uint8_t conf) {
    const bool authOk = auth == kAuthNone || auth == kAuthHmacSha1 || auth == kAuthHmacSha256;
    const bool integOk =
        integ == kIntegNone || integ == kIntegHmacSha1_96 || integ == kIntegHmacSha256_128;
    const bool confOk = conf == kConfNone || conf == kConfAesCbc128;
    if (!authOk || !integOk || !confOk) return false;
    // Authentication "none" is accepted only with no integrity and no confidentiality. For
    // example, 0/1/0 is refused.
    return auth != kAuthNone || (integ == kIntegNone && conf == kConfNone);
}

std::string CipherModeRefusal(uint8_t auth, uint8_t integ, uint8_t conf) {
    return "Such ciphermode mode not implemented (" + std::to_string(auth) + "/" +
           std::to_string(integ) + "/" + std::to_string(conf) + ")";
}

std::string RakpHmac(uint8_t auth, std::string_view key, std::string_view data) {
    if (auth == kAuthHmacSha1) return HmacSha1(key, data);
    if (auth == kAuthHmacSha256) return HmacSha256(key, data);
    // Any other authentication value, including none, yields an empty digest.
    return {};
}

bool SameDigest(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Two empty digests are equal; memeql_sec is only given non-empty ranges.
    if (a.empty()) return true;
    return memeql_sec(a.data(), b.data(), a.size()) != 0;
}

std::string AesCbcSeal(std::string_view plaintext, std::string_view key,
                       const RandomSource& random) {
    if (key.size() != AES128_KEY_SIZE) throw EIpmiError("Invalid AES128 key");
    std::string block(plaintext);
    // The pad makes length+pad+1 a multiple of 16. A 20-byte plaintext gets 11 pad bytes (32 in
    // all); a 15-byte one gets none (16).
    const size_t pad = (16 - (plaintext.size() + 1) % 16) % 16;
    for (size_t i = 1; i <= pad; ++i) block += static_cast<char>(i);
    block += static_cast<char>(pad);
    uint8_t iv[AES_BLOCK_SIZE];
    // A fresh IV comes from the injected source for every packet. It is copied into the output
    // before cbc_encrypt, which overwrites iv in place.
    random(iv, sizeof iv);
    std::string out(reinterpret_cast<const char*>(iv), sizeof iv);
    aes128_ctx ctx;
    aes128_set_encrypt_key(&ctx, reinterpret_cast<const uint8_t*>(key.data()));
    std::string cipher(block.size(), '\0');
    cbc_encrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(aes128_encrypt), AES_BLOCK_SIZE, iv,
                block.size(), reinterpret_cast<uint8_t*>(cipher.data()),
                reinterpret_cast<const uint8_t*>(block.data()));
    return out + cipher;
}

std::string AesCbcOpen(std::string_view payload, std::string_view key) {
    // At least the IV and one cipher block.
    if (payload.size() < 32) throw EIpmiError("Too small AES128 block received");
    if (payload.size() % 16 != 0) throw EIpmiError("Invalid AES128 size");
    if (key.size() != AES128_KEY_SIZE) throw EIpmiError("Invalid AES128 key");
    uint8_t iv[AES_BLOCK_SIZE];
    std::memcpy(iv, payload.data(), sizeof iv);
    const std::string_view cipher = payload.substr(16);
    aes128_ctx ctx;
    aes128_set_decrypt_key(&ctx, reinterpret_cast<const uint8_t*>(key.data()));
    std::string plain(cipher.size(), '\0');
    cbc_decrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(aes128_decrypt), AES_BLOCK_SIZE, iv,
                cipher.size(), reinterpret_cast<uint8_t*>(plain.data()),
                reinterpret_cast<const uint8_t*>(cipher.data()));
    // The last plaintext byte is the pad length. At least one text byte must stay, so a 16-byte
    // block ending in 15 is refused.
    const size_t n = static_cast<uint8_t>(plain.back());
    if (n + 1 >= plain.size()) throw EIpmiError("Malformed payload padding");
    const size_t textLength = plain.size() - 1 - n;
    // The pad bytes must read 1, 2, .. n in order.
    for (size_t i = 0; i < n; ++i)
        if (static_cast<uint8_t>(plain[textLength + i]) != i + 1)
            throw EIpmiError("Malformed payload padding");
    plain.resize(textLength);
    return plain;
}

std::string WrapPayload(TRmcpCodec& codec, uint8_t payloadType, std::string_view payload,
                        const RandomSource& random) {
    // Refuses an unsupported set before SessionSequence is touched.
    if (!AlgorithmsSupported(codec.Auth, codec.Integ, codec.Conf))
        throw EIpmiError(CipherModeRefusal(codec.Auth, codec.Integ, codec.Conf));
    std::string body(payload);
    const bool encrypt = codec.SessionOpen && codec.Conf == kConfAesCbc128;
    const bool sign = codec.SessionOpen && codec.Integ != kIntegNone;
    // After encryption the length field counts the IV and the ciphertext, not the plaintext.
    if (encrypt) body = AesCbcSeal(payload, codec.AesKey, random);
    // The trailer is pad, pad length, next header and AuthCode. With SHA1-96 a 482-byte body fits
    // exactly (16+482+0+2+12 = 512), but 483 needs 3 pad bytes and is refused.
    const size_t trailer = sign ? IntegrityPad(body.size()) + 2 + AuthCodeSize(codec.Integ) : 0;
    if (kRmcpHeaderSize + body.size() + trailer > kIpmiMaxPacket)
        throw EIpmiError("too large payload");
    std::string packet;
    packet.reserve(kIpmiMaxPacket);
    // The four RMCP header bytes, then the RMCP+ authentication-type byte.
    packet += std::string("\x06\x00\xFF\x07\x06", 5);
    packet += static_cast<char>((payloadType & 0x3F) | SessionFlags(codec));
    AppendLe32(packet, codec.SessionOpen ? codec.BmcSessionId : 0);
    // The packet carries the current value and the codec keeps the next one; setup packets advance
    // it too.
    AppendLe32(packet, codec.SessionSequence++);
    AppendLe16(packet, static_cast<uint16_t>(body.size()));
    packet += body;
    if (sign) {
        const size_t pad = IntegrityPad(body.size());
        packet.append(pad, '\xFF');
        packet += static_cast<char>(pad);
        packet += '\x07';
        // The AuthCode covers everything from byte 4 (the session header) through the next-header
        // byte just appended.
        packet += AuthCode(codec.Integ, codec.K1, std::string_view(packet).substr(4));
    }
    return packet;
}

TUnwrapped UnwrapPayload(const TRmcpCodec& codec, std::string_view packet, uint8_t expectedType) {
    if (packet.size() < kRmcpHeaderSize) throw EIpmiError("Not enough data received");
    // This is the length on the wire, which includes IV and pad when encrypted.
    const size_t n = ReadLe16(packet, 14);
    const bool sign = codec.SessionOpen && codec.Integ != kIntegNone;
    const bool encrypted = codec.SessionOpen && codec.Conf != kConfNone;
    TUnwrapped out;
    // Type and sequence are read before any check, but out reaches the caller only if every check
    // passes.
    out.PayloadType = static_cast<uint8_t>(packet[5]) & 0x3F;
    out.Sequence = ReadLe32(packet, 10);
    if (n > kIpmiMaxPayload) throw EIpmiError("too large payload received");
    // An empty payload carries no AuthCode worth checking, so a session with integrity
    // must not take one as an answer.
    if (n == 0 && sign) throw EIpmiError("Invalid data received");
    if (packet.size() < kRmcpHeaderSize + n) throw EIpmiError("Not enough data received");
    std::string_view payload = packet.substr(kRmcpHeaderSize, n);
    if (sign) {
        if (codec.Integ != kIntegHmacSha1_96 && codec.Integ != kIntegHmacSha256_128)
            throw EIpmiError(CipherModeRefusal(codec.Auth, codec.Integ, codec.Conf));
        // For a 32-byte payload under SHA1-96, the code covers bytes 4..51 and the received
        // AuthCode sits at 52..63, so at least 64 bytes are required.
        const size_t covered = kRmcpHeaderSize + n + IntegrityPad(n) + 2;
        const size_t codeSize = AuthCodeSize(codec.Integ);
        if (packet.size() < covered + codeSize) throw EIpmiError("Invalid integrity hash");
        const std::string expected = AuthCode(codec.Integ, codec.K1, packet.substr(4, covered - 4));
        if (!SameDigest(expected, packet.substr(covered, codeSize)))
            throw EIpmiError("Invalid integrity hash");
    }
    std::string plain(payload);
    // Decryption happens only after the integrity check, so a forged block never reaches
    // AesCbcOpen when integrity is on.
    if (encrypted && n > 0) plain = AesCbcOpen(payload, codec.AesKey);
    // The expected type includes the authenticated and encrypted flags, so an open session rejects
    // a reply sent without them.
    const uint8_t wantType = static_cast<uint8_t>(expectedType | (sign ? 0x40 : 0) |
                                                  (encrypted ? 0x80 : 0));
    const bool headerOk = static_cast<uint8_t>(packet[0]) == 0x06 && packet[1] == 0 &&
                          static_cast<uint8_t>(packet[2]) == 0xFF &&
                          static_cast<uint8_t>(packet[3]) == 0x07 &&
                          static_cast<uint8_t>(packet[4]) == 0x06 &&
                          static_cast<uint8_t>(packet[5]) == wantType &&
                          (!codec.SessionOpen || ReadLe32(packet, 6) == codec.ConsoleSessionId);
    if (!headerOk) throw EIpmiError("Invalid data received");
    // The rebuilt packet keeps the first 14 header bytes but writes the plaintext length. Callers
    // can then read answer fields at fixed offsets from the packet start whether or not it was
    // encrypted.
    out.Packet.assign(packet.substr(0, 14));
    AppendLe16(out.Packet, static_cast<uint16_t>(plain.size()));
    out.Packet += plain;
    return out;
}

std::string BuildOpenSessionRequest(uint8_t privilege, uint32_t consoleSid, uint8_t auth,
                                    uint8_t integ, uint8_t conf) {
    // 32 bytes: tag, privilege, two reserved, console session id, then three 8-byte algorithm
    // records numbered 0, 1 and 2, each with length 8 and its algorithm byte.
    std::string p;
    p += static_cast<char>(kSetupMessageTag);
    p += static_cast<char>(privilege);
    p.append(2, '\0');
    AppendLe32(p, consoleSid);
    const uint8_t algs[3] = {auth, integ, conf};
    for (int i = 0; i < 3; ++i) {
        p += static_cast<char>(i);
        p.append(2, '\0');
        p += '\x08';
        p += static_cast<char>(algs[i]);
        p.append(3, '\0');
    }
    return p;
}

std::string BuildRakp1(uint32_t bmcSid, std::string_view consoleRandom, uint8_t role,
                       std::string_view user) {
    // Tag, three reserved, BMC session id, console random, role, two reserved, user-name length
    // and the name.
    std::string p;
    p += static_cast<char>(kSetupMessageTag);
    p.append(3, '\0');
    AppendLe32(p, bmcSid);
    p += consoleRandom;
    p += static_cast<char>(role);
    p.append(2, '\0');
    p += static_cast<char>(user.size());
    p += user;
    return p;
}

std::string BuildRakp3(uint32_t bmcSid, std::string_view code) {
    std::string p;
    p += static_cast<char>(kSetupMessageTag);
    p.append(3, '\0');
    AppendLe32(p, bmcSid);
    p += code;
    return p;
}

// netFn is shifted left two bits with LUN 0. The first checksum covers rsAddr and netFn (0x20,
// 0x18 give 0xC8); the second covers rqAddr through the data.
std::string BuildIpmiRequest(uint8_t netFn, uint8_t command, uint8_t rqSeq, std::string_view data) {
    std::string m;
    m += '\x20';
    m += static_cast<char>(netFn << 2);
    m += static_cast<char>(IpmiChecksum(m));
    const size_t second = m.size();
    m += '\x81';
    m += static_cast<char>(rqSeq);
    m += static_cast<char>(command);
    m += data;
    m += static_cast<char>(IpmiChecksum(std::string_view(m).substr(second)));
    return m;
}

uint32_t ReadLe32(std::string_view b, size_t o) {
    // Bounds are checked, so a short packet raises EIpmiError rather than reading past the end.
    if (o + 4 > b.size()) throw EIpmiError("Not enough data received");
    return static_cast<uint32_t>(static_cast<uint8_t>(b[o])) |
           static_cast<uint32_t>(static_cast<uint8_t>(b[o + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[o + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[o + 3])) << 24;
}

uint16_t ReadLe16(std::string_view b, size_t o) {
    if (o + 2 > b.size()) throw EIpmiError("Not enough data received");
    return static_cast<uint16_t>(static_cast<uint8_t>(b[o]) | static_cast<uint8_t>(b[o + 1]) << 8);
}

void AppendLe32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void AppendLe16(std::string& out, uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

}  // namespace jov
