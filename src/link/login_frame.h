// The first frame of a link: the agent's name, a salted digest of the link password, 16 key
// bytes encrypted under the password, and the init text encrypted under those key bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/cipher_helpers.h"

namespace jov {

// Number of key bytes a login hands over; the session key is AesKeyFromText of them.
inline constexpr std::size_t kLoginKeySize = 16;

// The secure frame: [4-byte length][kind][version 19][2-byte 56][digest][2-byte S][salt]
// [2-byte 48][key field][4-byte P][payload field]. With `keyGiven` false `key` is replaced by
// 16 fresh random bytes; with it true the caller's bytes are used and must be 16 bytes long
// (std::invalid_argument otherwise). Kind 5 is the only kind; others throw
// std::runtime_error("unknown hash mode"). An empty payload adds no payload field.
std::string BuildSecureFrame(std::uint8_t kind, std::string_view password, std::string_view payload,
                             std::string& key, bool keyGiven,
                             const RandomSource& random = SystemRandom());

// The login frame: [4-byte length][0x04][2-byte N][agent name][secure frame of kind 5].
std::string BuildLoginFrame(std::string_view agentName, std::string_view password,
                            std::string_view payload, std::string& key, bool keyGiven,
                            const RandomSource& random = SystemRandom());

}  // namespace jov
