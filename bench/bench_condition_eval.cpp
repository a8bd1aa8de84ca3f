// The text-log hot path: one condition compiled once and evaluated for every log line.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "expr/condition_eval.h"

namespace {

// The lines are taken in turn, so successive iterations see a FAILED job, a done job and lines
// with neither word.
const std::vector<std::string> kLines = {
    "2026-12-13 13:55:39 worker[412]: job 7731 FAILED after 12.5 s (exit 3)",
    "2026-12-13 13:55:40 worker[412]: job 7732 done after 0.8 s",
    "2026-12-13 13:55:41 kernel: eth0 link up, 1000 Mbps full duplex",
    "2026-12-13 13:55:42 sshd[911]: Accepted publickey for backup from 10.0.0.17 port 50122",
};

void BM_CompiledConditionOverLogLine(benchmark::State& state) {
    jov::TPostfix postfix;
    std::string error;
    // The condition is compiled once, outside the timed loop, so only evaluation is measured. The
    // %data% placeholder stays a slot to be filled at evaluation time.
    if (!jov::ConvertToPostfix(
            "'%data%' getword 5 == 'FAILED' or ('%data%' getnumberwithdot 3 > 10 and not "
            "'done' in '%data%')",
            postfix, jov::ConditionOperators, error, jov::NamedPlaceholder("%data%"))) {
        // If the condition fails to compile, the run is skipped and reports the parser's message.
        state.SkipWithError(error.c_str());
        return;
    }
    std::string text;
    size_t i = 0;
    for (auto _ : state) {
        // With four lines, i++ % 4 gives 0, 1, 2, 3, 0 and so on. The chosen line is bound to
        // %data% as a view, not a copy.
        const std::string_view bound[] = {kLines[i++ % kLines.size()]};
        benchmark::DoNotOptimize(jov::EvaluatePostfix(postfix, text, bound));
    }
    // Each iteration is counted as one processed item, so the report shows lines per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompiledConditionOverLogLine);

void BM_LineFilterOverLogLine(benchmark::State& state) {
    jov::TPostfix postfix;
    std::string error;
    // The filter form takes quoted words joined by and, or and not, with no placeholder.
    if (!jov::ConvertToPostfix("'failed' and not ('debug' or 'trace')", postfix,
                               jov::FilterOperators, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    size_t i = 0;
    int32_t first = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            jov::MatchLineFilter(kLines[i++ % kLines.size()], postfix, false, true, first));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LineFilterOverLogLine);

// A trap rule evaluated again and again goes through the one-entry cache.
void BM_ConditionEvalCached(benchmark::State& state) {
    std::string text;
    for (auto _ : state) {
        // Unlike the two benchmarks above, this call takes the expression as text on every
        // iteration.
        benchmark::DoNotOptimize(jov::ConditionEval("'%data%' getword 2 == 'x' or 5 > 3", text));
    }
}
BENCHMARK(BM_ConditionEvalCached);

}  // namespace
