// Answers a DNS server, or anything posing as one, could send to the DNS probe: a TCP answer
// arriving in pieces of any size, and UDP datagrams judged by their identifier.
// Input: one byte for the piece size, then the bytes of the TCP stream or the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/target.h"
#include "probes/dns_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 70000) return 0;
    const size_t piece = data[0] % 64 + 1;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    jov::TDnsTcpAnswer answer;
    size_t used = 0;
    while (used < stream.size() && answer.State() == jov::TDnsTcpAnswer::dsNeedMore) {
        const std::string_view chunk = stream.substr(used, piece);
        const size_t taken = answer.Feed(chunk);
        if (taken > chunk.size()) abort();
        if (taken == 0 && answer.State() == jov::TDnsTcpAnswer::dsNeedMore) abort();  // no progress
        used += taken;
    }
    switch (answer.State()) {
        case jov::TDnsTcpAnswer::dsComplete:
            // Exactly the announced bytes, never more than the reply buffer holds.
            if (answer.Message().size() != answer.Announced() ||
                answer.Message().size() > jov::kDnsReplySize ||
                answer.Message() != stream.substr(2, answer.Announced())) {
                abort();
            }
            (void)jov::FirstAddressOfDnsAnswer(answer.Message());
            break;
        case jov::TDnsTcpAnswer::dsTooLong:
            if (answer.Announced() <= jov::kDnsReplySize || !answer.Message().empty()) abort();
            break;
        case jov::TDnsTcpAnswer::dsNeedMore:
            if (answer.Missing() == 0) abort();
            break;
    }

    const uint16_t id = static_cast<uint16_t>(data[0] * 257);
    const bool matches = jov::IsDnsAnswerTo(stream, id);
    if (matches && (stream.size() < 2 || static_cast<uint8_t>(stream[0]) != (id >> 8))) abort();
    return 0;
}
