#include "requests/devices/cisco_handler.h"

#include "base/message_codec.h"
#include "requests/devices/device_shape.h"
#include "snmp/devices/cisco_checks.h"

namespace jov {

// One sensor gives six lines: "1", then its description, value, threshold, low threshold and
// state; an empty array gives just "0".
std::string FormatCiscoSensorList(const TCiscoTempArray& sensors) {
    std::string text = std::to_string(sensors.size()) + "\n";
    for (const TCiscoTempRec& s : sensors)
        text += EscapeLineBreaks(s.Description) + "\n" + std::to_string(s.Value) + "\n" + std::to_string(s.Threshold) +
                "\n" + std::to_string(s.LowThreshold) + "\n" + std::to_string(s.State) + "\n";
    return text;
}

void HandleTestCisco(std::string& reply, const std::string& params, TTestHostRec&) {
    static constexpr TestSwitch kModes[] = {TestSwitch::CiscoHealth, TestSwitch::CiscoTemp, TestSwitch::CiscoFans,
                                            TestSwitch::CiscoPower};
    TVendorRequest request;
    bool envFlag = true, ucsFlag = true;
    int32_t minSeverity = 0;
    // Only mode 0 has arguments: a flag line shorter than two characters counts as "11", which
    // turns both checks on, and the minimum severity comes from the following line.
    auto readArgs = [&](const std::string& p, TVendorRequest& r) {
        if (r.Mode != 0) return;
        std::string flags = ParamLine(p, r.ArgLine);
        if (flags.size() < 2) flags = "11";
        envFlag = flags[0] == '1';
        ucsFlag = flags[1] == '1';
        minSeverity = ParamInt(p, r.ArgLine + 1);
    };
    if (!ReadVendorRequest(params, TVendorLayout::A, kModes, false, request, reply, readArgs)) return;
    const TSnmpToolRec& target = request.Target;
    RunVendorCheck(reply, [&](std::string& body, std::string& errorText) {
        std::string text;
        TCiscoTempArray sensors;
        // Taken before the switch, so the elapsed time of modes 0 and 2 covers the whole check.
        const double start = VendorClockStart();
        switch (request.Mode) {
            case 0:
                if (!CiscoEnvironmentCheck(target, envFlag, ucsFlag, minSeverity, text, errorText)) return false;
                body = std::to_string(VendorElapsedMs(start)) + "\n" + EscapeLineBreaks(text);
                return true;
            case 1:
                if (!CiscoTemperatureCheck(target, sensors, errorText)) return false;
                body = FormatCiscoSensorList(sensors);
                return true;
            case 2:
                if (!CiscoFanCheck(target, text, errorText)) return false;
                body = std::to_string(VendorElapsedMs(start)) + "\n" + EscapeLineBreaks(text);
                return true;
            // This is mode 3, the power check, because ReadVendorRequest has already refused any
            // mode outside 0 to 3.
            default:
                if (!CiscoVoltageCheck(target, sensors, errorText)) return false;
                body = FormatCiscoSensorList(sensors);
                return true;
        }
    });
}

}  // namespace jov
