// Concurrent ping series as the agent runs them: one thread per series, each running the
// TEST-Ping series routine against its own target. bench/ping_bench.py runs it beside fping
// on the same targets; alone it pings 127.0.0.1.
//
//   JOV_PING_TARGETS  comma-separated targets, one series each (default: 200 x 127.0.0.1)
//   JOV_PING_COUNT    packets per series (default 5)
//   JOV_PING_INTERVAL ms between the packets of a series (default 10)
//   JOV_PING_TIMEOUT  ms per packet (default 2000)
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "requests/net/ping_handlers.h"

namespace {

int EnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

std::vector<std::string> Targets() {
    std::vector<std::string> out;
    if (const char* v = std::getenv("JOV_PING_TARGETS"); v != nullptr && *v != '\0') {
        std::istringstream list(v);
        std::string t;
        while (std::getline(list, t, ',')) out.push_back(t);
    } else {
        out.assign(200, "127.0.0.1");
    }
    return out;
}

void BM_ConcurrentPingSeries(benchmark::State& state) {
    const std::vector<std::string> targets = Targets();
    const int count = EnvInt("JOV_PING_COUNT", 5);
    const int interval = EnvInt("JOV_PING_INTERVAL", 10);
    const int timeout = EnvInt("JOV_PING_TIMEOUT", 2000);
    std::atomic<int64_t> sent{0}, received{0};
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (const std::string& target : targets) {
            threads.emplace_back([&, target] {
                jov::TPingIpmiRec rec;
                rec.StopMode = "0";
                rec.Host = target;
                rec.Timeout = timeout;
                rec.PacketCount = count;
                rec.Interval = interval;
                rec.PacketSize = 56;
                std::string reply;
                int32_t got = 0;
                if (jov::PingHost(rec, reply, got)) {
                    sent += std::atoi(reply.c_str() + 4);  // "200\n" then the sent count
                    received += got;
                }
            });
        }
        for (auto& t : threads) t.join();
    }
    state.counters["sent"] = static_cast<double>(sent.load());
    state.counters["received"] = static_cast<double>(received.load());
    if (received.load() != sent.load()) state.SkipWithError("not every echo was answered");
}

// The same number of threads started and ended without pinging: the share of a series'
// cost that is the worker thread's own.
void BM_ThreadsOnly(benchmark::State& state) {
    const size_t n = Targets().size();
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (size_t i = 0; i < n; ++i) {
            threads.emplace_back([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
        }
        for (auto& t : threads) t.join();
    }
}

}  // namespace

BENCHMARK(BM_ConcurrentPingSeries)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ThreadsOnly)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
