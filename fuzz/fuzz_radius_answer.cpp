// RADIUS answers as a server, or anything posing as one, could send. Input: the whole
// datagram. The request it is checked against is fixed: identifier taken from the input so
// the signature check is reached, the request authenticator and secret of RFC 2865 7.1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "probes/radius.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > jov::kRadiusPacketSize) return 0;
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    const jov::TRadiusAuthenticator ra = {0x0f, 0x40, 0x3f, 0x94, 0x73, 0x97, 0x80, 0x57,
                                          0xbd, 0x83, 0xd5, 0xcb, 0x98, 0xf4, 0x22, 0x7a};
    const uint8_t identifier = size > 1 ? data[1] : 0;
    const bool ours = jov::RadiusAnswersRequest(answer, identifier);
    const int32_t code = jov::RadiusCheckAnswer(answer, identifier, ra, "xyzzy5461");
    if (code != jov::kRadiusIncorrectReply) {
        // Accepted: it is ours, its code is its first byte and its length field fits.
        if (!ours || code != data[0]) abort();
        const size_t length = (static_cast<size_t>(data[2]) << 8) | data[3];
        if (length < jov::kRadiusHeaderSize || length > size) abort();
    }
    return 0;
}
