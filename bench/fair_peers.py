"""Peers for the fair-worker table's rows whose services fail after a first reply, or answer
late: scripted TCP services on one selector thread each, an SNMP agent that answers every
request late, and a chain of routers in network namespaces in front of a dead host.
"""

from __future__ import annotations

import ctypes
import heapq
import os
import selectors
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peers"))

from snmp_agent import dec, dec_oid, items, response_v12  # noqa: E402


class ScriptedTcpService:
    """A TCP service that, on each connection, sends `greeting` (segments 50 ms apart), then
    answers each line whose command is in `replies` and never answers any other: a mail server
    that greets, answers HELO and hangs at VRFY, or one whose greeting comes in two segments
    and then hangs. With `echo_after`, it instead echoes each chunk it reads that many seconds
    later: an honest service that answers every request, slowly. It closes its side when the
    client does."""

    def __init__(self, host: str, greeting: tuple = (), replies: dict | None = None,
                 echo_after: float | None = None):
        self.greeting, self.replies, self.echo_after = greeting, replies or {}, echo_after
        self.sel = selectors.DefaultSelector()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind((host, 0))
        self.sock.listen(1024)
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]
        self.sel.register(self.sock, selectors.EVENT_READ)
        self.timers: list = []  # (due, sequence, connection, bytes)
        self.seq = 0
        self.lines: dict = {}  # connection -> bytes read and not yet a whole line
        self.stop = False
        threading.Thread(target=self._run, daemon=True).start()

    def _later(self, delay: float, conn: socket.socket, data: bytes) -> None:
        self.seq += 1
        heapq.heappush(self.timers, (time.monotonic() + delay, self.seq, conn, data))

    def _send(self, conn: socket.socket, data: bytes) -> None:
        if conn.fileno() < 0:
            return
        try:
            conn.sendall(data)
        except OSError:
            pass

    def _run(self) -> None:
        while not self.stop:
            now = time.monotonic()
            while self.timers and self.timers[0][0] <= now:
                _, _, conn, data = heapq.heappop(self.timers)
                self._send(conn, data)
            wait = min(0.2, max(0.0, self.timers[0][0] - now)) if self.timers else 0.2
            for key, _ in self.sel.select(wait):
                s = key.fileobj
                if s is self.sock:
                    self._accept()
                    continue
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    self.sel.unregister(s)
                    self.lines.pop(s, None)
                    s.close()
                    continue
                if self.echo_after is not None:
                    self._later(self.echo_after, s, data)
                    continue
                buf = self.lines.get(s, b"") + data
                *whole, self.lines[s] = buf.split(b"\n")
                for line in whole:
                    answer = self.replies.get(line[:4].upper())
                    if answer:
                        self._send(s, answer)

    def _accept(self) -> None:
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        conn.setblocking(False)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sel.register(conn, selectors.EVENT_READ)
        for i, segment in enumerate(self.greeting):
            if i == 0:
                self._send(conn, segment)
            else:
                self._later(0.05 * i, conn, segment)

    def close(self) -> None:
        self.stop = True
        self.sock.close()


def smtp_helo_then_hang(host: str) -> ScriptedTcpService:
    """Greets, answers HELO, and hangs at VRFY, as a mail server with a full queue does."""
    return ScriptedTcpService(host, (b"220 mail.test ESMTP ready\r\n",),
                              {b"HELO": b"250 mail.test\r\n", b"EHLO": b"250 mail.test\r\n"})


def smtp_split_greeting_then_hang(host: str) -> ScriptedTcpService:
    """Greets with a two-line reply in two segments, then answers nothing."""
    return ScriptedTcpService(host, (b"220-mail.test ESMTP\r\n", b"220 queue full, slow\r\n"))


class DelayedSnmpAgent:
    """An SNMP v1/v2c agent behind a slow link: every GET is answered `delay` seconds after it
    arrived, with the asked OIDs as OCTET STRING "scripted". Counts the datagrams it got."""

    def __init__(self, host: str, delay: float):
        self.delay = delay
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.sock.bind((host, 0))
        self.port = self.sock.getsockname()[1]
        self.received = 0
        self.answered = 0
        self.stop = False
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self) -> None:
        pending: list = []  # (due, sequence, answer, sender)
        seq = 0
        while not self.stop:
            now = time.monotonic()
            while pending and pending[0][0] <= now:
                _, _, answer, sender = heapq.heappop(pending)
                try:
                    self.sock.sendto(answer, sender)
                    self.answered += 1
                except OSError:
                    pass
            self.sock.settimeout(min(0.2, max(0.001, pending[0][0] - now)) if pending else 0.2)
            try:
                data, sender = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            self.received += 1
            try:
                _, msg, _ = dec(data, 0)
                parts = items(msg)
                version = int.from_bytes(parts[0][1], "big")
                community = parts[1][1]
                pdu = items(parts[2][1])
                req_id = int.from_bytes(pdu[0][1], "big", signed=True)
                oids = [dec_oid(items(vb[1])[0][1]) for vb in items(pdu[3][1])]
            except (IndexError, ValueError):
                continue
            seq += 1
            heapq.heappush(pending, (time.monotonic() + self.delay, seq,
                                     response_v12(version, community, req_id, oids), sender))

    def close(self) -> None:
        self.stop = True
        self.sock.close()


_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def _setns(path: str) -> int:
    """Moves the calling thread into the network namespace at path; the old one's handle."""
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            os.close(home)
            raise OSError(err, f"setns {path}: {os.strerror(err)}")
    finally:
        os.close(fd)
    return home


class DeadHostBehindRouters:
    """Namespaces client - r1 - r2 - far, joined by veth pairs, forwarding on in the routers:

        client 10.79.1.2 -- 10.79.1.1 r1 10.79.2.1 -- 10.79.2.2 r2 10.79.3.1 -- 10.79.3.2 far

    far discards 10.79.9.0/24 silently (a blackhole route, which is looked up before the
    TTL), so a trace to DEAD_HOST gets time-exceeded from r1 and r2 and nothing from hop 3
    on. ICMP error rate limits are off in r1 and r2 (their own setting, in their own
    namespaces). With `routers_answer` false the routers' time-exceeded messages are dropped.

        with DeadHostBehindRouters() as chain: ...  # the calling thread is in client; threads
                                                   # and processes it starts from now on too
    """

    DEAD_HOST = "10.79.9.9"

    def __init__(self, routers_answer: bool = True):
        self.routers_answer = routers_answer
        tag = f"jovb{os.getpid()}"
        self.names = {n: f"{tag}-{n}" for n in ("client", "r1", "r2", "far")}
        self.home = -1

    def _ns(self, name: str, command: str) -> None:
        subprocess.run(["ip", "netns", "exec", self.names[name], "/bin/sh", "-c", command],
                       check=True, stdout=subprocess.DEVNULL)

    def __enter__(self) -> "DeadHostBehindRouters":
        try:
            for ns in self.names.values():
                subprocess.run(["ip", "netns", "add", ns], check=True)
            for name in self.names:
                self._ns(name, "ip link set lo up")
            n = self.names
            self._ns("client", f"ip link add v0 type veth peer name a0 netns {n['r1']}")
            self._ns("r1", f"ip link add b0 type veth peer name a0 netns {n['r2']}")
            self._ns("r2", f"ip link add b0 type veth peer name a0 netns {n['far']}")
            self._ns("client", "ip link set v0 up && ip addr add 10.79.1.2/24 dev v0 && "
                     "ip route add default via 10.79.1.1")
            limits_off = ("sysctl -qw net.ipv4.ip_forward=1 net.ipv4.icmp_ratelimit=0 "
                          "net.ipv4.icmp_ratemask=0")
            self._ns("r1", "ip link set a0 up && ip link set b0 up && "
                     "ip addr add 10.79.1.1/24 dev a0 && ip addr add 10.79.2.1/24 dev b0 && "
                     "ip route add default via 10.79.2.2 && " + limits_off)
            self._ns("r2", "ip link set a0 up && ip link set b0 up && "
                     "ip addr add 10.79.2.2/24 dev a0 && ip addr add 10.79.3.1/24 dev b0 && "
                     "ip route add 10.79.1.0/24 via 10.79.2.1 && "
                     "ip route add default via 10.79.3.2 && " + limits_off)
            self._ns("far", "ip link set a0 up && ip addr add 10.79.3.2/24 dev a0 && "
                     "ip route add default via 10.79.3.1 && "
                     "ip route add blackhole 10.79.9.0/24 && sysctl -qw net.ipv4.ip_forward=1")
            if not self.routers_answer:
                for r in ("r1", "r2"):
                    self._ns(r, 'nft "add table ip jovb; add chain ip jovb out '
                             '{ type filter hook output priority 0; }; '
                             'add rule ip jovb out icmp type time-exceeded drop"')
            self.home = _setns(f"/run/netns/{n['client']}")
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *_exc) -> None:
        if self.home >= 0:
            _libc.setns(self.home, CLONE_NEWNET)
            os.close(self.home)
            self.home = -1
        for ns in self.names.values():
            subprocess.run(["ip", "netns", "del", ns], check=False, stderr=subprocess.DEVNULL)
