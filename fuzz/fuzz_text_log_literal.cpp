// The text that a text-log filter needs, against the filter itself: a line that lacks the
// text must never pass, whatever the filter and the line. And the block searcher against a
// plain search. Input: one byte of mode (even: boolean filter, odd: condition), one byte of
// flags (1 case-sensitive, 2 whole word), the filter text, NUL, the line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text_utils.h"
#include "expr/condition_eval.h"
#include "requests/host/text_log_literal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 4096) return 0;
    jov::TTextLogFilter filter;
    filter.SearchMode = data[0] % 2 == 0 ? 1 : 2;
    filter.CaseSensitive = (data[1] & 1) != 0;
    filter.WholeWord = (data[1] & 2) != 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    const size_t nul = rest.find('\0');
    filter.FilterText = std::string(rest.substr(0, nul));
    const std::string_view line = nul == std::string_view::npos ? "" : rest.substr(nul + 1);

    jov::TPostfix postfix;
    std::string error;
    const bool compiled =
        filter.SearchMode == 1
            ? jov::ConvertToPostfix(filter.FilterText, postfix, jov::FilterOperators, error)
            : jov::ConvertToPostfix(filter.FilterText, postfix, jov::ConditionOperators, error,
                                    jov::NamedPlaceholder("%data%"));
    if (!compiled) return 0;
    const jov::TFilterLiteral literal = jov::RequiredLiteral(filter, postfix);

    // The searcher finds what a plain search finds.
    const jov::TLiteralSearcher searcher(literal.Text, literal.CaseSensitive);
    auto same = [&](char a, char b) {
        return literal.CaseSensitive ? a == b : jov::AsciiLowerChar(a) == jov::AsciiLowerChar(b);
    };
    const auto it = std::search(line.begin(), line.end(), literal.Text.begin(),
                                literal.Text.end(), same);
    const size_t plain =
        literal.Text.empty() ? line.size() : static_cast<size_t>(it - line.begin());
    if (searcher.Find(line.data(), line.size()) != plain) abort();

    if (!literal.Found || plain < line.size()) return 0;
    // The line lacks the text: the filter must not pass it.
    bool passed = false;
    if (filter.SearchMode == 1) {
        int32_t first = 0;
        passed = jov::MatchLineFilter(line, postfix, filter.CaseSensitive, filter.WholeWord, first);
    } else {
        std::string text;
        const std::string_view bound[] = {line};
        passed = jov::EvaluatePostfix(postfix, text, bound);
    }
    if (passed) abort();
    return 0;
}
