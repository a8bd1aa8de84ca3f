/*
 * Shapes the metric-mode reply of the load-balancer handlers and reads their mode arguments. The
 * pause between the two samples sits in one replaceable slot that gPauseLock guards.
 */
#include "requests/devices/metric_samples.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "requests/handler_contract.h"

namespace jov {
namespace {

std::mutex gPauseLock;

void SleepPause(int32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

TSamplePause& PauseSlot() {
    static TSamplePause pause = SleepPause;
    return pause;
}

std::string SampleLines(const TMetricSample& s) {
    return std::to_string(s.Time) + "\n" + std::to_string(s.Value1) + "\n" + std::to_string(s.Value2);
}

}  // namespace

TSamplePause SetSecondSamplePause(TSamplePause pause) {
    std::lock_guard<std::mutex> guard(gPauseLock);
    // An empty pause restores the sleep, so the slot never holds an empty function.
    if (!pause) pause = SleepPause;
    return std::exchange(PauseSlot(), std::move(pause));
}

bool MetricSampleLines(int64_t previousTime, const TMetricSampler& sampler, std::string& body,
                       std::string& errorText) {
    TMetricSample first;
    if (!sampler(first, errorText)) return false;
    // With previousTime 5000 and a first sample at 1200, the body starts "2\n1200" and a second
    // sample follows after the pause.
    const bool again = first.Time < previousTime;
    body = (again ? "2\n" : "1\n") + SampleLines(first);
    if (!again) return true;
    // The pause is copied under the lock and called outside it, so a 3 s sleep never blocks
    // SetSecondSamplePause.
    TSamplePause pause;
    {
        std::lock_guard<std::mutex> guard(gPauseLock);
        pause = PauseSlot();
    }
    pause(kSecondSamplePauseMs);
    TMetricSample second;
    if (!sampler(second, errorText)) return false;
    body += "\n" + SampleLines(second);
    return true;
}

void ReadLoadBalancerArgs(const std::string& params, int32_t argLine, bool metricMode,
                          TLoadBalancerArgs& args) {
    if (metricMode) {
        // The metric keeps only its low 8 bits, so a line of 0x103 reads as metric 3.
        args.Metric = ParamInt(params, argLine) & 0xFF;
        args.PreviousTime = ParamInt64(params, argLine + 1);
    } else {
        for (int32_t i = 0; i < 3; ++i) args.Flags[i] = ParamFlag(params, argLine + i);
    }
}

}  // namespace jov
