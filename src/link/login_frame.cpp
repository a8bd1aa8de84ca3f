#include "link/login_frame.h"

#include <stdexcept>

namespace jov {

namespace {

constexpr std::uint8_t kSecureFrameVersion = 19;
constexpr std::uint8_t kLoginMarker = 0x04;

// The salt is 32 to 39 bytes, one shorter when password and salt would total exactly 128
// bytes: the peers expect that total never to occur.
std::size_t SaltLength(std::size_t passwordLength, const RandomSource& random) {
    std::uint8_t pick = 0;
    random(&pick, 1);
    std::size_t length = 32 + (pick & 0x07);  // 256 is a multiple of 8: every length is as likely
    if (passwordLength + length == 128) --length;
    return length;
}

}  // namespace

std::string BuildSecureFrame(std::uint8_t kind, std::string_view password, std::string_view payload,
                             std::string& key, bool keyGiven, const RandomSource& random) {
    if (keyGiven) {
        if (key.size() != kLoginKeySize) {
            throw std::invalid_argument("login key must be 16 bytes, not " +
                                        std::to_string(key.size()));
        }
    }
    std::string newKey = keyGiven ? key : RandomBytes(kLoginKeySize, random);

    std::string frame;
    frame.push_back(static_cast<char>(kind));
    frame.push_back(static_cast<char>(kSecureFrameVersion));
    const std::string salt = RandomBytes(SaltLength(password.size(), random), random);
    const std::string digest = HashByMode(kind, password, salt);
    frame += LengthField(digest, 2);
    frame += digest;
    frame += LengthField(salt, 2);
    frame += salt;
    frame += AesEncryptText(newKey, password, 2, random);
    frame += AesEncryptText(payload, newKey, 4, random);

    std::string out = LengthField(frame, 4) + frame;
    // The caller's key changes only once the whole frame exists.
    if (!keyGiven) key = std::move(newKey);
    return out;
}

std::string BuildLoginFrame(std::string_view agentName, std::string_view password,
                            std::string_view payload, std::string& key, bool keyGiven,
                            const RandomSource& random) {
    std::string frame(1, static_cast<char>(kLoginMarker));
    frame += LengthField(agentName, 2);
    frame += agentName;
    frame += BuildSecureFrame(5, password, payload, key, keyGiven, random);
    return LengthField(frame, 4) + frame;
}

}  // namespace jov
