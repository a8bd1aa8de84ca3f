#!/bin/sh
# The agent's file checks beside the standard tools that do the same work, on the same data,
# in one run: text-log scan vs grep -c -F, digests vs openssl dgst, folder size vs du -sb,
# counting files vs find | wc -l, content comparison vs cmp. Prints each side's best time of
# several runs and the ratio agent/tool (the goal is at most 1.2).
#
#   sh bench/file_bench.sh [--small] [--runs N] [--data DIR] [--keep]
#
# Full size: a 1 GiB log, a 2 GiB file (and its copy) and a tree of 200,000 files. --small
# divides the data by 16 (a check that everything works). The data goes to a fresh folder on
# tmpfs (/dev/shm) unless --data names one; it is removed at the end unless --keep is given.
# An existing data folder is reused as it is.
set -eu
cd "$(dirname "$0")/.."

small=0
runs=3
data=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --small) small=1 ;;
    --runs) runs=$2; shift ;;
    --data) data=$2; shift ;;
    --keep) keep=1 ;;
    *) echo "usage: $0 [--small] [--runs N] [--data DIR] [--keep]" >&2; exit 2 ;;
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

echo "building bench_files (Release) ..."
cmake -S . -B build-bench -G Ninja -DJOV_BENCH=ON -DJOV_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench --target bench_files >/dev/null
bench=$(pwd)/build-bench/bench/bench_files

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
if [ ! -f "$data/big.bin" ]; then
  echo "generating a ${big_mb} MiB file and its copy ..."
  head -c "$((big_mb * 1048576))" /dev/urandom >"$data/big.bin"
  cp "$data/big.bin" "$data/big.copy"
fi
if [ ! -d "$data/tree" ]; then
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

now_ms() { date +%s%N | awk '{printf "%.3f", $1 / 1e6}'; }

# Best wall time (ms) of a shell command over the runs, after one warm-up run. The output
# goes to a regular file: GNU grep stops at the first match when its output is /dev/null.
tool_ms() {
  sh -c "$1" >"$data/.tool.out" 2>&1
  best=""
  i=0
  while [ "$i" -lt "$runs" ]; do
    t0=$(now_ms)
    sh -c "$1" >"$data/.tool.out" 2>&1
    t1=$(now_ms)
    best=$(awk -v a="$t0" -v b="$t1" -v best="$best" \
      'BEGIN { d = b - a; if (best == "" || d < best) best = d; printf "%.3f", best }')
    i=$((i + 1))
  done
  echo "$best"
}

# Best real time (ms) of one benchmark of bench_files over the runs, after one warm-up run.
agent_ms() {
  "$bench" --benchmark_filter="^$1/" >/dev/null 2>&1
  best=""
  i=0
  while [ "$i" -lt "$runs" ]; do
    line=$("$bench" --benchmark_filter="^$1/" --benchmark_format=csv 2>/dev/null | tail -n 1)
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
  agent=$(agent_ms "$2")
  tool=$(tool_ms "$3")
  ratio=$(awk -v a="$agent" -v t="$tool" 'BEGIN { if (t > 0 && a != "ERROR") printf "%.2f", a / t; else print "-" }')
  printf "%-22s %12s %12s %8s   %s\n" "$1" "$agent" "$tool" "$ratio" "$3" | sed "s|$data/||g"
}

echo
echo "data: $data (log ${log_mb} MiB, file ${big_mb} MiB, $files files); best of $runs runs"
printf "%-22s %12s %12s %8s   %s\n" "check" "agent ms" "tool ms" "ratio" "tool"
row "text log scan" BM_TextLogScan "grep -c -F ERROR '$data/app.log'"
row "md5" BM_Md5 "openssl dgst -md5 '$data/big.bin'"
row "sha256" BM_Sha256 "openssl dgst -sha256 '$data/big.bin'"
row "sha512" BM_Sha512 "openssl dgst -sha512 '$data/big.bin'"
row "folder size" BM_FolderSize "du -sb '$data/tree'"
row "count files" BM_CountFiles "find '$data/tree' | wc -l"
row "compare" BM_Compare "cmp '$data/big.bin' '$data/big.copy'"
printf "%-22s %12s\n" "crc-32 (no tool)" "$(agent_ms BM_Crc32)"
