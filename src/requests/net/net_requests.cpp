// The requests that reach other hosts over TCP and UDP.
#include "requests/net/net_handlers.h"
#include "requests/registry.h"

namespace jov {

namespace {

constexpr TRequestRow kRows[] = {
    TestRow("TEST-TCP", 1, HandleTestTCP, Gate(TestSwitch::TCP, gkOperation)),
    TestRow("TEST-UDP", 33, HandleTestUDP, Gate(TestSwitch::UDP, gkOperation)),
    ActionRow("ACT-Syslog", 15, HandleActionSyslog, Gate(ActionSwitch::Syslog)),
    ActionRow("ACT-TCPUDPsend", 17, HandleActionTCPUDPSend, Gate(ActionSwitch::TCPSend)),
};

}  // namespace

std::span<const TRequestRow> NetRequestRows() {
    return kRows;
}

}  // namespace jov
