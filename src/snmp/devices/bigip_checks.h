// F5 BIG-IP traffic managers, read over the enterprise objects under 1.3.6.1.4.1.3375: CPU
// load, memory, temperatures, a health summary (power supplies, fans, disks, failover and
// configuration sync) and traffic counters. The checks hand back raw figures; the server
// judges them.
#pragma once

#include <cstdint>
#include <string>

#include "base/vocabulary.h"
#include "snmp/snmp_tool_rec.h"

namespace jov {

// Failover and sync colours by value: "green", "yellow", "RED", "blue", "gray", "black";
// another value gives "#" and the number.
std::string F5ColorName(int32_t color);

// Mode 0-3 picks the averaging window of the global CPU load; another mode fails with
// "invalid parameter".
bool F5CpuCheck(const TSnmpToolRec& target, int32_t mode, int32_t& load, std::string& errorText);

// Total and free bytes of the memory kind (a TMemoryCheck; the device counts kilobytes);
// another kind fails with "unsupported metric".
bool F5MemoryCheck(const TSnmpToolRec& target, int32_t kind, int64_t& total, int64_t& free,
                   std::string& errorText);

// The hottest sensor of each part asked for (the chassis alone when neither CPU nor blades
// are); parts not read stay -1.
bool F5TemperatureCheck(const TSnmpToolRec& target, bool chassis, bool cpu, bool blades,
                        int32_t& chassisTemp, int32_t& cpuTemp, int32_t& bladeTemp,
                        std::string& errorText);

// Lines for failed power supplies, fans and disks and for failover and sync states worth
// reporting; the power walk's duration in ms (-1 when it failed).
bool F5HealthCheck(const TSnmpToolRec& target, bool reportYellowFailover, bool reportBlue,
                   bool reportGray, int32_t& powerWalkMs, std::string& message,
                   std::string& errorText);

// The failover colour object as text.
bool F5FailoverStatus(const TSnmpToolRec& target, std::string& value, std::string& errorText);

// One sample of a traffic metric (1-32): a time stamp in hundredths of a second that does
// not wrap with the 32-bit uptime, and the metric's two values.
bool F5MetricCheck(const TSnmpToolRec& target, int32_t metric, int64_t& timeStamp,
                   int64_t& value1, int64_t& value2, std::string& errorText);

}  // namespace jov
