/*
 * Builds RADIUS Access-Request packets and checks their answers. TRadiusClient holds one packet
 * with its random identifier and authenticator, and the shared secret. BuildAccessRequest fills
 * it, hiding the password with that authenticator. RadiusAuthenticate sends it through UdpQuery,
 * keeps only datagrams that carry the same identifier, then verifies the answer's MD5
 * authenticator before returning its code.
 */
#include "probes/radius.h"

#include <nettle/md5.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "net/net_helpers.h"
#include "probes/udp_query.h"

namespace jov {

namespace {

constexpr size_t kBlock = 16;
constexpr uint8_t kAccessRequest = 1;
constexpr size_t kMaxAttributeValue = 253;

using TDigest = std::array<uint8_t, MD5_DIGEST_SIZE>;

void Md5Update(md5_ctx& ctx, std::string_view bytes) {
    md5_update(&ctx, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
}

TDigest Md5Of(std::string_view a, std::string_view b) {
    md5_ctx ctx;
    md5_init(&ctx);
    Md5Update(ctx, a);
    Md5Update(ctx, b);
    TDigest digest{};
    md5_digest(&ctx, digest.size(), digest.data());
    return digest;
}

std::string_view AsText(const TRadiusAuthenticator& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string RadiusHidePassword(std::string_view password, std::string_view secret,
                               const TRadiusAuthenticator& authenticator) {
    // The password is zero-padded to whole 16-byte blocks, at least one: an empty password becomes
    // 16 bytes, a 17-byte one 32.
    const size_t blocks = std::max<size_t>(1, (password.size() + kBlock - 1) / kBlock);
    std::string hidden(blocks * kBlock, '\0');
    std::copy(password.begin(), password.end(), hidden.begin());
    std::string_view previous = AsText(authenticator);
    for (size_t b = 0; b < blocks; ++b) {
        // Each block is XORed with MD5(secret + previous), where previous is the authenticator for
        // block 0 and the already hidden block before it after that.
        const TDigest mask = Md5Of(secret, previous);
        for (size_t i = 0; i < kBlock; ++i)
            hidden[b * kBlock + i] = static_cast<char>(hidden[b * kBlock + i] ^ mask[i]);
        // previous views into hidden, which is never resized after this point, so the view stays
        // valid.
        previous = std::string_view(hidden).substr(b * kBlock, kBlock);
    }
    return hidden;
}

TRadiusClient::TRadiusClient(RandomSource random)
    : random_(std::move(random)), packet_(kRadiusHeaderSize, '\0') {}

void TRadiusClient::NewPacket(uint8_t code, std::string_view secret) {
    packet_.assign(kRadiusHeaderSize, '\0');
    packet_[0] = static_cast<char>(code);
    // One random draw: byte 0 becomes the identifier at offset 1, and the other 16 become the
    // authenticator at offsets 4..19.
    uint8_t random[17];
    random_(random, sizeof random);
    packet_[1] = static_cast<char>(random[0]);
    std::copy(random + 1, random + 17, packet_.begin() + 4);
    secret_.assign(secret);
}

void TRadiusClient::AddAttribute(uint8_t type, std::string_view value) {
    // The length byte holds the value size plus 2, so 253 is the largest value it can describe.
    if (value.size() > kMaxAttributeValue)
        throw ERadiusException("Attribute value cannot exceed 253 bytes");
    if (packet_.size() + value.size() > kRadiusPacketSize - 3)
        throw ERadiusException("Packet size cannot exceed 4086 bytes");
    packet_ += static_cast<char>(type);
    packet_ += static_cast<char>(value.size() + 2);
    packet_ += value;
}

void TRadiusClient::AddAttribute(uint8_t type, const std::array<uint8_t, 4>& value) {
    if (packet_.size() + 6 >= kRadiusPacketSize)
        throw ERadiusException("Packet size cannot exceed 4086 bytes");
    packet_ += static_cast<char>(type);
    packet_ += static_cast<char>(6);
    packet_.append(reinterpret_cast<const char*>(value.data()), value.size());
}

std::string TRadiusClient::HidePassword(std::string_view password) const {
    return RadiusHidePassword(password, secret_, Authenticator());
}

std::string TRadiusClient::Packet() const {
    std::string packet = packet_;
    // Writes the current size big-endian into bytes 2..3 of a copy, so attributes added later
    // still change the length; a 52-byte packet gets 00 34.
    packet[2] = static_cast<char>(packet.size() >> 8);
    packet[3] = static_cast<char>(packet.size() & 0xFF);
    return packet;
}

TRadiusAuthenticator TRadiusClient::Authenticator() const {
    TRadiusAuthenticator a{};
    // Offsets 4..19 are the bytes NewPacket filled from the random source.
    std::copy(packet_.begin() + 4, packet_.begin() + 20, a.begin());
    return a;
}

std::string RadiusLimitError(std::string_view user, std::string_view password,
                             std::string_view secret) {
    if (user.size() > kRadiusMaxUserName) return "User name longer than 253 bytes";
    if (password.size() > kRadiusMaxPassword) return "Password longer than 128 bytes";
    if (secret.size() > kRadiusMaxSecret) return "Shared secret longer than 113 bytes";
    return {};
}

std::string BuildAccessRequest(TRadiusClient& client, std::string_view user,
                               std::string_view password, std::string_view secret,
                               uint32_t nasAddress) {
    // The limits are checked before any packet is built, so a too-long value throws without
    // touching the client.
    const std::string limit = RadiusLimitError(user, password, secret);
    if (!limit.empty()) throw ERadiusException(limit);
    // NewPacket must run before HidePassword, because hiding uses the fresh authenticator and the
    // secret that NewPacket stores.
    client.NewPacket(kAccessRequest, secret);
    const std::string hidden = client.HidePassword(password);
    client.AddAttribute(raUserName, user);
    client.AddAttribute(raUserPassword, hidden);
    // nasAddress is in network order: its bytes in memory are the address's octets.
    std::array<uint8_t, 4> nas{};
    std::copy_n(reinterpret_cast<const uint8_t*>(&nasAddress), 4, nas.begin());
    client.AddAttribute(raNasIpAddress, nas);
    return client.Packet();
}

bool RadiusAnswersRequest(std::string_view answer, uint8_t identifier) {
    // Only the header length and the identifier are checked; the authenticator is left to
    // RadiusCheckAnswer.
    return answer.size() >= kRadiusHeaderSize && static_cast<uint8_t>(answer[1]) == identifier;
}

int32_t RadiusCheckAnswer(std::string_view answer, uint8_t identifier,
                          const TRadiusAuthenticator& requestAuthenticator,
                          std::string_view secret) {
    if (!RadiusAnswersRequest(answer, identifier)) return kRadiusIncorrectReply;
    const size_t length = (static_cast<size_t>(static_cast<uint8_t>(answer[2])) << 8) |
                          static_cast<uint8_t>(answer[3]);
    // The length field must cover the header and not exceed what arrived; bytes past it are left
    // out of the digest.
    if (length < kRadiusHeaderSize || length > answer.size()) return kRadiusIncorrectReply;
    md5_ctx ctx;
    md5_init(&ctx);
    // The digest covers code, identifier and length, then the request's authenticator in place of
    // the answer's, then the attributes and the secret.
    Md5Update(ctx, answer.substr(0, 4));
    Md5Update(ctx, AsText(requestAuthenticator));
    Md5Update(ctx, answer.substr(kRadiusHeaderSize, length - kRadiusHeaderSize));
    Md5Update(ctx, secret);
    TDigest expected{};
    md5_digest(&ctx, expected.size(), expected.data());
    // Not a secret the answer could be probed for byte by byte: each request has its own
    // authenticator. A plain comparison is enough.
    if (!std::equal(expected.begin(), expected.end(), answer.begin() + 4,
                    [](uint8_t e, char a) { return e == static_cast<uint8_t>(a); }))
        return kRadiusIncorrectReply;
    // Returns the answer's code byte, 0..255.
    return static_cast<uint8_t>(answer[0]);
}

int32_t RadiusAuthenticate(const std::string& host, uint16_t port, int32_t timeoutSec,
                           const std::string& user, const std::string& password,
                           const std::string& secret, std::string& errorText) {
    return RadiusAuthenticate(host, port, timeoutSec, user, password, secret, errorText,
                              TRadiusEnv{});
}

int32_t RadiusAuthenticate(const std::string& host, uint16_t port, int32_t timeoutSec,
                           const std::string& user, const std::string& password,
                           const std::string& secret, std::string& errorText,
                           const TRadiusEnv& env) {
    errorText.clear();
    try {
        TRadiusClient client(env.Random);
        // Without a LocalAddress override the NAS address is LocalIPv4().
        const uint32_t nas = env.LocalAddress ? env.LocalAddress() : LocalIPv4();
        const std::string request = BuildAccessRequest(client, user, password, secret, nas);
        const uint8_t identifier = client.Identifier();
        std::string answer;
        int32_t skipped = 0;
        // Datagrams shorter than the header or with another identifier are skipped and counted in
        // skipped rather than taken as the answer.
        const int32_t n = UdpQuery(
            host, port, timeoutSec, request, kRadiusPacketSize,
            [identifier](std::string_view datagram) {
                return RadiusAnswersRequest(datagram, identifier) ? TUdpVerdict::Accept
                                                                  : TUdpVerdict::Skip;
            },
            answer, errorText, &skipped);
        if (n > 0) {
            const int32_t code =
                RadiusCheckAnswer(answer, identifier, client.Authenticator(), secret);
            if (code == kRadiusIncorrectReply) errorText.assign(kRadiusIncorrectReplyText);
            return code;
        }
        // Only strays came (a stale identifier, a runt): the server is there but did not
        // answer this request.
        if (n == 0 && skipped > 0) {
            errorText.assign(kRadiusIncorrectReplyText);
            return kRadiusIncorrectReply;
        }
        // Any other result is UdpQuery's own, with the errorText it set.
        return n;
    } catch (const std::exception& e) {
        // Exceptions from the limits, the attribute checks or the query become kRadiusRequestError
        // with their message.
        errorText = e.what();
        return kRadiusRequestError;
    }
}

}  // namespace jov
