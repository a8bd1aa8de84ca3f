// QNAP NAS boxes: CPU load, memory, the two system temperatures, the hottest disk, the
// fan speeds and a health summary of power supplies, disks, volumes and storage pools,
// read from the enterprise objects under 1.3.6.1.4.1.24681. The checks hand back raw
// figures and texts; the server judges them.
#pragma once

#include <cstdint>
#include <string>

#include "snmp/snmp_tool_rec.h"

namespace jov {

// Text of a storage pool status value: "-1" Warning, "-2" Not ready, "-3" Error, else Unknown.
std::string QnapStatusValueText(const std::string& value);

bool QnapCpuCheck(const TSnmpToolRec& target, int32_t& load, std::string& errorText);
// Total and free memory in bytes (the box reports texts such as "3.8 GB").
bool QnapMemoryCheck(const TSnmpToolRec& target, int64_t& total, int64_t& free, std::string& errorText);
bool QnapTemperatureCheck(const TSnmpToolRec& target, int32_t& temperature, std::string& errorText);
bool QnapTemperature2Check(const TSnmpToolRec& target, int32_t& temperature, std::string& errorText);
bool QnapDiskTemperatureCheck(const TSnmpToolRec& target, int32_t bulkSize, int32_t& temperature,
                              std::string& diskName, std::string& errorText);
bool QnapFanCheck(const TSnmpToolRec& target, int32_t& lowestSpeed, int32_t& highestSpeed,
                  std::string& slowestName, std::string& fastestName, std::string& errorText);
// volumeMode 1 also reports uninitialized volumes. volumeWalkMs is -1 when the volume
// walk failed.
bool QnapHealthCheck(const TSnmpToolRec& target, int32_t volumeMode, int32_t& volumeWalkMs,
                     std::string& message, std::string& errorText);

}  // namespace jov
