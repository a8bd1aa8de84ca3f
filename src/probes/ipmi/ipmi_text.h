// Words for the numbers a BMC sends: completion codes, RMCP+ status codes, sensor types,
// units and the texts of sensor states. Constant tables only; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace jov {

inline constexpr size_t kIpmiSensorTypeCount = 45;
inline constexpr size_t kIpmiUnitCount = 93;
inline constexpr size_t kIpmiRateUnitCount = 8;
inline constexpr size_t kRmcpPlusStatusCount = 19;

extern const std::array<std::string_view, kIpmiSensorTypeCount> kIpmiSensorTypeNames;
extern const std::array<std::string_view, kIpmiUnitCount> kIpmiUnitNames;
extern const std::array<std::string_view, kIpmiRateUnitCount> kIpmiRateUnitNames;
extern const std::array<std::string_view, kRmcpPlusStatusCount> kRmcpPlusStatusTexts;

// The text of a completion code; codes outside the table as a decimal number.
std::string IpmiCompletionCodeText(uint8_t code);
// The text of an RMCP+ status code 0..18; others as a decimal number.
std::string RmcpPlusStatusText(uint8_t status);
// Sensor-type name for 0..44; "unknown(n)" above.
std::string IpmiSensorTypeName(int32_t type);
// Unit name for 0..92, rate-unit name for 0..7; empty outside.
std::string_view IpmiUnitName(int32_t unit);
std::string_view IpmiRateUnitName(int32_t unit);

// The state text of a sensor: a comma-separated list of the set state bits' meanings, or
// "Ok" and the like for the quiet states. Manufacturer ids select a few vendor meanings.
std::string IpmiSensorEventText(int32_t manufacturer, uint8_t sensorType, uint8_t eventType,
                                uint16_t state);
// The same for the generic event/reading types 1..12.
std::string IpmiThresholdEventText(int32_t manufacturer, uint8_t sensorType, uint8_t eventType,
                                   uint16_t state);

}  // namespace jov
