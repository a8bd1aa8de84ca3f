/*
 * Decodes the sensor data records held by TIPMIClass into readings, names, units and thresholds,
 * guards per-host work with a process-wide lock table, and runs two sensor tests that each return
 * a status and a text. Each test builds a client from the host record and prepares the session and
 * records while a per-host lock guard is alive. It then walks every record index, filtering by
 * sensor type, by analog or not, and by a name substring. ReadSensor asks the BMC through
 * GetSensorReading and converts the raw byte with the record's formula, and ReadSensorValue
 * converts the thresholds the same way. The lock table is keyed by the lower-cased host name and
 * guarded by one mutex.
 */
#include "probes/ipmi/ipmi_sensors.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/text_utils.h"
#include "probes/ipmi/ipmi_client.h"
#include "probes/ipmi/ipmi_sdr.h"
#include "probes/ipmi/ipmi_text.h"

namespace jov {

// ---- readings ----

namespace {

// Reads the low `bits` bits of value as two's complement. For bits 10 and value 1023, sign is 512,
// 1023 ^ 512 = 511, and 511 - 512 = -1. Callers pass only the field's bits.
int32_t SignExtend(int32_t value, int bits) {
    const int32_t sign = 1 << (bits - 1);
    return (value ^ sign) - sign;
}

// Types above 191 or from 5 to 44 count as discrete (state bits), and IsAnalogSensor repeats the
// same ranges inline.
bool IsDiscreteType(int32_t type) { return type > 191 || (type >= 5 && type <= 44); }

// Joins byte pairs low byte first into UTF-16 units and drops an odd trailing byte, so 3 bytes
// yield one unit.
std::string Utf16Name(const uint8_t* p, size_t bytes) {
    std::u16string w;
    for (size_t i = 0; i + 1 < bytes; i += 2) w += static_cast<char16_t>(p[i] | p[i + 1] << 8);
    return FromUnicodeText(w);
}

}  // namespace

// Only layout 1 carries a formula, and other layouts return the raw byte. The result is (M*x +
// B*10^Bexp)*10^Rexp, then the linearisation picked by the low 7 bits of offset 23. Example: M 5,
// B 0 and offset 29 = 0xF0 (Rexp -1, Bexp 0) turn raw 100 into (500 + 0) * 0.1 = 50. Logs of
// negative values can give NaN or infinity, which callers reject with isfinite.
double SdrDecodeReading(uint8_t raw, const TSdrSlot& slot) {
    if (slot.Data[3] != 1) return raw;
    const auto& d = slot.Data;
    // If either of the top two unit bits is set, the raw byte is read as signed, so 0xFF becomes
    // -1 instead of 255.
    const double x = (d[20] & 0xC0) != 0 ? static_cast<double>(static_cast<int8_t>(raw)) : raw;
    // M and B are 10-bit values: the low 8 bits come from offsets 24 and 26, and the high 2 bits
    // from the tops of offsets 25 and 27.
    const int32_t m = SignExtend(d[24] | (d[25] & 0xC0) << 2, 10);
    const int32_t b = SignExtend(d[26] | (d[27] & 0xC0) << 2, 10);
    const int32_t rExp = SignExtend(d[29] >> 4, 4);
    const int32_t bExp = SignExtend(d[29] & 0x0F, 4);
    double y = (m * x + b * std::pow(10.0, bExp)) * std::pow(10.0, rExp);
    switch (d[23] & 0x7F) {
        // The logarithm and inverse cases leave a zero at 0 instead of producing infinity.
        case 1: if (y != 0) y = std::log(y); break;
        case 2: if (y != 0) y = std::log10(y); break;
        case 3: if (y != 0) y = std::log2(y); break;
        case 4: y = std::exp(y); break;
        case 5: y = std::pow(10.0, y); break;
        case 6: y = std::pow(2.0, y); break;
        case 7: if (y != 0) y = 1.0 / y; break;
        case 8: y = y * y; break;
        case 9: y = y * y * y; break;
        case 10: y = std::sqrt(y); break;
        default: break;
    }
    return y;
}

// Returns true only for a usable reading. On false, ErrorText holds a completion-code text, an
// exception text or the appended availability reasons. The outputs are written before the
// availability check, so they may be set even when false is returned.
bool TIPMIClass::GetSensorReading(uint8_t sensorNumber, uint8_t& reading, uint8_t& flags,
                                  uint16_t& state) {
    ErrorText.clear();
    try {
        // The fixed request bytes come first, followed by the sensor number and a zero byte.
        std::string msg("\x20\x10\x00\x00\x00\x2D", 6);
        msg += static_cast<char>(sensorNumber);
        msg += '\x00';
        std::string packet;
        // end is the answer length, and byte 22 is the completion code, so an end of 23 or less
        // carries no code.
        const int32_t end = Command(packet, msg);
        if (end <= 23) return false;
        const uint8_t cc = static_cast<uint8_t>(packet[22]);
        if (cc != 0) {
            ErrorText = IpmiCompletionCodeText(cc);
            return false;
        }
        // Values come only from an answer that reaches past offset 26: reading, flags and
        // at least the first state byte. With fewer, a state would have to be made up (and
        // 0x8000 reads as "Ok"). The last byte is the checksum, never the second state
        // byte; a BMC that leaves that byte out gets its reserved bit 15.
        if (end <= 26) return false;
        const size_t dataEnd = static_cast<size_t>(end) - 1;
        reading = static_cast<uint8_t>(packet[23]);
        flags = static_cast<uint8_t>(packet[24]);
        const uint8_t s0 = static_cast<uint8_t>(packet[25]);
        // Example: an end of 27 gives dataEnd 26, so s1 is 0x80 and state is s0 | 0x8000.
        const uint8_t s1 = dataEnd > 26 ? static_cast<uint8_t>(packet[26]) : 0x80;
        state = static_cast<uint16_t>(s0 | s1 << 8);
        // For manufacturer 674, a reading is unavailable when bit 6 is clear or bit 5 is set. For
        // other manufacturers it is unavailable when bits 6 and 7 are both clear or bit 5 is set.
        // Flags 0x80 therefore pass in general but fail for 674.
        const bool unavailable = manufacturer_ == 674 ? (!(flags & 0x40) || (flags & 0x20))
                                                      : (flags < 64 || (flags & 0x20));
        if (unavailable) {
            // Each reason is appended with a leading space to the ErrorText that was cleared on
            // entry.
            if (flags & 0x20) ErrorText += " Init state.";
            if (!(flags & 0x40)) ErrorText += " Scanning disabled.";
            if (!(flags & 0x80)) ErrorText += " Event messages disabled.";
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        ErrorText = e.what();
        return false;
    }
}

// Offset 3 selects the record layout. Only layouts 1 and 2 carry a sensor type at offset 12, and
// the -1 returned otherwise never equals the uint8 type the tests compare with.
int32_t TIPMIClass::SdrSensorType(int32_t index) const {
    if (!SlotUsable(index)) return -1;
    const TSdrSlot& s = records_[static_cast<size_t>(index)];
    return (s.Data[3] == 1 || s.Data[3] == 2) ? s.Data[12] : -1;
}

// Analog means layout 1 with a sensor type outside the discrete ranges, so layout 2 records are
// never analog.
bool TIPMIClass::IsAnalogSensor(int32_t index) const {
    if (!SlotUsable(index)) return false;
    const TSdrSlot& s = records_[static_cast<size_t>(index)];
    return s.Data[3] == 1 && s.Data[12] < 192 && !(s.Data[12] >= 5 && s.Data[12] <= 44);
}

// The ID type/length byte sits at offset 47 in layout 1 and at offset 31 in layout 2. Its top two
// bits pick the encoding and its low five bits give the character count. True is returned once the
// layout matches, even if the name comes out empty.
bool TIPMIClass::GetSensorName(int32_t index, std::string& name, std::string& typeText) const {
    name.clear();
    typeText.clear();
    if (!SlotUsable(index)) return false;
    const TSdrSlot& s = records_[static_cast<size_t>(index)];
    if (s.Data[3] != 1 && s.Data[3] != 2) return false;
    const size_t at = s.Data[3] == 1 ? 47 : 31;
    const uint8_t typeLength = s.Data[at];
    // The ID bytes never reach past the slot, whatever the length bits claim.
    const size_t room = std::min<size_t>(16, s.Data.size() - at - 1);
    const size_t length = typeLength & 0x1F;
    const uint8_t* p = s.Data.data() + at + 1;
    switch (typeLength >> 6) {
        // The count is in characters, so the UTF-16 case reads two bytes per character.
        case 0: name = Utf16Name(p, std::min(length * 2, room)); break;
        case 1: {
            constexpr std::string_view kBcd = "0123456789 -.:,_";
            // Example: byte 0x21 gives '1' then '2', low nibble first. Here length counts nibbles,
            // while i/2 keeps the byte index under room.
            for (size_t i = 0; i < length && i / 2 < room; ++i)
                name += kBcd[(i % 2 == 0 ? p[i / 2] : p[i / 2] >> 4) & 0x0F];
            break;
        }
        case 2: name = "*6bit"; break;
        default: name.assign(reinterpret_cast<const char*>(p), std::min(length, room)); break;
    }
    if (typeLength == 0) name.clear();
    // Zero-padded IDs end at their first NUL before trimming.
    const size_t nul = name.find('\0');
    if (nul != std::string::npos) name.resize(nul);
    name = Trim(name);
    typeText = IpmiSensorTypeName(s.Data[12]);
    return true;
}

// For layout 2 and discrete types, value is the 16-bit state and unitText is the event text. For
// analog layout 1, value is the converted reading and unitText the unit. name and typeText are
// overwritten from the record at the end.
bool TIPMIClass::ReadSensor(int32_t index, double& value, std::string& name, std::string& typeText,
                            std::string& unitText) {
    if (!SlotUsable(index)) return false;
    const TSdrSlot& s = records_[static_cast<size_t>(index)];
    if (s.Data[3] != 1 && s.Data[3] != 2) return false;
    // Records with bit 0 of offset 5 set are refused before any request goes out.
    if (s.Data[5] & 1) {
        ErrorText = " System sensor (not readable)";
        return false;
    }
    uint8_t reading = 0, flags = 0;
    uint16_t state = 0;
    // The sensor number is taken from offset 7.
    if (!GetSensorReading(s.Data[7], reading, flags, state)) return false;
    const uint8_t type = s.Data[12];
    if (IsDiscreteType(type) || s.Data[3] == 2) {
        value = state;
        unitText = IpmiSensorEventText(manufacturer_, type, s.Data[13], state);
    } else {
        value = s.Data[3] == 1 ? SdrDecodeReading(reading, s) : reading;
        if (!std::isfinite(value)) {
            ErrorText = " Reading cannot be converted.";
            return false;
        }
        const uint8_t units = s.Data[20];
        unitText.clear();
        // Base unit codes above 92 get no name, so only the percent flag can add text. Modifier 1
        // divides by the rate unit in bits 3-5 and modifier 2 multiplies by it. For example, units
        // 0x0A gives modifier 1 with rate unit 1.
        if (s.Data[21] <= 92) {
            unitText = std::string(IpmiUnitName(s.Data[21]));
            const int modifier = (units >> 1) & 3;
            if (modifier == 1) unitText += "/" + std::string(IpmiRateUnitName((units >> 3) & 7));
            if (modifier == 2) unitText += "*" + std::string(IpmiRateUnitName((units >> 3) & 7));
        }
        if (units & 1) unitText += " %";
    }
    GetSensorName(index, name, typeText);
    return true;
}

// Mask bits 8 to 13 select lnc, lc, lnr, unc, uc and unr, read from offsets 41 down to 36.
// Unusable slots and layouts other than 1 leave mask 0 and every output 0.
void TIPMIClass::ReadSensorValue(int32_t index, uint16_t& mask, double& unr, double& uc,
                                 double& unc, double& lnr, double& lc, double& lnc) const {
    mask = 0;
    unr = uc = unc = lnr = lc = lnc = 0;
    if (!SlotUsable(index)) return;
    const TSdrSlot& s = records_[static_cast<size_t>(index)];
    if (s.Data[3] != 1) return;
    const uint16_t raw = static_cast<uint16_t>(s.Data[18] | s.Data[19] << 8);
    // A threshold counts when it is readable or settable: BMCs with fixed thresholds mark
    // them readable only.
    mask = static_cast<uint16_t>(raw | (raw & 0x3F) << 8);
    double* const targets[6] = {&lnc, &lc, &lnr, &unc, &uc, &unr};
    for (int bit = 0; bit < 6; ++bit) {
        if (!(mask & (1u << (8 + bit)))) continue;
        const double v = SdrDecodeReading(s.Data[static_cast<size_t>(41 - bit)], s);
        // A threshold that does not convert to a finite value is removed from the mask, so callers
        // never compare against NaN.
        if (std::isfinite(v))
            *targets[bit] = v;
        else
            mask = static_cast<uint16_t>(mask & ~(1u << (8 + bit)));
    }
}

// ---- per-host lock ----

struct THostLockEntry {
    // Holds the lower-cased name so that a release can find and erase its own table slot.
    std::string Key;
    std::condition_variable Released;
    // Counts the tokens that are waiting or holding, and the entry leaves the table when this
    // reaches zero.
    int32_t Users = 0;
    // Set while a token owns the lock.
    bool Held = false;
};

namespace {

// A function-local static, initialised once on first call, which C++11 makes thread-safe.
std::mutex& TableMutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, std::shared_ptr<THostLockEntry>>& Table() {
    static std::map<std::string, std::shared_ptr<THostLockEntry>> t;
    return t;
}

}  // namespace

// Names that differ only in case share one entry. Users is raised before the wait so that a
// release during the wait cannot erase the entry. A negative timeout acts as 0.
THostLockToken CreateAndWaitMutex(const std::string& name, int32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(TableMutex());
    const std::string key = AsciiLower(name);
    auto& slot = Table()[key];
    if (!slot) {
        slot = std::make_shared<THostLockEntry>();
        slot->Key = key;
    }
    THostLockToken entry = slot;
    ++entry->Users;
    // wait_for gives the table back while it waits, so other hosts are not held up.
    entry->Released.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                             [&] { return !entry->Held; });
    entry->Held = true;
    return entry;
}

// Clears Held and wakes one waiter before dropping the count. The map slot is erased only when no
// user remains and the slot still points to this entry. The token is null afterwards, so a
// repeated call does nothing.
void ReleaseNamedLock(THostLockToken& token) {
    if (!token) return;
    std::lock_guard<std::mutex> lock(TableMutex());
    token->Held = false;
    token->Released.notify_one();
    if (--token->Users <= 0) {
        auto it = Table().find(token->Key);
        if (it != Table().end() && it->second == token) Table().erase(it);
    }
    token.reset();
}

size_t HostLockTableSize() {
    std::lock_guard<std::mutex> lock(TableMutex());
    return Table().size();
}

// ---- the tests ----

std::string FormatSensorValue(double value) {
    // Room for the digits of the largest finite double.
    char buf[400];
    // Example: 23.6 prints "24", 3.14159 prints "3.14", and -19.999 prints "-20.00".
    if (std::fabs(value) >= 20) {
        // Printed from the double itself: a value past the 64-bit integers (exponential
        // linearisations reach them) has no integer type to pass through.
        const double r = std::nearbyint(value);
        auto res = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed, 0);
        return std::string(buf, res.ptr);
    }
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
    return std::string(buf, res.ptr);
}

namespace {

std::unique_ptr<TIPMIClass> MakeClient(const TIPMIHostRec& h) {
    auto c = std::make_unique<TIPMIClass>(h.Host, h.UserName, h.Password,
                                          static_cast<uint16_t>(h.Port), h.PrivLevel, h.AuthAlg,
                                          h.IntegAlg, h.ConfAlg);
    c->Timeout = h.Timeout;
    c->Retries = h.Retries;
    return c;
}

// The guard lives only for the PrepareSdr call, and the sensor reads that follow run outside it.
void Prepare(TIPMIClass& client, const TIPMIHostRec& host, const TIpmiTestEnv& env) {
    THostLockGuard guard(host.Host, env.LockTimeoutMs);
    PrepareSdr(client, host.Host, env.CacheFolder);
}

// Matches a case-sensitive substring, and an empty part matches every name.
bool NameMatches(const std::string& name, const std::string& part) {
    return part.empty() || name.find(part) != std::string::npos;
}

}  // namespace

// Status stays unknown with "no matched sensors" when no analog sensor of the type and name gives
// a reading. A non-recoverable or critical threshold hit marks the test bad, and a noncritical hit
// marks it as a warning when warn is set. Only an OK result reports the maximum or minimum.
void IpmiSensorValueTest(const TIPMIHostRec& host, uint8_t sensorType, const std::string& namePart,
                         bool warn, bool maximum, uint8_t& status, std::string& text,
                         const TIpmiTestEnv& env) {
    text.clear();
    status = kIpmiStatusUnknown;
    try {
        auto client = MakeClient(host);
        Prepare(*client, host, env);
        bool any = false, error = false, warning = false;
        double maxV = 0, minV = 0, reportedV = 0;
        std::string maxName, minName, reportedName;
        for (int32_t i = 0; i < client->RecordCount(); ++i) {
            if (client->SdrSensorType(i) != sensorType || !client->IsAnalogSensor(i)) continue;
            std::string name, typeText, unit;
            if (!client->GetSensorName(i, name, typeText) || !NameMatches(name, namePart)) continue;
            double v = 0;
            if (!client->ReadSensor(i, v, name, typeText, unit)) continue;
            uint16_t mask;
            double unr, uc, unc, lnr, lc, lnc;
            client->ReadSensorValue(i, mask, unr, uc, unc, lnr, lc, lnc);
            if (!any) {
                maxV = minV = v;
                maxName = minName = name;
                any = true;
            } else {
                if (v > maxV) { maxV = v; maxName = name; }
                if (v < minV) { minV = v; minName = name; }
            }
            const auto has = [&](int bit) { return (mask & (1u << bit)) != 0; };
            // A non-recoverable hit ends the walk, so its sensor is reported even over an earlier
            // critical one, and later sensors never enter min/max.
            if ((has(10) && v <= lnr) || (has(13) && v >= unr)) {
                error = true;
                reportedV = v;
                reportedName = name;
                break;
            }
            // Only the first critical sensor is reported, because later ones fail the !error
            // check.
            if (!error && ((has(9) && v <= lc) || (has(12) && v >= uc))) {
                error = true;
                reportedV = v;
                reportedName = name;
                continue;
            }
            // Only the first noncritical hit is kept, and a later error replaces it. The
            // comparisons are inclusive, so a value equal to a threshold counts.
            if (!error && !warning && warn && ((has(8) && v <= lnc) || (has(11) && v >= unc))) {
                warning = true;
                reportedV = v;
                reportedName = name;
            }
        }
        if (!any) {
            text = "no matched sensors";
            return;
        }
        if (error) {
            status = kIpmiStatusBad;
        } else if (warning) {
            status = kIpmiStatusWarning;
        } else {
            status = kIpmiStatusOk;
            reportedV = maximum ? maxV : minV;
            reportedName = maximum ? maxName : minName;
        }
        // Example: a reading of 85.2 against uc 85 on sensor "CPU" gives "85:CPU" with a bad
        // status.
        text = FormatSensorValue(reportedV) + ":" + reportedName;
    } catch (const std::exception& e) {
        text = e.what();
        status = kIpmiStatusUnknown;
    }
}

// Checks the non-analog sensors of the given type and lists each one whose state has any bit of
// stateMask set.
void IpmiSensorStateTest(const TIPMIHostRec& host, uint8_t sensorType, const std::string& namePart,
                         int32_t stateMask, uint8_t& status, std::string& text,
                         const TIpmiTestEnv& env) {
    const auto start = std::chrono::steady_clock::now();
    text.clear();
    status = kIpmiStatusUnknown;
    try {
        auto client = MakeClient(host);
        Prepare(*client, host, env);
        bool any = false;
        std::string lines;
        for (int32_t i = 0; i < client->RecordCount(); ++i) {
            if (client->SdrSensorType(i) != sensorType || client->IsAnalogSensor(i)) continue;
            std::string name, typeText, stateText;
            if (!client->GetSensorName(i, name, typeText) || !NameMatches(name, namePart)) continue;
            double v = 0;
            if (!client->ReadSensor(i, v, name, typeText, stateText)) continue;
            any = true;
            // Non-analog sensors always yield the state word from ReadSensor, so rounding returns
            // it exactly.
            const auto state = static_cast<int64_t>(std::nearbyint(v));
            if ((state & stateMask) == 0) continue;
            if (stateText.empty()) {
                // Without event text the state prints as four hex digits, so 0x8002 becomes
                // "8002".
                char hex[8];
                std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(state & 0xFFFF));
                stateText = hex;
            }
            lines += name + " " + stateText + "\r\n";
        }
        if (!any) {
            text = "no matched sensors";
        } else if (!lines.empty()) {
            status = kIpmiStatusBad;
            // Lines are joined with CRLF, and the trailing pair is cut.
            text = lines.substr(0, lines.size() - 2);
        } else {
            status = kIpmiStatusOk;
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start).count();
            // With matches but no flagged state, the text is the elapsed milliseconds since the
            // test began, including session and SDR preparation.
            text = std::to_string(ms) + " ms";
        }
    } catch (const std::exception& e) {
        text = e.what();
        status = kIpmiStatusUnknown;
    }
}

}  // namespace jov
