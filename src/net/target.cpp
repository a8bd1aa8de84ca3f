#include "net/target.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <netdb.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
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

// Where the data of the first answer record of this type (class IN, `length` bytes) starts;
// npos when the message is no good response or holds none.
size_t FindDnsAnswerData(std::string_view message, uint16_t wantedType, uint16_t length) {
    constexpr size_t kHeaderSize = 12;
    constexpr size_t kNone = std::string_view::npos;
    if (message.size() < kHeaderSize) return kNone;
    const uint16_t flags = ReadU16(message, 2);
    if ((flags & 0x8000) == 0 || (flags & 0x000F) != 0) return kNone;  // not a good response
    const uint16_t questions = ReadU16(message, 4);
    const uint16_t answers = ReadU16(message, 6);
    size_t pos = kHeaderSize;
    for (uint16_t i = 0; i < questions; ++i) {
        if (!SkipDnsName(message, pos) || pos + 4 > message.size()) return kNone;
        pos += 4;  // type, class
    }
    for (uint16_t i = 0; i < answers; ++i) {
        if (!SkipDnsName(message, pos) || pos + 10 > message.size()) return kNone;
        const uint16_t type = ReadU16(message, pos);
        const uint16_t rclass = ReadU16(message, pos + 2);
        const uint16_t dataLength = ReadU16(message, pos + 8);
        pos += 10;
        if (pos + dataLength > message.size()) return kNone;
        if (type == wantedType && rclass == ns_c_in && dataLength == length) return pos;
        pos += dataLength;
    }
    return kNone;
}

// Walks the hosts file, in order, through the entries that name `name` (canonical name or
// alias, ASCII case ignored) until `take` accepts one's address word; false when none.
bool FindHostsEntry(std::string_view name, const TResolverSettings& settings,
                    const std::function<bool(const std::string& address)>& take) {
    std::ifstream file(settings.HostsFile);
    std::string line;
    while (std::getline(file, line)) {
        std::string_view rest(line);
        rest = rest.substr(0, rest.find('#'));
        size_t pos = 0;
        const std::string address(NextWord(rest, pos));
        if (address.empty()) continue;
        for (std::string_view alias = NextWord(rest, pos); !alias.empty();
             alias = NextWord(rest, pos)) {
            if (SameTextAscii(alias, name)) {
                if (take(address)) return true;
                break;
            }
        }
    }
    return false;
}

// The answer of the system resolver's servers (or the configured one) to a question of
// this type about the name; empty when none came. `nameKnown`, when given, tells whether a
// server knew the name (it answered, perhaps with no record of the type).
std::string QueryDns(std::string_view name, const TResolverSettings& settings, int type,
                     bool* nameKnown = nullptr) {
    if (nameKnown) *nameKnown = false;
    // An empty or over-long name has no DNS form; a NUL would cut the question short.
    if (name.empty() || name.size() > NS_MAXDNAME || name.find('\0') != name.npos) return {};
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0) {
        res_nclose(&state);
        return {};
    }
    if (!settings.NameServer.empty()) {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(settings.NameServerPort);
        if (inet_pton(AF_INET, settings.NameServer.c_str(), &server.sin_addr) != 1) {
            res_nclose(&state);
            return {};
        }
        state.nsaddr_list[0] = server;
        state.nscount = 1;
    }
    std::vector<unsigned char> answer(NS_MAXMSG);
    const std::string question(name);
    const int length = res_nsearch(&state, question.c_str(), ns_c_in, type, answer.data(),
                                   static_cast<int>(answer.size()));
    // The verdict of the whole search is left in the thread's h_errno.
    if (nameKnown) *nameKnown = length >= 0 || h_errno == NO_DATA || state.res_h_errno == NO_DATA;
    res_nclose(&state);
    if (length < 0) return {};
    // A truncated answer reports its full length; only the bytes received count.
    const size_t received = std::min(static_cast<size_t>(length), answer.size());
    return std::string(reinterpret_cast<const char*>(answer.data()), received);
}

// Whether the hosts file, or DNS for a name it knows, gives the name an IPv6 address: such
// a name is reached over IPv6, and has no IPv4 address to report rather than being unknown.
bool HasIPv6Address(std::string_view name, const TResolverSettings& settings, bool askDns) {
    const bool inHostsFile = FindHostsEntry(name, settings, [](std::string address) {
        address = address.substr(0, address.find('%'));
        in6_addr parsed{};
        return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
    });
    if (inHostsFile) return true;
    return askDns && FindDnsAnswerData(QueryDns(name, settings, ns_t_aaaa), ns_t_aaaa, 16) !=
                         std::string_view::npos;
}

}  // namespace

int32_t FirstAddressOfDnsAnswer(std::string_view message) {
    const size_t pos = FindDnsAnswerData(message, ns_t_a, 4);
    if (pos == std::string_view::npos) return -1;
    uint32_t address = 0;
    for (size_t b = 0; b < 4; ++b) address = (address << 8) | static_cast<uint8_t>(message[pos + b]);
    return static_cast<int32_t>(address);
}

int32_t ResolveHostAddr(std::string_view name) {
    return ResolveHostAddr(name, SystemResolver());
}

int32_t ResolveHostAddr(std::string_view name, const TResolverSettings& settings) {
    if (name.empty()) return -1;
    int32_t value = -1;
    // Only IPv4 entries can answer; IPv6 lines (::1 ...) are passed over.
    const bool found = FindHostsEntry(name, settings, [&value](const std::string& address) {
        return ParseDottedIPv4(address, value);
    });
    return found ? value : -1;
}

int32_t ResolveHostToInt(std::string_view name) {
    return ResolveHostToInt(name, SystemResolver());
}

int32_t ResolveHostToInt(std::string_view name, const TResolverSettings& settings) {
    return FirstAddressOfDnsAnswer(QueryDns(name, settings, ns_t_a));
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
    // DNS is asked for IPv6 only about a name it knows: an unknown name costs no second
    // question.
    bool known = false;
    const int32_t address = FirstAddressOfDnsAnswer(QueryDns(host, settings, ns_t_a, &known));
    if (address == -1 && HasIPv6Address(host, settings, known)) return 0;
    return address;
}

}  // namespace jov
