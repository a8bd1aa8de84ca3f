// RMCP and RMCP+ (IPMI 2.0 LAN) message codecs: bytes in, bytes out, no sockets. The
// session client and the tests build on these; nothing here keeps state beyond the
// TRmcpCodec values the caller owns.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/cipher_helpers.h"

namespace jov {

// Every failure of the IPMI client carries its reply text as the message.
class EIpmiError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr size_t kIpmiMaxPacket = 512;
inline constexpr size_t kIpmiMaxPayload = 487;
inline constexpr size_t kRmcpHeaderSize = 16;  // RMCP + session header up to the payload
inline constexpr uint8_t kSetupMessageTag = 0x48;

enum TIpmiPayloadType : uint8_t {
    ptIpmiMessage = 0x00,
    ptOpenSessionRequest = 0x10,
    ptOpenSessionResponse = 0x11,
    ptRakp1 = 0x12,
    ptRakp2 = 0x13,
    ptRakp3 = 0x14,
    ptRakp4 = 0x15,
};

enum : uint8_t { kAuthNone = 0, kAuthHmacSha1 = 1, kAuthHmacSha256 = 3 };
enum : uint8_t { kIntegNone = 0, kIntegHmacSha1_96 = 1, kIntegHmacSha256_128 = 4 };
enum : uint8_t { kConfNone = 0, kConfAesCbc128 = 1 };

// The two's complement of the byte sum.
uint8_t IpmiChecksum(std::string_view bytes);

// ---- RMCP/ASF presence ping ----
std::string BuildPresencePing(uint8_t tag);
bool IsPresencePong(std::string_view answer);

// ---- Algorithms and keyed hashes ----

// authentication 0/1/3, integrity 0/1/4, confidentiality 0/1, and "none" only all together.
bool AlgorithmsSupported(uint8_t auth, uint8_t integ, uint8_t conf);
// "Such ciphermode mode not implemented (a/i/c)".
std::string CipherModeRefusal(uint8_t auth, uint8_t integ, uint8_t conf);

// HMAC-SHA1 (auth 1) or HMAC-SHA256 (auth 3); empty for auth 0.
std::string RakpHmac(uint8_t auth, std::string_view key, std::string_view data);
// Equal length and bytes, in time that does not depend on where they differ.
bool SameDigest(std::string_view a, std::string_view b);

// AES-128-CBC of the plaintext with its confidentiality pad (01 02 .. n, then n), the IV in
// front. Key is 16 bytes.
std::string AesCbcSeal(std::string_view plaintext, std::string_view key, const RandomSource& random);
// The inverse; EIpmiError with the receiving texts for a malformed block or pad.
std::string AesCbcOpen(std::string_view payload, std::string_view key);

// ---- The session codec ----

// What wrapping and unwrapping need of a session. Keys are empty until the session stands.
struct TRmcpCodec {
    uint8_t Auth = 0, Integ = 0, Conf = 0;
    uint32_t ConsoleSessionId = 0;
    uint32_t BmcSessionId = 0;  // 0 during set-up
    uint32_t SessionSequence = 0;
    std::string K1;
    std::string AesKey;
    bool SessionOpen = false;  // integrity and confidentiality apply only then
};

// The packet of one outgoing payload; advances SessionSequence. Raises EIpmiError for an
// unsupported algorithm set or a payload that would not fit 512 bytes.
std::string WrapPayload(TRmcpCodec& codec, uint8_t payloadType, std::string_view payload,
                        const RandomSource& random);

// A received packet checked and opened: on success `plain` holds the 16 header bytes (with
// the plaintext length) followed by the plaintext payload, so answer offsets count from the
// packet start. Raises EIpmiError with the receiving texts.
struct TUnwrapped {
    std::string Packet;
    uint32_t Sequence = 0;
    uint8_t PayloadType = 0;
};
TUnwrapped UnwrapPayload(const TRmcpCodec& codec, std::string_view packet, uint8_t expectedType);

// ---- Messages ----

// Open Session Request payload (32 bytes).
std::string BuildOpenSessionRequest(uint8_t privilege, uint32_t consoleSid, uint8_t auth,
                                    uint8_t integ, uint8_t conf);
std::string BuildRakp1(uint32_t bmcSid, std::string_view consoleRandom, uint8_t role,
                       std::string_view user);
std::string BuildRakp3(uint32_t bmcSid, std::string_view code);

// IPMI request message: rsAddr 0x20, netFn/LUN, checksum, rqAddr 0x81, rqSeq, command,
// data, checksum.
std::string BuildIpmiRequest(uint8_t netFn, uint8_t command, uint8_t rqSeq, std::string_view data);

// Little-endian helpers over checked views.
uint32_t ReadLe32(std::string_view bytes, size_t offset);
uint16_t ReadLe16(std::string_view bytes, size_t offset);
void AppendLe32(std::string& out, uint32_t value);
void AppendLe16(std::string& out, uint16_t value);

}  // namespace jov
