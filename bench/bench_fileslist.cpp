// The file browser's listing of one large folder. bench/fileslist_bench.sh makes the folder,
// runs this program once per measurement (its wall time and peak memory are the process's)
// and find with the same fields beside it. The folder comes from JOV_BENCH_DATA; the number
// of listings per run from JOV_BENCH_ITERATIONS (default 1).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "requests/host/file_list.h"

namespace {

void BM_GetFilesList(benchmark::State& state) {
    const char* dir = std::getenv("JOV_BENCH_DATA");
    struct stat st {};
    if (dir == nullptr || ::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        state.SkipWithError("no folder in JOV_BENCH_DATA (run bench/fileslist_bench.sh)");
        return;
    }
    // Folders and files, hidden and system entries, size, change and modification time.
    const std::string params = std::string(dir) + "\n*\n1\n1\n1\n1\n1\n1\n1";
    size_t bytes = 0;
    for (auto _ : state) {
        std::string reply;
        jov::ListLocalFiles(reply, params);
        bytes = reply.size();
        benchmark::DoNotOptimize(reply.data());
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}

int Iterations() {
    const char* text = std::getenv("JOV_BENCH_ITERATIONS");
    const int n = text ? std::atoi(text) : 1;
    return n > 0 ? n : 1;
}

const auto* const kRegistered =
    benchmark::RegisterBenchmark("BM_GetFilesList", BM_GetFilesList)
        ->Iterations(Iterations())
        ->Unit(benchmark::kMillisecond);

}  // namespace
