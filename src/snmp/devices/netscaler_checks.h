// NetScaler application delivery controllers, read over the enterprise objects under
// 1.3.6.1.4.1.5951: CPU load, memory, temperature sensors and traffic counters. The checks
// hand back raw figures; the server judges them.
#pragma once

#include <cstdint>
#include <string>

#include "snmp/snmp_tool_rec.h"

namespace jov {

// The packet engine's CPU (fails with "N3 chip not installed" where the device has none),
// or the management CPU. The packet engine's figure is read as unsigned 32-bit.
bool NetScalerCpuCheck(const TSnmpToolRec& target, bool packetEngineCpu, int64_t& load,
                       std::string& errorText);

bool NetScalerMemoryCheck(const TSnmpToolRec& target, int64_t& total, int64_t& free,
                          std::string& errorText);

// One sample of a traffic metric (0-17): the system uptime in hundredths of a second
// (narrowed to 32 bits, so it wraps negative after about 248 days) and the raw counters.
bool NetScalerMetricCheck(const TSnmpToolRec& target, int32_t metric, int32_t& upTime,
                          int64_t& value1, int64_t& value2, std::string& errorText);

// The hottest sensor of each kind asked for (internal alone when none is); kinds not read
// stay 0.
bool NetScalerTemperatureCheck(const TSnmpToolRec& target, bool internal, bool cpu, bool auxiliary,
                               int32_t& internalTemp, int32_t& cpuTemp, int32_t& auxTemp,
                               std::string& errorText);

}  // namespace jov
