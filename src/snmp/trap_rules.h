// The server's SNMP trap rules and the trap listener's rate-limit settings, as the server
// sends them ("TEST-SNMPTraps" and "jovTrapListenerParams"). The readers are pure: they take
// the message's parameter text and change only the list or settings they are given, so they
// can be checked and fuzzed without a listener.
#pragma once

#include <cstdint>
#include <string>
#include <optional>
#include <string_view>
#include <unordered_map>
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
    uint32_t PrevTicks = 0;  // hundredths of a second, unsigned like the trap's ticks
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

// The ordered rule list; a rule id appears at most once. Ids are found through a map and a
// deletion only leaves a hole that the next indexed read closes, so a list of many records
// is stored in time proportional to its length.
class TTrapFilterList {
public:
    // More rules than a listener can sensibly check per trap; a list beyond it is cut.
    static constexpr int32_t kMaxRules = 10000;

    int32_t Count() const;
    // Index of the rule with that id, -1 when none.
    int32_t IndexOfID(int32_t id) const;
    const TTrapFilterEx& GetFilter(int32_t index) const;
    // Overwrites the rule with the same id, else appends a copy. False (and nothing stored)
    // when the rule is new and the list already holds kMaxRules rules.
    bool PutFilter(const TTrapFilterEx& rule);
    void DeleteFilter(int32_t id);
    void Clear();

private:
    void Compact() const;

    mutable std::vector<std::optional<TTrapFilterEx>> Slots;
    mutable std::unordered_map<int32_t, size_t> SlotOfID;
    mutable size_t Holes = 0;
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
// `rulesCut` counts the new rules not stored because the list was full.
std::string ApplyTrapRuleList(std::string_view params, TTrapFilterList& list, bool& listRead,
                              int32_t& rulesCut);
std::string ApplyTrapRuleList(std::string_view params, TTrapFilterList& list, bool& listRead);

// Reads the five lines of "jovTrapListenerParams" into `settings` in order; values read before
// a bad line keep their new value. Returns the reply to send, empty on success.
std::string ApplyTrapListenerParams(std::string_view params, TTrapRateSettings& settings);

}  // namespace jov
