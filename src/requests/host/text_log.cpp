#include "requests/host/text_log.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "config/config.h"
#include "base/message_codec.h"
#include "net/net_helpers.h"
#include "base/text_utils.h"
#include "expr/condition_eval.h"
#include "requests/host/file_checks.h"
#include "requests/host/text_log_literal.h"

namespace jov {

namespace {

constexpr int32_t kOpenAttempts = 3;
constexpr int32_t kOpenPauseMs = 200;

// One line filter, prepared once per request for every line.
struct TLineFilter {
    uint8_t Mode = 0;
    bool CaseSensitive = false;
    bool WholeWord = false;
    std::string Needle;      // mode 0 of the byte search; lower case unless case-sensitive
    std::u16string NeedleW;  // mode 0 of the encoded search
    TPostfix Postfix;        // modes 1 and 2
    TFilterLiteral Literal;  // what a passing line holds (byte search only)
    TLiteralSearcher Searcher;
};

// Prepares a filter; false with the evaluator's message when its text does not convert.
// Filter texts of the encoded search arrive as hex UTF-16; the evaluator gets them (and
// the lines) as byte text.
bool PrepareFilter(const TTextLogFilter& filter, bool encoded, TLineFilter& out,
                   std::string& error) {
    out.Mode = filter.SearchMode;
    out.CaseSensitive = filter.CaseSensitive;
    out.WholeWord = filter.WholeWord;
    std::string text = filter.FilterText;
    if (encoded) {
        std::u16string wide = HexToUnicode(filter.FilterText);
        if (filter.SearchMode == 0) {
            out.NeedleW = std::move(wide);
            return true;
        }
        text = FromUnicodeText(wide);
    }
    bool ok = true;
    switch (filter.SearchMode) {
        case 0:
            out.Needle = filter.CaseSensitive ? text : AsciiLower(text);
            break;
        case 1:
            ok = ConvertToPostfix(text, out.Postfix, FilterOperators, error);
            break;
        case 2:
            // The line is bound into the compiled condition as one value, so a log line can
            // never change the structure of the expression.
            ok = ConvertToPostfix(text, out.Postfix, ConditionOperators, error,
                                  NamedPlaceholder("%data%"));
            break;
        default:
            error = "invalid search mode";
            return false;
    }
    if (ok && !encoded) {
        out.Literal = RequiredLiteral(filter, out.Postfix);
        if (out.Literal.Found) {
            // A text with a line break is in no line, so no line can pass: the searcher of
            // the empty text finds nothing.
            const bool inNoLine = out.Literal.Text.find_first_of("\r\n") != std::string::npos;
            out.Searcher = TLiteralSearcher(inNoLine ? std::string_view() : out.Literal.Text,
                                            out.Literal.CaseSensitive);
        }
    }
    return ok;
}

// FindText of the needle in the line (1-based position, 0 for none), searched with
// FindBytes rather than character by character.
int32_t FindInLine(std::string_view line, const TLineFilter& filter, std::string& scratch) {
    const std::string& needle = filter.Needle;
    if (needle.empty() || needle.size() > line.size()) return 0;
    std::string_view hay = line;
    if (!filter.CaseSensitive) {
        scratch.resize(line.size());
        for (size_t i = 0; i < line.size(); ++i) scratch[i] = AsciiLowerChar(line[i]);
        hay = scratch;
    }
    size_t from = 0;
    while (from + needle.size() <= hay.size()) {
        const size_t found = FindBytes(hay.substr(from), needle);
        if (found == std::string_view::npos) return 0;
        const size_t at = from + found;
        if (filter.WholeWord) {
            const size_t after = at + needle.size();
            if ((at > 0 && IsWordChar(line[at - 1])) ||
                (after < line.size() && IsWordChar(line[after]))) {
                from = at + 1;
                continue;
            }
        }
        return static_cast<int32_t>(at + 1);
    }
    return 0;
}

// Match value of a byte line under a filter of mode 1 or 2 (1 or 0); mode 2 sets the text.
int32_t MatchByEvaluator(const TLineFilter& filter, std::string_view line, std::string& text) {
    if (filter.Mode == 1) {
        int32_t firstPos = 0;
        return MatchLineFilter(line, filter.Postfix, filter.CaseSensitive, filter.WholeWord,
                               firstPos)
                   ? 1
                   : 0;
    }
    const std::string_view bound[] = {line};
    return EvaluatePostfix(filter.Postfix, text, bound) ? 1 : 0;
}

// The filters of one search and the line test they make together.
struct TFilterPair {
    TLineFilter First;
    TLineFilter Second;
    bool UseSecond = false;
    std::string Scratch;

    // Match value of a byte line (0: no filter passed); sets matchedByFirst on a match.
    int32_t Test(std::string_view line, bool& matchedByFirst, std::string& text) {
        text.clear();
        if (const int32_t v = Match(First, line, text); v > 0) {
            matchedByFirst = true;
            return v;
        }
        if (UseSecond) {
            if (const int32_t v = Match(Second, line, text); v > 0) {
                matchedByFirst = false;
                return v;
            }
        }
        return 0;
    }

    // The same for a UTF-16 line of an encoded file; mode 0 values count in bytes.
    int32_t TestW(std::u16string_view line, int32_t unitSize, bool& matchedByFirst,
                  std::string& text) {
        text.clear();
        std::string bytes;
        bool converted = false;
        auto match = [&](const TLineFilter& f) -> int32_t {
            if (f.Mode == 0) {
                return FindTextW(line, f.NeedleW, f.CaseSensitive, f.WholeWord) * unitSize;
            }
            if (!converted) {
                bytes = FromUnicodeText(line);
                converted = true;
            }
            return MatchByEvaluator(f, bytes, text);
        };
        if (const int32_t v = match(First); v > 0) {
            matchedByFirst = true;
            return v;
        }
        if (UseSecond) {
            if (const int32_t v = match(Second); v > 0) {
                matchedByFirst = false;
                return v;
            }
        }
        return 0;
    }

    // Whether a line's test can leave a text (only a condition's evaluation does).
    bool SetsText() const { return First.Mode == 2 || (UseSecond && Second.Mode == 2); }

private:
    int32_t Match(const TLineFilter& f, std::string_view line, std::string& text) {
        return f.Mode == 0 ? FindInLine(line, f, Scratch) : MatchByEvaluator(f, line, text);
    }
};

// Finds, within one block, where a line that can pass a filter may next lie. When every
// filter in use needs a text that a passing line must hold (its literal), lines that hold
// none of the texts cannot match, so whole runs of lines are passed over with one search
// instead of an evaluation per line.
class TBlockPrefilter {
public:
    explicit TBlockPrefilter(const TFilterPair& filters) {
        Active =
            filters.First.Literal.Found && (!filters.UseSecond || filters.Second.Literal.Found);
        if (!Active) return;
        Add(filters.First);
        if (filters.UseSecond) Add(filters.Second);
    }

    bool IsActive() const { return Active; }

    void NewBlock(const char* data, size_t n) {
        Data = data;
        Size = n;
    }

    // Index of the first occurrence of any text at or after `from`; Size when none.
    size_t Next(size_t from) const {
        size_t best = Size;
        for (const TLiteralSearcher* searcher : Searchers) {
            best = std::min(best, from + searcher->Find(Data + from, Size - from));
        }
        return best;
    }

private:
    void Add(const TLineFilter& filter) { Searchers.push_back(&filter.Searcher); }

    bool Active = false;
    std::vector<const TLiteralSearcher*> Searchers;
    const char* Data = nullptr;
    size_t Size = 0;
};

// Index of the last CR or LF in data[from, to); `to` when there is none. Only the part
// after the last LF is searched for a CR, so a file without CR costs no extra scan.
size_t LastBreakIn(const char* data, size_t from, size_t to) {
    if (to <= from) return to;
    const void* lf = ::memrchr(data + from, '\n', to - from);
    const size_t tail =
        lf == nullptr ? from : static_cast<size_t>(static_cast<const char*>(lf) - data) + 1;
    if (tail < to) {
        if (const void* cr = ::memrchr(data + tail, '\r', to - tail)) {
            return static_cast<size_t>(static_cast<const char*>(cr) - data);
        }
    }
    return lf == nullptr ? to : tail - 1;
}

bool PrepareFilters(const TTextLogFilter& filter1, const TTextLogFilter& filter2, bool useFilter2,
                    bool encoded, TFilterPair& filters, std::string& error) {
    filters.UseSecond = useFilter2;
    if (!PrepareFilter(filter1, encoded, filters.First, error)) return false;
    return !useFilter2 || PrepareFilter(filter2, encoded, filters.Second, error);
}

template <typename Text, typename Unit>
void AppendCapped(Text& text, const Unit* data, size_t n, size_t cap) {
    if (text.size() < cap) text.append(data, std::min(n, cap - text.size()));
}

bool IsBreak(char c) {
    return c == '\n' || c == '\r';
}

// Reads the lines between the file's read position (`position`) and `limit`. A line's
// counted bytes run from the end of the previous line (so they include the line breaks
// left over before it) to its own line break. position ends after the last whole line.
int64_t ScanByteLines(TReadOnlyFile& file, int64_t& position, int64_t limit, TFilterPair& filters,
                      bool allMatches, bool& matchedByFilter1, std::string& line,
                      std::string& text) {
    std::unique_ptr<char[]> block(new char[kTextLogBlock]);
    std::string carry;  // the kept part of a line that began in an earlier block
    bool inLine = false;
    int64_t blockOffset = position;
    int64_t result = 0;
    TBlockPrefilter prefilter(filters);
    // A condition that fails on the last line read makes the search fail with its text, so
    // when that line was passed over it is evaluated at the end for the text alone (a line
    // passed over never matches).
    const bool keepLastPassed = prefilter.IsActive() && filters.SetsText();
    std::string lastPassed;
    bool lastWasPassed = false;
    while (blockOffset < limit) {
        const size_t want =
            static_cast<size_t>(std::min<int64_t>(kTextLogBlock, limit - blockOffset));
        const size_t n = file.ReadFull(block.get(), want);
        if (n == 0) break;
        const char* const data = block.get();
        // Where the next LF lies, looked up again only once passed; a CR is looked for only
        // before it, so a file without CR costs no extra scan.
        ptrdiff_t nextLF = -1;
        // Where a filter text may next occur in this block; found again once passed.
        size_t nextHit = 0;
        bool hitKnown = false;
        // The last line passed over in this block, while no line after it was evaluated.
        size_t passedFrom = 0, passedTo = 0;
        bool passedLast = false;
        if (prefilter.IsActive()) prefilter.NewBlock(data, n);
        size_t i = 0;
        while (i < n) {
            if (!inLine && prefilter.IsActive()) {
                if (!hitKnown || nextHit < i) {
                    nextHit = prefilter.Next(i);
                    hitKnown = true;
                }
                // The lines that end before the next occurrence cannot match: the position
                // moves past the last of them at once, and the line breaks after it wait for
                // the line they lead into.
                const size_t lastBreak = LastBreakIn(data, i, nextHit);
                if (lastBreak < nextHit) {
                    size_t runStart = lastBreak;
                    while (runStart > i && IsBreak(data[runStart - 1])) --runStart;
                    if (runStart > i) {
                        position = blockOffset + static_cast<int64_t>(runStart) + 1;
                        if (keepLastPassed) {
                            const size_t before = LastBreakIn(data, i, runStart);
                            passedFrom = before == runStart ? i : before + 1;
                            passedTo = runStart;
                            passedLast = true;
                        }
                    }
                    i = lastBreak + 1;
                }
            }
            if (!inLine) {
                while (i < n && IsBreak(data[i])) ++i;
                if (i == n) break;
                inLine = true;
            }
            const auto at = static_cast<ptrdiff_t>(i);
            if (nextLF < at) {
                const void* hit = std::memchr(data + i, '\n', n - i);
                nextLF = hit ? static_cast<const char*>(hit) - data : static_cast<ptrdiff_t>(n);
            }
            size_t brk = static_cast<size_t>(nextLF);
            if (const void* cr = std::memchr(data + i, '\r', brk - i)) {
                brk = static_cast<size_t>(static_cast<const char*>(cr) - data);
            }
            if (brk == n) {
                AppendCapped(carry, data + i, n - i, kMaxLogLine);
                i = n;
                break;
            }
            std::string_view content(data + i, brk - i);
            if (!carry.empty()) {
                AppendCapped(carry, data + i, brk - i, kMaxLogLine);
                content = carry;
            }
            const int64_t lineStart = position;
            position = blockOffset + static_cast<int64_t>(brk) + 1;
            passedLast = false;
            lastWasPassed = false;
            const int32_t value = filters.Test(content, matchedByFilter1, text);
            if (value > 0) {
                result = lineStart + value;
                line.assign(content);
                if (!allMatches) return result;
            }
            carry.clear();
            inLine = false;
            i = brk + 1;
        }
        if (passedLast) {
            lastPassed.assign(data + passedFrom, passedTo - passedFrom);
            lastWasPassed = true;
        }
        blockOffset += static_cast<int64_t>(n);
        if (n < want) break;
    }
    if (lastWasPassed) {
        bool ignored = false;
        filters.Test(lastPassed, ignored, text);
    }
    return result;
}

// The lines of an encoded file: units of 1 (UTF-8), 2 or 4 bytes whose value 10 or 13
// ends a line; a unit cut by a block boundary is completed from the next block.
int64_t ScanEncodedLines(TReadOnlyFile& file, int64_t& position, int64_t limit,
                         TTextEncoding encoding, TFilterPair& filters, bool allMatches,
                         bool& matchedByFilter1, std::u16string& line, std::string& text) {
    const size_t unit = static_cast<size_t>(EncodingUnitSize(encoding));
    const bool bigEndian = encoding == teUTF16be || encoding == teUTF32be;
    std::unique_ptr<uint8_t[]> raw(new uint8_t[kTextLogBlock + 4]);
    size_t carried = 0;   // bytes of a cut unit at raw[0..]
    std::string bytes;    // the current line of a UTF-8 file
    std::u16string wide;  // the current line of a UTF-16 or UTF-32 file
    const size_t cap16 = kMaxLogLine / 2;
    bool inLine = false;
    int64_t offset = position;  // file offset of the next unit
    int64_t readOffset = position;
    int64_t result = 0;
    while (readOffset < limit) {
        const size_t want =
            static_cast<size_t>(std::min<int64_t>(kTextLogBlock, limit - readOffset));
        const size_t n = file.ReadFull(raw.get() + carried, want);
        if (n == 0) break;
        readOffset += static_cast<int64_t>(n);
        const size_t have = carried + n;
        size_t i = 0;
        for (; i + unit <= have; i += unit) {
            const uint8_t* p = raw.get() + i;
            uint32_t v = 0;
            if (unit == 1) {
                v = p[0];
            } else if (unit == 2) {
                v = bigEndian ? (uint32_t{p[0]} << 8 | p[1]) : (uint32_t{p[1]} << 8 | p[0]);
            } else {
                v = bigEndian
                        ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
                        : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 |
                           p[0]);
            }
            offset += static_cast<int64_t>(unit);
            if (v != 10 && v != 13) {
                inLine = true;
                if (unit == 1) {
                    if (bytes.size() < kMaxLogLine) bytes += static_cast<char>(v);
                } else if (wide.size() + 1 < cap16) {
                    if (v <= 0xFFFF) {
                        wide += static_cast<char16_t>(v);
                    } else if (v <= 0x10FFFF) {
                        v -= 0x10000;
                        wide += static_cast<char16_t>(0xD800 + (v >> 10));
                        wide += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
                    } else {
                        wide += u'\xFFFD';
                    }
                }
                continue;
            }
            if (!inLine) continue;  // counted with the next line
            const int64_t lineStart = position;
            position = offset;
            if (unit == 1) wide = ToUnicodeText(bytes);
            const int32_t value =
                filters.TestW(wide, static_cast<int32_t>(unit), matchedByFilter1, text);
            if (value > 0) {
                result = lineStart + value;
                line = wide;
                if (!allMatches) return result;
            }
            bytes.clear();
            wide.clear();
            inLine = false;
        }
        carried = have - i;
        std::memmove(raw.get(), raw.get() + i, carried);
        if (n < want) break;
    }
    return result;
}

bool OpenLog(const std::string& path, TReadOnlyFile& file, const TTextLogPause& pause) {
    std::string reason;
    for (int32_t attempt = 1;; ++attempt) {
        if (file.Open(path, reason)) return true;
        if (attempt == kOpenAttempts) return false;
        if (pause) {
            pause(kOpenPauseMs);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(kOpenPauseMs));
        }
    }
}

// What both searches share: the unchanged-file shortcut, the first request, truncation,
// and how the remembered state moves. `scan` reads the lines from the file's read position
// and returns the result, updating position.
template <typename Scan>
int64_t RunLogSearch(const std::string& path, int64_t& position, int64_t& rememberedSize,
                     int64_t& rememberedTime, bool allMatches, std::string& text,
                     int64_t& currentSize, int64_t unitSize, const TTextLogPause& pause,
                     Scan scan) {
    try {
        struct stat st {};
        if (!StatPath(path, st, true) || S_ISDIR(st.st_mode)) {
            text = "File \"" + LastComponent(path) + "\" not found";
            return -1;
        }
        // The time is the path's own: for a symbolic link the link's, which changes when the
        // link is pointed at another file.
        struct stat own {};
        const bool isLink = StatPath(path, own, false) && S_ISLNK(own.st_mode);
        const int64_t pathTime = static_cast<int64_t>(isLink ? own.st_mtime : st.st_mtime);
        if (rememberedSize != 0 && rememberedSize == static_cast<int64_t>(st.st_size) &&
            rememberedTime != 0 && rememberedTime == pathTime) {
            currentSize = static_cast<int64_t>(st.st_size);
            return 0;
        }
        TReadOnlyFile file;
        if (!OpenLog(path, file, pause)) {
            text = "Cannot open file";
            return -1;
        }
        // The size and time of the file as opened; nothing beyond that size is read, so the
        // remembered values always describe what was searched.
        const int64_t size = file.Size();
        const int64_t modTime = isLink ? pathTime : file.ModTime();
        int64_t result = 0;
        if (rememberedSize == 0) {
            position = size - 1;
        } else {
            if (size < position) position = 0;
            if (unitSize > 1 && position > 0) position -= position % unitSize;
            file.Seek(position);
            result = scan(file, size);
            if (result < 0) return -1;
        }
        if (result == 0 || allMatches) {
            rememberedSize = size;
            rememberedTime = modTime;
        }
        currentSize = size;
        if (result == 0 && !text.empty()) result = -1;
        return result;
    } catch (const std::exception& e) {
        text = e.what();
        return -1;
    }
}

}  // namespace

int64_t SearchTextLog(const std::string& path, int64_t& position, int64_t& rememberedSize,
                      int64_t& rememberedTime, const TTextLogFilter& filter1,
                      const TTextLogFilter& filter2, bool useFilter2, bool allMatches,
                      bool& matchedByFilter1, std::string& line, std::string& text,
                      int64_t& currentSize, const TTextLogPause& pause) {
    line.clear();
    text.clear();
    matchedByFilter1 = false;
    return RunLogSearch(
        path, position, rememberedSize, rememberedTime, allMatches, text, currentSize, 1, pause,
        [&](TReadOnlyFile& file, int64_t limit) -> int64_t {
            TFilterPair filters;
            if (!PrepareFilters(filter1, filter2, useFilter2, false, filters, text)) {
                return -1;
            }
            return ScanByteLines(file, position, limit, filters, allMatches, matchedByFilter1, line,
                                 text);
        });
}

int64_t SearchTextLogEnc(const std::string& path, int64_t& position, int64_t& rememberedSize,
                         int64_t& rememberedTime, const TTextLogFilter& filter1,
                         const TTextLogFilter& filter2, bool useFilter2, bool allMatches,
                         bool& matchedByFilter1, std::u16string& line, std::string& text,
                         int64_t& currentSize, int32_t encoding, const TTextLogPause& pause) {
    line.clear();
    text.clear();
    matchedByFilter1 = false;
    if (encoding < teUTF8 || encoding > teUTF32be) {
        text = kInvalidEncodingMode;
        return -1;
    }
    const auto enc = static_cast<TTextEncoding>(encoding);
    return RunLogSearch(
        path, position, rememberedSize, rememberedTime, allMatches, text, currentSize,
        EncodingUnitSize(enc), pause, [&](TReadOnlyFile& file, int64_t limit) -> int64_t {
            TFilterPair filters;
            if (!PrepareFilters(filter1, filter2, useFilter2, true, filters, text)) {
                return -1;
            }
            return ScanEncodedLines(file, position, limit, enc, filters, allMatches,
                                    matchedByFilter1, line, text);
        });
}

// ---- Request handler --------------------------------------------------------------------

namespace {

TTextLogFilter ReadFilter(const std::string& params, int32_t first, bool unicode) {
    TTextLogFilter f;
    // TEST-TextLog3 sends the text as hex UTF-16, which holds no line breaks.
    f.FilterText = unicode ? ParamLine(params, first) : ParamText(params, first);
    const int32_t mode = StrToIntDef(ParamLine(params, first + 1), -1);
    if (mode < 0 || mode > 2) throw std::runtime_error("invalid search mode");
    f.SearchMode = static_cast<uint8_t>(mode);
    f.CaseSensitive = ParamFlag(params, first + 2);
    f.WholeWord = ParamFlag(params, first + 3);
    return f;
}

struct TLogSearchValues {
    int64_t Position = 0;
    int64_t RememberedSize = 0;
    int64_t RememberedTime = 0;
    int64_t CurrentSize = 0;
    bool MatchedByFilter1 = false;
};

}  // namespace

void HandleTestTextLog(std::string& reply, const std::string& params, TTestHostRec& rec,
                       bool unicode) {
    std::string path;
    TLogSearchValues first;
    bool allMatches = false, useFilter2 = false, expandMacros = false;
    TTextLogFilter filter1, filter2;
    int32_t encoding = 0;
    try {
        path = ParamLine(params, 1);
        first.Position = ParamInt64(params, 2);
        first.RememberedSize = ParamInt64(params, 3);
        first.RememberedTime = ParamInt64(params, 4);
        allMatches = ParamFlag(params, 5);
        filter1 = ReadFilter(params, 6, unicode);
        useFilter2 = ParamFlag(params, 10);
        int32_t next = 11;
        if (useFilter2) {
            filter2 = ReadFilter(params, 11, unicode);
            next = 15;
        }
        ClearConnectAsAccount(params, next, rec.ConnUser, rec.ConnPassword);
        expandMacros = ParamFlag(params, next + 5);
        encoding = ParamInt(params, next + 6);
    } catch (const std::exception&) {
        reply.assign(kWrongParameter);
        return;
    }
    if (expandMacros) path = ExpandFileMacros(path);
    SetFileTestHost(rec, path);

    const std::string file = FirstMatchPath(path);
    if (file.empty()) {
        reply = "301\n";
        return;
    }

    std::string lineText, text;
    std::u16string lineWide;
    auto search = [&](TLogSearchValues& v, std::string& byteLine, std::u16string& wideLine) {
        if (unicode) {
            return SearchTextLogEnc(file, v.Position, v.RememberedSize, v.RememberedTime, filter1,
                                    filter2, useFilter2, allMatches, v.MatchedByFilter1, wideLine,
                                    text, v.CurrentSize, encoding);
        }
        return SearchTextLog(file, v.Position, v.RememberedSize, v.RememberedTime, filter1, filter2,
                             useFilter2, allMatches, v.MatchedByFilter1, byteLine, text,
                             v.CurrentSize);
    };
    const int64_t result = search(first, lineText, lineWide);
    if (result < 0) {
        reply = "301\n" + text;
        return;
    }

    // Without all-matches, a second search from where the first stopped tells whether more
    // matching lines wait. When none does, the state after it (already read to the end) is
    // reported; otherwise the state after the first, so the next request reads on from
    // there. The matched-by flag always describes the reported line.
    bool morePending = false;
    TLogSearchValues reported = first;
    if (!allMatches) {
        TLogSearchValues second = first;
        std::string ignoredLine;
        std::u16string ignoredWide;
        const int64_t next = search(second, ignoredLine, ignoredWide);
        if (next > 0) {
            morePending = true;
        } else {
            reported = second;
            reported.MatchedByFilter1 = first.MatchedByFilter1;
        }
    }

    std::string shownLine;
    if (unicode) {
        shownLine = UnicodeToHex(std::u16string_view(lineWide).substr(0, kReportedLineLength));
    } else {
        shownLine = EscapeLineBreaks(std::string_view(lineText).substr(0, kReportedLineLength));
    }
    reply = "200\n" + std::to_string(result) + "\n" + shownLine + "\n" + BoolChar(morePending) +
            "\n" + std::to_string(reported.Position) + "\n" +
            std::to_string(reported.RememberedSize) + "\n" +
            std::to_string(reported.RememberedTime) + "\n" + std::to_string(reported.CurrentSize) +
            "\n" + BoolChar(reported.MatchedByFilter1) + "\n" + EscapeLineBreaks(file);
}

void HandleTestTextLog2(std::string& reply, const std::string& params, TTestHostRec& rec) {
    HandleTestTextLog(reply, params, rec, false);
}

void HandleTestTextLog3(std::string& reply, const std::string& params, TTestHostRec& rec) {
    HandleTestTextLog(reply, params, rec, true);
}

}  // namespace jov
