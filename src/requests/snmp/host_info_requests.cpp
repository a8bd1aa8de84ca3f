// The server's host-information pages.
#include "requests/registry.h"
#include "requests/snmp/host_info.h"

namespace jov {

namespace {

// Both switches must be on; the handlers check that themselves, as the row gate lets a
// request through when any one of its switches is on. The first page reaches its host only
// when its SNMP switch is on; the second is a fixed text.
constexpr TRequestRow kHostInfoRows[] = {
    ServiceRow("getsysinfo1", HandleServiceGetSysInfo1,
               GatedInHandler({TestSwitch::SNMP, TestSwitch::WMI}),
               TargetWhen(1, SnmpTargetAt(2))),
    ServiceRow("getsysinfo2", HandleServiceGetSysInfo2,
               GatedInHandler({TestSwitch::SNMP, TestSwitch::WMI})),
};

}  // namespace

std::span<const TRequestRow> HostInfoRequestRows() {
    return kHostInfoRows;
}

}  // namespace jov
