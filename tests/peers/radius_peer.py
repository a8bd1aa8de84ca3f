#!/usr/bin/python3
"""A RADIUS server that misbehaves on purpose, for what freeradius never does.

  radius_peer.py MODE SECRET

Prints "PORT <n>" once it listens on a loopback UDP port of its own choosing. For each
Access-Request it receives:

  stale           answers with the identifier one above the request's (properly signed)
  stalethenright  first as stale, then a proper Access-Accept
  otherport       a proper Access-Accept, but sent from another port
  runt            a 10-byte datagram

Answers are signed as RFC 2865 says: MD5(code, identifier, length, request authenticator,
attributes, secret).
"""
import hashlib
import socket
import sys
import time


def answer(code, identifier, request_auth, secret, attributes=b""):
    length = 20 + len(attributes)
    head = bytes([code, identifier, length >> 8, length & 0xFF])
    auth = hashlib.md5(head + request_auth + attributes + secret).digest()
    return head + auth + attributes


def main():
    mode, secret = sys.argv[1], sys.argv[2].encode()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.1", 0))
    print("PORT %d" % sock.getsockname()[1], flush=True)
    while True:
        request, source = sock.recvfrom(4096)
        if len(request) < 20:
            continue
        identifier, auth = request[1], request[4:20]
        print("GOT id %d from %s:%d" % (identifier, source[0], source[1]), flush=True)
        accept = answer(2, identifier, auth, secret)
        if mode in ("stale", "stalethenright"):
            sock.sendto(answer(2, (identifier + 1) % 256, auth, secret), source)
            if mode == "stalethenright":
                time.sleep(0.05)
                sock.sendto(accept, source)
        elif mode == "otherport":
            other.sendto(accept, source)
        elif mode == "runt":
            sock.sendto(b"\x02" * 10, source)


if __name__ == "__main__":
    main()
