/*
 * Answers the UPS test request across seven switches. One kind number is read from the argument
 * line and passed to every check. Mode 0 runs the status check and sends its escaped message and
 * two values. Every other mode runs the metric check, passing request.Mode itself, and sends an
 * empty message line before the two values, so all modes share one three-line body shape.
 */
#include "base/message_codec.h"
#include "requests/devices/device_handlers.h"
#include "requests/devices/device_shape.h"
#include "snmp/devices/ups_checks.h"

namespace jov {

void HandleTestUPS(std::string& reply, const std::string& params, TTestHostRec&) {
    static constexpr TestSwitch kModes[] = {TestSwitch::UPSHealth,  TestSwitch::UPSLoad,
                                            TestSwitch::UPSCharged, TestSwitch::UPSVoltsIN,
                                            TestSwitch::UPSVoltsOut, TestSwitch::UPSTemp,
                                            TestSwitch::UPSTime};
    TVendorRequest request;
    int32_t kind = 0;
    // A non-number on the argument line is refused by the reader in every mode, including status.
    auto readArgs = [&](const std::string& p, TVendorRequest& r) { kind = ParamInt(p, r.ArgLine); };
    if (!ReadVendorRequest(params, TVendorLayout::B, kModes, false, request, reply, readArgs)) return;
    const TSnmpToolRec& target = request.Target;
    RunVendorCheck(reply, [&](std::string& body, std::string& errorText) {
        int32_t first = 0, second = 0;
        // Only the status mode produces a message.
        if (request.Mode == 0) {
            std::string message;
            if (!UpsStatusCheck(target, kind, first, second, message, errorText)) return false;
            body = EscapeLineBreaks(message) + "\n" + std::to_string(first) + "\n" + std::to_string(second);
            return true;
        }
        // request.Mode is passed unchanged, so the metric check receives the same mode number the
        // reader chose.
        if (!UpsMetricCheck(target, kind, request.Mode, first, second, errorText)) return false;
        // The metric modes carry no message: its line stays empty.
        body = "\n" + std::to_string(first) + "\n" + std::to_string(second);
        return true;
    });
}

}  // namespace jov
