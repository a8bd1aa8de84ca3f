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
    // Line 3 "0" sends over TCP, anything else over UDP.
    ActionRow("ACT-TCPUDPsend", 17, HandleActionTCPUDPSend, Gate(ActionSwitch::TCPSend),
              TcpWhenZero(3, TargetAt(1, 2, "udp"))),
};

}  // namespace

std::span<const TRequestRow> NetRequestRows() {
    return kNetRows;
}

}  // namespace jov
