// The server's host-information page: one pass over an SNMP agent that collects what it
// tells about its host (description and uptime, interfaces, TCP connections, installed
// software, memory, storage, processor load), each section succeeding or failing on its
// own; and the second page, which this agent does not offer.
#pragma once

#include <string>

#include "snmp/snmp_tool_rec.h"

namespace jov {

// The target lines of this request, from `line` on: host, port (low 16 bits), timeout
// (negative: 1000), retries (negative: 1), version (low 8 bits), community; for a version
// of 2 or more also auth mode, auth password, priv mode, priv password, context and the two
// hex-escaped cached keys. Returns the first line after them. A line that should be a
// number and is not raises EConvertError.
int32_t ParseHostInfoTarget(TSnmpToolRec& target, const std::string& params, int32_t line);

// The "getsysinfo1" and "getsysinfo2" replies, reply code line included.
void SnmpHostInfo(std::string& reply, const std::string& params);
void SnmpHostInfo2(std::string& reply, const std::string& params);

// The service requests: served only while both the SNMP and the WMI switches are on.
void HandleServiceGetSysInfo1(std::string& reply, const std::string& params);
void HandleServiceGetSysInfo2(std::string& reply, const std::string& params);

}  // namespace jov
