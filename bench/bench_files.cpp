// The file checks on large data: text-log search in its modes, digests, folder size,
// counting files and content comparison, and beside each the standard tool that does the
// same work (BM_Tool_*), timed alike: by this program's clock, from starting the tool (no
// shell; pipelines joined here) to its end. bench/file_bench.sh generates the data, runs
// these one at a time and prints the ratios. The data folder comes from the environment
// (JOV_BENCH_DATA); a benchmark whose data is missing reports an error.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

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

// Every line of the whole log against the filter, all matches: the work of grep -c.
void TextLogSearch(benchmark::State& state, const jov::TTextLogFilter& filter) {
    const std::string log = DataPath("app.log");
    if (!Present(state, log)) return;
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

// The lines of the whole log that pass the filter, counted as the server meets them: one
// search per reported line, each from where the one before stopped. Reported as the
// counter "lines" beside the tool's count, to show that both sides find the same lines.
void TextLogLines(benchmark::State& state, const jov::TTextLogFilter& filter) {
    const std::string log = DataPath("app.log");
    if (!Present(state, log)) return;
    int64_t lines = 0;
    for (auto _ : state) {
        int64_t position = 0, size = 1, time = 1, current = 0;
        lines = 0;
        for (;;) {
            bool byFirst = false;
            std::string line, text;
            const int64_t result = jov::SearchTextLog(log, position, size, time, filter, filter,
                                                      false, false, byFirst, line, text, current);
            if (result < 0) state.SkipWithError(("search failed: " + text).c_str());
            if (result <= 0) break;
            ++lines;
        }
    }
    state.counters["lines"] = static_cast<double>(lines);
}

jov::TTextLogFilter LogFilter(std::string text, uint8_t mode, bool caseSensitive) {
    jov::TTextLogFilter filter;
    filter.FilterText = std::move(text);
    filter.SearchMode = mode;
    filter.CaseSensitive = caseSensitive;
    return filter;
}

// The text-log searches, each beside a tool that finds the same lines (registered below).
const struct {
    const char* name;
    jov::TTextLogFilter filter;
} kTextLogCases[] = {
    {"TextLogScan", LogFilter("ERROR", 0, true)},
    {"TextLogNoCase", LogFilter("error", 0, false)},
    // Quoted substrings joined by and/or/not.
    {"TextLogBoolean", LogFilter("'ERROR' and not 'host07'", 1, true)},
    // A condition over the line: its fifth word is the level.
    {"TextLogCondition", LogFilter("'%data%' getword 5 == 'ERROR'", 2, true)},
};

const int kTextLogRegistered = [] {
    for (const auto& c : kTextLogCases) {
        benchmark::RegisterBenchmark((std::string("BM_") + c.name).c_str(), TextLogSearch, c.filter)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("BM_Lines_") + c.name).c_str(), TextLogLines,
                                     c.filter)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->UseRealTime();
    }
    return 0;
}();

// Runs the stages as one pipeline (each stage's output into the next one's input, the last
// into a regular file: GNU grep stops at the first match when its output is /dev/null) and
// waits for all of them. False when one could not start or ended with a status above 1
// (grep's "nothing found" is 1).
bool RunPipeline(const std::vector<std::vector<std::string>>& stages) {
    const std::string outPath = DataPath(".tool.out");
    int input = -1;
    std::vector<pid_t> pids;
    bool ok = true;
    for (size_t i = 0; i < stages.size(); ++i) {
        int pipeFds[2] = {-1, -1};
        int output;
        if (i + 1 < stages.size()) {
            if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
            output = pipeFds[1];
        } else {
            output = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, 0);
        posix_spawn_file_actions_adddup2(&actions, output, 1);
        std::vector<char*> argv;
        for (const std::string& a : stages[i]) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
            pids.push_back(pid);
        } else {
            ok = false;
        }
        posix_spawn_file_actions_destroy(&actions);
        if (input >= 0) ::close(input);
        ::close(output);
        input = pipeFds[0];
    }
    for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) ok = false;
    }
    return ok;
}

void ToolBenchmark(benchmark::State& state, const std::vector<std::vector<std::string>>& stages,
                   const std::string& data) {
    if (!Present(state, data)) return;
    for (auto _ : state) {
        if (!RunPipeline(stages)) state.SkipWithError("the tool failed");
    }
}

// The standard tools, registered at start-up because their command lines name the data.
const int kToolsRegistered = [] {
    const std::string log = DataPath("app.log"), big = DataPath("big.bin"),
                      copy = DataPath("big.copy"), tree = DataPath("tree");
    using Stages = std::vector<std::vector<std::string>>;
    const struct {
        const char* name;
        Stages stages;
        std::string data;
    } tools[] = {
        {"BM_Tool_GrepCount", {{"grep", "-c", "-F", "ERROR", log}}, log},
        {"BM_Tool_GrepNoCase", {{"grep", "-c", "-i", "-F", "error", log}}, log},
        {"BM_Tool_GrepPipeline",
         {{"grep", "-F", "ERROR", log}, {"grep", "-c", "-v", "-F", "host07"}},
         log},
        // The lines whose fifth word (words split at blanks and tabs) is ERROR.
        {"BM_Tool_GrepWordPipeline",
         {{"grep", "-F", "ERROR", log},
          {"grep", "-c", "-E", "^[[:blank:]]*([^[:blank:]]+[[:blank:]]+){4}ERROR([[:blank:]]|$)"}},
         log},
        {"BM_Tool_Md5", {{"openssl", "dgst", "-md5", big}}, big},
        {"BM_Tool_Sha256", {{"openssl", "dgst", "-sha256", big}}, big},
        {"BM_Tool_Sha512", {{"openssl", "dgst", "-sha512", big}}, big},
        {"BM_Tool_Du", {{"du", "-sb", tree}}, tree},
        {"BM_Tool_FindCount", {{"find", tree}, {"wc", "-l"}}, tree},
        {"BM_Tool_Cmp", {{"cmp", big, copy}}, copy},
    };
    for (const auto& t : tools) {
        benchmark::RegisterBenchmark(t.name, ToolBenchmark, t.stages, t.data)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->UseRealTime();
    }
    return 0;
}();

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
