// The requests that check a DNS server, a DHCP server or a DICOM node.
#include "requests/net/dns_dhcp_dicom_handlers.h"
#include "requests/registry.h"

namespace jov {

namespace {

constexpr TRequestRow kDnsDhcpDicomRows[] = {
    TestRow("TEST-DNS", 26, HandleTestDNS, Gate(TestSwitch::DNS, gkOperation), TargetAt(2)),
    TestRow("TEST-DICOM", 44, HandleTestDICOM, Gate(TestSwitch::DICOM, gkOperation), TargetAt(1)),
    TestRow("TEST-DHCP", 46, HandleTestDHCP, Gate(TestSwitch::DHCP, gkOperation), TargetAt(1)),
    ServiceRow("TEST-DNS", HandleTestDNS, Gate(TestSwitch::DNS, gkOperation), TargetAt(2)),
};

}  // namespace

std::span<const TRequestRow> DnsDhcpDicomRequestRows() {
    return kDnsDhcpDicomRows;
}

}  // namespace jov
