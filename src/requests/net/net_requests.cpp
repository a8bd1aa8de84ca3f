// The requests that reach other hosts over TCP and UDP.
#include "requests/net/net_handlers.h"
#include "requests/registry.h"

namespace jov {

namespace {

constexpr TRequestRow kNetRows[] = {
    TestRow("TEST-TCP", 1, HandleTestTCP, Gate(TestSwitch::TCP, gkOperation),
            TargetAt(1, 2, "tcp")),
    TestRow("TEST-UDP", 33, HandleTestUDP, Gate(TestSwitch::UDP, gkOperation),
            TargetAt(1, 2, "udp")),
    ActionRow("ACT-Syslog", 15, HandleActionSyslog, Gate(ActionSwitch::Syslog),
              TargetAt(1, 2, "udp", 514)),
    ActionRow("ACT-TCPUDPsend", 17, HandleActionTCPUDPSend, Gate(ActionSwitch::TCPSend),
              TargetAt(1)),
};

}  // namespace

std::span<const TRequestRow> NetRequestRows() {
    return kNetRows;
}

}  // namespace jov
