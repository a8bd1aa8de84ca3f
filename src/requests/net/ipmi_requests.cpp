// The requests about servers' management controllers.
#include "requests/net/ipmi_handlers.h"
#include "requests/registry.h"

namespace jov {

namespace {

constexpr TRequestRow kIpmiRows[] = {
    TestRow("TEST-ipmiPing", 107, HandleTestIpmiPing, Gate(TestSwitch::RmcpPing, gkOperation),
            TargetAt(2, 3, "udp", 623)),
    // The mode line is checked before the switch, so the handler gates itself.
    TestRow("TEST-ipmi", 108, HandleTestIpmi, GatedInHandler({TestSwitch::IPMIHealth}),
            TargetAt(2, 3, "udp", 623)),
};

}  // namespace

std::span<const TRequestRow> IpmiRequestRows() {
    return kIpmiRows;
}

}  // namespace jov
