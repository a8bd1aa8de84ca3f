#!/usr/bin/python3
"""Scripted DNS and DICOM peers for the probe tests: the misbehaviour real servers will not
show on demand (answers in pieces, wrong identifiers, aborts, silence, oversized PDUs).

Usage: probe_peer.py MODE [ADDRESS]
Binds a loopback port of its own choosing (the DHCP modes: port 67 of ADDRESS), prints
"PORT <n>" and serves until killed. Shares no code with the agent.
"""
import socket
import struct
import sys
import time

ANSWER_ADDRESS = bytes([10, 9, 8, 7])
STRAY_ADDRESS = bytes([6, 6, 6, 6])


def announce(port):
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()


def dns_answer(query, address):
    """An answer to the query: its id and question, one A record."""
    ident = query[:2]
    question = query[12:]
    header = ident + struct.pack(">HHHHH", 0x8180, 1, 1, 0, 0)
    record = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + address
    return header + question + record


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def tcp_server():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    announce(s.getsockname()[1])
    return s


def serve_tcp(handler):
    s = tcp_server()
    while True:
        conn, _ = s.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            handler(conn)
        except (EOFError, OSError):
            pass
        finally:
            conn.close()


def dns_tcp_query(conn):
    (length,) = struct.unpack(">H", read_exact(conn, 2))
    return read_exact(conn, length)


def dns_tcp_split(conn):
    # The length prefix byte by byte, then the message in three pieces.
    message = dns_answer(dns_tcp_query(conn), ANSWER_ADDRESS)
    framed = struct.pack(">H", len(message)) + message
    pieces = [framed[:1], framed[1:2], framed[2:7], framed[7:20], framed[20:]]
    for piece in pieces:
        conn.sendall(piece)
        time.sleep(0.03)
    time.sleep(0.5)


def dns_tcp_long(conn):
    dns_tcp_query(conn)
    conn.sendall(struct.pack(">H", 5000) + b"\0" * 5000)
    time.sleep(0.5)


def dns_tcp_cut(conn):
    message = dns_answer(dns_tcp_query(conn), ANSWER_ADDRESS)
    conn.sendall(struct.pack(">H", len(message)) + message[:10])


def dns_udp_wrong_id():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.1", 0))
    announce(s.getsockname()[1])
    while True:
        query, client = s.recvfrom(4096)
        wrong = bytes([query[0] ^ 0x55, query[1]]) + query[2:]
        s.sendto(dns_answer(wrong, STRAY_ADDRESS), client)
        other.sendto(dns_answer(query, STRAY_ADDRESS), client)
        time.sleep(0.05)
        s.sendto(dns_answer(query, ANSWER_ADDRESS), client)


def udp_silent():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    announce(s.getsockname()[1])
    while True:
        s.recvfrom(4096)


def read_pdu(conn):
    header = read_exact(conn, 6)
    (length,) = struct.unpack(">I", header[2:6])
    return header[0], read_exact(conn, length)


def pdu(kind, body):
    return struct.pack(">BBI", kind, 0, len(body)) + body


def associate_ac(request_body):
    # Echoes the request's titles; the client does not look inside an A-ASSOCIATE-AC.
    return pdu(2, request_body[:68])


def dicom_abort(conn):
    read_pdu(conn)
    conn.sendall(pdu(7, bytes([0, 0, 2, 1])))
    time.sleep(0.5)


def dicom_silent(conn):
    kind, body = read_pdu(conn)
    conn.sendall(associate_ac(body))
    while True:  # takes the C-ECHO request and whatever follows, answers nothing
        if not conn.recv(4096):
            return


def dicom_big(conn):
    read_pdu(conn)
    conn.sendall(struct.pack(">BBI", 2, 0, 9000) + b"\0" * 9000)
    time.sleep(0.5)


def dicom_cut(conn):
    read_pdu(conn)
    conn.sendall(struct.pack(">BBI", 2, 0, 100) + b"\0" * 10)
    time.sleep(0.5)


def dicom_echo_split(conn):
    # A good node that sends every PDU in small pieces, and releases.
    kind, body = read_pdu(conn)
    for reply_kind in (2, 4, 6):
        if reply_kind == 4:
            read_pdu(conn)
        if reply_kind == 6:
            read_pdu(conn)
        data = associate_ac(body) if reply_kind == 2 else pdu(reply_kind, b"\0" * 12)
        for i in range(0, len(data), 7):
            conn.sendall(data[i:i + 7])
            time.sleep(0.005)
    time.sleep(0.5)


def dhcp_reply(request, xid, message_type):
    # As servers do, the client's hardware address goes back in chaddr.
    packet = bytearray(236)
    packet[0:3] = bytes([2, 1, 6])
    packet[4:8] = xid
    packet[28:44] = request[28:44]
    return bytes(packet) + struct.pack(">I", 0x63825363) + bytes([53, 1, message_type, 255])


def dhcp_server(answer):
    address = sys.argv[2]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, 67))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind((address, 0))
    announce(67)
    while True:
        request, client = s.recvfrom(4096)
        answer(s, other, request, client)


def dhcp_mixed(s, other, request, client):
    # An ACK for another transaction, an ACK for ours from the wrong port, then our NAK.
    xid = request[4:8]
    wrong = bytes([xid[0] ^ 0xFF]) + xid[1:]
    s.sendto(dhcp_reply(request, wrong, 5), client)
    other.sendto(dhcp_reply(request, xid, 5), client)
    time.sleep(0.05)
    s.sendto(dhcp_reply(request, xid, 6), client)


def dhcp_flood(s, other, request, client):
    # Answers for another transaction only, without end.
    xid = request[4:8]
    wrong = bytes([xid[0] ^ 0xFF]) + xid[1:]
    while True:
        s.sendto(dhcp_reply(request, wrong, 5), client)
        time.sleep(0.1)


MODES = {
    "dns-tcp-split": lambda: serve_tcp(dns_tcp_split),
    "dns-tcp-long": lambda: serve_tcp(dns_tcp_long),
    "dns-tcp-cut": lambda: serve_tcp(dns_tcp_cut),
    "dns-udp-wrong-id": dns_udp_wrong_id,
    "udp-silent": udp_silent,
    "dicom-abort": lambda: serve_tcp(dicom_abort),
    "dicom-silent": lambda: serve_tcp(dicom_silent),
    "dicom-big": lambda: serve_tcp(dicom_big),
    "dicom-cut": lambda: serve_tcp(dicom_cut),
    "dicom-echo-split": lambda: serve_tcp(dicom_echo_split),
    "dhcp-mixed": lambda: dhcp_server(dhcp_mixed),
    "dhcp-flood": lambda: dhcp_server(dhcp_flood),
}

if __name__ == "__main__":
    if len(sys.argv) not in (2, 3) or sys.argv[1] not in MODES:
        sys.stderr.write("usage: probe_peer.py MODE [ADDRESS]\n")
        sys.exit(2)
    try:
        MODES[sys.argv[1]]()
    except KeyboardInterrupt:
        pass
