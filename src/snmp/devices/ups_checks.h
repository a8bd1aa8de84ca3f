// Uninterruptible power supplies: battery state, time on battery and alarms, and the
// load, charge, voltage, temperature and run-time figures, read from the standard UPS-MIB
// (1.3.6.1.2.1.33) or from one of four vendor MIB families.
#pragma once

#include <cstdint>
#include <string>

#include "snmp/snmp_send.h"
#include "snmp/snmp_tool_rec.h"

namespace jov {

// The MIB family of a UPS test, as the request's kind line gives it.
enum TUpsKind : uint8_t {
    ukStandard = 0,    // UPS-MIB only
    ukApc = 1,         // enterprise 318
    ukCyberPower = 2,  // enterprise 3808
    ukHp = 3,          // enterprise 232
    ukEaton = 4,       // enterprise 534
};

// One GET of one OID on the sender; false with the sender's or the lookup's error text,
// or "Invalid number" for a value that is not an integer.
bool UpsGetInteger(TSNMPSend& sender, const std::string& oid, int32_t& value, std::string& errorText);

// The text of an alarm OID as a UPS agent lists it in its alarm table.
std::string UpsAlarmText(const std::string& alarmOid);

// Walks an alarm table's description column and appends the alarm texts to `message`
// (or replaces it when the agent counts alarms but lists none). `secondsOnBattery` above 0
// hides the on-battery alarm, which the time on battery already shows.
void UpsAlarmList(const TSnmpToolRec& target, const std::string& column, int32_t alarmCount,
                  int32_t secondsOnBattery, std::string& message);

// Battery status (1 unknown, 2 normal, 3 low, 4 depleted), seconds on battery (-1 when
// unknown) and a message of alarms and battery state. `kind` outside 0-4: "not implemented".
bool UpsStatusCheck(const TSnmpToolRec& target, int32_t kind, int32_t& secondsOnBattery,
                    int32_t& batteryStatus, std::string& message, std::string& errorText);

// Modes 1 load, 2 charge, 3 input voltage (minimum, maximum), 4 output voltage,
// 5 temperature, 6 remaining time (minutes, seconds on battery).
bool UpsMetricCheck(const TSnmpToolRec& target, int32_t kind, int32_t mode, int32_t& value1,
                    int32_t& value2, std::string& errorText);

}  // namespace jov
