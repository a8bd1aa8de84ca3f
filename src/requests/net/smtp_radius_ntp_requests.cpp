// The tests that ask a mail, RADIUS or time server to speak its own protocol.
#include "requests/net/smtp_radius_ntp.h"
#include "requests/registry.h"

namespace jov {

namespace {

constexpr TRequestRow kSmtpRadiusNtpRows[] = {
    TestRow("TEST-SMTP", 23, HandleTestSMTP, Gate(TestSwitch::SMTP, gkOperation),
            TargetAt(1, 2, "tcp", 25)),
    TestRow("TEST-NTP", 34, HandleTestNTP, Gate(TestSwitch::NTP, gkOperation),
            TargetAt(1, 2, "udp", 123)),
    TestRow("TEST-RADIUS", 35, HandleTestRADIUS, Gate(TestSwitch::RADIUS, gkOperation),
            TargetAt(1, 2, "udp", 1812)),
};

}  // namespace

std::span<const TRequestRow> ServiceProbeRequestRows() {
    return kSmtpRadiusNtpRows;
}

}  // namespace jov
