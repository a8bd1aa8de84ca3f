/*
 * Checks trap filtering on traps built in memory: OID text checks and parsing, the single-varbind
 * condition evaluator, elapsed time from uptime ticks, host-list matching, the whole-filter match,
 * and rule expressions whose %OID% pairs take varbind values. MatchTrapFilter takes the trap,
 * three list texts (host, specific-trap number, enterprise) and a filter block that it updates in
 * place when a change condition runs. The Match helper passes each list text wrapped in CRLF and
 * hands over a copy of the block, so repeated calls on one block start from the same stored
 * previous value. The expression tests compare two paths: values bound into a compiled expression,
 * and values pasted into the text and evaluated.
 */
#include <gtest/gtest.h>

#include "expr/condition_eval.h"
#include "snmp/trap_filter.h"

namespace jov {
namespace {

// Defaults: generic trap 6, specific trap 5, enterprise 1.3.6.1.4.1.9 and uptime 1000 ticks; each
// test overrides only what it varies.
TTrapPDU Trap(std::string host = "10.0.0.7", int32_t gen = 6, int32_t spec = 5,
              std::string enterprise = "1.3.6.1.4.1.9", uint32_t ticks = 1000) {
    TTrapPDU t;
    t.TrapHost = std::move(host);
    t.GenTrap = gen;
    t.SpecTrap = spec;
    t.Enterprise = std::move(enterprise);
    t.TimeTicks = ticks;
    return t;
}

// The block is taken by value, so any PrevValue/PrevTicks update made by MatchTrapFilter stays in
// this copy and the caller's block is unchanged.
bool Match(const TTrapPDU& t, TTrapFilter block) {
    return MatchTrapFilter(t, "\r\n" + t.TrapHost + "\r\n", "\r\n" + std::to_string(t.SpecTrap) + "\r\n",
                           "\r\n" + t.Enterprise + "\r\n", block);
}

// Dotted digits with an optional leading dot pass, and so does the single arc "12", but "1" does
// not; trailing or doubled dots, letters and empty text fail.
TEST(TrapOid, IsOIDText) {
    struct Case { const char* text; bool ok; } cases[] = {
        {"1.3.6", true}, {".1.3", true}, {"12", true}, {"1", false}, {"1.3.", false},
        {"1..3", false}, {"1.a", false}, {"", false}, {"..", false},
    };
    for (auto& c : cases) EXPECT_EQ(IsOIDText(c.text), c.ok) << c.text;
}

TEST(TrapOid, ParseOIDText) {
    // The array is zeroed here, so arcs past the parsed ones read 0 whatever the parser writes.
    std::array<int32_t, 128> arcs{};
    ParseOIDText("1.3.6.1.4294967295", arcs);
    EXPECT_EQ(arcs[0], 1);
    EXPECT_EQ(arcs[3], 1);
    // An arc above INT32_MAX is kept as its bit pattern and reads back as 4294967295 when cast to
    // unsigned.
    EXPECT_EQ(static_cast<uint32_t>(arcs[4]), 4294967295u);
    EXPECT_EQ(arcs[5], 0);
    try {
        ParseOIDText("1.3..6", arcs);
        FAIL();
    } catch (const EConvertError& e) {
        // The message quotes the whole OID text.
        EXPECT_STREQ(e.what(), "incorrect OID value `1.3..6`");
    }
    // "1" plus 130 ".2" gives 131 arcs, more than the 128 slots, so parsing throws.
    std::string longOid = "1";
    for (int i = 0; i < 130; ++i) longOid += ".2";
    EXPECT_THROW(ParseOIDText(longOid, arcs), EConvertError);
    EXPECT_THROW(ParseOIDText("1.x", arcs), EConvertError);
}

// Fields are the varbind value, its type, the mode, the condition value, the previous value and
// elapsed seconds; the expected status is traced per row.
TEST(TrapCondition, Modes) {
    struct Case { const char* value; int32_t type; int32_t mode; const char* cond; const char* prev;
                  int64_t elapsed; THostStatus want; } cases[] = {
        {"81", 2, 0, "80", "", 0, hsOk},      {"79", 2, 0, "80", "", 0, hsBad},
        {"80", 2, 1, "80", "", 0, hsOk},      {"81", 2, 1, "80", "", 0, hsBad},
        {"2", 2, 2, "2.5", "", 0, hsBad},     {"3", 2, 2, "2.5", "", 0, hsOk},   // halves to even
        {"2", 66, 3, "2.5", "", 0, hsOk},
        {"1234", 2, 4, "23", "", 0, hsBad},   {"1234", 2, 5, "23", "", 0, hsOk},
        {"x", 2, 0, "80", "", 0, hsUnknown},  {"81", 2, 0, "y", "", 0, hsUnknown},
        {"20", 2, 6, "5", "10", 5, hsBad},    {"20", 2, 6, "5", "10", 0, hsOk},
        {"14", 2, 6, "5", "10", 5, hsOk},     {"5", 2, 7, "5", "10", 5, hsBad},
        {"5", 2, 8, "5", "10", 5, hsBad},     {"20", 2, 9, "50", "0", 5, hsOk},
        {"20", 2, 9, "50", "10", 5, hsBad},   {"5", 2, 10, "50", "10", 5, hsBad},
        {"20", 2, 12, "3", "10", 2, hsBad},   {"20", 2, 12, "6", "10", 2, hsOk},
        {"20", 2, 6, "5", "nope", 5, hsOk},   {"20", 2, 99, "5", "", 5, hsBad},
        {"abc", 4, 6, "5", "", 5, hsBad},     {"abc", 4, 3, "abc", "", 0, hsOk},
        {"abd", 4, 0, "abc", "", 0, hsOk},    {"abb", 4, 0, "abc", "", 0, hsBad},
        {"18446744073709551615", 70, 0, "1", "", 0, hsUnknown},
        // An empty text occurs in none: "contains" never holds, "does not contain" always.
        {"abc", 4, 4, "", "", 0, hsOk},       {"abc", 4, 5, "", "", 0, hsBad},
        {"1234", 2, 4, "", "", 0, hsOk},      {"", 4, 5, "", "", 0, hsBad},
        // Percent and per-second changes; 13 is signed, 14 is not.
        {"5", 2, 11, "40", "10", 5, hsBad},   {"15", 2, 11, "60", "10", 5, hsOk},
        {"5", 2, 11, "1", "0", 5, hsOk},
        {"4", 2, 13, "2", "10", 2, hsBad},    {"4", 2, 13, "4", "10", 2, hsOk},
        {"16", 2, 13, "2", "10", 2, hsOk},    {"16", 2, 14, "3", "10", 2, hsBad},
        {"16", 2, 14, "3.5", "10", 2, hsOk},  {"16", 2, 14, "3", "10", 0, hsOk},
    };
    // Modes 0 and 1 compare values; modes 4 and 5 test text containment. Modes 6 and up use the
    // previous value and elapsed seconds. Example for mode 11: 10 to 5 is a 50% change, so
    // condition 40 gives hsBad and 60 with 10 to 15 gives hsOk. For mode 14: 10 to 16 over 2
    // seconds is 3 per second, so condition 3 gives hsBad and 3.5 gives hsOk. Unparsable value or
    // condition gives hsUnknown, unparsable previous value hsOk, unknown mode hsBad.
    for (auto& c : cases) {
        EXPECT_EQ(CheckTrapVarCondition(c.value, c.type, c.mode, c.cond, c.prev, c.elapsed), c.want)
            << c.value << " mode " << c.mode << " cond " << c.cond;
    }
}

TEST(TrapCondition, ElapsedSurvivesLongUptimeAndWrap) {
    // Ticks are hundredths of a second: 1500 minus 1000 is 500 ticks, 5 seconds.
    EXPECT_EQ(TrapElapsedSeconds(1500, 1000), 5);
    EXPECT_EQ(TrapElapsedSeconds(1000, 1000), 0);
    // An older previous value above now gives 0 here, while the wrap case below, also with
    // previous above now, gives a positive result.
    EXPECT_EQ(TrapElapsedSeconds(1000, 1500), 0);
    EXPECT_EQ(TrapElapsedSeconds(3000000500u, 3000000000u), 5);  // beyond 2^31
    EXPECT_EQ(TrapElapsedSeconds(3000000000u, 0), 30000000);
    // 400 minus 0xFFFFFF00 modulo 2^32 is 656 ticks, shown as 6 whole seconds.
    EXPECT_EQ(TrapElapsedSeconds(400, 0xFFFFFF00u), 6);           // the counter wrapped
}

// Lists are CRLF-separated lines, each an address or a "low-high" range; range ends work in either
// order and non-address lines are passed over.
TEST(TrapHostList, AddressesAndRanges) {
    struct Case { const char* host; const char* list; bool in; } cases[] = {
        {"10.0.0.7", "10.0.0.1-10.0.0.50", true},
        {"10.0.0.7", "\r\n10.0.0.1-10.0.0.50\r\n", true},
        {"10.0.0.51", "10.0.0.1-10.0.0.50", false},
        {"150.1.1.1", "100.0.0.0-200.0.0.0", true},
        {"150.1.1.1", "200.0.0.0-100.0.0.0", true},
        {"10.0.0.9", "host-a\r\n10.0.0.9\r\n1.1.1.1-1.1.1.5", true},
        {"1.1.1.3", "10.0.0.9\r\n1.1.1.1-1.1.1.5", true},
        {"1.1.1.3", "0.0.0.0\r\n1.1.1.1-1.1.1.5", false},  // 0.0.0.0 ends the scan
        {"router.example", "1.1.1.1-1.1.1.5", false},     // no lookup of names
        {"1.1.1.3", "", false},
    };
    for (auto& c : cases) EXPECT_EQ(TrapHostInList(c.host, c.list), c.in) << c.host << " in " << c.list;
}

TEST(TrapFilterMatch, BlockChecks) {
    // A default block has every check off and matches any trap.
    TTrapFilter all;
    EXPECT_TRUE(Match(Trap(), all));

    TTrapFilter types;
    types.UseTrapTypes = 1;
    // TrapTypes is a bit mask indexed by generic trap number; only bit 6 is set, so generic traps
    // 2 and 9 fail.
    types.TrapTypes = 1u << 6;
    EXPECT_TRUE(Match(Trap(), types));
    EXPECT_FALSE(Match(Trap("10.0.0.7", 2), types));
    EXPECT_FALSE(Match(Trap("10.0.0.7", 9), types));
    types.UseTrapTypes = 2;  // any value but 1 leaves the check off
    EXPECT_TRUE(Match(Trap("10.0.0.7", 2), types));

    TTrapFilter community;
    // The trap sets no community, yet "public" matches and "Public" does not, so the comparison is
    // case-sensitive.
    community.CheckCommunity = true;
    community.Community = "Public";
    EXPECT_FALSE(Match(Trap(), community));
    community.Community = "public";
    EXPECT_TRUE(Match(Trap(), community));

    // List entries must equal the host as whole lines; tcmExceptList inverts the result and tcmAny
    // ignores the list. A name matches as text here even though TrapHostInList does no name
    // lookup.
    struct HostCase { TTrapCheckMode mode; const char* list; const char* host; bool match; } hosts[] = {
        {tcmAnyFromList, "10.0.0.1-10.0.0.50", "10.0.0.7", true},
        {tcmExceptList, "10.0.0.1-10.0.0.50", "10.0.0.7", false},
        {tcmAnyFromList, "10.0.0.8\r\n10.0.0.7", "10.0.0.7", true},
        {tcmAnyFromList, "10.0.0.7\r\n10.0.0.8", "10.0.0.7", true},   // first line counts
        {tcmAnyFromList, "10.0.0.70", "10.0.0.7", false},               // whole lines only
        {tcmExceptList, "10.0.0.70", "10.0.0.7", true},
        {tcmAny, "10.0.0.70", "10.0.0.7", true},
        {tcmAnyFromList, "myhost", "myhost", true},
    };
    for (auto& c : hosts) {
        TTrapFilter b;
        b.HostMode = c.mode;
        b.HostList = c.list;
        EXPECT_EQ(Match(Trap(c.host), b), c.match) << c.list;
    }

    TTrapFilter spec;
    spec.SpecificMode = tcmAnyFromList;
    // The specific trap 5 is the second line of the list, so the list mode matches and the except
    // mode fails.
    spec.SpecificList = "4\r\n5";
    EXPECT_TRUE(Match(Trap(), spec));
    spec.SpecificMode = tcmExceptList;
    EXPECT_FALSE(Match(Trap(), spec));

    TTrapFilter ent;
    ent.EnterpriseMode = tcmAnyFromList;
    ent.EnterpriseList = "1.3.6.1.4.1.9";
    EXPECT_TRUE(Match(Trap(), ent));
    EXPECT_FALSE(Match(Trap("10.0.0.7", 6, 5, "1.3.6.1.4.1.9.1"), ent));  // no sub-tree match
}

TEST(TrapFilterMatch, VarbindSelection) {
    TTrapPDU t = Trap();
    t.MIBAdd("1.3.6.1.2.1.1.5.0", "95", 2);
    t.MIBAdd("1.3.6.1.4.1.9.1", "70", 2);
    t.MIBAdd("1.3.6.1.4.1.8.2", "text", 4);
    t.MIBAdd("1.3.6.1.4.1.9.3", "85", 66);

    // The checked value is chosen by VarbindOID: a trailing "*" takes every varbind under the
    // prefix, "any" takes all, and a full OID takes only that one.
    TTrapFilter b;
    b.CheckVarbind = true;
    b.ConditionMode = 1;  // matches when above
    b.ConditionValue = "80";
    b.VarbindOID = "1.3.6.1.4.1.9*";
    TTrapFilter copy = b;
    // Under the prefix lie 70 and 85 (the Gauge-typed value), and the rule holds with 80.
    EXPECT_TRUE(Match(t, copy));
    b.ConditionValue = "90";
    // With 90 the prefixed values no longer satisfy the rule; the 95 outside the prefix is not
    // looked at.
    EXPECT_FALSE(Match(t, b));  // the 95 outside the prefix is passed over
    b.VarbindOID = "any";
    EXPECT_TRUE(Match(t, b));
    b.VarbindOID = "1.3.6.1.4.1.9.1";  // single mode: the one varbind decides
    b.ConditionValue = "60";
    EXPECT_TRUE(Match(t, b));
    b.VarbindOID = "1.3.6.1.4.1.9.9";
    // No varbind has this OID, so the single-varbind check cannot match.
    EXPECT_FALSE(Match(t, b));
    b.VarbindOID = "1.3.6.1.4.1.8.2";  // text compared as text: "text" <= "60" is false
    EXPECT_TRUE(Match(t, b));
}

TEST(TrapFilterMatch, ChangeConditionMovesWithinOneTrap) {
    // The trap is at 1500 ticks and the block's previous value 10 was stored at 1000 ticks, 5
    // seconds earlier.
    TTrapPDU t = Trap("10.0.0.7", 6, 5, "1.3.6.1.4.1.9", 1500);
    t.MIBAdd("1.3.6.1.4.1.9.1", "20", 2);
    t.MIBAdd("1.3.6.1.4.1.9.2", "40", 2);
    TTrapFilter b;
    b.CheckVarbind = true;
    b.VarbindOID = "any";
    b.ConditionMode = 6;
    b.ConditionValue = "15";
    b.PrevValue = "10";
    b.PrevTicks = 1000;
    // First varbind: D = 10 < 15; the second then sees no elapsed time.
    EXPECT_FALSE(Match(t, b));
    b.PrevTicks = 1500;
    b.ConditionValue = "5";
    EXPECT_FALSE(Match(t, b));  // not older than the trap: never matches
    TTrapFilter aged = b;
    aged.PrevTicks = 1000;
    // aged is passed by reference, so the previous value and ticks it stores are seen afterwards:
    // 20 at 1500 ticks from the first varbind, whose change of 10 meets the condition 5. The list
    // texts can be empty because no list mode is set.
    EXPECT_TRUE(MatchTrapFilter(t, "", "", "", aged));
    EXPECT_EQ(aged.PrevValue, "20");
    EXPECT_EQ(aged.PrevTicks, 1500u);
}

// Each %OID% pair becomes that varbind's value, and an absent one becomes empty ("%9.9% x" gives "
// x"). A pair that is not an OID keeps its first "%", and scanning resumes at the second, so
// "%abc%1.3.6%" becomes "%abcV". "%%" and a lone "%" stay as written.
TEST(TrapExpression, PairsExpand) {
    TTrapPDU t = Trap();
    t.MIBAdd("1.3.6.1.2.1.1.5.0", "core1", 4);
    t.MIBAdd("1.3.6", "V", 4);
    struct Case { const char* in; const char* out; } cases[] = {
        {"%1.3.6.1.2.1.1.5.0% == 'core1'", "core1 == 'core1'"},
        {"100%%", "100%%"},
        {"%abc%1.3.6%", "%abcV"},
        {"%9.9% x", " x"},
        {"50% off", "50% off"},
    };
    for (auto& c : cases) EXPECT_EQ(ExpandTrapPairs(c.in, t), c.out) << c.in;
}

TEST(TrapExpression, ValuesAreBoundNotParsed) {
    TTrapPDU t = Trap();
    t.MIBAdd("1.3.6.1.4.1.9.1", "85", 2);
    t.MIBAdd("1.3.6.1.2.1.1.5.0", "core1", 4);
    struct Case { const char* expr; bool match; } cases[] = {
        {"%1.3.6.1.4.1.9.1% > 80", true},
        {"%1.3.6.1.4.1.9.1% > 90", false},
        {"'%1.3.6.1.2.1.1.5.0%' == 'core1'", true},
        {"'host-%1.3.6.1.2.1.1.5.0%' == 'host-core1'", true},
        {"%1.3.6.1.4.1.9.1% > 80 and '%1.3.6.1.2.1.1.5.0%' == 'edge'", false},
        {"'%1.3.6.1.2.1.1.5.0%' == ", false},  // broken expression: no match, no crash
    };
    for (auto& c : cases) {
        TTrapFilter b;
        b.UseExpression = true;
        b.Expression = c.expr;
        EXPECT_EQ(Match(t, b), c.match) << c.expr;
    }
    // A value that reads like an expression stays one value.
    TTrapPDU hostile = Trap();
    hostile.MIBAdd("1.3.6.1.2.1.1.5.0", "x' or '1' == '1", 4);
    TTrapFilter b;
    b.UseExpression = true;
    b.Expression = "'%1.3.6.1.2.1.1.5.0%' == 'core1'";
    EXPECT_FALSE(Match(hostile, b));
    // The cache returns the same compiled object for the same text, and this expression holds one
    // slot for its one pair.
    auto compiled = CachedTrapExpression(b.Expression);
    EXPECT_EQ(compiled, CachedTrapExpression(b.Expression));  // compiled once
    ASSERT_EQ(compiled->SlotTokens.size(), 1u);
}

TTrapFilter ExpressionBlock(const std::string& expression) {
    TTrapFilter b;
    b.UseExpression = true;
    b.Expression = expression;
    return b;
}

// An unquoted absent varbind leaves no operand, so each such rule fails, even under "not". A bare
// word such as core1 is no value either, while a quoted absent value is the empty text.
TEST(TrapExpression, AbsentVarbindsAndBareWordsDoNotMatch) {
    TTrapPDU without = Trap();  // no varbind 1.3.6.1.4.1.99999.1
    without.MIBAdd("1.3.6.1.2.1.1.5.0", "core1", 4);
    struct Case { const char* expr; bool match; } cases[] = {
        {"%1.3.6.1.4.1.99999.1% < 100", false},         // " < 100": no left operand
        {"%1.3.6.1.4.1.99999.1% <> 5", false},
        {"not %1.3.6.1.4.1.99999.1% > 5", false},
        {"%1.3.6.1.2.1.1.5.0% == 'core1'", false},      // core1 unquoted is no value
        {"'%1.3.6.1.2.1.1.5.0%' == 'core1'", true},     // quoted it is
        {"'%1.3.6.1.4.1.99999.1%' == ''", true},        // a quoted absent value is the empty text
    };
    for (auto& c : cases) EXPECT_EQ(Match(without, ExpressionBlock(c.expr)), c.match) << c.expr;
}

// The rule's result with the values bound into the compiled expression equals the result
// of pasting the values into the expression text and evaluating that, for values that
// read as what they are. Only a value that would bring operators of its own differs: bound,
// it never changes the expression.
TEST(TrapExpression, BoundAndPastedEvaluationAgree) {
    // The fifteen rules cover arithmetic, "div", "in", "not", two pairs in one rule and a bare
    // pair.
    const char* expressions[] = {
        "%1.3.6.1.4.1.9.1% < 100",
        "%1.3.6.1.4.1.9.1% <> 5",
        "%1.3.6.1.4.1.9.1% > 80 and '%1.3.6.1.2.1.1.5.0%' == 'core1'",
        "%1.3.6.1.4.1.9.1% + 10 >= 95",
        "(%1.3.6.1.4.1.9.1% div 2 == 42) or (%1.3.6.1.4.1.9.2% < 5)",
        "%1.3.6.1.2.1.1.5.0% == 'core1'",
        "'%1.3.6.1.2.1.1.5.0%' == 'core1'",
        "'%1.3.6.1.2.1.1.5.0%' in 'core1 core2'",
        "'host-%1.3.6.1.2.1.1.5.0%' == 'host-core1'",
        "'%1.3.6.1.2.1.1.5.0%' == ''",
        "not '%1.3.6.1.2.1.1.5.0%' in 'edge'",
        "%1.3.6.1.4.1.9.1% == %1.3.6.1.4.1.9.2%",
        "%1.3.6.1.4.1.9.1% or 0",
        "%1.3.6.1.4.1.9.1%",
        "100 > %1.3.6.1.4.1.9.1%",  // last: what follows the value is trimmed
    };
    // A null entry leaves that varbind out of the trap.
    struct Values { const char* a; const char* b; const char* name; };
    // The value sets include leading zeros, hex-like text, surrounding whitespace, quotes inside
    // names and empty text, all values that read as what they are.
    const Values traps[] = {
        {"85", "3", "core1"},  {"85", nullptr, "core1"}, {nullptr, nullptr, nullptr},
        {"120", "120", "edge"}, {"-5", "2", "core 1"},    {"12.5", "0", "co're1"},
        {"007", "7", ""},       {"1B", "1", "'core1'"},   {" 85\r\n", "1", "core1\n"},
        {"1", "x", "core1"},
    };
    int compared = 0;
    for (const Values& v : traps) {
        TTrapPDU t = Trap();
        if (v.a) t.MIBAdd("1.3.6.1.4.1.9.1", v.a, 4);
        if (v.b) t.MIBAdd("1.3.6.1.4.1.9.2", v.b, 66);
        if (v.name) t.MIBAdd("1.3.6.1.2.1.1.5.0", v.name, 4);
        for (const char* expr : expressions) {
            std::string text;
            // The pasted path expands the text first; text receives the evaluator's detail and is
            // shown on a mismatch.
            const bool pasted = ConditionEval(ExpandTrapPairs(expr, t), text);
            // The bound path compiles afresh for each rule instead of going through the cache.
            const bool bound = EvaluateTrapExpression(*CompileTrapExpression(expr), t);
            EXPECT_EQ(bound, pasted) << expr << " with " << (v.a ? v.a : "-") << " / " << (v.b ? v.b : "-")
                                     << " / " << (v.name ? v.name : "-") << ": " << text;
            ++compared;
        }
    }
    // 10 value sets times 15 rules is 150, so both loops must have run in full.
    EXPECT_EQ(compared, 150);
    // Values that read as operators: pasted, they rewrite the rule; bound, they are no value.
    for (const char* hostile : {"1 or 1", "2 == 2 or 5", "1 == 1 or 1"}) {
        TTrapPDU t = Trap();
        t.MIBAdd("1.3.6.1.4.1.9.1", hostile, 4);
        std::string text;
        // Pasted, "1 or 1" turns the rule into "1 or 1 == 2", which holds; bound, the same text is
        // no number, so the rule fails.
        EXPECT_TRUE(ConditionEval(ExpandTrapPairs("%1.3.6.1.4.1.9.1% == 2", t), text)) << hostile;
        EXPECT_FALSE(Match(t, ExpressionBlock("%1.3.6.1.4.1.9.1% == 2"))) << hostile;
    }
}

}  // namespace
}  // namespace jov
