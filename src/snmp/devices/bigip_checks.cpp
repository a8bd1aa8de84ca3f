/*
 * Reads F5 BIG-IP objects over SNMP and turns them into the raw figures the header declares.
 * Column walks go through WalkColumn, which wraps SnmpTableCheck and resets one TColumnWalk per
 * walk. Single objects are read with SnmpGetValue or SnmpGetInteger. The memory and metric checks
 * send one multi-object GetRequest through a sender and read each value back with ReadReplyInt64.
 * Failures return false with errorText set; the memory, health and metric checks also catch
 * std::exception and put its message in errorText.
 */
#include "snmp/devices/bigip_checks.h"

#include <array>
#include <cmath>
#include <exception>
#include <vector>

#include "base/stamp.h"
#include "base/text_utils.h"
#include "snmp/snmp_table.h"
#include "snmp/snmp_tools.h"
#include "snmp/devices/reply_readers.h"

namespace jov {
namespace {

// Every F5 object here is built on this prefix; kF5Stats adds "1.2." for the objects the CPU,
// memory and metric checks read.
const std::string kF5 = "1.3.6.1.4.1.3375.2.1.";
const std::string kF5Stats = kF5 + "1.2.";
// Both are passed to every SnmpTableCheck call in this file: the row limit and the last argument
// of each walk.
constexpr int32_t kBigIpMaxRows = 256;
constexpr int32_t kBulkSize = 4;

// The rows of one column walk. The walk runs under column + "." so that a column ending in
// ...1.1 does not take in ...1.10.
struct TColumnWalk {
    std::string All;       // every row read
    std::string Selected;  // the rows the filter kept
    int32_t Count = 0;     // of Selected
    double Max = 0;
};

bool WalkColumn(const TSnmpToolRec& target, const std::string& column, int32_t skipOp,
                const std::string& skipValue, TColumnWalk& walk, std::string& errorText) {
    std::string found, flags, types;
    double mn = 0, avg = 0, total = 0;
    // Reset first because F5HealthCheck reuses one TColumnWalk for three columns. The outputs not
    // kept (found, minimum, average, total, flags, types) are locals dropped on return.
    walk = {};
    return SnmpTableCheck(target, column + ".", kBigIpMaxRows, skipOp, skipValue, found, mn, walk.Max, avg,
                          total, walk.Count, walk.All, walk.Selected, flags, types, errorText, kBulkSize);
}

// "(#1,#3)" from the kept rows; empty when no row has an index.
std::string IndexList(std::string rows) {
    // rows is taken by value because SplitTableRow consumes it row by row, and rows without an
    // index add nothing. Example: indexes 1 and 3 build "#1", then "#1,#3", and the parentheses
    // are added last.
    std::string list;
    while (!rows.empty()) {
        std::string index, value;
        SplitTableRow(rows, index, value);
        if (index.empty()) continue;
        list += (list.empty() ? "#" : ",#") + index;
    }
    return list.empty() ? list : "(" + list + ")";
}

// std::nearbyint in the default rounding mode sends halves to the even neighbour, so 2.5 gives 2
// and 3.5 gives 4. Results outside the int32 range saturate by the sign of the input: 3e9 gives
// INT32_MAX and -3e9 gives INT32_MIN. NaN fails both comparisons and, not being below zero, gives
// INT32_MAX.
int32_t RoundHalfEvenInt32(double value) {
    const double r = std::nearbyint(value);
    if (!(r > INT32_MIN - 1.0 && r < INT32_MAX + 1.0)) return value < 0 ? INT32_MIN : INT32_MAX;
    return static_cast<int32_t>(r);
}

// Appends " (summary)" or " (cannot retrieve summary)"; the read's error stays in errorText.
std::string SummaryPart(const TSnmpToolRec& target, const std::string& oid, std::string& errorText) {
    std::string summary;
    // On failure SnmpGetValue has already put its error in errorText, which F5HealthCheck may
    // append under the message.
    if (SnmpGetValue(target, oid, summary, errorText)) return " (" + summary + ")";
    return " (cannot retrieve summary)";
}

// The objects each metric reads, in the order the values are combined.
struct TF5MetricObjects {
    std::vector<const char*> Suffixes;
};

// Indexed by metric number. Entry 0 is empty and unused because F5MetricCheck refuses metric 0,
// and entries 1 to 32 each name at least one object under kF5Stats. An entry must hold enough
// suffixes for the highest r index that CombineMetric reads for that metric, for example six for
// the case that reads r[4] and r[5].
const std::array<TF5MetricObjects, 33>& MetricObjects() {
    static const std::array<TF5MetricObjects, 33> kTable = {{
        {{}},
        {{"1.8.0", "1.15.0"}},
        {{"1.8.0"}},
        {{"1.15.0"}},
        {{"9.2.0"}},
        {{"10.2.0"}},
        {{"1.21.0"}},
        {{"1.28.0"}},
        {{"1.7.0", "1.14.0"}},
        {{"1.7.0"}},
        {{"1.14.0"}},
        {{"9.6.0", "9.9.0", "10.6.0", "10.9.0"}},
        {{"9.6.0", "9.9.0", "10.6.0", "10.9.0", "1.7.0", "1.14.0"}},
        {{"9.6.0", "9.9.0", "10.6.0", "10.9.0", "9.27.0"}},
        {{"9.6.0", "9.9.0", "10.6.0", "10.9.0", "9.29.0"}},
        {{"1.21.0", "1.28.0"}},
        {{"1.21.0", "1.28.0", "1.8.0", "1.15.0"}},
        {{"1.3.0", "1.5.0", "1.10.0", "1.12.0"}},
        {{"1.3.0", "1.5.0"}},
        {{"1.10.0", "1.12.0"}},
        {{"1.46.0"}},
        {{"1.46.0", "1.2.0", "1.4.0", "1.9.0", "1.11.0"}},
        {{"4.7.0"}},
        {{"4.4.0", "4.7.0"}},
        {{"4.5.0", "4.7.0"}},
        {{"4.6.0", "4.7.0"}},
        {{"4.3.0", "4.7.0"}},
        {{"22.2.0", "22.3.0"}},
        {{"23.2.0", "23.4.0"}},
        {{"23.2.0", "23.3.0"}},
        {{"24.2.0"}},
        {{"26.2.0"}},
        {{"26.3.0"}},
    }};
    return kTable;
}

// Kilobytes as bytes; a figure no device can have fails instead of overflowing.
int64_t KilobytesToBytes(int64_t kilobytes) {
    // __builtin_mul_overflow tells whether kilobytes * 1024 fits in int64_t. 16384 kB gives
    // 16777216 bytes, while anything above about 9.0e15 kB throws ESnmpCheckError, which
    // F5MemoryCheck catches.
    int64_t bytes = 0;
    if (__builtin_mul_overflow(kilobytes, int64_t{1024}, &bytes))
        throw ESnmpCheckError("\"" + std::to_string(kilobytes) + "\" is out of range");
    return bytes;
}

// Value 1 and value 2 of a metric from its counters r (in table order). Sums and
// differences wrap like the 64-bit counters they are made of.
void CombineMetric(int32_t metric, const std::vector<int64_t>& r, int64_t& value1, int64_t& value2) {
    // These are the defaults for the default case. r is never empty here because every entry
    // F5MetricCheck can reach has at least one suffix.
    value1 = r[0];
    value2 = r.size() > 1 ? r[1] : 0;
    // Adding as uint64_t wraps modulo 2^64 instead of overflowing signed arithmetic.
    auto add = [](int64_t a, int64_t b) {
        return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
    };
    // sum(from, to) adds r[from] up to r[to - 1].
    auto sum = [&](size_t from, size_t to) {
        int64_t s = 0;
        for (size_t i = from; i < to; ++i) s = add(s, r[i]);
        return s;
    };
    switch (metric) {
        case f5CurrConnections:
        case f5Connections_sec:
        case f5ClientTraffic:
        case f5ServerTraffic:
            value1 = add(r[0], r[1]);
            value2 = r[1];
            break;
        case f5SSLConns_sec:
        case f5TotalTraffic:
            // Example with r = {10, 20, 30, 40, 5, 6}: sum(0, 4) is 100. The SSL ratio case then
            // gives value2 = 5 + 6 = 11, and the certificate and handshake cases give value1 = 5
            // and value2 = 100.
            value1 = sum(0, 4);
            value2 = 0;
            break;
        case f5SSlConns_ratio:
            value1 = sum(0, 4);
            value2 = add(r[4], r[5]);
            break;
        case f5SSLCertInvalid_ratio:
        case f5SSLHandShakeErr_ratio:
            value1 = r[4];
            value2 = sum(0, 4);
            break;
        case f5PvaConn_sec:
            value1 = add(r[0], r[1]);
            value2 = 0;
            break;
        case f5PvaConn_ratio:
            value1 = add(r[0], r[1]);
            value2 = add(r[2], r[3]);
            break;
        case f5DroppedPacketsRatio:
            value1 = r[0];
            // sum(1, 5) totals the four objects after the first, so the first counter stands
            // against the sum of the other four.
            value2 = sum(1, 5);
            break;
        case f5HttpTotErrors_ratio:
            value1 = r[0];
            // The difference is taken as uint64_t so it wraps: r = {100, 30} gives value1 100 and
            // value2 70.
            value2 = static_cast<int64_t>(static_cast<uint64_t>(r[0]) - static_cast<uint64_t>(r[1]));
            break;
        default:
            // One object: value 2 is 0; two objects taken as they are.
            if (r.size() == 1) value2 = 0;
            break;
    }
}

}  // namespace

std::string F5ColorName(int32_t color) {
    static const char* const kNames[] = {"green", "yellow", "RED", "blue", "gray", "black"};
    // Values 0 to 5 index kNames. Any other value, negatives included, becomes "#" and the number,
    // for example 7 gives "#7".
    if (color >= 0 && color <= 5) return kNames[color];
    return "#" + std::to_string(color);
}

bool F5CpuCheck(const TSnmpToolRec& target, int32_t mode, int32_t& load, std::string& errorText) {
    static const char* const kWindows[] = {"20.13.0", "20.21.0", "20.29.0", "20.37.0"};
    // The mode is range-checked before it indexes kWindows, whose four entries serve modes 0 to 3.
    if (mode < 0 || mode > 3) {
        errorText = "invalid parameter";
        return false;
    }
    return SnmpGetInteger(target, kF5Stats + kWindows[mode], load, errorText);
}

bool F5MemoryCheck(const TSnmpToolRec& target, int32_t kind, int64_t& total, int64_t& free,
                   std::string& errorText) {
    std::string totalOid, usedOid;
    switch (kind) {
        case tmcPhysical: totalOid = "20.42.0", usedOid = "20.43.0"; break;
        case tmcSwap: totalOid = "1.143.0", usedOid = "1.144.0"; break;
        case tmcVirtual: totalOid = "20.48.0", usedOid = "20.49.0"; break;
        case tcmF5memSwap: totalOid = "20.50.0", usedOid = "20.51.0"; break;
        default:
            errorText = "unsupported metric";
            return false;
    }
    // Total and used are asked in one request. A failed send leaves its error in errorText. Any
    // exception thrown while reading or converting a value lands in the catch.
    try {
        auto sender = CreateSnmpSender(target);
        if (!SendMultiGet(*sender, {kF5Stats + totalOid, kF5Stats + usedOid}, errorText)) return false;
        total = KilobytesToBytes(ReadReplyInt64(*sender, kF5Stats + totalOid));
        const int64_t used = KilobytesToBytes(ReadReplyInt64(*sender, kF5Stats + usedOid));
        // Example: total 8388608 kB and used 2097152 kB become 8589934592 and 2147483648 bytes, so
        // free is 6442450944. The subtraction wraps as unsigned instead of overflowing.
        free = static_cast<int64_t>(static_cast<uint64_t>(total) - static_cast<uint64_t>(used));
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

bool F5TemperatureCheck(const TSnmpToolRec& target, bool chassis, bool cpu, bool blades,
                        int32_t& chassisTemp, int32_t& cpuTemp, int32_t& bladeTemp,
                        std::string& errorText) {
    // Asking for nothing still reads the chassis, so at least one part is always walked.
    if (!cpu && !blades) chassis = true;
    // All three are set before any walk, so a part skipped or failed reads -1.
    chassisTemp = cpuTemp = bladeTemp = -1;
    errorText.clear();
    struct Part {
        bool asked;
        const char* column;
        const char* none;
        int32_t* temp;
    } parts[] = {
        {chassis, "3.2.3.2.1.2", "no chassis temperature data", &chassisTemp},
        {cpu, "3.6.2.1.2", "no CPU temperature data", &cpuTemp},
        {blades, "3.2.4.2.1.2", "no blade temperature data", &bladeTemp},
    };
    bool ok = false;
    for (const Part& part : parts) {
        // Once a part has failed, errorText is set and the later parts are skipped. A part already
        // read keeps its temperature even when the check then returns false, because ok reflects
        // only the last part walked.
        if (!part.asked || !errorText.empty()) continue;
        TColumnWalk walk;
        ok = WalkColumn(target, kF5 + part.column, -1, "", walk, errorText);
        // A walk that succeeds with no rows counts as a failure with that part's own message,
        // which also stops the remaining parts.
        if (ok && walk.Count == 0) {
            errorText = part.none;
            ok = false;
        }
        // The hottest sensor is the walk's maximum after rounding: readings 41 and 47.5 give 48.
        if (ok) *part.temp = RoundHalfEvenInt32(walk.Max);
    }
    // Any failure whose text contains "No such object" is reported as the generic "no temperature
    // data".
    if (!ok && errorText.find("No such object") != std::string::npos) errorText = "no temperature data";
    return ok;
}

bool F5HealthCheck(const TSnmpToolRec& target, bool reportYellowFailover, bool reportBlue,
                   bool reportGray, int32_t& powerWalkMs, std::string& message,
                   std::string& errorText) {
    message.clear();
    errorText.clear();
    // powerWalkMs stays -1 unless the power walk completes.
    powerWalkMs = -1;
    try {
        // Power supplies and fans: status 0 is a failed unit, the others are left out.
        TColumnWalk walk;
        const TDateTime start = NowLocal();
        if (!WalkColumn(target, kF5 + "3.2.2.2.1.2", 3, "0", walk, errorText)) return false;
        // The elapsed time is multiplied by kMSecsPerDay, so the difference is counted in days. A
        // walk of half a second is about 5.787e-6 days and rounds to 500.
        powerWalkMs = RoundHalfEvenInt32((NowLocal() - start) * kMSecsPerDay);
        // A power walk that succeeds but returns no rows at all, filtered or not, fails the check.
        if (walk.All.empty()) {
            errorText = "Cannot retrieve power supply status";
            return false;
        }
        if (walk.Count > 0) message += "\r\nPower supply failure " + IndexList(walk.Selected);

        std::string fanError;
        // Fans use their own error string so that a failed fan walk does not end the check. Its
        // error is copied into errorText, where the disk walk and the colour reads may overwrite
        // it, and fanError is kept for the final decision.
        const bool fansOk = WalkColumn(target, kF5 + "3.2.1.2.1.2", 3, "0", walk, fanError);
        errorText = fanError;
        if (fansOk && walk.Count > 0) message += "\r\nFan failure " + IndexList(walk.Selected);

        // Disks: 3 and above are missing or failed.
        if (WalkColumn(target, kF5 + "7.7.2.1.5", 0, "3", walk, errorText) && walk.Count > 0) {
            message += "\r\nDisk failure " + IndexList(walk.Selected);
            // The kept rows are split again to name each disk. The name is read from 7.7.2.1.2
            // plus the row's index, or is the index itself when that read fails. State 3 reads
            // "missed", 4 reads "failed", and any other value is shown raw.
            std::string rows = walk.Selected;
            while (!rows.empty()) {
                std::string index, value, name, nameError;
                SplitTableRow(rows, index, value);
                if (!SnmpGetValue(target, kF5 + "7.7.2.1.2." + index, name, nameError)) name = index;
                int64_t state = 0;
                const bool numeric = SnmpTextToInt64(value, state);
                message += "\r\nDisk in slot " + name + " ";
                if (numeric && state == 3) message += "missed";
                else if (numeric && state == 4) message += "failed";
                else message += " status#" + value;
            }
        }

        int32_t color = 0;
        // errorText is cleared here and again before the sync read. The error left at the end can
        // therefore come only from the sync read or its summary; disk and failover errors are
        // dropped.
        errorText.clear();
        // Red (2) is always reported, while yellow, blue and gray are reported only when their
        // flag is set.
        if (SnmpGetInteger(target, kF5 + "14.3.3.0", color, errorText) &&
            (color == 2 || (color == 1 && reportYellowFailover) || (color == 3 && reportBlue) ||
             (color == 4 && reportGray))) {
            // The summary beside the colour object, as for the sync state.
            message += "\r\nFailover status: " + F5ColorName(color) + SummaryPart(target, kF5 + "14.3.4.0", errorText);
        }
        errorText.clear();
        // Sync reports yellow (1) and red (2) always, and blue and gray only by flag.
        if (SnmpGetInteger(target, kF5 + "14.1.3.0", color, errorText) &&
            (color == 1 || color == 2 || (color == 3 && reportBlue) || (color == 4 && reportGray))) {
            message += "\r\nSync status: " + F5ColorName(color) + SummaryPart(target, kF5 + "14.1.4.0", errorText);
        }

        message = Trim(message);
        // The check succeeds when something is reported or the fan walk worked. A failed fan walk
        // with nothing else to say fails the check, and fanError becomes its reason if no sync
        // error is left.
        const bool ok = !message.empty() || fansOk;
        // An error left over beside a message becomes the message's last line.
        if (!errorText.empty() && !message.empty()) message += "\r\n" + errorText;
        // Failing with nothing to report leaves the fan walk as the reason.
        if (!ok && errorText.empty()) errorText = fanError;
        return ok;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

bool F5FailoverStatus(const TSnmpToolRec& target, std::string& value, std::string& errorText) {
    return SnmpGetValue(target, kF5 + "14.3.3.0", value, errorText);
}

bool F5MetricCheck(const TSnmpToolRec& target, int32_t metric, int64_t& timeStamp,
                   int64_t& value1, int64_t& value2, std::string& errorText) {
    // Metrics 1 to 32 match the filled entries of MetricObjects. 0, whose entry is empty, and
    // negative values are refused before any indexing.
    if (metric <= 0 || metric > 32) {
        errorText = "unsupported metric";
        return false;
    }
    try {
        const std::string upTime = "1.3.6.1.2.1.1.3.0", engineTime = "1.3.6.1.6.3.10.2.1.3.0";
        // Uptime and engine time come first in the one request, so the metric objects follow from
        // index 2 on, in table order.
        std::vector<std::string> oids = {upTime, engineTime};
        for (const char* suffix : MetricObjects()[metric].Suffixes) oids.push_back(kF5Stats + suffix);
        auto sender = CreateSnmpSender(target);
        if (!SendMultiGet(*sender, oids, errorText)) return false;
        const int64_t ticks = ReadReplyInt64(*sender, upTime);
        // Engine time is cast to uint32_t before scaling. The int64 product is then at most about
        // 4.29e11 and cannot overflow.
        const uint32_t seconds = static_cast<uint32_t>(ReadReplyInt64(*sender, engineTime));
        // Engine seconds keep counting where the 32-bit tick count wraps after 497 days.
        timeStamp = static_cast<int64_t>(seconds) * 100 + ticks % 100;
        std::vector<int64_t> r;
        for (size_t i = 2; i < oids.size(); ++i) r.push_back(ReadReplyInt64(*sender, oids[i]));
        CombineMetric(metric, r, value1, value2);
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

}  // namespace jov
