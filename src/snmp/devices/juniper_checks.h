// Juniper devices: component states, fans, temperatures, CPU and memory from the
// operating table, and session load of the services processing units.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "snmp/snmp_tool_rec.h"

namespace jov {

std::string JuniperStateText(int32_t value);

// The value and description rows of one table, line i of each belonging to one component.
bool ReadJuniperTable(const TSnmpToolRec& target, const std::string& valueColumn,
                      const std::string& descriptionColumn, const std::string& what,
                      std::vector<std::string>& values, std::vector<std::string>& descriptions,
                      std::string& errorText);

bool JuniperStatusCheck(const TSnmpToolRec& target, std::string& text, std::string& errorText);
bool JuniperFanCheck(const TSnmpToolRec& target, int32_t& fanCount, int32_t& fullSpeedCount,
                     int32_t& failedCount, std::string& text, std::string& errorText);
bool JuniperTemperatureCheck(const TSnmpToolRec& target, const std::string& filter,
                             int32_t& maxTemperature, std::string& description,
                             std::string& errorText);
bool JuniperMemoryCheck(const TSnmpToolRec& target, int32_t mode, int64_t& total, int64_t& free,
                        std::string& errorText);
bool JuniperCpuCheck(const TSnmpToolRec& target, int32_t mode, int32_t& load, std::string& errorText);

}  // namespace jov
