#!/usr/bin/python3
"""Link-protocol test peer: stands in for the Marlvue server or the Jov Manager console.

Written from the protocol's description alone; it shares no code with the agent, so a
mistake made on one side shows up as a failed exchange. Needs Python 3 (/usr/bin/python3)
and python3-cryptography.

Wire summary (integers little-endian)
-------------------------------------
Login frame (agent -> peer):
    [u32 total][0x04][u16 N][name][u32 secure-len]
    [kind 5][version 19][u16 56][SHA-512(password + salt)[8:64]]
    [u16 S, 31..39][salt][u16 48][key field][u32 P][payload field]
  key field     = AES blob of the 16 key bytes under key_from_text(password)
  payload field = AES blob of the init text under key_from_text(key bytes)
  password + salt never total 128 bytes; the init text ends "\\n\\r".
Init text lines (checked on a live login): "jovcInit" or "jovcManInit",
  "LastUpdateTime = " 14 digits, the agent information ("200", "AgentName = ..", more
  "key = value" lines), "jovmarlpver = 258", "jovinsuid = " 8 hex digits,
  "jovnetLANsTM = " and "jovnetSNMPsTM = " 16 hex digits each (uppercase).
AES blob: 16-byte IV, AES-256-CFB (128-bit segments) of the PKCS#7-padded text.
key_from_text(t): SHA-256 of t padded to 256 bytes with bytes of value len(t)
  (t of 256 bytes or more: SHA-256 of t). The session key is key_from_text(key bytes).
Data frame (both ways after the login): [u32 L][AES blob of the message, session key].
Messages are LF-separated lines; the agent's end "\\n\\r" (any other is recorded as an error).
Requests: "TESTWrap1\\n" + [i32 id][1 byte unread][i32 value] + "TEST-Name\\n" + params;
  "ACTWrap1\\n" n1, n2, n3, label, flag, "ACT-Name", params;
  "guisrequest\\n" id, number, word, params.
Results: "jovcTestResults\\n" [i32 1][i32 len R][i32 id] R "\\n\\r";
  "jovcActionRes\\n" flag, n1, n2, n3, label, reply "\\n\\r";
  "GUISReply\\n" id, number, reply "\\n\\r".
Upgrade: after the agent's "200\\n", the raw file bytes, then the AES blob (no length) of
  the file's MD5 digest under the session key.

Python interface
----------------
    from linkpeer import LinkPeer
    with LinkPeer(password="pw", role="server") as peer:    # or role="console"
        port = peer.listen()                                 # loopback, port 0 by default
        ...start the agent against port...
        login = peer.accept_login(timeout=10)                # checks every field
        # accept_login(reply=b"602\\nWrong Password\\n\\r") answers with any first reply;
        # the default is "jovIdle\\n<stamp>\\n\\r" (server) or "jovManIdle\\n\\r" (console).
        # accept_login(cuts=[2]) writes the reply's frame in pieces, a pause between them.
        login.name, login.key, login.salt, login.init_text, login.init_values
        peer.send_test(7, "TEST-UNC", ["/"], value=0)
        result = peer.expect_test_result(7, timeout=10)      # TestResult(request_id, reply)
        peer.send_tests(100, 2000, "TEST-UDP", [...])        # ids 100..2099 in one write
        replies = peer.expect_test_results(100, 2000, 60)    # {id: [reply, ...]}
        peer.send_action(1, 2, 3, "label", True, "ACT-Syslog", [...])
        peer.expect_action_result(timeout=10)                # ActionResult
        peer.send_service(5, 0, "GetInfo")
        peer.expect_service_reply(5, timeout=10)             # ServiceReply
        peer.send_message("GetInfo")                         # word + lines, "\\n\\r" added
        peer.send_text(b"exact bytes")                       # one data frame, as given
        peer.send_raw(b"...")                                # unframed bytes (fault tests)
        peer.send_frame_body(b"...")                         # length + body, no encryption
        peer.send_upgrade(file_bytes)                        # raw file + MD5 trailer
        peer.send_upgrade(file_bytes, cuts=[-48, -20])       # ... in three writes
        msg = peer.expect(r"^200\\n", timeout=5)             # regex on the message text
        peer.expect_nothing(r"^jovcTestResults", seconds=1)
        peer.find(r"^big\n", timeout=60)                    # (position, message), read once
        peer.take_new()                                      # unreturned messages
        peer.messages, peer.errors, peer.logins, peer.wait_closed(timeout)
Module helpers: key_from_text, encrypt_blob, decrypt_blob (strict padding), frame,
build_login_frame, parse_login_frame, test_request, action_request, service_request,
message, parse_test_result, parse_action_result, parse_service_reply, format_stamp.
Failures raise LoginError, ProtocolError or PeerTimeout (both AssertionError subclasses).

Command line
------------
    /usr/bin/python3 linkpeer.py --password PW [--role server|console] [--host 127.0.0.1]
                                 [--port 0] [--name AGENT] [--script FILE | --demo]
                                 [--duration S] [--reply-wait S] [--read-rate BYTES]
                                 [--verbose]
    /usr/bin/python3 linkpeer.py tool
The password may come from $JOV_PEER_PASSWORD instead (it then stays out of the process
list); --name makes a login with another agent name fail; --read-rate makes the peer a slow
server: after the login it reads at most BYTES per second, with a small receive buffer, so
the agent's sends wait on it; --verbose logs traffic on stderr.
The first line printed is the listening port (decimal). Then commands are read from
--script FILE ("-", the default, is stdin), one per line; each command prints exactly one
line, "OK ..." or "ERR ...", and flushes. Blank lines and lines starting "#" print nothing.
With a script file the peer stops at the first ERR with exit code 1.
Arguments are separated by single blanks; texts use backslash escapes (\\n \\r \\t \\\\
\\xHH); a blank inside a text that is not the last argument is written \\x20. Texts
printed back use the same escapes (blanks stay). HEX arguments use "-" for the empty string.
    login [TIMEOUT [REPLY]]         accept the agent and its login, answer REPLY ("-" or
                                    absent: the role's default) -> OK name=.. key=HEX
                                    salt=N init=TEXT
    login-in-pieces CUTS TIMEOUT [REPLY]  as login, the reply's frame written in pieces
                                    (CUTS as for upgrade)
    send TEXT                       one data frame holding exactly TEXT
    message WORD [LINES]            WORD, the escaped LINES and "\\n\\r"
    test ID VALUE NAME [PARAMS]     a "TESTWrap1" request (PARAMS: lines joined by \\n)
    tests ID COUNT VALUE NAME [PARAMS]  COUNT such requests, ids ID to ID+COUNT-1, in one
                                    write (a flood)
    services ID COUNT WORD [PARAMS] COUNT service requests (number 0), ids ID to ID+COUNT-1,
                                    in one write
    action N1 N2 N3 FLAG LABEL NAME [PARAMS]
    service ID NUMBER WORD [PARAMS]
    raw HEX | frame HEX             unframed bytes | length field + body, unencrypted
    upgrade PATH [CUTS [DIGESTHEX]] the file's bytes, then its encrypted MD5 digest (or
                                    DIGESTHEX); CUTS ("-" for none) are comma-separated
                                    offsets of the stream, negative from its end, where a
                                    new write starts after a pause
    expect TIMEOUT REGEX            -> OK TEXT of the first new message that REGEX (a
                                    Python expression, DOTALL, over the message's bytes
                                    as latin-1) matches
    result ID TIMEOUT               -> OK REPLY of the "jovcTestResults" for ID
    results ID COUNT TIMEOUT        once each of the ids ID to ID+COUNT-1 has its result:
                                    -> OK N REPLY, one per distinct reply, most frequent
                                    first, separated by a tab; ERR when an id got two
    match TIMEOUT REGEX             as expect, but -> OK POSITION LENGTH CONNECTION: where
                                    the message stands among all received (from 0), its
                                    byte count and the agent connection it came on (from 1)
    nothing SECONDS REGEX           OK when no new message matches within SECONDS
    rate BYTES                      read at most BYTES per second from now on ("-": as fast
                                    as it can; 0: stop reading until the next rate)
    count                           -> OK number of messages received
    old close|drain|drop            what the next login does to the current connection:
                                    close it (the default), read it on to its end beside
                                    the new one, or throw away what it holds unread (its
                                    whole messages are kept apart as thrown away)
    drained TIMEOUT                 OK once the connection holds no unread byte
    queued BYTES TIMEOUT            OK once the connection holds at least BYTES unread
    acked TIMEOUT                   OK once the agent's TCP has acknowledged every byte sent
                                    to it on the connection
    partial BYTES TIMEOUT           OK once the peer has read at least BYTES of a message
                                    not yet whole on the connection
    flood ID RATE WORD [PARAMS]     service requests (number 0), ids ID, ID+1, ..., RATE a
                                    second, written in the background until the connection
                                    fails, is replaced, or 120 s pass; ID "-" floods the
                                    plain message WORD [PARAMS] instead (the console's own
                                    requests, which carry no id)
    flooded TIMEOUT                 once the flood has ended -> OK sent=N acked=N: its
                                    requests handed to the kernel, and those whose every
                                    byte the agent's TCP acknowledged (tcpi_bytes_acked)
    answered TIMEOUT REGEX          waits until every acknowledged request of the flood has
                                    a message whose key (REGEX's group 1) is its id, or
                                    TIMEOUT -> OK acked=N missing=N twice=N unacked=N
                                    [first=ID]: acknowledged ids never answered, ids answered
                                    more than once, ids answered although not acknowledged
    tally TIMEOUT COUNT REGEX       waits until COUNT distinct keys (REGEX's group 1) were
                                    received or thrown away, or TIMEOUT -> OK keys=N
                                    twice=N discarded=N again=N conn1=N ...: keys received
                                    more than once, whole messages thrown away, keys thrown
                                    away and received again, messages per connection
    errors                          OK when the agent sent nothing malformed, else ERR ..
    closed TIMEOUT                  OK once the agent closed the connection
    close | sleep SECONDS | quit
Offline commands (also the only ones of "tool", which opens no port):
    key TEXTHEX                     -> OK KEYHEX
    encrypt KEYHEX PLAINHEX         -> OK BLOBHEX
    decrypt KEYHEX BLOBHEX          -> OK PLAINHEX
    parse-login PASSWORDHEX FRAMEHEX -> OK name=HEX salt=HEX key=HEX init=HEX
    build-login NAMEHEX PASSWORDHEX INITHEX [KEYHEX] -> OK key=HEX frame=HEX
--demo accepts one agent, sends a few harmless requests (agent information, a service
request, a disk-space test of "/", a process test), prints each request and reply, then
prints whatever else arrives until --duration seconds pass (default: until interrupted).
"""

from __future__ import annotations

import argparse
import datetime
import fcntl
import hashlib
import hmac
import os
import re
import socket
import struct
import sys
import termios
import threading
import time
from dataclasses import dataclass
from typing import Callable, Iterable, Optional, Sequence, Union

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

LOGIN_MARKER = 0x04
SECURE_KIND = 5
SECURE_VERSION = 19
DIGEST_SIZE = 56
KEY_BYTES = 16
KEY_FIELD_SIZE = 48
SALT_MIN, SALT_MAX = 31, 39
MAX_FRAME = 64 * 1024 * 1024

Bytesish = Union[bytes, bytearray, str]


class ProtocolError(AssertionError):
    """The agent sent something the protocol does not allow."""


class LoginError(ProtocolError):
    """A login frame failed a check; `field` names the part that failed."""

    def __init__(self, field_name: str, text: str):
        super().__init__(f"{field_name}: {text}")
        self.field = field_name


class PeerTimeout(AssertionError):
    """An expected event did not happen in time."""


def _b(data: Bytesish) -> bytes:
    return data.encode("utf-8") if isinstance(data, str) else bytes(data)


# ---------------------------------------------------------------- crypto


def key_from_text(text: Bytesish) -> bytes:
    """AES-256 key made from a text."""
    t = _b(text)
    if len(t) >= 256:
        return hashlib.sha256(t).digest()
    return hashlib.sha256(t + bytes([len(t)]) * (256 - len(t))).digest()


def encrypt_blob(plain: Bytesish, key: bytes, iv: Optional[bytes] = None) -> bytes:
    """IV + AES-256-CFB128 of the PKCS#7-padded text; the empty text gives b""."""
    p = _b(plain)
    if not p:
        return b""
    iv = os.urandom(16) if iv is None else iv
    n = 16 - len(p) % 16
    enc = Cipher(algorithms.AES(key), modes.CFB(iv)).encryptor()
    return iv + enc.update(p + bytes([n]) * n) + enc.finalize()


def decrypt_blob(blob: bytes, key: bytes) -> bytes:
    """Inverse of encrypt_blob; refuses any blob that is not exactly well formed."""
    if len(blob) < 32 or len(blob) % 16:
        raise ProtocolError(f"encrypted blob of {len(blob)} bytes")
    dec = Cipher(algorithms.AES(key), modes.CFB(blob[:16])).decryptor()
    p = dec.update(blob[16:]) + dec.finalize()
    n = p[-1]
    if not 1 <= n <= 16 or p[-n:] != bytes([n]) * n:
        raise ProtocolError("bad PKCS#7 padding")
    return p[:-n]


def frame(body: bytes) -> bytes:
    return struct.pack("<I", len(body)) + body


def encrypt_frame(text: Bytesish, key: bytes) -> bytes:
    return frame(encrypt_blob(text, key))


def login_digest(password: Bytesish, salt: bytes) -> bytes:
    return hashlib.sha512(_b(password) + salt).digest()[8:]


def format_stamp(when: Optional[datetime.datetime] = None) -> str:
    """DDMMYYYYHHNNSS, local time."""
    return (when or datetime.datetime.now()).strftime("%d%m%Y%H%M%S")


# ---------------------------------------------------------------- login frame


@dataclass
class LoginInfo:
    name: bytes
    salt: bytes
    key: bytes
    init_text: bytes
    frame: bytes

    @property
    def session_key(self) -> bytes:
        return key_from_text(self.key)

    @property
    def init_command(self) -> str:
        return self.init_text.split(b"\n", 1)[0].decode("latin-1")

    @property
    def init_values(self) -> dict:
        """The "key = value" lines of the init text."""
        out = {}
        for line in self.init_text.decode("latin-1").split("\n"):
            if " = " in line:
                k, v = line.split(" = ", 1)
                out.setdefault(k.strip(), v.rstrip("\r"))
        return out


def _assemble_login(name: bytes, secure: bytes) -> bytes:
    body = bytes([LOGIN_MARKER]) + struct.pack("<H", len(name)) + name + secure
    return frame(body)


def build_login_frame(name: Bytesish, password: Bytesish, init_text: Bytesish,
                      key: Optional[bytes] = None, salt: Optional[bytes] = None,
                      kind: int = SECURE_KIND, version: int = SECURE_VERSION,
                      digest: Optional[bytes] = None,
                      key_field: Optional[bytes] = None) -> tuple:
    """A login frame as an agent sends it; returns (frame, key bytes).

    The keyword overrides make malformed frames for the peer's own tests."""
    pw, key = _b(password), (os.urandom(KEY_BYTES) if key is None else key)
    if salt is None:
        length = 32 + os.urandom(1)[0] % 8
        if len(pw) + length == 128:
            length -= 1
        salt = os.urandom(length)
    digest = login_digest(pw, salt) if digest is None else digest
    key_field = encrypt_blob(key, key_from_text(pw)) if key_field is None else key_field
    payload = encrypt_blob(init_text, key_from_text(key))
    secure = (bytes([kind, version]) + struct.pack("<H", len(digest)) + digest +
              struct.pack("<H", len(salt)) + salt + struct.pack("<H", len(key_field)) +
              key_field + (struct.pack("<I", len(payload)) + payload if payload else b""))
    return _assemble_login(_b(name), frame(secure)), key


def parse_login_frame(data: bytes, password: Bytesish, expect_init: Optional[bytes] = None
                      ) -> LoginInfo:
    """Checks a whole login frame (with its length field) field by field."""
    pos = 0

    def take(n: int, what: str) -> bytes:
        nonlocal pos
        if pos + n > len(data):
            raise LoginError(what, f"frame ends after {len(data)} bytes")
        out = data[pos:pos + n]
        pos += n
        return out

    def u(size: int, what: str) -> int:
        return int.from_bytes(take(size, what), "little")

    total = u(4, "total length")
    if total != len(data) - 4:
        raise LoginError("total length", f"holds {total}, {len(data) - 4} bytes follow")
    if take(1, "marker")[0] != LOGIN_MARKER:
        raise LoginError("marker", "not 0x04")
    name = take(u(2, "name length"), "name")
    secure_len = u(4, "secure length")
    if secure_len != len(data) - pos:
        raise LoginError("secure length", f"holds {secure_len}, {len(data) - pos} follow")
    kind, version = take(1, "kind")[0], take(1, "version")[0]
    if kind != SECURE_KIND:
        raise LoginError("kind", f"{kind}, not {SECURE_KIND}")
    if version != SECURE_VERSION:
        raise LoginError("version", f"{version}, not {SECURE_VERSION}")
    dlen = u(2, "digest length")
    if dlen != DIGEST_SIZE:
        raise LoginError("digest length", str(dlen))
    digest = take(dlen, "digest")
    salt = take(u(2, "salt length"), "salt")
    pw = _b(password)
    if not SALT_MIN <= len(salt) <= SALT_MAX:
        raise LoginError("salt length", str(len(salt)))
    if len(pw) + len(salt) == 128:
        raise LoginError("salt length", "password and salt total 128 bytes")
    if not hmac.compare_digest(digest, login_digest(pw, salt)):
        raise LoginError("digest", "does not match the password")
    klen = u(2, "key field length")
    if klen != KEY_FIELD_SIZE:
        raise LoginError("key field length", str(klen))
    try:
        key = decrypt_blob(take(klen, "key field"), key_from_text(pw))
    except ProtocolError as e:
        raise LoginError("key field", str(e)) from None
    if len(key) != KEY_BYTES:
        raise LoginError("key field", f"holds {len(key)} key bytes")
    plen = u(4, "payload length")
    try:
        init = decrypt_blob(take(plen, "payload"), key_from_text(key))
    except ProtocolError as e:
        raise LoginError("payload", str(e)) from None
    if pos != len(data):
        raise LoginError("payload", f"{len(data) - pos} bytes after the payload field")
    if not init.endswith(b"\n\r"):
        raise LoginError("init text", "does not end with \\n\\r")
    first = init.split(b"\n", 1)[0]
    if expect_init is not None:
        if first != expect_init:
            raise LoginError("init text", f"begins {first!r}, not {expect_init!r}")
        check_init_lines(init)
    return LoginInfo(name=name, salt=salt, key=key, init_text=init, frame=bytes(data))


# The lines of an init text after its command word: the server's stamp, the agent information
# (every line "key = value" after "200"), then four fixed keys.
_INIT_HEAD = [rb"LastUpdateTime = \d{14}", rb"200", rb"AgentName = .*"]
_INIT_TAIL = [rb"jovmarlpver = 258", rb"jovinsuid = [0-9A-F]{8}",
              rb"jovnetLANsTM = [0-9A-F]{16}", rb"jovnetSNMPsTM = [0-9A-F]{16}"]


def check_init_lines(init: bytes) -> None:
    """Checks the lines of an init text (ending "\\n\\r") as a server reads them."""
    lines = init[:-2].split(b"\n")[1:]
    if len(lines) < len(_INIT_HEAD) + len(_INIT_TAIL):
        raise LoginError("init text", f"{len(lines) + 1} lines")
    middle = [rb".+ = .*"] * (len(lines) - len(_INIT_HEAD) - len(_INIT_TAIL))
    for n, (pattern, line) in enumerate(zip(_INIT_HEAD + middle + _INIT_TAIL, lines), 2):
        if not re.fullmatch(pattern, line, re.S):
            raise LoginError("init text", f"line {n} is {line!r}")


# ---------------------------------------------------------------- messages


def message(word: Bytesish, lines: Iterable[Bytesish] = ()) -> bytes:
    """A command word and its parameter lines, ended by "\\n\\r"."""
    return b"\n".join([_b(word), *(_b(x) for x in lines)]) + b"\n\r"


def test_request(request_id: int, name: Bytesish, params: Iterable[Bytesish] = (),
                 value: int = 0, spare: int = 0) -> bytes:
    header = struct.pack("<iBi", request_id, spare, value)
    return message("TESTWrap1", [header + _b(name), *params])


def action_request(n1: int, n2: int, n3: int, label: Bytesish, flag: bool, name: Bytesish,
                   params: Iterable[Bytesish] = ()) -> bytes:
    return message("ACTWrap1", [str(n1), str(n2), str(n3), label, "1" if flag else "0", name,
                                *params])


def service_request(request_id: int, number: int, word: Bytesish,
                    params: Iterable[Bytesish] = ()) -> bytes:
    return message("guisrequest", [str(request_id), str(number), word, *params])


def idle_message(stamp: Optional[str] = None) -> bytes:
    return message("jovIdle", [stamp or format_stamp()])


@dataclass
class Message:
    data: bytes
    received: float
    connection: int

    @property
    def text(self) -> str:
        """The bytes as latin-1, one character per byte, for regular expressions."""
        return self.data.decode("latin-1")

    @property
    def command(self) -> str:
        return self.text.split("\n", 1)[0].strip()


@dataclass
class TestResult:
    request_id: int
    reply: bytes

    @property
    def code(self) -> int:
        return int(self.reply[:3]) if self.reply[:3].isdigit() else 0


@dataclass
class ActionResult:
    flag: bool
    n1: int
    n2: int
    n3: int
    label: bytes
    reply: bytes


@dataclass
class ServiceReply:
    request_id: int
    number: int
    reply: bytes


def _strip_end(data: bytes, what: str) -> bytes:
    if not data.endswith(b"\n\r"):
        raise ProtocolError(f"{what} does not end with \\n\\r")
    return data[:-2]


def parse_test_result(data: bytes) -> TestResult:
    head = b"jovcTestResults\n"
    if not data.startswith(head) or len(data) < len(head) + 12:
        raise ProtocolError(f"not a test result: {data[:40]!r}")
    one, length, request_id = struct.unpack_from("<iii", data, len(head))
    body = _strip_end(data[len(head) + 12:], "test result")
    if one != 1 or length != len(body):
        raise ProtocolError(f"test result block: {one}, length {length} for {len(body)} bytes")
    return TestResult(request_id, body)


def parse_action_result(data: bytes) -> ActionResult:
    parts = _strip_end(data, "action result").split(b"\n", 6)
    if len(parts) < 7 or parts[0] != b"jovcActionRes" or parts[1] not in (b"0", b"1"):
        raise ProtocolError(f"not an action result: {data[:60]!r}")
    return ActionResult(parts[1] == b"1", int(parts[2]), int(parts[3]), int(parts[4]),
                        parts[5], parts[6])


def parse_service_reply(data: bytes) -> ServiceReply:
    parts = _strip_end(data, "service reply").split(b"\n", 3)
    if len(parts) < 4 or parts[0] != b"GUISReply":
        raise ProtocolError(f"not a service reply: {data[:60]!r}")
    return ServiceReply(int(parts[1]), int(parts[2]), parts[3])


# ---------------------------------------------------------------- the peer


Pattern = Union[str, bytes, "re.Pattern"]


def _matcher(pattern: Optional[Pattern]) -> Callable[[Message], bool]:
    if pattern is None:
        return lambda m: True
    if isinstance(pattern, (str, bytes)):
        pattern = re.compile(pattern, re.S)
    if isinstance(pattern.pattern, bytes):
        return lambda m: pattern.search(m.data) is not None
    return lambda m: pattern.search(m.text) is not None


def _is_result_for(m: Message, request_id: int) -> bool:
    return (m.data.startswith(b"jovcTestResults\n") and len(m.data) >= 28 and
            struct.unpack_from("<i", m.data, 24)[0] == request_id)


def _unread(conn: socket.socket) -> int:
    """Bytes the kernel holds for the connection that nobody has read yet."""
    try:
        return struct.unpack("i", fcntl.ioctl(conn.fileno(), termios.FIONREAD, b"\0" * 4))[0]
    except OSError:
        return 0


def _bytes_acked(conn: socket.socket) -> int:
    """Bytes sent on the connection that the other side's TCP has acknowledged (struct
    tcp_info's tcpi_bytes_acked, at offset 120); kept after a reset."""
    info = conn.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256)
    return struct.unpack_from("<Q", info, 120)[0] if len(info) >= 128 else -1


def _unacked(conn: socket.socket) -> int:
    """Bytes sent on the connection that the other side's TCP has not acknowledged."""
    try:
        return struct.unpack("i", fcntl.ioctl(conn.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]
    except OSError:
        return -1


class LinkPeer:
    """One listening link end: the Marlvue server (role "server") or the Jov Manager
    (role "console"). One agent connection at a time; a new accept_login replaces it."""

    def __init__(self, password: Bytesish, role: str = "server", host: str = "127.0.0.1",
                 port: int = 0, log: Optional[Callable[[str], None]] = None,
                 agent_name: Optional[Bytesish] = None, read_rate: Optional[float] = None):
        if role not in ("server", "console"):
            raise ValueError("role must be server or console")
        self.password = _b(password)
        self.agent_name = None if agent_name is None else _b(agent_name)
        self.role, self.host, self.port = role, host, port
        # Bytes per second after the login; None: as fast as it can; 0: not at all for now.
        self.read_rate = read_rate
        self.log = log
        self.logins: list = []
        self.errors: list = []
        self._messages: list = []
        self._consumed: set = set()
        self._cond = threading.Condition()
        self._listener: Optional[socket.socket] = None
        self._conn: Optional[socket.socket] = None
        self._reader: Optional[threading.Thread] = None
        self._closed = threading.Event()
        self._connections = 0
        self._send_lock = threading.Lock()
        # What a new agent connection does to the old one: "close" it at once, "drain" it
        # (read on to its end, at full speed, beside the new one) or "drop" it (throw away
        # what it holds unread, as a server that gives a connection up does; the whole
        # messages thrown away are kept in `discarded`).
        self.old_mode = "close"
        self.discarded: list = []
        self._draining: set = set()
        self._bufs: dict = {}
        # Bytes handed to the kernel per connection (under the send lock): where each frame
        # ends in the stream, to compare with what the agent's TCP acknowledged.
        self._handed: dict = {}
        self._flood: Optional[dict] = None

    # -- set-up and teardown

    def listen(self) -> int:
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if self.read_rate:
            # Accepted connections inherit it: what the peer has not read stays with the
            # agent instead of piling up in a large kernel buffer here.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        s.bind((self.host, self.port))
        s.listen(4)
        self._listener = s
        self.port = s.getsockname()[1]
        return self.port

    def close_connection(self) -> None:
        conn, self._conn = self._conn, None
        if conn is not None:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()
        if self._reader is not None:
            self._reader.join(timeout=5)
            self._reader = None

    def close(self) -> None:
        self.close_connection()
        if self._listener is not None:
            self._listener.close()
            self._listener = None

    def __enter__(self) -> "LinkPeer":
        if self._listener is None:
            self.listen()
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # -- login

    @property
    def login(self) -> Optional[LoginInfo]:
        return self.logins[-1] if self.logins else None

    @property
    def session_key(self) -> bytes:
        if not self.logins:
            raise ProtocolError("no login yet")
        return self.logins[-1].session_key

    def default_reply(self) -> bytes:
        return idle_message() if self.role == "server" else message("jovManIdle")

    def accept(self, timeout: float = 10.0) -> None:
        """Waits for the agent's TCP connection, replacing any previous one (old_mode says
        how)."""
        if self._listener is None:
            self.listen()
        if self.old_mode == "drain" and self._conn is not None:
            self._draining.add(self._conn)
            self._conn, self._reader = None, None
        elif self.old_mode == "drop" and self._conn is not None:
            self._drop_old()
        self.close_connection()
        self._listener.settimeout(timeout)
        try:
            conn, _ = self._listener.accept()
        except socket.timeout:
            raise PeerTimeout(f"no connection within {timeout} s") from None
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._conn = conn
        self._closed.clear()
        self._connections += 1

    def read_login(self, timeout: float = 10.0, check_init: bool = True) -> LoginInfo:
        """Reads and checks the login frame on the accepted connection."""
        deadline = time.monotonic() + timeout
        head = self._recv_exact(4, deadline)
        total = struct.unpack("<I", head)[0]
        if total > MAX_FRAME:
            raise LoginError("total length", f"{total} bytes")
        data = head + self._recv_exact(total, deadline)
        expect = (b"jovcInit" if self.role == "server" else b"jovcManInit") if check_init else None
        info = parse_login_frame(data, self.password, expect)
        if self.agent_name is not None and info.name != self.agent_name:
            raise LoginError("name", f"{info.name!r}, not {self.agent_name!r}")
        self.logins.append(info)
        self._note(f"login of {info.name!r}")
        return info

    def accept_login(self, reply: Optional[Bytesish] = None, timeout: float = 10.0,
                     check_init: bool = True, cuts: Sequence[int] = ()) -> LoginInfo:
        """Accepts the agent, checks its login and answers with the first reply (the role's
        default when None), its frame written in pieces at the cuts. A login that fails a
        check closes the connection and raises."""
        self.accept(timeout)
        try:
            info = self.read_login(timeout, check_init)
        except BaseException:
            self.close_connection()
            raise
        first = self.default_reply() if reply is None else reply
        self._note(f"-> {_b(first)[:80]!r}")
        self._send_pieces(encrypt_frame(first, self.session_key), cuts)
        self._reader = threading.Thread(target=self._read_loop, args=(self._conn,
                                        self._connections), daemon=True)
        self._reader.start()
        return info

    # -- sending

    def send_raw(self, data: bytes) -> None:
        if self._conn is None:
            raise ProtocolError("no agent connection")
        with self._send_lock:
            self._conn.sendall(data)
            self._handed[self._conn] = self._handed.get(self._conn, 0) + len(data)

    def send_text(self, text: Bytesish) -> None:
        """One data frame holding exactly the given bytes."""
        self._note(f"-> {_b(text)[:80]!r}")
        self.send_raw(encrypt_frame(text, self.session_key))

    def send_message(self, word: Bytesish, lines: Iterable[Bytesish] = ()) -> None:
        self.send_text(message(word, lines))

    def send_frame_body(self, body: bytes) -> None:
        self.send_raw(frame(body))

    def send_test(self, request_id: int, name: Bytesish, params: Iterable[Bytesish] = (),
                  value: int = 0) -> None:
        self.send_text(test_request(request_id, name, params, value))

    def send_tests(self, first_id: int, count: int, name: Bytesish,
                   params: Iterable[Bytesish] = (), value: int = 0) -> None:
        """`count` test requests with the ids first_id, first_id + 1, ... in one write."""
        params = list(params)
        self.send_raw(b"".join(encrypt_frame(test_request(first_id + i, name, params, value),
                                             self.session_key) for i in range(count)))

    def send_services(self, first_id: int, count: int, word: Bytesish,
                      params: Iterable[Bytesish] = ()) -> None:
        """`count` service requests with the ids first_id, first_id + 1, ... in one write."""
        params = list(params)
        self.send_raw(b"".join(encrypt_frame(service_request(first_id + i, 0, word, params),
                                             self.session_key) for i in range(count)))

    def start_flood(self, first_id: Optional[int], rate: float, word: Bytesish,
                    params: Iterable[Bytesish] = (), seconds: float = 120.0) -> None:
        """Service requests with the ids first_id, first_id + 1, ..., `rate` a second, in the
        background on the current connection, until a write fails (the agent reset the
        connection), another connection replaces it, or `seconds` pass. Each request is
        noted with where its frame ends in the connection's byte stream. Without first_id
        the requests are the plain message `word` with `params`, all alike."""
        conn = self._conn
        if conn is None:
            raise ProtocolError("no agent connection")
        key, params = self.session_key, list(params)
        plain = message(word, params)

        def request(i: int) -> bytes:
            if first_id is None:
                return plain
            return service_request(first_id + i, 0, word, params)

        first_id_or_0 = 0 if first_id is None else first_id
        flood = {"ends": [], "sent": 0, "acked_ids": set(), "acked": 0, "error": "",
                 "first": first_id_or_0, "done": threading.Event()}
        self._flood = flood

        def run() -> None:
            start = time.monotonic()
            made = 0
            try:
                while self._conn is conn and time.monotonic() - start < seconds:
                    due = int((time.monotonic() - start) * rate) + 1
                    frames = [encrypt_frame(request(i), key) for i in range(made, due)]
                    data = b"".join(frames)
                    with self._send_lock:
                        at = self._handed.get(conn, 0)
                        ends, end = [], at
                        for f in frames:
                            end += len(f)
                            ends.append(end)
                        done = 0
                        try:
                            while done < len(data):
                                done += conn.send(data[done:])
                        finally:
                            self._handed[conn] = at + done
                            taken = [e for e in ends if e <= at + done]
                            flood["ends"] += taken
                            flood["sent"] += len(taken)
                    made = due
                    time.sleep(0.005)
            except OSError as e:
                flood["error"] = f"{type(e).__name__}"
            finally:
                acked = _bytes_acked(conn)
                flood["acked"] = sum(1 for e in flood["ends"] if e <= acked)
                flood["acked_ids"] = {first_id_or_0 + i for i in range(flood["acked"])}
                flood["done"].set()

        threading.Thread(target=run, daemon=True).start()

    def wait_flood(self, timeout: float) -> dict:
        if self._flood is None or not self._flood["done"].wait(timeout):
            raise PeerTimeout(f"no flood ended within {timeout} s")
        return self._flood

    def flood_answered(self, pattern: Pattern, timeout: float) -> dict:
        """Waits until every acknowledged request of the last flood has a message whose key
        (group 1 of the pattern) is its id, or the timeout passed."""
        flood = self.wait_flood(timeout)
        rx = re.compile(pattern, re.DOTALL)
        first, sent, acked = flood["first"], flood["sent"], flood["acked_ids"]
        deadline = time.monotonic() + timeout
        counts: dict = {}
        seen = 0
        with self._cond:
            while True:
                for m in self._messages[seen:]:
                    found = rx.search(m.data.decode("latin-1"))
                    if found and found.group(1).isdigit():
                        rid = int(found.group(1))
                        if first <= rid < first + sent:
                            counts[rid] = counts.get(rid, 0) + 1
                seen = len(self._messages)
                missing = sorted(acked - set(counts))
                left = deadline - time.monotonic()
                if not missing or left <= 0:
                    out = {"acked": len(acked), "missing": len(missing),
                           "twice": sum(1 for n in counts.values() if n > 1),
                           "unacked": len(set(counts) - acked)}
                    if missing:
                        out["first"] = missing[0]
                    return out
                self._cond.wait(min(left, 0.5))

    def send_action(self, n1: int, n2: int, n3: int, label: Bytesish, flag: bool,
                    name: Bytesish, params: Iterable[Bytesish] = ()) -> None:
        self.send_text(action_request(n1, n2, n3, label, flag, name, params))

    def send_service(self, request_id: int, number: int, word: Bytesish,
                     params: Iterable[Bytesish] = ()) -> None:
        self.send_text(service_request(request_id, number, word, params))

    def send_upgrade(self, file_bytes: bytes, cuts: Sequence[int] = (),
                     digest: Optional[bytes] = None, pause: float = 0.2) -> None:
        """The raw file, then its MD5 digest (or `digest`) encrypted under the session key.
        Without cuts in one go; otherwise the stream is written in pieces that end at the
        given offsets (negative ones count from the end), with a pause between writes."""
        trailer = encrypt_blob(hashlib.md5(file_bytes).digest() if digest is None else digest,
                               self.session_key)
        self._send_pieces(file_bytes + trailer, cuts, pause)

    def _send_pieces(self, stream: bytes, cuts: Sequence[int] = (), pause: float = 0.2) -> None:
        """The bytes in one write, or in writes that end at the cuts (negative ones count
        from the end), with a pause between them."""
        ends = sorted({c if c >= 0 else len(stream) + c for c in cuts} | {len(stream)})
        start = 0
        for end in ends:
            if end <= start:
                continue
            if start:
                time.sleep(pause)
            self.send_raw(stream[start:end])
            start = end

    # -- receiving

    @property
    def messages(self) -> list:
        with self._cond:
            return list(self._messages)

    def expect_where(self, predicate: Callable[[Message], bool], timeout: float = 5.0,
                     what: str = "a matching message") -> Message:
        """The first message not returned before that satisfies the predicate."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i, m in enumerate(self._messages):
                    if i not in self._consumed and predicate(m):
                        self._consumed.add(i)
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    seen = [m.data[:60] for m in self._messages]
                    raise PeerTimeout(f"no {what} within {timeout} s; received {seen}; "
                                      f"errors {self.errors}")
                self._cond.wait(left)

    def take_new(self) -> list:
        """Every message not returned before, in order; they count as returned now."""
        with self._cond:
            out = [m for i, m in enumerate(self._messages) if i not in self._consumed]
            self._consumed.update(range(len(self._messages)))
            return out

    def find(self, pattern: Optional[Pattern] = None, timeout: float = 5.0) -> tuple:
        """As expect, with the message's position among all received messages."""
        m = self.expect(pattern, timeout)
        with self._cond:
            return next(i for i, x in enumerate(self._messages) if x is m), m

    def expect(self, pattern: Optional[Pattern] = None, timeout: float = 5.0) -> Message:
        return self.expect_where(_matcher(pattern), timeout, f"message matching {pattern!r}")

    def expect_nothing(self, pattern: Optional[Pattern] = None, seconds: float = 1.0) -> None:
        try:
            m = self.expect(pattern, seconds)
        except PeerTimeout:
            return
        raise ProtocolError(f"unexpected message {m.data[:80]!r}")

    def expect_test_result(self, request_id: int, timeout: float = 10.0) -> TestResult:
        m = self.expect_where(lambda m: _is_result_for(m, request_id), timeout,
                              f"test result {request_id}")
        return parse_test_result(m.data)

    def expect_test_results(self, first_id: int, count: int, timeout: float = 10.0) -> dict:
        """Waits until each id of first_id to first_id + count - 1 has a test result not
        returned before; returns {id: [reply, ...]} (more than one reply is the agent's
        fault). The messages are read once each, so a flood costs no quadratic scan."""
        deadline = time.monotonic() + timeout
        got: dict = {}
        seen = 0
        with self._cond:
            while True:
                while seen < len(self._messages):
                    m = self._messages[seen]
                    if seen not in self._consumed and m.data.startswith(b"jovcTestResults\n"):
                        r = parse_test_result(m.data)
                        if first_id <= r.request_id < first_id + count:
                            got.setdefault(r.request_id, []).append(r.reply)
                            self._consumed.add(seen)
                    seen += 1
                if len(got) == count:
                    return got
                left = deadline - time.monotonic()
                if left <= 0:
                    raise PeerTimeout(f"{len(got)} of {count} test results within {timeout} s; "
                                      f"errors {self.errors}")
                self._cond.wait(left)

    def expect_action_result(self, timeout: float = 10.0) -> ActionResult:
        return parse_action_result(self.expect(r"^jovcActionRes\n", timeout).data)

    def expect_service_reply(self, request_id: int, timeout: float = 10.0) -> ServiceReply:
        m = self.expect(rf"^GUISReply\n{request_id}\n", timeout)
        return parse_service_reply(m.data)

    def wait_closed(self, timeout: float = 5.0) -> bool:
        """True once the agent has closed the current connection."""
        return self._closed.wait(timeout)

    def _drop_old(self) -> None:
        """Stops reading the current connection and throws away what it holds: the rest of
        the reader's buffer and what the kernel has taken for it. Only a reader that has
        stopped (rate 0) can be stopped this way; one that still reads is closed at once."""
        conn, reader, number = self._conn, self._reader, self._connections
        self._conn, self._reader = None, None
        if reader is not None:
            reader.join(timeout=2)
            if reader.is_alive():
                conn.shutdown(socket.SHUT_RDWR)
                reader.join(timeout=5)
        rest = bytearray(self._bufs.pop(number, b""))
        # Only what the kernel holds now: reading on would take what is still coming.
        want = _unread(conn)
        conn.setblocking(False)
        while want > 0:
            try:
                chunk = conn.recv(want)
            except OSError:
                # A reset is reported before the bytes that came ahead of it.
                if _unread(conn) == 0:
                    break
                continue
            if not chunk:
                break
            rest += chunk
            want -= len(chunk)
        conn.close()
        while len(rest) >= 4 and len(rest) >= 4 + struct.unpack_from("<I", rest)[0]:
            n = struct.unpack_from("<I", rest)[0]
            try:
                self.discarded.append(decrypt_blob(bytes(rest[4:4 + n]), self.session_key))
            except ProtocolError:
                pass
            del rest[:4 + n]

    def wait_drained(self, timeout: float) -> bool:
        """True once the current connection holds no byte the peer has not read."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            conn = self._conn
            if conn is not None and _unread(conn) == 0:
                return True
            time.sleep(0.05)
        return False

    def wait_queued(self, least: int, timeout: float) -> bool:
        """True once the current connection holds at least `least` unread bytes."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            conn = self._conn
            if conn is not None and _unread(conn) >= least:
                return True
            time.sleep(0.02)
        return False

    def wait_partial(self, least: int, timeout: float) -> bool:
        """True once the reader holds at least `least` bytes of an unfinished message."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self._bufs.get(self._connections, b"")) >= least:
                return True
            time.sleep(0.02)
        return False

    def wait_acked(self, timeout: float) -> bool:
        """True once the agent's TCP has acknowledged everything sent on the connection."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            conn = self._conn
            if conn is not None and _unacked(conn) == 0:
                return True
            time.sleep(0.02)
        return False

    def tally(self, pattern: Pattern, count: int, timeout: float) -> dict:
        """Waits until `count` distinct keys (group 1 of the pattern over a message's bytes
        as latin-1) were received or thrown away, or the timeout passed. Returns keys
        (distinct, received or thrown away), twice (keys received more than once),
        conn<N> (messages per connection), discarded (whole messages thrown away) and again
        (keys thrown away and received as well)."""
        rx = re.compile(pattern, re.DOTALL)

        def key(data: bytes):
            m = rx.search(data.decode("latin-1"))
            return m.group(1) if m else None

        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                received: dict = {}
                per_conn: dict = {}
                for m in self._messages:
                    k = key(m.data)
                    if k is not None:
                        received[k] = received.get(k, 0) + 1
                        per_conn[m.connection] = per_conn.get(m.connection, 0) + 1
                thrown = {k for k in (key(d) for d in self.discarded) if k is not None}
                keys = set(received) | thrown
                left = deadline - time.monotonic()
                if len(keys) >= count or left <= 0:
                    out = {"keys": len(keys),
                           "twice": sum(1 for n in received.values() if n > 1),
                           "discarded": len(thrown),
                           "again": len(thrown & set(received))}
                    for c, n in sorted(per_conn.items()):
                        out[f"conn{c}"] = n
                    return out
                self._cond.wait(min(left, 0.5))

    # -- internals

    def _note(self, text: str) -> None:
        if self.log:
            self.log(f"[{self.role}] {text}")

    def _recv_exact(self, n: int, deadline: float) -> bytes:
        out = bytearray()
        while len(out) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise PeerTimeout(f"{len(out)} of {n} bytes arrived in time")
            self._conn.settimeout(left)
            try:
                chunk = self._conn.recv(n - len(out))
            except socket.timeout:
                continue
            if not chunk:
                raise ProtocolError(f"connection closed after {len(out)} of {n} bytes")
            out += chunk
        return bytes(out)

    def _read_loop(self, conn: socket.socket, number: int) -> None:
        conn.settimeout(None)
        buf = bytearray()
        self._bufs[number] = buf
        due = time.monotonic()
        try:
            while True:
                # A slow server: small reads, each followed by the pause its size costs at the
                # rate, which the test may change meanwhile (0 stops reading). Idle time earns
                # no credit, so a burst after a pause is read no faster. An old connection
                # being drained is read as fast as it comes.
                rate = None if conn in self._draining else self.read_rate
                if rate == 0:
                    if self._conn is not conn:
                        break
                    time.sleep(0.05)
                    continue
                step = max(1, min(65536, int(rate / 20))) if rate else 65536
                chunk = conn.recv(step)
                if rate and chunk:
                    due = max(due, time.monotonic()) + len(chunk) / rate
                    time.sleep(max(0.0, due - time.monotonic()))
                if not chunk:
                    # A connection this side replaced or closed may stop anywhere.
                    if buf and self._conn is conn:
                        self._error(f"connection closed inside a frame ({len(buf)} bytes)")
                    break
                buf += chunk
                while len(buf) >= 4:
                    length = struct.unpack_from("<I", buf)[0]
                    if length == 0 or length > MAX_FRAME:
                        self._error(f"frame length {length}")
                        return
                    if len(buf) < 4 + length:
                        break
                    body = bytes(buf[4:4 + length])
                    del buf[:4 + length]  # in place: a dropped connection's rest is read from it
                    try:
                        data = decrypt_blob(body, self.session_key)
                    except ProtocolError as e:
                        self._error(f"undecryptable frame of {length} bytes: {e}")
                        continue
                    self._note(f"<- {data[:80]!r}")
                    if not data.endswith(b"\n\r"):
                        self._error(f"message does not end with \\n\\r: {data[:60]!r}")
                    with self._cond:
                        self._messages.append(Message(data, time.time(), number))
                        self._cond.notify_all()
        except OSError:
            pass
        finally:
            self._closed.set()
            with self._cond:
                self._cond.notify_all()

    def _error(self, text: str) -> None:
        self._note("error: " + text)
        with self._cond:
            self.errors.append(text)
            self._cond.notify_all()


# ---------------------------------------------------------------- line protocol


def escape(data: bytes) -> str:
    out = []
    for c in data:
        if c == 0x5C:
            out.append("\\\\")
        elif c == 0x0A:
            out.append("\\n")
        elif c == 0x0D:
            out.append("\\r")
        elif c == 0x09:
            out.append("\\t")
        elif 0x20 <= c <= 0x7E:
            out.append(chr(c))
        else:
            out.append(f"\\x{c:02x}")
    return "".join(out)


def unescape(text: str) -> bytes:
    out = bytearray()
    i = 0
    simple = {"n": b"\n", "r": b"\r", "t": b"\t", "\\": b"\\", "0": b"\0"}
    while i < len(text):
        ch = text[i]
        if ch == "\\" and i + 1 < len(text):
            nxt = text[i + 1]
            if nxt in simple:
                out += simple[nxt]
                i += 2
                continue
            if nxt == "x" and re.fullmatch(r"[0-9a-fA-F]{2}", text[i + 2:i + 4]):
                out.append(int(text[i + 2:i + 4], 16))
                i += 4
                continue
            raise ValueError(f"bad escape \\{nxt}")
        out += ch.encode("utf-8")
        i += 1
    return bytes(out)


def _hex_arg(text: str) -> bytes:
    return b"" if text == "-" else bytes.fromhex(text)


def _hex_out(data: bytes) -> str:
    return data.hex().upper() if data else "-"


def _lines_arg(args: Sequence[str], index: int) -> list:
    if len(args) <= index:
        return []
    return unescape(args[index]).split(b"\n")


class CommandLoop:
    """Runs the line commands of the module docstring; peer is None for the offline tool."""

    def __init__(self, peer: Optional[LinkPeer]):
        self.peer = peer

    def run_line(self, line: str) -> Optional[str]:
        line = line.rstrip("\r\n")
        if not line.strip() or line.lstrip().startswith("#"):
            return None
        word, _, rest = line.partition(" ")
        try:
            return self._dispatch(word, rest)
        except (AssertionError, ValueError, OSError, KeyError, IndexError) as e:
            return "ERR " + escape(str(e).encode("utf-8"))

    def _need_peer(self) -> LinkPeer:
        if self.peer is None:
            raise ValueError("not available in tool mode")
        return self.peer

    def _dispatch(self, word: str, rest: str) -> str:
        def args(n: int) -> list:
            """Splits off n-1 arguments; the last takes the rest of the line."""
            return rest.split(" ", n - 1) if rest else []

        if word == "key":
            return "OK " + key_from_text(_hex_arg(rest)).hex().upper()
        if word == "encrypt":
            k, p = args(2)
            return "OK " + _hex_out(encrypt_blob(_hex_arg(p), bytes.fromhex(k)))
        if word == "decrypt":
            k, b = args(2)
            return "OK " + _hex_out(decrypt_blob(_hex_arg(b), bytes.fromhex(k)))
        if word == "parse-login":
            pw, fr = args(2)
            info = parse_login_frame(_hex_arg(fr), _hex_arg(pw))
            return (f"OK name={_hex_out(info.name)} salt={_hex_out(info.salt)} "
                    f"key={_hex_out(info.key)} init={_hex_out(info.init_text)}")
        if word == "build-login":
            a = args(4)
            key = _hex_arg(a[3]) if len(a) > 3 else None
            fr, key = build_login_frame(_hex_arg(a[0]), _hex_arg(a[1]), _hex_arg(a[2]), key)
            return f"OK key={_hex_out(key)} frame={_hex_out(fr)}"

        if word == "quit":
            return "OK"
        peer = self._need_peer()
        if word in ("login", "login-in-pieces"):
            cuts = []
            if word == "login-in-pieces":
                first, _, rest = rest.partition(" ")
                cuts = [int(c) for c in first.split(",")]
            a = args(2)
            timeout = float(a[0]) if a else 10.0
            reply = unescape(a[1]) if len(a) > 1 and a[1] != "-" else None
            info = peer.accept_login(reply, timeout, cuts=cuts)
            return (f"OK name={escape(info.name)} key={info.key.hex().upper()} "
                    f"salt={len(info.salt)} init={escape(info.init_text)}")
        if word == "send":
            peer.send_text(unescape(rest))
            return "OK"
        if word == "message":
            a = args(2)
            peer.send_message(unescape(a[0]), _lines_arg(a, 1))
            return "OK"
        if word == "test":
            a = args(4)
            peer.send_test(int(a[0]), unescape(a[2]), _lines_arg(a, 3), int(a[1]))
            return "OK"
        if word == "services":
            a = args(4)
            peer.send_services(int(a[0]), int(a[1]), unescape(a[2]), _lines_arg(a, 3))
            return "OK"
        if word == "old":
            if rest not in ("close", "drain", "drop"):
                raise ValueError("old takes close, drain or drop")
            peer.old_mode = rest
            return "OK"
        if word == "drained":
            return "OK" if peer.wait_drained(float(rest or 5)) else "ERR unread bytes remain"
        if word == "queued":
            least, t = args(2)
            return "OK" if peer.wait_queued(int(least), float(t)) else "ERR fewer bytes queued"
        if word == "partial":
            least, t = args(2)
            return "OK" if peer.wait_partial(int(least), float(t)) else "ERR no such message"
        if word == "acked":
            return "OK" if peer.wait_acked(float(rest or 5)) else "ERR unacknowledged bytes remain"
        if word == "flood":
            a = args(4)
            peer.start_flood(None if a[0] == "-" else int(a[0]), float(a[1]), unescape(a[2]),
                             _lines_arg(a, 3))
            return "OK"
        if word == "flooded":
            flood = peer.wait_flood(float(rest or 5))
            return f"OK sent={flood['sent']} acked={flood['acked']}"
        if word == "answered":
            t, pattern = args(2)
            got = peer.flood_answered(pattern, float(t))
            return "OK " + " ".join(f"{k}={v}" for k, v in got.items())
        if word == "tally":
            t, count, pattern = args(3)
            got = peer.tally(pattern, int(count), float(t))
            return "OK " + " ".join(f"{k}={v}" for k, v in got.items())
        if word == "tests":
            a = args(5)
            peer.send_tests(int(a[0]), int(a[1]), unescape(a[3]), _lines_arg(a, 4), int(a[2]))
            return "OK"
        if word == "action":
            a = args(7)
            peer.send_action(int(a[0]), int(a[1]), int(a[2]), unescape(a[4]), a[3] == "1",
                             unescape(a[5]), _lines_arg(a, 6))
            return "OK"
        if word == "service":
            a = args(4)
            peer.send_service(int(a[0]), int(a[1]), unescape(a[2]), _lines_arg(a, 3))
            return "OK"
        if word == "raw":
            peer.send_raw(_hex_arg(rest))
            return "OK"
        if word == "frame":
            peer.send_frame_body(_hex_arg(rest))
            return "OK"
        if word == "upgrade":
            a = args(3)
            cuts = [int(c) for c in a[1].split(",")] if len(a) > 1 and a[1] != "-" else []
            digest = _hex_arg(a[2]) if len(a) > 2 else None
            with open(a[0], "rb") as f:
                peer.send_upgrade(f.read(), cuts, digest)
            return "OK"
        if word == "expect":
            t, pattern = args(2)
            return "OK " + escape(peer.expect(pattern, float(t)).data)
        if word == "result":
            rid, t = args(2)
            return "OK " + escape(peer.expect_test_result(int(rid), float(t)).reply)
        if word == "results":
            first, count, t = args(3)
            got = peer.expect_test_results(int(first), int(count), float(t))
            twice = [i for i, replies in got.items() if len(replies) > 1]
            if twice:
                return f"ERR {len(twice)} ids got more than one result, first {min(twice)}"
            tally: dict = {}
            for replies in got.values():
                tally[replies[0]] = tally.get(replies[0], 0) + 1
            ranked = sorted(tally.items(), key=lambda kv: (-kv[1], kv[0]))
            return "OK " + "\t".join(f"{n} {escape(reply)}" for reply, n in ranked)
        if word == "match":
            t, pattern = args(2)
            position, m = peer.find(pattern, float(t))
            return f"OK {position} {len(m.data)} {m.connection}"
        if word == "rate":
            peer.read_rate = None if rest == "-" else float(rest)
            return "OK"
        if word == "nothing":
            t, pattern = args(2)
            peer.expect_nothing(pattern, float(t))
            return "OK"
        if word == "count":
            return f"OK {len(peer.messages)}"
        if word == "errors":
            return "OK" if not peer.errors else "ERR " + escape("; ".join(peer.errors).encode())
        if word == "closed":
            return "OK" if peer.wait_closed(float(rest or 5)) else "ERR still connected"
        if word == "close":
            peer.close_connection()
            return "OK"
        if word == "sleep":
            time.sleep(min(float(rest), 600.0))
            return "OK"
        raise ValueError(f"unknown command {word}")


def _run_commands(loop: CommandLoop, source, stop_on_error: bool) -> int:
    for line in source:
        out = loop.run_line(line)
        if out is None:
            continue
        print(out, flush=True)
        if line.split(" ", 1)[0].strip() == "quit":
            return 0
        if stop_on_error and out.startswith("ERR"):
            return 1
    return 0


def _shown(data: bytes, width: int = 100) -> str:
    """One value line for people: printable, and cut when it is long."""
    text = escape(data)
    return text if len(text) <= width else text[:width] + f" ... ({len(data)} bytes)"


def describe(data: bytes) -> list:
    """A request or reply as people read it: a head line (kind, id, name) and its lines,
    without the binary headers of the frames."""
    body = data[:-2] if data.endswith(b"\n\r") else data
    lines = body.split(b"\n")
    word = lines[0]
    try:
        if word == b"TESTWrap1" and len(lines) > 1 and len(lines[1]) >= 9:
            request_id, _, value = struct.unpack_from("<iBi", lines[1])
            head = f"test #{request_id} {_shown(lines[1][9:])}"
            return [head] + [f"  {_shown(x)}" for x in lines[2:]]
        if word == b"jovcTestResults":
            r = parse_test_result(data)
            return [f"result of test #{r.request_id}"] + [
                f"  {_shown(x)}" for x in r.reply.split(b"\n")]
        if word == b"guisrequest" and len(lines) >= 4:
            return [f"service request #{lines[1].decode()} {_shown(lines[3])}"] + [
                f"  {_shown(x)}" for x in lines[4:]]
        if word == b"GUISReply":
            r = parse_service_reply(data)
            return [f"reply to service request #{r.request_id}"] + [
                f"  {_shown(x)}" for x in r.reply.split(b"\n")]
        if word == b"ACTWrap1" and len(lines) >= 7:
            return [f"action {_shown(lines[6])} ({_shown(lines[4])})"] + [
                f"  {_shown(x)}" for x in lines[7:]]
        if word == b"jovcActionRes":
            r = parse_action_result(data)
            return [f"result of action {_shown(r.label)}"] + [
                f"  {_shown(x)}" for x in r.reply.split(b"\n")]
        if word.startswith(b"jovIdle"):
            return [f"keep-alive {_shown(word)}"]
    except (ProtocolError, ValueError, struct.error):
        pass
    if word[:3].isdigit():
        return ["reply"] + [f"  {_shown(x)}" for x in lines]
    return [f"message {_shown(word)}"] + [f"  {_shown(x)}" for x in lines[1:]]


def _demo(peer: LinkPeer, duration: Optional[float], reply_wait: float) -> int:
    def show(arrow: str, data: bytes) -> None:
        for i, line in enumerate(describe(data)):
            print(f"{arrow if i == 0 else '  '} {line}", flush=True)

    print(f"waiting for the agent on {peer.host}:{peer.port} ({peer.role})", flush=True)
    info = peer.accept_login(timeout=duration or 3600.0)
    print(f"login of agent {info.name.decode('utf-8', 'replace')}; its start-up values:",
          flush=True)
    for line in info.init_text.rstrip(b"\r").rstrip(b"\n").split(b"\n"):
        print(f"   {_shown(line)}", flush=True)
    steps = [
        (message("GetInfo"), lambda: peer.expect(r"^200\nAgentName", reply_wait)),
        (service_request(1, 0, "GetInfo"), lambda: peer.expect(r"^GUISReply\n1\n", reply_wait)),
        (test_request(2, "TEST-UNC", ["/"]), lambda: peer.expect_where(
            lambda m: _is_result_for(m, 2), reply_wait)),
        (test_request(3, "TEST-Process", ["localhost", "jov_vevazo"]), lambda: peer.expect_where(
            lambda m: _is_result_for(m, 3), reply_wait)),
    ]
    started = time.monotonic()
    answered = 0
    for request, wait in steps:
        print(flush=True)
        show("->", request)
        peer.send_text(request)
        try:
            show("<-", wait().data)
            answered += 1
        except PeerTimeout:
            print(f"<- no reply within {reply_wait} s", flush=True)
    print(flush=True)
    print(f"demo: {answered} of {len(steps)} requests answered in "
          f"{time.monotonic() - started:.1f} s; the agent stays connected and sends keep-alives "
          f"when idle. Press Ctrl-C to stop the agent and the peer.", flush=True)
    end = None if duration is None else time.monotonic() + duration
    while end is None or time.monotonic() < end:
        for m in peer.take_new():
            show("<-", m.data)
        if peer.wait_closed(0.2):
            for m in peer.take_new():
                show("<-", m.data)
            print("agent closed the link", flush=True)
            break
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv[:1] == ["tool"]:
        return _run_commands(CommandLoop(None), sys.stdin, False)
    ap = argparse.ArgumentParser(description="Link-protocol test peer (see the docstring).")
    ap.add_argument("--role", choices=("server", "console"), default="server")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--password", default=os.environ.get("JOV_PEER_PASSWORD"),
                    help="link password (default: $JOV_PEER_PASSWORD)")
    ap.add_argument("--name", default=None, help="the agent name the login must carry")
    ap.add_argument("--script", default="-")
    ap.add_argument("--demo", action="store_true")
    ap.add_argument("--duration", type=float, default=None,
                    help="demo: seconds to keep printing messages")
    ap.add_argument("--reply-wait", type=float, default=15.0,
                    help="demo: seconds to wait for each reply")
    ap.add_argument("--read-rate", type=float, default=None,
                    help="read at most this many bytes per second after the login")
    ap.add_argument("--verbose", action="store_true", help="log traffic on stderr")
    opts = ap.parse_args(argv)
    if opts.password is None:
        ap.error("--password or JOV_PEER_PASSWORD is required")

    log = (lambda s: print(s, file=sys.stderr, flush=True)) if opts.verbose else None
    with LinkPeer(opts.password, opts.role, opts.host, opts.port, log, opts.name,
                  opts.read_rate) as peer:
        print(peer.port, flush=True)
        try:
            if opts.demo:
                return _demo(peer, opts.duration, opts.reply_wait)
            if opts.script == "-":
                return _run_commands(CommandLoop(peer), sys.stdin, False)
            with open(opts.script, encoding="utf-8") as f:
                return _run_commands(CommandLoop(peer), f, True)
        except KeyboardInterrupt:
            return 0


if __name__ == "__main__":
    sys.exit(main())
