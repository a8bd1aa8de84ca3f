#include "requests/registry.h"
#include "requests/snmp/snmp_table_handler.h"
#include "requests/snmp/trap_action.h"

namespace jov {

namespace {

constexpr TRequestRow kSnmpRows[] = {
    TestRow("TEST-SNMPTable", 53, HandleTestSNMPTable, Gate(TestSwitch::SNMPTable, gkOperation),
            SnmpTargetAt(1)),
    // The destination port is line 10; line 2 is the community.
    ActionRow("ACT-SNMPTrap", 23, HandleActionSNMPTrap, Gate(ActionSwitch::SNMPTrap),
              TargetAt(1, 10, "udp", 162)),
};

}  // namespace

std::span<const TRequestRow> SnmpRequestRows() { return kSnmpRows; }

}  // namespace jov
