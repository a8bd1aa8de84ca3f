// Trap-rule matching: whether one condition block of a server's trap rule matches a decoded
// trap, and the OID text helpers the SNMP checks share.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/stamp.h"
#include "base/vocabulary.h"
#include "expr/condition_eval.h"
#include "snmp/trap_pdu.h"
#include "snmp/trap_rules.h"

namespace jov {

// True for digits and "." only, at least two characters, no trailing "." and no "..".
bool IsOIDText(std::string_view text);

// Splits a dotted OID into up to 128 arcs (the rest zero). Raises EConvertError
// ("incorrect OID value `...`") for an arc that is not a number.
void ParseOIDText(std::string_view text, std::array<int32_t, 128>& arcs);

// Judges one varbind value: hsBad when the condition is met, hsOk when not, hsUnknown when
// the value cannot be judged. `elapsedSeconds` feeds the rate-of-change modes 12-14.
THostStatus CheckTrapVarCondition(std::string_view value, int32_t valueType, int32_t mode,
                                  std::string_view conditionValue, std::string_view prevValue,
                                  int64_t elapsedSeconds);

// Seconds from `prevTicks` to `trapTicks` (hundredths): 0 unless the trap is newer. A counter
// that wrapped past 2^32 since the previous value still counts as newer.
int64_t TrapElapsedSeconds(uint32_t trapTicks, uint32_t prevTicks);

// True when the host's IPv4 address lies in one of the list's addresses or ranges
// ("a.b.c.d" or "a.b.c.d-e.f.g.h", separated by commas or line breaks). A host text that is
// not a dotted IPv4 address has no address here: a datagram's contents never trigger a
// name lookup.
bool TrapHostInList(std::string_view host, std::string_view list);

// A trap expression compiled once: every token that holds a "%OID%" pair becomes a
// placeholder, and the varbind values are bound into it at evaluation, so a value can
// never change the structure of the expression.
struct TTrapExpression {
    bool Valid = false;
    std::string Error;
    TPostfix Postfix;
    std::vector<std::string> SlotTokens;  // the token each placeholder slot stands for
    std::vector<bool> SlotLast;           // whether that token ends the expression
};

std::shared_ptr<const TTrapExpression> CompileTrapExpression(std::string_view expression);
// The same compilation, kept per expression text so each distinct text compiles once.
std::shared_ptr<const TTrapExpression> CachedTrapExpression(const std::string& expression);

// Replaces the "%OID%" pairs of a text by the value of the first varbind with that OID
// (nothing when none); "%%" and "%name%" with a name that is no OID stay as written.
std::string ExpandTrapPairs(std::string_view text, const TTrapPDU& trap);

// True when the compiled expression holds for the trap; an evaluation error is false. Each
// placeholder token, its pairs filled in, must read as exactly one value of the language
// where it stands (as the same text pasted into the expression would read), else the
// expression does not hold: a varbind the trap lacks, or a value that is no single number
// or quoted text, fails the rule instead of binding a text the expression never had.
bool EvaluateTrapExpression(const TTrapExpression& expr, const TTrapPDU& trap);

// True when the block matches the trap. The three texts are CR LF + field + CR LF of the
// trap's host, specific code and enterprise. `block` is the caller's working copy: the
// previous value and ticks it carries move on from varbind to varbind within one trap.
bool MatchTrapFilter(const TTrapPDU& trap, std::string_view hostText, std::string_view specificText,
                     std::string_view enterpriseText, TTrapFilter& block);

}  // namespace jov
