// Cisco devices: the environment-monitor tables (voltage, temperature, fan and power
// supply states with their readings) and the fault table of a UCS manager, turned into
// result texts or sensor arrays.
#pragma once

#include <cstdint>
#include <string>

#include "base/vocabulary.h"
#include "snmp/snmp_tool_rec.h"

namespace jov {

std::string CiscoStateText(int32_t value);
std::string CiscoSeverityText(int32_t value);

// Problem sensors of the four environment tables (EnvFlag) and UCS faults of at least
// MinSeverity (UcsFlag), gravest first, one line each ended by a line feed.
bool CiscoEnvironmentCheck(const TSnmpToolRec& target, bool envFlag, bool ucsFlag, int32_t minSeverity,
                           std::string& text, std::string& errorText);
bool CiscoTemperatureCheck(const TSnmpToolRec& target, TCiscoTempArray& sensors, std::string& errorText);
// The fans that are neither normal nor absent, "name: state" joined by ", "; empty when
// every fan is fine.
bool CiscoFanCheck(const TSnmpToolRec& target, std::string& text, std::string& errorText);
bool CiscoVoltageCheck(const TSnmpToolRec& target, TCiscoTempArray& sensors, std::string& errorText);

}  // namespace jov
