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

With --table, a table of rows instead, each with a fresh agent: a steady stream every 100 ms
of a local file check, "GetInfo", a live UDP and a live TCP test, beside 0, 1, 4, 16 and 64
silent devices (300 requests each, 10 s time limit; once by UDP to a socket that reads
nothing, once by TCP to a listener whose full backlog drops every SYN), beside 100 shell
scripts that each sleep 12 s, beside 16 silent devices and 100 ping series of 20 packets
at 1 s to a live address, beside 2, 4 and 16 hung services (TCP that accepts every
connection and never sends a byte; asked by TEST-TCP with data, by TEST-SMTP waiting for
its banner and by TEST-DNS over TCP), and beside 4 and 16 lossy devices (UDP that answers
one request in ten, with a 10 s and a 5 s limit).

Further rows judge a service by how its requests end, each beside 2 honest services (TCP
services that echo each request 2 s after it came, asked by 200 TEST-TCP each with a 10 s
limit, sent in the burst): 8 SMTP services that hang at once (the reference), 8 that greet,
answer HELO and hang at VRFY, 8 whose greeting comes in two segments before they hang (asked
by TEST-SMTP verifying an address, 300 each); 300 traces (3 s x 1 try per hop, ended at the
third silent hop) to a dead host behind 2 routers that answer time-exceeded, and the same
with routers that answer nothing (agent and peers then run in the client namespace of a
router chain the row builds: client - r1 - r2 - a namespace that blackholes the target's
net); an SNMP agent that answers every GET 2.5 s late (and one 1.5 s late), asked by 300
TEST-SNMP3 of 2000 ms x 2 tries beside 8 dark devices asked 100 times each, under a 60 s
request ceiling (JOV_TEST_REQUEST_CEILING_MS); and 8 UDP devices that answer one request in
two. These rows wait for every honest, slow-device and trace answer (up to 300 s), so they
take 17 to 100 s each, and the traces into silence about 4 minutes.

Prints, as a markdown table, the local, the live and the honest answer times (p50 / p95 /
max, s), how many were refused ("300"), the agent's peak thread count, the row's length, and
notes: how many of the burst's requests ended and when, the honest and the slow device's
replies by first line ("200" answered, "301" failed) with the datagrams the device got, and
in the ping row when the ping series ended.

    /usr/bin/python3 bench/fair_workers_bench.py [--agent build/jov_vevazo] [--seconds 20]
        [--live-rate 40] [--local-rate 20] [--silent-rate 90] [--drain 10]
    /usr/bin/python3 bench/fair_workers_bench.py --table [--row-seconds 15] [--rows 0,1,...]
        (the namespace rows need root; --rows 8hs,8helo,8split,trace,trace0,snmp25,snmp15,8l2
        are the rows of the services judged by how their requests end)
"""

from __future__ import annotations

import argparse
import contextlib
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

from fair_peers import (DeadHostBehindRouters, DelayedSnmpAgent, ScriptedTcpService,  # noqa: E402
                        smtp_helo_then_hang, smtp_split_greeting_then_hang)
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
        self.refused: dict = {}  # kind -> count of "300" answers
        self.codes: dict = {}  # kind -> {first line of the reply: count}

    def send(self, kind: str, frame_for_id) -> None:
        rid = self.next_id
        self.next_id += 1
        self.sent[rid] = (kind, time.monotonic())
        self.peer.send(frame_for_id(rid))

    def collect(self, wait: float) -> None:
        for when, data in self.peer.drain(wait):
            if data.startswith(b"jovcTestResults\n"):
                result = parse_test_result(data)
                rid, reply = result.request_id, result.reply
                if reply.startswith(b"201\n"):
                    reply = reply.split(b"\n", 2)[-1]
            elif data.startswith(b"GUISReply\n"):
                result = parse_service_reply(data)
                rid, reply = result.request_id, result.reply
            else:
                continue
            self.answers[rid] = self.answers.get(rid, 0) + 1
            if rid in self.sent and self.answers[rid] == 1:
                kind, at = self.sent[rid]
                self.times.setdefault(kind, []).append(when - at)
                if reply.startswith(b"300\n"):
                    self.refused[kind] = self.refused.get(kind, 0) + 1
                code = reply.split(b"\n", 1)[0].decode("latin-1")
                counts = self.codes.setdefault(kind, {})
                counts[code] = counts.get(code, 0) + 1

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
    ap.add_argument("--table", action="store_true", help="the table of silent-device rows")
    ap.add_argument("--row-seconds", type=float, default=15.0,
                    help="seconds of the steady stream in each row of the table")
    ap.add_argument("--rows", default=",".join(TABLE_ROWS),
                    help="comma-separated rows of the table to run")
    opts = ap.parse_args()
    try:
        import resource
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ImportError, ValueError, OSError):
        pass
    if opts.table:
        return table(opts)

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

# ---- The table ----------------------------------------------------------------------------

TABLE_ROWS = {
    # key: (label, devices, kind, with the 2 honest services)
    "0": ("none", 0, "udp", False),
    "1": ("1 by UDP", 1, "udp", False),
    "4": ("4 by UDP", 4, "udp", False),
    "16": ("16 by UDP", 16, "udp", False),
    "64": ("64 by UDP", 64, "udp", False),
    "1t": ("1 by TCP, dropped", 1, "tcp", False),
    "4t": ("4 by TCP, dropped", 4, "tcp", False),
    "16t": ("16 by TCP, dropped", 16, "tcp", False),
    "64t": ("64 by TCP, dropped", 64, "tcp", False),
    "sh": ("100 shell scripts", 0, "sh", False),
    "ping": ("16 by UDP + 100 ping series", 16, "ping", False),
    "2h": ("2 hung, TEST-TCP", 2, "hung-tcp", False),
    "4h": ("4 hung, TEST-TCP", 4, "hung-tcp", False),
    "16h": ("16 hung, TEST-TCP", 16, "hung-tcp", False),
    "4hs": ("4 hung, TEST-SMTP", 4, "hung-smtp", False),
    "16hs": ("16 hung, TEST-SMTP", 16, "hung-smtp", False),
    "4hd": ("4 hung, TEST-DNS over TCP", 4, "hung-dns", False),
    "4l": ("4 lossy 1 in 10, 10 s", 4, "lossy", False),
    "16l": ("16 lossy 1 in 10, 10 s", 16, "lossy", False),
    "4l5": ("4 lossy 1 in 10, 5 s", 4, "lossy5", False),
    "16l5": ("16 lossy 1 in 10, 5 s", 16, "lossy5", False),
    # Beside 2 honest services that answer every request after 2 s.
    "8hs": ("8 SMTP hung at once + 2 honest", 8, "mute-smtp", True),
    "8helo": ("8 SMTP HELO, hang at VRFY + 2 honest", 8, "smtp-helo", True),
    "8split": ("8 SMTP 2-segment greeting + 2 honest", 8, "smtp-split", True),
    "trace": ("300 traces, 2 routers answer + 2 honest", 1, "trace", True),
    "trace0": ("300 traces, no hop answers + 2 honest", 1, "trace-mute", True),
    "snmp25": ("SNMP at 2.5 s + 8 dark + 2 honest", 8, "snmp-2.5", True),
    "snmp15": ("SNMP at 1.5 s + 8 dark + 2 honest", 8, "snmp-1.5", True),
    "8l2": ("8 lossy 1 in 2, 10 s + 2 honest", 8, "lossy2", True),
}
SILENT_REQUESTS = 300
SILENT_LIMIT_MS = 10000


def HungService(host: str) -> ScriptedTcpService:
    """A TCP service whose application hangs: the kernel accepts every connection, the service
    reads what comes and never sends a byte; it closes its side when the client does."""
    return ScriptedTcpService(host)


class LossyDevice(EchoDevice):
    """A UDP device that answers one request in `every` (ten by default), as a congested link
    or a rate-limiting agent does; the others are read and dropped."""

    def __init__(self, host: str, every: int = 10):
        self.every = every
        super().__init__(host, answering=True)

    def _run(self) -> None:
        seen = 0
        while not self.stop:
            try:
                data, sender = self.sock.recvfrom(9000)
            except socket.timeout:
                continue
            except OSError:
                return
            seen += 1
            if seen % self.every == 0:
                self.sock.sendto(data, sender)


class TcpEcho:
    """A TCP device on 127.0.0.1 that echoes what each connection sends."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind((LIVE_HOST, 0))
        self.sock.listen(512)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self) -> None:
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    @staticmethod
    def _serve(conn: socket.socket) -> None:
        with conn:
            conn.settimeout(5)
            try:
                data = conn.recv(4096)
                if data:
                    conn.sendall(data)
            except OSError:
                pass


class DroppingListener:
    """A TCP address that drops every SYN: a listener whose accept queue is full and is never
    read, so the kernel lets further connection attempts go unanswered."""

    def __init__(self, host: str):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind((host, 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.fillers = []
        for _ in range(2):
            c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            c.settimeout(0.5)
            try:
                c.connect((host, self.port))
            except OSError:
                pass
            self.fillers.append(c)

    def close(self) -> None:
        for c in self.fillers:
            c.close()
        self.sock.close()


SMTP_ADDRESS = "postmaster@example.org"
SNMP_DARK_REQUESTS = 100  # to each dark device of the SNMP rows
SNMP_SLOW_REQUESTS = 300
SNMP_CEILING_MS = 60000  # the SNMP rows' request ceiling, instead of the agent's 600 s
HONEST_REQUESTS = 200  # to each honest service
HONEST_DELAY = 2.0
TRACE_REQUESTS = 300
# A trace to the dead host: 3 s x 1 try per hop, ended at the third silent hop (hops 3, 4, 5):
# about 9 s each when nothing waits.
TRACE_PARAMS = ["3000", "30", "32", "1", "4", "30"]


def snmp_get(host: str, port: int) -> list:
    """TEST-SNMP3 of sysName over v2c, 2000 ms x 2 tries."""
    return [host, str(port), "2000", "2", "0", "0", "1", "public", "0", "", "0", "", "",
            "1.3.6.1.2.1.1.5.0", "0", "", ""]


def interleaved(*streams: list) -> list:
    """The lists' items merged in proportion, as a server polls a dark site: every device in
    turn, each list spread over the whole burst."""
    keyed = [((i + 0.5) / len(lst), n, item) for n, lst in enumerate(streams)
             for i, item in enumerate(lst)]
    return [item for _, _, item in sorted(keyed, key=lambda k: (k[0], k[1]))]


def silent_frames(kind: str, devices: list) -> list:
    per_device = []
    limit = str(5000 if kind == "lossy5" else SILENT_LIMIT_MS)
    for host, port in devices:
        frames = []
        count = SNMP_DARK_REQUESTS if kind.startswith("snmp") else SILENT_REQUESTS
        if kind.startswith("trace"):
            count = TRACE_REQUESTS
        for _ in range(count):
            if kind in ("tcp", "hung-tcp"):
                params = [host, str(port), limit, "ping", "10"]
                frames.append(lambda rid, p=params: test_request(rid, "TEST-TCP", p))
            elif kind in ("hung-smtp", "mute-smtp", "smtp-helo", "smtp-split"):
                params = [host, str(port), limit, "" if kind == "hung-smtp" else SMTP_ADDRESS]
                frames.append(lambda rid, p=params: test_request(rid, "TEST-SMTP", p))
            elif kind == "hung-dns":
                params = ["0", host, str(port), "1", limit, "1", "1", "example.org"]
                frames.append(lambda rid, p=params: test_request(rid, "TEST-DNS", p))
            elif kind.startswith("trace"):
                params = [host] + TRACE_PARAMS
                frames.append(lambda rid, p=params: test_request(rid, "TEST-Trace", p))
            elif kind.startswith("snmp"):
                params = snmp_get(host, port)
                frames.append(lambda rid, p=params: test_request(rid, "TEST-SNMP3", p))
            else:
                params = [host, str(port), limit, "1", "ping", "10"]
                frames.append(lambda rid, p=params: test_request(rid, "TEST-UDP", p))
        per_device.append(frames)
    return interleaved(*per_device) if per_device else []


def open_devices(kind: str, count: int) -> tuple:
    """The row's misbehaving devices: (what to close, [(host, port)])."""
    held, devices = [], []
    if kind.startswith("trace"):
        return held, [(DeadHostBehindRouters.DEAD_HOST, 0)]
    for d in range(count):
        host = f"127.0.1.{d + 1}"
        if kind == "tcp":
            dev = DroppingListener(host)
        elif kind in ("hung-tcp", "hung-smtp", "mute-smtp", "hung-dns"):
            dev = HungService(host)
        elif kind == "smtp-helo":
            dev = smtp_helo_then_hang(host)
        elif kind == "smtp-split":
            dev = smtp_split_greeting_then_hang(host)
        elif kind.startswith("lossy"):
            dev = LossyDevice(host, 2 if kind == "lossy2" else 10)
        else:
            dev = EchoDevice(host, answering=False)
        held.append(dev)
        devices.append((host, dev.port))
    return held, devices


def run_row(opts, key: str) -> dict:
    label, count, kind, honest = TABLE_ROWS[key]
    row_start = time.monotonic()
    # The trace rows run agent and peers in the client namespace of a router chain.
    chain = (DeadHostBehindRouters(routers_answer=kind == "trace")
             if kind.startswith("trace") else contextlib.nullcontext())
    with chain:
        result = run_row_here(opts, label, count, kind, honest)
    result["seconds"] = time.monotonic() - row_start
    return result


def run_row_here(opts, label: str, count: int, kind: str, honest: bool) -> dict:
    password = "bench-" + secrets.token_hex(8)
    peer = BenchPeer(password)
    udp_live = EchoDevice(LIVE_HOST)
    tcp_live = TcpEcho()
    held, devices = open_devices(kind, count)
    honest_services = [ScriptedTcpService(f"127.0.3.{n + 1}", echo_after=HONEST_DELAY)
                       for n in range(2 if honest else 0)]
    held += honest_services
    slow = None
    if kind.startswith("snmp"):
        slow = DelayedSnmpAgent("127.0.2.1", float(kind.split("-")[1]))
        held.append(slow)
        os.environ["JOV_TEST_REQUEST_CEILING_MS"] = str(SNMP_CEILING_MS)
    ini_extra = ("[Vevazo_Logging]\nLogFails=0\nLogSuccess=0\n"
                 "[Vevazo_EnabledTests]\nShellScript=1\n")
    try:
        with BenchAgent(opts.agent, peer, password, ini_extra) as agent:
            os.environ.pop("JOV_TEST_REQUEST_CEILING_MS", None)  # read at the agent's start
            time.sleep(1)
            peer.drain(0)
            stream = Stream(peer)
            file_check = lambda rid: test_request(rid, "TEST-FileExists", [agent.ini])  # noqa
            info = lambda rid: service_request(rid, 0, "GetInfo")  # noqa: E731
            live_udp = lambda rid: test_request(  # noqa: E731
                rid, "TEST-UDP", [LIVE_HOST, str(udp_live.port), "5000", "1", f"l{rid}", "10"])
            live_tcp = lambda rid: test_request(  # noqa: E731
                rid, "TEST-TCP", [LIVE_HOST, str(tcp_live.port), "5000", f"t{rid}", "10"])
            schedule = [("local", file_check), ("local", info), ("live", live_udp),
                        ("live", live_tcp)]
            burst = [("silent", f) for f in silent_frames(kind, devices)]
            if slow is not None:
                params = snmp_get("127.0.2.1", slow.port)
                burst = interleaved(burst, [("slow", lambda rid: test_request(
                    rid, "TEST-SNMP3", params))] * SNMP_SLOW_REQUESTS)
            if honest_services:
                honest_frames = [[("honest", lambda rid, h=s: test_request(
                    rid, "TEST-TCP", [h.sock.getsockname()[0], str(h.port),
                                      str(SILENT_LIMIT_MS), "hello", "10"]))] * HONEST_REQUESTS
                    for s in honest_services]
                burst = interleaved(burst, interleaved(*honest_frames))
            peak_threads = 0
            sampled = 0.0

            def sample() -> None:
                nonlocal peak_threads, sampled
                now = time.monotonic()
                if now - sampled >= 0.1:
                    sampled = now
                    peak_threads = max(peak_threads, proc_status(agent.pid, "Threads"))

            # One second of the stream alone: the live devices are known, as they are on a
            # running agent.
            start = time.monotonic()
            due = start
            burst_at = start + 1.0
            burst_sent = False
            while time.monotonic() - start < opts.row_seconds + 1.0:
                now = time.monotonic()
                while due <= now:
                    for kind_name, frame in schedule:
                        stream.send(kind_name, frame)
                    due += 0.1
                if not burst_sent and now >= burst_at:
                    burst_sent = True
                    for kind_name, frame in burst:
                        stream.send(kind_name, frame)
                    if kind == "sh":
                        for _ in range(100):
                            stream.send("script", lambda rid: test_request(
                                rid, "TEST-ShellScript",
                                ["/bin/sh %script%", "sleep 12", "", "60", "5"]))
                    if kind == "ping":
                        for _ in range(100):
                            stream.send("ping", lambda rid: test_request(
                                rid, "TEST-Ping",
                                ["0", LIVE_HOST, "1000", "32", "20", "0", "1000"]))
                stream.collect(0.005)
                sample()
            # The stream's answers, the pings', the honest services' and the slow device's,
            # and in the trace rows the traces', however late.
            deadline = time.monotonic() + 300
            waiting_for = ("live", "local", "ping", "honest", "slow") + (
                ("silent",) if kind.startswith("trace") else ())
            while stream.unanswered(waiting_for) and time.monotonic() < deadline:
                stream.collect(0.1)
                sample()
            return {"label": label, "stream": stream, "burst_at": burst_at - start,
                    "threads": peak_threads, "slow": slow}
    finally:
        os.environ.pop("JOV_TEST_REQUEST_CEILING_MS", None)
        udp_live.stop = True
        tcp_live.sock.close()
        for h in held:
            if isinstance(h, EchoDevice):
                h.stop = True
            else:
                h.close()


def triple(values: list) -> str:
    if not values:
        return "-"
    return (f"{statistics.median(values):.2f} / {percentile(values, 95):.2f} / "
            f"{max(values):.2f}")


def row_notes(row: dict) -> str:
    st = row["stream"]
    notes = []
    if "ping" in st.times or st.unanswered(("ping",)):
        notes.append(f"ping series {triple(st.times.get('ping', []))} s after sending, "
                     f"{len(st.times.get('ping', []))} of 100 ended, "
                     f"{st.refused.get('ping', 0)} refused")
    sent = sum(1 for kind, _ in st.sent.values() if kind == "silent")
    if sent:
        notes.append(f"beside: {len(st.times.get('silent', []))} of {sent} ended "
                     f"({triple(st.times.get('silent', []))} s)")
    honest = st.codes.get("honest", {})
    if honest or st.unanswered(("honest",)):
        notes.append("honest: " + ", ".join(f"{n} \"{c}\"" for c, n in sorted(honest.items())) +
                     f", {st.unanswered(('honest',))} unanswered")
    slow = row["slow"]
    if slow is not None:
        codes = st.codes.get("slow", {})
        others = sum(n for c, n in codes.items() if c not in ("200", "301"))
        notes.append(f"slow device: {codes.get('200', 0)} \"200\", {codes.get('301', 0)} "
                     f"\"301\", {others} other, {st.unanswered(('slow',))} unanswered, "
                     f"{triple(st.times.get('slow', []))} s; it got {slow.received} datagrams")
    return "; ".join(notes)


def table(opts) -> int:
    keys = [k for k in opts.rows.split(",") if k]
    print(f"each row: a fresh agent; every 100 ms a file check, GetInfo, a live UDP and a live "
          f"TCP test for {opts.row_seconds:g} s; silent devices get {SILENT_REQUESTS} "
          f"requests each with a {SILENT_LIMIT_MS / 1000:g} s limit at 1 s; honest: "
          f"{HONEST_REQUESTS} TEST-TCP to each of 2 services answering after "
          f"{HONEST_DELAY:g} s; times in s (p50 / p95 / max)\n")
    print("| beside | local | live | honest | refused | unanswered | threads | row s | notes |")
    print("|---|---|---|---|---|---|---|---|---|")
    failures = 0
    total = time.monotonic()
    for key in keys:
        row = run_row(opts, key)
        st = row["stream"]
        refused = sum(st.refused.get(k, 0) for k in ("local", "live", "honest"))
        missing = st.unanswered(("live", "local"))
        twice = sum(1 for n in st.answers.values() if n > 1)
        print(f"| {row['label']} | {triple(st.times.get('local', []))} | "
              f"{triple(st.times.get('live', []))} | {triple(st.times.get('honest', []))} | "
              f"{refused} | {missing} | {row['threads']} | {row['seconds']:.0f} | "
              f"{row_notes(row)} |")
        if twice:
            print(f"FAIL {row['label']}: {twice} requests answered twice")
            failures += 1
        sys.stdout.flush()
    print(f"\ntable: {time.monotonic() - total:.0f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
