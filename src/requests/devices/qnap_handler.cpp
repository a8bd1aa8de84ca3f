/*
 * Answers the QNAP test request. The argument lambda reads one integer from the first argument
 * line while ReadVendorRequest runs, so a non-number there refuses the request in every mode. The
 * check lambda then picks a health walk, a temperature reading or a fan reading by mode, and
 * writes values and escaped names as body lines. It returns false on any failed check.
 */
#include "base/message_codec.h"
#include "requests/devices/device_handlers.h"
#include "requests/devices/device_shape.h"
#include "snmp/devices/qnap_checks.h"

namespace jov {

void HandleTestQnap(std::string& reply, const std::string& params, TTestHostRec&) {
    static constexpr TestSwitch kModes[] = {TestSwitch::QnapHealth, TestSwitch::QnapTemp,
                                            TestSwitch::QnapFans};
    TVendorRequest request;
    int32_t argument = 0;
    auto readArgs = [&](const std::string& p, TVendorRequest& r) {
        // The fan mode does not use its argument line, but it is read like the others'.
        argument = ParamInt(p, r.ArgLine);
    };
    // The argument is read before any check runs, so the temperature switch below sees the final
    // value.
    if (!ReadVendorRequest(params, TVendorLayout::B, kModes, true, request, reply, readArgs)) return;
    const TSnmpToolRec& target = request.Target;
    RunVendorCheck(reply, [&](std::string& body, std::string& errorText) {
        switch (request.Mode) {
            case 0: {
                // Starts at -1, which is what is sent if the check succeeds without setting it.
                int32_t walkMs = -1;
                std::string message;
                if (!QnapHealthCheck(target, argument, walkMs, message, errorText)) return false;
                body = std::to_string(walkMs) + "\n" + EscapeLineBreaks(message);
                return true;
            }
            case 1: {
                int32_t temperature = 0;
                std::string diskName;
                bool ok = false;
                // The argument picks the source: 0 and 1 select the two system temperature checks,
                // and 2 selects the disk temperature check with 8 as its count argument. Any other
                // value sets "unknown test mode" as the error text, leaves ok false and so fails
                // the check.
                switch (argument) {
                    case 0: ok = QnapTemperatureCheck(target, temperature, errorText); break;
                    case 1: ok = QnapTemperature2Check(target, temperature, errorText); break;
                    case 2: ok = QnapDiskTemperatureCheck(target, 8, temperature, diskName, errorText); break;
                    default: errorText = "unknown test mode"; break;
                }
                if (!ok) return false;
                // Only the disk check receives diskName, so after the other two sources the second
                // line is empty.
                body = std::to_string(temperature) + "\n" + EscapeLineBreaks(diskName);
                return true;
            }
            default: {
                int32_t lowest = 0, highest = 0;
                std::string slowest, fastest;
                if (!QnapFanCheck(target, lowest, highest, slowest, fastest, errorText)) return false;
                // The highest speed and its fan come first, then the lowest with its fan; each fan
                // name is escaped so it stays on one line.
                body = std::to_string(highest) + "\n" + EscapeLineBreaks(fastest) + "\n" + std::to_string(lowest) +
                       "\n" + EscapeLineBreaks(slowest);
                return true;
            }
        }
    });
}

}  // namespace jov
