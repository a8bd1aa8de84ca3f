/*
 * Tests the condition language in layers: NextToken splits text by the operator names of a
 * priority table, ConvertToPostfix orders the tokens into a postfix list, and CalcPostfix or
 * EvaluatePostfix reduce that list to one value. ConditionEval puts a one-entry cache, guarded by
 * a lock that a busy lookup skips, in front of that path, and CalcExpression and MatchLineFilter
 * run the same postfix form for formulas and for line filters. ConditionOperators, CalcOperators
 * and FilterOperators hold different operators, so one text can be valid under one table and
 * rejected under another. Placeholders let one compiled list be evaluated again with new bound
 * values.
 */
#include "expr/condition_eval.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace jov {
namespace {

// Calls NextToken until it yields an empty token, which marks the end of the text, or fails; a
// failure ends the list with "ERR:" and its message after the tokens already read. The guard of
// 100 rounds keeps a tokenizer that never reaches the end from hanging the test.
std::vector<std::string> Tokens(std::string_view expression, TPriorityTable table) {
    std::vector<std::string> out;
    std::string error;
    std::string_view token;
    for (int guard = 0; guard < 100; ++guard) {
        if (!NextToken(expression, table, token, error)) {
            out.push_back("ERR:" + error);
            break;
        }
        if (token.empty()) break;
        out.emplace_back(token);
    }
    return out;
}

// The postfix list as text, operators marked so that they cannot pass for values.
std::string Postfix(std::string_view expression, TPriorityTable table = ConditionOperators) {
    TPostfix postfix;
    std::string error;
    if (!ConvertToPostfix(expression, postfix, table, error)) return "ERR:" + error;
    std::string out;
    for (const TPostfixItem& item : postfix) {
        if (!out.empty()) out += ' ';
        // Values and operators are joined by single spaces, so "1 + 2" gives "1 2 @+".
        out += item.Kind == TPostfixKind::Operator ? "@" + item.Text : item.Text;
    }
    return out;
}

// The final value of an expression of the condition language, or its error.
std::string Value(std::string_view expression) {
    TPostfix postfix;
    std::string error;
    if (!ConvertToPostfix(expression, postfix, ConditionOperators, error)) return "ERR:" + error;
    std::string result;
    // Conversion and evaluation errors come back with the same "ERR:" prefix, so a case does not
    // show which step failed.
    if (!CalcPostfix(postfix, result, error)) return "ERR:" + error;
    return result;
}

TEST(ConditionTokenizer, SplitsAsTheLanguageDefines) {
    struct Case {
        const char* expression;
        std::vector<std::string> tokens;
    };
    // "'it''s'" gives two tokens, so a doubled quote is no escape. An unterminated string is
    // reported from its opening quote with trailing blanks dropped, and the tokens read before it
    // are kept.
    const Case cases[] = {
        // An operator name splits an unquoted word anywhere.
        {"information", {"in", "f", "or", "mation"}},
        {"  'a b' getword 1 \r\n", {"'a b'", "getword", "1"}},
        {"x<>y>=z>w", {"x", "<>", "y", ">=", "z", ">", "w"}},
        {"'t' getnumberwithdot 2", {"'t'", "getnumberwithdot", "2"}},
        {"1in\"x y\"", {"1", "in", "\"x y\""}},
        // Upper case is no operator inside a word, so it does not split.
        {"1 AND 0 Or 1", {"1", "AND", "0", "Or", "1"}},
        {"'it''s'", {"'it'", "'s'"}},
        {"'abc", {"ERR:Unterminated string: 'abc"}},
        {"1 and \"x y ", {"1", "and", "ERR:Unterminated string: \"x y"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Tokens(c.expression, ConditionOperators), c.tokens) << c.expression;
    }
    // The filter table knows no "in": the word stays whole.
    EXPECT_EQ(Tokens("inside or x", ConditionOperators),
              (std::vector<std::string>{"in", "side", "or", "x"}));
    // "inside" splits into "in" and "side" under ConditionOperators only because that table holds
    // "in".
    EXPECT_EQ(Tokens("inside or x", FilterOperators),
              (std::vector<std::string>{"inside", "or", "x"}));
}

TEST(ConditionPostfix, PrioritiesAndGroups) {
    struct Case {
        const char* expression;
        const char* postfix;
    };
    // Equal operators group from the left, so "10 - 3 - 2" is (10 - 3) - 2; getword binds tighter
    // than +. Upper-case NOT and AND act as operators when they stand alone. A bare word such as
    // abc is no value and is reported as an unknown operator, while 1100B passes as a value. An
    // empty text gives an empty list and no error.
    const Case cases[] = {
        {"10 - 3 - 2", "10 3 @- 2 @-"},
        {"1 + 2 * 3", "1 2 3 @* @+"},
        {"(1 + 2) * 3", "1 2 @+ 3 @*"},
        {"'x' == 'y' or 1 > 2", "'x' 'y' @== 1 2 @> @or"},
        {"'a b' getword 1 + 1", "'a b' 1 @getword 1 @+"},
        // "not" reaches to the end of its group.
        {"not 'a' in 'abc' and 1", "'a' 'abc' @in 1 @and @not"},
        {"(not 1 and 0) or 1", "1 0 @and @not 1 @or"},
        {"1 AND NOT 0", "1 0 @not @and"},
        {"1100B xor '2 kb'", "1100B '2 kb' @xor"},
        {"5 = 5", "ERR:Unknown operator: \"=\""},
        {"abc == 1", "ERR:Unknown operator: \"abc\""},
        {"(1 + 2", "ERR:Missing \")\""},
        {"1 + 2)", "ERR:Missing \"(\""},
        {"'abc", "ERR:Unterminated string: 'abc"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Postfix(c.expression), c.postfix) << c.expression;
    // CalcOperators holds no comparisons, and FilterOperators keeps not, and, or and brackets.
    EXPECT_EQ(Postfix("1 == 1", CalcOperators), "ERR:Unknown operator: \"==\"");
    EXPECT_EQ(Postfix("'a' and not ('b' or 'c')", FilterOperators), "'a' 'b' 'c' @or @not @and");
}

// -1 marks a name the table does not hold; lookups are case-sensitive, so MOD misses where mod has
// 4.
TEST(ConditionPostfix, PriorityLookup) {
    EXPECT_EQ(InputPriority(ConditionOperators, "("), 65535);
    EXPECT_EQ(StackPriority(ConditionOperators, ")"), 65520);
    EXPECT_EQ(InputPriority(ConditionOperators, "mod"), 4);
    EXPECT_EQ(InputPriority(ConditionOperators, "MOD"), -1);
    EXPECT_EQ(InputPriority(CalcOperators, "in"), -1);
    EXPECT_EQ(StackPriority(FilterOperators, "not"), 0);
}

// '0.5' * 3 gives 2 because the product 1.5 is rounded, not the operand; div rounds its operands
// first, so '7.6' div '2.4' is 8 div 2 = 4. Division truncates toward zero and mod takes the
// dividend's sign. kb multiplies by 1024, and the smallest integer mod -1 gives 0 rather than
// failing.
TEST(ConditionEvaluate, Values) {
    struct Case {
        const char* expression;
        const char* value;
    };
    const Case cases[] = {
        // Arithmetic: rounding halves to even, integer division toward zero.
        {"10 - 3 - 2", "5"},
        {"2 + 3 * 4", "14"},
        {"(2 + 3) * 4", "20"},
        {"7 div 2", "3"},
        {"'-7' div 2", "-3"},
        {"'-7' mod 2", "-1"},
        {"7 mod '-2'", "1"},
        {"'2.5' + 0", "2"},
        {"'3.5' + 0", "4"},
        {"'-2.5' + 0", "-2"},
        {"'0.5' * 3", "2"},
        {"'7.6' div '2.4'", "4"},
        {"'2 kb' + 0", "2048"},
        {"'1 KB/s' + 0", "1024"},
        {"1010B + 1", "11"},
        {"'-9223372036854775808' mod '-1'", "0"},
        // Logical operators: truths, bitwise on numbers, truths of other texts.
        {"1 and 0", "0"},
        {"1 or 0", "1"},
        {"1 xor 1", "0"},
        {"'1' and \"1\"", "1"},
        {"6 and 3", "2"},
        {"6 or 3", "7"},
        {"6 xor 3", "5"},
        {"1 and 2", "0"},
        {"1100B or 0011B", "1111B"},
        {"1100B and 3", "0B"},
        {"'abc' or 1", "1"},
        {"'abc' and 1", "0"},
        {"not 1", "0"},
        {"not 0", "1"},
        {"not 'x'", "1"},
        // Comparisons: numbers with tolerance, addresses, else bytes.
        {"5 == '5.000001'", "1"},
        {"5 >= '5.000001'", "0"},
        {"'5.000001' > 5", "0"},
        {"'5.0001' > 5", "1"},
        {"5 <> '5.000001'", "0"},
        {"5 <= '5.000001'", "1"},
        {"'4.99999' < 5", "0"},
        {"'2 kb' == 2048", "1"},
        {"'10.0.0.5' > '10.0.0.1'", "1"},
        {"'10.0.0.1' > '9.0.0.200'", "1"},
        {"'192.168.1.10' < '192.168.2.1'", "1"},
        {"'10.0.0.1' == 16777226", "1"},
        {"'b' > 'a'", "1"},
        {"'B' > 'a'", "0"},
        {"'ab' < 'abc'", "1"},
        {"'abc' == \"abc\"", "1"},
        {"'abc' <> 'abd'", "1"},
        {"'x' >= 'x'", "1"},
        {"'\xe9' > 'z'", "1"},
        // in
        {"'a' in 'abc'", "1"},
        {"'A' in 'abc'", "0"},
        {"'' in 'abc'", "0"},
        {"'a' == 'a' and not 'x' in 'abc'", "1"},
        // Word and field functions.
        {"'abc' getword 1", "abc"},
        {"'  a\tb\r\nc' getword 3", "c"},
        {"'a b c' getword '2.9'", "b"},
        {"'a b c' getword 0", ""},
        {"'a b c' endword 1", "c"},
        {"'a b\r\nc' endword 1", "c"},
        {"'a\tb\nc d' endword 3", "b"},
        {"'a b c' endword 4", ""},
        {"'a,\"b,c\",d' csvfield 2", "b,c"},
        {"'a\tb\tc' tsvfield 3", "c"},
        {"'<v> 42 </v>' gettagval 'v'", "42"},
        {"'<V>x</V>' gettagval \"v\"", "x"},
        // Number extraction.
        {"'x=12.5 kg' getnumberwithdot 1", "12.5"},
        {"'x=12,5 kg' getnumberwithcomma 1", "12.5"},
        {"'x=12.5 kg' getnumber 2", "5"},
        {"'-5 apples' getnumber 1", "-5"},
        {"'range 3-7' getnumber 1", "3"},
        {"'range 3-7' getnumber 2", "7"},
        {"'a - 5 b -' getnumber 1", "5"},
        {"'total 9-' getnumber 1", "9"},
        {"'no digits' getnumber 1", ""},
        {"'x=12.5 kg' getnumberwithdot 1 > 12", "1"},
        {"'a b c' endword 1 == 'c'", "1"},
        // Line functions.
        {"'l1\nthe foo line\nl3' getlinewith 'foo'", "the foo line"},
        {"'foo' getlinewith 'foo'", "foo"},
        {"'l1\nl2' getlinewith 'x'", ""},
        {"'l1\nl2' getlinewith ''", ""},
        {"'a foo\r\nfoo bar' getlinestarts 'foo'", "foo bar"},
        {"'foo1\nfoo2' getlinestarts 'foo'", "foo1"},
        {"'a foo b' getlinestarts 'foo'", ""},
        {"'S1 x\r\nx S\r\n' getlineends 'S'", "x S"},
        {"'x S' getlineends 'S'", "x S"},
        {"'a S x' getlineends 'S'", ""},
    };
    // getword truncates its index, so '2.9' picks word 2, and index 0 or one past the last word
    // gives an empty text; words split on blanks, tabs and line breaks, and endword counts from
    // the end. gettagval matches the tag name in any case and trims blanks around the value.
    // getnumber reads whole numbers only, so "12.5" holds 12 and 5; a minus counts only right
    // before a digit and not right after one, so "3-7" is 3 then 7. The line functions return the
    // first matching line without its break, and an empty search text matches no line.
    for (const Case& c : cases) EXPECT_EQ(Value(c.expression), c.value) << c.expression;
}

// "1 2" and an empty text leave other than exactly one value, giving "invalid expression". An
// operand that is no number is named as written, quotes included, and '7 furlongs' shows that only
// known suffixes are read. The divisor is checked after rounding, so '0.4' counts as zero.
TEST(ConditionEvaluate, ErrorTexts) {
    struct Case {
        const char* expression;
        const char* error;
    };
    // A result too big for 64 bits gives "Integer overflow", while div, mod, the bitwise operators
    // and getword turn each operand into an integer first and name the operand that does not fit.
    const Case cases[] = {
        {"1 +", "missed operand"},
        {"not", "missed operand"},
        {"1 and", "missed operand"},
        {"1 2", "invalid expression"},
        {"", "invalid expression"},
        {"'x' + 1", "'x' is not number"},
        {"1 - \"y\"", "\"y\" is not number"},
        {"'x' * 'y'", "'x' is not number"},
        {"'abc' getword 'x'", "'x' is not number"},
        {"'7 furlongs' + 1", "'7 furlongs' is not number"},
        {"1 div 0", "Division by zero"},
        {"1 mod '0.4'", "Division by zero"},
        // Numbers up to 1e36 are read; turning them into 64-bit integers is checked.
        {"'1e30' + 0", "Integer overflow"},
        {"'1e18' * 10", "Integer overflow"},
        {"'1e30' div 1", "'1e30' is out of range"},
        {"1 mod '-1e20'", "'-1e20' is out of range"},
        {"'1e30' and 3", "'1e30' is out of range"},
        {"'a b' getword '1e30'", "'1e30' is out of range"},
        {"'-9223372036854775808' div '-1'", "Integer overflow"},
        // The number reader gives 2^63 for this text, one past the largest integer.
        {"'9223372036854775807' + 0", "Integer overflow"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Value(c.expression), std::string("ERR:") + c.error) << c.expression;
    }
}

// Here true comes only from a value of 1; values such as 2 or a word are false with no text.
// Conversion errors carry the "ConditionEval: " prefix and evaluation errors do not, and every
// case overwrites the "stale" text.
TEST(ConditionEval, ResultsAndTexts) {
    struct Case {
        const char* expression;
        bool result;
        const char* text;
    };
    const Case cases[] = {
        {"'a' == 'a' and not 'x' in 'abc'", true, ""},
        {"1 AND 1", true, ""},
        {"'abc' getword 1", false, ""},
        {"10 - 3 - 2 == 5", true, ""},
        {"1 + 1", false, ""},
        {"5 = 5", false, "ConditionEval: Unknown operator: \"=\""},
        {"'abc", false, "ConditionEval: Unterminated string: 'abc"},
        {"(1", false, "ConditionEval: Missing \")\""},
        {"1 +", false, "missed operand"},
        {"1 2", false, "invalid expression"},
        {"1 div 0 == 1", false, "Division by zero"},
    };
    for (const Case& c : cases) {
        std::string text = "stale";
        EXPECT_EQ(ConditionEval(c.expression, text), c.result) << c.expression;
        EXPECT_EQ(text, c.text) << c.expression;
    }
}

// ConditionCache is one global entry, so it is reset under its own lock before and after each
// test, keeping entries from leaking between tests.
class ConditionCacheTest : public ::testing::Test {
protected:
    void SetUp() override { Reset("", false, ""); }
    void TearDown() override { Reset("", false, ""); }
    static void Reset(const std::string& expression, bool result, const std::string& text) {
        std::lock_guard lock(ConditionCache.EvalCacheLock);
        ConditionCache.LastExpression = expression;
        ConditionCache.LastResult = result;
        ConditionCache.LastText = text;
    }
};

// The planted entry gives false for a true expression, so a false result can only come from the
// cache. A trailing blank is enough for a miss, after which the entry holds the new expression and
// its result.
TEST_F(ConditionCacheTest, HitsReturnTheStoredEntry) {
    // A planted entry proves that a hit neither converts nor evaluates.
    Reset("1 == 1", false, "planted");
    std::string text;
    EXPECT_FALSE(ConditionEval("1 == 1", text));
    EXPECT_EQ(text, "planted");
    // Only an exact match hits.
    EXPECT_TRUE(ConditionEval("1 == 1 ", text));
    EXPECT_EQ(text, "");
    EXPECT_EQ(ConditionCache.LastExpression, "1 == 1 ");
    EXPECT_TRUE(ConditionCache.LastResult);
}

// Errors are stored with their text, and each miss replaces the one entry.
TEST_F(ConditionCacheTest, ErrorsAreCached) {
    std::string text;
    EXPECT_FALSE(ConditionEval("5 = 5", text));
    EXPECT_EQ(ConditionCache.LastExpression, "5 = 5");
    EXPECT_FALSE(ConditionCache.LastResult);
    EXPECT_EQ(ConditionCache.LastText, "ConditionEval: Unknown operator: \"=\"");
    EXPECT_FALSE(ConditionEval("1 +", text));
    EXPECT_EQ(ConditionCache.LastText, "missed operand");
}

// SetUp leaves the empty expression as the entry, so the first call is a hit returning false with
// no text; once another expression has replaced it, the empty text is evaluated and gives its own
// error.
TEST_F(ConditionCacheTest, EmptyExpression) {
    std::string text = "x";
    // The initial entry is the empty expression.
    EXPECT_FALSE(ConditionEval("", text));
    EXPECT_EQ(text, "");
    EXPECT_TRUE(ConditionEval("1", text));
    EXPECT_FALSE(ConditionEval("", text));
    EXPECT_EQ(text, "invalid expression");
}

// The test holds the cache lock itself. ConditionEval then skips the lookup instead of waiting,
// which SkippedLookups counts, evaluates the expression, and blocks only to store the result;
// unlocking lets it return the real true value, not the planted false.
TEST_F(ConditionCacheTest, BusyLockSkipsTheLookupButTheStoreWaits) {
    Reset("1 == 1", false, "planted");
    std::unique_lock held(ConditionCache.EvalCacheLock);
    const uint64_t skippedBefore = ConditionCache.EvalCacheLock.SkippedLookups();
    auto pending = std::async(std::launch::async, [] {
        std::string text;
        const bool result = ConditionEval("1 == 1", text);
        return std::make_pair(result, text);
    });
    // Wait until the call has found the lock busy (bounded, should the call never come).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ConditionCache.EvalCacheLock.SkippedLookups() == skippedBefore &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_GT(ConditionCache.EvalCacheLock.SkippedLookups(), skippedBefore);
    // It evaluated without the planted entry and now waits to store its own.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    held.unlock();
    const auto [result, text] = pending.get();
    EXPECT_TRUE(result);
    EXPECT_EQ(text, "");
    // The lock is taken again so the stored entry is read while no other thread can write it.
    std::lock_guard lock(ConditionCache.EvalCacheLock);
    EXPECT_TRUE(ConditionCache.LastResult);
    EXPECT_EQ(ConditionCache.LastText, "");
}

// Four threads share the one entry. Index (t + i / 3) % 5 keeps a thread on one case for three
// calls: thread 1 uses case 1 for i = 0..2 and case 2 for i = 3..5, while the others sit on other
// cases. Any result or text from another case counts as wrong.
TEST_F(ConditionCacheTest, ThreadsGetTheirOwnResults) {
    struct Case {
        std::string expression;
        bool result;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"1 == 1", true, ""},
        {"1 == 2", false, ""},
        {"'a' in 'xyz'", false, ""},
        {"1 +", false, "missed operand"},
        {"5 = 5", false, "ConditionEval: Unknown operator: \"=\""},
    };
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (size_t i = 0; i < 2000; ++i) {
                // Runs of the same expression make hits likely, changes make misses.
                const Case& c = cases[(t + i / 3) % cases.size()];
                std::string text;
                if (ConditionEval(c.expression, text) != c.result || text != c.text) ++wrong;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(ConditionPlaceholders, BoundValuesStayValues) {
    TPostfix postfix;
    std::string error;
    ASSERT_TRUE(ConvertToPostfix("'%data%' getword 3 == 'FAILED' or \"%data%\" == ')'", postfix,
                                 ConditionOperators, error, NamedPlaceholder("%data%")))
        << error;
    ASSERT_EQ(postfix[0].Kind, TPostfixKind::Placeholder);
    struct Case {
        std::string line;
        bool result;
    };
    // NamedPlaceholder makes each quoted '%data%' a placeholder filled from slot 0. For ")" the
    // third word is empty, yet the second comparison is true; for "' or 1 or '" the third word is
    // "1" and neither side holds.
    const Case cases[] = {
        {"job 7 FAILED today", true},
        {"job 7 done", false},
        // Data that reads as operators or syntax never changes the expression.
        {")", true},
        {"and", false},
        {"' or 1 or '", false},
        {"1", false},
    };
    for (const Case& c : cases) {
        // Bound values are passed per evaluation, so the one compiled list serves every line.
        const std::string_view bound[] = {c.line};
        std::string text;
        EXPECT_EQ(EvaluatePostfix(postfix, text, bound), c.result) << c.line;
        EXPECT_EQ(text, "") << c.line;
    }
    // A bound value is a value as it stands: quotes in it are dequoted like any value.
    const std::string_view quoted[] = {"'a b FAILED'"};
    std::string text;
    // Dequoted, "'a b FAILED'" has FAILED as its third word.
    EXPECT_TRUE(EvaluatePostfix(postfix, text, quoted));
    // An unquoted placeholder is no value, as any other unquoted word.
    std::string error2;
    EXPECT_FALSE(ConvertToPostfix("%data% == 1", postfix, ConditionOperators, error2,
                                  NamedPlaceholder("%data%")));
    EXPECT_EQ(error2, "Unknown operator: \"%data%\"");
    ASSERT_TRUE(ConvertToPostfix("'%data%' == 1", postfix, ConditionOperators, error2,
                                 NamedPlaceholder("%data%")));
    // Without a value for its slot the evaluation fails cleanly.
    EXPECT_FALSE(EvaluatePostfix(postfix, text));
    EXPECT_EQ(text, "unbound placeholder '%data%'");
}

// The resolver returns the slot of a token it takes and -1 otherwise; (100 + 25) * 8 = 1000.
TEST(ConditionPlaceholders, FormulaOperands) {
    // A resolver can give several slots, here OIDs in square brackets.
    const std::vector<std::string> oids = {"[1.3.6.1.2.1.2.2.1.10.1]", "[1.3.6.1.2.1.2.2.1.16.1]"};
    auto resolver = [&oids](std::string_view token) -> int32_t {
        for (size_t i = 0; i < oids.size(); ++i) {
            if (token == oids[i]) return static_cast<int32_t>(i);
        }
        return -1;
    };
    TPostfix postfix;
    std::string error;
    ASSERT_TRUE(ConvertToPostfix("([1.3.6.1.2.1.2.2.1.10.1] + [1.3.6.1.2.1.2.2.1.16.1]) * 8",
                                 postfix, CalcOperators, error, resolver))
        << error;
    const std::string_view bound[] = {"100", "25"};
    std::string result;
    EXPECT_TRUE(CalcPostfix(postfix, result, error, bound));
    EXPECT_EQ(result, "1000");
    const std::string_view bad[] = {"100", "2 * 3"};
    EXPECT_FALSE(CalcPostfix(postfix, result, error, bad));
    // "2 * 3" is one bound value, not an expression, and is named without quotes because it had
    // none.
    EXPECT_EQ(error, "2 * 3 is not number");
    // Tokens that the resolver does not take must still be valid values.
    EXPECT_FALSE(ConvertToPostfix("[9.9] + 1", postfix, CalcOperators, error, resolver));
    EXPECT_EQ(error, "Unknown operator: \"[9.9]\"");
}

// CalcExpression returns true exactly when the error stays empty, and every failing case leaves
// the result empty. A lone value comes back as written, quotes kept, while getword's result has
// none. "100 div 7 mod 4" is 14 mod 4 = 2. Without brackets the getnumberwithdot case gives an
// empty result instead of 43, and still no error.
TEST(CalcExpression, Formulas) {
    struct Case {
        const char* expression;
        const char* result;
        const char* error;
    };
    const Case cases[] = {
        {"2 + 3 * 4", "14", ""},
        {"(1 + 1) * '2.5 kb'", "5120", ""},
        {"100 div 7 mod 4", "2", ""},
        {"6 and 3", "2", ""},
        {"1100B xor 0110B", "1010B", ""},
        {"'abc'", "'abc'", ""},
        {"42", "42", ""},
        {"'a b c' getword 2", "b", ""},
        {"('t=21.5C' getnumberwithdot 1) * 2", "43", ""},
        {"'t=21.5C' getnumberwithdot 1 * 2", "", ""},
        {"1 +", "", "missed operand"},
        {"1 2", "", "invalid expression"},
        {"", "", "invalid expression"},
        {"1 div 0", "", "Division by zero"},
        {"'x' + 1", "", "'x' is not number"},
        {"1 == 1", "", "Unknown operator: \"==\""},
        {"(1 + 2", "", "Missing \")\""},
        {"not 1", "", "Unknown operator: \"not\""},
    };
    for (const Case& c : cases) {
        std::string result = "stale";
        std::string error = "stale";
        EXPECT_EQ(CalcExpression(result, c.expression, error), *c.error == '\0') << c.expression;
        EXPECT_EQ(result, c.result) << c.expression;
        EXPECT_EQ(error, c.error) << c.expression;
    }
}

// pos is the 1-based start of the earliest term found in the line, whatever the filter's result,
// and 0 when no term is found: "debug error" fails with pos 1 from 'debug', and "xab" gives 2 from
// 'a'. With wholeWord, "error" does not hold the word 'err', while "err." does. An empty list
// never matches and gives 0.
TEST(MatchLineFilter, Filters) {
    struct Case {
        const char* filter;
        const char* line;
        bool caseSensitive;
        bool wholeWord;
        bool result;
        int32_t firstPos;
    };
    const Case cases[] = {
        {"'error' and not 'debug'", "fatal error", true, false, true, 7},
        {"'error' and not 'debug'", "debug error", true, false, false, 1},
        {"'ERROR'", "fatal error", true, false, false, 0},
        {"'ERROR'", "fatal error", false, false, true, 7},
        {"'err'", "fatal error", false, true, false, 0},
        {"'err'", "an err.", false, true, true, 4},
        {"'b' or 'a'", "xab", true, false, true, 2},
        {"'a' xor 'b'", "ab", true, false, false, 1},
        {"('x' or 'y') and ('z' or 'b')", "abyz", true, false, true, 2},
        {"not 'fatal'", "fatal error", true, false, false, 1},
        {"'a' and", "a", true, false, false, 1},
        {"\"timeout\" and not \"retry\"", "timeout after 5s", true, false, true, 1},
    };
    for (const Case& c : cases) {
        TPostfix postfix;
        std::string error;
        ASSERT_TRUE(ConvertToPostfix(c.filter, postfix, FilterOperators, error)) << error;
        int32_t pos = -1;
        EXPECT_EQ(MatchLineFilter(c.line, postfix, c.caseSensitive, c.wholeWord, pos), c.result)
            << c.filter << " / " << c.line;
        EXPECT_EQ(pos, c.firstPos) << c.filter << " / " << c.line;
    }
    int32_t pos = -1;
    EXPECT_FALSE(MatchLineFilter("anything", TPostfix{}, true, false, pos));
    EXPECT_EQ(pos, 0);
}

// The operator pops the top two values and pushes one result, leaving "keep" below; '3' reads as
// 0011, so 1100B or '3' is 1111B. With one value it fails with "missed operand", and "+", no
// logical operator, fails too.
TEST(ApplyLogicalOperator, StackEffects) {
    std::vector<std::string> stack = {"keep", "1100B", "'3'"};
    std::string error;
    ASSERT_TRUE(ApplyLogicalOperator("or", stack, error));
    EXPECT_EQ(stack, (std::vector<std::string>{"keep", "1111B"}));
    std::vector<std::string> one = {"1"};
    EXPECT_FALSE(ApplyLogicalOperator("and", one, error));
    EXPECT_EQ(error, "missed operand");
    EXPECT_FALSE(ApplyLogicalOperator("+", stack, error));
}

}  // namespace
}  // namespace jov
