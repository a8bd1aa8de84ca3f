#!/bin/sh
# The agent's file checks beside the standard tools that do the same work, on the same data,
# in one run: the text-log search (plain, case-insensitive, boolean filter, condition) vs
# grep -c -F, grep -c -i -F and grep pipelines that find the same lines; digests vs openssl
# dgst, folder size vs du -sb, counting files vs find | wc -l, content comparison vs cmp.
# Both sides are timed alike by bench_files (the tools started directly, no shell, pipelines
# joined by it) and each side's best time of several runs is printed with the ratio
# agent/tool. For the text log the lines each side found are printed too (the agent's
# counted one search per reported line, as the server meets them); they must agree. Builds
# into a folder of its own, build-bench-files (Release, no tests).
#
#   sh bench/file_bench.sh [--small] [--text-log] [--runs N] [--data DIR] [--keep]
#
# Full size: a 1 GiB log, a 2 GiB file (and its copy) and a tree of 200,000 files. --small
# divides the data by 16 (a check that everything works); --text-log makes and measures the
# log alone. The data goes to a fresh folder on tmpfs (/dev/shm) unless --data names one; it
# is removed at the end unless --keep is given. An existing data folder is reused as it is.
set -eu
cd "$(dirname "$0")/.."

small=0
textlog=0
runs=3
data=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --small) small=1 ;;
    --text-log) textlog=1 ;;
    --runs) runs=$2; shift ;;
    --data) data=$2; shift ;;
    --keep) keep=1 ;;
    *) echo "usage: $0 [--small] [--text-log] [--runs N] [--data DIR] [--keep]" >&2; exit 2 ;;
  esac
  shift
done

if [ "$small" -eq 1 ]; then
  log_mb=64; big_mb=128; files=12500
else
  log_mb=1024; big_mb=2048; files=200000
fi

export LC_ALL=C
python=/usr/bin/python3

echo "building bench_files (Release, in build-bench-files) ..."
cmake -S . -B build-bench-files -G Ninja -DJOV_BENCH=ON -DJOV_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench-files --target bench_files >/dev/null
bench=$(pwd)/build-bench-files/bench/bench_files

if [ -z "$data" ]; then
  data=$(mktemp -d /dev/shm/jovbench.XXXXXX)
  made=1
else
  mkdir -p "$data"
  made=0
fi
cleanup() {
  if [ "$keep" -eq 0 ] && [ "$made" -eq 1 ]; then rm -rf "$data"; fi
}
trap cleanup EXIT INT TERM
export JOV_BENCH_DATA="$data"

# ---- data ----

if [ ! -f "$data/app.log" ]; then
  echo "generating a ${log_mb} MiB log ..."
  "$python" - "$data/app.log" "$log_mb" <<'EOF'
import random, sys
path, mb = sys.argv[1], int(sys.argv[2])
rnd = random.Random(5)
levels = ["INFO"] * 40 + ["DEBUG"] * 15 + ["WARN"] * 4 + ["ERROR"]
lines = []
for i in range(20000):
    lvl = rnd.choice(levels)
    lines.append("2026-03-%02d %02d:%02d:%02d.%03d host%02d app[%d]: %s request %d from 10.%d.%d.%d served in %d ms\n"
                 % (rnd.randint(1, 28), rnd.randint(0, 23), rnd.randint(0, 59), rnd.randint(0, 59),
                    rnd.randint(0, 999), rnd.randint(1, 40), rnd.randint(100, 99999), lvl,
                    rnd.randint(1, 10**9), rnd.randint(0, 255), rnd.randint(0, 255),
                    rnd.randint(1, 254), rnd.randint(0, 5000)))
chunk = "".join(lines).encode()
with open(path, "wb") as f:
    left = mb << 20
    while left > 0:
        part = chunk[:left]
        f.write(part)
        left -= len(part)
    f.write(b"\n")
EOF
fi
if [ "$textlog" -eq 0 ] && [ ! -f "$data/big.bin" ]; then
  echo "generating a ${big_mb} MiB file and its copy ..."
  head -c "$((big_mb * 1048576))" /dev/urandom >"$data/big.bin"
  cp "$data/big.bin" "$data/big.copy"
fi
if [ "$textlog" -eq 0 ] && [ ! -d "$data/tree" ]; then
  echo "generating a tree of $files files ..."
  "$python" - "$data/tree" "$files" <<'EOF'
import os, sys
root, files = sys.argv[1], int(sys.argv[2])
per_dir = 100
for i in range(files):
    d = os.path.join(root, "d%03d" % (i // (per_dir * 50)), "s%02d" % (i // per_dir % 50))
    if i % per_dir == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%06d.log" % i), "wb") as f:
        f.write(b"x" * (i % 700))
EOF
fi

# ---- timing ----

# Best real time (ms) of one benchmark of bench_files (the agent's or a tool's) over the runs,
# after one warm-up run.
best_ms() {
  "$bench" --benchmark_filter="^BM_$1/" >/dev/null 2>&1
  best=""
  i=0
  while [ "$i" -lt "$runs" ]; do
    line=$("$bench" --benchmark_filter="^BM_$1/" --benchmark_format=csv 2>/dev/null | tail -n 1)
    case "$line" in
      *error_occurred*|*true*) echo "ERROR"; return ;;
    esac
    t=$(echo "$line" | cut -d, -f3)
    best=$(awk -v t="$t" -v best="$best" \
      'BEGIN { if (best == "" || t < best) best = t; printf "%.3f", best }')
    i=$((i + 1))
  done
  echo "$best"
}

row() {
  agent=$(best_ms "$2")
  tool=$(best_ms "$3")
  ratio=$(awk -v a="$agent" -v t="$tool" 'BEGIN { if (t > 0 && a != "ERROR" && t != "ERROR") printf "%.2f", a / t; else print "-" }')
  printf "%-24s %12s %12s %8s   %s\n" "$1" "$agent" "$tool" "$ratio" "$4"
}

# The lines that the agent's search ($1) and the tool ($2, which ends in a count) find.
lines() {
  agent=$("$bench" --benchmark_filter="^BM_Lines_$1/" --benchmark_format=csv 2>/dev/null |
    tail -n 1 | awk -F, '{ print $NF }')
  "$bench" --benchmark_filter="^BM_$2/" >/dev/null 2>&1
  tool=$(cat "$data/.tool.out" 2>/dev/null || echo "?")
  same=$([ "$agent" = "$tool" ] && echo "same" || echo "DIFFERENT")
  printf "%-24s %12s %12s   %s\n" "$3" "$agent" "$tool" "$same"
}

echo
if [ "$textlog" -eq 1 ]; then
  echo "data: $data (log ${log_mb} MiB); best of $runs runs"
else
  echo "data: $data (log ${log_mb} MiB, file ${big_mb} MiB, $files files); best of $runs runs"
fi
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
printf "%-24s %12s %12s %8s   %s\n" "check" "agent ms" "tool ms" "ratio" "tool"
row "text log, plain" TextLogScan Tool_GrepCount "grep -c -F ERROR"
row "text log, no case" TextLogNoCase Tool_GrepNoCase "grep -c -i -F error"
row "text log, boolean" TextLogBoolean Tool_GrepPipeline "grep -F ERROR | grep -c -v -F host07"
row "text log, condition" TextLogCondition Tool_GrepWordPipeline \
  "grep -F ERROR | grep -c -E '^[[:blank:]]*([^[:blank:]]+[[:blank:]]+){4}ERROR([[:blank:]]|\$)'"
if [ "$textlog" -eq 0 ]; then
  row "md5" Md5 Tool_Md5 "openssl dgst -md5"
  row "sha256" Sha256 Tool_Sha256 "openssl dgst -sha256"
  row "sha512" Sha512 Tool_Sha512 "openssl dgst -sha512"
  row "folder size" FolderSize Tool_Du "du -sb"
  row "count files" CountFiles Tool_FindCount "find | wc -l"
  row "compare" Compare Tool_Cmp "cmp"
  printf "%-24s %12s\n" "crc-32 (no tool)" "$(best_ms Crc32)"
fi

echo
printf "%-24s %12s %12s\n" "lines found" "agent" "tool"
lines TextLogScan Tool_GrepCount "text log, plain"
lines TextLogNoCase Tool_GrepNoCase "text log, no case"
lines TextLogBoolean Tool_GrepPipeline "text log, boolean"
lines TextLogCondition Tool_GrepWordPipeline "text log, condition"
