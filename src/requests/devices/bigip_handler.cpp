/*
 * Answers the BigIP test request by reading the target and then a mode in layout B, where only the
 * low byte of the mode picks health, temperature or statistics. It then runs that one check and
 * writes its raw figures as reply lines.
 */
#include "base/message_codec.h"
#include "requests/devices/metric_samples.h"
#include "requests/devices/device_handlers.h"
#include "requests/devices/device_shape.h"
#include "snmp/devices/bigip_checks.h"

namespace jov {

void HandleTestBigIP(std::string& reply, const std::string& params, TTestHostRec&) {
    static constexpr TestSwitch kModes[] = {TestSwitch::BigIPHealth, TestSwitch::BigIPTemp,
                                            TestSwitch::BigIPStats};
    TVendorRequest request;
    TLoadBalancerArgs args;
    // This runs before the mode is validated, so it tests the low byte itself: a sent mode of 258
    // has low byte 2 and reads the metric arguments, and any other mode reads the three flags.
    auto readArgs = [&](const std::string& p, TVendorRequest& r) {
        ReadLoadBalancerArgs(p, r.ArgLine, (r.Mode & 0xFF) == 2, args);
    };
    if (!ReadVendorRequest(params, TVendorLayout::B, kModes, true, request, reply, readArgs)) return;
    const TSnmpToolRec& target = request.Target;
    const auto& flags = args.Flags;
    RunVendorCheck(reply, [&](std::string& body, std::string& errorText) {
        switch (request.Mode) {
            case 0: {
                // If the check returns true without setting it, the reply shows -1; the three
                // temperatures below start at -1 for the same reason.
                int32_t powerWalkMs = -1;
                std::string message;
                if (!F5HealthCheck(target, flags[0], flags[1], flags[2], powerWalkMs, message, errorText))
                    return false;
                body = std::to_string(powerWalkMs) + "\n" + EscapeLineBreaks(message);
                return true;
            }
            case 1: {
                int32_t chassis = -1, cpu = -1, blades = -1;
                if (!F5TemperatureCheck(target, flags[0], flags[1], flags[2], chassis, cpu, blades, errorText))
                    return false;
                body = std::to_string(chassis) + "\n" + std::to_string(cpu) + "\n" + std::to_string(blades);
                return true;
            }
            default: {
                // The failover summary is a text rather than a counter, so it gets one escaped
                // line instead of the sample lines.
                if (args.Metric == f5FailoverStatusSummary) {
                    std::string value;
                    if (!F5FailoverStatus(target, value, errorText)) return false;
                    body = EscapeLineBreaks(value);
                    return true;
                }
                return MetricSampleLines(
                    args.PreviousTime,
                    [&](TMetricSample& s, std::string& error) {
                        return F5MetricCheck(target, args.Metric, s.Time, s.Value1, s.Value2, error);
                    },
                    body, errorText);
            }
        }
    });
}

}  // namespace jov
