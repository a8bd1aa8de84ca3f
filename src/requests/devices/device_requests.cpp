#include "requests/registry.h"
#include "requests/devices/device_handlers.h"

namespace jov {
namespace {
// The mode decides which switch applies, so the handlers gate themselves.
constexpr TRequestRow kDeviceRows[] = {
    TestRow(
        "TEST-NETAPP", 71, HandleTestNetApp,
        GatedInHandler({TestSwitch::NetappHealth, TestSwitch::NetappTemp, TestSwitch::NetappDisks}),
        SnmpTargetAt(2)),
    TestRow("TEST_JUNIPER", 78, HandleTestJuniper,
            GatedInHandler(
                {TestSwitch::JuniperHealth, TestSwitch::JuniperTemp, TestSwitch::JuniperFans}),
            SnmpTargetAt(2)),
};
}  // namespace
std::span<const TRequestRow> VendorRequestRows() { return kDeviceRows; }
}  // namespace jov
