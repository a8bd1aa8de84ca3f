// RADIUS authentication check (RFC 2865): one Access-Request with the user name, the hidden
// password and this machine's IPv4 address, and the code of the server's answer.
//
// The packet code is pure (bytes in, bytes out) and takes its randomness from the caller;
// RadiusAuthenticate adds the UDP exchange.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/cipher_helpers.h"

namespace jov {

class ERadiusException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr size_t kRadiusPacketSize = 4096;
inline constexpr size_t kRadiusHeaderSize = 20;

// Longest values a request can carry: one attribute holds 253 bytes; a hidden password is
// at most 8 blocks (RFC 2865 5.2); the secret limit keeps secret and 16 bytes within the
// 129 bytes the digest input has always been given.
inline constexpr size_t kRadiusMaxUserName = 253;
inline constexpr size_t kRadiusMaxPassword = 128;
inline constexpr size_t kRadiusMaxSecret = 113;

// Results besides the answer's code.
inline constexpr int32_t kRadiusIncorrectReply = -201;
// A request that could not be built (a value above its limit); the message says which.
inline constexpr int32_t kRadiusRequestError = -202;
inline constexpr std::string_view kRadiusIncorrectReplyText = "incorrect reply packet";

enum TRadiusAttrType : uint8_t {
    raUserName = 1,
    raUserPassword = 2,
    raNasIpAddress = 4,
};

using TRadiusAuthenticator = std::array<uint8_t, 16>;

// The hidden User-Password value: the password in 16-byte blocks, the last padded with
// zeros (an empty password is one block of zeros), each block XORed with MD5(secret +
// previous hidden block), the first with MD5(secret + request authenticator).
std::string RadiusHidePassword(std::string_view password, std::string_view secret,
                               const TRadiusAuthenticator& authenticator);

// Builds one request packet. Randomness (identifier and authenticator, full byte range)
// comes fresh from the source for every packet.
class TRadiusClient {
public:
    explicit TRadiusClient(RandomSource random = SystemRandom());

    // Starts a packet: header only, a new identifier and request authenticator.
    void NewPacket(uint8_t code, std::string_view secret);
    // A text attribute (length byte = size + 2). Raises ERadiusException when the value has
    // more than 253 bytes or the packet would outgrow its buffer.
    void AddAttribute(uint8_t type, std::string_view value);
    // A four-byte attribute, the bytes stored unchanged.
    void AddAttribute(uint8_t type, const std::array<uint8_t, 4>& value);
    std::string HidePassword(std::string_view password) const;
    // The packet with its length field written.
    std::string Packet() const;

    uint8_t Identifier() const { return static_cast<uint8_t>(packet_[1]); }
    TRadiusAuthenticator Authenticator() const;
    const std::string& Secret() const { return secret_; }

private:
    RandomSource random_;
    std::string packet_;
    std::string secret_;
};

// The Access-Request of RadiusAuthenticate: User-Name, User-Password (hidden) and
// NAS-IP-Address (network order) in that order. Raises ERadiusException when the user name,
// password or secret is above its limit; the message names the value.
std::string BuildAccessRequest(TRadiusClient& client, std::string_view user,
                               std::string_view password, std::string_view secret,
                               uint32_t nasAddress);

// Why a user name, password or secret cannot be sent ("User name longer than 253 bytes",
// ...); empty when all three are within their limits.
std::string RadiusLimitError(std::string_view user, std::string_view password,
                             std::string_view secret);

// Whether a datagram from the server answers the request at all: at least a header, the
// request's identifier. Others are not ours and are skipped.
bool RadiusAnswersRequest(std::string_view answer, uint8_t identifier);

// Checks an answer to the request: its length field (20 up to the bytes received; bytes
// beyond it are padding) and its Response Authenticator, MD5(code + identifier + length +
// request authenticator + attributes + secret). The answer's code, or kRadiusIncorrectReply.
int32_t RadiusCheckAnswer(std::string_view answer, uint8_t identifier,
                          const TRadiusAuthenticator& requestAuthenticator,
                          std::string_view secret);

// The surroundings of RadiusAuthenticate; tests pin them.
struct TRadiusEnv {
    RandomSource Random = SystemRandom();
    // This machine's IPv4 address in network order; empty: LocalIPv4.
    std::function<uint32_t()> LocalAddress;
};

// Sends the Access-Request to host:port and waits up to timeoutSec whole seconds (at least
// one) for the answer. Only a datagram from the server's address and port with the request's
// identifier counts as the answer.
// Result: the answer's code (2 Access-Accept, 3 Access-Reject, 11 Access-Challenge, ...)
// with an empty text; -201 "incorrect reply packet" for an answer whose Response
// Authenticator or length is wrong, or when only datagrams that were not an answer came;
// 0 "Timeout"; the negative socket codes of the exchange with their texts; -202 with the
// reason for a value above its limit.
int32_t RadiusAuthenticate(const std::string& host, uint16_t port, int32_t timeoutSec,
                           const std::string& user, const std::string& password,
                           const std::string& secret, std::string& errorText);
int32_t RadiusAuthenticate(const std::string& host, uint16_t port, int32_t timeoutSec,
                           const std::string& user, const std::string& password,
                           const std::string& secret, std::string& errorText,
                           const TRadiusEnv& env);

}  // namespace jov
