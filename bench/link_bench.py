#!/usr/bin/python3
"""Link benchmark: the real jov_vevazo against the Python link peer on loopback.

Prints, in one run: the agent's idle RSS and CPU time over an idle period (30 s by
default), then requests per second and p50/p99 round-trip times for a load of "GetInfo"
messages (answered by the dispatcher) and "guisrequest" service requests (answered by a
worker thread) with a bounded number in flight, and the agent's peak RSS.

    /usr/bin/python3 bench/link_bench.py [--agent build/jov_vevazo] [--idle 30]
                                         [--requests 10000] [--in-flight 200]
"""

from __future__ import annotations

import argparse
import os
import queue
import secrets
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from collections import deque

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peers"))

from linkpeer import (decrypt_blob, encrypt_frame, idle_message, key_from_text,  # noqa: E402
                      message, parse_login_frame, service_request)


class BenchPeer:
    """A lean server end for the load: one connection, a reader thread that decrypts every
    frame into a queue, and sends from the calling thread."""

    def __init__(self, password: str):
        self.password = password.encode()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.conn = None
        self.key = b""
        self.received: queue.SimpleQueue = queue.SimpleQueue()
        self.errors: list = []

    def _recv_exact(self, n: int) -> bytes:
        out = bytearray()
        while len(out) < n:
            chunk = self.conn.recv(n - len(out))
            if not chunk:
                raise ConnectionError("agent closed the link")
            out += chunk
        return bytes(out)

    def accept_login(self, timeout: float) -> None:
        self.listener.settimeout(timeout)
        self.conn, _ = self.listener.accept()
        self.conn.settimeout(timeout)
        self.conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        head = self._recv_exact(4)
        info = parse_login_frame(head + self._recv_exact(struct.unpack("<I", head)[0]),
                                 self.password, b"jovcInit")
        self.key = key_from_text(info.key)
        self.conn.settimeout(None)
        self.send(idle_message())
        threading.Thread(target=self._read_loop, daemon=True).start()

    def send(self, text: bytes) -> None:
        self.conn.sendall(encrypt_frame(text, self.key))

    def _read_loop(self) -> None:
        buf = bytearray()
        try:
            while True:
                chunk = self.conn.recv(1 << 20)
                if not chunk:
                    return
                buf += chunk
                while len(buf) >= 4:
                    length = struct.unpack_from("<I", buf)[0]
                    if len(buf) < 4 + length:
                        break
                    body = bytes(buf[4:4 + length])
                    del buf[:4 + length]
                    try:
                        self.received.put((time.monotonic(), decrypt_blob(body, self.key)))
                    except AssertionError as e:
                        self.errors.append(str(e))
        except OSError:
            return

    def drain(self, wait: float) -> list:
        """Whatever arrived, waiting up to `wait` for the first."""
        out = []
        try:
            out.append(self.received.get(timeout=wait))
            while True:
                out.append(self.received.get_nowait())
        except queue.Empty:
            return out

    def close(self) -> None:
        for s in (self.conn, self.listener):
            if s is not None:
                s.close()


class BenchAgent:
    """The agent logged in to a BenchPeer, in a scratch folder of its own:

        with BenchAgent(binary, peer, password, ini_extra) as agent: ... agent.pid, agent.ini

    `ini_extra` follows the [Vevazo_Basic] lines (host, port, agent name); "{work}" in it
    stands for the scratch folder. On leaving, the
    agent is ended, the peer closed, and the lock file and the folder removed."""

    def __init__(self, binary: str, peer: BenchPeer, password: str, ini_extra: str = ""):
        self.binary, self.peer, self.password = binary, peer, password
        self.name = f"jov-bench-{os.getpid()}"
        self.work = tempfile.mkdtemp(prefix="jov-bench.")
        self.ini = os.path.join(self.work, "jov.ini")
        with open(self.ini, "w") as f:
            f.write(f"[Vevazo_Basic]\nmarlHost=127.0.0.1\nPort={peer.port}\nTimeout=5000\n"
                    f"agentName={self.name}\nFullAccess=0\n" +
                    ini_extra.replace("{work}", self.work))
        self.proc = None

    @property
    def pid(self) -> int:
        return self.proc.pid

    def __enter__(self) -> "BenchAgent":
        # The first run asks for the password, remote management and a comment.
        self.proc = subprocess.Popen([self.binary, "-i", "-ini", self.ini], stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.proc.stdin.write(f"{self.password}\nno\nbench\n".encode())
            self.proc.stdin.close()
            self.peer.accept_login(timeout=30)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *_exc) -> None:
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.peer.close()
        try:
            os.unlink(f"/run/lock/jov_vevazo_{self.name}.lock")
        except OSError:
            pass
        subprocess.run(["rm", "-rf", self.work], check=False)


def proc_status(pid: int, key: str) -> int:
    """A kB value of /proc/<pid>/status (VmRSS, VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks  # utime + stime


def percentile(values: list, p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--agent", default=os.path.join(HERE, "..", "build", "jov_vevazo"))
    ap.add_argument("--idle", type=float, default=30.0, help="seconds of idle measurement")
    ap.add_argument("--requests", type=int, default=10000)
    ap.add_argument("--in-flight", type=int, default=200)
    opts = ap.parse_args()

    password = "bench-" + secrets.token_hex(8)
    peer = BenchPeer(password)
    with BenchAgent(opts.agent, peer, password,
                    "[SpecTimeouts]\nIdleCmdInterval=10\n[Vevazo_Logging]\nLogFails=1\n"
                    "BadLogFile={work}/log.txt\nOkLogFile={work}/log.txt\n") as agent:
        # ---- idle
        time.sleep(2)  # let the start-up settle
        rss0, cpu0 = proc_status(agent.pid, "VmRSS"), cpu_seconds(agent.pid)
        time.sleep(opts.idle)
        rss1, cpu1 = proc_status(agent.pid, "VmRSS"), cpu_seconds(agent.pid)
        print(f"idle: RSS {rss0} kB at start, {rss1} kB after {opts.idle:.0f} s; "
              f"CPU {cpu1 - cpu0:.3f} s ({100 * (cpu1 - cpu0) / opts.idle:.2f} %)")
        peer.drain(0)

        # ---- load: alternate GetInfo and guisrequest, at most in-flight unanswered
        info_sent: deque = deque()  # send times of GetInfo, answered in order
        service_sent: dict = {}  # request id -> send time
        rtt = {"GetInfo": [], "guisrequest": []}
        sent = answered = 0
        start = time.monotonic()
        deadline = start + 600
        while answered < opts.requests:
            while sent < opts.requests and sent - answered < opts.in_flight:
                now = time.monotonic()
                if sent % 2 == 0:
                    peer.send(message("GetInfo"))
                    info_sent.append(now)
                else:
                    peer.send(service_request(sent, 0, "GetInfo"))
                    service_sent[sent] = now
                sent += 1
            new = peer.drain(0.05)
            if not new and time.monotonic() > deadline:
                raise SystemExit(f"only {answered} of {opts.requests} answered in time")
            for when, data in new:
                if data.startswith(b"200\nAgentName") and info_sent:
                    rtt["GetInfo"].append(when - info_sent.popleft())
                    answered += 1
                elif data.startswith(b"GUISReply\n"):
                    rid = int(data.split(b"\n", 2)[1])
                    if rid in service_sent:
                        rtt["guisrequest"].append(when - service_sent.pop(rid))
                        answered += 1
        elapsed = time.monotonic() - start
        everything = rtt["GetInfo"] + rtt["guisrequest"]
        print(f"load: {opts.requests} messages, up to {opts.in_flight} in flight, "
              f"{elapsed:.2f} s, {opts.requests / elapsed:.0f} requests/s")
        for kind, values in (("all", everything), *rtt.items()):
            if values:
                print(f"  {kind:12} p50 {1000 * statistics.median(values):7.2f} ms   "
                      f"p99 {1000 * percentile(values, 99):7.2f} ms   n={len(values)}")
        print(f"peak RSS: {proc_status(agent.pid, 'VmHWM')} kB; "
              f"RSS now {proc_status(agent.pid, 'VmRSS')} kB")
        if peer.errors:
            print("peer errors:", peer.errors)
            return 1
        return 0

if __name__ == "__main__":
    sys.exit(main())
