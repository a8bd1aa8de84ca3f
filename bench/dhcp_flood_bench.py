#!/usr/bin/python3
"""DHCP flood benchmark: what a DHCP server that floods answers of other transactions costs
the real jov_vevazo while its checks wait.

The server on 127.0.0.1:67 answers none of the agent's requests; in the "flood" row it sends
--rate BOOTREPLY ACKs a second to the client port 68, each of a transaction nobody asked
(as a busy server answers its other clients), in the "silent" row nothing at all. The link
peer sends --checks TEST-DHCP requests (DHCPINFORM, --limit ms a wait, so the whole wait is
twice that) at once and waits for every result. Prints, for each agent given, the agent's
CPU-seconds (utime + stime from /proc) from the first request to the last result, the time
of the last result, the results by reply, and the datagrams sent; for scale, the flood
sender's own CPU-seconds beside them.

Runs in a network namespace of its own (only loopback), so that ports 67 and 68 are its own.

    /usr/bin/python3 bench/dhcp_flood_bench.py [--agent build/jov_vevazo [--agent other]]
        [--checks 64] [--rate 5280] [--limit 3000]
"""

from __future__ import annotations

import argparse
import os
import random
import secrets
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peers"))
sys.path.insert(0, HERE)

from link_bench import BenchAgent, BenchPeer, cpu_seconds  # noqa: E402
from linkpeer import parse_test_result, test_request  # noqa: E402

NETNS_MARK = "JOV_DHCP_BENCH_NETNS"
MAC = bytes.fromhex("000c6e8cd461")


def other_answer(xid: int) -> bytes:
    """A DHCPACK of transaction `xid`, as a server sends it to another client."""
    head = struct.pack("!BBBBIHHIIII", 2, 1, 6, 0, xid, 0, 0, 0, 0x7F000063, 0x7F000001, 0)
    head += MAC + bytes(10) + bytes(64 + 128)
    return head + struct.pack("!I", 0x63825363) + bytes([53, 1, 5, 54, 4, 127, 0, 0, 1, 255])


class Server:
    """Port 67 on loopback: reads the requests, answers none, and floods others' answers."""

    def __init__(self, rate: int):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 67))
        self.sock.setblocking(False)
        self.rate = rate
        self.sent = 0
        self.requests = 0
        self.asked: set = set()
        self.stop = False
        self.cpu = 0.0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        start_cpu = time.thread_time()
        start = time.monotonic()
        while not self.stop:
            while True:
                try:
                    data = self.sock.recv(2048)
                except BlockingIOError:
                    break
                if len(data) >= 8:
                    self.requests += 1
                    self.asked.add(struct.unpack_from("!I", data, 4)[0])
            due = int((time.monotonic() - start) * self.rate)
            while self.sent < due:
                xid = random.getrandbits(32)
                if xid in self.asked:
                    continue
                try:
                    self.sock.sendto(other_answer(xid), ("127.0.0.1", 68))
                except OSError:
                    pass  # a full queue: the datagram is lost, as on a real network
                self.sent += 1
            time.sleep(0.002)
        self.cpu = time.thread_time() - start_cpu

    def close(self) -> None:
        self.stop = True
        self.thread.join()
        self.sock.close()


def run_row(binary: str, opts, rate: int) -> dict:
    password = "bench-" + secrets.token_hex(8)
    peer = BenchPeer(password)
    with BenchAgent(binary, peer, password) as agent:
        time.sleep(1)
        peer.drain(0)
        server = Server(rate)
        try:
            time.sleep(0.5)  # the flood is on before the checks begin
            cpu0, t0 = cpu_seconds(agent.pid), time.monotonic()
            for rid in range(1, opts.checks + 1):
                peer.send(test_request(rid, "TEST-DHCP", ["127.0.0.1", str(opts.limit), "", "1"]))
            replies: dict = {}
            last = t0
            give_up = t0 + 4 * opts.limit / 1000 + 60
            while len(replies) < opts.checks and time.monotonic() < give_up:
                for when, data in peer.drain(1.0):
                    if not data.startswith(b"jovcTestResults\n"):
                        continue
                    result = parse_test_result(data)
                    reply = result.reply
                    if reply.startswith(b"201\n"):
                        reply = reply.split(b"\n", 2)[-1]
                    replies[result.request_id] = reply.split(b"\n")[:2]
                    last = max(last, when)
            cpu = cpu_seconds(agent.pid) - cpu0
        finally:
            server.close()
    kinds: dict = {}
    for reply in replies.values():
        key = "\\n".join(part.decode("latin-1") for part in reply)
        kinds[key] = kinds.get(key, 0) + 1
    return {"cpu": cpu, "last": last - t0, "answered": len(replies), "kinds": kinds,
            "sent": server.sent, "requests": server.requests, "sender_cpu": server.cpu}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--agent", action="append",
                        help="jov_vevazo binary; may be given more than once")
    parser.add_argument("--checks", type=int, default=64)
    parser.add_argument("--rate", type=int, default=5280, help="others' answers a second")
    parser.add_argument("--limit", type=int, default=3000, help="TEST-DHCP time limit, ms")
    opts = parser.parse_args()
    agents = [os.path.abspath(a) for a in (opts.agent or [os.path.join(HERE, "..", "build",
                                                                        "jov_vevazo")])]

    if os.environ.get(NETNS_MARK) != "1":
        env = dict(os.environ, **{NETNS_MARK: "1"})
        argv = [sys.executable, os.path.abspath(__file__), "--checks", str(opts.checks),
                "--rate", str(opts.rate), "--limit", str(opts.limit)]
        for a in agents:
            argv += ["--agent", a]
        return subprocess.run(["unshare", "--net", "--", "sh", "-c",
                               'ip link set lo up && exec "$@"', "sh", *argv], env=env).returncode

    print(f"{opts.checks} TEST-DHCP checks at once (DHCPINFORM, {opts.limit} ms a wait) to a "
          f"server that answers none of them")
    print(f"{'agent':40} {'server':>16} {'agent CPU s':>12} {'last result s':>14} "
          f"{'results':>8} {'sent':>7} {'sender CPU s':>13}  replies")
    for binary in agents:
        for label, rate in (("silent", 0), (f"flood {opts.rate}/s", opts.rate)):
            row = run_row(binary, opts, rate)
            kinds = ", ".join(f"'{k}' x{n}" for k, n in sorted(row["kinds"].items()))
            print(f"{binary[-40:]:40} {label:>16} {row['cpu']:12.2f} {row['last']:14.1f} "
                  f"{row['answered']:8} {row['sent']:7} {row['sender_cpu']:13.2f}  {kinds}",
                  flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
