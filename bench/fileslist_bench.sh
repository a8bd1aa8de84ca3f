#!/bin/sh
# The agent's folder listing ("GetFilesList") of one large folder beside
# find -maxdepth 1 -printf with the same fields (name, mode, size, change and modification
# time as DDMMYYYYHHNNSS), on the same folder, in one run. Each side runs as its own process;
# the best wall time over the runs and the peak resident memory are printed side by side,
# with the reply size and the listing program's memory on an empty folder for reference.
#
#   sh bench/fileslist_bench.sh [--entries N] [--runs N] [--data DIR] [--keep]
#
# The folder (default 100,000 entries, one in fifty a subfolder) goes to a fresh folder on
# tmpfs (/dev/shm) unless --data names one; it is removed at the end unless --keep is given.
set -eu
cd "$(dirname "$0")/.."

entries=100000
runs=5
data=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --entries) entries=$2; shift ;;
    --runs) runs=$2; shift ;;
    --data) data=$2; shift ;;
    --keep) keep=1 ;;
    *) echo "usage: $0 [--entries N] [--runs N] [--data DIR] [--keep]" >&2; exit 2 ;;
  esac
  shift
done

export LC_ALL=C
# find's localtime() looks at the zone file again for every time it formats unless TZ is
# set; both sides get the same fixed zone so that the comparison is of the listing itself.
export TZ="${TZ:-:/etc/localtime}"
python=/usr/bin/python3

echo "building bench_fileslist (Release, in build-bench-fileslist) ..."
cmake -S . -B build-bench-fileslist -G Ninja -DJOV_BENCH=ON -DJOV_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench-fileslist --target bench_fileslist >/dev/null
bench=$(pwd)/build-bench-fileslist/bench/bench_fileslist

if [ -z "$data" ]; then
  data=$(mktemp -d /dev/shm/jovlist.XXXXXX)
  made=1
else
  mkdir -p "$data"
  made=0
fi
cleanup() {
  if [ "$keep" -eq 0 ] && [ "$made" -eq 1 ]; then rm -rf "$data"; fi
}
trap cleanup EXIT INT TERM

"$python" - "$bench" "$data" "$entries" "$runs" <<'PY'
import os, subprocess, sys, time

bench, data, entries, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
folder = os.path.join(data, "big")
empty = os.path.join(data, "empty")
os.makedirs(empty, exist_ok=True)
if not os.access("/usr/bin/time", os.X_OK):
    sys.exit("GNU time (/usr/bin/time) is missing: run scripts/setup.sh")
if not os.path.isdir(folder):
    print(f"making {entries} entries in {folder} ...", flush=True)
    os.makedirs(folder)
    for i in range(entries):
        p = os.path.join(folder, "entry-%07d.dat" % i)
        if i % 50 == 0:
            os.mkdir(p)
        else:
            with open(p, "wb") as f:
                f.write(b"x" * (i % 300))

def measure(argv, env=None):
    """Best wall time (ms) over the runs after one warm-up, and the largest peak RSS (KiB).
    GNU time reports the peak: a child started by this interpreter would count the
    interpreter's own memory from before its exec."""
    best, rss = None, 0
    report = os.path.join(data, ".rss")
    for i in range(runs + 1):
        with open(os.path.join(data, ".out"), "wb") as out:
            t0 = time.monotonic()
            code = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + argv,
                                  stdout=out, stderr=subprocess.DEVNULL, env=env).returncode
            elapsed = (time.monotonic() - t0) * 1000
        if code != 0:
            sys.exit(f"{argv[0]} failed with status {code}")
        if i == 0:
            continue
        best = elapsed if best is None else min(best, elapsed)
        with open(report) as f:
            rss = max(rss, int(f.read().split()[-1]))
    return best, rss

def agent_env(path):
    env = dict(os.environ)
    env["JOV_BENCH_DATA"] = path
    env["JOV_BENCH_ITERATIONS"] = "1"
    return env

agent_argv = [bench, "--benchmark_format=csv"]
agent_ms, agent_rss = measure(agent_argv, agent_env(folder))
_, base_rss = measure(agent_argv, agent_env(empty))
out = subprocess.run(agent_argv, env=agent_env(folder), capture_output=True, text=True).stdout
reply_bytes, header = 0, None
for line in out.splitlines():
    if line.startswith("name,"):
        header = line.split(",")
    elif line.startswith('"BM_GetFilesList') and header:
        reply_bytes = int(float(line.split(",")[header.index('"reply_bytes"')]))

fmt = "%f\\n%m\\n%s\\n%Cd%Cm%CY%CH%CM%CS\\n%Td%Tm%TY%TH%TM%TS\\n"
find_argv = ["find", folder, "-maxdepth", "1", "-printf", fmt.replace("\\n", "\n")]
find_ms, find_rss = measure(find_argv)
find_bytes = os.path.getsize(os.path.join(data, ".out"))

mib = lambda kib: kib / 1024
print()
print(f"folder: {entries} entries on tmpfs, {runs} runs each, best wall time, peak RSS")
print(f"{'':24}{'wall ms':>10}{'peak RSS MiB':>15}{'output MiB':>12}")
print(f"{'agent GetFilesList':24}{agent_ms:10.1f}{mib(agent_rss):15.1f}{reply_bytes / 1048576:12.1f}")
print(f"{'find -maxdepth 1':24}{find_ms:10.1f}{mib(find_rss):15.1f}{find_bytes / 1048576:12.1f}")
print(f"{'agent, empty folder':24}{'':10}{mib(base_rss):15.1f}")
print()
print(f"time agent/find: {agent_ms / find_ms:.2f} (goal at most 1.5)")
grown = mib(agent_rss - base_rss)
print(f"agent memory beyond its empty-folder run: {grown:.1f} MiB for a reply of "
      f"{reply_bytes / 1048576:.1f} MiB (goal: at most the reply + 4 MiB)")
PY
