/*
 * Reads storage data over SNMP table walks, using the host-resources storage columns or NetApp's
 * columns when osType is osNetApp, and turns it into disk rows or one chosen disk.
 * GetSnmpStorageList walks the description column, then the units, size and used columns. It keeps
 * the lists aligned by row index through Reconcile, appends the size and used figures in KB, and
 * filters out unit-less and memory-like entries. SnmpDiskSpaceCheck walks the whole storage entry
 * once and, for each index, looks up type, description, units, size and used by OID in the full
 * text. It picks the wanted or listed disk with the least free space or free share. Both functions
 * report every failure, thrown ones included, through errorText.
 */
#include <exception>

#include "base/text_utils.h"
#include "snmp/host_checks.h"

namespace jov {

namespace {

// The last dot-separated part of a row's OID: the storage index.
std::string RowKey(const std::string& row) {
    // For "1.3.6.1.2.1.25.2.3.1.3.7 = /var", the OID part ends in "7", and "7" is returned;
    // anything from a ']' on is cut off.
    std::string oid = row.substr(0, row.find(" = "));
    const size_t dot = oid.rfind('.');
    if (dot != std::string::npos) oid = oid.substr(dot + 1);
    const size_t bracket = oid.find(']');
    return bracket == std::string::npos ? oid : oid.substr(0, bracket);
}

// Brings the storage rows L (with their units) and a column's rows T to the same storages,
// deleting from the longer list the rows whose index the other lacks.
void Reconcile(TStringList& l, std::vector<int64_t>& units, TStringList& t) {
    // x is always the longer list (L on a tie) and is walked from its end against y. A row of x
    // whose key differs from y's current row is erased, and a match moves on in both lists. When x
    // becomes shorter than y, the roles and indexes swap. Example: L keys 1,2,3 and T keys 1,3: 3
    // matches 3, 2 differs from 1 and is erased, 1 matches 1, leaving L as 1,3.
    bool xIsL = l.size() >= t.size();
    int64_t i = static_cast<int64_t>(xIsL ? l.size() : t.size()) - 1;
    int64_t j = static_cast<int64_t>(xIsL ? t.size() : l.size()) - 1;
    while (i >= 0 && j >= 0) {
        TStringList& x = xIsL ? l : t;
        TStringList& y = xIsL ? t : l;
        if (RowKey(x[i]) != RowKey(y[j])) {
            x.erase(x.begin() + i);
            // units follow L only; the guard skips a units list shorter than L, such as the empty
            // one passed while units are not yet read.
            if (xIsL && static_cast<size_t>(i) < units.size()) units.erase(units.begin() + i);
        } else {
            --j;
        }
        --i;
        if (x.size() < y.size()) {
            xIsL = !xIsL;
            std::swap(i, j);
        }
    }
    // No common index leaves an empty list; rows left at the front of one list after the walk
    // leave the sizes unequal.
    if ((l.size() >= t.size() ? l : t).empty()) throw ESnmpCheckError("no consistent items");
    if (l.size() != t.size()) throw ESnmpCheckError("inconsistent data");
    // Units keep one entry per remaining storage row.
    if (units.size() > l.size()) units.resize(l.size());
}

// Value of an OID in the all-rows text: the first occurrence of the OID followed by " = ".
std::string ValueOf(const std::string& all, const std::string& oid) {
    // The trailing " = " keeps index 1 from matching the start of index 10; an absent OID gives an
    // empty value.
    const size_t at = all.find(oid + " = ");
    if (at == std::string::npos) return std::string();
    // The value ends at the end of its line or of the text.
    size_t end = all.find_first_of("\r\n", at);
    if (end == std::string::npos) end = all.size();
    return TableRowValue(all.substr(at, end - at));
}

// The description of a storage row, without the figures appended to it.
std::string RowName(const std::string& row) {
    const std::string value = TableRowValue(row);
    // The description ends at the first tab; its own tabs were turned into blanks, so only the
    // figures appended by GetSnmpStorageList follow it.
    return value.substr(0, value.find('\t'));
}

bool IsAlnumAscii(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The blank-separated names of a disk list, lower-cased.
TStringList SplitNameList(const std::string& names) {
    // Runs of blanks or tabs give no empty items: "a  B" yields "a" and "b".
    TStringList out;
    const std::string lower = AsciiLower(names);
    size_t start = 0;
    while (start < lower.size()) {
        const size_t blank = lower.find_first_of(" \t", start);
        const size_t end = blank == std::string::npos ? lower.size() : blank;
        if (end > start) out.push_back(lower.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool NameListed(const TStringList& nameList, const std::string& name) {
    // Whole names only: a list naming "/var/lib" does not name the disk "/lib".
    const std::string lower = AsciiLower(name);
    for (const std::string& item : nameList) {
        if (item == lower) return true;
        // An item ending in '*' matches any name that starts with the rest: "/var*" names
        // "/var/lib", and a lone "*" names every disk.
        if (item.back() == '*' && lower.compare(0, item.size() - 1, item, 0, item.size() - 1) == 0) return true;
    }
    return false;
}

}  // namespace

// On success, list holds up to maxCount rows, each being the value of a storage row: its
// description followed by the size and used figures in KB, tab-separated. Returns false with
// errorText on any failure.
bool GetSnmpStorageList(const TSnmpToolRec& target, int32_t maxCount, TStringList& list,
                        std::string& errorText, bool includeAll, int32_t bulkSize, int32_t osType) {
    errorText.clear();
    list.clear();
    try {
        // Walks read up to maxCount + 15 rows; the list is cut to maxCount only after the
        // filtering at the end.
        const int32_t limit = maxCount + 15;
        const bool netApp = osType == osNetApp;
        const std::string descrColumn = netApp ? "1.3.6.1.4.1.789.1.5.4.1.10" : "1.3.6.1.2.1.25.2.3.1.3";
        const std::string sizeColumn = netApp ? "1.3.6.1.4.1.789.1.5.4.1.29" : "1.3.6.1.2.1.25.2.3.1.5";
        const std::string usedColumn = netApp ? "1.3.6.1.4.1.789.1.5.4.1.30" : "1.3.6.1.2.1.25.2.3.1.6";
        TSnmpTableRun run = RunSnmpTable(target, descrColumn, limit, -1, "", bulkSize);
        if (!run.Ok) {
            errorText = run.ErrorText;
            return false;
        }
        // A failure carries its reason: a device without a storage table says so, in the
        // words of the disk space check.
        if (run.RowCount == 0) {
            errorText = "no disk";
            return false;
        }
        // Later column walks ask for as many rows per bulk request as the description column had.
        bulkSize = run.RowCount;
        for (std::string row : SplitTableRows(run.SelectedRows)) {
            // Tabs in a description become blanks, so that tabs separate only the figures appended
            // below.
            for (char& c : row)
                if (c == '\t') c = ' ';
            list.push_back(row);
        }
        std::vector<int64_t> units;
        auto walk = [&](const std::string& column) {
            TSnmpTableRun r = RunSnmpTable(target, column, limit, -1, "", bulkSize);
            if (!r.Ok) throw ESnmpCheckError(r.ErrorText);
            return SplitTableRows(r.SelectedRows);
        };
        if (netApp) {
            // NetApp figures count as KB blocks: a unit of 1024 makes the division by 1024 below
            // keep them as they are.
            units.assign(list.size(), 1024);
        } else {
            TStringList t = walk("1.3.6.1.2.1.25.2.3.1.4");
            // Column lengths that differ mean some index lacks a unit row; the descriptions are
            // trimmed to match before units are built.
            if (t.size() != list.size()) {
                std::vector<int64_t> none;
                Reconcile(list, none, t);
            }
            units.assign(t.size(), 0);
            // Each row's allocation unit in bytes, or 0 when it is unreadable.
            for (size_t i = 0; i < t.size(); ++i) units[i] = SnmpTextToInt64Or(TableRowValue(t[i]), 0);
        }
        for (int pass = 0; pass < 2; ++pass) {
            TStringList t = walk(pass == 0 ? sizeColumn : usedColumn);
            // When the size column is shorter, the last row described as memory buffer(s) is
            // dropped first, before any reconciling.
            if (pass == 0 && t.size() < list.size()) {
                for (size_t i = list.size(); i-- > 0;) {
                    const std::string d = AsciiLower(TableRowValue(list[i]));
                    if (d == "memory buffers" || d == "memory buffer") {
                        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
                        units.erase(units.begin() + static_cast<std::ptrdiff_t>(i));
                        break;
                    }
                }
            }
            if (t.size() != list.size()) Reconcile(list, units, t);
            for (size_t i = 0; i < t.size() && i < list.size(); ++i) {
                // Units times count, divided by 1024, gives KB: 1000 units of 4096 bytes give
                // 4000. A unit of 0 appends nothing, and such rows are removed below.
                if (units[i] > 0)
                    list[i] += "\t" + std::to_string(CheckedMul(SnmpTextToInt64Or(TableRowValue(t[i]), 0), units[i],
                                                                "Device " + RowName(list[i]) + ": invalid counters") /
                                                     1024);
            }
        }
        // Walks from the end, so an erase does not shift rows not yet visited.
        for (size_t i = list.size(); i-- > 0;) {
            const std::string value = TableRowValue(list[i]);
            std::string d = AsciiLower(value);
            d = d.substr(0, d.find('\t'));
            const size_t lastBlank = d.rfind(' ');
            const std::string lastWord = lastBlank == std::string::npos ? d : d.substr(lastBlank + 1);
            // Rows with unit 0 and "/dev" are always dropped; memory-like ones (buffers, swap
            // space, physical RAM, or a last word "memory") are dropped only without includeAll.
            const bool keep = units[i] != 0 && d != "/dev" &&
                              (includeAll || (d != "memory buffers" && d != "memory buffer" && d != "swap space" &&
                                              d != "physical ram" && lastWord != "memory"));
            if (keep) list[i] = value;
            else list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        }
        // A negative maxCount leaves an empty list.
        if (list.size() > static_cast<size_t>(std::max(maxCount, 0))) list.resize(std::max(maxCount, 0));
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

// Chooses, among disks of the wanted types or listed by name, the one with the least free space.
// With percent, value is the free share times 1000: size 1000 and used 250 give 75000 and
// freePercent 75. Otherwise value is the free KB: 750 free units of 4096 bytes give 3000.
bool SnmpDiskSpaceCheck(const TSnmpToolRec& target, bool fixed, bool removable, bool network, bool useNames,
                        const std::string& names, bool percent, std::string& diskName, std::string& diskDescr,
                        int64_t& value, int64_t& freePercent, int64_t& freeKB, std::string& errorText,
                        int32_t bulkSize) {
    value = -1;
    freePercent = freeKB = 0;
    errorText.clear();
    diskName.clear();
    diskDescr.clear();
    try {
        const std::string entry = "1.3.6.1.2.1.25.2.3.1";
        const TSnmpTableRun run = RunSnmpTable(target, entry, 768, -1, "", bulkSize);
        if (!run.Ok) {
            errorText = run.ErrorText;
            return false;
        }
        if (run.RowCount == 0) {
            errorText = "no disk";
            return false;
        }
        const TStringList nameList = SplitNameList(names);
        auto listed = [&](const std::string& name) { return NameListed(nameList, name); };
        const TStringList rows = SplitTableRows(run.AllRows);
        double best = -1;
        for (size_t r = 0; r < rows.size(); ++r) {
            const std::string row = Trim(rows[r]);
            // The rows come in column order, and the index column ends at the first row not under
            // ".1."; the check on the character at 22 keeps columns such as ".10" out.
            if (row.compare(0, 22, "1.3.6.1.2.1.25.2.3.1.1") != 0 || row.size() < 23 || row[22] != '.') break;
            const std::string idx = TableRowValue(row);
            const std::string type = ValueOf(run.AllRows, entry + ".2." + idx);
            const std::string description = ValueOf(run.AllRows, entry + ".3." + idx);
            const size_t blank = description.find(' ');
            std::string name = description.substr(0, blank);
            // The text after the first blank, up to 128 characters, blank included; it becomes
            // diskDescr.
            const std::string candidate = blank == std::string::npos ? std::string() : description.substr(blank, 128);
            // Drops one trailing non-alphanumeric character: "C:\" gives "C:".
            if (name.size() > 1 && !IsAlnumAscii(name.back())) name.pop_back();
            // An empty description names the disk by its index, or by r + 2 when the index is
            // empty too.
            if (name.empty()) name = idx.empty() ? std::to_string(r + 2) : idx;
            // A name list counts only when useNames is set and the list is not blank.
            const bool named = useNames && !Trim(names).empty() && listed(name);
            if (!named) {
                // With no type selected, only listed disks are considered.
                if (!fixed && !removable && !network) continue;
                const bool wanted = (type == "1.3.6.1.2.1.25.2.1.4" && fixed) ||
                                    (type == "1.3.6.1.2.1.25.2.1.10" && network) ||
                                    (type == "1.3.6.1.2.1.25.2.1.5" && removable);
                if (!wanted) continue;
            }
            const int64_t units = SnmpTextToInt64Or(ValueOf(run.AllRows, entry + ".4." + idx), -1);
            const int64_t size = SnmpTextToInt64Or(ValueOf(run.AllRows, entry + ".5." + idx), -1);
            const int64_t used = SnmpTextToInt64Or(ValueOf(run.AllRows, entry + ".6." + idx), -1);
            // An unlisted disk with an unreadable counter is skipped; for a listed one, -1 fails
            // the whole check, as any negative counter does.
            if (!named && (units == -1 || size == -1 || used == -1)) continue;
            if (units < 0 || size < 0 || used < 0) throw ESnmpCheckError("Device " + name + ": invalid counters");
            // Only a unit and a size above 0 give a free figure.
            if (units > 0 && size > 0) {
                const int64_t free = size - used;
                const double share = static_cast<double>(free) / static_cast<double>(size) * 100.0;
                const double v = percent ? share : static_cast<double>(free) * static_cast<double>(units);
                // Used above size gives a negative free amount, and such a disk is skipped.
                if (v < 0) continue;
                // The smallest value wins, and on a tie the first disk keeps it.
                if (best >= 0 && v >= best) continue;
                best = v;
                diskName = name;
                diskDescr = candidate;
                freeKB = CheckedMul(free, units, "Device " + name + ": invalid counters") / 1024;
                freePercent = RoundHalfEven(share);
                value = percent ? RoundHalfEven(best * 1000) : RoundHalfEven(best / 1024);
            } else if (named && best < 0) {
                // A named disk without usable counters shows up, unless a valid one was found.
                diskName = name;
                diskDescr = candidate;
                value = freePercent = freeKB = 0;
            }
        }
        // Nothing wanted or listed was found.
        if (diskName.empty()) {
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
