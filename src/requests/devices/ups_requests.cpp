#include "requests/registry.h"
#include "requests/devices/device_handlers.h"

namespace jov {
namespace {
// The mode decides which switch applies, so the handler gates itself.
constexpr TRequestRow kUpsRows[] = {
    TestRow("TEST_UPS", 81, HandleTestUPS,
            GatedInHandler({TestSwitch::UPSHealth, TestSwitch::UPSLoad, TestSwitch::UPSCharged,
                            TestSwitch::UPSVoltsIN, TestSwitch::UPSVoltsOut, TestSwitch::UPSTemp,
                            TestSwitch::UPSTime}),
            SnmpTargetAt(1)),
};
}  // namespace
std::span<const TRequestRow> UpsRequestRows() { return kUpsRows; }
}  // namespace jov
