/*
 * Evaluates the agent's expression language: ConvertToPostfix turns infix text into a TPostfix
 * list with a priority-driven shunting-yard pass, and RunPostfix executes that list on a stack of
 * strings. Every value stays text; each operator reads numbers from its operands when it runs and
 * writes its result back as text, with "1" and "0" as truth values. ConditionEval compiles with
 * ConditionOperators and keeps the last expression and outcome in ConditionCache; CalcExpression
 * and CalcPostfix use CalcOperators and return the final value. MatchLineFilter instead treats
 * each value as a search text within one line.
 */
#include "expr/condition_eval.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>

#include "base/text_utils.h"
#include "base/vocabulary.h"

namespace jov {

// Each entry holds a name, its priority when read from the input and its priority once on the
// operator stack. "(" and "not" enter above everything, so they pop nothing, but rest on the stack
// at 0, so only ")" or the end of the text takes them off; ")" enters at 1 and so flushes every
// pending operator down to its "(". This table has only grouping and the logical words.
const std::array<TPriorityItem, 6> FilterOperators = {{
    {"(", 65535, 0},
    {"not", 65535, 0},
    {")", 1, 65520},
    {"and", 1, 1},
    {"xor", 1, 1},
    {"or", 1, 1},
}};

// Two-character comparisons come before one-character ones, and the longer getnumber
// names before getnumber, because the tokenizer takes the first name that fits.
const std::array<TPriorityItem, 29> ConditionOperators = {{
    {"(", 65535, 0},
    {"not", 65535, 0},
    {")", 1, 65520},
    {"and", 1, 1},
    {"xor", 1, 1},
    {"or", 1, 1},
    {"<>", 2, 2},
    {"<=", 2, 2},
    {">=", 2, 2},
    {"==", 2, 2},
    {">", 2, 2},
    {"<", 2, 2},
    {"+", 3, 3},
    {"-", 3, 3},
    {"in", 3, 3},
    {"getword", 3, 3},
    {"endword", 3, 3},
    {"getnumberwithdot", 3, 3},
    {"getnumberwithcomma", 3, 3},
    {"getnumber", 3, 3},
    {"tsvfield", 3, 3},
    {"csvfield", 3, 3},
    {"getlinewith", 3, 3},
    {"getlinestarts", 3, 3},
    {"getlineends", 3, 3},
    {"gettagval", 3, 3},
    {"div", 4, 4},
    {"mod", 4, 4},
    {"*", 4, 4},
}};

// Arithmetic and text functions without not, the comparisons and "in". Equal input and stack
// priorities make chains left-associative: "8 - 3 - 2" pops the first "-" when the second arrives,
// compiles to 8 3 - 2 - and gives 3.
const std::array<TPriorityItem, 21> CalcOperators = {{
    {"(", 65535, 0},
    {")", 1, 65520},
    {"and", 1, 1},
    {"xor", 1, 1},
    {"or", 1, 1},
    {"+", 3, 3},
    {"-", 3, 3},
    {"getword", 3, 3},
    {"endword", 3, 3},
    {"getnumberwithdot", 3, 3},
    {"getnumberwithcomma", 3, 3},
    {"getnumber", 3, 3},
    {"tsvfield", 3, 3},
    {"csvfield", 3, 3},
    {"getlinewith", 3, 3},
    {"getlinestarts", 3, 3},
    {"getlineends", 3, 3},
    {"gettagval", 3, 3},
    {"*", 4, 4},
    {"div", 4, 4},
    {"mod", 4, 4},
}};

// Shared by every ConditionEval call and guarded by its own EvalCacheLock.
TConditionCache ConditionCache;

namespace {

struct TOpName {
    std::string_view Name;
    TEvalOp Op;
};

// Must name every operator of the priority tables; a name missing here compiles to TEvalOp::None,
// which RunPostfix rejects as an invalid expression.
constexpr std::array<TOpName, 29> kOpNames = {{
    {"(", TEvalOp::Open},
    {"not", TEvalOp::Not},
    {")", TEvalOp::Close},
    {"and", TEvalOp::And},
    {"xor", TEvalOp::Xor},
    {"or", TEvalOp::Or},
    {"<>", TEvalOp::Ne},
    {"<=", TEvalOp::Le},
    {">=", TEvalOp::Ge},
    {"==", TEvalOp::Eq},
    {">", TEvalOp::Gt},
    {"<", TEvalOp::Lt},
    {"+", TEvalOp::Add},
    {"-", TEvalOp::Sub},
    {"in", TEvalOp::In},
    {"getword", TEvalOp::GetWord},
    {"endword", TEvalOp::EndWord},
    {"getnumberwithdot", TEvalOp::GetNumberWithDot},
    {"getnumberwithcomma", TEvalOp::GetNumberWithComma},
    {"getnumber", TEvalOp::GetNumber},
    {"tsvfield", TEvalOp::TsvField},
    {"csvfield", TEvalOp::CsvField},
    {"getlinewith", TEvalOp::GetLineWith},
    {"getlinestarts", TEvalOp::GetLineStarts},
    {"getlineends", TEvalOp::GetLineEnds},
    {"gettagval", TEvalOp::GetTagVal},
    {"div", TEvalOp::Div},
    {"mod", TEvalOp::Mod},
    {"*", TEvalOp::Mul},
}};

// Error texts handed back to callers through their error or text argument.
constexpr std::string_view kMissedOperand = "missed operand";
constexpr std::string_view kInvalidExpression = "invalid expression";
constexpr std::string_view kDivisionByZero = "Division by zero";
constexpr std::string_view kIntegerOverflow = "Integer overflow";

bool IsQuote(char c) {
    return c == '\'' || c == '"';
}
bool IsLineBreak(char c) {
    return c == '\n' || c == '\r';
}
bool IsControlOrBlank(char c) {
    // Every byte below 33, that is all ASCII controls and the blank; bytes of 128 and above count
    // as text because of the unsigned cast.
    return static_cast<unsigned char>(c) < 33;
}

std::string_view TrimControl(std::string_view s) {
    while (!s.empty() && IsControlOrBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsControlOrBlank(s.back())) s.remove_suffix(1);
    return s;
}

// One pair of matching surrounding quotes removed; a lone quote character becomes empty.
std::string_view Dequote(std::string_view s) {
    // Example: "'abc'" gives "abc", a lone "'" gives empty, and "'abc"" keeps its mismatched
    // quotes.
    if (!s.empty() && IsQuote(s.front()) && s.back() == s.front()) {
        return s.size() == 1 ? std::string_view() : s.substr(1, s.size() - 2);
    }
    return s;
}

bool IsInt64Text(std::string_view s) {
    int64_t v = 0;
    return TryStrToInt64(s, v);
}

bool IsBinaryLiteral(std::string_view s) {
    int64_t v = 0;
    return ParseBinaryLiteral(s, v);
}

// Index of the first table entry whose name stands at the front of the text, -1 if none.
int FindOperatorAt(std::string_view s, TPriorityTable table) {
    for (size_t i = 0; i < table.size(); ++i) {
        // The first fitting entry wins and the test is case-sensitive, so "AND" is not found here.
        if (s.starts_with(table[i].Name)) return static_cast<int>(i);
    }
    return -1;
}

bool ReadNumber(std::string_view value, double& out, bool ipAllowed) {
    // Infinite or NaN readings count as not a number.
    return ParseValueWithUnit(value, out, ipAllowed) && std::isfinite(out);
}

// Nearest integer, halves to the even neighbour; false when it does not fit 64 bits.
bool RoundToInt64(long double x, int64_t& out) {
    // Example: 2.5 gives 2, 3.5 gives 4, and -2.5 gives -2, since the floor -3 is odd and is moved
    // up.
    if (!std::isfinite(x)) return false;
    long double r = std::floor(x);
    const long double frac = x - r;
    if (frac > 0.5L || (frac == 0.5L && std::fmod(r, 2.0L) != 0)) r += 1;
    // The bounds are -2^63 and 2^63, exact in long double, so the cast below stays in range.
    if (r < -9223372036854775808.0L || r >= 9223372036854775808.0L) return false;
    out = static_cast<int64_t>(r);
    return true;
}

bool TruncToInt64(double x, int64_t& out) {
    // Toward zero: 3.9 gives 3 and -3.9 gives -3; NaN and infinities fail the finiteness test.
    const long double r = std::trunc(static_cast<long double>(x));
    if (!std::isfinite(r) || r < -9223372036854775808.0L || r >= 9223372036854775808.0L) {
        return false;
    }
    out = static_cast<int64_t>(r);
    return true;
}

int32_t ClampToInt32(int64_t v) {
    // Counts beyond 32 bits are pinned to the nearest end instead of failing.
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

std::string Int64Text(int64_t v) {
    // 24 bytes hold the 20 characters of INT64_MIN, so to_chars cannot run short.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    return std::string(buf, end);
}

std::string NotNumber(std::string_view operand) {
    std::string e(operand);
    e += " is not number";
    return e;
}

std::string OutOfRange(std::string_view operand) {
    std::string e(operand);
    e += " is out of range";
    return e;
}

// The number reader weighs a dotted IPv4 address with its first octet least significant;
// ordering needs the first octet most significant. The address test is the reader's own.
double OrderingKey(std::string_view value, double number) {
    if (std::count(value.begin(), value.end(), '.') != 3) return number;
    const std::string s = StripQuotes(value);
    if (CountFields(s, ' ') != 1) return number;
    const std::string word = GetField(s, 1, ' ');
    if (word.size() <= 6 || CountChar(word, '.') != 3 || IsBinaryLiteral(word)) return number;
    return static_cast<double>(IPTextToInt(word));
}

// Words as GetField splits them: runs of characters other than blank, tab, CR and LF.
int64_t CountWords(std::string_view s) {
    int64_t n = 0;
    bool inWord = false;
    for (char c : s) {
        const bool sep = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        // Example: " ab\tc  d" counts 3.
        if (!sep && !inWord) ++n;
        inWord = !sep;
    }
    return n;
}

std::string ExtractNumber(std::string_view text, int32_t n, TEvalOp op) {
    // Example: "abc -12 x5-3" with getnumber becomes "    -12  5-3", the '-' after 5 is then
    // blanked, and number 2 is "5".
    std::string w(text);
    // The one separator a number may keep; '\0' means none, for plain getnumber.
    const char keep = op == TEvalOp::GetNumberWithDot     ? '.'
                      : op == TEvalOp::GetNumberWithComma ? ','
                                                          : '\0';
    for (char& c : w) {
        if (!((c >= '0' && c <= '9') || c == '-' || (keep != '\0' && c == keep))) c = ' ';
    }
    // A '-' is a sign only where a number starts right after it and nothing precedes it.
    for (size_t i = 0; i + 1 < w.size(); ++i) {
        // A '-' followed by a blank starts no number.
        if (w[i] == '-' && w[i + 1] == ' ') w[i] = ' ';
    }
    for (size_t i = 1; i < w.size(); ++i) {
        // A '-' glued to what precedes it is treated as a separator, so "5-3" splits into 5 and 3.
        if (w[i] == '-' && w[i - 1] != ' ') w[i] = ' ';
    }
    // A '-' at the very end has no digits after it; trimming brings any earlier trailing '-' to
    // the end for the next round.
    while (!w.empty() && w.back() == '-') {
        w.pop_back();
        w = std::string(TrimControl(w));
    }
    std::string r = GetField(w, n, ' ');
    // A comma decimal is returned in dot form, "3,5" as "3.5", so the number reader can take it.
    if (op == TEvalOp::GetNumberWithComma) std::replace(r.begin(), r.end(), ',', '.');
    return r;
}

// The line of t that holds s, starts with s or ends with s; empty when there is none.
std::string ExtractLine(std::string_view t, std::string_view s, TEvalOp op) {
    const size_t L = t.size();
    if (s.empty()) return {};
    size_t found = t.find(s);
    if (found == std::string_view::npos) return {};
    size_t p = found + 1;  // 1-based, as are all positions below
    auto at = [&](size_t pos) { return t[pos - 1]; };
    size_t start = 0;
    size_t end = 0;
    if (op == TEvalOp::GetLineStarts) {
        // Example: t "xab\nabc", s "ab": the first hit follows 'x', so the search moves to "\nab";
        // p lands on the break and the loop below steps onto 'a', giving the line "abc".
        if (p > 1 && !IsLineBreak(at(p - 1))) {
            const std::string lf = "\n" + std::string(s);
            const std::string cr = "\r" + std::string(s);
            const size_t a = t.find(lf);
            const size_t b = t.find(cr);
            const size_t m = std::min(a, b);
            p = m == std::string_view::npos ? 0 : m + 1;
            if (p == 0) return {};
        }
        while (p < L && IsLineBreak(at(p))) ++p;
        start = p;
    } else if (op == TEvalOp::GetLineEnds) {
        // The occurrence must be followed by a line break or reach the text's end; otherwise the
        // first s directly before "\n" or "\r" is used. Example: t "abX\nzab\n", s "ab" skips the
        // hit before 'X' and returns "zab".
        if (p + s.size() <= L && !IsLineBreak(at(p + s.size()))) {
            const std::string lf = std::string(s) + "\n";
            const std::string cr = std::string(s) + "\r";
            const size_t m = std::min(t.find(lf), t.find(cr));
            if (m == std::string_view::npos) return {};
            p = m + 1;
        }
        end = p + s.size() - 1;
    }
    // A zero bound is still open and is widened to the surrounding line breaks.
    if (start == 0) {
        start = p;
        while (start > 1 && !IsLineBreak(at(start - 1))) --start;
    }
    if (end == 0) {
        end = p;
        while (end < L && !IsLineBreak(at(end + 1))) ++end;
    }
    if (end < start) return {};
    return std::string(t.substr(start - 1, end - start + 1));
}

bool Compare(TEvalOp op, std::string_view a, std::string_view b) {
    double x = 0;
    double y = 0;
    // Both sides must read as numbers, IP addresses allowed, for a numeric test; otherwise the
    // dequoted texts compare byte by byte, case-sensitive.
    if (ReadNumber(a, x, true) && ReadNumber(b, y, true)) {
        if (op != TEvalOp::Eq && op != TEvalOp::Ne) {
            x = OrderingKey(a, x);
            y = OrderingKey(b, y);
        }
        switch (op) {
            case TEvalOp::Gt:
                // Strict tests and equality allow a 0.00001 tolerance while >= and <= do not: for
                // 1.000001 against 1, == is true, > is false and >= is true.
                return x - y > 0.00001;
            case TEvalOp::Lt:
                return y - x > 0.00001;
            case TEvalOp::Ge:
                return x - y >= 0;
            case TEvalOp::Le:
                return y - x >= 0;
            case TEvalOp::Eq:
                return std::fabs(x - y) < 0.00001;
            default:
                return std::fabs(x - y) > 0.00001;
        }
    }
    const std::string_view p = Dequote(a);
    const std::string_view q = Dequote(b);
    switch (op) {
        case TEvalOp::Gt:
            return p > q;
        case TEvalOp::Lt:
            return p < q;
        case TEvalOp::Ge:
            return p >= q;
        case TEvalOp::Le:
            return p <= q;
        case TEvalOp::Eq:
            return p == q;
        default:
            return p != q;
    }
}

bool Arithmetic(TEvalOp op, const std::string& a, const std::string& b, std::string& out,
                std::string& error) {
    double x = 0;
    double y = 0;
    if (!ReadNumber(a, x, false)) {
        error = NotNumber(a);
        return false;
    }
    if (!ReadNumber(b, y, false)) {
        error = NotNumber(b);
        return false;
    }
    int64_t r = 0;
    // div and mod work on operands rounded half to even, then use C++ truncating division: 7.5 div
    // 2 is 8 / 2 = 4, and -7 mod 2 is -1.
    if (op == TEvalOp::Div || op == TEvalOp::Mod) {
        int64_t i = 0;
        int64_t j = 0;
        if (!RoundToInt64(x, i)) {
            error = OutOfRange(a);
            return false;
        }
        if (!RoundToInt64(y, j)) {
            error = OutOfRange(b);
            return false;
        }
        if (j == 0) {
            error = kDivisionByZero;
            return false;
        }
        if (j == -1) {
            // INT64_MIN / -1 does not fit; x mod -1 is always 0.
            if (op == TEvalOp::Div && i == INT64_MIN) {
                error = kIntegerOverflow;
                return false;
            }
            r = op == TEvalOp::Div ? -i : 0;
        } else {
            r = op == TEvalOp::Div ? i / j : i % j;
        }
    } else {
        // Sums and products are formed in long double and then rounded, so every result is an
        // integer text: 1.5 + 1 gives 2.5, which rounds to 2.
        const long double lx = x;
        const long double ly = y;
        const long double v = op == TEvalOp::Add ? lx + ly : op == TEvalOp::Sub ? lx - ly : lx * ly;
        if (!RoundToInt64(v, r)) {
            error = kIntegerOverflow;
            return false;
        }
    }
    out = Int64Text(r);
    return true;
}

bool TextFunction(TEvalOp op, const std::string& a, const std::string& b, std::string& out,
                  std::string& error) {
    const std::string_view text = Dequote(a);
    // The left operand is searched for inside the right one: 'ell' in 'hello' gives 1; an empty
    // left side always gives 0.
    if (op == TEvalOp::In) {
        const std::string_view needle = text;
        out = (!needle.empty() && Dequote(b).find(needle) != std::string_view::npos) ? "1" : "0";
        return true;
    }
    if (op == TEvalOp::GetLineWith || op == TEvalOp::GetLineStarts || op == TEvalOp::GetLineEnds) {
        out = ExtractLine(text, Dequote(b), op);
        return true;
    }
    if (op == TEvalOp::GetTagVal) {
        out = std::string(TrimControl(ExtractTagValue(text, Dequote(b))));
        return true;
    }
    double y = 0;
    // The remaining functions take a count from the right operand, truncated toward zero and
    // pinned to 32 bits.
    if (!ReadNumber(b, y, false)) {
        error = NotNumber(b);
        return false;
    }
    int64_t n64 = 0;
    if (!TruncToInt64(y, n64)) {
        error = OutOfRange(b);
        return false;
    }
    const int32_t n = ClampToInt32(n64);
    switch (op) {
        case TEvalOp::GetWord:
            out = GetField(text, n, ' ');
            break;
        case TEvalOp::EndWord:
            // Counts from the end: with three words, endword 1 asks GetField for word 3.
            out = GetField(text, ClampToInt32(CountWords(text) - n + 1), ' ');
            break;
        case TEvalOp::TsvField:
            out = ExtractCsvField(text, n, '\t');
            break;
        case TEvalOp::CsvField:
            out = ExtractCsvField(text, n, ',');
            break;
        default:
            out = ExtractNumber(text, n, op);
            break;
    }
    return true;
}

bool ApplyLogical(TEvalOp op, std::vector<std::string>& stack, std::string& error) {
    if (stack.size() < 2) {
        error = kMissedOperand;
        return false;
    }
    const std::string_view a = Dequote(stack[stack.size() - 2]);
    const std::string_view b = Dequote(stack.back());
    auto combine = [op](auto x, auto y) {
        return op == TEvalOp::And ? (x & y) : op == TEvalOp::Or ? (x | y) : (x ^ y);
    };
    auto isTruth = [](std::string_view s) { return s == "0" || s == "1"; };
    std::string result;
    double x = 0;
    double y = 0;
    // Two truth values combine as booleans. Two other numbers combine bitwise after rounding: 6 or
    // 3 gives 7, and '1' and '2' gives 0 because 2 is no truth value. Anything else is true only
    // when it is exactly 1.
    if (isTruth(a) && isTruth(b)) {
        result = combine(a == "1", b == "1") ? "1" : "0";
    } else if (ReadNumber(a, x, false) && ReadNumber(b, y, false)) {
        int64_t i = 0;
        int64_t j = 0;
        if (!RoundToInt64(x, i)) {
            error = OutOfRange(stack[stack.size() - 2]);
            return false;
        }
        if (!RoundToInt64(y, j)) {
            error = OutOfRange(stack.back());
            return false;
        }
        const int64_t v = combine(i, j);
        // A B suffix on either side writes the result in base 2, with the suffix again.
        if (a.ends_with('B') || b.ends_with('B')) {
            result = IntToBase(v, 2) + "B";
        } else {
            result = Int64Text(v);
        }
    } else {
        result = combine(a == "1", b == "1") ? "1" : "0";
    }
    // The result replaces the left operand, leaving one value where there were two.
    stack.pop_back();
    stack.back() = std::move(result);
    return true;
}

// Runs a compiled list on the value stack. False with the error text when an operator
// fails; the stack then holds what was left.
bool RunPostfix(const TPostfix& postfix, TBoundValues bound, std::vector<std::string>& stack,
                std::string& error) {
    stack.clear();
    for (const TPostfixItem& item : postfix) {
        switch (item.Kind) {
            case TPostfixKind::Value:
                stack.push_back(item.Text);
                continue;
            case TPostfixKind::Placeholder:
                if (item.Slot < 0 || static_cast<size_t>(item.Slot) >= bound.size()) {
                    error = "unbound placeholder " + item.Text;
                    return false;
                }
                stack.emplace_back(bound[item.Slot]);
                continue;
            case TPostfixKind::Operator:
                break;
        }
        switch (item.Op) {
            case TEvalOp::Not:
                if (stack.empty()) {
                    error = kMissedOperand;
                    return false;
                }
                // Anything other than exactly "1" counts as false, so not turns "5" or a quoted
                // '1' into "1".
                stack.back() = stack.back() == "1" ? "0" : "1";
                continue;
            case TEvalOp::And:
            case TEvalOp::Or:
            case TEvalOp::Xor:
                if (!ApplyLogical(item.Op, stack, error)) return false;
                continue;
            case TEvalOp::None:
            case TEvalOp::Open:
            case TEvalOp::Close:
                // ConvertToPostfix never emits these with the tables above; a list built another
                // way fails here.
                error = kInvalidExpression;
                return false;
            default:
                break;
        }
        if (stack.size() < 2) {
            error = kMissedOperand;
            return false;
        }
        std::string& a = stack[stack.size() - 2];
        const std::string& b = stack.back();
        std::string out;
        bool ok = true;
        switch (item.Op) {
            case TEvalOp::Add:
            case TEvalOp::Sub:
            case TEvalOp::Mul:
            case TEvalOp::Div:
            case TEvalOp::Mod:
                ok = Arithmetic(item.Op, a, b, out, error);
                break;
            case TEvalOp::Gt:
            case TEvalOp::Lt:
            case TEvalOp::Ge:
            case TEvalOp::Le:
            case TEvalOp::Eq:
            case TEvalOp::Ne:
                out = Compare(item.Op, a, b) ? "1" : "0";
                break;
            default:
                ok = TextFunction(item.Op, a, b, out, error);
                break;
        }
        if (!ok) return false;
        // The result takes the left operand's place and the right one is dropped.
        a = std::move(out);
        stack.pop_back();
    }
    return true;
}

}  // namespace

// Exact, case-sensitive match, so callers pass lowercased names; unknown names give None.
TEvalOp EvalOpFromName(std::string_view name) {
    for (const TOpName& e : kOpNames) {
        if (e.Name == name) return e.Op;
    }
    return TEvalOp::None;
}

// With name "x", the token 'x' or "x" binds to slot 0; anything else returns -1 and stays a plain
// value.
TPlaceholderResolver NamedPlaceholder(std::string name) {
    return [name = std::move(name)](std::string_view token) -> int32_t {
        // Only a quoted token: an unquoted word is no value of the language.
        const bool quoted =
            token.size() >= 2 && IsQuote(token.front()) && token.back() == token.front();
        return quoted && token.substr(1, token.size() - 2) == name ? 0 : -1;
    };
}

// -1 marks a name that is no operator of the table; ConvertToPostfix relies on it to tell values
// from operators.
int32_t InputPriority(TPriorityTable table, std::string_view name) {
    for (const TPriorityItem& e : table) {
        if (e.Name == name) return e.InputPriority;
    }
    return -1;
}

int32_t StackPriority(TPriorityTable table, std::string_view name) {
    for (const TPriorityItem& e : table) {
        if (e.Name == name) return e.StackPriority;
    }
    return -1;
}

bool NextToken(std::string_view& remaining, TPriorityTable table, std::string_view& token,
               std::string& error) {
    // An empty token with a true result means the text is used up.
    remaining = TrimControl(remaining);
    token = {};
    if (remaining.empty()) return true;
    const int op = FindOperatorAt(remaining, table);
    size_t len = 0;
    if (op >= 0) {
        len = table[op].Name.size();
    } else if (IsQuote(remaining.front())) {
        const size_t close = remaining.find(remaining.front(), 1);
        if (close == std::string_view::npos) {
            error = "Unterminated string: ";
            error += remaining;
            return false;
        }
        len = close + 1;
    } else {
        // An operator name ends an unquoted word wherever it stands: words must be quoted.
        len = 1;
        // Example: in "band" the scan stops at "and", so the word is "b". An uppercase "AND" fails
        // the case-sensitive search and is read as a word here, to be recognised only after
        // lowercasing.
        while (len < remaining.size() && remaining[len] != ' ' &&
               FindOperatorAt(remaining.substr(len), table) < 0) {
            ++len;
        }
    }
    token = remaining.substr(0, len);
    remaining.remove_prefix(len);
    return true;
}

// True when text holds exactly one value, a quoted text, a 64-bit integer or a binary literal, and
// nothing more; value receives it as written, quotes kept.
bool ReadSingleValue(std::string_view text, TPriorityTable table, bool last, std::string& value) {
    std::string_view rest = text;
    std::string_view token;
    std::string error;
    if (!NextToken(rest, table, token, error) || token.empty()) return false;
    // Everything after the first token, untrimmed, so control bytes are still visible.
    const std::string_view tail = text.substr(token.data() + token.size() - text.data());
    std::string_view after;
    if (!NextToken(rest, table, after, error) || !after.empty()) return false;
    // Unless last is set, an unquoted value may be followed only by nothing or a blank, not by a
    // tab or other control byte.
    if (!tail.empty() && !last && !IsQuote(token.front()) && tail.front() != ' ') return false;
    // An operator word in any case, such as "AND", is no value.
    if (InputPriority(table, AsciiLower(token)) != -1) return false;
    if (!IsQuote(token.front()) && !IsInt64Text(token) && !IsBinaryLiteral(token)) return false;
    value.assign(token);
    return true;
}

bool ConvertToPostfix(std::string_view expression, TPostfix& postfix, TPriorityTable table,
                      std::string& error, const TPlaceholderResolver& placeholder) {
    postfix.clear();
    std::vector<std::string> stack;
    // Operators are stored under their lowercased name with the matching TEvalOp.
    auto emitOperator = [&postfix](std::string name) {
        TPostfixItem item;
        item.Kind = TPostfixKind::Operator;
        item.Op = EvalOpFromName(name);
        item.Text = std::move(name);
        postfix.push_back(std::move(item));
    };
    std::string_view rest = expression;
    std::string_view token;
    for (;;) {
        if (!NextToken(rest, table, token, error)) return false;
        if (token.empty()) break;
        std::string low = AsciiLower(token);
        const int32_t p = InputPriority(table, low);
        if (p == -1) {
            TPostfixItem item;
            item.Text = std::string(token);
            // The resolver sees the raw token, quotes included; a slot of 0 or more makes it a
            // placeholder even if it would also be a valid value.
            const int32_t slot = placeholder ? placeholder(token) : -1;
            if (slot >= 0) {
                item.Kind = TPostfixKind::Placeholder;
                item.Slot = slot;
            } else if (!IsQuote(token.front()) && !IsInt64Text(token) && !IsBinaryLiteral(token)) {
                error = "Unknown operator: \"";
                error += token;
                error += '"';
                return false;
            }
            postfix.push_back(std::move(item));
            continue;
        }
        // Pops every pending operator that binds at least as tightly. Example: "not '1' and '0'"
        // compiles to '1' '0' and not, because not rests at priority 0 and so covers everything
        // after it up to the closing parenthesis or the end.
        while (!stack.empty() && StackPriority(table, stack.back()) >= p) {
            emitOperator(std::move(stack.back()));
            stack.pop_back();
        }
        if (low != ")") {
            stack.push_back(std::move(low));
            continue;
        }
        // ")" emits operators down to the matching "(", which is then dropped; reaching the bottom
        // means an unbalanced ")".
        for (;;) {
            if (stack.empty()) {
                error = "Missing \"(\"";
                return false;
            }
            if (stack.back() == "(") break;
            emitOperator(std::move(stack.back()));
            stack.pop_back();
        }
        stack.pop_back();
    }
    // A "(" still stacked at the end was never closed.
    while (!stack.empty()) {
        if (stack.back() == "(") {
            error = "Missing \")\"";
            return false;
        }
        emitOperator(std::move(stack.back()));
        stack.pop_back();
    }
    return true;
}

bool ApplyLogicalOperator(std::string_view op, std::vector<std::string>& stack,
                          std::string& error) {
    // Only and, or and xor are accepted, and the name must already be lowercase.
    const TEvalOp o = EvalOpFromName(op);
    if (o != TEvalOp::And && o != TEvalOp::Or && o != TEvalOp::Xor) {
        error = kInvalidExpression;
        return false;
    }
    return ApplyLogical(o, stack, error);
}

bool EvaluatePostfix(const TPostfix& postfix, std::string& text, TBoundValues bound) {
    text.clear();
    try {
        std::vector<std::string> stack;
        stack.reserve(8);
        // On failure text carries the operator's error message.
        if (!RunPostfix(postfix, bound, stack, text)) return false;
        if (stack.size() != 1) {
            text = kInvalidExpression;
            return false;
        }
        // True only when the one value left is exactly 1; any other value gives false with an
        // empty text, which tells a false result from an error.
        return stack.front() == "1";
    } catch (const std::exception& e) {
        text = e.what();
        return false;
    }
}

bool ConditionEval(std::string_view expression, std::string& text) {
    TConditionCache& cache = ConditionCache;
    {
        // With try_to_lock, a call that finds the cache busy skips the shortcut and evaluates
        // instead of waiting.
        std::unique_lock lock(cache.EvalCacheLock, std::try_to_lock);
        if (lock.owns_lock() && cache.LastExpression == expression) {
            text = cache.LastText;
            return cache.LastResult;
        }
    }
    bool result = false;
    // text ends up empty for a plain false and holds the message otherwise; only compile errors
    // get the "ConditionEval: " prefix.
    text.clear();
    try {
        TPostfix postfix;
        std::string error;
        if (ConvertToPostfix(expression, postfix, ConditionOperators, error)) {
            result = EvaluatePostfix(postfix, text);
        } else {
            text = "ConditionEval: " + error;
        }
    } catch (const std::exception& e) {
        text = std::string("ConditionEval: ") + e.what();
        result = false;
    }
    // The outcome is stored even for errors, so repeating a bad expression returns its stored
    // message without compiling again.
    std::lock_guard lock(cache.EvalCacheLock);
    cache.LastExpression.assign(expression);
    cache.LastResult = result;
    cache.LastText = text;
    return result;
}

// Bound values fill placeholder slots by index; a slot outside them fails with an unbound
// placeholder error.
bool CalcPostfix(const TPostfix& postfix, std::string& result, std::string& error,
                 TBoundValues bound) {
    result.clear();
    error.clear();
    try {
        std::vector<std::string> stack;
        if (!RunPostfix(postfix, bound, stack, error)) return false;
        if (stack.size() != 1) {
            error = kInvalidExpression;
            return false;
        }
        // The last value as the stack holds it, quotes and all.
        result = std::move(stack.front());
        return true;
    } catch (const std::exception& e) {
        result.clear();
        error = e.what();
        return false;
    }
}

// Compiles on every call and keeps no cache, unlike ConditionEval.
bool CalcExpression(std::string& result, std::string_view expression, std::string& error) {
    result.clear();
    error.clear();
    try {
        TPostfix postfix;
        if (!ConvertToPostfix(expression, postfix, CalcOperators, error)) return false;
        return CalcPostfix(postfix, result, error);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

bool MatchLineFilter(std::string_view line, const TPostfix& postfix, bool caseSensitive,
                     bool wholeWord, int32_t& firstPos) {
    // firstPos ends as the smallest 1-based hit among all search terms, those under not included;
    // 0 means none was found.
    firstPos = 0;
    try {
        std::vector<bool> truths;
        for (const TPostfixItem& item : postfix) {
            if (item.Kind != TPostfixKind::Operator) {
                const std::string& t = item.Text;
                // The first and last characters are taken as quotes and dropped; a term shorter
                // than two characters searches for the empty text.
                const std::string_view needle = t.size() >= 2
                                                    ? std::string_view(t).substr(1, t.size() - 2)
                                                    : std::string_view();
                const int32_t pos = FindText(line, needle, caseSensitive, wholeWord);
                if (pos > 0 && (firstPos == 0 || pos < firstPos)) firstPos = pos;
                truths.push_back(pos > 0);
                continue;
            }
            if (item.Op == TEvalOp::Not) {
                if (truths.empty()) return false;
                truths.back() = !truths.back();
                continue;
            }
            // A malformed list, with too few values or an operator other than not, and, or and
            // xor, gives false rather than an error.
            if (truths.size() < 2) return false;
            const bool b = truths.back();
            truths.pop_back();
            const bool a = truths.back();
            switch (item.Op) {
                case TEvalOp::And:
                    truths.back() = a && b;
                    break;
                case TEvalOp::Or:
                    truths.back() = a || b;
                    break;
                case TEvalOp::Xor:
                    truths.back() = a != b;
                    break;
                default:
                    return false;
            }
        }
        return !truths.empty() && truths.back();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace jov
