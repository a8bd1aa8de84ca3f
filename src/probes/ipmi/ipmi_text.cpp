/*
 * Turns the numbers a BMC reports into text. Fixed tables are indexed directly by code (sensor
 * types, units, rate units, RMCP+ statuses) or searched (completion codes), and out-of-range
 * numbers come back as a decimal, "unknown(n)" or empty. State texts are built by StateList, which
 * maps each set bit of a 16-bit state to a phrase. IpmiSensorEventText decodes sensor-specific
 * types itself and passes sensor types 1 to 4 to IpmiThresholdEventText, which reads the state by
 * event type. A few manufacturer ids switch in other texts.
 */
#include "probes/ipmi/ipmi_text.h"

#include <initializer_list>
#include <utility>

namespace jov {

// Indexed by sensor type number, with entry 0 "reserved"; the array size fixes the 0..44 range
// that IpmiSensorTypeName accepts.
const std::array<std::string_view, kIpmiSensorTypeCount> kIpmiSensorTypeNames = {
    "reserved", "Temperature", "Voltage", "Current", "Fan", "Physical Security",
    "Platform Security", "Processor", "Power Supply", "Power Unit", "Cooling Device", "Other",
    "Memory", "Drive Slot / Bay", "POST Memory Resize", "System Firmwares",
    "Event Logging Disabled", "Watchdog1", "System Event", "Critical Interrupt", "Button",
    "Module / Board", "Microcontroller", "Add-in Card", "Chassis", "Chip Set", "Other FRU",
    "Cable / Interconnect", "Terminator", "System Boot Initiated", "Boot Error", "OS Boot",
    "OS Critical Stop", "Slot / Connector", "System ACPI Power State", "Watchdog2",
    "Platform Alert", "Entity Presence", "Monitor ASIC", "LAN", "Management Subsys Health",
    "Battery", "Session Audit", "Version Change", "FRU State"};

// Indexed by unit code; code 0 and any code outside 0..92 both give an empty name through
// IpmiUnitName.
const std::array<std::string_view, kIpmiUnitCount> kIpmiUnitNames = {
    "", "degrees C", "degrees F", "degrees K", "Volts", "Amps", "Watts", "Joules",
    "Coulombs", "VA", "Nits", "lumen", "lux", "Candela", "kPa", "PSI", "Newton", "CFM", "RPM",
    "Hz", "microsecond", "millisecond", "second", "minute", "hour", "day", "week", "mil",
    "inches", "feet", "cu in", "cu feet", "mm", "cm", "m", "cu cm", "cu m", "liters",
    "fluid ounce", "radians", "steradians", "revolutions", "cycles", "gravities", "ounce",
    "pound", "ft-lb", "oz-in", "gauss", "gilberts", "henry", "millihenry", "farad",
    "microfarad", "ohms", "siemens", "mole", "becquerel", "PPM", "reserved", "Decibels", "DbA",
    "DbC", "gray", "sievert", "color temp deg K", "bit", "kilobit", "megabit", "gigabit",
    "byte", "kilobyte", "megabyte", "gigabyte", "word", "dword", "qword", "line", "hit",
    "miss", "retry", "reset", "overflow", "underrun", "collision", "packets", "messages",
    "characters", "error", "correctable error", "uncorrectable error", "fatal error",
    "grams"};

// Indexed by rate-unit code 0..7; the first and last entries are empty, as an out-of-range code
// is.
const std::array<std::string_view, kIpmiRateUnitCount> kIpmiRateUnitNames = {
    "", "microsec", "ms", "sec", "min", "hour", "day", ""};

// Indexed directly by status code, so the order must match the code numbers: index 0 is "no
// errors", index 18 "illegal parameter".
const std::array<std::string_view, kRmcpPlusStatusCount> kRmcpPlusStatusTexts = {
    "no errors",
    "insufficient resources for session",
    "invalid session ID",
    "invalid payload type",
    "invalid authentication algorithm",
    "invalid integrity algorithm",
    "no matching authentication algorithm",
    "no matching integrity payload",
    "inactive session ID",
    "invalid role",
    "unauthorized role requested",
    "insufficient resources for role",
    "invalid name length",
    "unauthorized name",
    "unauthorized GUID",
    "invalid integrity check value",
    "invalid confidentiality algorithm",
    "no matching cipher suite",
    "illegal parameter"};

namespace {

// The codes are not contiguous, so this is a list searched linearly rather than an array indexed
// by code.
constexpr std::pair<uint8_t, std::string_view> kCompletionCodes[] = {
    {0x00, "Ok"},
    {0xC0, "Node busy"},
    {0xC1, "Invalid command"},
    {0xC2, "Invalid command on LUN"},
    {0xC3, "Timeout"},
    {0xC4, "Out of space"},
    {0xC5, "Reservation cancelled or invalid"},
    {0xC6, "Request data truncated"},
    {0xC7, "Request data length invalid"},
    {0xC8, "Request data field length limit exceeded"},
    {0xC9, "Parameter out of range"},
    {0xCA, "Cannot return number of requested data bytes"},
    {0xCB, "Requested sensor, data, or record not found"},
    {0xCC, "Invalid data field in request"},
    {0xCD, "Command illegal for specified sensor or record type"},
    {0xCE, "Command response could not be provided"},
    {0xCF, "Cannot execute duplicated request"},
    {0xD0, "SDR Repository in update mode"},
    {0xD1, "Device firmeware in update mode"},
    {0xD2, "BMC initialization in progress"},
    {0xD3, "Destination unavailable"},
    {0xD4, "Insufficient privilege level"},
    {0xD5, "Command not supported in present state"},
    {0xD6, "Cannot execute command, command disabled"},
    {0xFF, "Unspecified error"},
};

// Collects ", text" for every set bit, then drops the leading separator.
class StateList {
public:
    explicit StateList(uint16_t state) : state_(state) {}
    // Bit numbers 0..15 address the 16-bit state; a set bit appends the separator even for the
    // first entry, and Text strips it later.
    void Bit(int bit, std::string_view text) {
        if (state_ & (1u << bit)) {
            out_ += ", ";
            out_ += text;
        }
    }
    // Texts go to consecutive bits from first upward, so a gap in the meanings needs a second call
    // with a new first, as the processor texts do to skip bit 7.
    void Bits(int first, std::initializer_list<std::string_view> texts) {
        for (std::string_view t : texts) Bit(first++, t);
    }
    // With no bit set this returns an empty string, which several callers pass on unchanged.
    std::string Text() const { return out_.size() >= 2 ? out_.substr(2) : out_; }
    bool Empty() const { return out_.empty(); }

private:
    uint16_t state_;
    std::string out_;
};

// A state with only bit 15 set; several sensor types report "Ok" for exactly this value before
// looking at any other bit.
constexpr uint16_t kQuietState = 0x8000;

}  // namespace

// A code not in the list, such as 0x80, comes back as its decimal, "128".
std::string IpmiCompletionCodeText(uint8_t code) {
    for (const auto& [c, text] : kCompletionCodes)
        if (c == code) return std::string(text);
    return std::to_string(code);
}

std::string RmcpPlusStatusText(uint8_t status) {
    // Status codes from 19 up are returned as decimal text.
    if (status < kRmcpPlusStatusTexts.size()) return std::string(kRmcpPlusStatusTexts[status]);
    return std::to_string(status);
}

// Negative types are rejected before the cast to size_t, where they would wrap to huge indexes;
// type 45 gives "unknown(45)".
std::string IpmiSensorTypeName(int32_t type) {
    if (type >= 0 && static_cast<size_t>(type) < kIpmiSensorTypeNames.size())
        return std::string(kIpmiSensorTypeNames[static_cast<size_t>(type)]);
    return "unknown(" + std::to_string(type) + ")";
}

// The view points into the constant table and stays valid for the program's life.
std::string_view IpmiUnitName(int32_t unit) {
    if (unit >= 0 && static_cast<size_t>(unit) < kIpmiUnitNames.size())
        return kIpmiUnitNames[static_cast<size_t>(unit)];
    return {};
}

std::string_view IpmiRateUnitName(int32_t unit) {
    if (unit >= 0 && static_cast<size_t>(unit) < kIpmiRateUnitNames.size())
        return kIpmiRateUnitNames[static_cast<size_t>(unit)];
    return {};
}

// Each case lists the texts for bits 0 upward, so state 0x0005 with event type 1 sets bits 0 and 2
// and gives "LNC going low, LC  going low". Unlisted event types and states with no listed bit
// give an empty string.
std::string IpmiThresholdEventText(int32_t manufacturer, uint8_t sensorType, uint8_t eventType,
                                   uint16_t state) {
    StateList s(state);
    switch (eventType) {
        case 1:
            s.Bits(0, {"LNC going low", "LNC going high", "LC  going low", "LC  going high",
                       "LNR going low", "LNR going high", "UNC going low", "UNC going high",
                       "UC  going low", "UC  going high", "UNR going low", "UNR going high"});
            break;
        case 2:
            s.Bits(0, {"transition to idle", "transition to active", "transition to busy"});
            break;
        case 3:
            // For manufacturer 674 with sensor type 2 only bit 0 is read: set gives "OK", clear
            // "limit exceeded", and no list is built.
            if (manufacturer == 674 && sensorType == 2)
                return (state & 1) ? "OK" : "limit exceeded";
            s.Bits(0, {"state deasserted", "state asserted"});
            break;
        case 4:
            s.Bits(0, {"predictive failure deasserted", "predictive failure asserted"});
            break;
        case 5: s.Bits(0, {"Ok", "limit exceeded"}); break;
        case 6: s.Bits(0, {"performance met", "performance lags"}); break;
        case 7:
            s.Bits(0, {"Ok", "<warn", "<critical", "<dead", ">warn", ">critical", "dead",
                       "Monitor", "Informational"});
            break;
        case 8: s.Bits(0, {"absent", "present"}); break;
        case 9: s.Bits(0, {"disabled", "enabled"}); break;
        case 10:
            s.Bits(0, {">to running", ">to in test", ">to power off", ">to online",
                       ">to offline", ">to off duty", ">to degraded", ">to power save",
                       "install error"});
            break;
        case 11:
            s.Bits(0, {"fully redundant", "redundancy lost", "redundancy degraded",
                       "non-redundant/sufficient (down)", "non-redundant/sufficient (up)",
                       "non-redundant/insufficient", "redundancy degraded (down)",
                       "redundancy degraded (up)"});
            break;
        case 12:
            s.Bits(0, {"D0 power state", "D1 power state", "D2 power state", "D3 power state"});
            break;
        default: break;
    }
    return s.Text();
}

std::string IpmiSensorEventText(int32_t manufacturer, uint8_t sensorType, uint8_t eventType,
                                uint16_t state) {
    // Sensor types 1 to 4 are read by event type only, with the generic texts.
    if (sensorType >= 1 && sensorType <= 4)
        return IpmiThresholdEventText(manufacturer, sensorType, eventType, state);
    StateList s(state);
    // Sensor types 5 to 9 are decoded the same way whatever the event type is.
    switch (sensorType) {
        case 5:
            // Only the exact quiet state means "Ok"; any other state with none of bits 0..6 set
            // yields an empty string.
            if (state == kQuietState) return "Ok";
            s.Bits(0, {"General Chassis intrusion", "Drive Bay intrusion",
                       "I/O Card area intrusion", "Processor area intrusion",
                       "System unplugged from LAN", "Unauthorized dock", "FAN area intrusion"});
            return s.Text();
        case 6:
            if (state == kQuietState) return "Ok";
            s.Bits(0, {"Front Panel Lockout violation attempted",
                       "Pre-boot password violation - user password",
                       "Pre-boot password violation - setup password",
                       "Pre-boot password violation - network boot password",
                       "Pre-boot password violation",
                       "Out-of-band access password violation"});
            return s.Text();
        case 7:
            // With no listed bit set, including bit 15 alone, the result below is "Ok".
            s.Bits(0, {"IERR", "Thermal Trip", "FRB1/BIST failure", "FRB2/Hang in POST failure",
                       "FRB3/Processor startup/init failure", "Configuration Error",
                       "SM BIOS Uncorrectable CPU-complex Error"});
            s.Bits(8, {"Disabled", "Terminator detected", "Throttled",
                       "Machine Check Exception (Uncorrectable)",
                       "Correctable Machine Check Error"});
            return s.Empty() ? "Ok" : s.Text();
        case 8:
            // Bit 0 is ignored here: the texts start at bit 1.
            s.Bits(1, {"Failure detected", "Predictive failure", "Power Supply AC lost",
                       "AC lost or out-of-range", "AC out-of-range, but present", "Config Error",
                       "Inactive"});
            return s.Empty() ? "Ok" : s.Text();
        case 9:
            if (state == kQuietState) return "Ok";
            s.Bits(0, {"Power off/down", "Power cycle", "240VA power down",
                       "Interlock power down", "AC lost", "Soft-power control failure",
                       "Failure detected", "Predictive failure"});
            return s.Text();
        default: break;
    }
    // The remaining sensor types are decoded by bit only when the event type is not 10; event type
    // 10 goes on to the transition texts below.
    if (eventType != 10) {
        switch (sensorType) {
            case 12:
                if (state == kQuietState) return "Ok";
                s.Bits(0, {"Correctable ECC", "Uncorrectable ECC", "Parity",
                           "Memory Scrub Failed", "Memory Device Disabled",
                           "Correctable ECC logging limit reached"});
                s.Bits(7, {"Configuration Error", "Spare", "Throttled"});
                return s.Empty() ? "Ok" : s.Text();
            case 13:
                // Bit 0 must be set before the other bits are read: 0x0001 alone gives "Ok",
                // 0x0003 gives "Drive Fault".
                if (!(state & 1)) return "Not present";
                s.Bits(1, {"Drive Fault", "Predictive Failure", "Hot Spare",
                           "Parity Check In Progress", "In Critical Array", "In Failed Array",
                           "Rebuild In Progress", "Rebuild Aborted"});
                return s.Empty() ? "Ok" : s.Text();
            case 15:
                if (state == kQuietState) return "Ok";
                s.Bits(0, {"System Firmware Error", "System Firmware Hang",
                           "System Firmware Progress"});
                return s.Text();
            case 21:
                // Only manufacturer 42 has a text for this type; for it a zero state gives "Not
                // Available", otherwise bit 0 alone chooses "Ok" or "Asserted".
                if (manufacturer != 42) return {};
                if (state == 0) return "Not Available";
                return (state & 1) ? "Ok" : "Asserted";
            case 40:
                if (state == kQuietState) return "Ok";
                s.Bits(0, {"Sensor access degraded or unavailable",
                           "Controller access degraded or unavailable",
                           "Management controller off-line", "Management controller unavailable",
                           "Sensor failure", "FRU failure"});
                return s.Text();
            case 41:
                // Two exact states mean "Ok"; otherwise bit 0 gives "Low" and bit 1 "Failed", and
                // a state with neither set gives an empty string.
                if (state == 0x8000 || state == 0x8004) return "Ok";
                s.Bits(0, {"Low", "Failed"});
                return s.Text();
            default: return {};
        }
    }
    // Event type 10 has texts only for manufacturer 11; every other manufacturer gets an empty
    // string.
    if (manufacturer != 11) return {};
    constexpr std::string_view kTransitions[] = {
        "transition to Running",  "transition to In Test",  "transition to Power Off",
        "transition to On Line",  "transition to Off Line", "transition to Off Duty",
        "transition to Degraded", "transition to Power",    "Install Error"};
    // Unlike the lists above, only the lowest set bit among 0..8 is reported: state 0x0012 gives
    // "transition to In Test", and with none of them set the text is "Unknown".
    for (int bit = 0; bit <= 8; ++bit)
        if (state & (1u << bit)) return std::string(kTransitions[bit]);
    return "Unknown";
}

}  // namespace jov
