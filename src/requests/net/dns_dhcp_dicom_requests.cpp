// The requests that check a DNS server, a DHCP server or a DICOM node.
#include "requests/net/dns_dhcp_dicom_handlers.h"
#include "requests/registry.h"

namespace jov {

namespace {

constexpr TRequestRow kRows[] = {
    TestRow("TEST-DNS", 26, HandleTestDNS, Gate(TestSwitch::DNS, gkOperation)),
    TestRow("TEST-DICOM", 44, HandleTestDICOM, Gate(TestSwitch::DICOM, gkOperation)),
    TestRow("TEST-DHCP", 46, HandleTestDHCP, Gate(TestSwitch::DHCP, gkOperation)),
    ServiceRow("TEST-DNS", HandleTestDNS, Gate(TestSwitch::DNS, gkOperation)),
};

}  // namespace

std::span<const TRequestRow> DnsDhcpDicomRequestRows() {
    return kRows;
}

}  // namespace jov
