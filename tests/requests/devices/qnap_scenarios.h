// QNAP boxes as snmpsim data (one community each), shared by the handler test and the
// end-to-end test. Values are the texts a QNAP agent sends ("12.7 %", "36 C/96 F",
// "1200 RPM", "GOOD", "Ready"); power supply and pool states are integers.
//
// | community  | what the box shows                                                       |
// |------------|--------------------------------------------------------------------------|
// | q_ok       | healthy; CPU 12.7 %; 3.8 GB / 1.5 GB; 48 C, 40.5 C; disks 36, 41, 41 C;  |
// |            | fans 1200, 0, 1500 RPM; stray sibling columns ...1.30 and ...1.60 right  |
// |            | after the fan speed and volume status columns                            |
// | q_bad      | a failed power supply, disks and volumes in every state (named, unnamed, |
// |            | empty slot "--", "Normal", empty value, uninitialized), pools -1 -2 -3 7;|
// |            | CPU "n/a", memory "lots", temperatures a bare line break; disk           |
// |            | temperatures -1 C and n/a only; fans n/a, 900 RPM, -1 RPM                |
// | q_lim      | CPU "0.5", 8 TB / "2.5" (half to even), -40.5 C, 41.5 C; two fans tied at|
// |            | 1500 RPM and one unnamed; no disk and no volume rows                     |
// | q_big      | CPU "2147483648 %", memory "9223372036854775807" (beyond their types)    |
// | q_diskfail | the first disk status row answers noSuchObject (v2c) / genError (v1)     |
// | q_volfail  | the same on the volume status column, with a failed power supply        |
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "support/snmprec.h"

namespace jov::qnap_test {

using test_support::SnmprecText;
using Row = test_support::SnmprecRow;  // OID, snmprec tag, value

const std::string kQ = "1.3.6.1.4.1.24681.";

// An octet string that is only a line break.
inline Row LineBreak(const std::string& oid) { return {oid, "4x", "0a"}; }
// A row whose read fails: noSuchObject for SNMPv2c, genError for SNMPv1.
inline Row Failing(const std::string& oid) { return {oid, "4:error", "status=noSuchObject"}; }

inline std::vector<Row> Scalars(const std::string& cpu, const std::string& total, const std::string& free,
                                const std::string& temp, const std::string& temp2) {
    std::vector<Row> rows = {{kQ + "1.2.1.0", "4", cpu}, {kQ + "1.2.2.0", "4", total}, {kQ + "1.2.3.0", "4", free}};
    rows.push_back(temp == "\n" ? LineBreak(kQ + "1.2.5.0") : Row{kQ + "1.2.5.0", "4", temp});
    rows.push_back(temp2 == "\n" ? LineBreak(kQ + "1.2.6.0") : Row{kQ + "1.2.6.0", "4", temp2});
    return rows;
}

// One table column: index -> value.
inline std::vector<Row> Column(const std::string& column, const std::string& tag,
                               const std::vector<std::pair<int, std::string>>& cells) {
    std::vector<Row> rows;
    for (const auto& [index, value] : cells) rows.push_back({kQ + column + "." + std::to_string(index), tag, value});
    return rows;
}

inline std::vector<Row> Join(std::initializer_list<std::vector<Row>> parts) {
    std::vector<Row> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

const std::string kDiskName = "1.2.11.1.2", kDiskTemp = "1.2.11.1.3", kDiskStatus = "1.2.11.1.7",
                  kFanName = "1.2.15.1.2", kFanSpeed = "1.2.15.1.3", kVolName = "1.2.17.1.2",
                  kVolStatus = "1.2.17.1.6", kPower = "1.4.1.1.1.1.3.2.1.4", kPool = "1.4.1.1.1.2.2.2.1.5";

inline std::map<std::string, std::string> Boxes() {
    const auto healthyDisks = Join({Column(kDiskName, "4", {{1, "HDD1"}, {2, "HDD2"}}),
                                    Column(kDiskStatus, "4", {{1, "GOOD"}, {2, "GOOD"}})});
    const auto readyVolumes =
        Join({Column(kVolName, "4", {{1, "DataVol1"}}), Column(kVolStatus, "4", {{1, "Ready"}})});
    return {
        {"q_ok",
         SnmprecText(Join({Scalars("12.7 %", "3.8 GB", "1.5 GB", "48 C/118 F", "40.5 C/104.9 F"),
                       Column(kDiskName, "4", {{1, "HDD1"}, {2, "HDD2"}, {3, "HDD3"}}),
                       Column(kDiskTemp, "4", {{1, "36 C/96 F"}, {2, "41 C/105 F"}, {3, "41 C/105 F"}}),
                       Column(kDiskStatus, "4", {{1, "GOOD"}, {2, "GOOD"}, {3, "GOOD"}}),
                       Column(kFanName, "4", {{1, "System FAN 1"}, {2, "System FAN 2"}, {3, "System FAN 3"}}),
                       Column(kFanSpeed, "4", {{1, "1200 RPM"}, {2, "0 RPM"}, {3, "1500 RPM"}}),
                       Column("1.2.15.1.30", "4", {{1, "9999 RPM"}}),
                       Column(kVolName, "4", {{1, "DataVol1"}, {2, "DataVol2"}}),
                       Column(kVolStatus, "4", {{1, "Ready"}, {2, "Ready"}}),
                       Column("1.2.17.1.60", "4", {{1, "Broken"}}),
                       Column(kPower, "2", {{1, "0"}, {2, "0"}}), Column(kPool, "2", {{1, "0"}})}))},
        {"q_bad",
         SnmprecText(Join({Scalars("n/a", "lots", "1 GB", "\n", "\n"),
                       Column(kDiskName, "4", {{1, "HDD1"}, {2, "HDD2"}, {3, "HDD3"}, {4, "HDD4"}, {6, "HDD6"}}),
                       Column(kDiskTemp, "4", {{1, "-1 C/30 F"}, {2, "n/a"}}),
                       Column(kDiskStatus, "4",
                              {{1, "GOOD"}, {2, "Warning"}, {3, "--"}, {4, "Normal"}, {5, "Abnormal"}, {6, ""}}),
                       Column(kFanName, "4", {{1, "FAN 1"}, {2, "FAN 2"}, {3, "FAN 3"}}),
                       Column(kFanSpeed, "4", {{1, "n/a"}, {2, "900 RPM"}, {3, "-1 RPM"}}),
                       Column(kVolName, "4", {{1, "DataVol1"}, {2, "DataVol2"}, {3, "Vol3"}, {4, "Vol4"}}),
                       Column(kVolStatus, "4",
                              {{1, "Ready"}, {2, "Unmounted"}, {3, "Uninitialized"}, {4, "-"}, {5, "Rebuilding"}}),
                       Column(kPower, "2", {{1, "0"}, {2, "1"}}),
                       Column(kPool, "2", {{1, "-1"}, {2, "0"}, {3, "-3"}, {4, "7"}, {5, "-2"}})}))},
        {"q_lim", SnmprecText(Join({Scalars("0.5", "8 TB", "2.5", "-40.5 C", "41.5"),
                                Column(kFanName, "4", {{1, "FAN A"}, {2, "FAN B"}}),
                                Column(kFanSpeed, "4", {{1, "1500 RPM"}, {2, "1500 RPM"}, {3, "700 RPM"}})}))},
        {"q_big", SnmprecText(Scalars("2147483648 %", "9223372036854775807", "1", "1", "1"))},
        {"q_diskfail", SnmprecText(Join({Column(kDiskStatus, "4", {{2, "GOOD"}}), {Failing(kQ + kDiskStatus + ".1")},
                                     readyVolumes, Column(kPower, "2", {{1, "0"}})}))},
        // Eight volume names keep the disk walk's bulk answer short of the failing row.
        {"q_volfail", SnmprecText(Join({healthyDisks, Column(kVolStatus, "4", {{2, "Ready"}}),
                                    Column(kVolName, "4", {{1, "V1"}, {2, "V2"}, {3, "V3"}, {4, "V4"},
                                                           {5, "V5"}, {6, "V6"}, {7, "V7"}, {8, "V8"}}),
                                    {Failing(kQ + kVolStatus + ".1")}, Column(kPower, "2", {{1, "1"}})}))},
    };
}

}  // namespace jov::qnap_test
