/*
 * Decides whether one condition block of a trap rule matches a decoded trap, and supplies the OID
 * text, elapsed-time and varbind-condition helpers behind that decision. MatchTrapFilter runs the
 * checks in a fixed order: trap types, community, host list, specific code and enterprise list,
 * then either the varbind condition or the rule expression. List checks look up CR LF framed
 * lines. The varbind condition writes its previous value and ticks back into the caller's block.
 * Expressions compile once per distinct text into a process-wide cache, and varbind values are
 * bound into their placeholder slots only at evaluation.
 */
#include "snmp/trap_filter.h"

#include <arpa/inet.h>

#include <cmath>
#include <mutex>
#include <unordered_map>

#include "base/text_utils.h"

namespace jov {

namespace {

constexpr std::string_view kCrLf = "\r\n";

// Host-order IPv4 address of a strict dotted text.
bool DottedToAddr(std::string_view text, uint32_t& addr) {
    if (text.empty() || text.size() > 15) return false;
    char buf[16] = {};
    text.copy(buf, text.size());
    in_addr a{};
    if (inet_pton(AF_INET, buf, &a) != 1) return false;
    // Host byte order lets TrapHostInList compare range ends as plain numbers.
    addr = ntohl(a.s_addr);
    return true;
}

// Lists are CR LF separated; the first and last line count as whole lines too.
bool ListHasLine(std::string_view list, std::string_view framedText) {
    std::string framed;
    framed.reserve(list.size() + 4);
    // For example, the list "a\r\nb" becomes "\r\na\r\nb\r\n", so the framed "\r\nb\r\n" is found
    // while "\r\nab\r\n" is not.
    framed.append(kCrLf).append(list).append(kCrLf);
    return framed.find(framedText) != std::string::npos;
}

bool IsNumericType(int32_t type) {
    // Values of these type codes are judged as integers; any other type is compared as text.
    return type == 2 || type == 65 || type == 66 || type == 67 || type == 70 || type == 71;
}

// True when the block's varbind condition is met by a selected varbind of the trap. It records the
// value and ticks of each varbind it could judge into `block`.
bool VarbindCondition(const TTrapPDU& trap, TTrapFilter& block) {
    const std::string& sel = block.VarbindOID;
    bool several = false;
    std::string_view prefix;
    // "any" selects every varbind and "prefix*" selects those whose OID starts with the prefix; a
    // lone "*" is taken as an exact OID.
    if (sel == "any") {
        several = true;
    } else if (sel.size() >= 2 && sel.back() == '*') {
        several = true;
        prefix = std::string_view(sel).substr(0, sel.size() - 1);
    }
    for (const TMibRec& mib : trap.SNMPMibList) {
        if (sel != "any") {
            // With one exact OID, only varbinds with exactly that OID are judged.
            if (several ? mib.OID.compare(0, prefix.size(), prefix) != 0 : mib.OID != sel) continue;
        }
        // Elapsed time is measured from the ticks last stored in the block. A later varbind of the
        // same trap therefore sees equal ticks and an elapsed time of 0.
        const int64_t elapsed = TrapElapsedSeconds(trap.TimeTicks, block.PrevTicks);
        const THostStatus status =
            CheckTrapVarCondition(mib.Value, mib.ValueType & 0xFF, block.ConditionMode,
                                  block.ConditionValue, block.PrevValue, elapsed);
        // A varbind that cannot be judged is skipped when several are selected, but with one exact
        // OID it ends the check as not met.
        if (status == hsUnknown) {
            if (several) continue;
            return false;
        }
        // The baseline moves on before the result is known, so the next judged varbind or trap
        // compares against this value.
        block.PrevValue = mib.Value;
        block.PrevTicks = trap.TimeTicks;
        if (status == hsBad) return true;
        // With one exact OID, the first judged varbind decides; with several, any varbind in a bad
        // state is enough.
        if (!several) return false;
    }
    return false;
}

// The value of the first varbind with that OID, or nothing.
std::string_view VarbindValue(const TTrapPDU& trap, std::string_view oid) {
    for (const TMibRec& mib : trap.SNMPMibList) {
        if (mib.OID == oid) return mib.Value;
    }
    return {};
}

template <typename Lookup>
std::string ExpandPairs(std::string_view text, Lookup&& lookup) {
    std::string out;
    size_t pos = 0;
    for (;;) {
        const size_t open = text.find('%', pos);
        if (open == std::string_view::npos) break;
        const size_t close = text.find('%', open + 1);
        if (close == std::string_view::npos) break;
        out.append(text.substr(pos, open - pos));
        const std::string_view name = text.substr(open + 1, close - open - 1);
        // "%%" is copied through unchanged and both signs are consumed.
        if (name.empty()) {
            out.append("%%");
            pos = close + 1;
        } else if (IsOIDText(name)) {
            out.append(lookup(name));
            pos = close + 1;
        } else {
            out.push_back('%');
            out.append(name);
            // The closing sign is kept as a possible opener, so in "%x%1.3%" the "%x" is copied
            // and "%1.3%" is still looked up.
            pos = close;
        }
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace

bool IsOIDText(std::string_view text) {
    // A one-character text such as "5" is never OID text.
    if (text.size() < 2 || text.back() == '.') return false;
    char prev = 0;
    for (char c : text) {
        if (c == '.') {
            if (prev == '.') return false;
        } else if (c < '0' || c > '9') {
            return false;
        }
        prev = c;
    }
    return true;
}

// Parses a dotted OID into `arcs`, zeroing any arcs that are not used. For example, "1.3.6" yields
// 1, 3, 6 and zeros after them. A trailing "." leaves the last arc 0 rather than failing.
void ParseOIDText(std::string_view text, std::array<int32_t, 128>& arcs) {
    arcs.fill(0);
    auto fail = [&] { throw EConvertError("incorrect OID value `" + std::string(text) + "`"); };
    auto store = [&](size_t index, std::string_view piece) {
        int64_t v = 0;
        // Besides the integer parse, the first character must be a digit or "-", so a leading "+"
        // or space is rejected. An empty piece, as in "1..3", fails.
        if (!TryStrToInt64(piece, v) || piece.empty() || !(piece[0] == '-' || (piece[0] >= '0' && piece[0] <= '9')))
            fail();
        // The value is narrowed through uint32_t, so for example 4294967295 is stored as -1.
        arcs[index] = static_cast<int32_t>(static_cast<uint32_t>(v));
    };
    std::string_view rest = text;
    size_t n = 0;
    while (n < 127) {
        const size_t dot = rest.find('.');
        if (dot == std::string_view::npos) break;
        store(n++, rest.substr(0, dot));
        rest.remove_prefix(dot + 1);
    }
    // Past 127 dots, everything left, dots included, goes into the last arc and fails the parse.
    if (!rest.empty()) store(n, rest);
}

int64_t TrapElapsedSeconds(uint32_t trapTicks, uint32_t prevTicks) {
    // Ticks are hundredths of a second; for example, 500 after 300 gives 2 seconds.
    if (trapTicks > prevTicks) return (static_cast<int64_t>(trapTicks) - prevTicks) / 100;
    // Lower ticks: a counter that wrapped shortly after the previous value, else a restart
    // of the sender or an older trap.
    const uint32_t forward = trapTicks - prevTicks;  // modulo 2^32
    // For example, prev 0xFFFFFF00 and trap 0x100 give forward 0x200 = 512, which is 5 seconds. A
    // forward gap of 2^31 or more counts as older, and so do equal ticks; both give 0.
    if (trapTicks < prevTicks && forward < 0x80000000u) return forward / 100;
    return 0;
}

THostStatus CheckTrapVarCondition(std::string_view value, int32_t valueType, int32_t mode,
                                  std::string_view conditionValue, std::string_view prevValue,
                                  int64_t elapsedSeconds) {
    // Modes 4 and 5 (contains and not-contains) always compare as text, even for numeric types.
    if (IsNumericType(valueType) && mode != 4 && mode != 5) {
        double e = 0;
        int64_t v = 0;
        // A condition value that is not a number, or a value that is not an integer, leaves the
        // varbind unjudged.
        if (!TryStrToFloat(conditionValue, e) || !TryStrToInt64(value, v)) return hsUnknown;
        const double vd = static_cast<double>(v);
        switch (mode) {
            case 0: return vd >= e ? hsOk : hsBad;
            case 1: return vd <= e ? hsOk : hsBad;
            // The equality modes round the condition to the nearest integer, so a condition of 5.4
            // tests against 5.
            case 2: return vd != std::nearbyint(e) ? hsOk : hsBad;
            case 3: return vd == std::nearbyint(e) ? hsOk : hsBad;
            default: break;
        }
        // Modes below 0 or above 14 count as met.
        if (mode < 6 || mode > 14) return hsBad;
        // The delta modes need a previous sample: with no elapsed time, or an unreadable previous
        // value, the varbind reads as fine.
        if (elapsedSeconds <= 0) return hsOk;
        int64_t p = 0;
        if (!TryStrToInt64(prevValue, p)) return hsOk;
        // A zero previous value would divide by zero in the percent modes 9-11, so those modes
        // then read as fine.
        if (p == 0 && mode >= 9 && mode <= 11) return hsOk;
        const double pd = static_cast<double>(p);
        const double secs = static_cast<double>(elapsedSeconds);
        double d = 0;
        switch (mode) {
            case 6: d = vd - pd; break;
            case 7: d = pd - vd; break;
            case 8: d = std::fabs(pd - vd); break;
            // For example, prev 200 and value 250 give (50 * 100) / 200 = 25 percent.
            case 9: d = (vd - pd) * 100 / pd; break;
            case 10: d = (pd - vd) * 100 / pd; break;
            case 11: d = std::fabs(pd - vd) * 100 / pd; break;
            // For example, prev 100 and value 400 over 10 seconds give 30 per second.
            case 12: d = (vd - pd) / secs; break;
            case 13: d = (pd - vd) / secs; break;
            default: d = std::fabs(pd - vd) / secs; break;
        }
        // In all delta modes the condition value is the threshold that must not be reached.
        return d < e ? hsOk : hsBad;
    }
    switch (mode) {
        // Text comparisons are byte-wise and lexicographic, so "10" sorts before "9".
        case 0: return value >= conditionValue ? hsOk : hsBad;
        case 1: return value <= conditionValue ? hsOk : hsBad;
        case 2: return value != conditionValue ? hsOk : hsBad;
        case 3: return value == conditionValue ? hsOk : hsBad;
        // An empty text occurs in no text, as in the expression language's "in".
        case 4: return conditionValue.empty() || value.find(conditionValue) == std::string_view::npos ? hsOk : hsBad;
        case 5: return !conditionValue.empty() && value.find(conditionValue) != std::string_view::npos ? hsOk : hsBad;
        default: return hsBad;
    }
}

bool TrapHostInList(std::string_view host, std::string_view list) {
    uint32_t addr = 0;
    // A host text that is not strict dotted IPv4 can never be in the list.
    if (!DottedToAddr(Trim(host), addr)) return false;
    std::string reduced;
    char prev = 0;
    for (char c : list) {
        if ((c >= '0' && c <= '9') || c == '.' || c == ',' || c == '-') {
            reduced.push_back(c);
        } else if ((c == '\r' || c == '\n') && ((prev >= '0' && prev <= '9') || prev == '.')) {
            reduced.push_back(',');
        }
        prev = c;
    }
    while (!reduced.empty() && reduced.back() == ',') reduced.pop_back();
    std::string_view rest = reduced;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        // Anything before the first digit of an item, such as a stray "." or "-", is dropped.
        const size_t digit = item.find_first_of("0123456789");
        item = digit == std::string_view::npos ? std::string_view() : item.substr(digit);
        const size_t dash = item.find('-');
        uint32_t first = 0;
        if (!DottedToAddr(item.substr(0, dash), first) || first == 0) return false;
        if (dash == std::string_view::npos) {
            if (first == addr) return true;
            continue;
        }
        uint32_t second = 0;
        if (!DottedToAddr(item.substr(dash + 1), second)) continue;
        // Range ends may come in either order.
        if (addr >= std::min(first, second) && addr <= std::max(first, second)) return true;
    }
    return false;
}

std::string ExpandTrapPairs(std::string_view text, const TTrapPDU& trap) {
    return ExpandPairs(text, [&](std::string_view oid) { return VarbindValue(trap, oid); });
}

std::shared_ptr<const TTrapExpression> CompileTrapExpression(std::string_view expression) {
    auto expr = std::make_shared<TTrapExpression>();
    // Called by ConvertToPostfix for each token. It returns -1 for a token with no OID pair, or
    // else the index of a new placeholder slot.
    auto resolver = [&](std::string_view token) -> int32_t {
        bool hasPair = false;
        // The lookup only records that an OID pair exists, using the same pair rules as the
        // expansion done at evaluation.
        ExpandPairs(token, [&](std::string_view) {
            hasPair = true;
            return std::string_view();
        });
        if (!hasPair) return -1;
        expr->SlotTokens.emplace_back(token);
        // The token is a view into the expression: what follows it there.
        const size_t end = static_cast<size_t>(token.data() + token.size() - expression.data());
        // SlotLast is true when only whitespace follows the token in the expression.
        expr->SlotLast.push_back(Trim(expression.substr(end)).empty());
        return static_cast<int32_t>(expr->SlotTokens.size() - 1);
    };
    try {
        // The resolver holds references to `expr` and `expression`, so it must not outlive this
        // call. A thrown error is stored as a failed compilation.
        expr->Valid = ConvertToPostfix(expression, expr->Postfix, ConditionOperators, expr->Error, resolver);
    } catch (const std::exception& e) {
        expr->Valid = false;
        expr->Error = e.what();
    }
    return expr;
}

std::shared_ptr<const TTrapExpression> CachedTrapExpression(const std::string& expression) {
    // The function-local mutex and map are shared by every caller in the process.
    static std::mutex lock;
    static std::unordered_map<std::string, std::shared_ptr<const TTrapExpression>> cache;
    std::lock_guard guard(lock);
    auto it = cache.find(expression);
    if (it != cache.end()) return it->second;
    // Rules come and go; a bounded cache keeps a long-running agent from collecting them.
    if (cache.size() >= 1024) cache.clear();
    auto compiled = CompileTrapExpression(expression);
    // After the cache is cleared, a shared_ptr already handed out keeps its compiled expression
    // alive.
    cache.emplace(expression, compiled);
    return compiled;
}

bool EvaluateTrapExpression(const TTrapExpression& expr, const TTrapPDU& trap) {
    if (!expr.Valid) return false;
    try {
        // Any slot whose value cannot be read ends the evaluation as false before EvaluatePostfix
        // runs.
        std::vector<std::string> values(expr.SlotTokens.size());
        for (size_t i = 0; i < values.size(); ++i) {
            // The token with its values filled in must read as one value where it stands,
            // or the rule fails as the pasted text would: a varbind the trap lacks leaves
            // an operator without its operand, and a bare word is no value. Only the
            // reading is kept, never the structure a value could bring.
            if (!ReadSingleValue(ExpandTrapPairs(expr.SlotTokens[i], trap), ConditionOperators, expr.SlotLast[i],
                                 values[i]))
                return false;
        }
        // The views point into `values`, which must outlive the EvaluatePostfix call.
        std::vector<std::string_view> bound(values.begin(), values.end());
        std::string text;
        return EvaluatePostfix(expr.Postfix, text, bound);
    } catch (const std::exception&) {
        return false;
    }
}

bool MatchTrapFilter(const TTrapPDU& trap, std::string_view hostText, std::string_view specificText,
                     std::string_view enterpriseText, TTrapFilter& block) {
    if (block.UseTrapTypes == 1) {
        // GenTrap selects a bit; for example, GenTrap 3 needs bit 0x8 of TrapTypes. A code outside
        // 0-6 never matches.
        if (trap.GenTrap < 0 || trap.GenTrap > 6 || !(block.TrapTypes & (1u << trap.GenTrap))) return false;
    }
    if (block.CheckCommunity && trap.Community != block.Community) return false;
    if (block.HostMode == tcmAnyFromList || block.HostMode == tcmExceptList) {
        // An exact line match is tried first; address ranges are scanned only when the list
        // contains a "-".
        const bool inList = ListHasLine(block.HostList, hostText) ||
                            (block.HostList.find('-') != std::string::npos &&
                             TrapHostInList(trap.TrapHost, block.HostList));
        // AnyFromList needs the host to be in the list, and ExceptList needs it to be absent.
        if (inList != (block.HostMode == tcmAnyFromList)) return false;
    }
    if (block.SpecificMode == tcmAnyFromList || block.SpecificMode == tcmExceptList) {
        if (ListHasLine(block.SpecificList, specificText) != (block.SpecificMode == tcmAnyFromList))
            return false;
    }
    if (block.EnterpriseMode == tcmAnyFromList || block.EnterpriseMode == tcmExceptList) {
        if (ListHasLine(block.EnterpriseList, enterpriseText) != (block.EnterpriseMode == tcmAnyFromList))
            return false;
    }
    // When the varbind check is on it decides the result, and the expression is not evaluated.
    if (block.CheckVarbind) return VarbindCondition(trap, block);
    if (block.UseExpression) return EvaluateTrapExpression(*CachedTrapExpression(block.Expression), trap);
    return true;
}

}  // namespace jov
