#include "requests/host/text_log_literal.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

#include "base/text_utils.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace jov {

namespace {

bool IsQuote(char c) {
    return c == '\'' || c == '"';
}

// The evaluator's dequoting: one pair of matching quotes off; a lone quote becomes empty.
std::string_view Dequote(std::string_view s) {
    if (!s.empty() && IsQuote(s.front()) && s.back() == s.front()) {
        return s.size() == 1 ? std::string_view() : s.substr(1, s.size() - 2);
    }
    return s;
}

// The longest of the texts a term needs: the longer a text, the rarer it tends to be.
TFilterLiteral Pick(const std::vector<std::string>& needs, bool caseSensitive) {
    TFilterLiteral out;
    for (const std::string& t : needs) {
        if (!out.Found || t.size() > out.Text.size()) {
            out.Found = true;
            out.Text = t;
        }
    }
    out.CaseSensitive = caseSensitive;
    return out;
}

// A boolean filter as MatchLineFilter runs it: every operand is a search for the operand
// without its first and last character, and the result is the top truth at the end. A
// term that is true holds all the texts it needs; "and" needs what both sides need, while
// "not", "or" and "xor" can be true with any one text absent.
TFilterLiteral BooleanFilterLiteral(const TPostfix& postfix, bool caseSensitive) {
    std::vector<std::vector<std::string>> stack;
    for (const TPostfixItem& item : postfix) {
        if (item.Kind != TPostfixKind::Operator) {
            const std::string& t = item.Text;
            std::vector<std::string> needs;
            // An empty operand matches no line; it needs nothing that a search could use.
            if (t.size() > 2) needs.push_back(t.substr(1, t.size() - 2));
            stack.push_back(std::move(needs));
            continue;
        }
        if (item.Op == TEvalOp::Not) {
            if (stack.empty()) return {};
            stack.back().clear();
            continue;
        }
        if (stack.size() < 2) return {};
        std::vector<std::string> right = std::move(stack.back());
        stack.pop_back();
        if (item.Op == TEvalOp::And) {
            for (std::string& t : right) stack.back().push_back(std::move(t));
        } else if (item.Op == TEvalOp::Or || item.Op == TEvalOp::Xor) {
            stack.back().clear();
        } else {
            return {};
        }
    }
    if (stack.empty()) return {};
    return Pick(stack.back(), caseSensitive);
}

// True when the evaluator may read the value as a number, which would make an equality
// with it numeric ('5' equals 5.0) rather than textual.
bool MayReadAsNumber(std::string_view value) {
    try {
        double v = 0;
        return ParseValueWithUnit(value, v, true) && std::isfinite(v);
    } catch (const std::exception&) {
        return true;
    }
}

// A condition as EvaluatePostfix runs it; a line passes only when the one value left is
// exactly "1". The terms that need a text give "0" whenever it is absent: 'text' in a part
// of the line, and a part of the line == 'text' (a text that is no number is compared byte
// for byte, and a part equal to it holds it). "and" of a "0" (or "0B") with anything gives
// "0" or "0B" again, or fails, so an "and" needs what both sides need. A part of the line is
// the line itself or a word, line or tag value cut from a part of it.
TFilterLiteral ConditionLiteral(const TPostfix& postfix) {
    enum class TShape { Other, LinePart, Constant };
    struct TNode {
        TShape Shape = TShape::Other;
        std::string_view Text;  // a constant as written
        std::vector<std::string> Needs;
    };
    std::vector<TNode> stack;
    for (const TPostfixItem& item : postfix) {
        if (item.Kind == TPostfixKind::Value) {
            stack.push_back({TShape::Constant, item.Text, {}});
            continue;
        }
        if (item.Kind == TPostfixKind::Placeholder) {
            stack.push_back({item.Slot == 0 ? TShape::LinePart : TShape::Other, {}, {}});
            continue;
        }
        if (item.Op == TEvalOp::Not) {
            if (stack.empty()) return {};
            stack.back() = TNode{};
            continue;
        }
        if (stack.size() < 2) return {};
        TNode right = std::move(stack.back());
        stack.pop_back();
        TNode& left = stack.back();
        TNode result;
        switch (item.Op) {
            case TEvalOp::And:
                result.Needs = std::move(left.Needs);
                for (std::string& t : right.Needs) result.Needs.push_back(std::move(t));
                break;
            case TEvalOp::In:
                if (left.Shape == TShape::Constant && right.Shape == TShape::LinePart) {
                    const std::string_view text = Dequote(left.Text);
                    if (!text.empty()) result.Needs.emplace_back(text);
                }
                break;
            case TEvalOp::Eq: {
                const TNode* constant = nullptr;
                if (left.Shape == TShape::LinePart && right.Shape == TShape::Constant) {
                    constant = &right;
                } else if (left.Shape == TShape::Constant && right.Shape == TShape::LinePart) {
                    constant = &left;
                }
                if (constant != nullptr && !MayReadAsNumber(constant->Text)) {
                    const std::string_view text = Dequote(constant->Text);
                    if (!text.empty()) result.Needs.emplace_back(text);
                }
                break;
            }
            case TEvalOp::GetWord:
            case TEvalOp::EndWord:
            case TEvalOp::GetLineWith:
            case TEvalOp::GetLineStarts:
            case TEvalOp::GetLineEnds:
            case TEvalOp::GetTagVal:
                if (left.Shape == TShape::LinePart) result.Shape = TShape::LinePart;
                break;
            default:
                break;
        }
        left = std::move(result);
    }
    if (stack.size() != 1) return {};
    return Pick(stack.back().Needs, true);
}

}  // namespace

TFilterLiteral RequiredLiteral(const TTextLogFilter& filter, const TPostfix& postfix) {
    switch (filter.SearchMode) {
        case 0: {
            TFilterLiteral out;
            out.Found = true;
            out.Text = filter.FilterText;
            out.CaseSensitive = filter.CaseSensitive;
            return out;
        }
        case 1:
            return BooleanFilterLiteral(postfix, filter.CaseSensitive);
        case 2:
            // Conditions compare and search case-sensitively whatever the filter's flag.
            return ConditionLiteral(postfix);
        default:
            return {};
    }
}

TFilterLiteral RequiredLiteral(const TTextLogFilter& filter) {
    TPostfix postfix;
    std::string error;
    if (filter.SearchMode == 1 &&
        !ConvertToPostfix(filter.FilterText, postfix, FilterOperators, error)) {
        return {};
    }
    if (filter.SearchMode == 2 && !ConvertToPostfix(filter.FilterText, postfix, ConditionOperators,
                                                    error, NamedPlaceholder("%data%"))) {
        return {};
    }
    return RequiredLiteral(filter, postfix);
}

// ---- Searcher -----------------------------------------------------------------------------

namespace {

#if defined(__x86_64__)

// The candidate test over 32 places at a time; compiled for AVX2 and run only where the
// processor has it.
// Both return the index of the first match, or with found false the index where the test
// left off (nothing starts before it).
using TMatchAt = bool (*)(const void* self, const char* at);

__attribute__((target("avx2"))) size_t FindCandidates32(const char* hay, size_t starts, size_t k,
                                                        const char pattern[4], const void* self,
                                                        TMatchAt matches, bool& found) {
    const __m256i f1 = _mm256_set1_epi8(pattern[0]);
    const __m256i f2 = _mm256_set1_epi8(pattern[1]);
    const __m256i l1 = _mm256_set1_epi8(pattern[2]);
    const __m256i l2 = _mm256_set1_epi8(pattern[3]);
    size_t i = 0;
    for (; i + 32 <= starts; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + i + k - 1));
        const __m256i first = _mm256_or_si256(_mm256_cmpeq_epi8(a, f1), _mm256_cmpeq_epi8(a, f2));
        const __m256i last = _mm256_or_si256(_mm256_cmpeq_epi8(b, l1), _mm256_cmpeq_epi8(b, l2));
        auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(first, last)));
        while (mask != 0) {
            const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
            if (matches(self, hay + at)) {
                found = true;
                return at;
            }
            mask &= mask - 1;
        }
    }
    found = false;
    return i;
}

// The same over 16 places at a time with SSE2, which every x86-64 processor has.
size_t FindCandidates16(const char* hay, size_t from, size_t starts, size_t k,
                        const char pattern[4], const void* self, TMatchAt matches, bool& found) {
    const __m128i f1 = _mm_set1_epi8(pattern[0]);
    const __m128i f2 = _mm_set1_epi8(pattern[1]);
    const __m128i l1 = _mm_set1_epi8(pattern[2]);
    const __m128i l2 = _mm_set1_epi8(pattern[3]);
    size_t i = from;
    for (; i + 16 <= starts; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + k - 1));
        const __m128i first = _mm_or_si128(_mm_cmpeq_epi8(a, f1), _mm_cmpeq_epi8(a, f2));
        const __m128i last = _mm_or_si128(_mm_cmpeq_epi8(b, l1), _mm_cmpeq_epi8(b, l2));
        auto mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(first, last)));
        while (mask != 0) {
            const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
            if (matches(self, hay + at)) {
                found = true;
                return at;
            }
            mask &= mask - 1;
        }
    }
    found = false;
    return i;
}

#endif

}  // namespace

TLiteralSearcher::TLiteralSearcher(std::string_view text, bool caseSensitive)
    : Text(caseSensitive ? std::string(text) : AsciiLower(text)), Fold(!caseSensitive) {
#if defined(__x86_64__)
    Wide = __builtin_cpu_supports("avx2");
#endif
}

bool TLiteralSearcher::MatchesAt(const char* at) const {
    const size_t k = Text.size();
    if (!Fold) return std::memcmp(at, Text.data(), k) == 0;
    for (size_t j = 0; j < k; ++j) {
        if (AsciiLowerChar(at[j]) != Text[j]) return false;
    }
    return true;
}

size_t TLiteralSearcher::Find(const char* data, size_t n) const {
    const size_t k = Text.size();
    if (k == 0 || k > n) return n;
    if (k == 1 && !Fold) {
        const void* hit = std::memchr(data, Text[0], n);
        return hit == nullptr ? n : static_cast<size_t>(static_cast<const char*>(hit) - data);
    }
    const size_t starts = n - k + 1;  // an occurrence may start at 0 .. starts-1
    size_t i = 0;
#if defined(__x86_64__)
    // The first and last bytes in both cases (the same byte twice when case counts).
    const char first = Text[0], last = Text[k - 1];
    const char pattern[4] = {first, Fold ? AsciiUpperChar(first) : first, last,
                             Fold ? AsciiUpperChar(last) : last};
    const TMatchAt matches = [](const void* self, const char* at) {
        return static_cast<const TLiteralSearcher*>(self)->MatchesAt(at);
    };
    bool found = false;
    if (Wide) {
        i = FindCandidates32(data, starts, k, pattern, this, matches, found);
        if (found) return i;
    }
    i = FindCandidates16(data, i, starts, k, pattern, this, matches, found);
    if (found) return i;
#endif
    for (; i < starts; ++i) {
        if (MatchesAt(data + i)) return i;
    }
    return n;
}

}  // namespace jov
