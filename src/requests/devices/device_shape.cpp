/*
 * Parses the common head of a vendor request and runs its check under one reply convention. A
 * handler calls ReadVendorRequest first and calls RunVendorCheck only when it succeeds, using the
 * mode it picked.
 */
#include "requests/devices/device_shape.h"

#include <exception>

#include "base/message_codec.h"
#include "base/stamp.h"
#include "config/config.h"
#include "requests/handler_contract.h"

namespace jov {

bool ReadVendorRequest(const std::string& params, TVendorLayout layout,
                       std::span<const TestSwitch> modes, bool lowByteMode,
                       TVendorRequest& request, std::string& reply,
                       const TVendorArgReader& readArgs) {
    int32_t lastLine = 0;
    try {
        if (layout == TVendorLayout::A) {
            // In layout A an unreadable mode gets its own reply, Wrong test mode, instead of the
            // general Wrong parameter of the outer guard.
            try {
                request.Mode = ParamInt(params, 1);
            } catch (const std::exception&) {
                reply.assign(kWrongTestMode);
                return false;
            }
            if (!ParseSnmpTarget(request.Target, params, 2, lastLine, reply)) return false;
            // ParseSnmpTarget leaves in lastLine the last line it used, so the arguments start on
            // the line after it.
            request.ArgLine = lastLine + 1;
        } else {
            if (!ParseSnmpTarget(request.Target, params, 1, lastLine, reply)) return false;
            request.Mode = ParamInt(params, lastLine + 1);
            request.ArgLine = lastLine + 2;
        }
        if (readArgs) readArgs(params, request);
    } catch (const std::exception&) {
        reply.assign(kWrongParameter);
        return false;
    }
    // With lowByteMode a mode of 257 picks entry 1, and from here on the request carries the
    // picked value, not the sent one.
    const int32_t pick = lowByteMode ? (request.Mode & 0xFF) : request.Mode;
    if (pick < 0 || static_cast<size_t>(pick) >= modes.size()) {
        reply.assign(kUnknownTestMode);
        return false;
    }
    request.Mode = pick;
    return PassGate(IsTestEnabled(modes[pick]), gkTest, reply);
}

void RunVendorCheck(std::string& reply, const TVendorCheck& check) {
    try {
        std::string body;
        std::string errorText;
        if (check(body, errorText))
            reply = "200\n" + body;
        else
            reply = FailureReply(errorText);
    } catch (const std::exception& e) {
        // Exceptions thrown by the check become failure replies instead of leaving the reply
        // unset.
        reply = FailureReply(e.what());
    }
}

double VendorClockStart() {
    return NowLocal();
}

int64_t VendorElapsedMs(double startDays) {
    return ElapsedMs(startDays, NowLocal());
}

}  // namespace jov
