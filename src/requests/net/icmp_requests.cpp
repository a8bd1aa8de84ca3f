// The requests that reach other hosts by ICMP: the ping series and the traceroute.
#include "requests/net/ping_handlers.h"
#include "requests/registry.h"

namespace jov {

namespace {

constexpr TRequestRow kIcmpRows[] = {
    TestRow("TEST-Ping", 0, HandleTestPing, Gate(TestSwitch::Ping, gkOperation), TargetAt(2)),
    TestRow("TEST-Trace", 28, HandleTestTrace, Gate(TestSwitch::Trace, gkOperation), TargetAt(1)),
};

}  // namespace

std::span<const TRequestRow> IcmpRequestRows() {
    return kIcmpRows;
}

}  // namespace jov
