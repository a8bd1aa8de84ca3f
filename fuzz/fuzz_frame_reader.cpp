// The link's frame reader over arbitrary input arriving in arbitrary pieces: it must take
// exactly the frames the length fields announce, never wait on an impossible length, and
// hand every body to the decryptor without crashing it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/cipher_helpers.h"
#include "link/link_client.h"
#include "base/message_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const jov::TAesKey key = jov::AesKeyFromText("fuzz");
    std::string buffer;
    size_t pos = 0;
    // The first byte chooses the size of the reads the input is cut into.
    const size_t piece = size > 0 ? 1 + data[0] % 64 : 1;
    if (size > 0) pos = 1;
    while (pos < size) {
        const size_t n = std::min(piece, size - pos);
        buffer.append(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
        for (;;) {
            const size_t before = buffer.size();
            std::string body;
            const jov::TFrameTake take = jov::TakeFrame(buffer, body);
            if (take == jov::TFrameTake::Frame) {
                if (before != buffer.size() + 4 + body.size() ||
                    body.size() > jov::kMaxFrameLength) {
                    std::abort();
                }
                try {
                    (void)jov::AesDecryptKey(body, key);
                } catch (const jov::ECipherError&) {
                }
            } else if (take == jov::TFrameTake::Empty) {
                if (before != buffer.size() + 4) std::abort();
            } else {
                if (before != buffer.size()) std::abort();
                if (take == jov::TFrameTake::Oversized) return 0;  // the link drops here
                break;
            }
        }
    }
    return 0;
}
