/*
 * Reads a Synology box's state over SNMP and turns it into a message or an error text. The health
 * check sends one GetRequest for the system, power, fan and upgrade values, then walks the disk
 * and RAID status columns and names the rows that hold the worst status. The temperature and disk
 * checks read either one value or one column; the disk checks keep the row with the highest value
 * and look up that row's disk name by its index. Reply readers raise exceptions, which each check
 * catches and turns into errorText, and an error mentioning "No such object" is replaced by a
 * short fixed text.
 */
#include "snmp/devices/synology_checks.h"

#include <cmath>
#include <exception>
#include <vector>

#include "base/text_utils.h"
#include "snmp/snmp_table.h"
#include "snmp/snmp_tools.h"
#include "snmp/devices/reply_readers.h"

namespace jov {
namespace {

// Every Synology OID below is built by appending to this prefix, so the appended text never starts
// with a dot (kSyn + "1.1.0").
const std::string kSyn = "1.3.6.1.4.1.6574.";

// One column walk: the row texts and the rounded maximum of their values. The trailing dot
// keeps the walk inside its column.
bool WalkColumn(const TSnmpToolRec& target, const std::string& oid, int32_t bulkSize,
                std::string& rows, int32_t& count, double& maxValue, std::string& errorText) {
    std::string found, selected, flags, types;
    double mn = 0, avg = 0, total = 0;
    count = 0;
    maxValue = 0;
    rows.clear();
    // The outputs are reset first because SynologyHealthCheck reuses one set of variables for its
    // disk walk and its RAID walk, so each walk starts from zero and empty rows.
    return SnmpTableCheck(target, oid + ".", 512, -1, "", found, mn, maxValue, avg, total, count, rows,
                          selected, flags, types, errorText, bulkSize);
}

// Gives `fallback` for text that is not an integer or does not fit in 32 bits, so "abc" and
// "3000000000" both give the fallback, and "7" gives 7.
int32_t TextToIntDef(const std::string& text, int32_t fallback) {
    int64_t v = 0;
    if (!SnmpTextToInt64(text, v) || v < INT32_MIN || v > INT32_MAX) return fallback;
    return static_cast<int32_t>(v);
}

// RAID statuses 2, 3 and 10 (Repairing, Migrating and Canceling in SynologyRaidStatusText) count
// as busy. They are reported only on request, and when listing volumes they count as one group.
bool Busy(int32_t status) { return status == 2 || status == 3 || status == 10; }

}  // namespace

// An unknown code keeps its number in the text, so 7 gives "Status 7".
std::string SynologyDiskStatusText(int32_t status) {
    switch (status) {
        case 1: return "Ok";
        case 2: return "Initialized";
        case 3: return "Not initialized";
        case 4: return "System partition failed";
        case 5: return "Crashed";
        default: return "Status " + std::to_string(status);
    }
}

std::string SynologyRaidStatusText(int32_t status) {
    static const char* const kTexts[] = {"Ok",      "Repairing",       "Migrating",  "Expanding",
                                         "Deleting", "Creating",       "Syncing",    "Parity checking",
                                         "Assembling", "Canceling",    "Degraded",   "Crashed"};
    // The bounds check keeps the index inside the twelve texts; 0 gives "Status 0" and 13 gives
    // "Status 13".
    if (status >= 1 && status <= 12) return kTexts[status - 1];
    return "Status " + std::to_string(status);
}

bool SynologyHealthCheck(bool checkUpgrades, bool reportBusyRaid, std::string& message,
                         std::string& errorText, TSnmpToolRec target) {
    bool ok = false;
    message.clear();
    try {
        auto sender = CreateSnmpSender(target);
        const std::string sys = kSyn + "1.1.0", power = kSyn + "1.3.0", sysFan = kSyn + "1.4.1.0",
                          cpuFan = kSyn + "1.4.2.0", upgrade = kSyn + "1.5.4.0";
        // All five values come from one request, and ReadReplyInt raises when any of them is
        // missing or not an integer. The catch below turns that into a failed check.
        if (SendMultiGet(*sender, {sys, power, sysFan, cpuFan, upgrade}, errorText)) {
            std::string text;
            if (ReadReplyInt(*sender, power) != 1) text += "\r\nPower supply failure";
            if (ReadReplyInt(*sender, sysFan) != 1) text += "\r\nSystem fan failure";
            if (ReadReplyInt(*sender, cpuFan) != 1) text += "\r\nCPU fan failure";
            // The system value is read only when no power or fan fault was found. Because of
            // short-circuit evaluation, a reply without it cannot fail the check once a fault line
            // exists.
            if (text.empty() && ReadReplyInt(*sender, sys) != 1) text += "\r\nSystem failure";
            // The upgrade value is read only when asked for, so a box that lacks it still passes
            // with upgrade checks off.
            if (checkUpgrades) {
                const int32_t state = ReadReplyInt(*sender, upgrade);
                if (state == 1) text += "\r\nUpgrade available";
                if (state == 4) text += "\r\nDevice cannot check for upgrades";
            }
            // From here the base values count as read; a failed walk below clears ok again only
            // when there is no fault text to report.
            ok = true;
            std::string rows, walkError;
            int32_t count = 0;
            double maxValue = 0;
            // Disks: only a status above "not initialized" names its disks.
            if (WalkColumn(target, kSyn + "2.1.1.5", 16, rows, count, maxValue, walkError)) {
                // Only disks whose status equals the rounded maximum are listed. With statuses 1,
                // 4 and 5 the worst is 5, so only the disk at 5 is named and the disk at 4 is left
                // out.
                const int32_t worst = static_cast<int32_t>(std::nearbyint(maxValue));
                while (worst > 3 && !rows.empty()) {
                    std::string index, value;
                    SplitTableRow(rows, index, value);
                    // Text that is not an integer becomes -1, which never equals a worst above 3,
                    // so such rows are skipped.
                    if (TextToIntDef(value, -1) != worst) continue;
                    text += "\r\n" + ColumnValueOr(target, kSyn + "2.1.1.2", index, "Disk[" + index + "]") + " - " +
                            SynologyDiskStatusText(worst);
                }
            } else if (!Trim(text).empty()) {
                text += "\r\nCannot check disk status";
            } else {
                errorText = "Cannot check disk status. " + walkError;
                ok = false;
            }
            if (ok && WalkColumn(target, kSyn + "3.1.1.3", 16, rows, count, maxValue, walkError)) {
                const int32_t worst = static_cast<int32_t>(std::nearbyint(maxValue));
                // Worst 11 or 12 is always reported, and busy states only with reportBusyRaid. A
                // worst of 4 through 9 lists nothing. With statuses 1, 2 and 3 and busy reporting
                // on, the worst is 3, and both the 2 and the 3 volumes are listed because both are
                // busy.
                const bool report = worst >= 11 || (reportBusyRaid && Busy(worst));
                while (report && !rows.empty()) {
                    std::string index, value;
                    SplitTableRow(rows, index, value);
                    const int32_t status = TextToIntDef(value, -1);
                    if (status != worst && !(Busy(worst) && Busy(status))) continue;
                    text += "\r\n" + ColumnValueOr(target, kSyn + "3.1.1.2", index, "RAID[" + index + "]") + " - " +
                            SynologyRaidStatusText(status);
                }
            } else if (ok && !Trim(text).empty()) {
                text += "\r\nCannot check RAID status";
            } else if (ok) {
                errorText = "Cannot check RAID status. " + walkError;
                ok = false;
            }
            // Trimming removes the leading CR LF that every appended line starts with.
            if (ok) message = Trim(text);
        }
    } catch (const std::exception& e) {
        errorText = e.what();
        ok = false;
    }
    if (!ok && errorText.find("No such object") != std::string::npos) errorText = "synology data missed";
    return ok;
}

// Leaves `temperature` unchanged on any failure.
bool SynologyTemperatureCheck(TSnmpToolRec target, int32_t& temperature, std::string& errorText) {
    bool ok = false;
    try {
        auto sender = CreateSnmpSender(target);
        const std::string oid = kSyn + "1.2.0";
        if (SendMultiGet(*sender, {oid}, errorText)) {
            temperature = ReadReplyInt(*sender, oid);
            ok = true;
        }
    } catch (const std::exception& e) {
        errorText = e.what();
    }
    if (!ok && errorText.find("No such object") != std::string::npos) errorText = "no temperature data";
    return ok;
}

bool SynologyDiskTemperatureCheck(int32_t bulkSize, int32_t& temperature, std::string& diskName,
                                  std::string& errorText, TSnmpToolRec target) {
    // `target` is a copy, so changing its OID does not reach the caller.
    target.OID = kSyn + "2.1.1.6";
    return SynologyDiskValueCheck(true, bulkSize, temperature, diskName, errorText, target);
}

bool SynologyDiskLoadCheck(int32_t bulkSize, int32_t metric, int32_t& load, std::string& diskName,
                           std::string& errorText, TSnmpToolRec target) {
    // Only three load columns exist; any other metric would walk whatever OID the caller left.
    if (metric < 0 || metric > 2) {
        errorText = "unknown disk load metric " + std::to_string(metric);
        return false;
    }
    target.OID = kSyn + "101.1.1." + std::to_string(9 + metric);
    return SynologyDiskValueCheck(false, bulkSize, load, diskName, errorText, target);
}

bool SynologyDiskValueCheck(bool temperatureKind, int32_t bulkSize, int32_t& value,
                            std::string& diskName, std::string& errorText, TSnmpToolRec target) {
    bool ok = false;
    // -255 is both the starting value and the fallback for unreadable text. Only rows above it can
    // be chosen, and on a tie the first row with the highest value is kept.
    value = -255;
    diskName.clear();
    try {
        std::string rows;
        int32_t count = 0;
        double maxValue = 0;
        // A failed walk keeps the walk's own error text.
        if (!WalkColumn(target, target.OID, bulkSize, rows, count, maxValue, errorText)) {
        } else if (count == 0 || rows.empty()) {
            errorText = temperatureKind ? "no temperature data" : "no disk load data";
        } else {
            std::string chosen;
            while (!rows.empty()) {
                std::string index, text;
                SplitTableRow(rows, index, text);
                const int32_t v = TextToIntDef(text, -255);
                if (v > value) {
                    value = v;
                    chosen = index;
                }
            }
            // -1 also counts as no data, so a column whose values are all "-1" fails with the "no
            // valid" text.
            if (chosen.empty() || value == -255 || value == -1) {
                errorText = temperatureKind ? "no valid temperature data" : "no valid load data";
            } else {
                std::string name, error;
                // A failed name lookup does not fail the check; diskName then stays empty.
                if (SnmpGetValue(target, kSyn + "2.1.1.2." + chosen, name, error)) diskName = name;
                ok = true;
            }
        }
    } catch (const std::exception& e) {
        errorText = e.what();
        ok = false;
    }
    if (!ok && errorText.find("No such object") != std::string::npos)
        errorText = temperatureKind ? "no temperature data" : "no disk load data";
    return ok;
}

}  // namespace jov
