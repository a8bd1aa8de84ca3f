// snmpsim data of the Cisco tests, one community per scenario, written from the
// environment-monitor, UCS fault, memory-pool and CPU objects of a Cisco device.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace cisco_scenarios {

const std::string kEnv = "1.3.6.1.4.1.9.9.13.1.";
const std::string kFault = "1.3.6.1.4.1.9.9.719.1.1.1.1.";
const std::string kPool = "1.3.6.1.4.1.9.9.48.1.1.1.";
const std::string kStorage = "1.3.6.1.2.1.25.2.3.1.";
// A cell left out of its column.
const std::string kMissing = "\x01";

// .snmprec lines sorted by OID arcs, as snmpsim wants them.
class Rec {
public:
    // Tag from the value: numbers as INTEGER (Gauge32 above 2^31-1), anything else a string.
    Rec& Add(const std::string& oid, const std::string& value) {
        if (value == kMissing) return *this;
        const bool number = !value.empty() && value.find_first_not_of("-0123456789") == std::string::npos;
        const bool gauge = number && value[0] != '-' && std::strtoull(value.c_str(), nullptr, 10) > 2147483647ULL;
        return Tag(oid, number ? (gauge ? "66" : "2") : "4", value);
    }
    Rec& Tag(const std::string& oid, const std::string& tag, const std::string& value) {
        lines_.push_back({oid, tag + "|" + value});
        return *this;
    }
    std::string Text() const {
        auto arcs = [](const std::string& oid) {
            std::vector<unsigned long> out;
            for (size_t p = 0; p <= oid.size();) {
                size_t dot = oid.find('.', p);
                if (dot == std::string::npos) dot = oid.size();
                out.push_back(std::strtoul(oid.substr(p, dot - p).c_str(), nullptr, 10));
                p = dot + 1;
            }
            return out;
        };
        auto sorted = lines_;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [&](const auto& a, const auto& b) { return arcs(a.first) < arcs(b.first); });
        std::string text;
        for (const auto& [oid, rest] : sorted) text += oid + "|" + rest + "\n";
        return text;
    }

    // CISCO-ENVMON-MIB rows: voltage (value, low, high, state), temperature (value,
    // threshold, state), fan and power supply (state).
    Rec& Voltage(int i, const std::string& d, const std::string& v, const std::string& lo, const std::string& hi,
                 const std::string& st) {
        const std::string x = "." + std::to_string(i);
        return Add(kEnv + "2.1.2" + x, d).Add(kEnv + "2.1.3" + x, v).Add(kEnv + "2.1.4" + x, lo)
            .Add(kEnv + "2.1.5" + x, hi).Add(kEnv + "2.1.6" + x, "0").Add(kEnv + "2.1.7" + x, st);
    }
    Rec& Temp(int i, const std::string& d, const std::string& v, const std::string& thr, const std::string& st) {
        const std::string x = "." + std::to_string(i);
        return Add(kEnv + "3.1.2" + x, d).Add(kEnv + "3.1.3" + x, v).Add(kEnv + "3.1.4" + x, thr)
            .Add(kEnv + "3.1.5" + x, "0").Add(kEnv + "3.1.6" + x, st);
    }
    Rec& Fan(int i, const std::string& d, const std::string& st) {
        const std::string x = "." + std::to_string(i);
        return Add(kEnv + "4.1.2" + x, d).Add(kEnv + "4.1.3" + x, st);
    }
    Rec& Psu(int i, const std::string& d, const std::string& st) {
        const std::string x = "." + std::to_string(i);
        return Add(kEnv + "5.1.2" + x, d).Add(kEnv + "5.1.3" + x, st).Add(kEnv + "5.1.4" + x, "2");
    }
    // UCS fault: DN (column 5), description (11), severity (20).
    Rec& Fault(int i, const std::string& severity, const std::string& d, const std::string& dn) {
        const std::string x = "." + std::to_string(i);
        return Add(kFault + "5" + x, dn).Add(kFault + "11" + x, d).Add(kFault + "20" + x, severity);
    }
    // Used and free bytes of pool 1 (processor) and pool 2 (I/O).
    Rec& Pools(const std::string& used1, const std::string& free1, const std::string& used2,
               const std::string& free2) {
        return Add(kPool + "5.1", used1).Add(kPool + "6.1", free1).Add(kPool + "5.2", used2).Add(kPool + "6.2", free2);
    }
    Rec& Busy(const std::string& oneMinute) {
        return Add("1.3.6.1.4.1.9.2.1.56.0", "5").Add("1.3.6.1.4.1.9.2.1.57.0", oneMinute)
            .Add("1.3.6.1.4.1.9.2.1.58.0", "9");
    }
    // One fixed-disk storage row.
    Rec& Disk(int i, const std::string& d, const std::string& unit, const std::string& size, const std::string& used) {
        const std::string x = "." + std::to_string(i);
        return Add(kStorage + "1" + x, std::to_string(i)).Tag(kStorage + "2" + x, "6", "1.3.6.1.2.1.25.2.1.4")
            .Add(kStorage + "3" + x, d).Add(kStorage + "4" + x, unit).Add(kStorage + "5" + x, size)
            .Add(kStorage + "6" + x, used);
    }

private:
    std::vector<std::pair<std::string, std::string>> lines_;
};

// Every scenario by community.
inline std::map<std::string, std::string> Scenarios() {
    std::map<std::string, std::string> data;
    // Healthy: every sensor normal or absent; temperature indexes 1, 2 and 10 (a text
    // prefix of index 1 also matches 10); an enterprise subtree 9.9.7190 that is no UCS.
    data["cs_ok"] = Rec()
                        .Voltage(1, "+3.3V", "3300", "3100", "3500", "1")
                        .Voltage(2, "+12V", "12000", "11500", "12500", "1")
                        .Voltage(3, "-12V absent", "0", "0", "0", "5")
                        .Temp(1, "Inlet", "25", "45", "1")
                        .Temp(2, "CPU", "40", "80", "1")
                        .Temp(10, "Outlet", "31", "60", "1")
                        .Fan(1, "Fan 1", "1").Fan(2, "Fan 2", "1").Fan(3, "Fan 3", "1")
                        .Psu(1, "PS1", "1").Psu(2, "PS2", "5")
                        .Add("1.3.6.1.4.1.9.9.7190.1.0", "not a UCS")
                        .Busy("17")
                        .Pools("1000000", "3000000", "200", "800")
                        .Disk(1, "flash: Cisco flash", "1024", "1000", "250")
                        .Text();
    // Every failure state of every table, and UCS faults of every severity, one without
    // a description but with its DN.
    data["cs_bad"] = Rec()
                         .Voltage(1, "+5V", "5100", "4750", "5", "1")
                         .Voltage(2, "+3.3V", "3000", "3100", "3500", "2")
                         .Temp(1, "Inlet", "30", "45", "1")
                         .Temp(2, "CPU", "95", "80", "3")
                         .Temp(3, "Absent", "0", "0", "5")
                         .Temp(4, "Probe", "20", "-1", "1")
                         .Fan(1, "Fan 1", "1").Fan(2, "Fan 2", "3").Fan(3, "Fan 3", "4").Fan(4, "Fan 4", "7")
                         .Fan(5, "Fan 5", "5")
                         .Psu(1, "PS1", "6").Psu(2, "PS2", "9")
                         .Fault(1, "6", "Fabric down", "sys/fi-A")
                         .Fault(2, "3", "Link flapping", "sys/fi-B")
                         .Fault(3, "5", kMissing, "sys/chassis-1/blade-2")
                         .Fault(4, "1", "Info only", "sys/x")
                         .Fault(5, "0", "Cleared", "sys/y")
                         .Fault(6, "4", "Minor issue", "sys/z")
                         .Text();
    // Descriptions missing: a voltage sensor in trouble, a fan, and no processor pool.
    data["cs_nodesc"] = Rec()
                            .Voltage(1, kMissing, "2000", "2100", "2500", "3")
                            .Fan(1, "Fan A", kMissing).Fan(2, "Fan B", "1")
                            .Pools(kMissing, kMissing, "200", "800")
                            .Text();
    // Columns of unequal length: a middle voltage row without a value, the first
    // temperature sensor without a value, a fan without a state.
    data["cs_uneq"] = Rec()
                          .Voltage(1, "V1", "1000", "900", "1100", "1")
                          .Voltage(2, "V2", kMissing, "900", "1100", "1")
                          .Voltage(10, "V10", "1200", "1100", "1300", "1")
                          .Temp(1, "T1", kMissing, "50", "1")
                          .Temp(10, "T10", "30", "70", "1")
                          .Fan(1, "Fan 1", "3").Fan(2, "Fan 2", kMissing).Fan(10, "Fan 10", "1")
                          .Text();
    // Values at the limits of their types, and only the processor pool.
    data["cs_limits"] = Rec()
                            .Temp(1, "Max", "2147483647", "2147483647", "1")
                            .Temp(2, "Gauge max", "4294967295", "90", "1")
                            .Temp(3, "Zero", "0", "0", "1")
                            .Temp(4, "Negative", "-5", "90", "1")
                            .Temp(5, "S6", "10", "20", "6")
                            .Busy("100")
                            .Pools("4294967295", "4294967295", kMissing, kMissing)
                            .Text();
    // More rows than one bulk answer holds: 40 temperature sensors (200 rows, MaxRows 300)
    // and 30 fans, one of each in trouble near the end.
    Rec many;
    for (int i = 1; i <= 40; ++i)
        many.Temp(i, "T" + std::to_string(i), std::to_string(20 + i), "90", i == 39 ? "2" : "1");
    for (int i = 1; i <= 30; ++i) many.Fan(i, "F" + std::to_string(i), i == 29 ? "3" : "1");
    data["cs_many"] = many.Text();
    // A sensor state that is no number; a UCS severity that is no number; a UCS fault
    // with neither description nor DN (and no environment tables).
    data["cs_badstate"] = Rec().Voltage(3, "+5V", "5000", "4750", "5250", "abc").Text();
    data["cs_badsev"] = Rec().Fault(4, "high", "Something", "sys/a").Text();
    data["cs_nodn"] = Rec().Fault(7, "5", kMissing, kMissing).Text();
    return data;
}

}  // namespace cisco_scenarios
