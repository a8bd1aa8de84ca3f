/*
 * Turns numeric host-status and test-kind codes into captions and capability bits, reads a
 * measured value with an optional unit, splits URL and UNC targets into host, account, path and
 * port, and supplies random digits and the folder of the running executable. ParseValueWithUnit
 * relies on UnitMultiplier and IPTextToInt, and UrlOrUncHost goes through IsUrlScheme and
 * UrlHostPart down to SplitUrl. The only shared state is the folder string computed once by
 * RunningProgramFolder and one random engine per thread behind RandomDigits. The caption tables
 * are fixed arrays indexed directly by code after a range check.
 */
#include "base/vocabulary.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <random>

#include "base/text_utils.h"

namespace jov {

namespace {

// Indexed by host status code; HostStatusCaption bounds-checks against the size of this array, so
// a status appended here becomes valid without further changes.
constexpr std::array<const char*, 16> kHostStatusCaptions = {"Not tested",
                                                             "Host is alive",
                                                             "No answer",
                                                             "Unknown",
                                                             "Unknown host",
                                                             "Checking..",
                                                             "Searching in DNS..",
                                                             "Ok",
                                                             "Bad",
                                                             "Disabled",
                                                             "Bad contents",
                                                             "Wait for Master",
                                                             "Out of schedule",
                                                             "Paused",
                                                             "Warning",
                                                             "Normal"};

// Indexed by test code, with the trailing numbers marking every tenth index; the array length is
// fixed by kTestCaptionCount, so the count and this list must grow together.
constexpr std::array<const char*, kTestCaptionCount> kTestCaptions = {"Ping",              // 0
                                                                      "TCP",               // 1
                                                                      "URL request",       // 2
                                                                      "Drive free space",  // 3
                                                                      "Folder/file size",  // 4
                                                                      "Folder/file availability",
                                                                      "External test",
                                                                      "SSH",
                                                                      "File Integrity",
                                                                      "Oracle server",
                                                                      "UNC resource",  // 10
                                                                      "Interbase server",
                                                                      "MS SQL server",
                                                                      "MySQL server",
                                                                      "Postgre SQL server",
                                                                      "Sybase SQL server",
                                                                      "Process",
                                                                      "Service",
                                                                      "SNMP",
                                                                      "NT Events log",
                                                                      "CPU usage",  // 20
                                                                      "Compare files",
                                                                      "ODBC Query",
                                                                      "SMTP",
                                                                      "POP3",
                                                                      "IMAP",
                                                                      "DNS",
                                                                      "LDAP",
                                                                      "Trace",
                                                                      "Count Files",
                                                                      "RAS",  // 30
                                                                      "Performance Counter",
                                                                      "Script",
                                                                      "UDP",
                                                                      "NTP/SNTP",
                                                                      "Radius",
                                                                      "HTTP",
                                                                      "Text Log",
                                                                      "Shell Script",
                                                                      "Temp. Monitor",
                                                                      "Traffic Monitor",  // 40
                                                                      "SNMP Trap",
                                                                      "WMI",
                                                                      "Mail Relay",
                                                                      "DICOM",
                                                                      "Dominant Process",
                                                                      "DHCP",
                                                                      "Marl Monitor",
                                                                      "SOAP",
                                                                      "E-Mail",
                                                                      "Certificate",  // 50
                                                                      "Domain",
                                                                      "Registry",
                                                                      "SNMP Table",
                                                                      "Memory",
                                                                      "VMhost status",
                                                                      "VMhost CPU usage",
                                                                      "VMhost memory",
                                                                      "VMhost free space",
                                                                      "VM status",
                                                                      "VM CPU usage",  // 60
                                                                      "VM memory",
                                                                      "VM free space",
                                                                      "OPC",
                                                                      "HDD SMART",
                                                                      "Interface Status",
                                                                      "HP Health",
                                                                      "HP Temp",
                                                                      "HP Fans",
                                                                      "HP Power",
                                                                      "HP Disks",  // 70
                                                                      "NetApp Health",
                                                                      "NetApp Temp",
                                                                      "NetApp RAID",
                                                                      "Cisco Health",
                                                                      "Cisco Temp",
                                                                      "Cisco Fans",
                                                                      "Cisco Power",
                                                                      "Juniper Health",
                                                                      "Juniper Temp",
                                                                      "Juniper Fans",  // 80
                                                                      "UPS Health",
                                                                      "UPS Load",
                                                                      "UPS Charge",
                                                                      "UPS Input Voltage",
                                                                      "UPS Output Voltage",
                                                                      "UPS Temperature",
                                                                      "UPS Remaining Time",
                                                                      "Apache",
                                                                      "NGINX",
                                                                      "Tomcat",  // 90
                                                                      "IIS",
                                                                      "Synology Health",
                                                                      "Synology Temp",
                                                                      "Synology Disk Load",
                                                                      "QNAP Health",
                                                                      "QNAP Temp",
                                                                      "QNAP Fans",
                                                                      "BIG-IP Health",
                                                                      "BIG-IP Temp",
                                                                      "BIG-IP Stats",  // 100
                                                                      "Netscaler Temp",
                                                                      "Netscaler Stats",
                                                                      "WebDav free space",
                                                                      "SIP ping",
                                                                      "Antivirus status",
                                                                      "Last OS update",
                                                                      "RMCP Ping",
                                                                      "IPMI Health",
                                                                      "IPMI Temp",
                                                                      "IPMI Fans",  // 110
                                                                      "IPMI Voltage",
                                                                      "IPMI Current",
                                                                      "IPMI Descrete",
                                                                      "DHCP Pool"};

// Folder of the executable including its trailing '/', e.g. "/opt/agent/bin/jov" gives
// "/opt/agent/bin/"; "./" when the link cannot be read or holds no slash.
std::string ProgramFolderOfThisProcess() {
    char buf[4096];
    // readlink does not NUL-terminate, so only the first n bytes of buf are used below.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "./";
    const std::string path(buf, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

// Factor of the first letter of a per-minute unit (k, m, g, t).
double PrefixFactor(char c) {
    // 'm' gives 1024 and 'g' 1048576, so "mb/min" yields 1024 / 60 * 1024 in UnitMultiplier; any
    // other letter, 'k' included, gives 1.
    switch (c) {
        case 'm':
            return 1024.0;
        case 'g':
            return 1048576.0;
        case 't':
            return 1073741824.0;
        default:
            return 1.0;
    }
}

// Each thread gets its own engine, so RandomDigits needs no locking; it is seeded on the thread's
// first call.
std::mt19937_64& ThreadRandom() {
    thread_local std::mt19937_64 engine = [] {
        std::array<uint32_t, 8> seed{};
        size_t got = 0;
        auto* bytes = reinterpret_cast<unsigned char*>(seed.data());
        // getrandom may return fewer bytes than asked or be interrupted, so the loop keeps filling
        // from the current offset until all 32 seed bytes are in.
        while (got < sizeof seed) {
            const ssize_t n = getrandom(bytes + got, sizeof seed - got, 0);
            if (n > 0) {
                got += static_cast<size_t>(n);
            } else if (n < 0 && errno != EINTR) {
                // No getrandom (very old kernel): the library's own entropy source.
                std::random_device device;
                for (auto& word : seed) word = device();
                break;
            }
        }
        // All eight 32-bit words go through seed_seq, so the whole 256-bit seed spreads over the
        // engine state.
        std::seed_seq seq(seed.begin(), seed.end());
        return std::mt19937_64(seq);
    }();
    return engine;
}

}  // namespace

// Empty text for a negative status or one at or past the table size.
std::string HostStatusCaption(int32_t status) {
    if (status < 0 || status >= static_cast<int32_t>(kHostStatusCaptions.size())) return {};
    return kHostStatusCaptions[static_cast<size_t>(status)];
}

// Empty text for a code outside 0..kTestCaptionCount-1.
std::string TestCaption(int32_t code) {
    if (code < 0 || code >= kTestCaptionCount) return {};
    return kTestCaptions[static_cast<size_t>(code)];
}

// Capability bits needed by a test kind, 0 for kinds needing none. Listed codes are settled by the
// switch first; the remaining ranges are checked only after it.
uint32_t TestKindCapability(int32_t code) {
    switch (code) {
        case 2:
        case 36:
        case 48:
        case 103:
            return 0x1;
        case 26:
            return 0x2;
        case 27:
            return 0x4;
        case 34:
            return 0x8;
        case 35:
            return 0x10;
        case 46:
            return 0x20;
        case 23:
        case 24:
        case 25:
        case 43:
        case 49:
            return 0x40;
        case 18:
        case 40:
        case 53:
        case 65:
        case 199:
            return 0x80;
        case 16:
        case 17:
        case 19:
        case 20:
        case 31:
        case 52:
            return 0x100;
        case 3:
        case 42:
        case 45:
            return 0x200;
        case 63:
            return 0x400;
        case 7:
            return 0x800;
        case 10:
            return 0x1000;
        case 47:
            return 0x4000;
        case 104:
            return 0x200000;
        default:
            break;
    }
    // Codes 71-80 and 92-102 share bit 0x80 with the SNMP-style kinds in the switch.
    if ((code >= 71 && code <= 80) || (code >= 92 && code <= 102)) return 0x80;
    // Codes 81-87 get 0x80 plus the extra bit 0x100000.
    if (code >= 81 && code <= 87) return 0x100080;
    return 0;
}

// Computed on the first call only; C++ guarantees this one-time initialisation even when several
// threads call at once.
const std::string& RunningProgramFolder() {
    static const std::string folder = ProgramFolderOfThisProcess();
    return folder;
}

uint32_t IPTextToInt(std::string_view text) {
    uint32_t result = 0;
    int32_t octets = 0;
    size_t i = 0;
    while (octets < 4) {
        size_t digits = 0;
        uint32_t octet = 0;
        // At most three digits per octet, so "1234.0.0.1" fails on the '.' check after "123";
        // leading zeros are accepted, "010" counting as 10.
        while (i < text.size() && IsAsciiDigit(text[i]) && digits < 3) {
            octet = octet * 10 + static_cast<uint32_t>(text[i++] - '0');
            ++digits;
        }
        // Catches an empty octet such as "1..2.3" and values above 255 such as "256".
        if (digits == 0 || octet > 255) return 0;
        result = (result << 8) | octet;
        // A dot is required after each of the first three octets but not after the fourth.
        if (++octets < 4) {
            if (i >= text.size() || text[i] != '.') return 0;
            ++i;
        }
    }
    return i == text.size() ? result : 0;
}

// Factor that turns a value in the given lower-case unit into the base unit: bytes for sizes and
// rates, 1 for plain units, -1 for an unknown unit.
double UnitMultiplier(std::string_view unit) {
    struct Entry {
        std::string_view unit;
        double factor;
    };
    // Bit units are in bytes, so "kbit" is 1024 / 8 = 128; the empty unit maps to 0, which
    // ParseValueWithUnit refuses because it requires a factor of at least 0.5.
    static constexpr Entry kUnits[] = {
        {"", 0},
        {"%", 1},
        {"ms", 1},
        {"v", 1},
        {"c", 1},
        {"f", 1},
        {"kb", 1024.0},
        {"kb/s", 1024.0},
        {"kb/sec", 1024.0},
        {"mb", 1048576.0},
        {"mb/s", 1048576.0},
        {"mb/sec", 1048576.0},
        {"gb", 1073741824.0},
        {"gb/s", 1073741824.0},
        {"gb/sec", 1073741824.0},
        {"tb", 1099511627776.0},
        {"tb/s", 1099511627776.0},
        {"tb/sec", 1099511627776.0},
        {"kbit", 128.0},
        {"kbit/s", 128.0},
        {"kbit/sec", 128.0},
        {"mbit", 131072.0},
        {"mbit/s", 131072.0},
        {"mbit/sec", 131072.0},
        {"gbit", 134217728.0},
        {"gbit/s", 134217728.0},
        {"gbit/sec", 134217728.0},
        {"tbit", 137438953472.0},
        {"tbit/s", 137438953472.0},
        {"tbit/sec", 137438953472.0},
        {"kv", 1000.0},
    };
    // Exact match only; the caller lower-cases the unit first, so "MB" and "mb" both hit the "mb"
    // entry.
    for (const Entry& e : kUnits) {
        if (e.unit == unit) return e.factor;
    }
    // Per-minute units are not in the table and are computed from their first letter, e.g.
    // "kbit/min" gives 128 / 60 ≈ 2.133 and "gb/min" gives 1024 / 60 * 1048576.
    if (unit.find("/min") != std::string_view::npos) {
        // Skips the prefix letter, so "/min" alone leaves "min", matches neither form and ends as
        // -1.
        const std::string_view tail = unit.substr(1);
        if (tail == "bit/min") return 128.0 / 60.0 * PrefixFactor(unit[0]);
        if (tail == "b/min") return 1024.0 / 60.0 * PrefixFactor(unit[0]);
    }
    return -1;
}

// Reads a number, optionally followed after a blank by a unit, into value; value is written only
// on success. With ipAllowed, dotted IPv4 text is accepted as a number.
bool ParseValueWithUnit(std::string_view text, double& value, bool ipAllowed) {
    if (text.empty()) return false;
    // Parsing works on the unquoted copy, so "'5 MB'" is read like 5 MB.
    const std::string s = StripQuotes(text);
    // After unquoting the text must start with a sign or a digit; words such as "inf" or "nan" are
    // refused here.
    if (s.empty() || !(s[0] == '+' || s[0] == '-' || IsAsciiDigit(s[0]))) return false;
    double v = 0;
    // Blanks and tabs separate words, so one word is a bare number and two are number plus unit;
    // three or more are refused.
    switch (CountFields(s, ' ')) {
        case 1: {
            const std::string word = GetField(s, 1, ' ');
            int64_t binary = 0;
            // Checked before the float parse, so "101B" becomes 5.
            if (ParseBinaryLiteral(word, binary)) {
                v = static_cast<double>(binary);
            } else if (ipAllowed && word.size() > 6 && CountChar(word, '.') == 3) {
                const uint32_t ip = IPTextToInt(word);
                if (ip == 0xFFFFFFFFu) return false;
                // The first octet is the least significant byte here.
                v = static_cast<double>(((ip & 0xFF) << 24) | ((ip & 0xFF00) << 8) |
                                        ((ip >> 8) & 0xFF00) | (ip >> 24));
            } else if (!TryStrToFloat(word, v)) {
                return false;
            }
            break;
        }
        case 2: {
            // E.g. "2 MB": the unit "mb" gives 1048576 and the value becomes 2097152; "3 kbit/min"
            // gives 3 * 128 / 60 = 6.4.
            const double factor = UnitMultiplier(AsciiLower(ExtractField(s, 2, ' ')));
            // An unknown unit (-1) or the empty unit (0) fails the 0.5 threshold, as does a number
            // that is not a whole-text float.
            if (factor < 0.5 || !TryStrToFloat(ExtractField(s, 1, ' '), v)) return false;
            v *= factor;
            break;
        }
        default:
            return false;
    }
    // Values beyond ±1e36 or not finite are refused even though they parsed.
    if (!std::isfinite(v) || std::fabs(v) > 1e36) return false;
    value = v;
    return true;
}

bool IsUrlScheme(std::string_view text) {
    const std::string head = AsciiLower(text.substr(0, 7));
    return head.compare(0, 6, "ftp://") == 0 || head == "ftps://" || head == "sftp://" ||
           head == "http://" || head == "https:/";
}

// Host of a target: the URL host for a recognised scheme, the "\\server" prefix with its
// backslashes for UNC text, and "localhost" for anything else, e.g. a bare path.
std::string UrlOrUncHost(std::string_view text) {
    if (IsUrlScheme(text)) return UrlHostPart(text);
    if (text.substr(0, 2) != "\\\\") return "localhost";
    // Two backslashes alone name no host at all; followed by a third they give the empty
    // server name with its backslashes, which the target normaliser takes for this machine.
    if (text.size() == 2) return "localhost";
    // With no further backslash find returns npos and the whole text is the host, e.g. "\\srv"
    // stays "\\srv".
    return std::string(text.substr(0, text.find('\\', 2)));
}

// Only the host is kept; the port and the other parts SplitUrl fills are discarded.
std::string UrlHostPart(std::string_view url) {
    std::string host, user, password, path;
    int32_t port = 80;
    SplitUrl(url, host, user, password, path, port);
    return host;
}

void SplitUrl(std::string_view url, std::string& host, std::string& user, std::string& password,
              std::string& path, int32_t& port) {
    host.clear();
    user.clear();
    password.clear();
    path.clear();
    // Without a known scheme prefix the port stays 80 and the whole url is parsed as
    // user@host:port/path.
    port = 80;
    struct Scheme {
        std::string_view prefix;
        int32_t port;
    };
    static constexpr Scheme kSchemes[] = {{"ftp://", 21},    {"gopher://", 70}, {"http://", 80},
                                          {"https://", 443}, {"sftp://", 22},   {"ftps://", 990}};
    std::string_view rest = url;
    for (const Scheme& s : kSchemes) {
        if (rest.size() >= s.prefix.size() &&
            SameTextAscii(rest.substr(0, s.prefix.size()), s.prefix)) {
            rest.remove_prefix(s.prefix.size());
            port = s.port;
            break;
        }
    }
    const size_t at = rest.find('@');
    if (at != std::string_view::npos) {
        std::string_view account = rest.substr(0, at);
        rest.remove_prefix(at + 1);
        const size_t colon = account.find(':');
        if (colon != std::string_view::npos) {
            // At most 200 bytes of password are kept.
            password = std::string(account.substr(colon + 1, 200));
            account = account.substr(0, colon);
        }
        user = std::string(account);
    }
    // The path starts after the first '/', which is dropped; a backslash separates only when no
    // '/' is present.
    size_t sep = rest.find('/');
    if (sep == std::string_view::npos) sep = rest.find('\\');
    std::string_view hostPart = rest;
    if (sep != std::string_view::npos) {
        hostPart = rest.substr(0, sep);
        path = std::string(rest.substr(sep + 1));
    }
    const size_t colon = hostPart.find(':');
    if (colon != std::string_view::npos) {
        int32_t p = 0;
        if (TryStrToInt32(hostPart.substr(colon + 1, 200), p)) port = p;
        hostPart = hostPart.substr(0, colon);
    }
    host = std::string(hostPart);
}

// n random decimal digits from the calling thread's engine; an empty text for n of zero or less.
std::string RandomDigits(int32_t n) {
    if (n <= 0) return {};
    std::uniform_int_distribution<int> digit(0, 9);
    auto& engine = ThreadRandom();
    std::string out(static_cast<size_t>(n), '0');
    // Each digit is drawn independently and uniformly from 0-9, so leading zeros occur.
    for (char& c : out) c = static_cast<char>('0' + digit(engine));
    return out;
}

}  // namespace jov
