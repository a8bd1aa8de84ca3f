// snmpsim data of the UPS tests: one community per scenario, written from the UPS-MIB and
// the four vendor groups (APC 318, CyberPower 3808, HP 232, Eaton 534).
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "support/snmprec.h"

namespace jovtest::ups {

inline const std::string kMib = "1.3.6.1.2.1.33.1.";
inline const std::string kApc = "1.3.6.1.4.1.318.1.1.1.";
inline const std::string kCyber = "1.3.6.1.4.1.3808.1.1.1.";
inline const std::string kHp = "1.3.6.1.4.1.232.165.3.";
inline const std::string kEaton = "1.3.6.1.4.1.534.1.";

// OID, snmprec tag, value. Integer 2, OctetString 4, OID 6, Gauge32 66.
using Row = jov::test_support::SnmprecRow;

// The rows in OID order behind the device's description.
inline std::string Snmprec(std::vector<Row> rows) {
    return "1.3.6.1.2.1.1.1.0|4|simulated UPS\n" + jov::test_support::SnmprecText(std::move(rows));
}

// UPS-MIB: battery status, seconds on battery, alarms present.
inline std::vector<Row> StdStatus(int status, int seconds, int alarms) {
    return {{kMib + "2.1.0", "2", std::to_string(status)},
            {kMib + "2.2.0", "2", std::to_string(seconds)},
            {kMib + "6.1.0", "66", std::to_string(alarms)}};
}

inline std::vector<Row> Column(const std::string& column, const std::string& tag,
                               const std::vector<std::string>& values) {
    std::vector<Row> rows;
    for (size_t i = 0; i < values.size(); ++i) rows.emplace_back(column + "." + std::to_string(i + 1), tag, values[i]);
    return rows;
}

inline std::vector<Row> operator+(std::vector<Row> a, const std::vector<Row>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every scenario by community.
inline std::map<std::string, std::string> Scenarios() {
    std::map<std::string, std::string> s;
    // Healthy standard unit. Column 30 of the input table lies beyond column 3 by text
    // prefix only; six loads average to 22.5 and need two bulk answers when the simulator
    // sends at most four values per answer (the first four alone give 20).
    s["ups_ok"] = Snmprec(StdStatus(2, 0, 0) + Column(kMib + "3.3.1.3", "2", {"229", "231", "230"}) +
                          Column(kMib + "3.3.1.30", "2", {"999"}) +
                          Column(kMib + "4.4.1.2", "2", {"230", "232", "231"}) +
                          Column(kMib + "4.4.1.5", "2", {"20", "20", "20", "20", "25", "30"}) +
                          std::vector<Row>{{kMib + "2.3.0", "2", "45"},
                                           {kMib + "2.4.0", "2", "100"},
                                           {kMib + "2.7.0", "2", "31"}});
    // Low battery, on battery for two minutes: the on-battery alarm is hidden, "Low
    // battery" shows once.
    s["ups_low"] = Snmprec(StdStatus(3, 120, 2) +
                           Column(kMib + "6.2.1.2", "6", {kMib + "6.3.3", kMib + "6.3.2"}));
    // Depleted, not on battery: the on-battery alarm shows, unknown alarms by their OID.
    s["ups_depleted"] = Snmprec(StdStatus(4, 0, 3) +
                                Column(kMib + "6.2.1.2", "6", {kMib + "6.3.25", kMib + "6.3.2", kMib + "6.3.123"}));
    // Two alarms counted, the one listed row empty.
    s["ups_nodesc"] = Snmprec(StdStatus(2, 0, 2) + Column(kMib + "6.2.1.2", "4", {""}));
    // Only a battery status of 1 (unknown) of the status objects; of the HP figures only the
    // first of each pair.
    s["ups_unknown"] = Snmprec({{kMib + "2.1.0", "2", "1"}, {kHp + "2.1.0", "2", "600"}, {kHp + "6.1.0", "2", "28"}});
    // A battery status outside the UPS-MIB's values; non-numeric charge.
    s["ups_odd"] = Snmprec(StdStatus(7, 0, 0) + std::vector<Row>{{kMib + "2.4.0", "4", "full"}});
    // No UPS objects at all.
    s["ups_none"] = Snmprec({});
    // The temperature answers with an error status (SNMPv1: noSuchName).
    s["ups_faulty"] = Snmprec(StdStatus(2, 0, 0) +
                              std::vector<Row>{{kMib + "2.7.0", "2:error", "op=get,status=authorizationError,value=30"}});
    // APC: vendor objects only, 300 s on battery (hundredths), 120 minutes left.
    s["ups_apc"] = Snmprec({{kApc + "2.1.1.0", "2", "2"},
                            {kApc + "2.1.2.0", "67", "30000"},
                            {kApc + "2.2.1.0", "66", "97"},
                            {kApc + "2.2.2.0", "66", "0"},
                            {kApc + "2.2.3.0", "67", "720000"},
                            {kApc + "3.2.2.0", "66", "234"},
                            {kApc + "3.2.3.0", "66", "228"},
                            {kApc + "4.1.4.0", "66", "27"},
                            {kApc + "4.2.1.0", "66", "230"},
                            {kApc + "4.2.3.0", "66", "41"}});
    // CyberPower: tenths of volts, battery to be replaced.
    s["ups_cyber"] = Snmprec({{kCyber + "2.1.1.0", "2", "2"},
                              {kCyber + "2.1.2.0", "67", "0"},
                              {kCyber + "2.2.1.0", "66", "100"},
                              {kCyber + "2.2.3.0", "66", "25"},
                              {kCyber + "2.2.4.0", "67", "360000"},
                              {kCyber + "2.2.5.0", "2", "2"},
                              {kCyber + "3.2.2.0", "66", "2315"},
                              {kCyber + "3.2.3.0", "66", "2290"},
                              {kCyber + "4.2.1.0", "66", "2305"},
                              {kCyber + "4.2.3.0", "66", "15"}});
    // HP: status from the UPS-MIB, figures from the HP group.
    s["ups_hp"] = Snmprec(StdStatus(2, 0, 0) + Column(kHp + "3.4.1.2", "2", {"230", "231", "232"}) +
                          Column(kHp + "4.4.1.2", "2", {"229"}) +
                          std::vector<Row>{{kHp + "2.1.0", "2", "3600"},
                                           {kHp + "2.4.0", "2", "90"},
                                           {kHp + "4.1.0", "2", "33"},
                                           {kHp + "6.1.0", "2", "30"},
                                           {kHp + "6.5.0", "2", "35"}});
    // Eaton: on battery for a minute, alarms only in the Eaton table (on battery, power
    // restored, internal failure); first temperature sensor absent (0).
    s["ups_eaton"] = Snmprec(StdStatus(2, 60, 0) +
                             Column(kEaton + "7.2.1.2", "6", {kEaton + "7.1.3", kEaton + "7.1.5", kEaton + "7.1.8"}) +
                             Column(kEaton + "3.4.1.2", "2", {"229", "231", "230"}) +
                             Column(kEaton + "4.4.1.2", "2", {"230", "231"}) +
                             std::vector<Row>{{kEaton + "2.1.0", "2", "1800"},
                                              {kEaton + "2.4.0", "2", "80"},
                                              {kEaton + "4.1.0", "2", "55"},
                                              {kEaton + "6.1.0", "2", "0"},
                                              {kEaton + "6.5.0", "2", "24"},
                                              {kEaton + "7.1.0", "2", "3"}});
    return s;
}

// A unit that answers each value 3 s late. snmpsim sleeps while it delays, so this one gets
// a simulator of its own.
inline std::map<std::string, std::string> SlowScenario() {
    std::vector<Row> rows;
    for (const auto& [oid, tag, value] : StdStatus(2, 0, 0)) rows.emplace_back(oid, tag + ":delay", "value=" + value + ",wait=3000");
    return {{"ups_slow", Snmprec(rows)}};
}

}  // namespace jovtest::ups
