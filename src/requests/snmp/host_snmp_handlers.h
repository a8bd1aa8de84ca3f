// Handlers of the SNMP host checks: the get test and its raw relay, interface traffic,
// interface lists and status, disk space, processes, CPU and memory, and the SNMP Set
// action. Each reads an SNMP target from its request lines and formats one check's
// outputs into its reply.
#pragma once

#include <string>

#include "requests/handler_contract.h"

namespace jov {

void HandleTestSNMP3(std::string& reply, const std::string& params, TTestHostRec& rec);
void HandleTestTraffic(std::string& reply, const std::string& params, TTestHostRec& rec);
void HandleTestNIS(std::string& reply, const std::string& params, TTestHostRec& rec);
void HandleServiceGetNetworkInterfaces(std::string& reply, const std::string& params);
// The reply carries the counters as raw little-endian bytes after its text lines.
void HandleServiceGetInterfacesTraffic(std::string& reply, const std::string& params);

void HandleTestDiskSpaceS(std::string& reply, const std::string& params, TTestHostRec& rec);
void HandleTestProcSNMP(std::string& reply, const std::string& params, TTestHostRec& rec);
void HandleServiceGetProcListSNMP(std::string& reply, const std::string& params);
void HandleTestCPUs(std::string& reply, const std::string& params, TTestHostRec& rec);
void HandleTestMemory(std::string& reply, const std::string& params, TTestHostRec& rec);

void HandleActionSNMPSet(std::string& reply, const std::string& params);

}  // namespace jov
