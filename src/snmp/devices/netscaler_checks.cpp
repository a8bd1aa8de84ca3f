#include "snmp/devices/netscaler_checks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <vector>

#include "base/text_utils.h"
#include "snmp/snmp_table.h"
#include "snmp/snmp_tools.h"
#include "snmp/devices/reply_readers.h"

namespace jov {
namespace {

const std::string kNs = "1.3.6.1.4.1.5951.4.1.1.";
const std::string kUpTime = "1.3.6.1.2.1.1.3.0";
const std::string kSensorNames = kNs + "41.7.1.1";
const std::string kSensorValues = kNs + "41.7.1.2";

// The objects of each metric: value 1, and value 2 where there is one.
struct TNsMetricObjects {
    const char* First;
    const char* Second;
};
constexpr std::array<TNsMetricObjects, 18> kNsMetrics = {{
    {"46.2.0", "46.1.0"},
    {"46.2.0", nullptr},
    {"46.1.0", nullptr},
    {"47.296.0", nullptr},
    {"46.19.0", "46.17.0"},
    {"46.19.0", nullptr},
    {"46.17.0", nullptr},
    {"47.204.0", nullptr},
    {"47.204.0", "46.19.0"},
    {"47.210.0", "47.211.0"},
    {"47.327.0", nullptr},
    {"43.30.0", "43.29.0"},
    {"48.67.0", nullptr},
    {"48.61.0", "48.67.0"},
    {"50.6.0", nullptr},
    {"49.47.0", "49.47.0"},
    {"49.2.0", nullptr},
    {"53.1.1.0", nullptr},
}};

// The packet engine object's value on hardware without the N3 chip.
constexpr int64_t kNoN3Chip = 4294967295LL;

}  // namespace

bool NetScalerCpuCheck(const TSnmpToolRec& target, bool packetEngineCpu, int64_t& load,
                       std::string& errorText) {
    if (!packetEngineCpu) {
        int32_t value = 0;
        const bool ok = SnmpGetInteger(target, kNs + "41.1.0", value, errorText);
        load = value;
        return ok;
    }
    int64_t value = 0;
    if (!SnmpGetInt64(target, kNs + "47.365.0", value, errorText)) return false;
    // An unsigned 32-bit object: a device that sends it as an INTEGER gives -1 for all bits
    // set, and no value above 2^31 may read as a negative load.
    const uint32_t raw = static_cast<uint32_t>(value);
    if (raw == kNoN3Chip) {
        load = 0;
        errorText = "N3 chip not installed";
        return false;
    }
    load = raw;
    return true;
}

bool NetScalerMemoryCheck(const TSnmpToolRec& target, int64_t& total, int64_t& free,
                          std::string& errorText) {
    try {
        const std::string totalOid = kNs + "41.4.0", usedOid = kNs + "41.2.0";
        auto sender = CreateSnmpSender(target);
        if (!SendMultiGet(*sender, {totalOid, usedOid}, errorText)) return false;
        const int64_t megabytes = ReadReplyInt64(*sender, totalOid);
        const int64_t percent = ReadReplyInt64(*sender, usedOid);
        int64_t product = 0;
        // Figures no device can have (a share of memory in use outside 0-100 %, a size
        // that overflows) fail instead of giving a negative or overflowing free amount.
        if (__builtin_mul_overflow(megabytes, int64_t{1048576}, &total) || percent < 0 || percent > 100 ||
            __builtin_mul_overflow(100 - percent, total, &product))
            throw ESnmpCheckError("memory figures out of range: " + std::to_string(megabytes) + " MB, " +
                                  std::to_string(percent) + "%");
        // nearbyint rounds in the default mode, half to even.
        free = static_cast<int64_t>(std::nearbyint(static_cast<double>(product) / 100.0));
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

bool NetScalerMetricCheck(const TSnmpToolRec& target, int32_t metric, int32_t& upTime,
                          int64_t& value1, int64_t& value2, std::string& errorText) {
    if (metric < 0 || metric >= static_cast<int32_t>(kNsMetrics.size())) {
        errorText = "unsupported metric";
        return false;
    }
    try {
        const TNsMetricObjects& objects = kNsMetrics[metric];
        std::vector<std::string> oids = {kUpTime, kNs + objects.First};
        if (objects.Second != nullptr) oids.push_back(kNs + objects.Second);
        auto sender = CreateSnmpSender(target);
        if (!SendMultiGet(*sender, oids, errorText)) return false;
        // Time ticks are unsigned 32-bit: read them wide, then narrow, since a strict 32-bit
        // read would fail once the device has been up for about 248 days.
        upTime = static_cast<int32_t>(static_cast<uint32_t>(ReadReplyInt64(*sender, kUpTime)));
        value1 = ReadReplyInt64(*sender, oids[1]);
        value2 = objects.Second != nullptr ? ReadReplyInt64(*sender, oids[2]) : 0;
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

bool NetScalerTemperatureCheck(const TSnmpToolRec& target, bool internal, bool cpu, bool auxiliary,
                               int32_t& internalTemp, int32_t& cpuTemp, int32_t& auxTemp,
                               std::string& errorText) {
    internalTemp = cpuTemp = auxTemp = 0;
    if (!internal && !cpu && !auxiliary) internal = true;
    bool ok = false;
    try {
        std::string found, all, rows, flags, types;
        double mn = 0, mx = 0, avg = 0, total = 0;
        int32_t count = 0;
        if (!SnmpTableCheck(target, kSensorNames + ".", 256, 5, "Temperature", found, mn, mx, avg, total,
                            count, all, rows, flags, types, errorText, 8)) {
        } else if (count == 0) {
            errorText = "no temperature data";
        } else {
            struct Sensor {
                std::string oid;
                int32_t* temp;
            };
            std::vector<Sensor> sensors;
            for (const std::string& line : TableRowLines(rows)) {
                const TTableRow row = ParseTableRow(line);
                const std::string& name = row.Value;
                // The index keeps its leading "." after the column is taken off.
                const std::string valueOid = kSensorValues + row.Oid.substr(std::min(kSensorNames.size(), row.Oid.size()));
                const bool hasTemperature = name.find("Temperature") != std::string::npos;
                if (internal && name.find("InternalTemperature") != std::string::npos)
                    sensors.push_back({valueOid, &internalTemp});
                if (cpu && hasTemperature && name.find("CPU") != std::string::npos)
                    sensors.push_back({valueOid, &cpuTemp});
                if (auxiliary && name.find("AuxiliaryTemperature") != std::string::npos)
                    sensors.push_back({valueOid, &auxTemp});
            }
            if (sensors.empty()) {
                errorText = "no temperature data";
            } else {
                auto sender = CreateSnmpSender(target);
                std::vector<std::string> oids;
                for (const Sensor& s : sensors) oids.push_back(s.oid);
                if (SendMultiGet(*sender, oids, errorText)) {
                    // An error status answers for every sensor at once: report it.
                    if (sender->Reply.ErrorStatus != 0)
                        throw ESnmpCheckError(SnmpErrorStatusText(sender->Reply.ErrorStatus));
                    for (const Sensor& s : sensors) {
                        std::string varOid = s.oid, value, valueError;
                        int32_t type = 0;
                        if (!GetReplyValue(sender->Reply, varOid, false, value, type, valueError)) {
                            // A value column the device lacks altogether is no temperature data;
                            // a single sensor gone since the walk is only left out.
                            if (valueError.find("No such object") != std::string::npos)
                                throw ESnmpCheckError(valueError);
                            continue;
                        }
                        *s.temp = std::max(*s.temp, SnmpTextToInt32(value));
                    }
                    ok = true;
                    if (internal && internalTemp == 0) errorText = "no internal temperature sensors";
                    else if (cpu && cpuTemp == 0) errorText = "no CPU temperature sensors";
                    else if (auxiliary && auxTemp == 0) errorText = "no aux temperature sensors";
                    else errorText.clear();
                    ok = errorText.empty();
                }
            }
        }
    } catch (const std::exception& e) {
        errorText = e.what();
        ok = false;
    }
    if (!ok && errorText.find("No such object") != std::string::npos) errorText = "no temperature data";
    return ok;
}

}  // namespace jov
