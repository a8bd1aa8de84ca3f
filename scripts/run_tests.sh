#!/bin/sh
# Runs every test of the build folder it is started in (scripts/test.sh and CI use it for the
# plain and the sanitizer builds); further arguments go to ctest.
#
# At least four tests run at once even on a two-core machine: most of the long ones spend
# their time waiting on a silent peer or a time limit, and an end-to-end test counts as two
# processors, so at -j2 one of them would hold both cores idle. The "agent" resource of
# tests/resources.json still bounds how many agents run together.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
[ "$jobs" -ge 4 ] || jobs=4
ctest --output-on-failure -j "$jobs" --resource-spec-file "$here/tests/resources.json" "$@"
