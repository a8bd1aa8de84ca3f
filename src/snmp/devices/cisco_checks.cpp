/*
 * Reads Cisco environment sensors and UCS faults over SNMP and builds the texts and sensor arrays
 * the header declares. Walk wraps SnmpTableCheck and parses every row returned, even when the walk
 * failed, and Under keeps rows inside a column by whole arcs. CiscoEnvironmentCheck lists sensors
 * in abnormal states and UCS faults at or above a minimum severity. Each of those lines carries a
 * sort key, so SortedByKey can put the gravest first and then strip the key. The temperature and
 * voltage checks share ReadSensorArray, which lines up a table's columns by index, while the fan
 * check pairs descriptions with states through a map.
 */
#include "snmp/devices/cisco_checks.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <vector>

#include "base/text_utils.h"
#include "snmp/snmp_table.h"
#include "snmp/snmp_tools.h"
#include "snmp/devices/reply_readers.h"

namespace jov {
namespace {

// Environment sensor tables 2 to 5 sit below kEnv. kFault is the entry prefix of the fault table,
// whose columns 5, 11 and 20 are read as DN, description and severity.
const std::string kEnv = "1.3.6.1.4.1.9.9.13.1.";
const std::string kUcs = "1.3.6.1.4.1.9.9.719";
const std::string kFault = "1.3.6.1.4.1.9.9.719.1.1.1.1.";


// True when `oid` lies below `base` by whole arcs: "1.3.6.1.x.1" does not hold
// "1.3.6.1.x.10.5", which a plain text prefix would claim.
bool Under(const std::string& oid, const std::string& base) {
    // Example: the base "1.3.6.1.4.1.9.9.719" holds "1.3.6.1.4.1.9.9.719.1". It does not hold
    // "1.3.6.1.4.1.9.9.7190", whose next character is not a dot, nor the base plus "." alone,
    // which the size test rejects.
    return oid.size() > base.size() + 1 && oid.compare(0, base.size(), base) == 0 && oid[base.size()] == '.';
}

// Blank lines from TableRowLines are dropped.
std::vector<TTableRow> ParseRows(const std::string& allRows) {
    std::vector<TTableRow> rows;
    for (const std::string& line : TableRowLines(allRows))
        if (!line.empty()) rows.push_back(ParseTableRow(line));
    return rows;
}

// One walk of a table or column; the trailing dot keeps the walk inside it.
bool Walk(const TSnmpToolRec& target, const std::string& base, int32_t maxRows, int32_t bulkSize,
          std::vector<TTableRow>& rows, std::string& errorText) {
    std::string found, allRows, selected, flags, types;
    double minValue = 0, maxValue = 0, avg = 0, total = 0;
    int32_t count = 0;
    const bool ok = SnmpTableCheck(target, base + ".", maxRows, -1, "", found, minValue, maxValue, avg, total,
                                   count, allRows, selected, flags, types, errorText, bulkSize);
    // Rows are parsed even when ok is false, so callers see whatever the walk returned before it
    // broke off; ReadUcsFaults relies on this.
    rows = ParseRows(allRows);
    return ok;
}

// A reading as a 32-bit number, -1 when the value is not one.
int32_t NumberOr(const std::string& text, int32_t def) {
    // Non-numbers and values outside int32 give def. Callers pass -1, which the sensor and fan
    // checks treat as invalid.
    int64_t v = 0;
    if (!SnmpTextToInt64(text, v) || v < INT32_MIN || v > INT32_MAX) return def;
    return static_cast<int32_t>(v);
}

// The letter only orders lines in SortedByKey. Together with SeverityKey the order is: shutdown a,
// critical sensor b, critical fault c, major d, minor e, warning fault f, not functioning g,
// warning sensor h, anything else j, info l, cleared m.
const char* StateKey(int32_t state) {
    switch (state) {
        case 4: return "a";
        case 3: return "b";
        case 6: return "g";
        case 2: return "h";
        default: return "j";
    }
}

const char* SeverityKey(int32_t severity) {
    switch (severity) {
        case 6: return "c";
        case 5: return "d";
        case 4: return "e";
        case 3: return "f";
        case 1: return "l";
        case 0: return "m";
        default: return "j";
    }
}

// The check's single-value requests share one sender, made when the first is needed.
class TLazySender {
public:
    explicit TLazySender(const TSnmpToolRec& target) : target_(target) {}
    // The sender is created on first use and kept for all later requests. target_ is a reference,
    // so the TSnmpToolRec must outlive this object, as it does inside CiscoEnvironmentCheck.
    TSNMPSend& Get() {
        if (!sender_) sender_ = CreateSnmpSender(target_);
        return *sender_;
    }
    // The value of one GetRequest, empty when the device has none or did not answer.
    std::string TextOrEmpty(const std::string& oid) {
        // Any exception from creating the sender or from the query becomes an empty string, which
        // callers treat as a missing value.
        try {
            std::string replyOid;
            return QuerySnmpText(Get(), oid, PDUGetRequest, replyOid, false, true);
        } catch (const std::exception&) {
            return {};
        }
    }

private:
    const TSnmpToolRec& target_;
    std::unique_ptr<TSNMPSend> sender_;
};

int32_t StateOrRaise(const TTableRow& row, const std::string& kind) {
    int64_t v = 0;
    // A state that is not a 32-bit number throws ESnmpCheckError naming the OID tail, which fails
    // the whole check.
    if (!SnmpTextToInt64(row.Value, v) || v < INT32_MIN || v > INT32_MAX)
        throw ESnmpCheckError("Invalid " + kind + " sensor state (" + OidTail(row.Oid) + ")");
    return static_cast<int32_t>(v);
}

bool ReadSensorTable(const TSnmpToolRec& target, TLazySender& sender, const std::string& kind,
                     const std::string& stateColumn, const std::string& descriptionColumn, std::string& text,
                     std::string& errorText) {
    std::vector<TTableRow> rows;
    // A table with no rows counts as not read. The caller's tally skips it, and errorText keeps
    // any walk error.
    if (!Walk(target, stateColumn, 90, 10, rows, errorText) || rows.empty()) return false;
    for (const TTableRow& row : rows) {
        const int32_t state = StateOrRaise(row, kind);
        // States 1 (normal), 5 (not present) and anything below 1 are left out. A kept line reads
        // key, "-", description, ": ", the state and the kind with its trailing blank, for example
        // "b-Inlet: critical temperature ".
        if (state <= 1 || state == 5) continue;
        const std::string oid = descriptionColumn + "." + row.Index;
        const std::string description = sender.TextOrEmpty(oid);
        // A sensor worth reporting that has no description fails the whole check instead of being
        // listed unnamed.
        if (description.empty())
            throw ESnmpCheckError("Cannot get description for " + kind + " sensor (" + OidTail(oid) + ")");
        text += std::string(StateKey(state)) + "-" + description + ": " + CiscoStateText(state) + " " + kind + "\r\n";
    }
    return true;
}

void ReadUcsFaults(const TSnmpToolRec& target, TLazySender& sender, int32_t minSeverity, std::string& text,
                   std::string& errorText) {
    std::vector<TTableRow> rows;
    // A walk that broke off is a failure even before its first row: reporting "no faults"
    // for a fault table that could not be read would hide them.
    if (!Walk(target, kFault + "20", 90, 10, rows, errorText)) {
        // An SNMPv1 device whose MIB ends with an empty fault table answers the first GetNext
        // with noSuchName: no faults, as endOfMibView says over SNMPv2c.
        if (target.Version == 0 && rows.empty() && errorText == SnmpErrorStatusText(2)) {
            errorText.clear();
            return;
        }
        // Rows read before the break are still reported below. errorText carries the prefixed
        // failure, so the check returns false.
        errorText = "Cannot get UCS faults data. " + errorText;
    }
    for (const TTableRow& row : rows) {
        int64_t v = 0;
        // A severity that is not a 32-bit number fails the whole check.
        if (!SnmpTextToInt64(row.Value, v) || v < INT32_MIN || v > INT32_MAX)
            throw ESnmpCheckError("Invalid severity (" + OidTail(row.Oid) + ")");
        const int32_t severity = static_cast<int32_t>(v);
        if (severity < minSeverity) continue;
        // A fault's line is its description from column 11. When that is empty, the line is the DN
        // from column 5 plus the severity name, as in "dn: major", and with neither the check
        // fails.
        std::string line = sender.TextOrEmpty(kFault + "11." + row.Index);
        if (line.empty()) {
            const std::string dn = sender.TextOrEmpty(kFault + "5." + row.Index);
            if (dn.empty()) throw ESnmpCheckError("Cannot get fault description or DN (idx:" + row.Index + ")");
            line = dn + ": " + CiscoSeverityText(severity);
        }
        text += std::string(SeverityKey(severity)) + "-" + line + "\r\n";
    }
}

// Gravest first: each line's sort key orders it, then goes.
std::string SortedByKey(const std::string& text) {
    // Lines are compared in lower case, so the key letter decides first and the rest breaks ties.
    // stable_sort keeps equal lines in input order, and substr(2) then removes the key and its
    // dash.
    const std::string trimmed = Trim(text);
    std::vector<std::string> lines = TableRowLines(trimmed);
    std::stable_sort(lines.begin(), lines.end(),
                     [](const std::string& a, const std::string& b) { return AsciiLower(a) < AsciiLower(b); });
    std::string out;
    for (const std::string& line : lines) out += (line.size() > 2 ? line.substr(2) : std::string()) + "\n";
    return out;
}

// Table is the table's OID and Columns are the column numbers under its ".1." entry. The four
// texts are the errors for no rows, no description column, misaligned columns and no usable
// sensor.
struct TSensorLayout {
    std::string Table;
    std::vector<std::string> Columns;  // read in this order; the state column last
    int32_t BulkSize;
    const char* NoRows;
    const char* NoDescription;
    const char* Invalid;
    const char* NoValid;
};

struct TSensorRow {
    std::string Description;
    // -1 marks a value that was not a 32-bit number.
    std::vector<int32_t> Numbers;  // one per column of the layout
};

// Sensors whose description and every column are present for the same index, in table
// order; a row missing from one column leaves out that sensor only.
bool ReadSensorArray(const TSnmpToolRec& target, const TSensorLayout& layout, std::vector<TSensorRow>& sensors,
                     std::string& errorText) {
    sensors.clear();
    std::vector<TTableRow> rows;
    if (!Walk(target, layout.Table, 300, layout.BulkSize, rows, errorText)) return false;
    if (rows.empty()) {
        errorText = layout.NoRows;
        return false;
    }
    // The descriptions are column 2 of the entry, and rows before its first OID are ignored.
    const std::string descriptionColumn = layout.Table + ".1.2";
    const auto first = std::find_if(rows.begin(), rows.end(),
                                    [&](const TTableRow& r) { return Under(r.Oid, descriptionColumn); });
    if (first == rows.end()) {
        errorText = layout.NoDescription;
        return false;
    }
    const std::vector<TTableRow> lines(first, rows.end());
    std::vector<std::string> prefixes;
    std::vector<size_t> at;
    for (const std::string& column : layout.Columns) prefixes.push_back(layout.Table + ".1." + column + ".");
    // at[c] is the position of the first description's index in column c. With three lines or
    // fewer no position is searched and layout.Invalid results. Position 0 is the first
    // description itself, so 0, like a missing position, is invalid.
    if (lines.size() > 3) {
        const std::string& i0 = lines[0].Index;
        for (const std::string& prefix : prefixes) {
            size_t j = 0;
            while (j < lines.size() && lines[j].Oid != prefix + i0) ++j;
            at.push_back(j);
        }
    }
    if (at.size() != prefixes.size() ||
        std::any_of(at.begin(), at.end(), [&](size_t j) { return j == 0 || j >= lines.size(); })) {
        errorText = layout.Invalid;
        return false;
    }
    // In walk order the description column precedes the listed columns, so only lines before at[0]
    // are descriptions. Each column keeps its own cursor and advances only on a row with this
    // description's index. Example: descriptions 1, 2 and 3 with a state column holding 1 and 3:
    // for index 2 the state cursor sits on 3, so sensor 2 is dropped, and the cursor matches 3
    // next.
    for (size_t j = 0; j < at[0] && Under(lines[j].Oid, descriptionColumn); ++j) {
        const std::string& index = lines[j].Index;
        bool all = true;
        TSensorRow sensor;
        sensor.Description = lines[j].Value;
        for (size_t c = 0; c < prefixes.size(); ++c) {
            if (at[c] < lines.size() && lines[at[c]].Oid == prefixes[c] + index) {
                sensor.Numbers.push_back(NumberOr(lines[at[c]].Value, -1));
                ++at[c];
            } else {
                all = false;
            }
        }
        if (!all) continue;
        const bool negative = std::any_of(sensor.Numbers.begin(), sensor.Numbers.end(), [](int32_t v) { return v < 0; });
        // A sensor is dropped when any of its numbers is negative or unreadable, or when its last
        // (state) column is 5.
        if (negative || sensor.Numbers.back() == 5) continue;
        sensors.push_back(std::move(sensor));
    }
    if (sensors.empty()) {
        errorText = layout.NoValid;
        return false;
    }
    return true;
}

}  // namespace

std::string CiscoStateText(int32_t value) {
    switch (value) {
        case 1: return "normal";
        case 2: return "warning";
        case 3: return "critical";
        case 4: return "shutdown";
        case 5: return "not present";
        case 6: return "not functioning";
        default: return "state(" + std::to_string(value) + ")";
    }
}

std::string CiscoSeverityText(int32_t value) {
    switch (value) {
        case 0: return "cleared";
        case 1: return "info";
        case 3: return "warning";
        case 4: return "minor";
        case 5: return "major";
        case 6: return "critical";
        default: return "severity(" + std::to_string(value) + ")";
    }
}

bool CiscoEnvironmentCheck(const TSnmpToolRec& target, bool envFlag, bool ucsFlag, int32_t minSeverity,
                           std::string& text, std::string& errorText) {
    text.clear();
    errorText.clear();
    try {
        TLazySender sender(target);
        if (envFlag) {
            static const struct {
                const char* kind;
                const char* state;
                const char* description;
            } kTables[] = {{"voltage ", "2.1.7", "2.1.2"},
                           {"temperature ", "3.1.6", "3.1.2"},
                           {"fan ", "4.1.3", "4.1.2"},
                           {"p.supply ", "5.1.3", "5.1.2"}};
            // A table counts when its walk returned rows. If at least one table counts, errors
            // from the others are dropped. If none counts and no walk error was recorded, the
            // generic message is used.
            int32_t counted = 0;
            for (const auto& t : kTables)
                if (ReadSensorTable(target, sender, t.kind, kEnv + t.state, kEnv + t.description, text, errorText))
                    ++counted;
            if (counted == 0 && errorText.empty()) errorText = "no environmental data";
            if (counted > 0) errorText.clear();
        }
        // The UCS part runs only when the environment part left no error, which includes when
        // envFlag is off. One GetNext on kUcs probes for UCS objects: the first reply varbind must
        // lie under kUcs and must not be endOfMibView.
        if (ucsFlag && errorText.empty()) {
            TSNMPSend& s = sender.Get();
            // The shared sender's varbinds are cleared so the probe carries only the kUcs varbind.
            ClearSnmpVarbinds(s);
            s.Query.PDUType = PDUGetNextRequest;
            s.Query.MIBAdd(kUcs, "", ASN1_NULL);
            if (!s.SendRequest()) {
                errorText = s.LastError;
            } else {
                const TSNMPMib* next = s.Reply.ErrorStatus == 0 ? s.Reply.MIBByIndex(0) : nullptr;
                if (next != nullptr && next->ValueType != ASN1_ENDOFMIBVIEW && Under(next->OID, kUcs))
                    ReadUcsFaults(target, sender, minSeverity, text, errorText);
                else if (errorText.empty())
                    errorText = "no UCS data";
            }
        }
        const bool ok = errorText.empty();
        // Lines gathered before a failure are still sorted and returned in text even when the
        // result is false.
        if (!text.empty()) text = SortedByKey(text);
        return ok;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

bool CiscoTemperatureCheck(const TSnmpToolRec& target, TCiscoTempArray& sensors, std::string& errorText) {
    sensors.clear();
    errorText.clear();
    try {
        static const TSensorLayout kLayout{kEnv + "3", {"3", "4", "6"}, 20,
                                           "No temperature status data", "No temperature status data",
                                           "Invalid temperature status data", "No valid temperature data"};
        std::vector<TSensorRow> rows;
        if (!ReadSensorArray(target, kLayout, rows, errorText)) return false;
        // Each record takes the description, columns 3 and 4, a 0 and the state column cast to
        // uint8_t.
        for (const TSensorRow& r : rows)
            sensors.push_back({r.Description, r.Numbers[0], r.Numbers[1], 0, static_cast<uint8_t>(r.Numbers[2])});
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

bool CiscoVoltageCheck(const TSnmpToolRec& target, TCiscoTempArray& sensors, std::string& errorText) {
    sensors.clear();
    errorText.clear();
    try {
        static const TSensorLayout kLayout{kEnv + "2", {"3", "4", "5", "7"}, 20,
                                           "No voltage data", "No power status data",
                                           "Invalid power status data", "No valid voltage data"};
        std::vector<TSensorRow> rows;
        if (!ReadSensorArray(target, kLayout, rows, errorText)) return false;
        // The record takes column 3, then column 5, then column 4, then the state. Columns 4 and 5
        // therefore enter it in the reverse of the layout order.
        for (const TSensorRow& r : rows)
            sensors.push_back(
                {r.Description, r.Numbers[0], r.Numbers[2], r.Numbers[1], static_cast<uint8_t>(r.Numbers[3])});
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

bool CiscoFanCheck(const TSnmpToolRec& target, std::string& text, std::string& errorText) {
    text.clear();
    errorText.clear();
    try {
        const std::string table = kEnv + "4";
        const std::string descriptionColumn = table + ".1.2";
        const std::string stateColumn = table + ".1.3";
        std::vector<TTableRow> rows;
        // The whole fan table is walked once, and descriptions and states are picked out of it by
        // column.
        if (!Walk(target, table, 300, 10, rows, errorText)) return false;
        // The states by index: a column that is longer or shorter than the descriptions
        // pairs no fan with another fan's state.
        std::map<std::string, std::string> states;
        bool anyDescription = false;
        for (const TTableRow& row : rows) {
            // Only rows whose OID is exactly the state column plus their index enter the map.
            // emplace keeps the first state of a repeated index.
            if (Under(row.Oid, stateColumn) && row.Oid == stateColumn + "." + row.Index)
                states.emplace(row.Index, row.Value);
            anyDescription = anyDescription || Under(row.Oid, descriptionColumn);
        }
        if (rows.empty() || !anyDescription) {
            errorText = "No fan status data";
            return false;
        }
        int32_t fans = 0;
        bool stopped = false;
        // Descriptions are visited in walk order, and pairing stops at the first fan without a
        // state; fans listed up to there are still reported.
        for (const TTableRow& row : rows) {
            if (!Under(row.Oid, descriptionColumn)) continue;
            const auto state = states.find(row.Index);
            if (state == states.end()) {
                stopped = true;
                break;
            }
            ++fans;
            // Non-numbers become -1 and, like any value outside 1 to 6, are listed as an unknown
            // state. Normal (1) and not present (5) are not listed.
            const int32_t value = NumberOr(state->second, -1);
            if (value < 1 || value > 6)
                text += row.Value + ": Unknown state, ";
            else if (value != 1 && value != 5)
                text += row.Value + ": " + CiscoStateText(value) + ", ";
        }
        // The check fails when no fan was paired, or when pairing stopped early with nothing to
        // report. A cut-short table never passes as all fans fine.
        if (fans == 0 || (stopped && text.empty())) {
            errorText = "No fan status data";
            return false;
        }
        // With Trim dropping the trailing blank, pop_back removes the last comma: "Fan 2:
        // critical, " ends as "Fan 2: critical".
        text = Trim(text);
        if (!text.empty()) text.pop_back();
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

}  // namespace jov
