#!/usr/bin/python3
"""Trap benchmark: the real jov_vevazo's trap listener beside net-snmp's snmptrapd.

One sender replays a bounded burst of SNMPv2c traps (made by snmptrap) to both receivers,
each datagram to the agent and then to snmptrapd, first paced at a given rate, then at full
speed. The agent has one rule that matches every trap, so each trap it reads is forwarded
to the Python link peer. Printed side by side for each burst: traps sent, received, forwarded
(agent only), dropped (sent minus received, with the kernel's receive-buffer drops of the
port in brackets) and CPU time (total and per received trap).

    /usr/bin/python3 bench/trap_bench.py [--agent build-bench-traps/jov_vevazo] [--traps 10000]
                                         [--rate 2000]
"""

from __future__ import annotations

import argparse
import os
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from link_bench import BenchPeer, cpu_seconds  # noqa: E402
from linkpeer import message  # noqa: E402


def free_udp_port() -> int:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def udp_drops(port: int) -> int:
    """The kernel's drop count of the loopback UDP socket on the port (/proc/net/udp)."""
    want = f"0100007F:{port:04X}"
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == want:
                return int(fields[-1])
    return 0


def wait_port(port: int, timeout: float) -> bool:
    want = f"0100007F:{port:04X}"
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open("/proc/net/udp") as f:
            if any(line.split()[1] == want for line in f.readlines()[1:]):
                return True
        time.sleep(0.05)
    return False


def snmptrap_datagram(env: dict, work: str) -> bytes:
    """One v2c trap as snmptrap makes it, caught on a socket of ours."""
    catcher = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    catcher.bind(("127.0.0.1", 0))
    catcher.settimeout(10)
    subprocess.run(["snmptrap", "-M", os.path.join(work, "nomibs"), "-v", "2c", "-c", "public",
                    f"127.0.0.1:{catcher.getsockname()[1]}", "3000000000", "1.3.6.1.4.1.9.0.5",
                    "1.3.6.1.4.1.9.1.0", "s", "fan failed"], env=env, check=True)
    data = catcher.recv(9000)
    catcher.close()
    return data


def count_lines(path: str) -> int:
    try:
        with open(path, "rb") as f:
            return sum(1 for line in f if line.startswith(b"T"))
    except FileNotFoundError:
        return 0


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--agent", default=os.path.join(HERE, "..", "build", "jov_vevazo"))
    ap.add_argument("--traps", type=int, default=10000)
    ap.add_argument("--rate", type=float, default=2000.0)
    opts = ap.parse_args()
    traps = max(1, min(opts.traps, 1_000_000))

    work = tempfile.mkdtemp(prefix="jov-trapbench.")
    env = dict(os.environ, MIBS="", SNMP_PERSISTENT_DIR=os.path.join(work, "snmp"), HOME=work)
    password = "bench-" + secrets.token_hex(8)
    name = f"jov-trapbench-{os.getpid()}"
    agent_port, trapd_port = free_udp_port(), free_udp_port()
    peer = BenchPeer(password)
    ini = os.path.join(work, "jov.ini")
    with open(ini, "w") as f:
        f.write(f"[Vevazo_Basic]\nmarlHost=127.0.0.1\nPort={peer.port}\nTimeout=5000\n"
                f"agentName={name}\nFullAccess=0\nTrapListener_Port={agent_port}\n"
                f"TrapListener_Interface=127.0.0.1\n[Vevazo_Logging]\nLogFails=1\n"
                f"BadLogFile={work}/log.txt\nOkLogFile={work}/log.txt\n")
    with open(os.path.join(work, "snmptrapd.conf"), "w") as f:
        f.write("disableAuthorization yes\n")

    agent = subprocess.Popen([opts.agent, "-i", "-ini", ini], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    trapd_log = os.path.join(work, "trapd.log")
    trapd = subprocess.Popen(["snmptrapd", "-f", "-n", "-On", "-C", "-c",
                              os.path.join(work, "snmptrapd.conf"), "-M",
                              os.path.join(work, "nomibs"), "-F", "T\n", "-Lf", trapd_log,
                              f"udp:127.0.0.1:{trapd_port}"], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        agent.stdin.write(f"{password}\nno\nbench\n".encode())
        agent.stdin.close()
        peer.accept_login(timeout=20)
        # The limit off, and one rule whose only block has every check off: every trap matches.
        peer.send(message("jovTrapListenerParams", ["0", "1800", "30121899000100", "1",
                                                     "30121899000100"]))
        block = ["1", "0", "0", "0", "0", "0000000", "", "", "", "0", "", "0", "", "", "0", "0", ""]
        peer.send(message("TEST-SNMPTraps", ["1", "1", "1", "1", *block, "0"]))
        if not wait_port(agent_port, 20) or not wait_port(trapd_port, 20):
            print("a receiver did not open its port", file=sys.stderr)
            return 1
        datagram = snmptrap_datagram(env, work)
        peer.drain(1.0)

        print(f"{traps} SNMPv2c traps of {len(datagram)} bytes from one sender to both receivers")
        print(f"{'burst':<12} {'receiver':<11} {'sent':>7} {'received':>9} {'forwarded':>10} "
              f"{'dropped':>14} {'CPU ms':>8} {'CPU us/trap':>12}")
        for label, rate in ((f"{opts.rate:g}/s", opts.rate), ("full speed", 0.0)):
            drops0 = (udp_drops(agent_port), udp_drops(trapd_port))
            cpu0 = (cpu_seconds(agent.pid), cpu_seconds(trapd.pid))
            lines0 = count_lines(trapd_log)
            start = time.perf_counter()
            for i in range(traps):
                if rate > 0:
                    due = start + i / rate
                    while time.perf_counter() < due:
                        pass
                sender.sendto(datagram, ("127.0.0.1", agent_port))
                sender.sendto(datagram, ("127.0.0.1", trapd_port))
            send_time = time.perf_counter() - start

            # Wait until both sides have been quiet for a second (bounded).
            forwarded = 0
            trapd_lines = count_lines(trapd_log) - lines0
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                got = sum(1 for _, text in peer.drain(1.0) if text.startswith(b"jovcSNMPTrap\n"))
                now_lines = count_lines(trapd_log) - lines0
                if got == 0 and now_lines == trapd_lines:
                    break
                forwarded += got
                trapd_lines = now_lines
            drops = (udp_drops(agent_port) - drops0[0], udp_drops(trapd_port) - drops0[1])
            cpu = (cpu_seconds(agent.pid) - cpu0[0], cpu_seconds(trapd.pid) - cpu0[1])
            # The agent forwards every trap it reads (the rule matches all).
            received = (forwarded, trapd_lines)
            for side, name_ in enumerate(("jov_vevazo", "snmptrapd")):
                per = 1e6 * cpu[side] / received[side] if received[side] else float("nan")
                fwd = str(forwarded) if side == 0 else "-"
                dropped = f"{traps - received[side]} ({drops[side]})"
                print(f"{label:<12} {name_:<11} {traps:>7} {received[side]:>9} {fwd:>10} "
                      f"{dropped:>14} {1000 * cpu[side]:>8.0f} {per:>12.1f}")
            print(f"{'':<12} sent in {send_time:.2f} s ({traps / send_time:.0f}/s)")
        if peer.errors:
            print("link errors: " + "; ".join(peer.errors[:3]), file=sys.stderr)
        return 0
    finally:
        sender.close()
        for p in (trapd, agent):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        peer.close()
        try:
            os.unlink(f"/run/lock/jov_vevazo_{name}.lock")
        except OSError:
            pass
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
