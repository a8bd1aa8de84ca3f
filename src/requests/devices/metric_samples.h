// What the two load-balancer handlers share: their mode arguments, and the reply of their
// metric modes: one sample of a device counter with its time value, and a second one 3 s
// later when the server's previous sample is newer than the device's clock (the device
// restarted or its clock wrapped), so the server can still form a rate.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace jov {

struct TMetricSample {
    int64_t Time = 0;  // hundredths of a second as the device counts them
    int64_t Value1 = 0;
    int64_t Value2 = 0;
};

// Takes one sample; false with the error text.
using TMetricSampler = std::function<bool(TMetricSample& sample, std::string& errorText)>;

// The wait between the two samples, in ms.
using TSamplePause = std::function<void(int32_t ms)>;
inline constexpr int32_t kSecondSamplePauseMs = 3000;

// Replaces the wait between the two samples (a sleep unless replaced) and returns the one
// it replaces. Tests install a pause that records the wait instead of sleeping.
TSamplePause SetSecondSamplePause(TSamplePause pause);

// body: k, t, value 1, value 2 on four lines (k = 2 when t < previousTime, else 1) and,
// for k = 2, the second sample's three lines. False with the error text of whichever
// sample failed.
bool MetricSampleLines(int64_t previousTime, const TMetricSampler& sampler, std::string& body,
                       std::string& errorText);

// The mode arguments of the load-balancer handlers: in the metric mode the metric (the low
// 8 bits of the line) and the time of the server's previous sample on the next line,
// otherwise three flag lines.
struct TLoadBalancerArgs {
    bool Flags[3] = {false, false, false};
    int32_t Metric = 0;
    int64_t PreviousTime = 0;
};
void ReadLoadBalancerArgs(const std::string& params, int32_t argLine, bool metricMode,
                          TLoadBalancerArgs& args);

}  // namespace jov
