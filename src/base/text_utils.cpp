/*
 * Locale-free helpers for byte strings. They split text into separator fields, blank-separated
 * words and CSV cells, take tokens off the front of a string, and search and replace with optional
 * case folding and whole-word checks. They also handle percent escapes, number-to-text conversion,
 * UTF-8/UTF-16 conversion, trimming and number parsing. Positions they return are 1-based, with 0
 * meaning not found. The field routines share FieldStartIndex or FindWord, and the replace
 * routines end in ReplaceCore or FindText.
 */
#include "base/text_utils.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace jov {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// In blank mode space, tab, CR and LF separate words, and a run of them counts as one separator.
inline bool IsBlankMode(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Start index (0-based) and length of every word in blank mode, stopping at word n.
// Returns false when there are fewer than n words.
bool FindWord(std::string_view text, int32_t n, size_t& start, size_t& len) {
    // Skips leading blanks, then consumes one word per pass: "  ab  cd" with n = 2 gives start 6
    // and len 2.
    size_t i = 0;
    int32_t word = 0;
    while (i < text.size()) {
        while (i < text.size() && IsBlankMode(text[i])) ++i;
        if (i >= text.size()) break;
        size_t b = i;
        while (i < text.size() && !IsBlankMode(text[i])) ++i;
        if (++word == n) {
            start = b;
            len = i - b;
            return true;
        }
    }
    return false;
}

// 0-based index where the n-th field (n >= 1) begins, or npos when there are fewer than
// n-1 separators. The result may equal text.size() (empty last field).
size_t FieldStartIndex(std::string_view text, int32_t n, char sep) {
    // With "a,,b", sep ',' and n = 3 the result is 3, just after the second comma; n of 1 or less
    // always starts at 0, even for empty text.
    if (n <= 1) return 0;
    int32_t seps = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == sep && ++seps == n - 1) return i + 1;
    }
    return std::string_view::npos;
}

bool MatchAt(std::string_view text, size_t pos, std::string_view search, bool foldCase) {
    // The folding loop indexes text directly, so callers make sure pos + search.size() fits in
    // text, as ReplaceCore and SameTextAscii do.
    if (!foldCase) return text.compare(pos, search.size(), search) == 0;
    for (size_t k = 0; k < search.size(); ++k) {
        if (AsciiLowerChar(text[pos + k]) != AsciiLowerChar(search[k])) return false;
    }
    return true;
}

template <typename Char, typename Fold, typename IsWord>
int32_t FindTextImpl(std::basic_string_view<Char> text, std::basic_string_view<Char> search,
                     bool caseSensitive, bool wholeWord, Fold fold, IsWord isWord) {
    if (search.empty() || search.size() > text.size()) return 0;
    const size_t last = text.size() - search.size();
    for (size_t pos = 0; pos <= last; ++pos) {
        bool equal = true;
        for (size_t k = 0; k < search.size() && equal; ++k) {
            equal =
                caseSensitive ? text[pos + k] == search[k] : fold(text[pos + k]) == fold(search[k]);
        }
        if (!equal) continue;
        // A whole-word match needs each neighbour that exists to be a non-word character by
        // isWord; otherwise the scan moves on one position, so a later occurrence can still
        // qualify.
        if (wholeWord) {
            const size_t after = pos + search.size();
            if ((pos > 0 && isWord(text[pos - 1])) || (after < text.size() && isWord(text[after])))
                continue;
        }
        return static_cast<int32_t>(pos + 1);
    }
    return 0;
}

}  // namespace

// ---- Fields and tokens ----------------------------------------------------------------

std::string ExtractField(std::string_view text, int32_t n, char sep) {
    // Each occurrence of sep separates, so adjacent separators give empty fields: in "a,,b" field
    // 2 is empty, and so is field 4, since there are only two commas.
    if (n < 1) return {};
    const size_t start = FieldStartIndex(text, n, sep);
    if (start == std::string_view::npos) return {};
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    return std::string(text.substr(start, end - start));
}

int32_t FieldStart(std::string_view text, int32_t n, char sep) {
    const size_t start = FieldStartIndex(text, n, sep);
    // Unlike FieldPos, an empty last field gives 0: in "a," field 2 starts at index 2, which
    // equals the size.
    if (start == std::string_view::npos || start >= text.size()) return 0;
    return static_cast<int32_t>(start + 1);
}

std::string GetField(std::string_view text, int32_t n, char sep) {
    // Any separator but a space is taken literally; a space switches to blank mode, where runs of
    // blanks collapse and leading blanks are skipped.
    if (sep != ' ') return ExtractField(text, n, sep);
    size_t start = 0, len = 0;
    if (n < 1 || !FindWord(text, n, start, len)) return {};
    return std::string(text.substr(start, len));
}

int32_t FieldPos(std::string_view text, int32_t n, char sep) {
    // Here n below 1 means the first field, whereas ExtractField and GetField return empty for it.
    if (n < 1) n = 1;
    if (sep == ' ') {
        size_t start = 0, len = 0;
        return FindWord(text, n, start, len) ? static_cast<int32_t>(start + 1) : 0;
    }
    const size_t start = FieldStartIndex(text, n, sep);
    return start == std::string_view::npos ? 0 : static_cast<int32_t>(start + 1);
}

int32_t CountFields(std::string_view text, char sep) {
    if (text.empty()) return 0;
    if (sep != ' ') {
        // A trailing separator opens no new field: "a,b," counts 2, ",a" counts 2 and "," counts
        // 1.
        int32_t count = CountChar(text, sep) + 1;
        if (text.back() == sep) --count;
        return count;
    }
    int32_t words = 0;
    bool inWord = false;
    for (char c : text) {
        // Only space and tab separate here, so CR and LF count as word characters, unlike in
        // FindWord.
        const bool blank = c == ' ' || c == '\t';
        if (!blank && !inWord) ++words;
        inWord = !blank;
    }
    return words;
}

int32_t CountChar(std::string_view text, char c) {
    int32_t count = 0;
    for (char x : text) count += x == c;
    return count;
}

std::string TakeUntil(std::string& text, char c) {
    const size_t pos = text.find(c);
    std::string head;
    if (pos == std::string::npos) {
        // Without the separator the whole text becomes the head and text is left empty; otherwise
        // the separator itself is dropped.
        head.swap(text);
    } else {
        head = text.substr(0, pos);
        text.erase(0, pos + 1);
    }
    return head;
}

std::string TakeToken(std::string& text) {
    if (text.empty()) return {};
    const char q = text[0];
    // A token that starts with a quote runs to the matching quote, which is removed together with
    // at most one following space: "'a b' c" gives "a b" and leaves "c". An unclosed quote falls
    // back to splitting at the first space, keeping the quote.
    if (q == '\'' || q == '"') {
        const size_t close = text.find(q, 1);
        if (close != std::string::npos) {
            std::string token = text.substr(1, close - 1);
            size_t cut = close + 1;
            if (cut < text.size() && text[cut] == ' ') ++cut;
            text.erase(0, cut);
            return token;
        }
    }
    return TakeUntil(text, ' ');
}

std::string ExtractCsvField(std::string_view line, int32_t n, char sep) {
    if (n < 1) return {};
    size_t i = 0;
    for (int32_t field = 1;; ++field) {
        const size_t start = i;
        if (i < line.size() && line[i] == '"') {
            // A quoted field: separators inside do not split, "" is an escaped quote.
            ++i;
            while (i < line.size()) {
                if (line[i] == '"') {
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                ++i;
            }
        }
        while (i < line.size() && line[i] != sep) ++i;
        // Text after a closing quote, up to the separator, stays in the same field; only a field
        // that starts and ends with a quote is unquoted. In a,"b,c",d field 2 is b,c, and "x""y"
        // becomes x"y.
        if (field == n) {
            std::string_view raw = line.substr(start, i - start);
            if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
                raw = raw.substr(1, raw.size() - 2);
                std::string out;
                out.reserve(raw.size());
                for (size_t k = 0; k < raw.size(); ++k) {
                    out += raw[k];
                    if (raw[k] == '"' && k + 1 < raw.size() && raw[k + 1] == '"') ++k;
                }
                return out;
            }
            return std::string(raw);
        }
        // Running out of line before field n gives empty.
        if (i >= line.size()) return {};
        ++i;  // past the separator
    }
}

std::string TextAfterLast(std::string_view text, char c) {
    const size_t pos = text.rfind(c);
    if (pos == std::string_view::npos) return std::string(text);
    // At most 255 characters after the last c are returned; without c the whole text comes back.
    return std::string(text.substr(pos + 1, 255));
}

std::string StripQuotes(std::string_view text) {
    // Both ends must hold the same quote character, so 'a" is returned unchanged.
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') &&
        text.back() == text.front())
        return std::string(text.substr(1, text.size() - 2));
    return std::string(text);
}

// The order is sub before text; the result is the 1-based start of the last occurrence, or 0 when
// sub is absent or empty.
int32_t LastPos(std::string_view sub, std::string_view text) {
    if (sub.empty()) return 0;
    const size_t pos = text.rfind(sub);
    return pos == std::string_view::npos ? 0 : static_cast<int32_t>(pos + 1);
}

std::string ExtractTagValue(std::string_view text, std::string_view tag) {
    // Tags are found case-insensitively in a lowered copy. AsciiLower keeps the length, so the
    // copy's indices cut the value from the original text with its case intact.
    const std::string lower = AsciiLower(text);
    const std::string ltag = AsciiLower(tag);
    const std::string open = "<" + ltag + ">";
    const size_t openPos = lower.find(open);
    if (openPos == std::string::npos) return {};
    const size_t valueStart = openPos + open.size();
    // The first closing tag anywhere is used; if it lies before the end of the opening tag, the
    // result is empty.
    const size_t closePos = lower.find("</" + ltag + ">");
    if (closePos == std::string::npos || closePos < valueStart) return {};
    return std::string(text.substr(valueStart, closePos - valueStart));
}

// ---- Search and replace ---------------------------------------------------------------

int32_t FindText(std::string_view text, std::string_view search, bool caseSensitive,
                 bool wholeWord) {
    return FindTextImpl<char>(text, search, caseSensitive, wholeWord, AsciiLowerChar, IsWordChar);
}

int32_t FindTextW(std::u16string_view text, std::u16string_view search, bool caseSensitive,
                  bool wholeWord) {
    return FindTextImpl<char16_t>(text, search, caseSensitive, wholeWord, AsciiLowerCharW,
                                  IsWordCharW);
}

std::string ReplaceCore(std::string_view text, std::string_view search,
                        std::string_view replacement, int32_t flags) {
    // An empty search, or one longer than text, gives the text back unchanged.
    if (search.empty() || search.size() > text.size()) return std::string(text);
    const bool all = (flags & kReplaceAll) != 0;
    const bool fold = (flags & kReplaceIgnoreCase) != 0;
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    bool replaced = false;
    // Scans left to right and consumes matched text, so matches never overlap: replacing "aa" with
    // "b" in "aaa" in all mode gives "ba".
    while (pos < text.size()) {
        if ((all || !replaced) && pos + search.size() <= text.size() &&
            MatchAt(text, pos, search, fold)) {
            out += replacement;
            pos += search.size();
            replaced = true;
            continue;
        }
        // In single mode, once the first replacement is made, the rest is copied in one piece.
        if (replaced && !all) {
            out += text.substr(pos);
            break;
        }
        out += text[pos++];
    }
    return out;
}

std::string ReplaceFirst(std::string_view search, std::string_view replacement,
                         std::string_view text) {
    return ReplaceCore(text, search, replacement, 0);
}

std::string ReplaceText(std::string_view search, std::string_view replacement,
                        std::string_view text, bool caseSensitive) {
    if (search.empty() || text.empty()) return std::string(text);
    // A one-character search with a one-character replacement is done in place character by
    // character, without ReplaceCore.
    if (search.size() == 1 && replacement.size() == 1) {
        std::string out(text);
        const char from = caseSensitive ? search[0] : AsciiLowerChar(search[0]);
        for (char& c : out) {
            if ((caseSensitive ? c : AsciiLowerChar(c)) == from) c = replacement[0];
        }
        return out;
    }
    return ReplaceCore(text, search, replacement,
                       caseSensitive ? kReplaceAll : kReplaceAll | kReplaceIgnoreCase);
}

std::string ReplaceWord(std::string_view search, std::string_view replacement,
                        std::string_view text, bool caseSensitive, bool wholeWord) {
    std::string out;
    std::string_view rest = text;
    for (;;) {
        // Each search starts after the previous match, so replacement text is never searched
        // again. An empty search makes FindText return 0, and the text comes back unchanged.
        const int32_t pos = FindText(rest, search, caseSensitive, wholeWord);
        if (pos == 0) break;
        out += rest.substr(0, pos - 1);
        out += replacement;
        rest.remove_prefix(pos - 1 + search.size());
    }
    out += rest;
    return out;
}

// ---- Escapes, numbers and character classes ------------------------------------------

std::string PercentEncode(std::string_view text, bool all) {
    // Without all, bytes below '0' (space, '%', '/' and other punctuation) and non-ASCII bytes are
    // escaped, while bytes from '0' to 0x7F stay: "a b" becomes "a%20b".
    auto needs = [all](unsigned char c) { return all || c < 0x30 || c >= 0x80; };
    bool any = false;
    for (unsigned char c : text) any = any || needs(c);
    // Text that needs no escape is returned as it is.
    if (!any) return std::string(text);
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (needs(c)) {
            out += '%';
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' followed by two letters or digits becomes one byte, e.g. "%41" gives 'A'; any
        // other '%' is copied literally.
        if (text[i] == '%' && i + 2 < text.size() && IsAsciiAlnum(text[i + 1]) &&
            IsAsciiAlnum(text[i + 2])) {
            out += static_cast<char>(
                (HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2])) & 0xFF);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

int32_t HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Letters go on past F: 'G' gives 16 and 'Z' gives 35. Anything that is not a letter or digit
    // gives 0.
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    return 0;
}

void ByteToHexPair(uint8_t b, char& high, char& low) {
    high = kHexDigits[b >> 4];
    low = kHexDigits[b & 0x0F];
}

std::string ByteToHex(uint8_t b) {
    std::string out(2, '0');
    ByteToHexPair(b, out[0], out[1]);
    return out;
}

std::string IntToBase(int64_t value, uint8_t base) {
    if (base < 2 || base > 36) return {};
    static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // The magnitude as unsigned, so that the most negative value has one too.
    uint64_t mag = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    char buf[66];
    size_t pos = sizeof buf;
    // Digits are filled in from the end of the buffer, so no reversal is needed: -5 in base 2
    // gives "-101", 255 in base 16 gives "FF".
    do {
        buf[--pos] = kDigits[mag % base];
        mag /= base;
    } while (mag != 0);
    if (value < 0) buf[--pos] = '-';
    return std::string(buf + pos, sizeof buf - pos);
}

bool ParseBinaryLiteral(std::string_view text, int64_t& value) {
    // "101B" gives 5. At most 64 binary digits may precede the trailing B, and the size check
    // refuses "B" alone.
    if (text.size() < 2 || text.back() != 'B' || text.size() - 1 > 64) return false;
    uint64_t v = 0;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '0' && text[i] != '1') return false;
        v = (v << 1) | static_cast<uint64_t>(text[i] - '0');
    }
    value = static_cast<int64_t>(v);
    return true;
}

std::string RepeatChar(char c, uint16_t n) {
    return std::string(n, c);
}

std::string ZeroPad(std::string_view text, uint16_t width) {
    if (text.size() >= width) return std::string(text);
    return std::string(width - text.size(), '0') + std::string(text);
}

CharSet MakeCharSet(std::string_view chars) {
    CharSet set;
    // Each byte is marked by its unsigned value, so bytes above 127 map to indices 128-255.
    for (unsigned char c : chars) set.set(c);
    return set;
}

bool ContainsCharOf(std::string_view text, const CharSet& set) {
    for (unsigned char c : text) {
        if (set.test(c)) return true;
    }
    return false;
}

std::u16string ToUnicodeText(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t cp = b0;
        // Lead bytes 0xC0, 0xC1 and above 0xF4 are left out here because they can only start
        // overlong or out-of-range sequences; they become U+FFFD.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            extra = 1, cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            extra = 2, cp = b0 & 0x0F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            extra = 3, cp = b0 & 0x07;
        } else if (b0 >= 0x80) {
            cp = 0xFFFD;  // a continuation byte or a byte no sequence starts with
        }
        // A sequence cut short by the end of text, or holding a byte that is not 10xxxxxx, becomes
        // U+FFFD with only its first byte consumed, so the next byte is decoded afresh.
        bool ok = i + extra < text.size();
        for (size_t k = 1; ok && k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            ok = (b & 0xC0) == 0x80;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are refused too.
        if (!ok || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            cp = 0xFFFD;
            extra = 0;
        }
        // Code points above U+FFFF become a surrogate pair: U+1F600 gives 0xD83D, 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += extra + 1;
    }
    return out;
}

std::string FromUnicodeText(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        // A high surrogate followed by a low one combines into one code point; a lone surrogate of
        // either kind is written as U+FFFD.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        // Encodes to 1 to 4 UTF-8 bytes by range, e.g. U+00E9 gives 0xC3 0xA9.
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// ---- Case, trimming and locale-free number conversion -------------------------------

std::string AsciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = AsciiLowerChar(c);
    return out;
}

std::string AsciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = AsciiUpperChar(c);
    return out;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
    // The sizes are compared first, so MatchAt never reads past either string.
    return a.size() == b.size() && MatchAt(a, 0, b, true);
}

std::string Trim(std::string_view text) {
    return TrimRight(TrimLeft(text));
}

std::string TrimLeft(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) <= 32) ++i;
    return std::string(text.substr(i));
}

std::string TrimRight(std::string_view text) {
    size_t n = text.size();
    while (n > 0 && static_cast<unsigned char>(text[n - 1]) <= 32) --n;
    return std::string(text.substr(0, n));
}

bool TryStrToInt64(std::string_view text, int64_t& value) {
    // std::from_chars takes a leading '-' but not '+', so a single '+' is dropped here; "+-5" and
    // "+" alone are refused.
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text[0] == '-') return false;
    }
    if (text.empty()) return false;
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be used, so "12a" and " 12" fail; from_chars reports overflow as an
    // error.
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    value = v;
    return true;
}

bool TryStrToInt32(std::string_view text, int32_t& value) {
    int64_t v = 0;
    // The 64-bit result is range-checked, so "3000000000" fails instead of wrapping.
    if (!TryStrToInt64(text, v) || v < std::numeric_limits<int32_t>::min() ||
        v > std::numeric_limits<int32_t>::max())
        return false;
    value = static_cast<int32_t>(v);
    return true;
}

int64_t StrToInt64Def(std::string_view text, int64_t def) {
    int64_t v = 0;
    return TryStrToInt64(text, v) ? v : def;
}

int32_t StrToIntDef(std::string_view text, int32_t def) {
    int32_t v = 0;
    return TryStrToInt32(text, v) ? v : def;
}

bool TryStrToFloat(std::string_view text, double& value) {
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text[0] == '-') return false;
    }
    if (text.empty()) return false;
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Infinity and NaN spellings that from_chars accepts are refused here, and '.' is the decimal
    // point whatever the locale.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return false;
    value = v;
    return true;
}

}  // namespace jov
