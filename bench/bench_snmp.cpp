// A table walk against the SNMP agent named by JOV_SNMP_BENCH_PORT (127.0.0.1), as the SNMP
// table test runs it: GetBulk with 20 repetitions, v2c, community "public". Reports the rows
// and the datagrams sent per walk. Run by bench/snmp_bench.sh beside snmpbulkwalk.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "snmp/snmp_send.h"
#include "snmp/snmp_table.h"

namespace {

void BM_SnmpTableWalk(benchmark::State& state) {
    const char* port = std::getenv("JOV_SNMP_BENCH_PORT");
    const char* base = std::getenv("JOV_SNMP_BENCH_OID");
    if (port == nullptr || base == nullptr) {
        state.SkipWithError("JOV_SNMP_BENCH_PORT and JOV_SNMP_BENCH_OID must be set");
        return;
    }
    jov::TSnmpToolRec target;
    target.Host = "127.0.0.1";
    target.Port = static_cast<uint16_t>(std::atoi(port));
    target.Timeout = 5000;
    target.Retries = 1;
    target.Version = 1;
    target.Community = "public";
    int32_t rows = 0;
    uint64_t datagrams = 0;
    for (auto _ : state) {
        std::string found, all, selected, flags, types, error;
        double mn, mx, avg, total;
        const uint64_t before = jov::SnmpDatagramsSent();
        if (!jov::SnmpTableCheck(target, base, 1000000, -1, "", found, mn, mx, avg, total, rows, all,
                                 selected, flags, types, error, 20)) {
            state.SkipWithError(error.c_str());
            return;
        }
        datagrams = jov::SnmpDatagramsSent() - before;
        benchmark::DoNotOptimize(all);
    }
    state.counters["rows"] = rows;
    state.counters["datagrams"] = static_cast<double>(datagrams);
}
BENCHMARK(BM_SnmpTableWalk)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
