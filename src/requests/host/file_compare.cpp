#include "requests/host/file_compare.h"

#include <sys/stat.h>
#include <unicase.h>
#include <unictype.h>
#include <unistr.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "config/config.h"
#include "base/message_codec.h"
#include "base/text_utils.h"
#include "requests/host/file_checks.h"

namespace jov {

namespace {

// Pieces of the three routines: bytes of the byte search, UTF-16 units of the encoded
// search, bytes of the comparison.
constexpr size_t kTextPiece = 65536;
constexpr size_t kEncodedPiece = 32768;
constexpr size_t kComparePiece = 20480;
// A long search text asks for pieces of a few times its length; beyond this the piece
// stops growing, so memory stays near the text's own size.
constexpr size_t kMaxPieceBytes = 4u << 20;

// Searches a stream of code units for one text, piece by piece, behind a carried tail so
// that an occurrence across two pieces is found. New units are written straight into the
// buffer (Room) and then searched (Commit); nothing is copied per piece but the tail.
template <typename Unit>
class TStreamSearch {
public:
    TStreamSearch(std::basic_string<Unit> needle, bool wholeWord, bool (*isWord)(Unit),
                  size_t piece)
        : Needle(std::move(needle)),
          WholeWord(wholeWord),
          IsWord(isWord),
          Buffer(Needle.size() + std::max<size_t>(piece, 1)) {}

    Unit* Room() { return Buffer.data() + Used; }
    size_t RoomSize() const { return Buffer.size() - Used; }

    // Searches the tail and the n units just written. The stream offset of the first
    // counted occurrence, or -1; atEnd tells that no unit follows.
    int64_t Commit(size_t n, bool atEnd) {
        Used += n;
        const size_t len = Needle.size();
        size_t from = 0;
        while (Used >= len) {
            const size_t at = FindFrom(from);
            if (at == kNone) break;
            if (WholeWord) {
                const size_t end = at + len;
                // The unit after it is not read yet: the tail carries the occurrence into
                // the next piece, where it is decided.
                if (end == Used && !atEnd) break;
                const bool wordBefore =
                    at > 0 ? IsWord(Buffer[at - 1]) : (HavePrev && IsWord(Prev));
                const bool wordAfter = end < Used && IsWord(Buffer[end]);
                if (wordBefore || wordAfter) {
                    from = at + 1;
                    continue;
                }
            }
            return Start + static_cast<int64_t>(at);
        }
        if (Used > len) {
            const size_t cut = Used - len;
            Prev = Buffer[cut - 1];
            HavePrev = true;
            std::copy(Buffer.begin() + static_cast<ptrdiff_t>(cut),
                      Buffer.begin() + static_cast<ptrdiff_t>(Used), Buffer.begin());
            Start += static_cast<int64_t>(cut);
            Used = len;
        }
        return -1;
    }

private:
    static constexpr size_t kNone = static_cast<size_t>(-1);

    size_t FindFrom(size_t from) const {
        if (from >= Used) return kNone;
        if constexpr (sizeof(Unit) == 1) {
            const size_t at =
                FindBytes(std::string_view(Buffer.data() + from, Used - from), Needle);
            return at == std::string_view::npos ? kNone : from + at;
        } else {
            const auto begin = Buffer.begin() + static_cast<ptrdiff_t>(from);
            const auto end = Buffer.begin() + static_cast<ptrdiff_t>(Used);
            const auto hit = std::search(begin, end, Needle.begin(), Needle.end());
            return hit == end ? kNone : static_cast<size_t>(hit - Buffer.begin());
        }
    }

    std::basic_string<Unit> Needle;
    bool WholeWord;
    bool (*IsWord)(Unit);
    std::vector<Unit> Buffer;
    size_t Used = 0;
    int64_t Start = 0;  // stream offset of Buffer[0]
    bool HavePrev = false;
    Unit Prev{};
};

void AsciiUpperInPlace(char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) data[i] = AsciiUpperChar(data[i]);
}

void UnicodeUpperInPlace(char16_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i) data[i] = UnicodeUpperUnit(data[i]);
}

// A piece of the wanted size (in units), but never beyond kMaxPieceBytes.
size_t PieceFor(size_t wanted, size_t unitBytes) {
    return std::max<size_t>(1, std::min(wanted, kMaxPieceBytes / unitBytes));
}

// Decodes well-formed UTF-8 into UTF-16 units; the unit count.
size_t DecodeUtf8(const uint8_t* s, size_t n, char16_t* out) {
    size_t k = 0;
    for (size_t i = 0; i < n;) {
        ucs4_t c = 0;
        const int len = ::u8_mbtouc_unsafe(&c, s + i, n - i);
        i += static_cast<size_t>(len > 0 ? len : 1);
        if (c < 0x10000) {
            out[k++] = static_cast<char16_t>(c);
        } else {
            c -= 0x10000;
            out[k++] = static_cast<char16_t>(0xD800 + (c >> 10));
            out[k++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        }
    }
    return k;
}

// How many of the n bytes form whole, valid UTF-8: all of them, or n less 1 to 4 bytes
// when a sequence is cut at the end (those bytes start the next piece). -1 when none of
// the five lengths is valid.
int64_t ValidUtf8Length(const uint8_t* s, size_t n) {
    const uint8_t* bad = ::u8_check(s, n);
    if (bad == nullptr) return static_cast<int64_t>(n);
    const size_t valid = static_cast<size_t>(bad - s);  // [0, valid) is well formed
    for (size_t drop = 1; drop <= 4 && drop <= n; ++drop) {
        const size_t len = n - drop;
        if (len <= valid) {
            // Inside the valid part every byte that is no continuation byte starts a character.
            if (len == valid || (s[len] & 0xC0) != 0x80) return static_cast<int64_t>(len);
        } else if (::u8_check(s + valid, len - valid) == nullptr) {
            return static_cast<int64_t>(len);
        }
    }
    return -1;
}

}  // namespace

size_t FindBytes(std::string_view haystack, std::string_view needle) {
    constexpr size_t kNone = std::string_view::npos;
    const size_t n = haystack.size(), k = needle.size();
    if (k == 0 || k > n) return kNone;
    const char* hay = haystack.data();
    if (k == 1) {
        const void* hit = std::memchr(hay, needle[0], n);
        return hit == nullptr ? kNone : static_cast<size_t>(static_cast<const char*>(hit) - hay);
    }
    // Vector extensions of the compiler: plain SSE2 on x86-64, whatever fits elsewhere.
    typedef uint8_t TLanes __attribute__((vector_size(16)));
    const TLanes first = TLanes{} + static_cast<uint8_t>(needle[0]);
    const TLanes last = TLanes{} + static_cast<uint8_t>(needle[k - 1]);
    const size_t starts = n - k + 1;  // an occurrence may start at 0 .. starts-1
    size_t i = 0;
    for (; i + 16 <= starts; i += 16) {
        TLanes a, b;
        std::memcpy(&a, hay + i, 16);
        std::memcpy(&b, hay + i + k - 1, 16);
        const auto both = (a == first) & (b == last);
        uint64_t half[2];
        std::memcpy(half, &both, 16);
        if ((half[0] | half[1]) == 0) continue;
        for (size_t j = 0; j < 16; ++j) {
            if (both[j] != 0 && std::memcmp(hay + i + j + 1, needle.data() + 1, k - 2) == 0) {
                return i + j;
            }
        }
    }
    for (; i < starts; ++i) {
        if (hay[i] == needle[0] && hay[i + k - 1] == needle[k - 1] &&
            std::memcmp(hay + i + 1, needle.data() + 1, k - 2) == 0) {
            return i;
        }
    }
    return kNone;
}

int32_t EncodingUnitSize(TTextEncoding encoding) {
    switch (encoding) {
        case teUTF16le:
        case teUTF16be:
            return 2;
        case teUTF32le:
        case teUTF32be:
            return 4;
        default:
            return 1;
    }
}

bool IsUnicodeWordUnit(char16_t unit) {
    return ::uc_is_general_category_withtable(
        unit, UC_CATEGORY_MASK_L | UC_CATEGORY_MASK_Nd | UC_CATEGORY_MASK_Nl);
}

char16_t UnicodeUpperUnit(char16_t unit) {
    if (unit < 0x80) return static_cast<char16_t>(AsciiUpperChar(static_cast<char>(unit)));
    if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
    const ucs4_t upper = ::uc_toupper(unit);
    return upper <= 0xFFFF ? static_cast<char16_t>(upper) : unit;
}

int64_t FileContainsText(const std::string& path, std::string_view text, bool caseSensitive,
                         bool wholeWord) {
    if (text.empty()) return -1;
    std::string needle = caseSensitive ? std::string(text) : AsciiUpper(text);
    TReadOnlyFile file(path);
    if (file.Size() < static_cast<int64_t>(needle.size())) return -1;
    size_t piece = PieceFor(std::max(kTextPiece, needle.size() * 3), 1);
    piece = std::min<size_t>(piece, static_cast<size_t>(std::max<int64_t>(file.Size(), 1)));

    TStreamSearch<char> search(std::move(needle), wholeWord, IsWordChar, piece);
    for (;;) {
        const size_t room = search.RoomSize();
        char* data = search.Room();
        const size_t n = file.ReadFull(data, room);
        if (!caseSensitive) AsciiUpperInPlace(data, n);
        const bool atEnd = n < room;
        const int64_t found = search.Commit(n, atEnd);
        if (found >= 0 || atEnd) return found;
    }
}

int64_t FileContainsTextEnc(const std::string& path, std::u16string_view text, bool caseSensitive,
                            bool wholeWord, TTextEncoding encoding) {
    if (encoding < teUTF8 || encoding > teUTF32be) {
        throw std::runtime_error(std::string(kInvalidEncodingMode));
    }
    if (text.empty()) return -1;
    std::u16string needle(text);
    if (!caseSensitive) UnicodeUpperInPlace(needle.data(), needle.size());
    TReadOnlyFile file(path);
    if (file.Size() < static_cast<int64_t>(needle.size())) return -1;
    size_t piece = PieceFor(std::max(kEncodedPiece, needle.size() * 4 + 4), 2);
    piece = std::min<size_t>(piece, static_cast<size_t>(std::max<int64_t>(file.Size(), 1)) * 2);

    TStreamSearch<char16_t> search(std::move(needle), wholeWord, IsUnicodeWordUnit, piece);
    const size_t unitBytes = static_cast<size_t>(EncodingUnitSize(encoding));
    std::vector<uint8_t> raw;
    size_t carried = 0;  // bytes of a unit or sequence cut by the last read, at raw[0..]
    for (;;) {
        const size_t room = search.RoomSize();
        // Bytes that decode into at most `room` units: UTF-8 gives at most one unit per
        // byte, UTF-16 one per two bytes, UTF-32 at most two per four bytes.
        size_t want = room;
        if (encoding == teUTF16le || encoding == teUTF16be) want = room * 2;
        if (encoding == teUTF32le || encoding == teUTF32be) want = room / 2 * 4;
        want = std::max(want, carried + unitBytes) - carried;
        raw.resize(carried + want);
        const size_t got = file.ReadFull(raw.data() + carried, want);
        const bool atEnd = got < want;
        const size_t have = carried + got;
        char16_t* out = search.Room();
        size_t units = 0;
        size_t used = 0;
        if (encoding == teUTF8) {
            const int64_t valid = ValidUtf8Length(raw.data(), have);
            if (valid < 0) throw std::runtime_error(std::string(kInvalidUtf8));
            used = static_cast<size_t>(valid);
            units = DecodeUtf8(raw.data(), used, out);
        } else if (unitBytes == 2) {
            const bool big = encoding == teUTF16be;
            for (; used + 2 <= have; used += 2) {
                const uint8_t a = raw[used], b = raw[used + 1];
                out[units++] =
                    big ? static_cast<char16_t>(a << 8 | b) : static_cast<char16_t>(b << 8 | a);
            }
        } else {
            const bool big = encoding == teUTF32be;
            for (; used + 4 <= have; used += 4) {
                const uint8_t* p = raw.data() + used;
                uint32_t c =
                    big ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
                        : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 |
                           p[0]);
                if (c <= 0xFFFF) {
                    out[units++] = static_cast<char16_t>(c);
                } else if (c <= 0x10FFFF) {
                    c -= 0x10000;
                    out[units++] = static_cast<char16_t>(0xD800 + (c >> 10));
                    out[units++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
                } else {
                    out[units++] = u'\xFFFD';
                }
            }
        }
        carried = have - used;
        std::memmove(raw.data(), raw.data() + used, carried);
        if (!caseSensitive) UnicodeUpperInPlace(out, units);
        const int64_t found = search.Commit(units, atEnd);
        if (found >= 0 || atEnd) return found;
    }
}

int64_t FileContainsFile(const std::string& path1, const std::string& path2) {
    std::string content;
    {
        TReadOnlyFile file(path2);
        if (file.Size() > kMaxContainedFileSize) {
            throw std::runtime_error(std::string(kSecondFileTooBig));
        }
        // The buffer follows the file's size, so that many requests on small files do not
        // each hold the whole allowance; one byte more than the size shows a file that grew
        // since it was opened, which is then read on up to one byte over the limit.
        const size_t limit = static_cast<size_t>(kMaxContainedFileSize) + 1;
        content.resize(std::min(static_cast<size_t>(file.Size()) + 1, limit));
        size_t n = file.ReadFull(content.data(), content.size());
        while (n == content.size() && content.size() < limit) {
            content.resize(std::min(content.size() * 2, limit));
            n += file.ReadFull(content.data() + n, content.size() - n);
        }
        if (n > static_cast<size_t>(kMaxContainedFileSize)) {
            throw std::runtime_error(std::string(kSecondFileTooBig));
        }
        content.resize(n);
    }
    if (content.empty()) return -1;
    return FileContainsText(path1, content, true, false);
}

bool CompareFileContents(const std::string& path1, const std::string& path2) {
    TReadOnlyFile file1(path1);
    TReadOnlyFile file2(path2);
    std::unique_ptr<char[]> piece1(new char[kComparePiece]);
    std::unique_ptr<char[]> piece2(new char[kComparePiece]);
    // Whole pieces are read from both files, so the two stay aligned even when the system
    // hands out fewer bytes than asked; a short piece means the end of its file.
    for (;;) {
        const size_t n1 = file1.ReadFull(piece1.get(), kComparePiece);
        const size_t n2 = file2.ReadFull(piece2.get(), kComparePiece);
        const size_t n = std::min(n1, n2);
        if (n == 0) return true;
        if (std::memcmp(piece1.get(), piece2.get(), n) != 0) return false;
        if (n < kComparePiece) return true;
    }
}

// ---- Request handler --------------------------------------------------------------------

void HandleTestFileCompare(std::string& reply, const std::string& params, TTestHostRec& rec) {
    reply.assign(kWrongParameter);
    const std::string modeLine = ParamLine(params, 1);
    std::string path1 = ParamLine(params, 2);
    const int mode =
        modeLine.size() == 1 && modeLine[0] >= '1' && modeLine[0] <= '4' ? modeLine[0] - '0' : 0;
    if (mode == 0) {
        SetFileTestHost(rec, path1);
        return;
    }
    std::string path2;
    try {
        bool result = false;
        if (mode == 1 || mode == 2) {
            path2 = ParamLine(params, 3);
            const int32_t accountLine = mode == 1 ? 7 : 4;
            ClearConnectAsAccount(params, accountLine, rec.ConnUser, rec.ConnPassword);
            if (ParamFlag(params, accountLine + 5)) path1 = ExpandFileMacros(path1);
            if (ParamFlag(params, accountLine + 6)) path2 = ExpandFileMacros(path2);
            // The existence check's own stat gives the times and sizes compared below.
            struct stat st1 {};
            struct stat st2 {};
            if (!StatPath(path1, st1, true) || S_ISDIR(st1.st_mode) ||
                !StatPath(path2, st2, true) || S_ISDIR(st2.st_mode)) {
                reply = "301\nFile doesn`t exist";
                return;
            }
            if (mode == 1) {
                const bool compareTimes = ParamFlag(params, 4);
                const bool compareSizes = ParamFlag(params, 5);
                const bool compareContents = ParamFlag(params, 6);
                result = true;
                if (compareTimes && st1.st_mtime != st2.st_mtime) {
                    result = false;
                } else if (compareSizes && st1.st_size != st2.st_size) {
                    result = false;
                } else if (compareContents && !CompareFileContents(path1, path2)) {
                    result = false;
                }
            } else {
                result = FileContainsFile(path1, path2) != -1;
            }
        } else {
            const bool caseSensitive = ParamFlag(params, 4);
            const bool wholeWord = ParamFlag(params, 5);
            const int32_t accountLine = mode == 3 ? 6 : 7;
            const std::string text = ParamLine(params, 3);
            const int32_t encoding = mode == 4 ? ParamInt(params, 6) : 0;
            ClearConnectAsAccount(params, accountLine, rec.ConnUser, rec.ConnPassword);
            if (ParamFlag(params, accountLine + 5)) path1 = ExpandFileMacros(path1);
            if (!FileExistsFollow(path1)) {
                reply = "301\nFile doesn`t exist";
                return;
            }
            if (mode == 3) {
                result = FileContainsText(path1, text, caseSensitive, wholeWord) != -1;
            } else {
                // An encoding outside the enumeration is refused like any unknown one.
                const auto enc = encoding >= 0 && encoding <= teUTF32be
                                     ? static_cast<TTextEncoding>(encoding)
                                     : static_cast<TTextEncoding>(teUTF32be + 1);
                result = FileContainsTextEnc(path1, HexToUnicode(text), caseSensitive, wholeWord,
                                             enc) != -1;
            }
        }
        reply = "200\n";
        reply += BoolChar(result);
        reply += '\n';
        reply += EscapeLineBreaks(path1);
        reply += '\n';
        if (mode <= 2) reply += EscapeLineBreaks(path2);
    } catch (const std::exception& e) {
        reply = "301\n" + EscapeLineBreaks(e.what());
    }
    SetFileTestHost(rec, path1);
}

}  // namespace jov
