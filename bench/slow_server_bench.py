#!/usr/bin/python3
"""Slow-server benchmark: the real jov_vevazo answering a server that reads at a set rate.

The server side reads every connection at --rate bytes per second with a small receive
buffer, like a loaded central server or a thin line. After the login it asks for the file
list of a folder of --files files ("GetFilesList", one large reply, built by a worker) and
right behind it for the agent information ("GetInfo", answered by the dispatcher). One run
prints, for each agent program given, every connection the agent made (how long it lasted,
the bytes the server read, the replies that came whole) and when each reply arrived, beside
the floor: the reply's bytes divided by the rate.

    /usr/bin/python3 bench/slow_server_bench.py --agent build/jov_vevazo
        [--agent /other/jov_vevazo] [--files 60000] [--rate 300000] [--timeout 5000]
        [--deadline 90]

The peer helpers come from the Python link peer of the tests (no code shared with the agent).
"""

from __future__ import annotations

import argparse
import os
import secrets
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peers"))

from linkpeer import (decrypt_blob, encrypt_frame, idle_message, key_from_text,  # noqa: E402
                      message, parse_login_frame, service_request)
from link_speed_bench import recv_exact  # noqa: E402

LIST_ID = 41


def make_folder(path: str, count: int) -> None:
    # Names of 62 bytes: with the attributes, size and both times a line of the list is 98
    # bytes, as in the reports from the field.
    os.makedirs(path, exist_ok=True)
    for i in range(count):
        open(os.path.join(path, f"{i:06d}-" + "r" * 55), "wb").close()


def run(binary: str, folder: str, rate: float, timeout_ms: int, deadline: float) -> dict:
    work = tempfile.mkdtemp(prefix="jov-slow-")
    password = "bench-" + secrets.token_hex(8)
    name = f"jov-slow-{os.getpid()}-{secrets.token_hex(3)}"
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    ini = os.path.join(work, "jov.ini")
    with open(ini, "w") as f:
        f.write(f"[Vevazo_Basic]\nmarlHost=127.0.0.1\nPort={listener.getsockname()[1]}\n"
                f"Timeout={timeout_ms}\nagentName={name}\nFullAccess=0\n[SpecTimeouts]\n"
                f"IOErrorReconnect=5\nIdleCmdInterval=10\n[Vevazo_Logging]\nLogFails=1\n"
                f"BadLogFile={work}/log.txt\n")
    proc = subprocess.Popen([binary, "-i", "-ini", ini], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proc.stdin.write(f"{password}\nno\nbench\n".encode())
    proc.stdin.close()

    start = time.monotonic()
    connections, arrived = [], {}
    lock = threading.Lock()
    step = max(1, min(65536, int(rate / 20)))

    def done() -> bool:
        with lock:
            return len(arrived) == 2 or time.monotonic() - start > deadline

    def serve(conn: socket.socket, number: int) -> None:
        """One connection of the agent, read at the rate until it closes."""
        opened, taken, whole = time.monotonic(), 0, []
        try:
            conn.settimeout(30)
            head = recv_exact(conn, 4)
            frame = head + recv_exact(conn, struct.unpack("<I", head)[0])
            key = key_from_text(parse_login_frame(frame, password.encode()).key)
            conn.sendall(encrypt_frame(idle_message(), key))
            if number == 1:
                conn.sendall(encrypt_frame(service_request(LIST_ID, 0, "GetFilesList", [
                    folder, "*", "0", "1", "0", "0", "1", "1", "1"]), key))
            asked = number > 1
            buf, due = bytearray(), time.monotonic()
            conn.settimeout(0.5)
            while not done():
                try:
                    chunk = conn.recv(step)
                except socket.timeout:
                    continue
                if not chunk:
                    break
                taken += len(chunk)
                due = max(due, time.monotonic()) + len(chunk) / rate
                time.sleep(max(0.0, due - time.monotonic()))
                buf += chunk
                if not asked and len(buf) >= 4 and struct.unpack_from("<I", buf)[0] > 1000:
                    # The list is on its way: the agent information is asked for behind it.
                    conn.sendall(encrypt_frame(message("GetInfo"), key))
                    asked = True
                while len(buf) >= 4 and len(buf) >= 4 + struct.unpack_from("<I", buf)[0]:
                    n = struct.unpack_from("<I", buf)[0]
                    text = decrypt_blob(bytes(buf[4:4 + n]), key)
                    del buf[:4 + n]
                    word = "GetFilesList" if text.startswith(f"GUISReply\n{LIST_ID}\n".encode()) \
                        else "GetInfo" if text.startswith(b"200\nAgentName") else None
                    if word:
                        whole.append(word)
                        with lock:
                            arrived.setdefault(word, (time.monotonic() - start, len(text), number))
        except (OSError, ConnectionError):
            pass
        finally:
            conn.close()
            with lock:
                connections.append((number, time.monotonic() - opened, taken, whole))

    threads = []
    try:
        listener.settimeout(0.5)
        while not done():
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            t = threading.Thread(target=serve, args=(conn, len(threads) + 1), daemon=True)
            t.start()
            threads.append(t)
        for t in threads:
            t.join(5)
    finally:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        listener.close()
        try:
            os.unlink(f"/run/lock/jov_vevazo_{name}.lock")
        except OSError:
            pass
    try:
        with open(os.path.join(work, "log.txt"), encoding="utf-8", errors="replace") as f:
            failures = sum("Cannot send data" in line for line in f)
    except OSError:
        failures = 0
    return {"connections": connections, "arrived": arrived, "send_failures": failures}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--agent", action="append", required=True)
    ap.add_argument("--files", type=int, default=60000)
    ap.add_argument("--rate", type=float, default=300000)
    ap.add_argument("--timeout", type=int, default=5000)
    ap.add_argument("--deadline", type=float, default=90)
    opts = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="jov-slow-files-") as folder:
        make_folder(folder, opts.files)
        print(f"{opts.files} files, server reading {opts.rate / 1000:.0f} kB/s, "
              f"Timeout {opts.timeout} ms, {opts.deadline:.0f} s allowed")
        for binary in opts.agent:
            r = run(os.path.abspath(binary), folder, opts.rate, opts.timeout, opts.deadline)
            print(f"\n{binary}")
            for i, lasted, taken, whole in sorted(r["connections"]):
                print(f"  connection {i}: {lasted:6.1f} s, {taken / 1e6:6.2f} MB read, "
                      f"whole replies: {', '.join(whole) or 'none'}")
            print(f"  \"Cannot send data\" in the failure log: {r['send_failures']} times")
            for word in ("GetFilesList", "GetInfo"):
                if word in r["arrived"]:
                    at, size, conn = r["arrived"][word]
                    floor = f", floor {size / opts.rate:.1f} s" if word == "GetFilesList" else ""
                    print(f"  {word:12} reply of {size / 1e6:.2f} MB at {at:.1f} s on "
                          f"connection {conn}{floor}")
                else:
                    print(f"  {word:12} reply never arrived")
    return 0


if __name__ == "__main__":
    sys.exit(main())
