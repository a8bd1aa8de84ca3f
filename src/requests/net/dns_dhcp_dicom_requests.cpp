// The requests that check a DNS server, a DHCP server or a DICOM node.
#include "requests/net/dns_dhcp_dicom_handlers.h"
#include "requests/registry.h"

namespace jov {

namespace {

// The server on line 2, its port on line 3, over TCP when line 4 says so.
constexpr TTargetLine kDnsTarget = TcpWhen(4, TargetAt(2, 3, "udp", 53));

constexpr TRequestRow kDnsDhcpDicomRows[] = {
    TestRow("TEST-DNS", 26, HandleTestDNS, Gate(TestSwitch::DNS, gkOperation), kDnsTarget),
    TestRow("TEST-DICOM", 44, HandleTestDICOM, Gate(TestSwitch::DICOM, gkOperation),
            TargetAt(1, 2, "tcp", 104)),
    TestRow("TEST-DHCP", 46, HandleTestDHCP, Gate(TestSwitch::DHCP, gkOperation), TargetAt(1)),
    ServiceRow("TEST-DNS", HandleTestDNS, Gate(TestSwitch::DNS, gkOperation), kDnsTarget),
};

}  // namespace

std::span<const TRequestRow> DnsDhcpDicomRequestRows() {
    return kDnsDhcpDicomRows;
}

}  // namespace jov
