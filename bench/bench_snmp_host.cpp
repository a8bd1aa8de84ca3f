// The process list and disk space requests as the agent answers them, against the SNMP agent
// named by JOV_SNMP_BENCH_HOST (port 161, v2c, community "public"). Reports the datagrams
// sent per request. Run by bench/snmp_host_bench.sh beside snmpbulkwalk of the same columns.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "requests/registry.h"
#include "snmp/snmp_send.h"

namespace {

std::string TargetLines() {
    const char* host = std::getenv("JOV_SNMP_BENCH_HOST");
    // The target is a newline-separated field list with the host, port 161, a 5000 ms timeout and
    // the community. An unset host yields an empty first field, but RunRequest skips the run
    // before it is used.
    return std::string(host == nullptr ? "" : host) + "\n161\n5000\n1\n1\npublic\n0\n\n0\n\n\n0\n";
}

void EnableAll() {
    jov::TAgentConfig config;
    // A default config with every entry of EnabledTests set to true replaces the current one.
    config.EnabledTests.fill(true);
    jov::SetConfig(config);
}

// Service picks, at compile time, the service registry or the test registry; the test call also
// fills a TTestHostRec.
template <bool Service>
void RunRequest(benchmark::State& state, const char* name, const std::string& params) {
    if (std::getenv("JOV_SNMP_BENCH_HOST") == nullptr) {
        state.SkipWithError("JOV_SNMP_BENCH_HOST must be set");
        return;
    }
    EnableAll();
    uint64_t datagrams = 0;
    size_t lines = 0;
    for (auto _ : state) {
        std::string reply;
        const uint64_t before = jov::SnmpDatagramsSent();
        if constexpr (Service) {
            jov::RunServiceHandler(name, reply, params);
        } else {
            jov::TTestHostRec rec;
            jov::RunTestHandler(name, reply, params, rec);
        }
        // The count comes from the global counter before and after the call, so the reported value
        // is the last iteration's.
        datagrams = jov::SnmpDatagramsSent() - before;
        // Any reply not starting with "200\n" ends the run and becomes its error message.
        if (reply.compare(0, 4, "200\n") != 0) {
            state.SkipWithError(reply.c_str());
            return;
        }
        // Newlines are counted, including the status line's, so "200\na\nb\n" gives 3.
        lines = static_cast<size_t>(std::count(reply.begin(), reply.end(), '\n'));
        benchmark::DoNotOptimize(reply);
    }
    state.counters["datagrams"] = static_cast<double>(datagrams);
    state.counters["lines"] = static_cast<double>(lines);
}

void BM_GetProcListSNMP(benchmark::State& state) {
    RunRequest<true>(state, "GetProcListSNMP", TargetLines() + "20");
}
void BM_DiskSpaceS(benchmark::State& state) {
    RunRequest<false>(state, "TEST-DiskSpaceS", "4\n" + TargetLines() + "1\n1\n0\n0\n0\n");
}
BENCHMARK(BM_GetProcListSNMP)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DiskSpaceS)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
