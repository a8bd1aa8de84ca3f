// Packets anything on the segment could send to the DHCP probe's port 68: the judgement of a
// reply and every option read, which must stay within the bytes received.
// Input: the whole UDP payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "probes/dhcp_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    const std::string_view packet(reinterpret_cast<const char*>(data), size);
    uint8_t type = 0;
    const uint32_t xid = size >= 8 ? (uint32_t{data[4]} << 24 | uint32_t{data[5]} << 16 |
                                      uint32_t{data[6]} << 8 | data[7])
                                   : 0;
    const bool match = jov::CheckDhcpReply(packet, xid, type);
    if (match && (size < 240 || data[0] != 2)) abort();
    for (int code = 1; code < 255; ++code) {
        std::string_view value;
        if (!jov::FindDhcpOption(packet, static_cast<uint8_t>(code), value)) continue;
        // The value is a piece of the packet, past the cookie.
        if (value.data() < packet.data() + 240 ||
            value.data() + value.size() > packet.data() + packet.size()) {
            abort();
        }
    }
    return 0;
}
