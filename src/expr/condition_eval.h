// The agent's small expression language: conditions that the server writes for text-log
// lines, trap rules and SNMP formulas.
//
// An expression is tokenized, reordered into postfix with a two-priority operator table
// and evaluated on a stack of texts. Every value is a text; truths are "1" and "0".
// Callers that evaluate one expression many times compile it once (ConvertToPostfix) and
// evaluate the compiled list (EvaluatePostfix, CalcPostfix). Outside data is bound into a
// compiled list as single values through placeholders, so data can never change the
// structure of an expression.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace jov {

// One entry of an operator table.
struct TPriorityItem {
    std::string_view Name;  // lower case
    int32_t InputPriority;  // when the operator arrives from the input
    int32_t StackPriority;  // while it lies on the operator stack
};

using TPriorityTable = std::span<const TPriorityItem>;

// The order of each table matters: the tokenizer takes the first entry whose name stands
// at the current position.
extern const std::array<TPriorityItem, 6> FilterOperators;
extern const std::array<TPriorityItem, 29> ConditionOperators;
extern const std::array<TPriorityItem, 21> CalcOperators;

// Operators known to the evaluator.
enum class TEvalOp : uint8_t {
    None,
    Open,
    Not,
    Close,
    And,
    Xor,
    Or,
    Ne,
    Le,
    Ge,
    Eq,
    Gt,
    Lt,
    Add,
    Sub,
    In,
    GetWord,
    EndWord,
    GetNumberWithDot,
    GetNumberWithComma,
    GetNumber,
    TsvField,
    CsvField,
    GetLineWith,
    GetLineStarts,
    GetLineEnds,
    GetTagVal,
    Div,
    Mod,
    Mul,
};

// The operator of a lower-case name; TEvalOp::None for any other text.
TEvalOp EvalOpFromName(std::string_view name);

enum class TPostfixKind : uint8_t {
    Value,        // a value as written in the expression, quotes included
    Operator,     // an operator, Text in lower case
    Placeholder,  // a value bound at evaluation time from slot Slot
};

// One item of a compiled expression. Operators and values are told apart by Kind, never
// by their text.
struct TPostfixItem {
    TPostfixKind Kind = TPostfixKind::Value;
    TEvalOp Op = TEvalOp::None;
    int32_t Slot = -1;
    std::string Text;

    bool operator==(const TPostfixItem&) const = default;
};

using TPostfix = std::vector<TPostfixItem>;

// Decides during conversion whether a value token is a placeholder: returns the slot of
// the bound value it stands for, or -1 for an ordinary value. Placeholder tokens are
// accepted whatever their form (quoted or not).
using TPlaceholderResolver = std::function<int32_t(std::string_view token)>;

// A resolver for one placeholder name: the name between a pair of matching quotes stands
// for slot 0 (the text log's '%data%').
TPlaceholderResolver NamedPlaceholder(std::string name);

// Values bound into placeholder slots, in slot order.
using TBoundValues = std::span<const std::string_view>;

// Priority of the first entry whose name equals the name exactly; -1 when there is none.
int32_t InputPriority(TPriorityTable table, std::string_view name);
int32_t StackPriority(TPriorityTable table, std::string_view name);

// Cuts the next token off the front of the remaining expression; an empty token means the
// end of the input. False with the error text for a quoted text without its closing quote.
bool NextToken(std::string_view& remaining, TPriorityTable table, std::string_view& token,
               std::string& error);

// True when the text, standing where a token of an expression begins, reads as exactly one
// value of the language (a quoted text, an integer or a binary literal); `value` is that
// token. A text that would read as nothing, as several tokens or as an operator is no value.
// Blanks and control characters before it are passed over; after it only when it ends the
// expression (`last`) or a blank ends it, since an unquoted word runs on over control
// characters up to the next blank or operator.
bool ReadSingleValue(std::string_view text, TPriorityTable table, bool last, std::string& value);

// Tokenizes the expression and reorders it into postfix (the list is cleared first).
// False with the error text when the expression cannot be converted.
bool ConvertToPostfix(std::string_view expression, TPostfix& postfix, TPriorityTable table,
                      std::string& error, const TPlaceholderResolver& placeholder = {});

// Evaluates a compiled condition. True only when the final value is "1"; the text is empty
// unless the evaluation failed, in which case it holds the error.
bool EvaluatePostfix(const TPostfix& postfix, std::string& text, TBoundValues bound = {});

// Combines the two top values of the stack with "and", "or" or "xor". False with the
// error text when it cannot.
bool ApplyLogicalOperator(std::string_view op, std::vector<std::string>& stack, std::string& error);

// The lock of the one-entry cache. It counts the lookups skipped because another thread
// held it, which shows how contended the cache is.
class TEvalCacheLock {
public:
    void lock() { Mutex.lock(); }
    void unlock() { Mutex.unlock(); }
    bool try_lock() {
        if (Mutex.try_lock()) return true;
        Skipped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    uint64_t SkippedLookups() const { return Skipped.load(std::memory_order_relaxed); }

private:
    std::mutex Mutex;
    std::atomic<uint64_t> Skipped{0};
};

// The one-entry cache of ConditionEval.
struct TConditionCache {
    TEvalCacheLock EvalCacheLock;
    std::string LastExpression;  // guarded by EvalCacheLock
    bool LastResult = false;     // guarded by EvalCacheLock
    std::string LastText;        // guarded by EvalCacheLock
};
extern TConditionCache ConditionCache;

// Evaluates a condition with ConditionOperators, through the one-entry cache. True only
// when the final value is "1"; the text is empty on success, else the error text.
bool ConditionEval(std::string_view expression, std::string& text);

// Evaluates a formula with CalcOperators. The result is the final value as text; the error
// text is empty on success. Returns whether the error text is empty.
bool CalcExpression(std::string& result, std::string_view expression, std::string& error);

// CalcExpression over a compiled list: the final value as it stands, whatever the table
// the list was compiled with.
bool CalcPostfix(const TPostfix& postfix, std::string& result, std::string& error,
                 TBoundValues bound = {});

// Evaluates a boolean filter of quoted substrings (compiled with FilterOperators) against
// one line. firstPos receives the smallest 1-based match position of all operands that
// matched (0 when none did).
bool MatchLineFilter(std::string_view line, const TPostfix& postfix, bool caseSensitive,
                     bool wholeWord, int32_t& firstPos);

}  // namespace jov
