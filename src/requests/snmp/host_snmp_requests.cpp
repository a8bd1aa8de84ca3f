#include "requests/registry.h"
#include "requests/snmp/host_snmp_handlers.h"

namespace jov {

namespace {

constexpr TRequestRow kRows[] = {
    TestRow("TEST-SNMP3", 18, HandleTestSNMP3, Gate(TestSwitch::SNMP, gkOperation)),
    TestRow("TEST-Traffic", 40, HandleTestTraffic, Gate(TestSwitch::Traffic, gkOperation)),
    TestRow("TEST-NIS", 65, HandleTestNIS, Gate(TestSwitch::NIS, gkOperation)),
    TestRow("TEST-Memory", 54, HandleTestMemory, Gate(TestSwitch::Memory, gkOperation)),
    TestRow("TEST-ProcSNMP", 164, HandleTestProcSNMP, Gate(TestSwitch::Process)),
    TestRow("TEST-CPUs", 165, HandleTestCPUs, Gate(TestSwitch::CPUUsage)),
    TestRow("TEST-DiskSpaceS", 166, HandleTestDiskSpaceS, Gate(TestSwitch::FreeSpace)),
    ActionRow("ACT-SNMPSet", 20, HandleActionSNMPSet, Gate(ActionSwitch::SNMPSet)),
    ServiceRow("TEST-SNMP3", HandleTestSNMP3, Gate(TestSwitch::SNMP, gkOperation)),
    ServiceRow("GetNetworkInterfaces", HandleServiceGetNetworkInterfaces, Gate(TestSwitch::Traffic, gkOperation)),
    ServiceRow("GetInterfacesTraffic", HandleServiceGetInterfacesTraffic, Gate(TestSwitch::Traffic, gkOperation)),
    ServiceRow("GetProcListSNMP", HandleServiceGetProcListSNMP, Gate(TestSwitch::Process, gkOperation)),
};

}  // namespace

std::span<const TRequestRow> SnmpHostRequestRows() { return kRows; }

}  // namespace jov
