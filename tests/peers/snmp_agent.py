#!/usr/bin/python3
"""A scripted SNMP agent for the cases real daemons never produce: replies with a wrong
request id, replies from another port, SNMPv3 replies with a forged HMAC, length fields that
overflow. It shares no code with the agent under test.

  snmp_agent.py serve MODE PORTFILE [PORT]
                                      answer on loopback, on PORT or a free port (written
                                      to PORTFILE)
  snmp_agent.py vector                print the hex of the fixed SNMPv3 authPriv test message

Modes: ok, wrongid, otherport, forgedhmac, noauthflag, longlen, hugelen, silent, reflect,
garbage, stalemsgid, lfvalue, endless, noset, proctoobig, procgenerr, procbadrow, generr,
host, hostbadrow.
Every reply to a v1/v2c request carries the asked OIDs with the OCTET STRING "scripted".
SNMPv3 (user "scripted", MD5, password "scriptedpass", no privacy) is answered for ok,
forgedhmac, noauthflag and stalemsgid.
  reflect     sends the request back as it came, then the genuine answer
  garbage     sends a datagram that is no SNMP message, then the genuine answer
  stalemsgid  (SNMPv3) sends an answer with the previous msgID, then the genuine one
  lfvalue     answers a GetNext or GetBulk of X with the one row X.1 whose value has the
              constructed tag 0x31 and holds line feeds
  endless     an interface table that never ends: ifNumber 2147483647, every column
              answered row after row (100 per GetBulk) for ever
  noset       answers as ok but never a SetRequest, printing "set ignored" for each
  proctoobig  (v1/v2c) a host's process table (hrSWRunName, then more of the MIB) whose
              names are written one a line to "processes" beside PORTFILE; a GetBulk answer
              that would exceed 1472 bytes is answered tooBig with no varbinds
  procgenerr  the same, answered genErr with the asked varbinds, as net-snmp does
  procbadrow  procgenerr, and any answer that would hold the 100th process is genErr
  generr      answers every request genErr with the asked varbinds
  host        (v1/v2c) a host's MIB: the system group, 120 storage entries, the process
              table, 250 installed packages (their names one a line in "software" beside
              PORTFILE), more MIB after them; a GetBulk answer that would exceed 1472
              bytes is cut to fit, as RFC 3416 says
  hostbadrow  host, and any answer that would hold the 100th process, package or storage
              description is genErr with the asked varbinds: rows the device cannot read
  Each GetBulk of the table modes prints "bulk N ok" or "bulk N refused".
"""
import hashlib
import hmac
import os
import socket
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

ENGINE_ID = bytes.fromhex("80001f8880aabbccdd00000001")
V3_USER = b"scripted"
V3_PASS = b"scriptedpass"


def enc_len(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def tlv(tag, content):
    return bytes([tag]) + enc_len(len(content)) + content


def enc_int(v, tag=2):
    if v < 0:
        return tlv(tag, (v & 0xFFFFFFFF).to_bytes(4, "big"))
    b = v.to_bytes(max(1, (v.bit_length() + 7) // 8), "big")
    if b[0] & 0x80:
        b = b"\x00" + b
    return tlv(tag, b)


def enc_oid(text):
    arcs = [int(a) for a in text.split(".")]
    subs = [arcs[0] * 40 + arcs[1]] + arcs[2:]
    out = b""
    for s in subs:
        g = [s & 0x7F]
        s >>= 7
        while s:
            g.insert(0, 0x80 | (s & 0x7F))
            s >>= 7
        out += bytes(g)
    return tlv(6, out)


def dec(buf, pos):
    """(tag, content, next position) of the item at pos."""
    tag = buf[pos]
    pos += 1
    n = buf[pos]
    pos += 1
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(buf[pos:pos + k], "big")
        pos += k
    return tag, buf[pos:pos + n], pos + n


def items(buf):
    out, pos = [], 0
    while pos < len(buf):
        t, c, pos = dec(buf, pos)
        out.append((t, c))
    return out


def dec_oid(c):
    subs, v = [], 0
    for b in c:
        v = (v << 7) | (b & 0x7F)
        if not b & 0x80:
            subs.append(v)
            v = 0
    return ".".join(str(x) for x in [subs[0] // 40, subs[0] % 40] + subs[1:])


def localized_key(hname, password, engine_id):
    h = hashlib.new(hname)
    rep = (password * (1048576 // len(password) + 1))[:1048576]
    h.update(rep)
    ku = h.digest()
    return hashlib.new(hname, ku + engine_id + ku).digest()


def v3_message(msg_id, flags, engine_id, boots, etime, user, auth_param, salt, body):
    header = tlv(0x30, enc_int(msg_id) + enc_int(1472) + tlv(4, bytes([flags])) + enc_int(3))
    sec = tlv(0x30, tlv(4, engine_id) + enc_int(boots) + enc_int(etime) + tlv(4, user) +
              tlv(4, auth_param) + tlv(4, salt))
    return tlv(0x30, enc_int(3) + header + tlv(4, sec) + body)


def authed(hname, key, msg_id, flags, engine_id, boots, etime, user, salt, body):
    blank = v3_message(msg_id, flags, engine_id, boots, etime, user, b"\0" * 12, salt, body)
    mac = hmac.new(key, blank, hname).digest()[:12]
    return v3_message(msg_id, flags, engine_id, boots, etime, user, mac, salt, body)


def vector():
    """GetRequest of sysDescr.0, SHA-1 + AES, engine boots 5, time 1234, salt counter
    0x01020304, msgID = request id = 0x1234, reportable."""
    engine = bytes.fromhex("80001f8880e9bd0c1d12667a5100000000")
    akey = localized_key("sha1", b"authpass1", engine)
    pkey = localized_key("sha1", b"privpass1", engine)[:16]
    pdu = tlv(0xA0, enc_int(0x1234) + enc_int(0) + enc_int(0) +
              tlv(0x30, tlv(0x30, enc_oid("1.3.6.1.2.1.1.1.0") + b"\x05\x00")))
    scoped = tlv(0x30, tlv(4, engine) + tlv(4, b"") + pdu)
    salt = bytes(4) + (0x01020304).to_bytes(4, "big")
    iv = (5).to_bytes(4, "big") + (1234).to_bytes(4, "big") + salt
    enc = Cipher(algorithms.AES(pkey), modes.CFB(iv)).encryptor()
    body = tlv(4, enc.update(scoped) + enc.finalize())
    print(authed("sha1", akey, 0x1234, 7, engine, 5, 1234, b"usr", salt, body).hex())


def response_v12(version, community, req_id, oids, long_len=None):
    vbs = b"".join(tlv(0x30, enc_oid(o) + tlv(4, b"scripted")) for o in oids)
    pdu = tlv(0xA2, enc_int(req_id) + enc_int(0) + enc_int(0) + tlv(0x30, vbs))
    msg = tlv(0x30, enc_int(version) + tlv(4, community) + pdu)
    if long_len == "long":  # a community length field of 9 octets
        msg = tlv(0x30, enc_int(version) + b"\x04\x89" + b"\xff" * 9 + pdu)
    elif long_len == "huge":  # a length of 2^24, far above any datagram
        msg = b"\x30\x84\x01\x00\x00\x00" + msg[2:]
    return msg


IF_NUMBER = "1.3.6.1.2.1.2.1.0"


IF_ENTRY = [1, 3, 6, 1, 2, 1, 2, 2, 1]
IFX_ENTRY = [1, 3, 6, 1, 2, 1, 31, 1, 1, 1]


def endless_next(oid):
    """The row after oid in a MIB of endless columns: column C gives C.1, C.k gives C.k+1."""
    arcs = [int(a) for a in oid.split(".")]
    for entry in (IF_ENTRY, IFX_ENTRY):
        n = len(entry)
        if arcs[:n] == entry and len(arcs) > n:
            row = arcs[n + 1] + 1 if len(arcs) > n + 1 else 1
            return ".".join(str(a) for a in arcs[:n + 1] + [row])
    return "1.3.6.1.2.1.2.2.1.1.1"


def endless_answer(version, community, req_id, pdu_tag, pdu):
    oids = [dec_oid(items(vb[1])[0][1]) for vb in items(pdu[3][1])]
    out = []
    if pdu_tag == 0xA0:
        for o in oids:
            value = enc_int(2147483647) if o == IF_NUMBER else (
                tlv(4, b"endless") if o.startswith("1.3.6.1.2.1.1.") else enc_int(1))
            out.append((o, value))
    else:
        reps = 1 if pdu_tag == 0xA1 else min(100, int.from_bytes(pdu[2][1], "big", signed=True))
        for o in oids:
            for _ in range(max(reps, 1)):
                o = endless_next(o)
                out.append((o, enc_int(int(o.split(".")[-1]) % 1000 + 1, 0x42)))
    vbs = b"".join(tlv(0x30, enc_oid(o) + v) for o, v in out)
    rpdu = tlv(0xA2, enc_int(req_id) + enc_int(0) + enc_int(0) + tlv(0x30, vbs))
    return tlv(0x30, enc_int(version) + tlv(4, community) + rpdu)


HR_SWRUN = "1.3.6.1.2.1.25.4.2.1"
MESSAGE_LIMIT = 1472


def process_table():
    """(pid, name) of an ordinary host: kernel threads whose names are long, shells,
    daemons; 161 processes, PIDs from 1 to a few hundred thousand."""
    names = ["systemd", "kthreadd", "rcu_gp", "rcu_par_gp", "slub_flushwq", "netns"]
    names += ["kworker/u32:%d-kvfree_rcu_reclaim" % i for i in range(61)]
    names += ["kworker/%d:1H-kblockd" % i for i in range(16)]
    names += ["ksoftirqd/%d" % i for i in range(16)]
    names += ["migration/%d" % i for i in range(16)]
    names += ["systemd-journald", "systemd-udevd", "systemd-logind", "dbus-daemon", "cron",
              "rsyslogd", "sshd", "agetty", "snmpd", "chronyd"]
    names += ["bash"] * 9 + ["sshd"] * 4
    names += ["postgres: background writer", "postgres: walwriter", "nginx: worker process"] * 6
    names += ["python3", "sleep", "jov_vevazo", "containerd-shim-runc-v2", "unattended-upgrade-shutdown"]
    assert len(names) == 161, len(names)
    return [(1 + i * i * 13 + i, n) for i, n in enumerate(names)]


def process_mib():
    """Sorted (arcs, encoded value) of the process table and the columns after it."""
    rows = []
    for pid, name in process_table():
        rows.append(([1, 3, 6, 1, 2, 1, 25, 4, 2, 1, 2, pid], tlv(4, name.encode())))
        path = "/usr/bin/" + name.split(":")[0]
        rows.append(([1, 3, 6, 1, 2, 1, 25, 4, 2, 1, 4, pid], tlv(4, path.encode())))
        rows.append(([1, 3, 6, 1, 2, 1, 25, 4, 2, 1, 7, pid], enc_int(1)))
    rows.append(([1, 3, 6, 1, 2, 1, 25, 5, 1, 1, 1, 1], enc_int(42)))
    return sorted(rows)


def date_and_time(year, month, day, hour, minute):
    return tlv(4, year.to_bytes(2, "big") + bytes([month, day, hour, minute, 0, 0]))


def host_mib():
    """Sorted (arcs, encoded value) of a host as its agent shows it: the system group, a
    storage table of 120 entries (RAM, swap, then disks whose least free one is the 110th),
    the process table, 250 installed packages with their dates, and more MIB after them."""
    system = [1, 3, 6, 1, 2, 1, 1]
    rows = [(system + [1, 0], tlv(4, b"Linux scripted 6.1.0-18-amd64 #1 SMP PREEMPT_DYNAMIC "
                                     b"Debian 6.1.76-1 (2024-02-01) x86_64")),
            (system + [2, 0], enc_oid("1.3.6.1.4.1.8072.3.2.10")),
            (system + [3, 0], enc_int(4242424, 0x43)),
            (system + [5, 0], tlv(4, b"scripted"))]
    storage = [1, 3, 6, 1, 2, 1, 25, 2, 3, 1]
    for i in range(1, STORAGE_ROWS + 1):
        if i == 1:
            kind, descr, units, size, used = 2, "Physical memory", 1024, 16318428, 9000000
        elif i == 2:
            kind, descr, units, size, used = 3, "Swap space", 1024, 999420, 1024
        else:
            # 10 GiB disks, 20 to 60 % used; the 110th is the fullest.
            kind, descr, units, size = 4, "/srv/disk%03d" % i, 4096, 2621440
            used = 2621000 if i == LEAST_FREE_DISK else size * (20 + i % 41) // 100
        for column, value in ((1, enc_int(i)), (2, enc_oid("1.3.6.1.2.1.25.2.1.%d" % kind)),
                              (3, tlv(4, descr.encode())), (4, enc_int(units)),
                              (5, enc_int(size)), (6, enc_int(used))):
            rows.append((storage + [column, i], value))
    rows += process_mib()
    installed = [1, 3, 6, 1, 2, 1, 25, 6, 3, 1]
    for i in range(1, SOFTWARE_ROWS + 1):
        rows.append((installed + [1, i], enc_int(i)))
        rows.append((installed + [2, i], tlv(4, software_name(i).encode())))
        rows.append((installed + [4, i], enc_int(4)))
        rows.append((installed + [5, i], date_and_time(2024, 1 + i % 12, 1 + i % 28, i % 24, i % 60)))
    rows.append(([1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 1, 1], tlv(4, b"lo")))
    return sorted(rows)


def software_name(i):
    return "pkg%03d-tools_1.%d.%d-1_amd64" % (i, i % 7, i % 13)


STORAGE_ROWS = 120
SOFTWARE_ROWS = 250
LEAST_FREE_DISK = 110
# What a device cannot read: its 100th process, package and storage entry.
BAD_ROW = 100


def unreadable(mode):
    """The encoded OIDs of the rows the mode's device cannot read."""
    if mode == "procbadrow":
        return {enc_oid("%s.2.%d" % (HR_SWRUN, process_table()[BAD_ROW - 1][0]))}
    if mode == "hostbadrow":
        return unreadable("procbadrow") | {enc_oid("1.3.6.1.2.1.25.6.3.1.2.%d" % BAD_ROW),
                                           enc_oid("1.3.6.1.2.1.25.2.3.1.3.%d" % BAD_ROW)}
    return set()


def mib_answer(mode, mib, bad, version, community, req_id, pdu_tag, pdu):
    """The answer of the table modes, and what to print about it."""
    oids = [dec_oid(items(vb[1])[0][1]) for vb in items(pdu[3][1])]

    def message(status, vbs):
        rpdu = tlv(0xA2, enc_int(req_id) + enc_int(status) + enc_int(1 if status else 0) + tlv(0x30, vbs))
        return tlv(0x30, enc_int(version) + tlv(4, community) + rpdu)

    asked = b"".join(tlv(0x30, enc_oid(o) + b"\x05\x00") for o in oids)
    if mode == "generr":
        return message(5, asked), None
    reps = 1
    if pdu_tag == 0xA5:
        reps = max(int.from_bytes(pdu[2][1], "big", signed=True), 1)
    vbs = []
    for o in oids:
        arcs = [int(a) for a in o.split(".")]
        if pdu_tag == 0xA0:
            found = [v for a, v in mib if a == arcs]
            vbs.append((enc_oid(o), found[0] if found else b"\x80\x00"))
            continue
        later = [(a, v) for a, v in mib if a > arcs][:reps]
        if not later:
            if version == 0:
                return message(2, asked), None
            vbs.append((enc_oid(o), b"\x82\x00"))
        for a, v in later:
            vbs.append((enc_oid(".".join(str(x) for x in a)), v))

    # A GetBulk answer that does not fit loses its last varbinds (RFC 3416), on a host.
    if mode.startswith("host") and pdu_tag == 0xA5:
        room, kept = MESSAGE_LIMIT - len(message(0, b"")) - 8, 0
        for o, v in vbs:
            room -= len(tlv(0x30, o + v))
            if room < 0:
                break
            kept += 1
        del vbs[max(kept, 1):]
    answer = message(0, b"".join(tlv(0x30, o + v) for o, v in vbs))
    bulk, note = pdu_tag == 0xA5, "bulk %d " % reps
    # A row the device cannot read fails the whole request, whatever else it holds.
    if any(o in bad for o, _ in vbs):
        return message(5, asked), note + "refused" if bulk else None
    if not bulk:
        return answer, None
    if len(answer) <= MESSAGE_LIMIT:
        return answer, note + "ok"
    refused = message(1, b"") if mode == "proctoobig" else message(5, asked)
    return refused, note + "refused"


def serve(mode, portfile, port=0):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", port))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.1", 0))
    mib = host_mib() if mode.startswith("host") else process_mib()
    bad = unreadable(mode)
    with open(os.path.join(os.path.dirname(portfile), "processes"), "w") as f:
        f.write("".join(name + "\n" for _, name in process_table()))
    with open(os.path.join(os.path.dirname(portfile), "software"), "w") as f:
        f.write("".join(software_name(i) + "\n" for i in range(1, SOFTWARE_ROWS + 1)))
    with open(portfile + ".tmp", "w") as f:
        f.write(str(sock.getsockname()[1]))
    os.rename(portfile + ".tmp", portfile)
    key = localized_key("md5", V3_PASS, ENGINE_ID)
    # A test on a simulated clock moves its clock by each request this agent has taken; the
    # count is written before the answer goes out, so the client never sees an answer first.
    count_file = os.environ.get("SNMP_AGENT_COUNT_FILE")
    taken = 0
    while True:
        data, peer = sock.recvfrom(65535)
        if count_file:
            taken += 1
            with open(count_file + ".tmp", "w") as f:
                f.write(str(taken))
            os.rename(count_file + ".tmp", count_file)
        try:
            _, msg, _ = dec(data, 0)
            parts = items(msg)
            version = int.from_bytes(parts[0][1], "big")
            if mode == "silent":
                continue
            if version in (0, 1):
                community = parts[1][1]
                pdu = items(parts[2][1])
                req_id = int.from_bytes(pdu[0][1], "big", signed=True)
                oids = [dec_oid(items(vb[1])[0][1]) for vb in items(pdu[3][1])]
                if mode == "noset" and parts[2][0] == 0xA3:
                    print("set ignored", flush=True)
                    continue
                if mode in ("proctoobig", "procgenerr", "procbadrow", "generr", "host", "hostbadrow"):
                    answer, note = mib_answer(mode, mib, bad, version, community, req_id, parts[2][0], pdu)
                    if note:
                        print(note, flush=True)
                    sock.sendto(answer, peer)
                    continue
                if mode == "endless":
                    sock.sendto(endless_answer(version, community, req_id, parts[2][0], pdu), peer)
                    continue
                if mode == "lfvalue":
                    vbs = b"".join(tlv(0x30, enc_oid(o + ".1") + tlv(0x31, b"5\n601\nx")) for o in oids)
                    rpdu = tlv(0xA2, enc_int(req_id) + enc_int(0) + enc_int(0) + tlv(0x30, vbs))
                    sock.sendto(tlv(0x30, enc_int(version) + tlv(4, community) + rpdu), peer)
                    continue
                if mode == "reflect":
                    sock.sendto(data, peer)
                elif mode == "garbage":
                    sock.sendto(b"\x02\x01\x00no SNMP here", peer)
                if mode in ("wrongid", "otherport"):
                    wrong = response_v12(version, community, req_id + 1, oids)
                    sock.sendto(wrong, peer) if mode == "wrongid" else other.sendto(
                        response_v12(version, community, req_id, ["1.3.6.1.9.9"]), peer)
                    # The genuine answer follows: the client must have kept waiting.
                    sock.sendto(response_v12(version, community, req_id, oids), peer)
                elif mode in ("longlen", "hugelen"):
                    sock.sendto(response_v12(version, community, req_id, oids,
                                             "long" if mode == "longlen" else "huge"), peer)
                else:
                    sock.sendto(response_v12(version, community, req_id, oids), peer)
                continue
            # SNMPv3, no privacy.
            header = items(parts[1][1])
            msg_id = int.from_bytes(header[0][1], "big")
            flags = header[2][1][0]
            sec = items(items(parts[2][1])[0][1])
            scoped = items(parts[3][1])
            pdu = items(scoped[2][1])
            req_id = int.from_bytes(pdu[0][1], "big")
            if not sec[0][1]:  # discovery: unknownEngineID report
                vb = tlv(0x30, enc_oid("1.3.6.1.6.3.15.1.1.4.0") + tlv(0x41, b"\x01"))
                rpdu = tlv(0xA8, enc_int(req_id) + enc_int(0) + enc_int(0) + tlv(0x30, vb))
                body = tlv(0x30, tlv(4, ENGINE_ID) + tlv(4, b"") + rpdu)
                sock.sendto(v3_message(msg_id, 0, ENGINE_ID, 1, 100, b"", b"", b"", body), peer)
                continue
            oids = [dec_oid(items(vb[1])[0][1]) for vb in items(pdu[3][1])]
            vbs = b"".join(tlv(0x30, enc_oid(o) + tlv(4, b"scripted")) for o in oids)
            rpdu = tlv(0xA2, enc_int(req_id) + enc_int(0) + enc_int(0) + tlv(0x30, vbs))
            body = tlv(0x30, tlv(4, ENGINE_ID) + tlv(4, b"") + rpdu)
            if mode == "stalemsgid":
                sock.sendto(authed("md5", key, msg_id - 1, 1, ENGINE_ID, 1, 100, V3_USER, b"", body), peer)
            if mode == "noauthflag":
                reply = v3_message(msg_id, 0, ENGINE_ID, 1, 100, V3_USER, b"", b"", body)
            else:
                reply = authed("md5", key, msg_id, 1, ENGINE_ID, 1, 100, V3_USER, b"", body)
                if mode == "forgedhmac":
                    at = reply.find(hmac.new(key, v3_message(msg_id, 1, ENGINE_ID, 1, 100, V3_USER,
                                                             b"\0" * 12, b"", body),
                                             "md5").digest()[:12])
                    reply = reply[:at + 11] + bytes([reply[at + 11] ^ 1]) + reply[at + 12:]
            sock.sendto(reply, peer)
        except (IndexError, ValueError):
            continue


if __name__ == "__main__":
    if sys.argv[1] == "vector":
        vector()
    else:
        serve(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 0)
