#!/usr/bin/python3
"""A scripted IPMI 2.0 LAN (RMCP+) BMC for tests, written from the protocol description
alone. It answers the RMCP presence ping, RAKP session set-up with HMAC-SHA1 or
HMAC-SHA256, integrity HMAC-SHA1-96 / HMAC-SHA256-128, AES-CBC-128 confidentiality, and the
commands a monitoring client uses: device id, chassis status, SDR repository, sensor
readings and thresholds, close session. Faults are switched on by the JSON config.

usage: ipmi_bmc.py CONFIG.json   (writes "ready" to config["ready_file"] once listening)
"""
import hashlib
import hmac
import json
import os
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

RMCP_IPMI = b"\x06\x00\xff\x07"


def checksum(data):
    return (-sum(data)) & 0xFF


def hmac_of(alg, key, data):
    digest = hashlib.sha1 if alg == 1 else hashlib.sha256
    return hmac.new(key, data, digest).digest()


def id_field(name):
    raw = name.encode("latin-1")
    return bytes([0xC0 | len(raw)]) + raw


def signed10(v):
    v &= 0x3FF
    return v & 0xFF, (v >> 8) & 0x03


def full_record(rid, s):
    m_ls, m_ms = signed10(s.get("m", 1))
    b_ls, b_ms = signed10(s.get("b", 0))
    rexp = s.get("rexp", 0) & 0x0F
    bexp = s.get("bexp", 0) & 0x0F
    th = s.get("thresholds", {})
    raw_th = [th.get(k, 0) for k in ("unr", "uc", "unc", "lnr", "lc", "lnc")]
    body = bytes([
        s.get("owner", 0x20), 0, s["num"], 7, 1, 0x7F, 0x68, s["type"], s.get("event_type", 1),
        0, 0, 0, 0, s.get("readable", 0), s.get("settable", 0),
        s.get("units1", 0), s.get("base_unit", 1), 0, s.get("linearization", 0),
        m_ls, m_ms << 6, b_ls, b_ms << 6, 0, (rexp << 4) | bexp, 0, 0, 0, 0, 0xFF, 0,
    ] + raw_th + [0, 0, 0, 0, 0]) + id_field(s["name"])
    head = struct.pack("<HBBB", rid, 0x51, 1, len(body))
    return head + body


def compact_record(rid, s):
    body = bytes([
        s.get("owner", 0x20), 0, s["num"], 7, 1, 0x7F, 0x68, s["type"], s.get("event_type", 0x6F),
        0, 0, 0, 0, 0, 0, 0, s.get("base_unit", 0), 0, 0, 0, 0, 0, 0, 0, 0, 0,
    ]) + id_field(s["name"])
    head = struct.pack("<HBBB", rid, 0x51, 2, len(body))
    return head + body


class Bmc:
    def __init__(self, cfg):
        self.cfg = cfg
        self.user = cfg.get("user", "admin").encode()
        self.key = cfg.get("password", "secret").encode()[:20].ljust(20, b"\0")
        self.guid = bytes(range(0x10, 0x20))
        self.faults = set(cfg.get("faults", []))
        self.sensors = cfg.get("sensors", [])
        self.records = []
        for i, s in enumerate(self.sensors):
            rid = i + 1
            rec = compact_record(rid, s) if s.get("compact") else full_record(rid, s)
            self.records.append((rid, rec))
        self.sessions = {}
        self.pendings = {}
        self.next_sid = 0x1234ABCD
        self.reservation = 1
        self.partial_reads = 0
        self.cancelled = False
        self.previous_answer = None
        self.log = open(cfg["log_file"], "a") if cfg.get("log_file") else None
        self.dropped = 0

    def note(self, text):
        if self.log:
            self.log.write(text + "\n")
            self.log.flush()

    # ---- packets ----
    def wrap(self, ptype, payload, sess=None):
        flags = 0
        sid = 0
        seq = 0
        if sess is not None:
            sid = sess["console_sid"]
            seq = sess["seq"]
            sess["seq"] += 1
            if sess["conf"] == 1:
                flags |= 0x80
                iv = os.urandom(16)
                pad = (16 - (len(payload) + 1) % 16) % 16
                plain = payload + bytes(range(1, pad + 1)) + bytes([pad])
                enc = Cipher(algorithms.AES(sess["k2"][:16]), modes.CBC(iv)).encryptor()
                payload = iv + enc.update(plain) + enc.finalize()
            if sess["integ"] != 0:
                flags |= 0x40
        pkt = RMCP_IPMI + bytes([6, ptype | flags]) + struct.pack("<IIH", sid, seq, len(payload)) + payload
        if sess is not None and sess["integ"] != 0:
            pad = (4 - (len(payload) + 14) % 4) % 4
            pkt += b"\xff" * pad + bytes([pad, 7])
            code = hmac_of(1 if sess["integ"] == 1 else 3, sess["k1"], pkt[4:])
            pkt += code[: 12 if sess["integ"] == 1 else 16]
        return pkt

    def unwrap_session(self, pkt, sess):
        n = struct.unpack_from("<H", pkt, 14)[0]
        payload = pkt[16:16 + n]
        if sess["integ"] != 0:
            pad = (4 - (n + 14) % 4) % 4
            covered = 16 + n + pad + 2
            size = 12 if sess["integ"] == 1 else 16
            want = hmac_of(1 if sess["integ"] == 1 else 3, sess["k1"], pkt[4:covered])[:size]
            if not hmac.compare_digest(want, pkt[covered:covered + size]):
                self.note("bad integrity")
                return None
        if sess["conf"] == 1:
            iv, body = payload[:16], payload[16:]
            dec = Cipher(algorithms.AES(sess["k2"][:16]), modes.CBC(iv)).decryptor()
            plain = dec.update(body) + dec.finalize()
            payload = plain[: len(plain) - 1 - plain[-1]]
        return payload

    # ---- set-up ----
    def open_session(self, p):
        tag, priv = p[0], p[1]
        console_sid = struct.unpack_from("<I", p, 4)[0]
        auth, integ, conf = p[12], p[20], p[28]
        offered = self.cfg.get("offer")
        if offered:
            auth, integ, conf = offered
        sid = self.next_sid
        self.next_sid += 1
        self.pendings[sid] = {"console_sid": console_sid, "bmc_sid": sid, "auth": auth,
                              "integ": integ, "conf": conf, "priv": priv, "seq": 1}
        out = bytes([tag, 0, priv, 0]) + struct.pack("<II", console_sid, sid)
        out += bytes([0, 0, 0, 8, auth, 0, 0, 0, 1, 0, 0, 8, integ, 0, 0, 0, 2, 0, 0, 8, conf, 0, 0, 0])
        return self.wrap(0x11, out)

    def rakp1(self, p):
        s = self.pendings.get(struct.unpack_from("<I", p, 4)[0])
        if s is None:
            return self.wrap(0x13, bytes([p[0], 2, 0, 0, 0, 0, 0, 0]))
        s["rm"] = p[8:24]
        s["role"] = p[24]
        ulen = p[27]
        s["uname"] = p[28:28 + ulen]
        s["rc"] = os.urandom(16)
        status = 0 if s["uname"] == self.user else 13
        data = (struct.pack("<II", s["console_sid"], s["bmc_sid"]) + s["rm"] + s["rc"] + self.guid +
                bytes([s["role"], ulen]) + s["uname"])
        code = hmac_of(s["auth"], self.key, data) if s["auth"] in (1, 3) else b""
        if "short_rakp2_code" in self.faults:
            code = code[:10]
        out = bytes([p[0], status, 0, 0]) + struct.pack("<I", s["console_sid"]) + s["rc"] + self.guid
        if status == 0:
            out += code
        return self.wrap(0x13, out)

    def rakp3(self, p):
        s = self.pendings.get(struct.unpack_from("<I", p, 4)[0])
        if s is None:
            return self.wrap(0x15, bytes([p[0], 2, 0, 0, 0, 0, 0, 0]))
        code = p[8:]
        data = s["rc"] + struct.pack("<I", s["console_sid"]) + bytes([s["role"], len(s["uname"])]) + s["uname"]
        status = 0
        if s["auth"] in (1, 3) and not hmac.compare_digest(code, hmac_of(s["auth"], self.key, data)):
            status = 15
        out = bytes([p[0], status, 0, 0]) + struct.pack("<I", s["console_sid"])
        if status == 0 and s["auth"] in (1, 3):
            sik = hmac_of(s["auth"], self.key, s["rm"] + s["rc"] + bytes([s["role"], len(s["uname"])]) + s["uname"])
            icv = hmac_of(s["auth"], sik, s["rm"] + struct.pack("<I", s["bmc_sid"]) + self.guid)
            out += icv[: 12 if s["auth"] == 1 else 16]
            s["k1"] = hmac_of(s["auth"], sik, b"\x01" * 20)
            s["k2"] = hmac_of(s["auth"], sik, b"\x02" * 20)
        if status == 0:
            self.sessions[s["bmc_sid"]] = s
        return self.wrap(0x15, out)

    # ---- commands ----
    def record_at(self, rid):
        for i, (r, rec) in enumerate(self.records):
            if r == rid or (rid == 0 and i == 0):
                if "cyclic_sdr" in self.faults and i == len(self.records) - 1:
                    nxt = self.records[0][0]
                else:
                    nxt = self.records[i + 1][0] if i + 1 < len(self.records) else 0xFFFF
                return rec, nxt
        return None, 0

    def command(self, netfn, cmd, data, sid):
        """(completion code, data)"""
        if netfn == 6 and cmd == 0x01:
            mfr = self.cfg.get("manufacturer", 4753)
            return 0, bytes([0x20, 0x81, 0x02, 0x20, 0x02, 0xBF]) + struct.pack("<I", mfr)[:3] + b"\x00\x01" + b"\x00\x00\x00\x00"
        if netfn == 6 and cmd == 0x3C:
            self.sessions.pop(sid, None)
            return 0, b""
        if netfn == 0 and cmd == 0x01:
            status = bytes(self.cfg.get("chassis", [0x21, 0x10, 0x01, 0x00]))
            return 0, status
        if netfn == 0x0A and cmd == 0x20:
            n = len(self.records)
            return 0, bytes([0x51]) + struct.pack("<HHII", n, 0x1000, self.cfg.get("add_time", 1000), 0) + b"\x02"
        if netfn == 0x0A and cmd == 0x22:
            self.reservation = (self.reservation % 0xFFFF) + 1
            return 0, struct.pack("<H", self.reservation)
        if netfn == 0x0A and cmd == 0x23:
            res, rid, off, count = struct.unpack_from("<HHBB", data)
            rec, nxt = self.record_at(rid)
            if rec is None:
                return 0xCB, b""
            if off > 0:
                self.partial_reads += 1
                limit = self.cfg.get("piece_limit")
                if limit is not None and count > limit:
                    return self.cfg.get("piece_code", 0xCA), b""
                past = self.cfg.get("c8_past")
                if past is not None and off + count > past:
                    return 0xC8, b""
                if "cancel_once" in self.faults and not self.cancelled and self.partial_reads == 3:
                    self.cancelled = True
                    return 0xC5, b""
                if "busy_once" in self.faults and self.partial_reads == 3:
                    return 0xC0, b""
                if res != self.reservation:
                    return 0xC5, b""
            return 0, struct.pack("<H", nxt) + rec[off:off + count]
        if netfn == 4 and cmd == 0x2D:
            for s in self.sensors:
                if s["num"] == data[0]:
                    state = s.get("state", 0x8000)
                    data = bytes([s.get("raw", 0), s.get("flags", 0xC0), state & 0xFF, state >> 8])
                    return 0, data[: s.get("reading_bytes", 4)]
            return 0xCB, b""
        if netfn == 4 and cmd == 0x27:
            for s in self.sensors:
                if s["num"] == data[0]:
                    th = s.get("live_thresholds", s.get("thresholds", {}))
                    vals = [th.get(k, 0) for k in ("lnc", "lc", "lnr", "unc", "uc", "unr")]
                    return 0, bytes([s.get("readable", 0)] + vals)
            return 0xCB, b""
        return 0xC1, b""

    def session_message(self, pkt):
        s = self.sessions.get(struct.unpack_from("<I", pkt, 6)[0])
        if s is None:
            return []
        msg = self.unwrap_session(pkt, s)
        if msg is None or len(msg) < 7:
            return []
        netfn, rqseq, cmd, data = msg[1] >> 2, msg[4], msg[5], msg[6:-1]
        self.note("cmd %02x %02x" % (netfn, cmd))
        cc, out = self.command(netfn, cmd, data, s["bmc_sid"])
        if netfn == 0 and cmd == 0x01 and "short_chassis" in self.faults:
            out = out[:1]
        head = bytes([0x81, ((netfn + 1) << 2), 0])
        head = head[:2] + bytes([checksum(head[:2])])
        rest = bytes([0x20, rqseq, cmd, cc]) + out
        answer_msg = head + rest + bytes([checksum(rest)])
        answer = self.wrap(0, answer_msg, s)
        answers = []
        if "short_first" in self.faults:
            answers.append(answer[:6])
        if "stale_first" in self.faults and self.previous_answer is not None:
            answers.append(self.previous_answer)
        answers.append(answer)
        if "duplicate" in self.faults:
            answers.append(answer)
        self.previous_answer = answer
        return answers

    def handle(self, pkt):
        if len(pkt) >= 12 and pkt[:4] == b"\x06\x00\xff\x06" and pkt[8] == 0x80:
            return [b"\x06\x00\xff\x06\x00\x00\x11\xbe\x40" + pkt[9:10] + b"\x00\x10" + b"\x00" * 16]
        if len(pkt) < 16 or pkt[:4] != RMCP_IPMI or pkt[4] != 6:
            return []
        ptype = pkt[5] & 0x3F
        n = struct.unpack_from("<H", pkt, 14)[0]
        p = pkt[16:16 + n]
        if ptype == 0x10:
            return [self.open_session(p)]
        if ptype == 0x12:
            return [self.rakp1(p)]
        if ptype == 0x14:
            return [self.rakp3(p)]
        if ptype == 0x00:
            return self.session_message(pkt)
        return []


def main():
    cfg = json.load(open(sys.argv[1]))
    bmc = Bmc(cfg)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", cfg["port"]))
    with open(cfg["ready_file"], "w") as f:
        f.write("ready\n")
    deadline = time.monotonic() + cfg.get("lifetime", 120)
    sock.settimeout(1.0)
    drop = cfg.get("drop_first", 0)
    while time.monotonic() < deadline:
        try:
            pkt, peer = sock.recvfrom(1024)
        except socket.timeout:
            continue
        if "silent" in bmc.faults:
            continue
        if drop > 0:
            drop -= 1
            continue
        for answer in bmc.handle(pkt):
            sock.sendto(answer, peer)


if __name__ == "__main__":
    main()
