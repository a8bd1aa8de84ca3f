/*
 * Answers the Juniper test: mode 0 reports the device status with the time the check took, mode 1
 * a maximum temperature using a filter line, and mode 2 the fan counts. Each reply is an escaped
 * text line followed by its figures.
 */
#include "base/message_codec.h"
#include "requests/devices/device_handlers.h"
#include "requests/devices/device_shape.h"
#include "snmp/devices/juniper_checks.h"

namespace jov {

void HandleTestJuniper(std::string& reply, const std::string& params, TTestHostRec&) {
    static constexpr TestSwitch kModes[] = {TestSwitch::JuniperHealth, TestSwitch::JuniperTemp,
                                            TestSwitch::JuniperFans};
    TVendorRequest request;
    std::string filter;
    auto readArgs = [&](const std::string& p, TVendorRequest& r) {
        // Only mode 1 reads an argument line; for the other modes the filter stays empty.
        if (r.Mode == 1) filter = ParamLine(p, r.ArgLine);
    };
    if (!ReadVendorRequest(params, TVendorLayout::A, kModes, false, request, reply, readArgs)) return;
    const TSnmpToolRec& target = request.Target;
    RunVendorCheck(reply, [&](std::string& body, std::string& errorText) {
        std::string text;
        switch (request.Mode) {
            case 0: {
                // The timing covers only the status check, and unlike the Cisco replies the
                // milliseconds come after the text here.
                const double start = VendorClockStart();
                if (!JuniperStatusCheck(target, text, errorText)) return false;
                body = EscapeLineBreaks(text) + "\n" + std::to_string(VendorElapsedMs(start));
                return true;
            }
            case 1: {
                int32_t maxTemperature = 0;
                if (!JuniperTemperatureCheck(target, filter, maxTemperature, text, errorText)) return false;
                body = EscapeLineBreaks(text) + "\n" + std::to_string(maxTemperature);
                return true;
            }
            default: {
                // Three figures follow the text, each on its own line: fans, full and failed.
                int32_t fans = 0, full = 0, failed = 0;
                if (!JuniperFanCheck(target, fans, full, failed, text, errorText)) return false;
                body = EscapeLineBreaks(text) + "\n" + std::to_string(fans) + "\n" + std::to_string(full) +
                       "\n" + std::to_string(failed);
                return true;
            }
        }
    });
}

}  // namespace jov
