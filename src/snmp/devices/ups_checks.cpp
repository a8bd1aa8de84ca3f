/*
 * Checks UPS units over SNMP through the standard UPS objects and four vendor families chosen by
 * `kind`. The status check takes one of two paths by SNMP version: for version 0 each value is
 * read with its own GET, and otherwise one GetRequest asks for all of them. Both paths fill the
 * battery status and the seconds on battery, add vendor notes, and list active alarms through
 * UpsAlarmList, which walks an alarm table and maps each alarm OID to a text with UpsAlarmText.
 * The metric check looks up kUpsMetrics by mode and kind, then either walks a column and
 * summarises it, or reads one or two integers and divides them. Both checks turn an exact "SNMP
 * error: No such name" into "No data".
 */
#include "snmp/devices/ups_checks.h"

#include <cmath>
#include <exception>
#include <vector>

#include "base/text_utils.h"
#include "snmp/snmp_table.h"
#include "snmp/snmp_tools.h"
#include "snmp/devices/reply_readers.h"

namespace jov {
namespace {

const std::string kUpsMib = "1.3.6.1.2.1.33.1.";
const std::string kStdStatus = kUpsMib + "2.1.0";
const std::string kStdSeconds = kUpsMib + "2.2.0";
const std::string kStdAlarms = kUpsMib + "6.1.0";
const std::string kStdAlarmTable = kUpsMib + "6.2.1.2";
// Values in the alarm tables are alarm OIDs under these prefixes. UpsAlarmText takes the number
// after the prefix, so kStdOnBattery (prefix + "2") maps to "On battery".
const std::string kStdAlarmPrefix = kUpsMib + "6.3.";
const std::string kStdOnBattery = kUpsMib + "6.3.2";

const std::string kApc = "1.3.6.1.4.1.318.1.1.1.";
const std::string kCyber = "1.3.6.1.4.1.3808.1.1.1.";
const std::string kCyberReplace = kCyber + "2.2.5.0";
const std::string kHp = "1.3.6.1.4.1.232.165.3.";
const std::string kEaton = "1.3.6.1.4.1.534.1.";
const std::string kEatonAlarms = kEaton + "7.1.0";
const std::string kEatonAlarmTable = kEaton + "7.2.1.2";
// kEatonAlarms also starts with this prefix, but its number 0 lies outside the Eaton text range of
// 3 through 17. kEatonOnBattery (3) maps to "On battery" and kEatonPowerRestored (5) maps to
// "Utility power restored".
const std::string kEatonAlarmPrefix = kEaton + "7.1.";
const std::string kEatonOnBattery = kEaton + "7.1.3";
const std::string kEatonPowerRestored = kEaton + "7.1.5";

const char* const kNotImplemented = "not implemented";
// Compared for exact equality, so an error text that only contains these words is kept.
const char* const kNoSuchName = "SNMP error: No such name";

// Leaves `value` unchanged when the text is not an integer or lies outside 32 bits.
bool ToInt32(const std::string& text, int32_t& value) {
    int64_t wide = 0;
    if (!SnmpTextToInt64(text, wide) || wide < INT32_MIN || wide > INT32_MAX) return false;
    value = static_cast<int32_t>(wide);
    return true;
}

// A value of the last multi-value reply: replaced only when present and an integer.
void ReadIfInteger(const TSNMPSend& sender, const std::string& oid, int32_t& target) {
    // A missing or non-integer value leaves `target` as it was, so the callers' starting values
    // (status 1, seconds -1, alarms -1) stand for "not read".
    std::string varOid = oid, value, error;
    int32_t type = 0;
    if (!GetReplyValueExact(sender.Reply, varOid, false, value, type, error)) return;
    int32_t number = 0;
    if (ToInt32(value, number)) target = number;
}

// What the reply reader says of an OID the reply does not hold: the reply's error status,
// the SNMPv3 report, or that no value came back.
std::string MissingValueText(const TSNMPSend& sender) {
    std::string varOid, value, error;
    int32_t type = 0;
    SnmpValueToText(sender.Reply, -1, varOid, false, value, type, error, true);
    return error;
}

// The alarm number after `prefix`: the rest of the OID must be one decimal arc.
int32_t AlarmNumber(const std::string& oid, const std::string& prefix) {
    // Callers check starts_with first, so substr never starts past the end. Allowing at most four
    // digits keeps stoi in range. "3" gives 3, while "3.1" and "" give -1.
    const std::string rest = oid.substr(prefix.size());
    if (rest.empty() || rest.size() > 4) return -1;
    for (char c : rest)
        if (c < '0' || c > '9') return -1;
    return std::stoi(rest);
}

int32_t RoundToInt32(double value) {
    const double r = std::nearbyint(value);  // halves to even in the default rounding mode
    // The check also catches NaN, since every comparison with NaN is false. NaN clamps to
    // INT32_MAX and 3e10 clamps to INT32_MAX, while 2.5 rounds to 2.
    if (!(r > INT32_MIN - 1.0 && r < INT32_MAX + 1.0)) return r < 0 ? INT32_MIN : INT32_MAX;
    return static_cast<int32_t>(r);
}

// Filled by WalkColumn. UpsAlarmList reads `selected` as the row texts, and UpsMetricCheck reads
// rows, minValue, maxValue and average.
struct TColumnSummary {
    int32_t rows = 0;
    double minValue = 0, maxValue = 0, average = 0;
    std::string selected;
};

// One column walk (the trailing dot keeps column 1 from running on into 10-19: the table
// walk compares OID texts). `skipEmpty` leaves out rows whose value is the empty text.
bool WalkColumn(const TSnmpToolRec& target, const std::string& column, bool skipEmpty,
                TColumnSummary& out, std::string& errorText) {
    std::string found, all, flags, types;
    double total = 0;
    return SnmpTableCheck(target, column + ".", 100, skipEmpty ? 2 : -1, "", found, out.minValue,
                          out.maxValue, out.average, total, out.rows, all, out.selected, flags, types,
                          errorText, 10);
}

// Step 2 of the status check: one GetRequest for every value.
bool StatusInOneRequest(const TSnmpToolRec& target, TSNMPSend& sender, int32_t kind, int32_t& seconds,
                        int32_t& status, std::string& message, std::string& errorText) {
    // The standard status, seconds and alarm count are always asked for. APC and CyberPower add
    // their status and time values, CyberPower adds the battery replace flag, and Eaton adds its
    // own alarm count.
    std::vector<std::string> oids = {kStdStatus, kStdSeconds, kStdAlarms};
    std::string family;
    if (kind == ukApc) family = kApc;
    if (kind == ukCyberPower) family = kCyber;
    if (!family.empty()) {
        oids.push_back(family + "2.1.1.0");
        oids.push_back(family + "2.1.2.0");
    }
    if (kind == ukCyberPower) oids.push_back(kCyberReplace);
    if (kind == ukEaton) oids.push_back(kEatonAlarms);
    if (!SendMultiGet(sender, oids, errorText)) return false;

    // -1 means no alarm count was read; it separates "not read" from "no alarms" in the final
    // check.
    int32_t alarms = -1;
    std::string table;
    ReadIfInteger(sender, kStdStatus, status);
    ReadIfInteger(sender, kStdSeconds, seconds);
    ReadIfInteger(sender, kStdAlarms, alarms);
    if (alarms > 0) table = kStdAlarmTable;
    if (!family.empty()) {
        // The vendor status is read only while the status is still the default 1, so a standard
        // answer other than 1 takes precedence.
        if (status == 1) ReadIfInteger(sender, family + "2.1.1.0", status);
        // The vendor time is read only when the standard seconds are missing, and it is in
        // hundredths: 12345 gives 123 seconds.
        if (seconds == -1) {
            int32_t hundredths = -1;
            std::string varOid = family + "2.1.2.0", value, error;
            int32_t type = 0;
            if (GetReplyValueExact(sender.Reply, varOid, false, value, type, error) && ToInt32(value, hundredths))
                seconds = hundredths / 100;
        }
    }
    if (kind == ukCyberPower) {
        int32_t replace = 0;
        ReadIfInteger(sender, kCyberReplace, replace);
        if (replace == 2) message += "\r\nBattery needs replacing";
    }
    // Eaton's own alarm table is used only when the standard count is missing or zero.
    if (kind == ukEaton && alarms <= 0) {
        ReadIfInteger(sender, kEatonAlarms, alarms);
        if (alarms > 0) table = kEatonAlarmTable;
    }
    // The seconds are passed along so that UpsAlarmList can drop the on-battery alarm when the
    // time on battery is already known.
    if (alarms > 0) UpsAlarmList(target, table, alarms, seconds, message);
    // The check fails only when nothing at all was read: status still 1, seconds still -1 and no
    // alarm count. The error then comes from the reply itself.
    if (status == 1 && seconds == -1 && alarms < 0) {
        errorText = MissingValueText(sender);
        return false;
    }
    return true;
}

// Step 3 of the status check: an SNMPv1 agent fails a whole request for one unknown
// object, so every value gets a GET of its own.
bool StatusOneByOne(const TSnmpToolRec& target, TSNMPSend& sender, int32_t kind, int32_t& seconds,
                    int32_t& status, std::string& message, std::string& errorText) {
    std::string statusError, timeError, lastError;
    bool lastFailed = false;
    // Each GET overwrites lastFailed and lastError, so after any step they describe only the most
    // recent GET.
    auto get = [&](const std::string& oid, int32_t& value) {
        lastFailed = !UpsGetInteger(sender, oid, value, lastError);
        return !lastFailed;
    };
    std::string vendorStatus, vendorTime;
    // The APC and CyberPower time values are in hundredths of a second; standard seconds are used
    // as they are.
    int32_t divisor = 1;
    bool alarmsRead = false;
    int32_t value = 0;
    if (kind == ukApc || kind == ukCyberPower) {
        const std::string& family = kind == ukApc ? kApc : kCyber;
        vendorStatus = family + "2.1.1.0";
        vendorTime = family + "2.1.2.0";
        divisor = 100;
        if (kind == ukCyberPower && get(kCyberReplace, value) && value == 2)
            message += "\r\nBattery needs replacing";
    }
    // alarmsRead is set when Eaton's count is read, even when it is 0, so the standard alarm count
    // is not asked for afterwards.
    if (kind == ukEaton && get(kEatonAlarms, value)) {
        alarmsRead = true;
        if (value > 0) UpsAlarmList(target, kEatonAlarmTable, value, seconds, message);
    }
    // A failed or negative vendor value keeps that GET's error text as statusError and leaves the
    // status at its default.
    if (!vendorStatus.empty()) {
        if (get(vendorStatus, value) && value >= 0)
            status = value;
        else
            statusError = lastError;
    }
    if (!vendorTime.empty()) {
        if (get(vendorTime, value) && value >= 0)
            seconds = value / divisor;
        else
            timeError = lastError;
    }
    // A vendor status of 1 also leads to the standard GET, since 1 is also the default.
    if (status == 1) {
        if (get(kStdStatus, value) && value >= 0)
            status = value;
        else
            statusError = lastError;
        // The agent does not answer or its name does not resolve: no further GET can help.
        // The sender words a failed lookup "Cannot resolve server name ...".
        if (lastError.find("Timeout") != std::string::npos || lastError.find("hostname") != std::string::npos ||
            lastError.find("Cannot resolve") != std::string::npos) {
            errorText = lastError;
            return false;
        }
    }
    if (seconds == -1) {
        if (get(kStdSeconds, value) && value >= 0)
            seconds = value;
        else
            timeError = lastError;
    }
    // A failure here is not recorded, but it does set lastFailed and lastError for the checks
    // below.
    if (!alarmsRead && get(kStdAlarms, value) && value > 0)
        UpsAlarmList(target, kStdAlarmTable, value, seconds, message);
    // The check fails only when both status and time could not be read and the final GET also
    // failed; it then reports the status error.
    if (!statusError.empty() && !timeError.empty() && !lastError.empty()) {
        errorText = statusError;
        return false;
    }
    errorText.clear();
    if (status == 1 && seconds == -1 && lastFailed) {
        // Nothing was read: report why the last GET failed rather than fail without a reason.
        errorText = lastError;
        return false;
    }
    return true;
}

// A normal battery (2) gives an empty text, which the final Trim in UpsStatusCheck removes along
// with its line break.
std::string BatteryText(int32_t status) {
    switch (status) {
        case 1: return "Battery status Unknown";
        case 2: return "";
        case 3: return "Battery low";
        case 4: return "Battery depleted";
        default: return "Unknown battery status (" + std::to_string(status) + ")";
    }
}

// Where mode and kind read their figures: one or two single OIDs with divisors, or a
// table column summarised by the mode.
struct TMetricSource {
    // Each figure is the raw integer divided by its divisor using integer division in
    // UpsMetricCheck. A null oid2 means there is only one figure.
    const char* oid1 = nullptr;
    int32_t div1 = 1;
    const char* oid2 = nullptr;
    int32_t div2 = 1;
    const char* column = nullptr;
};

constexpr TMetricSource Single(const char* oid, int32_t div = 1) { return {oid, div, nullptr, 1, nullptr}; }
constexpr TMetricSource Pair(const char* a, int32_t da, const char* b, int32_t db) { return {a, da, b, db, nullptr}; }
constexpr TMetricSource Column(const char* column) { return {nullptr, 1, nullptr, 1, column}; }

// [mode - 1][kind]: standard, APC, CyberPower, HP, Eaton.
constexpr TMetricSource kUpsMetrics[6][5] = {
    {Column("1.3.6.1.2.1.33.1.4.4.1.5"), Single("1.3.6.1.4.1.318.1.1.1.4.2.3.0"),
     Single("1.3.6.1.4.1.3808.1.1.1.4.2.3.0"), Single("1.3.6.1.4.1.232.165.3.4.1.0"),
     Single("1.3.6.1.4.1.534.1.4.1.0")},
    {Single("1.3.6.1.2.1.33.1.2.4.0"), Single("1.3.6.1.4.1.318.1.1.1.2.2.1.0"),
     Single("1.3.6.1.4.1.3808.1.1.1.2.2.1.0"), Single("1.3.6.1.4.1.232.165.3.2.4.0"),
     Single("1.3.6.1.4.1.534.1.2.4.0")},
    {Column("1.3.6.1.2.1.33.1.3.3.1.3"),
     Pair("1.3.6.1.4.1.318.1.1.1.3.2.3.0", 1, "1.3.6.1.4.1.318.1.1.1.3.2.2.0", 1),
     Pair("1.3.6.1.4.1.3808.1.1.1.3.2.3.0", 10, "1.3.6.1.4.1.3808.1.1.1.3.2.2.0", 10),
     Column("1.3.6.1.4.1.232.165.3.3.4.1.2"), Column("1.3.6.1.4.1.534.1.3.4.1.2")},
    {Column("1.3.6.1.2.1.33.1.4.4.1.2"), Single("1.3.6.1.4.1.318.1.1.1.4.2.1.0"),
     Single("1.3.6.1.4.1.3808.1.1.1.4.2.1.0", 10), Column("1.3.6.1.4.1.232.165.3.4.4.1.2"),
     Column("1.3.6.1.4.1.534.1.4.4.1.2")},
    {Single("1.3.6.1.2.1.33.1.2.7.0"),
     Pair("1.3.6.1.4.1.318.1.1.1.2.2.2.0", 1, "1.3.6.1.4.1.318.1.1.1.4.1.4.0", 1),
     Single("1.3.6.1.4.1.3808.1.1.1.2.2.3.0"),
     Pair("1.3.6.1.4.1.232.165.3.6.1.0", 1, "1.3.6.1.4.1.232.165.3.6.5.0", 1),
     Pair("1.3.6.1.4.1.534.1.6.1.0", 1, "1.3.6.1.4.1.534.1.6.5.0", 1)},
    {Pair("1.3.6.1.2.1.33.1.2.3.0", 1, "1.3.6.1.2.1.33.1.2.2.0", 1),
     Pair("1.3.6.1.4.1.318.1.1.1.2.2.3.0", 6000, "1.3.6.1.4.1.318.1.1.1.2.1.2.0", 100),
     Pair("1.3.6.1.4.1.3808.1.1.1.2.2.4.0", 6000, "1.3.6.1.4.1.3808.1.1.1.2.1.2.0", 100),
     Pair("1.3.6.1.4.1.232.165.3.2.1.0", 60, "1.3.6.1.2.1.33.1.2.2.0", 1),
     Single("1.3.6.1.4.1.534.1.2.1.0", 60)},
};

}  // namespace

// The error text is cleared and the varbinds are reset first, so that both reflect only this one
// GET. `value` is unchanged on any failure, and text that is not an integer gives "Invalid
// number".
bool UpsGetInteger(TSNMPSend& sender, const std::string& oid, int32_t& value, std::string& errorText) {
    errorText.clear();
    ClearSnmpVarbinds(sender);
    sender.Query.PDUType = PDUGetRequest;
    sender.Query.MIBAdd(oid, "", ASN1_NULL);
    if (!sender.SendRequest()) {
        errorText = sender.LastError;
        return false;
    }
    std::string varOid = oid, text;
    int32_t type = 0;
    if (!GetReplyValue(sender.Reply, varOid, false, text, type, errorText)) return false;
    if (!ToInt32(text, value)) {
        errorText = "Invalid number";
        return false;
    }
    return true;
}

// Standard alarms 1 through 24 map to kStandard[n - 1], and Eaton alarms 3 through 17 map to
// kEatonTexts[n - 3]. Any other OID is echoed back, as in "Error ID: " followed by the OID.
std::string UpsAlarmText(const std::string& alarmOid) {
    static const char* const kStandard[] = {
        "Battery bad",       "On battery",         "Low battery",
        "Depleted battery",  "Temp bad",           "Input bad",
        "Output bad",        "Output overload",    "On bypass",
        "Bypass bad",        "Output off as requested", "UPS off as request",
        "Charger failed",    "Ups Output Off",     "Ups System Off",
        "Fan failure",       "Fuse failure",       "General fault",
        "Diag test failed",  "Communication lost", "Awaiting power",
        "Shutdown pending",  "Shutdown imminent",  "Test in progress"};
    static const char* const kEatonTexts[] = {
        "On battery",       "Low battery",       "Utility power restored", "Return from low battery",
        "Output overload",  "Internal failure",  "Battery discharged",     "Inverter failure",
        "On bypass",        "Bypass not available", "Output Off",          "Input failure",
        "Building alarm",   "Shutdown imminent", "On inverter"};
    if (alarmOid.starts_with(kStdAlarmPrefix)) {
        const int32_t n = AlarmNumber(alarmOid, kStdAlarmPrefix);
        if (n >= 1 && n <= 24) return kStandard[n - 1];
    } else if (alarmOid.starts_with(kEatonAlarmPrefix)) {
        const int32_t n = AlarmNumber(alarmOid, kEatonAlarmPrefix);
        if (n >= 3 && n <= 17) return kEatonTexts[n - 3];
    }
    return "Error ID: " + alarmOid;
}

void UpsAlarmList(const TSnmpToolRec& target, const std::string& column, int32_t alarmCount,
                  int32_t secondsOnBattery, std::string& message) {
    TColumnSummary walk;
    std::string error;
    // A failed walk leaves the message unchanged and reports nothing.
    if (!WalkColumn(target, column, true, walk, error)) return;
    if (walk.rows == 0) {
        message = "UPS alarms=" + std::to_string(alarmCount) + ", but no description available";
        return;
    }
    // Each row's value is an alarm OID. The on-battery alarm is dropped when the seconds on
    // battery are above 0, and Eaton's power-restored alarm is always dropped.
    std::string rows = walk.selected;
    while (!rows.empty()) {
        std::string index, value;
        SplitTableRow(rows, index, value);
        const bool onBattery = value == kStdOnBattery || value == kEatonOnBattery;
        if ((onBattery && secondsOnBattery > 0) || value == kEatonPowerRestored) continue;
        message += "\r\n" + UpsAlarmText(value);
    }
}

bool UpsStatusCheck(const TSnmpToolRec& target, int32_t kind, int32_t& secondsOnBattery,
                    int32_t& batteryStatus, std::string& message, std::string& errorText) {
    message.clear();
    errorText.clear();
    // Both paths test these starting values to tell whether anything was read: -1 means no time
    // and 1 means no status.
    secondsOnBattery = -1;
    batteryStatus = 1;
    bool ok = false;
    try {
        if (kind < ukStandard || kind > ukEaton) {
            errorText = kNotImplemented;
            return false;
        }
        auto sender = CreateSnmpSender(target);
        // Version 0 goes one value at a time, because on that path one unknown object fails a
        // whole multi-value request.
        ok = target.Version == 0
                 ? StatusOneByOne(target, *sender, kind, secondsOnBattery, batteryStatus, message, errorText)
                 : StatusInOneRequest(target, *sender, kind, secondsOnBattery, batteryStatus, message, errorText);
    } catch (const std::exception& e) {
        errorText = e.what();
        ok = false;
    }
    if (!ok) {
        if (errorText == kNoSuchName) errorText = "No data";
        return false;
    }
    errorText.clear();
    // The battery text is left out when an alarm already reports a low or depleted battery. For
    // example, status 3 together with a "Low battery" alarm gives only the alarm's line.
    if (message.find("Low battery") == std::string::npos && message.find("Depleted battery") == std::string::npos)
        message += "\r\n" + BatteryText(batteryStatus);
    message = Trim(message);
    return true;
}

bool UpsMetricCheck(const TSnmpToolRec& target, int32_t kind, int32_t mode, int32_t& value1,
                    int32_t& value2, std::string& errorText) {
    value1 = value2 = 0;
    errorText.clear();
    // Both indexes of kUpsMetrics are checked before use; mode runs from 1 to 6.
    if (mode < 1 || mode > 6 || kind < ukStandard || kind > ukEaton) {
        errorText = kNotImplemented;
        return false;
    }
    const TMetricSource& source = kUpsMetrics[mode - 1][kind];
    bool ok = false;
    try {
        // The table places columns only in modes 1, 3 and 4. Mode 1 takes the average, mode 3 the
        // minimum and maximum, and mode 4 the maximum, each rounded.
        if (source.column != nullptr) {
            TColumnSummary walk;
            if (WalkColumn(target, source.column, false, walk, errorText)) {
                if (walk.rows == 0) {
                    errorText = "No data";
                } else {
                    ok = true;
                    if (mode == 1) value1 = RoundToInt32(walk.average);
                    if (mode == 3) {
                        value1 = RoundToInt32(walk.minValue);
                        value2 = RoundToInt32(walk.maxValue);
                    }
                    if (mode == 4) value1 = RoundToInt32(walk.maxValue);
                }
            }
        } else {
            auto sender = CreateSnmpSender(target);
            int32_t raw = 0;
            if (UpsGetInteger(*sender, source.oid1, raw, errorText)) {
                // Integer division truncates. For CyberPower in mode 3, raw 2305 divided by 10
                // gives 230; in mode 6, 360000 divided by 6000 gives 60.
                value1 = raw / source.div1;
                ok = true;
                if (source.oid2 != nullptr) {
                    std::string secondError;
                    if (UpsGetInteger(*sender, source.oid2, raw, secondError)) {
                        value2 = raw / source.div2;
                    } else if (mode == 3 || mode == 6) {
                        errorText = secondError;
                        ok = false;
                    }
                }
                // The first sensor of these families reads 0 when it is absent.
                if (ok && mode == 5 && (kind == ukApc || kind == ukEaton) && value1 == 0 && value2 > 0)
                    value1 = value2;
            }
        }
    } catch (const std::exception& e) {
        errorText = e.what();
        ok = false;
    }
    // The text is replaced only on an exact match, as in UpsStatusCheck.
    if (!ok && errorText == kNoSuchName) errorText = "No data";
    return ok;
}

}  // namespace jov
