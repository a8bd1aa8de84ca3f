/*
 * Turns an agent's sysDescr text into a short OS name by trying a fixed order of substring rules,
 * where the first rule that hits wins. It also renders an SNMP DateAndTime octet string as
 * "YYYY-MM-DD hh:mm" and holds the one process-wide access list. Pos and Copy count positions from
 * 1, so the rules can add a match position to a prefix length directly. Pad zero-fills the date
 * fields.
 */
#include "snmp/os_ident.h"

#include "base/text_utils.h"

namespace jov {

namespace {

// 1-based position of `what` in s, 0 when absent.
size_t Pos(const std::string& what, const std::string& s) {
    const size_t at = s.find(what);
    // A miss gives 0 and a hit at index 0 gives 1, so callers can treat the result as a truth
    // value and as a position at once.
    return at == std::string::npos ? 0 : at + 1;
}

// Up to n characters from the 1-based position p.
std::string Copy(const std::string& s, size_t p, size_t n) {
    // A position below 1 or past the end gives an empty text. substr clamps n to what remains, so
    // Copy of a 5-character text from position 3 with n 100 yields its last 3 characters.
    if (p < 1 || p > s.size()) return {};
    return s.substr(p - 1, n);
}

// Adds leading zeros up to width and never cuts a longer text. Pad(7, 2) is "07" and Pad(2023, 2)
// stays "2023".
std::string Pad(int value, int width) {
    std::string text = std::to_string(value);
    while (static_cast<int>(text.size()) < width) text.insert(text.begin(), '0');
    return text;
}

}  // namespace

std::string OSFromSysDescr(const std::string& sysDescr) {
    std::string s = sysDescr;
    bool matched = false;
    size_t p = 0;
    if ((p = Pos("Software: Windows", s)) != 0) {
        // p - 1 is the 0-based start of "Software: Windows". Erasing p + 9 characters removes
        // everything up to and including the 10-character "Software: ", so s now begins with
        // "Windows".
        s.erase(0, p + 9);
        const size_t q = Pos("Version ", s);
        if (q != 0) {
            // q + 8 is the position just past the 8-character "Version ", so the first
            // space-separated field from there is the version word.
            s = "Windows " + GetField(Copy(s, q + 8, 100), 1, ' ');
            matched = true;
        }
    }
    // If the Windows text has no "Version ", s has already lost its prefix and the rules below run
    // on the shortened text.
    if (!matched) {
        matched = true;
        if ((p = Pos("Linux", s)) != 0) {
            s = "Linux " + GetField(Copy(s, p, 100), 3, ' ');
        } else if ((p = Pos("HP-UX", s)) != 0) {
            s = "HP-UX " + GetField(Copy(s, p, 100), 3, ' ');
        } else if ((p = Pos("AIX release", s)) != 0) {
            s = Copy(s, p, 100);
            s = "AIX " + Trim(GetField(s, 2, ':').substr(0, 2)) + "." + Trim(GetField(s, 1, ':').substr(0, 2));
        } else if ((p = Pos("AIX version:", s)) != 0) {
            s = "AIX " + GetField(Copy(s, p, 100), 3, ' ');
        } else if ((p = Pos("VMware ", s)) != 0) {
            const std::string tail = Copy(s, p, 100);
            s = "VMware " + GetField(tail, 2, ' ') + GetField(tail, 3, ' ');
        } else if (s.rfind("Sun", 0) == 0) {
            s = "SunOS " + GetField(Copy(s, 1, 100), 3, ' ');
        } else if (s.rfind("Cisco", 0) == 0 && (p = Pos("Version ", s)) != 0) {
            s = "Cisco " + GetField(Copy(s, p, 100), 2, ' ');
        } else if (s.rfind("Darwin", 0) == 0) {
            s = "MacOS " + GetField(s, 3, ' ');
        } else if (Pos("FreeBSD", s) != 0 && (p = Pos("-RELEASE", s)) != 0) {
            // The copy starts 7 characters before "-RELEASE", or at the first character when the
            // match is nearer the start than that.
            s = "FreeBSD " + GetField(Copy(s, p > 7 ? p - 7 : 1, 100), 2, ' ');
        } else if (GetField(s, 2, ' ') == "Windows" || GetField(s, 2, ' ') == "Windows(R)") {
            s = "Windows " + GetField(s, 3, ' ');
        } else {
            matched = false;
        }
    }
    // Drops one trailing separator left behind by field splitting. Then it drops one trailing
    // quote unless the text also opens with that same quote. Unmatched texts are trimmed in the
    // same way.
    if (!s.empty() && (s.back() == ',' || s.back() == '-' || s.back() == ':' || s.back() == ';')) s.pop_back();
    if (!s.empty() && (s.back() == '"' || s.back() == '\'') && s.front() != s.back()) s.pop_back();
    return s;
}

std::string SnmpDateAndTimeText(const std::string& octets) {
    // The first two octets form the year, most significant first. For example, octets 7 and 231
    // give 7*256+231 = 2023. Month, day, hour and minute follow in single octets. Seconds and any
    // zone octets are not shown, and a year of 0 or 1 yields an empty text.
    if (octets.size() != 8 && octets.size() != 11) return {};
    const auto b = [&octets](size_t i) { return static_cast<unsigned char>(octets[i]); };
    const int year = b(0) * 256 + b(1);
    if (year == 0 || year == 1) return {};
    return Pad(year, 4) + "-" + Pad(b(2), 2) + "-" + Pad(b(3), 2) + " " + Pad(b(4), 2) + ":" + Pad(b(5), 2);
}

TSnmpAccList& SnmpAccList() {
    // A function-local static is built on the first call and shared by every caller for the rest
    // of the process.
    static TSnmpAccList list;
    return list;
}

}  // namespace jov
