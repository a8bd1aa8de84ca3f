// Expressions and bound values from the fuzzer through every entry point of the evaluator.
// Input: expression, NUL, bound value, NUL, line for the filter form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "expr/condition_eval.h"

namespace {

std::string_view TakePart(std::string_view& rest) {
    const size_t nul = rest.find('\0');
    std::string_view part = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view expression = TakePart(rest);
    const std::string_view value = TakePart(rest);
    const std::string_view line = TakePart(rest);
    const std::string_view bound[] = {value};

    std::string text;
    std::string error;
    const bool cached = jov::ConditionEval(expression, text);
    // A second call is answered from the cache and must agree with the first.
    std::string again;
    if (jov::ConditionEval(expression, again) != cached || again != text) abort();

    jov::TPostfix postfix;
    if (jov::ConvertToPostfix(expression, postfix, jov::ConditionOperators, error,
                              jov::NamedPlaceholder("%data%"))) {
        const bool result = jov::EvaluatePostfix(postfix, text, bound);
        // A successful evaluation leaves no text; a true one never fails.
        if (result && !text.empty()) abort();
        // Bound data must never reach the structure: the compiled list is unchanged.
        jov::TPostfix copy;
        std::string copyError;
        if (!jov::ConvertToPostfix(expression, copy, jov::ConditionOperators, copyError,
                                   jov::NamedPlaceholder("%data%")) ||
            copy != postfix) {
            abort();
        }
    }

    std::string result;
    jov::CalcExpression(result, expression, error);
    if (jov::ConvertToPostfix(expression, postfix, jov::CalcOperators, error,
                              jov::NamedPlaceholder("%data%"))) {
        jov::CalcPostfix(postfix, result, error, bound);
    }

    if (jov::ConvertToPostfix(expression, postfix, jov::FilterOperators, error)) {
        int32_t first = 0;
        const bool matched = jov::MatchLineFilter(line, postfix, false, true, first);
        if (first < 0 || static_cast<size_t>(first) > line.size()) abort();
        if (matched && postfix.empty()) abort();
    }
    return 0;
}
