#!/bin/sh
# The agent's "GetProcListSNMP" and "TEST-DiskSpaceS" beside snmpbulkwalk of the same
# columns with the same max-repetitions (hrSWRunName with 20, the hrStorage entry with 42),
# against snmpd in a network namespace made here (needs root). Prints wall time per request
# and datagrams sent for both from one run.
#
#   sh bench/snmp_host_bench.sh [--runs N]
set -eu
cd "$(dirname "$0")/.."

runs=5
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift ;;
    *) echo "usage: $0 [--runs N]" >&2; exit 2 ;;
  esac
  shift
done
export LC_ALL=C
python=/usr/bin/python3

echo "building bench_snmp_host (Release) ..."
cmake -S . -B build-bench -G Ninja -DJOV_BENCH=ON -DJOV_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench --target bench_snmp_host >/dev/null
bench=$(pwd)/build-bench/bench/bench_snmp_host

dir=$(mktemp -d /tmp/jov_snmphostbench.XXXXXX)
ns=jovbench$$
link=jbh$$
net=10.253.$(($$ % 250 + 1))
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  ip link del "$link" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

ip netns add "$ns"
ip -n "$ns" link set lo up
ip link add "$link" type veth peer name jn0 netns "$ns"
ip addr add "$net.1/30" dev "$link"
ip link set "$link" up
ip -n "$ns" addr add "$net.2/30" dev jn0
ip -n "$ns" link set jn0 up
agent=$net.2
printf 'agentAddress udp:%s:161\nrocommunity public %s.1\n' "$agent" "$net" > "$dir/snmpd.conf"
SNMP_PERSISTENT_DIR="$dir/persist" MIBS= ip netns exec "$ns" snmpd -f -C -c "$dir/snmpd.conf" \
  -Lf "$dir/snmpd.log" -M "$dir/nomibs" &
pid=$!
tries=0
until snmpget -v2c -c public -t 1 -r 0 "$agent" .1.3.6.1.2.1.1.3.0 >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ "$tries" -ge 30 ]; then echo "snmpd did not start: $(cat "$dir/snmpd.log")" >&2; exit 1; fi
  sleep 0.2
done

# Best wall time of the runs of one snmpbulkwalk, and its datagrams from the packet dump.
tool() {
  reps=$1; oid=$2
  datagrams=$(snmpbulkwalk -d -v2c -c public -Cr"$reps" -On "$agent" "$oid" 2>&1 | grep -c '^Sending')
  ms=$($python - "$runs" "$agent" "$reps" "$oid" <<'PY'
import subprocess, sys, time
runs, agent, reps, oid = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
best = None
for _ in range(runs):
    t = time.perf_counter()
    subprocess.run(["snmpbulkwalk", "-v2c", "-c", "public", "-Cr" + reps, "-On", agent, oid],
                   stdout=subprocess.DEVNULL, check=True)
    dt = (time.perf_counter() - t) * 1000
    best = dt if best is None or dt < best else best
print("%.2f" % best)
PY
)
  echo "$ms $datagrams"
}
procs_tool=$(tool 20 .1.3.6.1.2.1.25.4.2.1.2)
disk_tool=$(tool 42 .1.3.6.1.2.1.25.2.3.1)

JOV_SNMP_BENCH_HOST=$agent "$bench" --benchmark_repetitions="$runs" --benchmark_format=csv \
  2>/dev/null > "$dir/agent.csv"
best() {
  $python - "$dir/agent.csv" "$1" <<'PY'
import csv, re, sys
rows = list(csv.reader(open(sys.argv[1])))
head = [r for r in rows if r and r[0] == "name"][0]
t, d = head.index("real_time"), head.index("datagrams")
mine = [r for r in rows if r and re.fullmatch(sys.argv[2] + r"(/min_time:[0-9.]+)?", r[0])]
b = min(mine, key=lambda r: float(r[t]))
print("%s %s" % (b[t], b[d].split(".")[0]))
PY
}
procs_agent=$(best BM_GetProcListSNMP)
disk_agent=$(best BM_DiskSpaceS)

echo
printf '%-44s %12s %10s\n' "request (snmpd, v2c)" "ms/request" "datagrams"
printf '%-44s %12.2f %10s\n' "agent GetProcListSNMP (bulk 20)" ${procs_agent}
printf '%-44s %12.2f %10s\n' "snmpbulkwalk -Cr20 hrSWRunName" ${procs_tool}
printf '%-44s %12.2f %10s\n' "agent TEST-DiskSpaceS (bulk 42)" ${disk_agent}
printf '%-44s %12.2f %10s\n' "snmpbulkwalk -Cr42 hrStorageEntry" ${disk_tool}
