// The file checks on large data: text-log scan, digests, folder size, counting files and
// content comparison. bench/file_bench.sh generates the data, runs these one at a time and
// the standard tools beside them, and prints the ratios. The data folder comes from the
// environment (JOV_BENCH_DATA); a benchmark whose data is missing reports an error.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "requests/host/file_checks.h"
#include "requests/host/file_compare.h"
#include "requests/host/text_log.h"

namespace {

std::string DataPath(const char* name) {
    const char* dir = std::getenv("JOV_BENCH_DATA");
    return std::string(dir ? dir : "") + "/" + name;
}

bool Present(benchmark::State& state, const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    state.SkipWithError(("no data at " + path + " (run bench/file_bench.sh)").c_str());
    return false;
}

// Every line of the whole log against a fixed text, all matches: the work of grep -c -F.
void BM_TextLogScan(benchmark::State& state) {
    const std::string log = DataPath("app.log");
    if (!Present(state, log)) return;
    jov::TTextLogFilter filter;
    filter.FilterText = "ERROR";
    filter.CaseSensitive = true;
    for (auto _ : state) {
        int64_t position = 0, size = 1, time = 1, current = 0;
        bool byFirst = false;
        std::string line, text;
        const int64_t result = jov::SearchTextLog(log, position, size, time, filter, filter, false,
                                                  true, byFirst, line, text, current);
        if (result <= 0) state.SkipWithError(("no match: " + text).c_str());
        benchmark::DoNotOptimize(result);
    }
}

template <std::string (*Digest)(const std::string&)>
void BM_Digest(benchmark::State& state) {
    const std::string file = DataPath("big.bin");
    if (!Present(state, file)) return;
    for (auto _ : state) benchmark::DoNotOptimize(Digest(file));
}

void BM_Crc32(benchmark::State& state) {
    const std::string file = DataPath("big.bin");
    if (!Present(state, file)) return;
    for (auto _ : state) benchmark::DoNotOptimize(jov::FileCrc32(file));
}

void BM_FolderSize(benchmark::State& state) {
    const std::string tree = DataPath("tree");
    if (!Present(state, tree)) return;
    for (auto _ : state) benchmark::DoNotOptimize(jov::GetFolderSize(tree, true));
}

void BM_CountFiles(benchmark::State& state) {
    const std::string tree = DataPath("tree");
    if (!Present(state, tree)) return;
    for (auto _ : state) {
        benchmark::DoNotOptimize(jov::CountFiles(tree, "*", true, jov::cfmAllFiles, 0));
    }
}

void BM_Compare(benchmark::State& state) {
    const std::string a = DataPath("big.bin"), b = DataPath("big.copy");
    if (!Present(state, a) || !Present(state, b)) return;
    for (auto _ : state) benchmark::DoNotOptimize(jov::CompareFileContents(a, b));
}

}  // namespace

BENCHMARK(BM_TextLogScan)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Digest<jov::FileMd5>)
    ->Name("BM_Md5")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_Digest<jov::FileSha256>)
    ->Name("BM_Sha256")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_Digest<jov::FileSha512>)
    ->Name("BM_Sha512")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_Crc32)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FolderSize)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CountFiles)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Compare)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
