// Text routines shared by every part of the agent: fields and tokens of request lines,
// search and replace with case and whole-word options, percent and line-break escapes,
// hex and base-N numbers, tag values and character classes.
//
// Texts are byte strings (as a rule UTF-8); positions are 1-based and 0 means "not found".
// No routine consults the C locale: case folding is ASCII-only and numbers are read and
// written with '.' as the decimal separator.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>

namespace jov {

// ---- Fields and tokens ----------------------------------------------------------------

// n-th field (1-based) of the text split at every separator; empty fields count.
std::string ExtractField(std::string_view text, int32_t n, char sep);
// Position where ExtractField's n-th field begins; 0 when that lies beyond the text.
int32_t FieldStart(std::string_view text, int32_t n, char sep);
// As ExtractField, but a blank separator takes words (tab, CR, LF count as blanks and
// runs of blanks separate once).
std::string GetField(std::string_view text, int32_t n, char sep);
// Start position of the n-th field as GetField counts it; 0 when absent.
int32_t FieldPos(std::string_view text, int32_t n, char sep);
// Number of fields: separators + 1, a trailing separator adding none; with a blank the
// number of words (blanks and tabs separate). The empty text has 0 fields.
int32_t CountFields(std::string_view text, char sep);
int32_t CountChar(std::string_view text, char c);
// Removes and returns the first token of a command line: a phrase in ' or " quotes
// (quotes and one blank after them dropped), else the text up to the first blank.
std::string TakeToken(std::string& text);
// Removes and returns the part before the first c (c removed too); without c the whole
// text is returned and the text becomes empty.
std::string TakeUntil(std::string& text, char c);
// n-th field of a delimited line where a field that begins with '"' runs to its closing
// quote and "" inside stands for one quote.
std::string ExtractCsvField(std::string_view line, int32_t n, char sep);
// The text after the last c, at most 255 bytes; the whole text when c is absent.
std::string TextAfterLast(std::string_view text, char c);
// Removes one pair of matching surrounding quotes (' or ").
std::string StripQuotes(std::string_view text);
// Position of the last occurrence of sub; 0 when absent or sub is empty.
int32_t LastPos(std::string_view sub, std::string_view text);
// The text between "<tag>" and "</tag>", tags matched without regard to case.
std::string ExtractTagValue(std::string_view text, std::string_view tag);

// ---- Search and replace ---------------------------------------------------------------

int32_t FindText(std::string_view text, std::string_view search, bool caseSensitive,
                 bool wholeWord);
int32_t FindTextW(std::u16string_view text, std::u16string_view search, bool caseSensitive,
                  bool wholeWord);

// Flag bits of ReplaceCore.
inline constexpr int32_t kReplaceAll = 1;
inline constexpr int32_t kReplaceIgnoreCase = 2;

std::string ReplaceCore(std::string_view text, std::string_view search,
                        std::string_view replacement, int32_t flags);
// Replaces the first case-sensitive match only.
std::string ReplaceFirst(std::string_view search, std::string_view replacement,
                         std::string_view text);
// Replaces every match.
std::string ReplaceText(std::string_view search, std::string_view replacement,
                        std::string_view text, bool caseSensitive);
// Replaces every match that FindText finds with the two flags.
std::string ReplaceWord(std::string_view search, std::string_view replacement,
                        std::string_view text, bool caseSensitive, bool wholeWord);

// ---- Escapes, numbers and character classes ------------------------------------------

// '%' and two uppercase hex digits: every byte with all set, else bytes below '0' and
// from 0x80 up.
std::string PercentEncode(std::string_view text, bool all);
std::string PercentDecode(std::string_view text);

// '0'-'9' give 0-9, ASCII letters 10-35 (either case), anything else 0.
int32_t HexDigitValue(char c);
void ByteToHexPair(uint8_t b, char& high, char& low);
std::string ByteToHex(uint8_t b);
// The value in the base (2 to 36), digits 0-9 then A-Z, '-' in front when negative.
// A base outside 2..36 gives the empty text.
std::string IntToBase(int64_t value, uint8_t base);
// A base-2 literal: digits 0 and 1 followed by an upper-case 'B'. More than 64 digits
// do not fit and give false.
bool ParseBinaryLiteral(std::string_view text, int64_t& value);
std::string RepeatChar(char c, uint16_t n);
std::string ZeroPad(std::string_view text, uint16_t width);

using CharSet = std::bitset<256>;
// The set of the bytes of chars.
CharSet MakeCharSet(std::string_view chars);
bool ContainsCharOf(std::string_view text, const CharSet& set);

constexpr bool IsAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
constexpr bool IsAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool IsAsciiAlnum(char c) {
    return IsAsciiLetter(c) || IsAsciiDigit(c);
}
// The whole-word test of FindText and FindTextW: an ASCII letter or digit.
constexpr bool IsWordChar(char c) {
    return IsAsciiAlnum(c);
}
constexpr bool IsWordCharW(char16_t c) {
    return c < 0x80 && IsAsciiAlnum(static_cast<char>(c));
}

// UTF-8 to UTF-16; a byte that starts no valid sequence becomes U+FFFD.
std::u16string ToUnicodeText(std::string_view text);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string FromUnicodeText(std::u16string_view text);

// ---- Case, trimming and locale-free number conversion -------------------------------

constexpr char AsciiLowerChar(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
}
constexpr char AsciiUpperChar(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 32) : c;
}
constexpr char16_t AsciiLowerCharW(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
}
std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);
// Equal without regard to ASCII case.
bool SameTextAscii(std::string_view a, std::string_view b);

// Remove every byte of value 32 or below from both ends / the start / the end.
std::string Trim(std::string_view text);
std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);

// Whole-text decimal integers with an optional '+' or '-'; false on anything else,
// overflow included.
bool TryStrToInt64(std::string_view text, int64_t& value);
bool TryStrToInt32(std::string_view text, int32_t& value);
int64_t StrToInt64Def(std::string_view text, int64_t def);
int32_t StrToIntDef(std::string_view text, int32_t def);
// Whole-text floating-point number with '.' as decimal separator and an optional sign
// and exponent; infinities and NaN are refused.
bool TryStrToFloat(std::string_view text, double& value);

}  // namespace jov
