// Simulated BIG-IP and NetScaler devices for snmpsim, one community per scenario, shared by
// the handler tests and the end-to-end tests of the load-balancer requests.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "support/snmp_peers.h"
#include "support/snmprec.h"

namespace jov::lb_test {

using test_support::SnmprecText;
// OID, snmprec tag ("2", "4", "66", "67", "70", "68x", "70:numeric", ...), value.
using Row = test_support::SnmprecRow;

inline std::vector<Row> Join(std::vector<std::vector<Row>> parts) {
    std::vector<Row> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The communities where an answer never comes (the whole device, or f5_fanerr's fan column):
// a short time limit keeps them cheap, and a live answer held off by a loaded machine would
// only give the same reply.
inline bool SilentCommunity(const std::string& community) {
    return community == "unserved" || community == "f5_fanerr";
}

// The 12 target lines of a request: v1 is version 0, v2c version 1.
inline std::string TargetLines(uint16_t port, const std::string& community, int version = 1) {
    const int timeLimit = SilentCommunity(community) ? 1000 : test_support::kSnmpPeerTimeLimitMs;
    return "127.0.0.1\n" + std::to_string(port) + "\n" + std::to_string(timeLimit) + "\n1\n" +
           std::to_string(version) + "\n" + community + "\n0\n\n0\n\n\n0\n";
}

const std::string kUpTime = "1.3.6.1.2.1.1.3.0";
const std::string kEngineTime = "1.3.6.1.6.3.10.2.1.3.0";
const std::string kF5 = "1.3.6.1.4.1.3375.2.1.";
const std::string kNs = "1.3.6.1.4.1.5951.4.1.1.";

// ---- BIG-IP -----------------------------------------------------------------------------

// The statistics objects: every suffix of the metric table, a distinct value each.
inline std::vector<Row> F5Stats() {
    const std::map<std::string, std::string> values = {
        {"1.2.0", "1000"},  {"1.3.0", "3000"},  {"1.4.0", "2000"},  {"1.5.0", "5000"},  {"1.7.0", "70"},
        {"1.8.0", "80"},    {"1.9.0", "900"},   {"1.10.0", "10000"}, {"1.11.0", "1100"}, {"1.12.0", "12000"},
        {"1.14.0", "140"},  {"1.15.0", "150"},  {"1.21.0", "21"},   {"1.28.0", "28"},   {"1.46.0", "46"},
        {"4.3.0", "90"},    {"4.4.0", "44"},    {"4.5.0", "45"},    {"4.6.0", "46"},    {"4.7.0", "100"},
        {"9.2.0", "92"},    {"9.6.0", "10"},    {"9.9.0", "20"},    {"9.27.0", "5"},    {"9.29.0", "7"},
        {"10.2.0", "102"},  {"10.6.0", "30"},   {"10.9.0", "40"},   {"22.2.0", "222"},  {"22.3.0", "223"},
        {"23.2.0", "232"},  {"23.3.0", "233"},  {"23.4.0", "234"},  {"24.2.0", "242"},  {"26.2.0", "262"},
        {"26.3.0", "263"}};
    std::vector<Row> rows;
    for (const auto& [suffix, value] : values) rows.push_back({kF5 + "1.2." + suffix, "70", value});
    // CPU windows, memory kinds (kilobytes).
    for (const auto& [suffix, value] : std::map<std::string, std::string>{
             {"20.13.0", "11"}, {"20.21.0", "21"}, {"20.29.0", "29"}, {"20.37.0", "37"},
             {"20.42.0", "4194304"}, {"20.43.0", "1048576"}, {"1.143.0", "2048"}, {"1.144.0", "1024"},
             {"20.48.0", "1000"}, {"20.49.0", "250"}, {"20.50.0", "300"}, {"20.51.0", "0"}})
        rows.push_back({kF5 + "1.2." + suffix, "66", value});
    rows.push_back({kUpTime, "67", "123456"});
    rows.push_back({kEngineTime, "2", "5000"});
    return rows;
}

inline std::vector<Row> F5Column(const std::string& column, const std::vector<std::pair<int, std::string>>& cells,
                                 const std::string& tag = "2") {
    std::vector<Row> rows;
    for (const auto& [index, value] : cells) rows.push_back({kF5 + column + "." + std::to_string(index), tag, value});
    return rows;
}

// Failover and sync colours; an empty summary is left out of the device.
inline std::vector<Row> F5States(int failover, const std::string& failoverSummary, int sync,
                                 const std::string& syncSummary) {
    std::vector<Row> rows = {{kF5 + "14.3.3.0", "2", std::to_string(failover)},
                             {kF5 + "14.1.3.0", "2", std::to_string(sync)}};
    if (!failoverSummary.empty()) rows.push_back({kF5 + "14.3.4.0", "4", failoverSummary});
    if (!syncSummary.empty()) rows.push_back({kF5 + "14.1.4.0", "4", syncSummary});
    return rows;
}

// | community  | device                                                                   |
// |------------|--------------------------------------------------------------------------|
// | f5_ok      | healthy; statistics; a failed unit at ...1.20 just past the power column |
// | f5_bad     | failed supplies 1, 2, fan 3, disks 2 (HD1), 5 (no name), 7 (HD7, 9);     |
// |            | failover and sync yellow; chassis below zero, CPU at 0                  |
// | f5_colors  | failover blue, sync gray, neither summary readable                       |
// | f5_red     | failover RED with its summary                                            |
// | f5_fanerr  | healthy, but the fan column never answers                                |
// | f5_nopower | no power supply column                                                   |
// | f5_limits  | engine time 2^31-1, uptime 2^32-1, a counter and memory at 2^63-1, a text |
// |            | as a counter                                                             |
// | f5_grow    | uptime, engine time and connection counters that grow                    |
inline std::map<std::string, std::string> BigIPScenarios() {
    const auto powerOk = F5Column("3.2.2.2.1.2", {{1, "1"}, {2, "1"}});
    const auto fansOk = F5Column("3.2.1.2.1.2", {{1, "1"}, {2, "1"}, {3, "2"}});
    const auto temps = Join({F5Column("3.2.3.2.1.2", {{1, "40"}, {2, "45"}}), F5Column("3.6.2.1.2", {{1, "55"}, {2, "61"}}),
                             F5Column("3.2.4.2.1.2", {{1, "38"}})});
    std::map<std::string, std::string> s;
    s["f5_ok"] = SnmprecText(Join({F5Stats(), powerOk, F5Column("3.2.2.2.1.20", {{1, "0"}}), fansOk, temps,
                               F5Column("7.7.2.1.5", {{1, "1"}, {2, "2"}}), F5Column("7.7.2.1.2", {{1, "HD0"}, {2, "HD1"}}, "4"),
                               F5States(0, "Active", 0, "In Sync")}));
    s["f5_bad"] = SnmprecText(Join({F5Column("3.2.2.2.1.2", {{1, "0"}, {2, "0"}, {3, "1"}}),
                                F5Column("3.2.1.2.1.2", {{1, "1"}, {3, "0"}}),
                                F5Column("7.7.2.1.5", {{1, "1"}, {2, "4"}, {5, "3"}, {7, "9"}}),
                                F5Column("7.7.2.1.2", {{1, "HD0"}, {2, "HD1"}, {7, "HD7"}}, "4"),
                                F5Column("3.2.3.2.1.2", {{1, "-12"}, {2, "-5"}}), F5Column("3.6.2.1.2", {{1, "0"}}),
                                F5States(1, "Standby", 1, "Changes pending")}));
    s["f5_colors"] = SnmprecText(Join({powerOk, fansOk, F5States(3, "", 4, "")}));
    s["f5_red"] = SnmprecText(Join({powerOk, fansOk, F5States(2, "Offline", 0, "")}));
    s["f5_fanerr"] = SnmprecText(Join({powerOk, {{kF5 + "3.2.1.2.1.2.1", "2:delay", "value=1,wait=100000"}},
                                   F5States(0, "", 0, "")}));
    s["f5_nopower"] = SnmprecText(Join({fansOk, F5States(0, "", 0, "")}));
    s["f5_limits"] = SnmprecText({{kUpTime, "67", "4294967295"}, {kEngineTime, "2", "2147483647"},
                              {kF5 + "1.2.1.8.0", "70", "9223372036854775807"}, {kF5 + "1.2.1.15.0", "70", "0"},
                              {kF5 + "1.2.9.2.0", "4", "many"}, {kF5 + "1.2.20.42.0", "70", "9223372036854775807"},
                              {kF5 + "1.2.20.43.0", "66", "0"}});
    s["f5_grow"] = SnmprecText({{kUpTime, "67:numeric", "initial=100000,rate=100"},
                            {kEngineTime, "2:numeric", "initial=1000,rate=1"},
                            {kF5 + "1.2.1.8.0", "70:numeric", "initial=1000,rate=1000000"},
                            {kF5 + "1.2.1.15.0", "70:numeric", "initial=500,rate=1000000"}});
    return s;
}

// ---- NetScaler --------------------------------------------------------------------------

inline std::vector<Row> NsSensors(const std::vector<std::pair<std::string, std::string>>& sensors,
                                  const std::string& valueTag = "2") {
    std::vector<Row> rows;
    for (size_t i = 0; i < sensors.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        rows.push_back({kNs + "41.7.1.1." + n, "4", sensors[i].first});
        rows.push_back({kNs + "41.7.1.2." + n, valueTag, sensors[i].second});
    }
    return rows;
}

inline std::vector<Row> NsStats() {
    std::vector<Row> rows;
    for (const auto& [suffix, value] : std::map<std::string, std::string>{
             {"46.2.0", "462"},    {"46.1.0", "461"},    {"47.296.0", "47296"}, {"46.19.0", "4619"},
             {"46.17.0", "4617"},  {"47.204.0", "47204"}, {"47.210.0", "47210"}, {"47.211.0", "47211"},
             {"47.327.0", "47327"}, {"43.30.0", "4330"},  {"43.29.0", "4329"},  {"48.67.0", "4867"},
             {"48.61.0", "4861"},  {"50.6.0", "506"},    {"49.47.0", "4947"},  {"49.2.0", "492"},
             {"53.1.1.0", "5311"}})
        rows.push_back({kNs + suffix, "70", value});
    rows.push_back({kNs + "41.1.0", "66", "23"});
    rows.push_back({kNs + "41.4.0", "66", "8192"});
    rows.push_back({kNs + "41.2.0", "66", "25"});
    // Up for more than 248 days: above the signed 32-bit range.
    rows.push_back({kUpTime, "67", "3000000000"});
    return rows;
}

// | community    | device                                                                 |
// |--------------|------------------------------------------------------------------------|
// | ns_ok        | statistics, uptime 3000000000, packet engine 61; internal 41, CPU0 52,  |
// |              | CPU1 57, auxiliary 33 and a fan sensor                                 |
// | ns_internal  | only an internal sensor; no packet engine chip (4294967295)            |
// | ns_fans      | sensors, none of them a temperature                                    |
// | ns_names     | ten sensor names at the end of the device, no values                   |
// | ns_badtemp   | a CPU temperature that is not a number                                 |
// | ns_grow      | uptime and connection counters that grow                               |
inline std::map<std::string, std::string> NetScalerScenarios() {
    std::map<std::string, std::string> s;
    s["ns_ok"] = SnmprecText(Join({NsStats(), NsSensors({{"InternalTemperature", "41"},
                                                     {"CPU0Temperature", "52"},
                                                     {"CPU1Temperature", "57"},
                                                     {"AuxiliaryTemperature", "33"},
                                                     {"Fan0Speed", "5000"}}),
                               {{kNs + "47.365.0", "66", "61"}}}));
    s["ns_internal"] = SnmprecText(Join({NsSensors({{"InternalTemperature", "40"}}),
                                     {{kNs + "47.365.0", "66", "4294967295"}, {kNs + "41.4.0", "66", "0"}}}));
    s["ns_fans"] = SnmprecText(NsSensors({{"Fan0Speed", "5000"}, {"Fan1Speed", "5100"}}));
    {
        // More names than one bulk answer carries, the last of the device's objects.
        std::vector<Row> names;
        for (int i = 1; i <= 10; ++i)
            names.push_back({kNs + "41.7.1.1." + std::to_string(i), "4",
                             i == 10 ? "InternalTemperature" : "Fan" + std::to_string(i) + "Temperature"});
        s["ns_names"] = SnmprecText(names);
    }
    s["ns_badtemp"] = SnmprecText(NsSensors({{"CPU0Temperature", "hot"}}, "4"));
    s["ns_grow"] = SnmprecText({{kUpTime, "67:numeric", "initial=100000,rate=100"},
                            {kNs + "46.2.0", "70:numeric", "initial=1000,rate=1000000"},
                            {kNs + "46.1.0", "70:numeric", "initial=500,rate=1000000"}});
    return s;
}

}  // namespace jov::lb_test
