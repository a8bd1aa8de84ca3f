#!/usr/bin/python3
"""SMTP peers for the SMTP check's tests, on a loopback port of their own choosing.

Prints "PORT <n>" once it listens, then serves until it is ended.

  smtp_peer.py aiosmtpd       a real SMTP server (aiosmtpd); VRFY of known@example.org
                              answers 250, of nobody@example.org 550, of anything else 252
  smtp_peer.py greet554       greets with 554 and waits
  smtp_peer.py split          sends every reply in pieces: the greeting as a two-line reply
                              cut inside its first line, then HELO's answer cut inside its code
  smtp_peer.py twogreetings   greets with two separate 220 replies, the second only after HELO
  smtp_peer.py threegreetings answers HELO with two more 220 replies
  smtp_peer.py silent         accepts and never sends anything

Each scripted connection writes the commands it received to the log ("GOT <line>").
"""
import asyncio
import socket
import sys
import threading
import time

KNOWN = "known@example.org"
UNKNOWN = "nobody@example.org"


class VrfyHandler:
    async def handle_VRFY(self, server, session, envelope, address):
        if address == KNOWN:
            return "250 <%s>" % KNOWN
        if address == UNKNOWN:
            return "550 No such user here"
        return "252 Cannot VRFY user, but will accept message and attempt delivery"


def run_aiosmtpd():
    from aiosmtpd.smtp import SMTP

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(
        loop.create_server(lambda: SMTP(VrfyHandler(), hostname="peer.test"), "127.0.0.1", 0))
    announce(server.sockets[0].getsockname()[1])
    loop.run_forever()


def announce(port):
    print("PORT %d" % port, flush=True)


def read_line(conn):
    data = b""
    while not data.endswith(b"\n"):
        chunk = conn.recv(1)
        if not chunk:
            return None
        data += chunk
    print("GOT " + data.decode("latin-1").rstrip("\r\n"), flush=True)
    return data


def send_pieces(conn, *pieces):
    for piece in pieces:
        conn.sendall(piece)
        # Separate segments, so the client sees each piece in a read of its own.
        time.sleep(0.05)


def scripted(mode, conn):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    with conn:
        if mode == "silent":
            while conn.recv(1024):
                pass
            return
        if mode == "unended":
            # Part of a greeting, then nothing more, the connection held open.
            conn.sendall(b"220 peer.test rea")
            while conn.recv(1024):
                pass
            return
        if mode == "endless":
            # Continuation lines without end: no reply ever completes.
            try:
                while True:
                    conn.sendall(b"220-" + b"x" * 1018 + b"\r\n")
            except OSError:
                return
        if mode == "greet554":
            conn.sendall(b"554 No service here\r\n")
            while True:
                data = conn.recv(1024)
                if not data:
                    return
                print("GOT " + data.decode("latin-1").rstrip("\r\n"), flush=True)
        if mode == "split":
            send_pieces(conn, b"22", b"0-peer.test first line\r\n2", b"20 peer.test ready\r\n")
        else:
            conn.sendall(b"220 peer.test ready\r\n")
        while True:
            line = read_line(conn)
            if line is None:
                return
            command = line[:4].upper()
            if command == b"HELO":
                if mode == "split":
                    send_pieces(conn, b"25", b"0 hello\r\n")
                elif mode == "twogreetings":
                    conn.sendall(b"220 peer.test second greeting\r\n")
                    time.sleep(0.05)
                    conn.sendall(b"250 hello\r\n")
                elif mode == "threegreetings":
                    conn.sendall(b"220 peer.test second\r\n")
                    time.sleep(0.05)
                    conn.sendall(b"220 peer.test third\r\n")
                    time.sleep(0.05)
                    conn.sendall(b"250 hello\r\n")
            elif command == b"VRFY":
                send_pieces(conn, b"25", b"0 <known>\r\n")
            elif command == b"QUIT":
                conn.sendall(b"221 bye\r\n")
                return


def run_scripted(mode):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    announce(listener.getsockname()[1])
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=scripted, args=(mode, conn), daemon=True).start()


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "aiosmtpd"
    if mode == "aiosmtpd":
        run_aiosmtpd()
    else:
        run_scripted(mode)


if __name__ == "__main__":
    main()
