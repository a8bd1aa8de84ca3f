// Tests that a DNS server, a DHCP server or a DICOM node answers its own protocol. Each runs
// its probe once and reports the probe's result code; the server judges it. The runner has
// checked the request's switch before the handler is called.
#pragma once

#include <string>

#include "requests/handler_contract.h"

namespace jov {

// TEST-DNS (also a service request): 1 flag (not used), 2 server, 3 port, 4 use TCP, 5 time
// limit ms (whole seconds, at least one), 6 recursion desired, 7 query type, 8 name.
// "200\n" + result + "\n" + error + "\n" + elapsed ms + "\n" + the answer hex-escaped.
void HandleTestDNS(std::string& reply, const std::string& params, TTestHostRec& rec);

// TEST-DHCP: 1 server, 2 time limit ms, 3 requested address, 4 mode (1 DHCPINFORM, anything
// else DHCPREQUEST). "200\n" + status (1 answered, 2 no answer, 8 no matching answer,
// 4 unknown server, 3 failure) + "\n" + the elapsed time or the failure.
void HandleTestDHCP(std::string& reply, const std::string& params, TTestHostRec& rec);

// TEST-DICOM: 1 host, 2 port, 3 time limit ms, 4 called AE title, 5 calling AE title.
// "200\n" + result (1 answered, 8 refused or unanswered, 2 no connection, 3 failure, 4 unknown
// host) + "\n" + the elapsed time or the reason.
void HandleTestDICOM(std::string& reply, const std::string& params, TTestHostRec& rec);

}  // namespace jov
