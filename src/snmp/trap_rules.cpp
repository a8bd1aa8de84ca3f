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

}  // namespace

int32_t TTrapFilterList::IndexOfID(int32_t id) const {
    for (size_t i = 0; i < Filters.size(); ++i) {
        if (Filters[i].FilterID == id) return static_cast<int32_t>(i);
    }
    return -1;
}

void TTrapFilterList::PutFilter(const TTrapFilterEx& rule) {
    const int32_t index = IndexOfID(rule.FilterID);
    if (index >= 0) {
        Filters[index] = rule;
    } else {
        Filters.push_back(rule);
    }
}

void TTrapFilterList::DeleteFilter(int32_t id) {
    const int32_t index = IndexOfID(id);
    if (index >= 0) Filters.erase(Filters.begin() + index);
}

bool ParseTrapCondition(std::string& params, TTrapFilter& cond) {
    const bool enabled = IsTrueText(Line(params, 1));
    DropLines(params, 1);
    if (!enabled) return false;

    cond.HostMode =
        static_cast<TTrapCheckMode>(static_cast<uint8_t>(DecimalField(Line(params, 1))));
    cond.UseTrapTypes = static_cast<uint8_t>(DecimalField(Line(params, 2)));
    cond.SpecificMode =
        static_cast<TTrapCheckMode>(static_cast<uint8_t>(DecimalField(Line(params, 3))));
    cond.EnterpriseMode =
        static_cast<TTrapCheckMode>(static_cast<uint8_t>(DecimalField(Line(params, 4))));
    const std::string types = Line(params, 5);
    if (types.size() < 7) throw ETrapRuleError("Invalid parameter");
    cond.TrapTypes = 0;
    for (int i = 0; i < 7; ++i) {
        if (types[i] == '1') cond.TrapTypes |= static_cast<uint8_t>(1u << i);
    }
    cond.HostList = UnescapeBreaks(Line(params, 6));
    cond.SpecificList = UnescapeBreaks(Line(params, 7));
    cond.EnterpriseList = UnescapeBreaks(Line(params, 8));
    cond.CheckVarbind = IsTrueText(Line(params, 9));
    cond.VarbindOID = Line(params, 10);
    cond.ConditionMode = DecimalField(Line(params, 11));
    cond.ConditionValue = UnescapeBreaks(Line(params, 12));
    cond.PrevValue = UnescapeBreaks(Line(params, 13));
    cond.PrevTicks = DecimalField(Line(params, 14));
    cond.CheckCommunity = IsTrueText(Line(params, 15));
    cond.Community = UnescapeBreaks(Line(params, 16));
    if (cond.CheckVarbind && cond.VarbindOID == "trexprmode") {
        cond.CheckVarbind = false;
        cond.UseExpression = true;
        cond.Expression = cond.ConditionValue;
    } else {
        cond.UseExpression = false;
    }
    DropLines(params, 16);
    return true;
}

std::string ParseTrapFilterRecord(std::string& params, TTrapFilterList& list) {
    try {
        const std::string kind = Line(params, 1);
        const int32_t id = DecimalField(Line(params, 2));
        if (kind == "1" || kind == "2") {
            DropLines(params, 2);
            TTrapFilterEx rule;
            rule.FilterID = id;
            rule.Condition1Enabled = ParseTrapCondition(params, rule.Condition1);
            rule.Condition2Enabled = ParseTrapCondition(params, rule.Condition2);
            list.PutFilter(rule);
        } else if (kind == "3") {
            list.DeleteFilter(id);
            DropLines(params, 2);
        }
        return {};
    } catch (const std::exception& e) {
        std::string message = e.what();
        return message.empty() ? std::string("error") : message;
    }
}

std::string ApplyTrapRuleList(std::string_view params, TTrapFilterList& list, bool& listRead) {
    const bool clear = IsTrueText(Line(params, 1));
    int32_t count = 0;
    listRead = false;
    if (!TryStrToInt32(Line(params, 2), count) || count < 0) {
        return "jovGenericTestError\nJov: invalid request (SNMP Trap list)";
    }
    listRead = true;
    std::string rest(params);
    DropLines(rest, 2);
    if (clear) list.Clear();
    for (int32_t i = 0; i < count; ++i) {
        const size_t before = rest.size();
        const std::string error = ParseTrapFilterRecord(rest, list);
        if (!error.empty()) return "jovGenericTestError\nJov: " + error;
        // A record of an unknown kind consumes nothing, so every further round would read the
        // same lines to the same effect; stop instead of spinning through a huge count.
        if (rest.size() == before) break;
    }
    return {};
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
