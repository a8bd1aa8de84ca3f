#!/bin/sh
# The agent's SNMP trap listener beside net-snmp's snmptrapd, in one run: a bounded burst of
# traps (10,000 by default) from one sender to both, first at 2,000/s, then at full speed.
# Prints per burst and receiver: sent, received, forwarded to the server (agent), dropped
# (with the kernel's receive-buffer drops in brackets) and CPU time in total and per trap.
# The goal: nothing dropped at 2,000/s, and CPU per trap no higher than snmptrapd's.
#
#   sh bench/trap_bench.sh [--traps N] [--rate R]
set -eu
cd "$(dirname "$0")/.."

echo "building jov_vevazo (Release) ..."
cmake -S . -B build-bench-traps -G Ninja -DJOV_BENCH=ON -DJOV_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench-traps --target jov_vevazo >/dev/null

exec /usr/bin/python3 bench/trap_bench.py --agent "$(pwd)/build-bench-traps/jov_vevazo" "$@"
