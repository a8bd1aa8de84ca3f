// What lets the text-log search pass over lines without evaluating them: a text that every
// line passing a filter must hold, and a searcher that finds it in a block of the log.
//
// A boolean filter or a condition is evaluated line by line, which costs far more than a
// search of the whole block for a text. When the filter cannot pass a line that lacks a
// certain text, only the lines around the places where that text occurs need evaluating.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/vocabulary.h"
#include "expr/condition_eval.h"

namespace jov {

// A text that every line passing a filter holds. Derived only where that is certain: the
// filter's own text (plain text), or a quoted text that the whole filter needs because it
// stands in a term joined to the rest by "and" at the top level, never under "not", "or"
// or "xor". A condition's term qualifies as 'text' in '%data%', or as an equality of a
// word, a line or a tag value of the line with a quoted text that is no number.
struct TFilterLiteral {
    bool Found = false;         // false: the filter may pass a line that holds no one text
    std::string Text;           // the text (plain text: as given, even when empty)
    bool CaseSensitive = true;  // false: held without regard to ASCII case
};

// The literal of a filter whose text is already compiled (boolean filter: FilterOperators;
// condition: ConditionOperators with '%data%' as placeholder slot 0). The postfix is not
// read for plain text.
TFilterLiteral RequiredLiteral(const TTextLogFilter& filter, const TPostfix& postfix);

// The same from the filter's text; none when the text does not compile.
TFilterLiteral RequiredLiteral(const TTextLogFilter& filter);

// Finds a text in a block of bytes, with or without regard to ASCII case, neither copying
// nor folding the block: candidates are the places where the text's first and last bytes
// (in either case) stand at the right distance, tested 32 or 16 places at a time, and only
// those are compared whole.
class TLiteralSearcher {
public:
    TLiteralSearcher() = default;
    TLiteralSearcher(std::string_view text, bool caseSensitive);

    // Index of the first occurrence in data[0, n); n when there is none or the text is empty.
    size_t Find(const char* data, size_t n) const;

private:
    bool MatchesAt(const char* at) const;

    std::string Text;  // lower case when the search folds case
    bool Fold = false;
    bool Wide = false;  // the 32-place test runs on this processor
};

}  // namespace jov
