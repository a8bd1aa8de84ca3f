/*
 * Reads figures from QNAP NAS boxes over SNMP; every check function catches any exception into
 * errorText and returns false. The scalar checks fetch one value as text and parse it, cutting off
 * units or decimals. The table checks walk one reading or status column through WalkColumn and
 * consume its rows one at a time with SplitTableRow. They look up a row's name in a sibling column
 * by the same index only when that row is chosen. The health check runs four walks in a fixed
 * order and folds their outcomes into one message and one error text.
 */
#include "snmp/devices/qnap_checks.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>

#include "base/text_utils.h"
#include "base/vocabulary.h"
#include "snmp/snmp_table.h"
#include "snmp/snmp_tools.h"
#include "snmp/devices/reply_readers.h"

namespace jov {
namespace {

const std::string kQnap = "1.3.6.1.4.1.24681.";
const std::string kCpuOid = kQnap + "1.2.1.0";
const std::string kTotalMemOid = kQnap + "1.2.2.0";
const std::string kFreeMemOid = kQnap + "1.2.3.0";
const std::string kTemperatureOid = kQnap + "1.2.5.0";
const std::string kTemperature2Oid = kQnap + "1.2.6.0";
const std::string kDiskNameCol = kQnap + "1.2.11.1.2";
const std::string kDiskTempCol = kQnap + "1.2.11.1.3";
const std::string kDiskStatusCol = kQnap + "1.2.11.1.7";
const std::string kFanNameCol = kQnap + "1.2.15.1.2";
const std::string kFanSpeedCol = kQnap + "1.2.15.1.3";
const std::string kVolumeNameCol = kQnap + "1.2.17.1.2";
const std::string kVolumeStatusCol = kQnap + "1.2.17.1.6";
const std::string kPowerStatusCol = kQnap + "1.4.1.1.1.1.3.2.1.4";
const std::string kPoolStatusCol = kQnap + "1.4.1.1.1.2.2.2.1.5";

// Passed to SnmpTableCheck as the row limit of every column walk in this file.
constexpr int32_t kQnapMaxRows = 512;
// Marks a missing or unreadable reading. It also seeds the maxima, so any readable value above
// -255 replaces it.
constexpr int32_t kNoValue = -255;

// Rows of one column walk. Only the rows that differ from `leaveOut` remain (all rows when
// it is empty); `anyRow` tells whether the column had rows at all.
struct TColumnRows {
    std::string Rows;
    int32_t Count = 0;
    bool AnyRow = false;
};

// The trailing dot keeps the walk inside its column: "...1.1." never matches "...1.10".
bool WalkColumn(const TSnmpToolRec& target, const std::string& column, const std::string& leaveOut,
                int32_t bulkSize, TColumnRows& out, std::string& errorText) {
    std::string found, all, selected, flags, types;
    double mn = 0, mx = 0, avg = 0, total = 0;
    // A non-empty leaveOut is passed with mode 2 as the selection text; with no leaveOut, mode -1
    // is passed and the unselected rows are used instead.
    const bool ok = SnmpTableCheck(target, column + ".", kQnapMaxRows, leaveOut.empty() ? -1 : 2, leaveOut, found, mn,
                                   mx, avg, total, out.Count, all, selected, flags, types, errorText, bulkSize);
    out.Rows = leaveOut.empty() ? all : selected;
    // AnyRow looks at all rows, so a column whose rows all equal leaveOut still counts as present;
    // QnapHealthCheck depends on this.
    out.AnyRow = !all.empty();
    // A walk that fails says why; the engine's own texts are never empty, but a failure
    // must not travel without a reason.
    if (!ok && errorText.empty()) errorText = "Cannot walk " + column;
    return ok;
}

// Ties go to the even neighbour, whatever rounding mode the thread runs in.
double RoundHalfEvenDouble(double v) {
    const double floorV = std::floor(v);
    const double diff = v - floorV;
    if (diff < 0.5) return floorV;
    if (diff > 0.5) return floorV + 1;
    // Examples: 2.5 floors to 2, which is even, so the result stays 2; 3.5 becomes 4; -2.5 floors
    // to -3, whose fmod is -1, so the result is -2. NaN fails both comparisons and comes out as
    // NaN.
    return std::fmod(floorV, 2.0) == 0 ? floorV : floorV + 1;
}

// A rounded figure in the range of T; false when out of range.
template <typename T>
bool RoundToInt(double v, T& out) {
    // For int32 this accepts -2147483648 up to, but not including, 2147483648. NaN fails the
    // comparison below and is rejected.
    const double r = RoundHalfEvenDouble(v);
    // 2^63 is not representable as int64, so compare against the power of two itself.
    if (!(r >= static_cast<double>(std::numeric_limits<T>::min()) &&
          r < -static_cast<double>(std::numeric_limits<T>::min())))
        return false;
    out = static_cast<T>(r);
    return true;
}

// Returns the text before the first c, or the whole text when c is absent: CutAt("42 C", ' ')
// gives "42".
std::string CutAt(const std::string& text, char c) {
    const size_t at = text.find(c);
    return at == std::string::npos ? text : text.substr(0, at);
}

std::string NotANumber(const std::string& text) { return "\"" + text + "\" not a number"; }

// The first blank-separated word of a row value as an integer; kNoValue when it is none.
int32_t FirstWordInt(const std::string& value) {
    // Example: "38 C" gives 38. A first word that is no integer gives kNoValue, which every
    // maximum search then ignores.
    int32_t v = 0;
    return TryStrToInt32(CutAt(value, ' '), v) ? v : kNoValue;
}

bool ReadMemoryValue(const TSnmpToolRec& target, const std::string& oid, int64_t& amount, std::string& errorText) {
    std::string text;
    if (!SnmpGetValue(target, oid, text, errorText)) return false;
    double v = 0;
    // Either failing step, parsing the value with its unit or fitting the rounded number into
    // int64, reports the raw text as not a number.
    if (!ParseValueWithUnit(text, v, false) || !RoundToInt(v, amount)) {
        errorText = NotANumber(text);
        return false;
    }
    return true;
}

bool ReadTemperature(const TSnmpToolRec& target, const std::string& oid, bool lineBreakIsEmpty,
                     int32_t& temperature, std::string& errorText) {
    std::string text;
    if (!SnmpGetValue(target, oid, text, errorText)) return false;
    // Only the first word is parsed, so "41.5 C" becomes 41.5, which then rounds half to even to
    // 42.
    text = CutAt(text, ' ');
    // Boxes without the sensor answer a bare line break.
    if (lineBreakIsEmpty && text == "%0A") {
        errorText = "no data";
        return false;
    }
    double v = 0;
    if (!TryStrToFloat(text, v) || !RoundToInt(v, temperature)) {
        errorText = NotANumber(text);
        return false;
    }
    return true;
}

void ReplaceIfNoSuchObject(std::string& errorText, const char* replacement) {
    // Swaps an engine "No such object" error, which the device gives when it lacks the column, for
    // the short text of the check.
    if (errorText.find("No such object") != std::string::npos) errorText = replacement;
}

}  // namespace

std::string QnapStatusValueText(const std::string& value) {
    if (value == "-1") return "Warning";
    if (value == "-2") return "Not ready";
    if (value == "-3") return "Error";
    return "Unknown";
}

bool QnapCpuCheck(const TSnmpToolRec& target, int32_t& load, std::string& errorText) {
    try {
        std::string text;
        if (!SnmpGetValue(target, kCpuOid, text, errorText)) return false;
        // "12.7 %" and "12,7 %" both count as 12.
        text = CutAt(CutAt(CutAt(text, ' '), '.'), ',');
        if (!TryStrToInt32(text, load)) {
            errorText = NotANumber(text);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

bool QnapMemoryCheck(const TSnmpToolRec& target, int64_t& total, int64_t& free, std::string& errorText) {
    try {
        // Free memory is read only after total succeeds. A failed total leaves free untouched, and
        // its error stands.
        return ReadMemoryValue(target, kTotalMemOid, total, errorText) &&
               ReadMemoryValue(target, kFreeMemOid, free, errorText);
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

bool QnapTemperatureCheck(const TSnmpToolRec& target, int32_t& temperature, std::string& errorText) {
    try {
        // Only this sensor treats a bare line break as missing. The second temperature reports
        // "%0A" as not a number.
        return ReadTemperature(target, kTemperatureOid, true, temperature, errorText);
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

bool QnapTemperature2Check(const TSnmpToolRec& target, int32_t& temperature, std::string& errorText) {
    try {
        return ReadTemperature(target, kTemperature2Oid, false, temperature, errorText);
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

bool QnapDiskTemperatureCheck(const TSnmpToolRec& target, int32_t bulkSize, int32_t& temperature,
                              std::string& diskName, std::string& errorText) {
    bool ok = false;
    // The reading starts at kNoValue so the first readable row wins. Ties keep the earlier row,
    // because the comparison is strict.
    temperature = kNoValue;
    diskName.clear();
    try {
        TColumnRows column;
        if (!WalkColumn(target, kDiskTempCol, "", bulkSize, column, errorText)) {
        } else if (column.Count == 0 || column.Rows.empty()) {
            errorText = "no temperature data";
        } else {
            std::string chosen;
            while (!column.Rows.empty()) {
                std::string index, value;
                // Each call removes the front row from column.Rows, so the loop ends once every
                // row is consumed.
                SplitTableRow(column.Rows, index, value);
                const int32_t v = FirstWordInt(value);
                if (v > temperature) {
                    temperature = v;
                    chosen = index;
                }
            }
            // No readable row, or -1 as the highest reading, counts as no valid data.
            if (chosen.empty() || temperature == kNoValue || temperature == -1) {
                errorText = "no valid temperature data";
            } else {
                // The name comes from a separate get on the name column at the chosen index. A
                // failed get leaves the name empty, and the check still succeeds.
                diskName = ColumnValueOr(target, kDiskNameCol, chosen, "");
                ok = true;
            }
        }
    } catch (const std::exception& e) {
        errorText = e.what();
        ok = false;
    }
    if (!ok) ReplaceIfNoSuchObject(errorText, "no temperature data");
    return ok;
}

bool QnapFanCheck(const TSnmpToolRec& target, int32_t& lowestSpeed, int32_t& highestSpeed,
                  std::string& slowestName, std::string& fastestName, std::string& errorText) {
    bool ok = false;
    // Both extremes start at kNoValue, and negative speeds are skipped, so the first valid row
    // always sets both.
    lowestSpeed = highestSpeed = kNoValue;
    slowestName.clear();
    fastestName.clear();
    try {
        TColumnRows column;
        if (!WalkColumn(target, kFanSpeedCol, "", 4, column, errorText)) {
        } else if (column.Count == 0 || column.Rows.empty()) {
            errorText = "no data";
        } else {
            std::string lowIndex, highIndex;
            while (!column.Rows.empty()) {
                std::string index, value;
                SplitTableRow(column.Rows, index, value);
                const int32_t speed = FirstWordInt(value);
                if (speed < 0) continue;  // absent fans and unreadable values
                if (speed > highestSpeed) {
                    highestSpeed = speed;
                    highIndex = index;
                }
                // lowIndex stays empty until the first valid row. That condition forces the row
                // in, since lowestSpeed starts at -255, below every speed.
                if (speed < lowestSpeed || lowIndex.empty()) {
                    lowestSpeed = speed;
                    lowIndex = index;
                }
            }
            if (highIndex.empty() || highestSpeed == kNoValue) {
                errorText = "no valid fan speed data";
            } else {
                fastestName = ColumnValueOr(target, kFanNameCol, highIndex, "");
                // When one row holds both extremes, the name is fetched only once. This happens
                // with a single fan, or with equal speeds, where the first row wins both.
                slowestName = lowIndex != highIndex ? ColumnValueOr(target, kFanNameCol, lowIndex, "") : fastestName;
                ok = true;
            }
        }
    } catch (const std::exception& e) {
        errorText = e.what();
        ok = false;
    }
    if (!ok) ReplaceIfNoSuchObject(errorText, "no fans data");
    return ok;
}

bool QnapHealthCheck(const TSnmpToolRec& target, int32_t volumeMode, int32_t& volumeWalkMs,
                     std::string& message, std::string& errorText) {
    message.clear();
    errorText.clear();
    // volumeWalkMs stays -1 unless the volume walk succeeds.
    volumeWalkMs = -1;
    try {
        // walkError collects the engine texts of all four walks but is never reported. errorText
        // is built from the disk and volume outcomes alone.
        std::string walkError;
        TColumnRows power;
        // A failed power walk adds nothing and does not fail the check. A positive count from the
        // walk filtered on "0" adds a single line, however many rows it covers.
        if (WalkColumn(target, kPowerStatusCol, "0", 1, power, walkError) && power.Count > 0)
            message += "\r\nPower supply failure";

        TColumnRows disks;
        // The walk leaves out rows equal to "GOOD". Of the rest, the loop skips empty values,
        // values starting with '-' and "normal" in any ASCII case. Each other row names its disk,
        // falling back to the index.
        bool disksOk = WalkColumn(target, kDiskStatusCol, "GOOD", 8, disks, walkError);
        while (disksOk && !disks.Rows.empty()) {
            std::string index, value;
            SplitTableRow(disks.Rows, index, value);
            if (value.empty() || value[0] == '-' || SameTextAscii(value, "normal")) continue;
            message += "\r\nDisk " + ColumnValueOr(target, kDiskNameCol, index, index) + " status " + value;
        }

        // The clock brackets the volume walk alone.
        const auto start = std::chrono::steady_clock::now();
        TColumnRows volumes;
        bool volumesOk = WalkColumn(target, kVolumeStatusCol, "Ready", 4, volumes, walkError);
        if (volumesOk) {
            const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
            // Elapsed milliseconds are rounded half to even. A figure beyond int32 is clamped to
            // its maximum.
            if (!RoundToInt(elapsed.count(), volumeWalkMs)) volumeWalkMs = std::numeric_limits<int32_t>::max();
        }
        while (volumesOk && !volumes.Rows.empty()) {
            std::string index, value;
            SplitTableRow(volumes.Rows, index, value);
            if (value.empty() || value[0] == '-') continue;
            // Uninitialized volumes are reported only when volumeMode is 1.
            if (volumeMode != 1 && SameTextAscii(value, "uninitialized")) continue;
            message += "\r\nVolume " + ColumnValueOr(target, kVolumeNameCol, index, index) + " status " + value;
        }

        TColumnRows pools;
        // A failed pool walk is ignored, as the power walk is. Each remaining non-empty row
        // becomes a line with its raw index and a status text.
        if (WalkColumn(target, kPoolStatusCol, "0", 4, pools, walkError)) {
            while (!pools.Rows.empty()) {
                std::string index, value;
                SplitTableRow(pools.Rows, index, value);
                if (!value.empty()) message += "\r\nPool #" + index + " status " + QnapStatusValueText(value);
            }
        }

        // A device that shows neither disks nor volumes has no QNAP storage tree to judge:
        // calling it healthy would hide a wrong target or a missing MIB.
        if (disksOk && volumesOk && !disks.AnyRow && !volumes.AnyRow) disksOk = volumesOk = false;

        message = Trim(message);
        if (!disksOk && !volumesOk)
            errorText = "Cannot retrieve disk and volume status";
        else if (!disksOk)
            errorText = "Cannot get disk status";
        else if (!volumesOk)
            errorText = "Cannot get volume status";
        // Found problems count as a result even when a walk failed, and the failure text is then
        // appended to the message. False means a disk or volume walk failed and nothing was found.
        // Example: the disk walk fails, volumes are fine and no entries exist, so the check
        // returns false with "Cannot get disk status".
        const bool ok = !message.empty() || (disksOk && volumesOk);
        if (!errorText.empty() && !message.empty()) message += "\r\n" + errorText;
        return ok;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

}  // namespace jov
