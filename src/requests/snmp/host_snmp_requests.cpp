/*
 * Binds each SNMP host request name to its handler, the switch that gates it, and the line where
 * its SNMP target begins. SnmpHostRequestRows exposes the table. TEST-SNMP3 is listed both as a
 * test and as a service, and both rows share one handler.
 */
#include "requests/registry.h"
#include "requests/snmp/host_snmp_handlers.h"

namespace jov {

namespace {

// The line given to each SnmpTargetAt matches the first target line its handler reads: 3 for the
// memory test and 2 for the disk and traffic-data requests. A change to a handler's layout must be
// made here too.
constexpr TRequestRow kHostSnmpRows[] = {
    TestRow("TEST-SNMP3", 18, HandleTestSNMP3, Gate(TestSwitch::SNMP, gkOperation), SnmpTargetAt(1)),
    TestRow("TEST-Traffic", 40, HandleTestTraffic, Gate(TestSwitch::Traffic, gkOperation),
            SnmpTargetAt(1)),
    TestRow("TEST-NIS", 65, HandleTestNIS, Gate(TestSwitch::NIS, gkOperation), SnmpTargetAt(1)),
    TestRow("TEST-Memory", 54, HandleTestMemory, Gate(TestSwitch::Memory, gkOperation),
            SnmpTargetAt(3)),
    TestRow("TEST-ProcSNMP", 164, HandleTestProcSNMP, Gate(TestSwitch::Process), SnmpTargetAt(1)),
    TestRow("TEST-CPUs", 165, HandleTestCPUs, Gate(TestSwitch::CPUUsage), SnmpTargetAt(1)),
    TestRow("TEST-DiskSpaceS", 166, HandleTestDiskSpaceS, Gate(TestSwitch::FreeSpace), SnmpTargetAt(2)),
    // The Set always speaks to port 161: its line 2 is the community, not a port.
    ActionRow("ACT-SNMPSet", 20, HandleActionSNMPSet, Gate(ActionSwitch::SNMPSet),
              TargetAt(1, 0, "udp", 161)),
    ServiceRow("TEST-SNMP3", HandleTestSNMP3, Gate(TestSwitch::SNMP, gkOperation), SnmpTargetAt(1)),
    ServiceRow("GetNetworkInterfaces", HandleServiceGetNetworkInterfaces,
               Gate(TestSwitch::Traffic, gkOperation), SnmpTargetAt(1)),
    ServiceRow("GetInterfacesTraffic", HandleServiceGetInterfacesTraffic,
               Gate(TestSwitch::Traffic, gkOperation), SnmpTargetAt(2)),
    ServiceRow("GetProcListSNMP", HandleServiceGetProcListSNMP,
               Gate(TestSwitch::Process, gkOperation), SnmpTargetAt(1)),
};

}  // namespace

std::span<const TRequestRow> SnmpHostRequestRows() { return kHostSnmpRows; }

}  // namespace jov
