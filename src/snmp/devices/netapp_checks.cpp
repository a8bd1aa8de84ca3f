/*
 * Reads NetApp values by single gets, one multi-get per check, or column walks, and turns them
 * into health and disk arrays, shelf temperatures, CPU load or the volume with the least free
 * space. The health and disk checks send every OID in one request on a sender and then read each
 * reply by its OID. The shelf temperature and space checks walk parallel columns with WalkColumn,
 * require equal row counts, and take one row from each column in step with TakeTableRow, with
 * ParseNetAppTemp and NetAppNameMatch as helpers. Each check turns a thrown std::exception into
 * errorText and false.
 */
#include "snmp/devices/netapp_checks.h"

#include <cmath>
#include <exception>
#include <vector>

#include "base/text_utils.h"
#include "snmp/snmp_table.h"
#include "snmp/snmp_tools.h"
#include "snmp/devices/reply_readers.h"

namespace jov {
namespace {

// Prefix of every OID read here; each check appends the rest.
const std::string kBase = "1.3.6.1.4.1.789.1.";

// One column walk of the checks: the row texts and their count; false with the walk's
// error text. The walk ends at the column's end: the trailing dot keeps column 2 from
// running on into columns 20 to 29 (the table walk compares OID texts).
bool WalkColumn(const TSnmpToolRec& target, const std::string& oid, int32_t bulkSize,
                std::string& rows, int32_t& count, std::string& errorText) {
    // Outputs of the table walk that the checks do not use.
    std::string found, selected, flags, types;
    double mn = 0, mx = 0, avg = 0, total = 0;
    // Reset first so the rows and count start empty for this walk.
    count = 0;
    rows.clear();
    return SnmpTableCheck(target, oid + ".", 512, -1, "", found, mn, mx, avg, total, count, rows,
                          selected, flags, types, errorText, bulkSize);
}

}  // namespace

// Text for a battery status code; 1 and 9 are the codes the health check leaves unreported, and 7
// or any unlisted code reads "Unknown".
std::string NetAppBatteryText(int32_t status) {
    switch (status) {
        case 1: return "Ok";
        case 2: return "Partially fischarged";
        case 3: return "Fully discharged";
        case 4: return "Not present";
        case 5: return "Near end of life";
        case 6: return "At end of life";
        case 8: return "Over charged";
        case 9: return "Fully charged";
        default: return "Unknown";
    }
}

// One integer get of a scalar; false with the get's error text when it fails.
bool NetAppCpuCheck(const TSnmpToolRec& target, int32_t& load, std::string& errorText) {
    try {
        return SnmpGetInteger(target, kBase + "2.1.3.0", load, errorText);
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

bool NetAppHealthCheck(const TSnmpToolRec& target, TNetAppHealth& health, std::string& message,
                       std::string& errorText) {
    try {
        auto sender = CreateSnmpSender(target);
        const std::vector<std::string> oids = {
            kBase + "2.4.1.0", kBase + "2.4.2.0", kBase + "2.4.3.0", kBase + "2.4.4.0",
            kBase + "2.4.5.0", kBase + "2.5.1.0", kBase + "5.7.1.0", kBase + "5.7.2.0",
            kBase + "5.7.3.0", kBase + "5.7.4.0"};
        if (!SendMultiGet(*sender, oids, errorText)) return false;
        std::string text;
        health[0] = ReadReplyInt(*sender, kBase + "2.4.1.0");
        health[1] = ReadReplyInt(*sender, kBase + "2.4.2.0");
        health[2] = ReadReplyInt(*sender, kBase + "2.4.4.0");
        health[3] = ReadReplyInt(*sender, kBase + "2.5.1.0");
        // For a positive count the device's own message is used; when it is empty a line is built,
        // e.g. a count of 2 with " fan" gives "2 fans failed", 1 with " power unit" gives "1 power
        // unit failed".
        auto failed = [&](int32_t count, const std::string& oid, const char* what) {
            if (count <= 0) return;
            std::string line = ReadReplyText(*sender, oid);
            if (line.empty())
                line = std::to_string(count) + what + (count > 1 ? "s" : "") + " failed";
            // Every part is prefixed with "\r\n" and the joined text is trimmed once at the end.
            text += "\r\n" + line;
        };
        failed(health[1], kBase + "2.4.3.0", " fan");
        failed(health[2], kBase + "2.4.5.0", " power unit");
        // Slot 3 is the battery status; any status but 1 and 9 adds its text.
        if (health[3] != 1 && health[3] != 9) text += "\r\n" + NetAppBatteryText(health[3]);
        health[4] = ReadReplyInt(*sender, kBase + "5.7.1.0");
        health[5] = ReadReplyInt(*sender, kBase + "5.7.3.0");
        health[6] = ReadReplyInt(*sender, kBase + "5.7.4.0");
        text += "\r\n" + ReadReplyText(*sender, kBase + "5.7.2.0");
        message = Trim(text);
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

bool NetAppDiskCheck(const TSnmpToolRec& target, TNetAppDisks& disks, std::string& message,
                     std::string& errorText) {
    try {
        auto sender = CreateSnmpSender(target);
        std::vector<std::string> oids;
        for (int i = 2; i <= 11; ++i) oids.push_back(kBase + "6.4." + std::to_string(i) + ".0");
        oids.push_back(kBase + "6.12.0");
        if (!SendMultiGet(*sender, oids, errorText)) return false;
        for (int i = 0; i < 8; ++i) disks[i] = ReadReplyInt(*sender, oids[i]);
        disks[8] = ReadReplyInt(*sender, kBase + "6.4.11.0");
        disks[9] = ReadReplyInt(*sender, kBase + "6.12.0");
        message = ReadReplyText(*sender, kBase + "6.4.10.0");
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

// Parses one reading: the part before the first comma, its first blank-separated word, a trailing
// 'C' or 'F' dropped and the number used as it stands. "35C ambient" gives 35 with ambient set;
// "<N/A>" gives -255 without error; any other word that is not an int32 number, an empty one
// included, throws ESnmpCheckError.
int32_t ParseNetAppTemp(const std::string& reading, bool& ambient) {
    std::string item = reading.substr(0, std::min(reading.find(','), reading.size()));
    // The ambient test is case-sensitive and looks at the whole untrimmed part, not only the first
    // word.
    ambient = item.find("ambient") != std::string::npos;
    item = Trim(item);
    std::string word = item.substr(0, std::min(item.find(' '), item.size()));
    if (!word.empty() && (word.back() == 'C' || word.back() == 'F')) word.pop_back();
    const int64_t v = SnmpTextToInt64Or(word, -255);
    // Values outside int32 fold to -255 too, so they throw like non-numbers.
    const int32_t result = (v < INT32_MIN || v > INT32_MAX) ? -255 : static_cast<int32_t>(v);
    if (result == -255 && word != "<N/A>") throw ESnmpCheckError("invalid temp (" + word + ")");
    return result;
}

bool NetAppShelfTemperatureCheck(const TSnmpToolRec& target, int32_t& ambient,
                                 int32_t& ambientLimit, int32_t& sensor, int32_t& sensorLimit,
                                 std::string& errorText) {
    // -255 in an output means no reading of that kind was found; the check can return true with
    // all four still -255.
    ambient = ambientLimit = sensor = sensorLimit = -255;
    // Far below an ordinary margin, so the first sensor reading is taken.
    double bestMargin = -1000000.0;
    try {
        int32_t enclosures = 0;
        // The enclosure count must be at least 1 and is the bulk size of both walks.
        if (!SnmpGetInteger(target, kBase + "21.1.1.0", enclosures, errorText)) return false;
        if (enclosures < 1) {
            errorText = "0 storage enclosures";
            return false;
        }
        std::string temps, limits;
        int32_t tempCount = 0, limitCount = 0;
        if (!WalkColumn(target, kBase + "21.1.2.1.25", enclosures, temps, tempCount, errorText))
            return false;
        if (tempCount == 0) {
            errorText = "no temperature sensors in the storage subsystem";
            return false;
        }
        if (!WalkColumn(target, kBase + "21.1.2.1.26", enclosures, limits, limitCount, errorText))
            return false;
        if (limitCount == 0) {
            errorText = "temperature limits not specified";
            return false;
        }
        // Row i of the limits describes the same enclosure as row i of the temperatures, so the
        // counts must agree.
        if (limitCount != tempCount) {
            errorText = "inconsistent temperature data";
            return false;
        }
        // One row per enclosure from each column, in step; each row holds comma-separated
        // readings, paired with the limit list by position.
        while (!temps.empty() || !limits.empty()) {
            std::string tempLine = TableRowValue(TakeTableRow(temps));
            std::string limitLine = TableRowValue(TakeTableRow(limits));
            size_t limitPos = 0;
            size_t pos = 0;
            while (pos <= tempLine.size() && !tempLine.empty()) {
                const size_t comma = tempLine.find(',', pos);
                const std::string reading =
                    tempLine.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
                // After the last piece pos moves past the end to stop the loop; an empty row is
                // skipped entirely.
                pos = comma == std::string::npos ? tempLine.size() + 1 : comma + 1;
                bool isAmbient = false;
                const int32_t t = ParseNetAppTemp(reading, isAmbient);
                // A "<N/A>" reading is skipped before a limit is taken, so it consumes no limit
                // entry.
                if (t == -255) continue;
                std::string limitReading;
                // When the limits run out, limitReading stays empty and ParseNetAppTemp throws,
                // ending the check with "invalid temp ()".
                if (limitPos <= limitLine.size()) {
                    const size_t lc = limitLine.find(',', limitPos);
                    limitReading = limitLine.substr(
                        limitPos, lc == std::string::npos ? std::string::npos : lc - limitPos);
                    limitPos = lc == std::string::npos ? limitLine.size() + 1 : lc + 1;
                }
                bool limitAmbient = false;
                const int32_t limit = ParseNetAppTemp(limitReading, limitAmbient);
                // Ambient readings keep the hottest one together with its limit.
                if (isAmbient) {
                    if (t > ambient) {
                        ambient = t;
                        ambientLimit = limit;
                    }
                } else {
                    // Other sensors keep the largest reading minus limit: 40 against 50 (margin
                    // -10) beats 45 against 60 (margin -15).
                    const double margin = static_cast<double>(t) - limit;
                    if (margin > bestMargin) {
                        bestMargin = margin;
                        sensor = t;
                        sensorLimit = limit;
                    }
                }
            }
        }
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

// Case-insensitive match of a name against a blank-separated filter list.
bool NetAppNameMatch(const std::string& name, const std::string& filter) {
    const std::string n = AsciiLower(name);
    const std::string f = AsciiLower(filter);
    // Appending a blank to both lets the last filter item match like any other.
    if ((f + " ").find(n + " ") != std::string::npos) return true;
    // Without a '*' only that direct match applies.
    if (f.find('*') == std::string::npos) return false;
    size_t pos = 0;
    while (pos <= f.size()) {
        size_t blank = f.find(' ', pos);
        if (blank == std::string::npos) blank = f.size();
        const std::string item = Trim(std::string_view(f).substr(pos, blank - pos));
        pos = blank + 1;
        // Only items ending in '*' act as prefixes: "vol*" matches "vol_data", and a lone "*"
        // matches every name.
        if (item.empty() || item.back() != '*') continue;
        const std::string prefix = item.substr(0, item.size() - 1);
        if (n.compare(0, prefix.size(), prefix) == 0 && n.size() >= prefix.size()) return true;
    }
    return false;
}

bool NetAppSpaceCheck(const TSnmpToolRec& target, bool includeVolumes, bool includeSnapshots,
                      bool includeNamed, const std::string& filter, bool percentMode,
                      std::string& volumeName, int64_t& value, int64_t& freePercent,
                      int64_t& freeAmount, std::string& errorText, int32_t bulkSize) {
    // value -1 and an empty volumeName remain until a row is chosen.
    volumeName.clear();
    value = -1;
    freePercent = 0;
    freeAmount = 0;
    try {
        std::string names, totals, frees;
        int32_t nameCount = 0, totalCount = 0, freeCount = 0;
        // Names are walked with the caller's bulk size, the two counter columns with the name
        // count.
        if (!WalkColumn(target, kBase + "5.4.1.2", bulkSize, names, nameCount, errorText))
            return false;
        if (nameCount == 0) {
            errorText = "no disk";
            return false;
        }
        // Totals and free amounts get the same checks: each column must be non-empty and have one
        // row per name.
        for (auto [oid, rows, count] :
             {std::tuple{kBase + "5.4.1.29", &totals, &totalCount},
              std::tuple{kBase + "5.4.1.31", &frees, &freeCount}}) {
            if (!WalkColumn(target, oid, nameCount, *rows, *count, errorText)) return false;
            if (*count == 0) {
                errorText = "invalid data";
                return false;
            }
            if (*count != nameCount) {
                errorText = "inconsistent data";
                return false;
            }
        }
        // The filter applies only when includeNamed is set and it is not empty.
        const bool filterSet = includeNamed && !filter.empty();
        bool anyValue = false;
        double best = 0;
        for (int32_t i = 0; i < nameCount; ++i) {
            const std::string name = TableRowValue(TakeTableRow(names));
            const int64_t total = SnmpTextToInt64Or(TableRowValue(TakeTableRow(totals)), -1);
            const int64_t free = SnmpTextToInt64Or(TableRowValue(TakeTableRow(frees)), -1);
            // A name ending in ".snapshot" is a snapshot; the flags select volumes, snapshots or
            // both, and a row they leave out can still be taken when it matches the filter.
            const bool snapshot = name.size() >= 9 && name.compare(name.size() - 9, 9, ".snapshot") == 0;
            bool byFilter = false;
            const bool selected = (includeVolumes && includeSnapshots) ||
                                  (includeVolumes && !snapshot) || (includeSnapshots && snapshot);
            if (!selected) {
                byFilter = filterSet && NetAppNameMatch(name, filter);
                if (!byFilter) continue;
            }
            // Unreadable counters give -1 and stop the whole check, but only for rows that were
            // selected.
            if (total < 0 || free < 0) {
                errorText = "Device " + name + ": invalid counters";
                return false;
            }
            // A zero total has no percent: the row is named with all values 0 only when it matches
            // the filter, and a name containing ".snapshot" also needs ".snapshot" in the filter;
            // anyValue stays unset, so the next row with a real value replaces it.
            if (total == 0) {
                bool counts = byFilter || (filterSet && NetAppNameMatch(name, filter));
                if (name.find(".snapshot") != std::string::npos &&
                    filter.find(".snapshot") == std::string::npos)
                    counts = false;
                if (counts) {
                    volumeName = name;
                    value = freePercent = freeAmount = 0;
                }
                continue;
            }
            // Example: total 200 and free 30 give 15%; value is 15000 (thousandths of a percent)
            // in percent mode, otherwise 30, while freePercent is 15 and freeAmount 30 in both.
            const double percent = static_cast<double>(free) / static_cast<double>(total) * 100.0;
            const double rowValue = percentMode ? percent : static_cast<double>(free);
            if (rowValue < 0) continue;
            // The smallest value wins; on a tie the first row stays.
            if (!anyValue || rowValue < best) {
                anyValue = true;
                best = rowValue;
                volumeName = name;
                freeAmount = free;
                freePercent = static_cast<int64_t>(std::nearbyint(percent));
                value = static_cast<int64_t>(std::nearbyint(percentMode ? best * 1000.0 : best));
            }
        }
        // Nothing chosen, e.g. every row filtered out, is reported as "no disk".
        if (volumeName.empty()) {
            errorText = "no disk";
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

}  // namespace jov
