#!/bin/sh
# Installs what is missing, builds the agent (only the agent: the tests are built by
# scripts/test.sh), and runs it in the foreground against the Python link peer in demo mode on
# loopback. The agent's first run asks for what its settings file lacks and the answers are
# shown as typed; the peer then sends a few harmless requests and prints each request and
# reply decoded, ends with a one-line summary, and goes on showing what the agent sends.
# Ctrl-C ends both.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target jov_vevazo

work=$(mktemp -d "${TMPDIR:-/tmp}/jov-demo.XXXXXX")
agent_name="jov-demo-$$"
peer_pid=""
tail_pid=""
cleanup() {
    trap - INT TERM EXIT
    [ -n "$tail_pid" ] && kill "$tail_pid" 2>/dev/null || true
    [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null || true
    rm -f "/run/lock/jov_vevazo_${agent_name}.lock"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The demo password stays out of the process list.
JOV_PEER_PASSWORD="demo-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
export JOV_PEER_PASSWORD

/usr/bin/python3 tests/peers/linkpeer.py --role server --demo --reply-wait 3 \
    >"$work/peer.out" 2>&1 &
peer_pid=$!
i=0
until [ -s "$work/peer.out" ] || [ $i -ge 100 ]; do
    sleep 0.1
    i=$((i + 1))
done
port=$(head -n 1 "$work/peer.out")
case "$port" in
    '' | *[!0-9]*)
        echo "demo: the peer did not start:" >&2
        cat "$work/peer.out" >&2
        exit 1
        ;;
esac
tail -n +2 -f "$work/peer.out" &
tail_pid=$!

cat >"$work/jov.ini" <<EOF
[Vevazo_Basic]
marlHost=127.0.0.1
Port=$port
Timeout=5000
agentName=$agent_name
FullAccess=0
[SpecTimeouts]
MarlErrorReconnect=5
IOErrorReconnect=2
IdleCmdInterval=10
[Vevazo_Logging]
LogSuccess=1
LogFails=1
OkLogFile=$work/log.txt
BadLogFile=$work/log.txt
EOF

echo "demo: peer on 127.0.0.1:$port, agent settings in $work/jov.ini (Ctrl-C ends both)"
echo "demo: the agent's first run asks for what the file lacks; the answers are typed for you"
echo
# The answers: the password (from the environment), no remote management, a comment.
/usr/bin/python3 scripts/answer_prompts.py env:JOV_PEER_PASSWORD no "Demo run" -- \
    build/jov_vevazo -i -ini "$work/jov.ini"
