#include "requests/registry.h"
#include "requests/snmp/snmp_table_handler.h"

namespace jov {

namespace {

constexpr TRequestRow kRows[] = {
    TestRow("TEST-SNMPTable", 53, HandleTestSNMPTable, Gate(TestSwitch::SNMPTable, gkOperation)),
};

}  // namespace

std::span<const TRequestRow> SnmpRequestRows() { return kRows; }

}  // namespace jov
