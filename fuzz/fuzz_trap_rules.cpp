// "TEST-SNMPTraps" parameter texts from the fuzzer: read into a rule list, then every stored
// block is matched against a fixed trap, so fuzzed lists, ranges and expressions are judged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "snmp/trap_filter.h"
#include "snmp/trap_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    const std::string_view params(reinterpret_cast<const char*>(data), size);
    jov::TTrapFilterList list;
    bool listRead = false;
    jov::ApplyTrapRuleList(params, list, listRead);
    jov::TTrapPDU trap;
    trap.TrapHost = "10.0.0.7";
    trap.GenTrap = 6;
    trap.SpecTrap = 5;
    trap.Enterprise = "1.3.6.1.4.1.9";
    trap.TimeTicks = 3000000000u;
    trap.MIBAdd("1.3.6.1.2.1.1.5.0", "core1", 4);
    trap.MIBAdd("1.3.6.1.4.1.9.1", "85", 2);
    for (int32_t i = 0; i < list.Count(); ++i) {
        jov::TTrapFilterEx rule = list.GetFilter(i);
        if (rule.Condition1Enabled)
            jov::MatchTrapFilter(trap, "\r\n10.0.0.7\r\n", "\r\n5\r\n", "\r\n1.3.6.1.4.1.9\r\n", rule.Condition1);
        if (rule.Condition2Enabled)
            jov::MatchTrapFilter(trap, "\r\n10.0.0.7\r\n", "\r\n5\r\n", "\r\n1.3.6.1.4.1.9\r\n", rule.Condition2);
    }
    return 0;
}
