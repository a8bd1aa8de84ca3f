/*
 * Answers the NetApp test request. ReadVendorRequest reads the request with layout A and the three
 * switches in kModes, and on refusal the handler returns at once. Otherwise RunVendorCheck gets a
 * lambda that runs the one SNMP check chosen by request.Mode and writes its values as reply-body
 * lines. The lambda returns false when that check fails.
 */
#include "base/message_codec.h"
#include "requests/devices/device_handlers.h"
#include "requests/devices/device_shape.h"
#include "snmp/devices/netapp_checks.h"

namespace jov {

void HandleTestNetApp(std::string& reply, const std::string& params, TTestHostRec&) {
    static constexpr TestSwitch kModes[] = {TestSwitch::NetappHealth, TestSwitch::NetappTemp,
                                            TestSwitch::NetappDisks};
    TVendorRequest request;
    // The reply is passed in so the reader can answer a refused request itself, so a false result
    // only needs the handler to end.
    if (!ReadVendorRequest(params, TVendorLayout::A, kModes, false, request, reply)) return;
    const TSnmpToolRec& target = request.Target;
    RunVendorCheck(reply, [&](std::string& body, std::string& errorText) {
        std::string message;
        switch (request.Mode) {
            case 0: {
                // Health body: the elapsed milliseconds measured around the check, then the
                // escaped message on one line, then every value of health on its own line.
                const double start = VendorClockStart();
                TNetAppHealth health{};
                if (!NetAppHealthCheck(target, health, message, errorText)) return false;
                body = std::to_string(VendorElapsedMs(start)) + "\n" + EscapeLineBreaks(message) + "\n";
                for (int32_t v : health) body += std::to_string(v) + "\n";
                return true;
            }
            case 1: {
                int32_t a = 0, al = 0, s = 0, sl = 0;
                // The four shelf readings go out one per line in the order a, al, s, sl, with no
                // message line in front.
                if (!NetAppShelfTemperatureCheck(target, a, al, s, sl, errorText)) return false;
                for (int32_t v : {a, al, s, sl}) body += std::to_string(v) + "\n";
                return true;
            }
            default: {
                // Every mode other than 0 and 1 reads the disks: the escaped message first, then
                // each disk value on its own line.
                TNetAppDisks disks{};
                if (!NetAppDiskCheck(target, disks, message, errorText)) return false;
                body = EscapeLineBreaks(message) + "\n";
                for (int32_t v : disks) body += std::to_string(v) + "\n";
                return true;
            }
        }
    });
}

}  // namespace jov
