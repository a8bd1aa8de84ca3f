// Link frame bodies from the fuzzer, decrypted under a fixed session key, as a peer that
// lost the key or a stranger on the wire would send them.
// Input: the whole blob (IV, then ciphertext).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/cipher_helpers.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

jov::TAesKey FixedKey() {
    jov::TAesKey key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    static const jov::TAesKey key = FixedKey();
    const std::string_view blob(reinterpret_cast<const char*>(data), size);
    std::string plain;
    try {
        plain = jov::AesDecryptKey(blob, key);
    } catch (const jov::ECipherError&) {
        // Only blobs that cannot be a padded ciphertext are refused.
        Check(!blob.empty());
        return 0;
    }
    if (blob.empty()) {
        Check(plain.empty());
        return 0;
    }
    Check(blob.size() >= 32 && blob.size() % 16 == 0);
    Check(plain.size() + 16 <= blob.size() && plain.size() + 32 >= blob.size());

    // Whatever was accepted encrypts under a fresh IV and decrypts back to itself.
    if (!plain.empty()) {
        const std::string again = jov::AesEncryptKey(
            plain, key, 0, [](uint8_t* dst, size_t n) { std::fill(dst, dst + n, uint8_t{0x5A}); });
        Check(jov::AesDecryptKey(again, key) == plain);
    }
    return 0;
}
