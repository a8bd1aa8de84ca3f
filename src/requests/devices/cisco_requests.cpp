#include "requests/registry.h"
#include "requests/devices/cisco_handler.h"

namespace jov {
namespace {
// The mode decides which switch applies, so the handler gates itself.
constexpr TRequestRow kCiscoRows[] = {
    TestRow("TEST_CISCO", 74, HandleTestCisco,
            GatedInHandler({TestSwitch::CiscoHealth, TestSwitch::CiscoTemp, TestSwitch::CiscoFans,
                            TestSwitch::CiscoPower}),
            SnmpTargetAt(2)),
};
}  // namespace
std::span<const TRequestRow> CiscoRequestRows() { return kCiscoRows; }
}  // namespace jov
