// The server's SNMP trap rules and the trap listener's rate-limit settings, as the server
// sends them ("TEST-SNMPTraps" and "jovTrapListenerParams"). The readers are pure: they take
// the message's parameter text and change only the list or settings they are given, so they
// can be checked and fuzzed without a listener.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/stamp.h"
#include "base/vocabulary.h"

namespace jov {

// One condition block of a trap rule.
struct TTrapFilter {
    TTrapCheckMode HostMode = tcmAny;
    uint8_t UseTrapTypes = 0;  // 1 switches the generic-type check on
    TTrapCheckMode SpecificMode = tcmAny;
    TTrapCheckMode EnterpriseMode = tcmAny;
    uint8_t TrapTypes = 0;  // bit n set: TTrapType n is in the set
    std::string HostList;
    std::string SpecificList;
    std::string EnterpriseList;
    bool CheckVarbind = false;
    std::string VarbindOID;
    int32_t ConditionMode = 0;
    std::string ConditionValue;
    bool UseExpression = false;
    std::string Expression;
    std::string PrevValue;
    int32_t PrevTicks = 0;
    bool CheckCommunity = false;
    std::string Community;
};

// One trap rule, identified by the server's FilterID.
struct TTrapFilterEx {
    int32_t FilterID = 0;
    TTrapFilter Condition1;
    TTrapFilter Condition2;
    bool Condition1Enabled = false;
    bool Condition2Enabled = false;
};

// The ordered rule list; a rule id appears at most once.
class TTrapFilterList {
public:
    int32_t Count() const { return static_cast<int32_t>(Filters.size()); }
    // Index of the rule with that id, -1 when none.
    int32_t IndexOfID(int32_t id) const;
    const TTrapFilterEx& GetFilter(int32_t index) const { return Filters.at(index); }
    // Overwrites the rule with the same id, else appends a copy.
    void PutFilter(const TTrapFilterEx& rule);
    void DeleteFilter(int32_t id);
    void Clear() { Filters.clear(); }

private:
    std::vector<TTrapFilterEx> Filters;
};

// Rate limit of the trap listener; spans are day fractions.
struct TTrapRateSettings {
    bool TrapRateLimitOn = true;
    int32_t TrapRateMax = 1800;
    TDateTime TrapRatePeriod = 60 * kOneSecond;
    bool TrapAutoDisable = true;
    TDateTime TrapDisableTime = 60 * kOneSecond;
};

// Raised by the readers for a malformed field; the message is the text the server gets.
class ETrapRuleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads one condition block from the front of `params` into `cond` and removes its lines.
// Returns the block's enabled flag (line 1). Raises on a bad number or a short type line.
bool ParseTrapCondition(std::string& params, TTrapFilter& cond);

// Reads one rule record from the front of `params` into `list` and removes its lines.
// Returns an error text, empty on success.
std::string ParseTrapFilterRecord(std::string& params, TTrapFilterList& list);

// Applies a whole "TEST-SNMPTraps" parameter text to `list`. Returns the reply to send, empty
// when the list was read without error. Rules read before a bad record stay stored.
// `listRead` is false when the record count was unusable and nothing was touched.
std::string ApplyTrapRuleList(std::string_view params, TTrapFilterList& list, bool& listRead);

// Reads the five lines of "jovTrapListenerParams" into `settings` in order; values read before
// a bad line keep their new value. Returns the reply to send, empty on success.
std::string ApplyTrapListenerParams(std::string_view params, TTrapRateSettings& settings);

}  // namespace jov
