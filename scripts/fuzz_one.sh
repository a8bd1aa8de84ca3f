#!/bin/sh
# Runs one libFuzzer target built by scripts/fuzz.sh for the given number of seconds, its
# output in build-fuzz/logs; prints a line when it ends and the whole log when it failed.
set -u
t=$1
secs=$2
name=$(basename "$t")
mkdir -p "build-fuzz/corpus/$name"
seeds="fuzz/seeds/${name#fuzz_}"
[ -d "$seeds" ] || seeds=""
log="build-fuzz/logs/$name.log"
# shellcheck disable=SC2086
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$t" -artifact_prefix=build-fuzz/artifacts/ \
  -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 "build-fuzz/corpus/$name" $seeds \
  >"$log" 2>&1
rc=$?
if [ "$rc" -ne 0 ]; then
  echo "fuzz: $name FAILED (exit $rc):"
  cat "$log"
  exit 1
fi
echo "fuzz: $name ran ${secs}s: $(grep -E '^#[0-9]+' "$log" | tail -n 1 | cut -c1-100)"
