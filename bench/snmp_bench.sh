#!/bin/sh
# The agent's SNMP table walk beside net-snmp's snmpbulkwalk with the same max-repetitions
# (20), against one snmpd on a free loopback port holding a column of ROWS rows (default
# 3000). Prints wall time per walk and datagrams sent for both, and the ratios agent/tool
# (goals: datagrams at most 1.0, time at most 1.5).
#
#   sh bench/snmp_bench.sh [--rows N] [--runs N]
set -eu
cd "$(dirname "$0")/.."

rows=3000
runs=5
while [ $# -gt 0 ]; do
  case "$1" in
    --rows) rows=$2; shift ;;
    --runs) runs=$2; shift ;;
    *) echo "usage: $0 [--rows N] [--runs N]" >&2; exit 2 ;;
  esac
  shift
done
export LC_ALL=C
python=/usr/bin/python3

echo "building bench_snmp (Release) ..."
cmake -S . -B build-bench -G Ninja -DJOV_BENCH=ON -DJOV_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench --target bench_snmp >/dev/null
bench=$(pwd)/build-bench/bench/bench_snmp

dir=$(mktemp -d /tmp/jov_snmpbench.XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

port=$($python -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base=.1.3.6.1.4.1.99999.2.1
{
  echo "agentAddress udp:127.0.0.1:$port"
  echo "rocommunity public 127.0.0.1"
  i=1
  while [ "$i" -le "$rows" ]; do
    echo "override $base.$i octet_str \"row value number $i\""
    i=$((i + 1))
  done
} > "$dir/snmpd.conf"
SNMP_PERSISTENT_DIR="$dir/persist" MIBS= snmpd -f -C -c "$dir/snmpd.conf" -Lf "$dir/snmpd.log" \
  -M "$dir/nomibs" &
pid=$!
tries=0
until snmpget -v2c -c public -t 1 -r 0 "127.0.0.1:$port" "$base.1" >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ "$tries" -ge 30 ]; then echo "snmpd did not start: $(cat "$dir/snmpd.log")" >&2; exit 1; fi
  sleep 0.2
done

# snmpbulkwalk: best wall time of the runs; datagrams from its packet dump.
tool_rows=$(snmpbulkwalk -v2c -c public -Cr20 -On "127.0.0.1:$port" "$base" | wc -l)
tool_datagrams=$(snmpbulkwalk -d -v2c -c public -Cr20 -On "127.0.0.1:$port" "$base" 2>&1 | grep -c '^Sending')
tool_ms=$($python - "$runs" "$port" "$base" <<'PY'
import subprocess, sys, time
runs, port, base = int(sys.argv[1]), sys.argv[2], sys.argv[3]
best = None
for _ in range(runs):
    t = time.perf_counter()
    subprocess.run(["snmpbulkwalk", "-v2c", "-c", "public", "-Cr20", "-On", "127.0.0.1:" + port, base],
                   stdout=subprocess.DEVNULL, check=True)
    dt = (time.perf_counter() - t) * 1000
    best = dt if best is None or dt < best else best
print("%.2f" % best)
PY
)

JOV_SNMP_BENCH_PORT=$port JOV_SNMP_BENCH_OID=${base#.}. \
  "$bench" --benchmark_repetitions="$runs" --benchmark_format=csv 2>/dev/null > "$dir/agent.csv"
agent=$($python - "$dir/agent.csv" <<'PY'
import csv, sys
import re
rows = [r for r in csv.reader(open(sys.argv[1]))
        if r and re.fullmatch(r"BM_SnmpTableWalk(/min_time:[0-9.]+)?", r[0])]
head = [r for r in csv.reader(open(sys.argv[1])) if r and r[0] == "name"][0]
t = head.index("real_time")
extra = {k: head.index(k) for k in ("rows", "datagrams") if k in head}
best = min(rows, key=lambda r: float(r[t]))
print("%s %s %s" % (best[t], best[extra["rows"]].split(".")[0], best[extra["datagrams"]].split(".")[0]))
PY
)
agent_ms=$(echo "$agent" | cut -d' ' -f1)
agent_rows=$(echo "$agent" | cut -d' ' -f2)
agent_datagrams=$(echo "$agent" | cut -d' ' -f3)

echo
printf '%-28s %12s %8s %10s\n' "walk of $rows rows, bulk 20" "ms/walk" "rows" "datagrams"
printf '%-28s %12.2f %8s %10s\n' "agent (SNMP table check)" "$agent_ms" "$agent_rows" "$agent_datagrams"
printf '%-28s %12.2f %8s %10s\n' "snmpbulkwalk -Cr20" "$tool_ms" "$tool_rows" "$tool_datagrams"
$python -c "import sys; a,t,ad,td=map(float,sys.argv[1:]); print('ratio agent/tool: time %.2f, datagrams %.2f' % (a/t, ad/td))" \
  "$agent_ms" "$tool_ms" "$agent_datagrams" "$tool_datagrams"
