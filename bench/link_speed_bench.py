#!/usr/bin/python3
"""Link speed benchmark: the real jov_vevazo beside a plain TCP echo of the same frames.

One run prints, agent and floor side by side:
- lone round trips (one request at a time) of "GetInfo" (answered by the dispatcher in the
  main thread) and of a "guisrequest" for GetInfo (answered by a worker thread), p50 and p99;
  the floor is `socat ... PIPE` echoing the same encrypted frames;
- requests per second with 1, 10 and 200 requests in flight (the two kinds alternating), with
  the CPU each side used (% of one core);
- steady traffic: worker requests at a fixed rate for a while, each sent on its own, the
  client's TCP acknowledging as a server's normally does (delayed acknowledgements), and the
  time to each answer, p50 and p95;
- idle wake-ups per second (voluntary and involuntary context switches of every thread, from
  /proc/<pid>/task/*/status) over one window, beside the idle echo process;
- start-up to the first login: from starting the program to the whole login frame at the
  peer (median of several starts), beside socat starting and connecting.

The client is the same for both sides: it sends pre-encrypted frames and decrypts every frame
it gets back, so the floor shows what the client and loopback cost. The peer is the Python
link peer of the tests (no code shared with the agent).

    /usr/bin/python3 bench/link_speed_bench.py [--agent build-bench-link/jov_vevazo]
        [--idle 10] [--lone 500] [--requests 1:1000,10:5000,200:20000]
        [--steady 305:20] [--starts 5]
"""

from __future__ import annotations

import argparse
import glob
import os
import secrets
import shutil
import signal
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

SOCAT = shutil.which("socat") or "/usr/bin/socat"


# ------------------------------------------------------------------ helpers

def recv_exact(conn: socket.socket, n: int) -> bytes:
    out = bytearray()
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            raise ConnectionError("the other side closed the connection")
        out += chunk
    return bytes(out)


def read_login(conn: socket.socket, password: bytes) -> bytes:
    """Reads the whole login frame; returns the session key."""
    head = recv_exact(conn, 4)
    info = parse_login_frame(head + recv_exact(conn, struct.unpack("<I", head)[0]), password,
                             b"jovcInit")
    return key_from_text(info.key)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def thread_ids(pid: int) -> list:
    return [os.path.basename(t) for t in glob.glob(f"/proc/{pid}/task/*")]


def context_switches(pid: int) -> int:
    """Voluntary and involuntary switches of every live thread of the process."""
    total = 0
    for tid in thread_ids(pid):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:",
                                        "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except OSError:
            pass  # the thread ended meanwhile
    return total


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentile(values: list, p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def answer_key(text: bytes):
    """What an answer (or an echoed request) belongs to: a service request by its id, a
    GetInfo by its turn (they are answered in order)."""
    if text.startswith((b"GUISReply\n", b"guisrequest\n")):
        return int(text.split(b"\n", 2)[1])
    return None


class Side:
    """One end to drive: a connected socket, the session key, and the pid that answers."""

    def __init__(self, name: str, conn: socket.socket, key: bytes, pid: int):
        self.name = name
        self.conn = conn
        self.key = key
        self.pid = pid
        self.buf = bytearray()

    def frames(self) -> list:
        """Whatever whole frames one read brings, decrypted."""
        chunk = self.conn.recv(1 << 20)
        if not chunk:
            raise ConnectionError(f"{self.name} closed the connection")
        self.buf += chunk
        out = []
        while len(self.buf) >= 4:
            length = struct.unpack_from("<I", self.buf)[0]
            if len(self.buf) < 4 + length:
                break
            body = bytes(self.buf[4:4 + length])
            del self.buf[:4 + length]
            out.append(decrypt_blob(body, self.key))
        return out

    def drain(self, seconds: float) -> None:
        self.conn.settimeout(seconds)
        try:
            while True:
                self.frames()
        except socket.timeout:
            pass
        finally:
            self.conn.settimeout(None)
            self.buf.clear()


def requests_for(kinds: str, count: int, key: bytes, first_id: int) -> list:
    """Pre-encrypted request frames: (frame, key of its answer or None for GetInfo)."""
    out = []
    for i in range(count):
        kind = kinds if kinds != "mixed" else ("info" if i % 2 == 0 else "service")
        if kind == "info":
            out.append((encrypt_frame(message("GetInfo"), key), None))
        else:
            rid = first_id + i
            out.append((encrypt_frame(service_request(rid, 0, "GetInfo"), key), rid))
    return out


def drive(side: Side, requests: list, in_flight: int) -> dict:
    """Sends the requests keeping at most `in_flight` unanswered; returns the rate, round-trip
    times and the CPU the answering process used meanwhile."""
    info_sent: deque = deque()
    service_sent: dict = {}
    rtts = []
    sent = answered = 0
    total = len(requests)
    cpu0 = cpu_seconds(side.pid)
    start = time.monotonic()
    deadline = start + 600
    while answered < total:
        batch = []
        while sent + len(batch) < total and sent - answered + len(batch) < in_flight:
            batch.append(requests[sent + len(batch)])
        if batch:
            now = time.monotonic()
            side.conn.sendall(b"".join(f for f, _ in batch))
            for _, rid in batch:
                if rid is None:
                    info_sent.append(now)
                else:
                    service_sent[rid] = now
            sent += len(batch)
        got = side.frames()
        now = time.monotonic()
        for text in got:
            if text.startswith(b"jovIdle2"):
                continue  # a keep-alive, not an answer
            rid = answer_key(text)
            if rid is None:
                rtts.append(now - info_sent.popleft())
            else:
                rtts.append(now - service_sent.pop(rid))
            answered += 1
        if now > deadline:
            raise SystemExit(f"{side.name}: only {answered} of {total} answered in time")
    elapsed = time.monotonic() - start
    return {"rate": total / elapsed, "rtts": rtts,
            "cpu": 100 * (cpu_seconds(side.pid) - cpu0) / elapsed}


def steady(side: Side, rate: float, seconds: float, key: bytes, first_id: int) -> list:
    """Sends worker requests one by one at a fixed rate, whatever came back meanwhile; returns
    the time to each answer."""
    requests = requests_for("service", max(1, int(rate * seconds)), key, first_id)
    sent_at: dict = {}
    rtts: list = []

    def read() -> None:
        while len(rtts) < len(requests):
            got = side.frames()
            now = time.monotonic()
            for text in got:
                rid = answer_key(text)
                if rid in sent_at:
                    rtts.append(now - sent_at.pop(rid))

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    start = time.monotonic()
    for i, (frame, rid) in enumerate(requests):
        time.sleep(max(0.0, start + i / rate - time.monotonic()))
        sent_at[rid] = time.monotonic()
        side.conn.sendall(frame)
    reader.join(timeout=120)
    if reader.is_alive():
        raise SystemExit(f"{side.name}: only {len(rtts)} of {len(requests)} answered in time")
    return rtts


# ------------------------------------------------------------------ the two sides

class Agent:
    def __init__(self, binary: str, work: str):
        self.binary = binary
        self.work = work
        self.password = "bench-" + secrets.token_hex(8)
        self.name = f"jov-bench-{os.getpid()}"
        self.ini = os.path.join(work, "jov.ini")
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        port = self.listener.getsockname()[1]
        with open(self.ini, "w") as f:
            f.write(f"[Vevazo_Basic]\nmarlHost=127.0.0.1\nPort={port}\nTimeout=5000\n"
                    f"agentName={self.name}\nFullAccess=0\n[SpecTimeouts]\nIdleCmdInterval=10\n"
                    f"[Vevazo_Logging]\nLogFails=1\nBadLogFile={work}/log.txt\n"
                    f"OkLogFile={work}/log.txt\n")
        self.proc = None

    def start(self, first_run: bool = False) -> tuple:
        """Starts the agent and reads its login; returns (connection, key, seconds from the
        start to the whole login frame)."""
        t0 = time.monotonic()
        self.proc = subprocess.Popen([self.binary, "-i", "-ini", self.ini],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        if first_run:
            # The first run asks for the password, remote management and a comment.
            self.proc.stdin.write(f"{self.password}\nno\nbench\n".encode())
        self.proc.stdin.close()
        self.listener.settimeout(30)
        conn, _ = self.listener.accept()
        conn.settimeout(30)
        key = read_login(conn, self.password.encode())
        took = time.monotonic() - t0
        conn.settimeout(None)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.sendall(encrypt_frame(idle_message(), key))
        return conn, key, took

    def stop(self) -> None:
        if self.proc is None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc = None
        try:
            os.unlink(f"/run/lock/jov_vevazo_{self.name}.lock")
        except OSError:
            pass


class Echo:
    """socat echoing whatever it gets on one TCP connection."""

    def __init__(self):
        self.port = free_port()
        self.proc = subprocess.Popen([SOCAT, f"TCP-LISTEN:{self.port},bind=127.0.0.1,"
                                      "reuseaddr", "PIPE"])
        self.conn = None
        for _ in range(500):
            try:
                self.conn = socket.create_connection(("127.0.0.1", self.port), timeout=5)
                break
            except OSError:
                time.sleep(0.01)
        if self.conn is None:
            raise SystemExit("socat did not listen")
        self.conn.settimeout(None)
        self.conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def stop(self) -> None:
        self.conn.close()
        self.proc.terminate()
        self.proc.wait(5)


def socat_start_times(count: int) -> list:
    """From starting socat to its connection at a listener."""
    out = []
    with socket.socket() as lst:
        lst.bind(("127.0.0.1", 0))
        lst.listen(4)
        lst.settimeout(30)
        port = lst.getsockname()[1]
        for _ in range(count):
            t0 = time.monotonic()
            proc = subprocess.Popen([SOCAT, "-u", "/dev/null",
                                     f"TCP:127.0.0.1:{port}"])
            conn, _ = lst.accept()
            out.append(time.monotonic() - t0)
            conn.close()
            proc.wait(5)
    return out


# ------------------------------------------------------------------ main

def ms(seconds: float) -> str:
    return f"{1000 * seconds:8.2f}"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--agent", default=os.path.join(HERE, "..", "build-bench-link",
                                                    "jov_vevazo"))
    ap.add_argument("--idle", type=float, default=10.0, help="seconds of the idle window")
    ap.add_argument("--lone", type=int, default=500, help="lone round trips per kind")
    ap.add_argument("--requests", default="1:1000,10:5000,200:20000",
                    help="in-flight:count pairs of the throughput runs")
    ap.add_argument("--steady", default="305:20",
                    help="rate:seconds of the steady run (requests per second)")
    ap.add_argument("--starts", type=int, default=5, help="starts timed to the first login")
    opts = ap.parse_args()
    steady_rate, steady_seconds = (float(x) for x in opts.steady.split(":"))
    loads = [tuple(int(x) for x in pair.split(":")) for pair in opts.requests.split(",")]

    work = tempfile.mkdtemp(prefix="jov-bench.")
    agent = Agent(os.path.abspath(opts.agent), work)
    echo = None
    try:
        conn, key, _ = agent.start(first_run=True)
        a = Side("agent", conn, key, agent.proc.pid)
        echo = Echo()
        e = Side("echo", echo.conn, key, echo.proc.pid)
        a.drain(2.0)  # the first reply's dispatch and the start-up settle

        print(f"{'':34}{'agent':>22}{'echo floor':>22}")
        # ---- idle: both sides over the same window
        sw_a, sw_e = context_switches(a.pid), context_switches(e.pid)
        cpu_a = cpu_seconds(a.pid)
        time.sleep(opts.idle)
        wake_a = (context_switches(a.pid) - sw_a) / opts.idle
        wake_e = (context_switches(e.pid) - sw_e) / opts.idle
        idle_cpu = 100 * (cpu_seconds(a.pid) - cpu_a) / opts.idle
        print(f"{'idle wake-ups/s':34}{wake_a:22.1f}{wake_e:22.1f}"
              f"   (agent {len(thread_ids(a.pid))} threads, {idle_cpu:.2f} % CPU)")
        a.drain(0.2)

        # ---- lone round trips
        for kind, label in (("info", "lone GetInfo (dispatcher)"),
                            ("service", "lone guisrequest (worker)")):
            res = []
            for side in (a, e):
                res.append(drive(side, requests_for(kind, opts.lone, key, 1), 1)["rtts"])
            print(f"{label + ' p50/p99 ms':34}"
                  f"{ms(statistics.median(res[0]))} /{ms(percentile(res[0], 99))}"
                  f"{ms(statistics.median(res[1]))} /{ms(percentile(res[1], 99))}")

        # ---- throughput
        next_id = 1_000_000
        for in_flight, count in loads:
            res = []
            for side in (a, e):
                res.append(drive(side, requests_for("mixed", count, key, next_id), in_flight))
            next_id += count
            label = f"{in_flight} in flight: req/s (CPU %)"
            print(f"{label:34}{res[0]['rate']:13.0f} ({res[0]['cpu']:5.1f} %)"
                  f"{res[1]['rate']:13.0f} ({res[1]['cpu']:5.1f} %)"
                  f"   agent p50 {ms(statistics.median(res[0]['rtts'])).strip()} ms,"
                  f" p99 {ms(percentile(res[0]['rtts'], 99)).strip()} ms")

        # ---- steady traffic
        res = [steady(side, steady_rate, steady_seconds, key, next_id) for side in (a, e)]
        label = f"steady {steady_rate:.0f}/s: p50/p95 ms"
        print(f"{label:34}"
              f"{ms(statistics.median(res[0]))} /{ms(percentile(res[0], 95))}"
              f"{ms(statistics.median(res[1]))} /{ms(percentile(res[1], 95))}")

        conn.close()
        agent.stop()
        echo.stop()
        echo = None

        # ---- start-up to the first login
        times = []
        for _ in range(opts.starts):
            conn, _, took = agent.start()
            times.append(took)
            conn.close()
            agent.stop()
        floor = socat_start_times(opts.starts)
        print(f"{'start-up to first login ms (p50)':34}{ms(statistics.median(times)):>22}"
              f"{ms(statistics.median(floor)):>22}   (agent all: "
              + ", ".join(f"{1000 * t:.0f}" for t in times) + ")")
        return 0
    finally:
        agent.stop()
        if echo is not None:
            echo.stop()
        agent.listener.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
