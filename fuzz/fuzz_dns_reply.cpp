// DNS responses from the fuzzer as a name server, or anything posing as one, could send.
// Input: the whole response message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65535) return 0;
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    const int32_t address = jov::FirstAddressOfDnsAnswer(message);
    if (address != -1) {
        // An address is only ever taken from the bytes of an answer record, after the header.
        const auto a = static_cast<uint32_t>(address);
        const char bytes[4] = {static_cast<char>(a >> 24), static_cast<char>(a >> 16),
                               static_cast<char>(a >> 8), static_cast<char>(a)};
        if (message.find(std::string_view(bytes, 4), 12) == std::string_view::npos) abort();
    }
    return 0;
}
