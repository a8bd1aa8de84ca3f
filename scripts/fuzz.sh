#!/bin/sh
# Builds the libFuzzer targets with clang and runs them all within the given total number of
# seconds (default 600), shared evenly between the targets.
set -eu
cd "$(dirname "$0")/.."
total=${1:-600}
CC=clang CXX=clang++ sh scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=Debug \
  -DJOV_FUZZ=ON -DJOV_TESTS=OFF
count=0
for t in build-fuzz/fuzz/fuzz_*; do
  [ -x "$t" ] && count=$((count + 1))
done
[ "$count" -gt 0 ] || { echo "fuzz: no targets built" >&2; exit 1; }
secs=$((total / count))
[ "$secs" -ge 10 ] || secs=10
mkdir -p build-fuzz/artifacts
for t in build-fuzz/fuzz/fuzz_*; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  mkdir -p "build-fuzz/corpus/$name"
  seeds="fuzz/seeds/${name#fuzz_}"
  [ -d "$seeds" ] || seeds=""
  echo "fuzz: $name for ${secs}s"
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$t" -artifact_prefix=build-fuzz/artifacts/ \
    -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 "build-fuzz/corpus/$name" $seeds
done
