/*
 * Answers the Synology test request. The argument lambda reads one integer for every mode, plus
 * two flags for the health mode, while ReadVendorRequest runs. The check lambda then runs the
 * health, temperature or disk-load check. Each check writes a value line and an escaped text line;
 * the health body starts with the elapsed milliseconds instead.
 */
#include "base/message_codec.h"
#include "requests/devices/device_handlers.h"
#include "requests/devices/device_shape.h"
#include "snmp/devices/synology_checks.h"

namespace jov {

void HandleTestSyn(std::string& reply, const std::string& params, TTestHostRec&) {
    static constexpr TestSwitch kModes[] = {TestSwitch::SynHealth, TestSwitch::SynTemp,
                                            TestSwitch::SynLoad};
    TVendorRequest request;
    int32_t argument = 0;
    bool reportBusyRaid = false, checkUpgrades = false;
    auto readArgs = [&](const std::string& p, TVendorRequest& r) {
        // The health mode does not use the first argument line, but it is read (a
        // non-number there is a wrong parameter like in the other modes).
        argument = ParamInt(p, r.ArgLine);
        // Only the low byte of Mode is tested; modes other than health leave both flags false.
        if ((r.Mode & 0xFF) == 0) {
            reportBusyRaid = ParamFlag(p, r.ArgLine + 1);
            checkUpgrades = ParamFlag(p, r.ArgLine + 2);
        }
    };
    if (!ReadVendorRequest(params, TVendorLayout::B, kModes, true, request, reply, readArgs)) return;
    const TSnmpToolRec& target = request.Target;
    RunVendorCheck(reply, [&](std::string& body, std::string& errorText) {
        std::string text;
        int32_t value = 0;
        switch (request.Mode) {
            case 0: {
                const double start = VendorClockStart();
                // The two flags are passed in the opposite order from their lines: checkUpgrades
                // (line +2) first, then reportBusyRaid (line +1).
                if (!SynologyHealthCheck(checkUpgrades, reportBusyRaid, text, errorText, target)) return false;
                body = std::to_string(VendorElapsedMs(start)) + "\n" + EscapeLineBreaks(text);
                return true;
            }
            case 1: {
                // Argument 0 reads the system temperature and leaves text empty; any other value
                // reads disk temperatures with 16 as the count argument, which also fills text.
                const bool ok = argument == 0 ? SynologyTemperatureCheck(target, value, errorText)
                                              : SynologyDiskTemperatureCheck(16, value, text, errorText, target);
                if (!ok) return false;
                body = std::to_string(value) + "\n" + EscapeLineBreaks(text);
                return true;
            }
            default: {
                // The load mode passes the argument on to the disk-load check together with 16.
                if (!SynologyDiskLoadCheck(16, argument, value, text, errorText, target)) return false;
                body = std::to_string(value) + "\n" + EscapeLineBreaks(text);
                return true;
            }
        }
    });
}

}  // namespace jov
