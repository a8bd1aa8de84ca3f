// Synology NAS boxes: overall health (system, power, fans, upgrade state, disks and RAID
// volumes), the system temperature, the hottest disk and the most loaded disk, read from
// the enterprise objects under 1.3.6.1.4.1.6574.
#pragma once

#include <cstdint>
#include <string>

#include "snmp/snmp_tool_rec.h"

namespace jov {

std::string SynologyDiskStatusText(int32_t status);
std::string SynologyRaidStatusText(int32_t status);

bool SynologyHealthCheck(bool checkUpgrades, bool reportBusyRaid, std::string& message,
                         std::string& errorText, TSnmpToolRec target);
bool SynologyTemperatureCheck(TSnmpToolRec target, int32_t& temperature, std::string& errorText);
bool SynologyDiskTemperatureCheck(int32_t bulkSize, int32_t& temperature, std::string& diskName,
                                  std::string& errorText, TSnmpToolRec target);
// metric 0, 1 or 2 picks the load column; any other metric fails with an error.
bool SynologyDiskLoadCheck(int32_t bulkSize, int32_t metric, int32_t& load, std::string& diskName,
                           std::string& errorText, TSnmpToolRec target);
// Walks the column named by target.OID and picks its highest value.
bool SynologyDiskValueCheck(bool temperatureKind, int32_t bulkSize, int32_t& value,
                            std::string& diskName, std::string& errorText, TSnmpToolRec target);

}  // namespace jov
