// The text readers that see bytes from peers, request lines and stored files: frame
// lengths, hex and line-break escapes, lines, reply codes, fields, tokens, tag values,
// values with units, URLs and time stamps.
// Input: one selector byte that picks the reader, then that reader's bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/cipher_helpers.h"
#include "base/message_codec.h"
#include "base/stamp.h"
#include "base/text_utils.h"
#include "base/vocabulary.h"

namespace {

using namespace jov;

// Aborts the process, so the fuzzer records any property that does not hold as a crash.
void Check(bool ok) {
    if (!ok) abort();
}

// A line, field or record number: mostly small, now and then an extreme.
int32_t TakeNumber(std::string_view& rest) {
    // Empty input gives line or field 1. Bytes 0xF0 to 0xF2 become the int32 extremes. Every other
    // byte is read as a signed 8-bit number, so 0xFF gives -1. The values -16 to -14 never come
    // out of the default branch, because their bytes are taken first.
    if (rest.empty()) return 1;
    const auto b = static_cast<uint8_t>(rest.front());
    rest.remove_prefix(1);
    switch (b) {
        case 0xF0:
            return std::numeric_limits<int32_t>::max();
        case 0xF1:
            return std::numeric_limits<int32_t>::min();
        case 0xF2:
            return std::numeric_limits<int32_t>::max() - 1;
        default:
            return static_cast<int8_t>(b);
    }
}

char TakeChar(std::string_view& rest) {
    // With no byte left, a comma is the separator.
    if (rest.empty()) return ',';
    const char c = rest.front();
    rest.remove_prefix(1);
    return c;
}

std::string_view TakePart(std::string_view& rest) {
    // Splits at the first NUL and drops the NUL. Without one, the whole of rest is the part and
    // rest becomes empty.
    const size_t nul = rest.find('\0');
    const std::string_view part = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    return part;
}

void FuzzFrames(std::string_view in) {
    // FrameStatus and FrameComplete must agree. FrameComplete throws exactly when the status is
    // invalid and returns true exactly when it is complete.
    const TFrameState state = FrameStatus(in);
    bool threw = false;
    bool complete = false;
    try {
        complete = FrameComplete(in);
    } catch (const EFrameError&) {
        threw = true;
    }
    Check(threw == (state == fsInvalid));
    Check(complete == (state == fsComplete));
    // A complete frame's 32-bit length plus its own 4 header bytes fits in the input.
    if (complete) Check(ReadInt32Field(in) >= 0 && ReadInt32Field(in) + 4 <= int64_t(in.size()));

    // Running n from -1 to 9 covers negative and zero widths and every width other than 1, 2, 4
    // and 8, all of which must read 0. Input shorter than n also reads 0.
    for (int n = -1; n <= 9; ++n) {
        const int64_t v = ReadLengthField(in, n);
        if (in.size() < static_cast<size_t>(n < 0 ? 0 : n)) Check(v == 0);
        if (n == 1 && !in.empty()) Check(v == static_cast<uint8_t>(in[0]));
        if (n == 2) Check(v >= 0 && v <= 0xFFFF);
        if (n == 4) Check(v == ReadInt32Field(in));
        if (n != 1 && n != 2 && n != 4 && n != 8) Check(v == 0);
    }
    // LengthField writes the input's size in n bytes, and reading that back must give the size.
    // Only the one-byte form may throw, and only for sizes above 255; a 300-byte input is one such
    // case.
    for (int n : {1, 2, 4, 8}) {
        try {
            const std::string field = LengthField(in, n);
            Check(field.size() == static_cast<size_t>(n));
            Check(ReadLengthField(field, n) == static_cast<int64_t>(in.size()));
        } catch (const std::length_error&) {
            Check(n == 1 && in.size() > 0xFF);
        }
    }
}

void FuzzHex(std::string_view in) {
    // Unescaping never grows the text, and escaping then unescaping gives the input back.
    // HexNibble must stay below 16 for every char, hex digit or not.
    const std::string plain = HexUnescape(in);
    Check(plain.size() <= in.size());
    Check(HexUnescape(HexEscape(in)) == in);
    for (char c : in) Check(HexNibble(c) < 16);

    const std::u16string units = HexToUnicode(in);
    // One unit per four chars, with a remainder of 1 to 3 dropped: 10 chars give 2 units.
    Check(units.size() == in.size() / 4);
    Check(HexToUnicode(UnicodeToHex(units)) == units);
}

void FuzzLines(std::string_view rest) {
    // The first byte is the line number. The low bit of the next byte chooses trimming, but that
    // byte stays in the text.
    const int32_t n = TakeNumber(rest);
    const bool trim = !rest.empty() && (rest.front() & 1);
    // lfs counts LFs, so the text has lfs + 1 lines, and there is at most one LF per byte.
    const int32_t lfs = CountLines(rest);
    Check(lfs >= 0 && static_cast<size_t>(lfs) <= rest.size());

    const std::string line = GetLine(rest, n, trim);
    Check(line.size() <= rest.size());
    if (!trim) Check(line.find('\n') == std::string::npos);
    // Line numbers below 1 or past lfs + 1 yield an empty line.
    if (n < 1 || n > lfs + 1) Check(line.empty());
    // The last line is what follows the last LF.
    const size_t lastLf = rest.rfind('\n');
    const std::string_view tail = lastLf == std::string_view::npos ? rest : rest.substr(lastLf + 1);
    Check(GetLine(rest, lfs + 1, false) == tail);
    Check(GetLine(rest, lfs + 2, false).empty());

    std::string dropped(rest);
    DropLines(dropped, n);
    if (n <= 0) Check(dropped == rest);
    if (n > lfs) Check(dropped.empty());
    if (n > 0 && n <= lfs) Check(GetLine(dropped, 1, false) == GetLine(rest, n + 1, false));
}

void FuzzReply(std::string_view in) {
    // The code stays in -99..999, and the text is never empty and is the one for that code.
    const int32_t code = ReplyCode(in);
    Check(code >= -99 && code <= 999);
    const std::string text = ReplyText(in);
    Check(!text.empty() && text == ReplyCodeText(code));
}

void FuzzEscapes(std::string_view in) {
    // Without a percent sign nothing is unescaped and escaping round-trips. With one, only
    // non-growth is checked. Percent encoding must round-trip in both modes.
    const std::string unescaped = UnescapeLineBreaks(in);
    Check(unescaped.size() <= in.size());
    if (in.find('%') == std::string_view::npos) {
        Check(unescaped == in);
        Check(UnescapeLineBreaks(EscapeLineBreaks(in)) == in);
    }

    Check(PercentDecode(in).size() <= in.size());
    Check(PercentDecode(PercentEncode(in, false)) == in);
    Check(PercentDecode(PercentEncode(in, true)) == in);
}

void FuzzCsv(std::string_view rest) {
    // Separator byte, field number byte, then the text. A field is never longer than the text, and
    // numbers below 1 give an empty field.
    const char sep = TakeChar(rest);
    const int32_t n = TakeNumber(rest);
    const std::string field = ExtractCsvField(rest, n, sep);
    Check(field.size() <= rest.size());
    if (n < 1) Check(field.empty());
}

void FuzzTokens(std::string_view in) {
    std::string text(in);
    // Each token takes at least one byte, so the loop ends within the text's length.
    for (size_t round = 0; !text.empty(); ++round) {
        Check(round < in.size());
        const size_t before = text.size();
        const std::string token = TakeToken(text);
        // Each call must shorten the text; otherwise the round bound above would fail.
        Check(text.size() < before && token.size() <= before);
    }
    Check(TakeToken(text).empty());

    std::string rest(in);
    const size_t firstBlank = in.find(' ');
    // TakeUntil keeps what precedes the first blank and leaves what follows it, without the blank.
    // With no blank, the whole text is the head and nothing is left.
    const std::string head = TakeUntil(rest, ' ');
    Check(head == in.substr(0, firstBlank));
    Check(rest == (firstBlank == std::string_view::npos ? "" : in.substr(firstBlank + 1)));
}

void FuzzTags(std::string_view rest) {
    // The text precedes the NUL and the tag follows it. A non-empty value must occur in the text.
    const std::string_view text = TakePart(rest);
    const std::string_view tag = rest;
    const std::string value = ExtractTagValue(text, tag);
    Check(value.size() <= text.size());
    if (!value.empty()) Check(text.find(value) != std::string_view::npos);
}

void FuzzFields(std::string_view rest) {
    const char sep = TakeChar(rest);
    const int32_t n = TakeNumber(rest);
    const int32_t count = CountFields(rest, sep);
    // There are never more fields than bytes.
    Check(count >= 0 && static_cast<size_t>(count) <= rest.size());
    Check(CountChar(rest, sep) >= 0);

    const std::string extracted = ExtractField(rest, n, sep);
    // FieldStart is 1-based. When positive, the extracted field sits at exactly that offset.
    const int32_t start = FieldStart(rest, n, sep);
    if (start > 0) {
        Check(static_cast<size_t>(start) <= rest.size());
        Check(rest.substr(static_cast<size_t>(start) - 1, extracted.size()) == extracted);
    }

    const std::string field = GetField(rest, n, sep);
    const int32_t pos = FieldPos(rest, n, sep);
    if (sep == ' ') {
        // A word is found exactly where FieldPos says.
        Check(n < 1 || field.empty() == (pos == 0));
        if (!field.empty()) {
            Check(pos > 0 && static_cast<size_t>(pos) <= rest.size());
            Check(rest.substr(static_cast<size_t>(pos) - 1, field.size()) == field);
        }
    } else {
        // For any other separator GetField matches ExtractField, and FieldPos may point at most
        // one past the end.
        Check(field == extracted);
        if (pos > 0) Check(static_cast<size_t>(pos) <= rest.size() + 1);
    }
}

void FuzzValues(std::string_view in) {
    // A parsed value must be finite and within 1e36 in both modes.
    for (bool ip : {false, true}) {
        double value = 0;
        if (ParseValueWithUnit(in, value, ip))
            Check(std::isfinite(value) && std::fabs(value) <= 1e36);
    }
    const double factor = UnitMultiplier(in);
    // The multiplier is -1, 0 or positive, and it is 0 exactly for empty input. The lowercased
    // call is checked only for crashes.
    Check(factor == -1 || factor == 0 || factor > 0);
    Check((factor == 0) == in.empty());
    UnitMultiplier(AsciiLower(in));

    const uint32_t ip = IPTextToInt(in);
    if (ip != 0) Check(in.size() >= 7 && in.size() <= 15);
}

void FuzzUrls(std::string_view in) {
    // The outputs start as "x" and -7, so that any output SplitUrl leaves untouched shows. On
    // empty input the four parts must total zero bytes.
    std::string host = "x", user = "x", password = "x", path = "x";
    int32_t port = -7;
    SplitUrl(in, host, user, password, path, port);
    Check(host.size() + user.size() + password.size() + path.size() <= in.size());
    Check(password.size() <= 200);
    // UrlHostPart must give the same host as SplitUrl. UrlOrUncHost must give it too for text that
    // IsUrlScheme accepts.
    Check(UrlHostPart(in) == host);
    const std::string urlHost = UrlOrUncHost(in);
    if (IsUrlScheme(in)) Check(urlHost == host);
}

void FuzzStamps(std::string_view in) {
    TDateTime decoded = 0;
    bool ok = false;
    // EConvertError may come only from 8 or more chars, and shorter text fails with "invalid
    // date".
    try {
        decoded = ParseStamp(in);
        ok = true;
    } catch (const EConvertError&) {
        Check(in.size() >= 8);
    } catch (const std::runtime_error& e) {
        // Only the short-text error is a plain runtime_error.
        Check(in.size() < 8 && std::strcmp(e.what(), "invalid date") == 0);
    }
    if (ok) {
        Check(std::isfinite(decoded));
        // DecodeStamp must yield what ParseStamp yielded.
        Check(DecodeStamp(in) == decoded);
    }
    // A stamp of digits that decodes is written back as it was read.
    bool digits = in.size() == 8 || in.size() == 14;
    for (char c : in) digits = digits && IsAsciiDigit(c);
    if (ok && digits) {
        const std::string again = FormatStamp(decoded);
        // Fourteen digits come back unchanged. Eight come back as fourteen, with six zero digits
        // appended.
        Check(in.size() == 14 ? again == in : again == std::string(in) + "000000");
    }
}

void FuzzNumbersAndUnicode(std::string_view in) {
    if (in.size() >= sizeof(double)) {
        double v = 0;
        // The first 8 bytes are taken as a double's bit pattern. Its text must parse back within a
        // relative error of 1e-14.
        std::memcpy(&v, in.data(), sizeof v);
        const std::string text = FloatToDotText(v);
        double back = 0;
        // Fifteen digits of the largest magnitudes may round beyond the range of a double.
        if (std::isfinite(v) && std::fabs(v) > 1e-300 && std::fabs(v) < 1e300) {
            Check(TryStrToFloat(text, back));
            Check(std::fabs(back - v) <= std::fabs(v) * 1e-14);
        }
    }
    // Decoding always yields text that encodes and decodes to itself.
    const std::u16string units = ToUnicodeText(in);
    const std::string utf8 = FromUnicodeText(units);
    Check(ToUnicodeText(utf8) == units);
    Check(FromUnicodeText(ToUnicodeText(utf8)) == utf8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Input of 1 to 4096 bytes. The first byte, taken mod 13, picks the reader, so the default
    // case is selector 12.
    if (size == 0 || size > 4096) return 0;
    // The selector byte is not part of what the reader sees.
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 13) {
        case 0:
            FuzzFrames(rest);
            break;
        case 1:
            FuzzHex(rest);
            break;
        case 2:
            FuzzLines(rest);
            break;
        case 3:
            FuzzReply(rest);
            break;
        case 4:
            FuzzEscapes(rest);
            break;
        case 5:
            FuzzCsv(rest);
            break;
        case 6:
            FuzzTokens(rest);
            break;
        case 7:
            FuzzTags(rest);
            break;
        case 8:
            FuzzFields(rest);
            break;
        case 9:
            FuzzValues(rest);
            break;
        case 10:
            FuzzUrls(rest);
            break;
        case 11:
            FuzzStamps(rest);
            break;
        default:
            FuzzNumbersAndUnicode(rest);
            break;
    }
    return 0;
}
