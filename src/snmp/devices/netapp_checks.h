// NetApp storage systems: global health, enclosure temperatures, disk summary, volume
// space and CPU load, read from the system's own objects under 1.3.6.1.4.1.789.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "snmp/snmp_tool_rec.h"

namespace jov {

// EnvValue1, FailedFans, FailedPowerUnits, BatteryStatus, FsValue1, FsValue3, FsValue4.
using TNetAppHealth = std::array<int32_t, 7>;
using TNetAppDisks = std::array<int32_t, 10>;

std::string NetAppBatteryText(int32_t status);

bool NetAppCpuCheck(const TSnmpToolRec& target, int32_t& load, std::string& errorText);
bool NetAppHealthCheck(const TSnmpToolRec& target, TNetAppHealth& health, std::string& message,
                       std::string& errorText);
bool NetAppDiskCheck(const TSnmpToolRec& target, TNetAppDisks& disks, std::string& message,
                     std::string& errorText);
bool NetAppShelfTemperatureCheck(const TSnmpToolRec& target, int32_t& ambient,
                                 int32_t& ambientLimit, int32_t& sensor, int32_t& sensorLimit,
                                 std::string& errorText);
bool NetAppSpaceCheck(const TSnmpToolRec& target, bool includeVolumes, bool includeSnapshots,
                      bool includeNamed, const std::string& filter, bool percentMode,
                      std::string& volumeName, int64_t& value, int64_t& freePercent,
                      int64_t& freeAmount, std::string& errorText, int32_t bulkSize);

// A reading of an enclosure temperature list ("25C (77F) ambient"): its degrees, -255 for
// "<N/A>"; raises "invalid temp (word)" otherwise.
int32_t ParseNetAppTemp(const std::string& reading, bool& ambient);
bool NetAppNameMatch(const std::string& name, const std::string& filter);

}  // namespace jov
