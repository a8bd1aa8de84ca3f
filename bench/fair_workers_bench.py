#!/usr/bin/python3
"""Fair-worker benchmark: answer times of a live device and of local checks, with and
without a silent device beside them, from the real jov_vevazo on loopback.

Two phases of the same steady stream (UDP tests of a device that echoes at once on
127.0.0.1, local file checks and "GetInfo" service requests):
  1. alone;
  2. beside a device on 127.0.0.2 that does not answer, asked by UDP tests that each wait
     2 s x 2 tries, sent fast enough that they outnumber the worker threads; when the
     phase's sending ends, the device comes back and its backlog is answered.
Prints the answer-time percentiles of the live and the local requests of both phases side by
side, how many of each were answered, and the agent's RSS: idle, at its peak, and after the
pool has drained. Each request must be answered exactly once.

    /usr/bin/python3 bench/fair_workers_bench.py [--agent build/jov_vevazo] [--seconds 20]
        [--live-rate 40] [--local-rate 20] [--silent-rate 90] [--drain 10]
"""

from __future__ import annotations

import argparse
import os
import secrets
import socket
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peers"))
sys.path.insert(0, HERE)

from link_bench import BenchAgent, BenchPeer, percentile, proc_status  # noqa: E402
from linkpeer import (parse_service_reply, parse_test_result, service_request,  # noqa: E402
                      test_request)

SILENT_HOST = "127.0.0.2"
LIVE_HOST = "127.0.0.1"


class EchoDevice:
    """A UDP device that echoes every datagram to its sender, on its own thread, or stays
    silent (reads nothing) while `answering` is false."""

    def __init__(self, host: str, answering: bool = True):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.sock.bind((host, 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.answering = answering
        self.stop = False
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self) -> None:
        while not self.stop:
            if not self.answering:
                time.sleep(0.05)
                continue
            try:
                data, sender = self.sock.recvfrom(9000)
            except socket.timeout:
                continue
            except OSError:
                return
            self.sock.sendto(data, sender)


class Stream:
    """Sends requests on a schedule and matches every answer to its request."""

    def __init__(self, peer: BenchPeer):
        self.peer = peer
        self.next_id = 1
        self.sent: dict = {}  # id -> (kind, send time)
        self.times: dict = {}  # kind -> [answer time]
        self.answers: dict = {}  # id -> count of answers

    def send(self, kind: str, frame_for_id) -> None:
        rid = self.next_id
        self.next_id += 1
        self.sent[rid] = (kind, time.monotonic())
        self.peer.send(frame_for_id(rid))

    def collect(self, wait: float) -> None:
        for when, data in self.peer.drain(wait):
            if data.startswith(b"jovcTestResults\n"):
                rid = parse_test_result(data).request_id
            elif data.startswith(b"GUISReply\n"):
                rid = parse_service_reply(data).request_id
            else:
                continue
            self.answers[rid] = self.answers.get(rid, 0) + 1
            if rid in self.sent and self.answers[rid] == 1:
                kind, at = self.sent[rid]
                self.times.setdefault(kind, []).append(when - at)

    def unanswered(self, kinds) -> int:
        return sum(1 for rid, (kind, _) in self.sent.items()
                   if kind in kinds and rid not in self.answers)


def run_phase(peer: BenchPeer, opts, ini: str, live_port: int, silent_device: EchoDevice,
              with_silent: bool, pid: int) -> tuple:
    silent_port = silent_device.port
    stream = Stream(peer)
    live = lambda rid: test_request(rid, "TEST-UDP",  # noqa: E731
                                    [LIVE_HOST, str(live_port), "5000", "1", f"live{rid}", "10"])
    silent = lambda rid: test_request(rid, "TEST-UDP",  # noqa: E731
                                      [SILENT_HOST, str(silent_port), "2000", "2", "ping", "10"])
    file_check = lambda rid: test_request(rid, "TEST-FileExists", [ini])  # noqa: E731
    info = lambda rid: service_request(rid, 0, "GetInfo")  # noqa: E731
    schedule = [("live", opts.live_rate, live), ("local", opts.local_rate / 2, file_check),
                ("local", opts.local_rate / 2, info)]
    if with_silent:
        silent_device.answering = False
        schedule.append(("silent", opts.silent_rate, silent))
    start = time.monotonic()
    due = [start] * len(schedule)
    peak_rss = 0
    while time.monotonic() - start < opts.seconds:
        now = time.monotonic()
        for i, (kind, rate, frame) in enumerate(schedule):
            while due[i] <= now:
                stream.send(kind, frame)
                due[i] += 1.0 / rate
        stream.collect(0.005)
        peak_rss = max(peak_rss, proc_status(pid, "VmRSS"))
    # The device comes back, as a stopped device does, and its backlog is answered.
    silent_device.answering = True
    deadline = time.monotonic() + 300
    kinds = ("live", "local", "silent")
    while stream.unanswered(kinds) and time.monotonic() < deadline:
        stream.collect(0.1)
        peak_rss = max(peak_rss, proc_status(pid, "VmRSS"))
    return stream, peak_rss


def summary(values: list) -> str:
    if not values:
        return "no answers"
    ms = [1000 * v for v in values]
    return (f"p50 {statistics.median(ms):8.1f}  p90 {percentile(ms, 90):8.1f}  "
            f"p99 {percentile(ms, 99):8.1f}  max {max(ms):8.1f}  n={len(ms)}")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--agent", default=os.path.join(HERE, "..", "build", "jov_vevazo"))
    ap.add_argument("--seconds", type=float, default=20.0, help="length of each phase")
    ap.add_argument("--live-rate", type=float, default=40.0, help="live UDP tests per second")
    ap.add_argument("--local-rate", type=float, default=20.0, help="local requests per second")
    ap.add_argument("--silent-rate", type=float, default=90.0,
                    help="requests per second to the silent device")
    ap.add_argument("--drain", type=float, default=10.0,
                    help="seconds after the last answer before the RSS is read again")
    opts = ap.parse_args()

    password = "bench-" + secrets.token_hex(8)
    peer = BenchPeer(password)
    live_device = EchoDevice(LIVE_HOST)
    silent_device = EchoDevice(SILENT_HOST, answering=False)
    try:
        with BenchAgent(opts.agent, peer, password,
                        "[Vevazo_Logging]\nLogFails=0\nLogSuccess=0\n") as agent:
            return measure(opts, peer, agent, live_device, silent_device)
    finally:
        live_device.stop = True
        silent_device.stop = True


def measure(opts, peer: BenchPeer, agent: BenchAgent, live_device: EchoDevice,
            silent_device: EchoDevice) -> int:
    time.sleep(1)
    peer.drain(0)
    rss_idle = proc_status(agent.pid, "VmRSS")
    phases = {}
    failures = []
    rss_peak = 0
    for label, with_silent in (("alone", False), ("with silent", True)):
        stream, peak = run_phase(peer, opts, agent.ini, live_device.port, silent_device,
                                 with_silent, agent.pid)
        phases[label] = stream
        twice = [rid for rid, n in stream.answers.items() if n > 1]
        missing = stream.unanswered(("live", "local", "silent"))
        if twice or missing:
            failures.append(f"{label}: {len(twice)} answered twice, {missing} unanswered")
        if with_silent:
            rss_peak = peak
    time.sleep(opts.drain)
    rss_after = proc_status(agent.pid, "VmRSS")

    print(f"stream: {opts.live_rate:g}/s live UDP tests, {opts.local_rate:g}/s local "
          f"requests (file check + GetInfo), {opts.seconds:g} s per phase; silent device: "
          f"{opts.silent_rate:g}/s UDP tests of 2 s x 2 tries")
    print(f"{'answer time, ms':18} {'alone':58} | with silent device")
    for kind in ("live", "local"):
        print(f"{kind:18} {summary(phases['alone'].times.get(kind, [])):58} | "
              f"{summary(phases['with silent'].times.get(kind, []))}")
    print(f"{'silent':18} {'':58} | {summary(phases['with silent'].times.get('silent', []))}")
    print(f"RSS: idle {rss_idle} kB, peak with the silent device {rss_peak} kB, "
          f"{opts.drain:g} s after the last answer {rss_after} kB")
    for f in failures:
        print("FAIL", f)
    if peer.errors:
        print("peer errors:", peer.errors)
    return 1 if failures or peer.errors else 0

if __name__ == "__main__":
    sys.exit(main())
