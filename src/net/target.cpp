#include "net/target.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "net/net_helpers.h"
#include "base/text_utils.h"

namespace jov {

namespace {

const TResolverSettings& SystemResolver() {
    static const TResolverSettings settings;
    return settings;
}

// A strict dotted quad (four decimal octets); anything else is a name.
bool ParseDottedIPv4(const std::string& text, int32_t& address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
    address = static_cast<int32_t>(ntohl(parsed.s_addr));
    return true;
}

bool IsHostsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The next blank-separated word of line from pos on; empty at the end.
std::string_view NextWord(std::string_view line, size_t& pos) {
    while (pos < line.size() && IsHostsBlank(line[pos])) ++pos;
    const size_t start = pos;
    while (pos < line.size() && !IsHostsBlank(line[pos])) ++pos;
    return line.substr(start, pos - start);
}

uint16_t ReadU16(std::string_view message, size_t pos) {
    return static_cast<uint16_t>((static_cast<uint8_t>(message[pos]) << 8) |
                                 static_cast<uint8_t>(message[pos + 1]));
}

// Moves pos past an encoded domain name; false when the name runs past the message.
bool SkipDnsName(std::string_view message, size_t& pos) {
    while (pos < message.size()) {
        const uint8_t length = static_cast<uint8_t>(message[pos]);
        if (length == 0) {
            ++pos;
            return true;
        }
        if ((length & 0xC0) == 0xC0) {  // a compression pointer ends the name
            if (pos + 2 > message.size()) return false;
            pos += 2;
            return true;
        }
        if ((length & 0xC0) != 0) return false;  // reserved label kinds
        pos += 1 + length;
    }
    return false;
}

}  // namespace

int32_t FirstAddressOfDnsAnswer(std::string_view message) {
    constexpr size_t kHeaderSize = 12;
    if (message.size() < kHeaderSize) return -1;
    const uint16_t flags = ReadU16(message, 2);
    if ((flags & 0x8000) == 0 || (flags & 0x000F) != 0) return -1;  // not a good response
    const uint16_t questions = ReadU16(message, 4);
    const uint16_t answers = ReadU16(message, 6);
    size_t pos = kHeaderSize;
    for (uint16_t i = 0; i < questions; ++i) {
        if (!SkipDnsName(message, pos) || pos + 4 > message.size()) return -1;
        pos += 4;  // type, class
    }
    for (uint16_t i = 0; i < answers; ++i) {
        if (!SkipDnsName(message, pos) || pos + 10 > message.size()) return -1;
        const uint16_t type = ReadU16(message, pos);
        const uint16_t rclass = ReadU16(message, pos + 2);
        const uint16_t dataLength = ReadU16(message, pos + 8);
        pos += 10;
        if (pos + dataLength > message.size()) return -1;
        if (type == ns_t_a && rclass == ns_c_in && dataLength == 4) {
            uint32_t address = 0;
            for (size_t b = 0; b < 4; ++b) {
                address = (address << 8) | static_cast<uint8_t>(message[pos + b]);
            }
            return static_cast<int32_t>(address);
        }
        pos += dataLength;
    }
    return -1;
}

int32_t ResolveHostAddr(std::string_view name) {
    return ResolveHostAddr(name, SystemResolver());
}

int32_t ResolveHostAddr(std::string_view name, const TResolverSettings& settings) {
    if (name.empty()) return -1;
    std::ifstream file(settings.HostsFile);
    std::string line;
    while (std::getline(file, line)) {
        std::string_view rest(line);
        rest = rest.substr(0, rest.find('#'));
        size_t pos = 0;
        const std::string address(NextWord(rest, pos));
        int32_t value = 0;
        // Only IPv4 entries can answer; IPv6 lines (::1 ...) are passed over.
        if (address.empty() || !ParseDottedIPv4(address, value)) continue;
        for (std::string_view alias = NextWord(rest, pos); !alias.empty();
             alias = NextWord(rest, pos)) {
            if (SameTextAscii(alias, name)) return value;
        }
    }
    return -1;
}

int32_t ResolveHostToInt(std::string_view name) {
    return ResolveHostToInt(name, SystemResolver());
}

int32_t ResolveHostToInt(std::string_view name, const TResolverSettings& settings) {
    // An empty or over-long name has no DNS form; a NUL would cut the question short.
    if (name.empty() || name.size() > NS_MAXDNAME || name.find('\0') != name.npos) return -1;
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0) {
        res_nclose(&state);
        return -1;
    }
    if (!settings.NameServer.empty()) {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(settings.NameServerPort);
        if (inet_pton(AF_INET, settings.NameServer.c_str(), &server.sin_addr) != 1) {
            res_nclose(&state);
            return -1;
        }
        state.nsaddr_list[0] = server;
        state.nscount = 1;
    }
    std::vector<unsigned char> answer(NS_MAXMSG);
    const std::string question(name);
    const int length = res_nsearch(&state, question.c_str(), ns_c_in, ns_t_a, answer.data(),
                                   static_cast<int>(answer.size()));
    res_nclose(&state);
    if (length < 0) return -1;
    // A truncated answer reports its full length; only the bytes received count.
    const size_t received = std::min(static_cast<size_t>(length), answer.size());
    return FirstAddressOfDnsAnswer(
        std::string_view(reinterpret_cast<const char*>(answer.data()), received));
}

int32_t NormalizeTargetHost(std::string& host) {
    return NormalizeTargetHost(host, SystemResolver());
}

int32_t NormalizeTargetHost(std::string& host, const TResolverSettings& settings) {
    if (host.starts_with("\\\\")) host.erase(0, 2);

    if (host.empty() || host == "localhost") {
        host = settings.LocalHostName ? settings.LocalHostName() : LocalHostName();
        const uint32_t local = settings.LocalIPv4 ? settings.LocalIPv4() : LocalIPv4();
        return static_cast<int32_t>(ntohl(local));
    }

    if (const size_t marker = host.find("::ipv"); marker != host.npos) host.erase(marker);
    const auto colons = std::count(host.begin(), host.end(), ':');
    if (colons > 1) return 0;  // IPv6: nothing to report in an IPv4 field
    if (colons == 1) host.erase(host.find(':'));

    // A dotted address needs no lookup; sending it to DNS would mostly come back empty.
    if (int32_t address = 0; ParseDottedIPv4(host, address)) return address;

    if (const int32_t address = ResolveHostAddr(host, settings); address != -1) {
        host.clear();
        return address;
    }
    return ResolveHostToInt(host, settings);
}

}  // namespace jov
