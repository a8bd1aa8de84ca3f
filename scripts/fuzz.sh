#!/bin/sh
# Builds the libFuzzer targets with clang and runs each of them for the same share of the
# given total number of seconds (default 600). As many targets run at once as there are
# processors, so the fuzzing time per target stays the same however many cores the machine
# has, while the stage's own time shrinks with them.
#
# "--build" only builds them (CI builds them beside the sanitizer tests, then runs them).
set -eu
cd "$(dirname "$0")/.."
total=${1:-600}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DJOV_FUZZ=ON -DJOV_TESTS=OFF >/dev/null
cmake --build build-fuzz --target jov_fuzz
[ "$total" != "--build" ] || exit 0
count=0
for t in build-fuzz/fuzz/fuzz_*; do
  [ -x "$t" ] && count=$((count + 1))
done
[ "$count" -gt 0 ] || { echo "fuzz: no targets built" >&2; exit 1; }
secs=$((total / count))
[ "$secs" -ge 10 ] || secs=10
mkdir -p build-fuzz/artifacts build-fuzz/logs
echo "fuzz: $count targets for ${secs}s each, $(nproc) at a time"
for t in build-fuzz/fuzz/fuzz_*; do
  [ -x "$t" ] && echo "$t"
done | xargs -P "$(nproc)" -I{} sh scripts/fuzz_one.sh {} "$secs" || {
  echo "fuzz: a target failed; its log is above" >&2
  exit 1
}
echo "fuzz: every target ran ${secs}s without a finding"
