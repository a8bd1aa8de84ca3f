/*
 * Reads columns of two Juniper tables by SNMP walks and reduces them to result texts, counts or
 * percentages. Walk wraps SnmpTableCheck and keeps only the row texts, their count and the
 * column's lowest and highest values. ReadJuniperTable walks a value column, then the description
 * column of the same rows, and pairs line i of one with line i of the other. The status, fan and
 * temperature checks go through that pairing, while the memory and CPU checks use a single walk
 * and take its maximum. Each public check turns a thrown std::exception into errorText and false.
 */
#include "snmp/devices/juniper_checks.h"

#include <cmath>
#include <exception>

#include "base/text_utils.h"
#include "snmp/snmp_table.h"
#include "snmp/snmp_tools.h"
#include "snmp/devices/reply_readers.h"

namespace jov {
namespace {

// Column prefixes: a check appends a column number and Walk then adds the closing dot, so kOp +
// "16" walks the rows of that column only.
const std::string kOp = "1.3.6.1.4.1.2636.3.1.13.1.";
const std::string kSpu = "1.3.6.1.4.1.2636.3.39.1.12.1.1.1.";

// What the checks use from one walk: the row texts, how many rows there were, and the lowest and
// highest values, of which the memory and CPU checks read the highest.
struct TColumn {
    std::string rows;
    int32_t count = 0;
    double minValue = 0, maxValue = 0;
};

// A column walk that ends at the column's end (the trailing dot keeps column 1 from
// running on into 10-19: the table walk compares OID texts).
bool Walk(const TSnmpToolRec& target, const std::string& column, int32_t bulkSize, TColumn& out,
          std::string& errorText) {
    // Outputs of the table walk that these checks have no use for.
    std::string found, selected, flags, types;
    double avg = 0, total = 0;
    return SnmpTableCheck(target, column + ".", 300, -1, "", found, out.minValue, out.maxValue, avg,
                          total, out.count, out.rows, selected, flags, types, errorText, bulkSize);
}

// The integer in a row's value part, or -1 when it is not a number; the checks treat -1 as an
// unreadable state, shown as "state(-1)".
int64_t RowNumber(const std::string& line) {
    return SnmpTextToInt64Or(TableRowValue(line), -1);
}

// True when "fan" occurs as a whole word, case-insensitively, with letters, digits and '_' as word
// characters: "Fan Tray 0" and "PSU-fan" match, "Fans" and "fan_1" do not.
bool HasWordFan(const std::string& text) {
    const std::string lower = AsciiLower(text);
    auto isWordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    // The search resumes one past each hit, so "fanfare fan" is rejected at its first hit and
    // accepted at the second.
    for (size_t at = lower.find("fan"); at != std::string::npos; at = lower.find("fan", at + 1)) {
        const bool startOk = at == 0 || !isWordChar(lower[at - 1]);
        // A hit at the very end of the text has no following character to test.
        const bool endOk = at + 3 >= lower.size() || !isWordChar(lower[at + 3]);
        if (startOk && endOk) return true;
    }
    return false;
}

}  // namespace

// Names the component states 1 to 7; any other code, including the -1 of an unreadable row, is
// shown as "state(N)".
std::string JuniperStateText(int32_t value) {
    switch (value) {
        case 1: return "running";
        case 2: return "standby";
        case 3: return "ready";
        case 4: return "at full speed";
        case 5: return "reset";
        case 6: return "down";
        case 7: return "unknown";
        default: return "state(" + std::to_string(value) + ")";
    }
}

// Two walks: the value column with a bulk size of 10, then the description column with the value
// count as its bulk size.
bool ReadJuniperTable(const TSnmpToolRec& target, const std::string& valueColumn,
                      const std::string& descriptionColumn, const std::string& what,
                      std::vector<std::string>& values, std::vector<std::string>& descriptions,
                      std::string& errorText) {
    TColumn v, d;
    if (!Walk(target, valueColumn, 10, v, errorText)) return false;
    // An empty value column is an error named after what, e.g. "No fan status data".
    if (v.count == 0) {
        errorText = "No " + what;
        return false;
    }
    // values is filled before the second walk, so it is already overwritten when that walk fails.
    values = TableRowLines(v.rows);
    if (!Walk(target, descriptionColumn, v.count, d, errorText)) return false;
    // Line i must describe the same component as value line i, so differing row counts are
    // rejected rather than paired.
    if (static_cast<int32_t>(values.size()) != d.count) {
        errorText = "Inconsistent data";
        return false;
    }
    descriptions = TableRowLines(d.rows);
    return true;
}

bool JuniperStatusCheck(const TSnmpToolRec& target, std::string& text, std::string& errorText) {
    text.clear();
    errorText.clear();
    try {
        std::vector<std::string> values, names;
        if (!ReadJuniperTable(target, kOp + "16", kOp + "5", "status data", values, names, errorText))
            return false;
        for (size_t i = 0; i < values.size(); ++i) {
            const int64_t state = RowNumber(values[i]);
            // States 1 to 4 count as healthy; reset, down, unknown, any other code and unreadable
            // rows each add a "name: state" line.
            if (state < 1 || state > 4)
                text += TableRowValue(names[i]) + ": " + JuniperStateText(static_cast<int32_t>(state)) + "\r\n";
        }
        // Two SPU column pairs, current and maximum sessions, each reported under its own label.
        for (const auto& [current, maximum, label] :
             {std::tuple{"6", "7", "High # of flow sessions: "}, std::tuple{"8", "9", "High # of CP sessions: "}}) {
            std::vector<std::string> cur, max;
            // A pair that cannot be read is skipped and the check still returns true, with that
            // pair's message left in errorText.
            if (!ReadJuniperTable(target, kSpu + current, kSpu + maximum, "SPUMonitoring data", cur, max,
                                  errorText))
                continue;
            for (size_t i = 0; i < cur.size(); ++i) {
                const int64_t c = RowNumber(cur[i]);
                const int64_t m = RowNumber(max[i]);
                // A row is reported above 85% of its maximum: 900 of 1000 gives 0.9 and adds "High
                // # of flow sessions: 900"; a maximum of 0 or an unreadable -1 skips the row
                // before the division.
                if (m > 0 && static_cast<double>(c) / static_cast<double>(m) > 0.85)
                    text += label + std::to_string(c) + "\r\n";
            }
        }
        text = Trim(text);
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

bool JuniperFanCheck(const TSnmpToolRec& target, int32_t& fanCount, int32_t& fullSpeedCount,
                     int32_t& failedCount, std::string& text, std::string& errorText) {
    fanCount = fullSpeedCount = failedCount = 0;
    text.clear();
    try {
        std::vector<std::string> values, names;
        if (!ReadJuniperTable(target, kOp + "16", kOp + "5", "fan status data", values, names, errorText))
            return false;
        for (size_t i = 0; i < values.size(); ++i) {
            const std::string name = TableRowValue(names[i]);
            // Only rows whose description holds the word "fan" are counted; other components in
            // the same table are passed over.
            if (!HasWordFan(name)) continue;
            ++fanCount;
            const int64_t state = RowNumber(values[i]);
            // Failed covers unreadable rows, reset, down, unknown and any code above 7 or at most
            // 0; full speed (4) is counted apart and is not a failure.
            if (state <= 0 || state >= 5) ++failedCount;
            if (state == 4) ++fullSpeedCount;
            // Lines are written for full speed, every state above it and unreadable rows, so a
            // state of 0 or below -1 is counted as failed without a line.
            if (state == -1 || state >= 4)
                text += name + ": " + JuniperStateText(static_cast<int32_t>(state)) + "\r\n";
        }
        text = Trim(text);
        // A table without any fan row is an error even though both walks succeeded.
        if (fanCount == 0) {
            errorText = "No fans";
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

bool JuniperTemperatureCheck(const TSnmpToolRec& target, const std::string& filter,
                             int32_t& maxTemperature, std::string& description,
                             std::string& errorText) {
    maxTemperature = 0;
    description.clear();
    try {
        // The filter is a case-insensitive substring; empty means every sensor.
        const std::string lowerFilter = AsciiLower(filter);
        std::vector<std::string> values, names;
        if (!ReadJuniperTable(target, kOp + "7", kOp + "5", "temperature data", values, names, errorText))
            return false;
        for (size_t i = 0; i < values.size(); ++i) {
            const std::string name = TableRowValue(names[i]);
            // The filter is tested against the whole row line, while the name kept is only its
            // value part.
            if (!lowerFilter.empty() && AsciiLower(names[i]).find(lowerFilter) == std::string::npos) continue;
            const int64_t t = RowNumber(values[i]);
            // Strict comparison: of equal readings the first keeps the description, and readings
            // of 0 or below never count since the maximum starts at 0.
            if (t > maxTemperature) {
                maxTemperature = static_cast<int32_t>(t);
                description = name;
            }
        }
        // No reading above 0 is an error: "no match" when a filter was given, otherwise "No
        // temperature sensors".
        if (maxTemperature <= 0) {
            errorText = lowerFilter.empty() ? "No temperature sensors" : "no match";
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

bool JuniperMemoryCheck(const TSnmpToolRec& target, int32_t mode, int64_t& total, int64_t& free,
                        std::string& errorText) {
    try {
        std::string column;
        // Modes 0 and 1 read kOp columns, mode 2 a kSpu column; other modes fail at once.
        switch (mode) {
            case 0: column = kOp + "11"; break;
            case 1: column = kOp + "12"; break;
            case 2: column = kSpu + "5"; break;
            default: errorText = "not implemented mode"; return false;
        }
        TColumn c;
        if (!Walk(target, column, 10, c, errorText)) return false;
        if (c.count == 0) {
            errorText = "No mem usage data";
            return false;
        }
        // The result is in percent of a total of 100 and the busiest row decides: a highest value
        // of 72.4 gives free = nearbyint(27.6) = 28.
        total = 100;
        free = static_cast<int64_t>(std::nearbyint(100.0 - c.maxValue));
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

bool JuniperCpuCheck(const TSnmpToolRec& target, int32_t mode, int32_t& load, std::string& errorText) {
    try {
        TColumn c;
        // Mode 1 reads the kSpu column, every other mode the kOp column.
        if (!Walk(target, mode == 1 ? kSpu + "4" : kOp + "8", 10, c, errorText)) return false;
        if (c.count == 0) {
            errorText = "No CPU usage data";
            return false;
        }
        // The highest row is the load, rounded to nearest; only exactly 101, as from 100.6, is
        // pulled back to 100.
        load = static_cast<int32_t>(std::nearbyint(c.maxValue));
        if (load == 101) load = 100;
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

}  // namespace jov
