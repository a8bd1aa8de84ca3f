#include "snmp/trap_rules.h"

#include <algorithm>

#include "base/message_codec.h"
#include "base/text_utils.h"

namespace jov {

namespace {

// The conversion error of a decimal field; its message reaches the server in the reply.
int32_t DecimalField(const std::string& text) {
    int32_t value = 0;
    if (!TryStrToInt32(text, value)) throw ETrapRuleError("\"" + text + "\" is an invalid integer");
    return value;
}

std::string Line(std::string_view text, int32_t n) {
    return GetLine(text, n, true);
}

// Reads lines from the front of a text by position, so that a long list is read in one pass
// instead of erasing the front of the remaining text after every record.
class TLineCursor {
public:
    explicit TLineCursor(std::string_view text, size_t pos = 0) : Text(text), Pos(pos) {}

    // Line n (1-based) ahead of the cursor, trimmed; empty beyond the end of the text.
    std::string Peek(int32_t n) const {
        size_t start = Pos;
        for (int32_t i = 1; i < n; ++i) {
            const size_t lf = Text.find('\n', start);
            if (lf == std::string_view::npos) return {};
            start = lf + 1;
        }
        if (start > Text.size()) return {};
        return GetLine(Text.substr(start), 1, true);
    }

    // Moves past n lines; past the end of the text when fewer remain.
    void Skip(int32_t n) {
        for (int32_t i = 0; i < n; ++i) {
            const size_t lf = Text.find('\n', Pos);
            if (lf == std::string_view::npos) {
                Pos = Text.size();
                return;
            }
            Pos = lf + 1;
        }
    }

    size_t Position() const { return Pos; }

private:
    std::string_view Text;
    size_t Pos;
};

bool ReadCondition(TLineCursor& in, TTrapFilter& cond) {
    const bool enabled = IsTrueText(in.Peek(1));
    in.Skip(1);
    if (!enabled) return false;

    // The 16 lines are read in one walk; a short text reads as empty lines, as before.
    std::string lines[16];
    {
        TLineCursor ahead = in;
        for (auto& line : lines) {
            line = ahead.Peek(1);
            ahead.Skip(1);
        }
    }
    cond.HostMode = static_cast<TTrapCheckMode>(static_cast<uint8_t>(DecimalField(lines[0])));
    cond.UseTrapTypes = static_cast<uint8_t>(DecimalField(lines[1]));
    cond.SpecificMode = static_cast<TTrapCheckMode>(static_cast<uint8_t>(DecimalField(lines[2])));
    cond.EnterpriseMode =
        static_cast<TTrapCheckMode>(static_cast<uint8_t>(DecimalField(lines[3])));
    const std::string& types = lines[4];
    if (types.size() < 7) throw ETrapRuleError("Invalid parameter");
    cond.TrapTypes = 0;
    for (int i = 0; i < 7; ++i) {
        if (types[i] == '1') cond.TrapTypes |= static_cast<uint8_t>(1u << i);
    }
    cond.HostList = UnescapeLineBreaks(lines[5]);
    cond.SpecificList = UnescapeLineBreaks(lines[6]);
    cond.EnterpriseList = UnescapeLineBreaks(lines[7]);
    cond.CheckVarbind = IsTrueText(lines[8]);
    cond.VarbindOID = lines[9];
    cond.ConditionMode = DecimalField(lines[10]);
    cond.ConditionValue = UnescapeLineBreaks(lines[11]);
    cond.PrevValue = UnescapeLineBreaks(lines[12]);
    // Ticks beyond 2^31 (an uptime above 248 days) arrive unsigned or as their signed twin.
    int64_t ticks = 0;
    if (!TryStrToInt64(lines[13], ticks) || ticks < INT32_MIN || ticks > UINT32_MAX)
        throw ETrapRuleError("\"" + lines[13] + "\" is an invalid integer");
    cond.PrevTicks = static_cast<uint32_t>(ticks);
    cond.CheckCommunity = IsTrueText(lines[14]);
    cond.Community = UnescapeLineBreaks(lines[15]);
    if (cond.CheckVarbind && cond.VarbindOID == "trexprmode") {
        cond.CheckVarbind = false;
        cond.UseExpression = true;
        cond.Expression = cond.ConditionValue;
    } else {
        cond.UseExpression = false;
    }
    in.Skip(16);
    return true;
}

// One record at the cursor; `stored` is false when a new rule found the list full.
std::string ReadRecord(TLineCursor& in, TTrapFilterList& list, bool& stored) {
    stored = true;
    try {
        const std::string kind = in.Peek(1);
        const int32_t id = DecimalField(in.Peek(2));
        if (kind == "1" || kind == "2") {
            in.Skip(2);
            TTrapFilterEx rule;
            rule.FilterID = id;
            rule.Condition1Enabled = ReadCondition(in, rule.Condition1);
            rule.Condition2Enabled = ReadCondition(in, rule.Condition2);
            stored = list.PutFilter(rule);
        } else if (kind == "3") {
            list.DeleteFilter(id);
            in.Skip(2);
        }
        return {};
    } catch (const std::exception& e) {
        std::string message = e.what();
        return message.empty() ? std::string("error") : message;
    }
}

}  // namespace

int32_t TTrapFilterList::Count() const {
    return static_cast<int32_t>(Slots.size() - Holes);
}

void TTrapFilterList::Compact() const {
    if (Holes == 0) return;
    size_t out = 0;
    for (size_t i = 0; i < Slots.size(); ++i) {
        if (!Slots[i]) continue;
        if (out != i) Slots[out] = std::move(Slots[i]);
        SlotOfID[Slots[out]->FilterID] = out;
        ++out;
    }
    Slots.resize(out);
    Holes = 0;
}

int32_t TTrapFilterList::IndexOfID(int32_t id) const {
    Compact();
    const auto it = SlotOfID.find(id);
    return it == SlotOfID.end() ? -1 : static_cast<int32_t>(it->second);
}

const TTrapFilterEx& TTrapFilterList::GetFilter(int32_t index) const {
    Compact();
    return Slots.at(static_cast<size_t>(index)).value();
}

bool TTrapFilterList::PutFilter(const TTrapFilterEx& rule) {
    const auto it = SlotOfID.find(rule.FilterID);
    if (it != SlotOfID.end()) {
        Slots[it->second] = rule;
        return true;
    }
    if (Count() >= kMaxRules) return false;
    SlotOfID.emplace(rule.FilterID, Slots.size());
    Slots.emplace_back(rule);
    return true;
}

void TTrapFilterList::DeleteFilter(int32_t id) {
    const auto it = SlotOfID.find(id);
    if (it == SlotOfID.end()) return;
    Slots[it->second].reset();
    SlotOfID.erase(it);
    ++Holes;
    // Trailing holes go at once, so that a put-delete churn does not grow the store.
    while (!Slots.empty() && !Slots.back()) {
        Slots.pop_back();
        --Holes;
    }
}

void TTrapFilterList::Clear() {
    Slots.clear();
    SlotOfID.clear();
    Holes = 0;
}

bool ParseTrapCondition(std::string& params, TTrapFilter& cond) {
    TLineCursor in(params);
    // Removes what was read: the whole block, or only its flag line when a field raised.
    struct TDrop {
        std::string& Text;
        TLineCursor& In;
        ~TDrop() { Text.erase(0, std::min(In.Position(), Text.size())); }
    } drop{params, in};
    return ReadCondition(in, cond);
}

std::string ParseTrapFilterRecord(std::string& params, TTrapFilterList& list) {
    TLineCursor in(params);
    bool stored = true;
    std::string error = ReadRecord(in, list, stored);
    params.erase(0, std::min(in.Position(), params.size()));
    return error;
}

std::string ApplyTrapRuleList(std::string_view params, TTrapFilterList& list, bool& listRead,
                              int32_t& rulesCut) {
    const bool clear = IsTrueText(Line(params, 1));
    int32_t count = 0;
    listRead = false;
    rulesCut = 0;
    if (!TryStrToInt32(Line(params, 2), count) || count < 0) {
        return "jovGenericTestError\nJov: invalid request (SNMP Trap list)";
    }
    listRead = true;
    TLineCursor in(params);
    in.Skip(2);
    if (clear) list.Clear();
    for (int32_t i = 0; i < count; ++i) {
        const size_t before = in.Position();
        bool stored = true;
        const std::string error = ReadRecord(in, list, stored);
        if (!stored) ++rulesCut;
        if (!error.empty()) return "jovGenericTestError\nJov: " + error;
        // A record of an unknown kind consumes nothing, so every further round would read the
        // same lines to the same effect; stop instead of spinning through a huge count.
        if (in.Position() == before) break;
    }
    return {};
}

std::string ApplyTrapRuleList(std::string_view params, TTrapFilterList& list, bool& listRead) {
    int32_t rulesCut = 0;
    return ApplyTrapRuleList(params, list, listRead, rulesCut);
}

std::string ApplyTrapListenerParams(std::string_view params, TTrapRateSettings& settings) {
    try {
        settings.TrapRateLimitOn = IsTrueText(Line(params, 1));
        settings.TrapRateMax = DecimalField(Line(params, 2));
        settings.TrapRatePeriod = ParseStamp(Line(params, 3));
        settings.TrapAutoDisable = IsTrueText(Line(params, 4));
        settings.TrapDisableTime = ParseStamp(Line(params, 5));
    } catch (const std::exception&) {
        return "501\nInvalid trap listener parameter";
    }
    return {};
}

}  // namespace jov
