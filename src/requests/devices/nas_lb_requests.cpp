#include "requests/registry.h"
#include "requests/devices/device_handlers.h"

namespace jov {
namespace {
// NAS boxes and load balancers. The mode decides which switch applies, so the handlers
// gate themselves.
constexpr TRequestRow kNasLbRows[] = {
    TestRow("TEST-SYN", 92, HandleTestSyn,
            GatedInHandler({TestSwitch::SynHealth, TestSwitch::SynTemp, TestSwitch::SynLoad}),
            SnmpTargetAt(1)),
    TestRow("TEST-QNAP", 95, HandleTestQnap,
            GatedInHandler({TestSwitch::QnapHealth, TestSwitch::QnapTemp, TestSwitch::QnapFans}),
            SnmpTargetAt(1)),
    TestRow(
        "TEST-BigIP", 98, HandleTestBigIP,
        GatedInHandler({TestSwitch::BigIPHealth, TestSwitch::BigIPTemp, TestSwitch::BigIPStats}),
        SnmpTargetAt(1)),
    TestRow("TEST-NScaler", 101, HandleTestNScaler,
            GatedInHandler({TestSwitch::NScalTemp, TestSwitch::NScalStats}), SnmpTargetAt(1)),
};
}  // namespace
std::span<const TRequestRow> NasLbRequestRows() { return kNasLbRows; }
}  // namespace jov
