#!/bin/sh
# The condition evaluator on a log line (bench_condition_eval), built into a folder of its own,
# build-bench-eval (Release, no tests), so that it never shares settings with another
# benchmark's build. Further arguments go to the benchmark program.
set -eu
cd "$(dirname "$0")/.."
echo "building bench_condition_eval (Release, in build-bench-eval) ..."
cmake -S . -B build-bench-eval -G Ninja -DJOV_BENCH=ON -DJOV_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench-eval --target bench_condition_eval >/dev/null
exec build-bench-eval/bench/bench_condition_eval "$@"
