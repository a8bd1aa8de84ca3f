/*
 * Answers the NetScaler test request. While ReadVendorRequest runs, the argument lambda parses the
 * load-balancer lines into args, so args and its flags are filled before the check lambda runs.
 * Mode 0 reads three temperatures into a three-line body. Any other mode hands one metric sample
 * to MetricSampleLines, which builds the body against args.PreviousTime.
 */
#include "requests/devices/metric_samples.h"
#include "requests/devices/device_handlers.h"
#include "requests/devices/device_shape.h"
#include "snmp/devices/netscaler_checks.h"

namespace jov {

void HandleTestNScaler(std::string& reply, const std::string& params, TTestHostRec&) {
    static constexpr TestSwitch kModes[] = {TestSwitch::NScalTemp, TestSwitch::NScalStats};
    TVendorRequest request;
    TLoadBalancerArgs args;
    auto readArgs = [&](const std::string& p, TVendorRequest& r) {
        // Only the low byte of Mode is compared, and the reader is told true when it is 1, the
        // stats switch in kModes order.
        ReadLoadBalancerArgs(p, r.ArgLine, (r.Mode & 0xFF) == 1, args);
    };
    if (!ReadVendorRequest(params, TVendorLayout::B, kModes, true, request, reply, readArgs)) return;
    const TSnmpToolRec& target = request.Target;
    const auto& flags = args.Flags;
    RunVendorCheck(reply, [&](std::string& body, std::string& errorText) {
        // The temperature body has no trailing line break after the third value.
        if (request.Mode == 0) {
            int32_t internal = 0, cpu = 0, aux = 0;
            // The three flags read from the argument lines are passed to the check unchanged, in
            // order.
            if (!NetScalerTemperatureCheck(target, flags[0], flags[1], flags[2], internal, cpu, aux, errorText))
                return false;
            body = std::to_string(internal) + "\n" + std::to_string(cpu) + "\n" + std::to_string(aux);
            return true;
        }
        // MetricSampleLines gets the previous time from the arguments and this sampler, and writes
        // both the body and the error text itself.
        return MetricSampleLines(
            args.PreviousTime,
            [&](TMetricSample& s, std::string& error) {
                int32_t upTime = 0;
                // The check fills both sample values directly and reports the device uptime
                // separately as a signed number.
                if (!NetScalerMetricCheck(target, args.Metric, upTime, s.Value1, s.Value2, error)) return false;
                // The device's uptime is unsigned; the server compares it as such.
                s.Time = static_cast<uint32_t>(upTime);
                return true;
            },
            body, errorText);
    });
}

}  // namespace jov
