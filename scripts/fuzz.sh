#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for the given number of seconds.
set -eu
cd "$(dirname "$0")/.."
secs=${1:-60}
CC=clang CXX=clang++ sh scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=Debug \
  -DJOV_FUZZ=ON -DJOV_TESTS=OFF
for t in build-fuzz/fuzz/fuzz_*; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  mkdir -p "build-fuzz/corpus/$name"
  seeds="fuzz/seeds/${name#fuzz_}"
  [ -d "$seeds" ] || seeds=""
  echo "fuzz: $name for ${secs}s"
  mkdir -p build-fuzz/artifacts
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$t" -artifact_prefix=build-fuzz/artifacts/ -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 "build-fuzz/corpus/$name" $seeds
done
