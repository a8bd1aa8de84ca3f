#!/usr/bin/python3
"""Self-test of the link-protocol peer: its codecs against known answers and the wire
layout, its login checks against malformed frames, and its socket and command-line
interfaces against a scripted agent on loopback."""

import hashlib
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import linkpeer as lp  # noqa: E402

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "linkpeer.py")
PASSWORD = b"S3cret-P@ssw0rd"


def init_text(word=b"jovcInit", info=b"200\nAgentName = agent\nPort = 5056\n"):
    """A well-formed init text around the given agent information."""
    return (word + b"\nLastUpdateTime = 30121899000000\n" + info +
            b"jovmarlpver = 258\njovinsuid = 0012AB3F\njovnetLANsTM = 0000000000000000\n"
            b"jovnetSNMPsTM = 000000000000F03F\n\r")


class FakeAgent:
    """The agent's side of a link, scripted by the test."""

    def __init__(self, port, name=b"agent-0001", password=PASSWORD, init=None, key=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        frame, self.key = lp.build_login_frame(name, password, init or init_text(), key)
        self.session = lp.key_from_text(self.key)
        self.sock.sendall(frame)

    def recv_exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out

    def read(self):
        length = struct.unpack("<I", self.recv_exact(4))[0]
        return lp.decrypt_blob(self.recv_exact(length), self.session)

    def send(self, text):
        self.sock.sendall(lp.encrypt_frame(text, self.session))

    def close(self):
        self.sock.close()


def test_result(request_id, reply):
    return (b"jovcTestResults\n" + struct.pack("<iii", 1, len(reply), request_id) + reply +
            b"\n\r")


class Codecs(unittest.TestCase):
    def test_worked_example_layout(self):
        # 10-byte name, 35-byte salt, 100-byte init text: 300 bytes holding 296 and 279.
        init = b"jovcInit\n" + b"i" * 89 + b"\n\r"
        self.assertEqual(len(init), 100)
        frame, key = lp.build_login_frame(b"agent-0001", PASSWORD, init, salt=os.urandom(35))
        self.assertEqual(len(frame), 300)
        self.assertEqual(struct.unpack_from("<I", frame, 0)[0], 296)
        self.assertEqual(frame[4], 4)
        self.assertEqual(struct.unpack_from("<H", frame, 5)[0], 10)
        self.assertEqual(struct.unpack_from("<I", frame, 17)[0], 279)
        self.assertEqual(frame[21:23], bytes([5, 19]))
        self.assertEqual(struct.unpack_from("<H", frame, 23)[0], 56)
        self.assertEqual(struct.unpack_from("<H", frame, 81)[0], 35)
        self.assertEqual(struct.unpack_from("<H", frame, 118)[0], 48)
        self.assertEqual(struct.unpack_from("<I", frame, 168)[0], 128)
        info = lp.parse_login_frame(frame, PASSWORD)  # the layout only, not the init lines
        self.assertEqual((info.name, info.key, info.init_text), (b"agent-0001", key, init))

    def test_known_answers(self):
        self.assertEqual(lp.key_from_text(PASSWORD).hex().upper(),
                         "A77443A6E17FD495EF4D1A8F4629643FFBC4D5DB1A57204C09D3F8E321F90A05")
        self.assertEqual(lp.key_from_text(b"a" * 256), hashlib.sha256(b"a" * 256).digest())
        # AES-256 CFB128 vector of NIST SP 800-38A, F.3.17, with a full padding block.
        key = bytes.fromhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4")
        iv = bytes(range(16))
        plain = bytes.fromhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51")
        blob = lp.encrypt_blob(plain, key, iv)
        self.assertEqual(len(blob), 16 + 32 + 16)
        self.assertEqual(blob[16:48].hex(), "dc7e84bfda79164b7ecd8486985d3860"
                                            "39ffed143b28b1c832113c6331e5407b")
        self.assertEqual(lp.decrypt_blob(blob, key), plain)
        self.assertEqual(len(lp.encrypt_blob(b"x" * 15, key)), 32)
        self.assertEqual(lp.encrypt_blob(b"", key), b"")

    def test_decrypt_is_strict(self):
        key = lp.key_from_text(b"k")
        good = lp.encrypt_blob(b"y" * 14, key)  # padding 02 02

        def flip(blob, pos, bits):
            b = bytearray(blob)
            b[pos] ^= bits
            return bytes(b)

        for name, blob in [("16 bytes", good[:16]), ("20 bytes", good + b"abcd"),
                           ("pad 0", flip(good, 31, 0x02)), ("pad 17", flip(good, 31, 0x13)),
                           ("uneven pad", flip(good, 30, 0x01))]:
            with self.subTest(name), self.assertRaises(lp.ProtocolError):
                lp.decrypt_blob(blob, key)

    def test_salt_rule_and_requests(self):
        for _ in range(64):
            frame, _ = lp.build_login_frame(b"n", b"p" * 90, b"jovcInit\n\r")
            self.assertNotEqual(len(lp.parse_login_frame(frame, b"p" * 90).salt), 38)
        self.assertEqual(lp.test_request(7, "TEST-UNC", ["/"], value=300),
                         b"TESTWrap1\n\x07\x00\x00\x00\x00\x2c\x01\x00\x00TEST-UNC\n/\n\r")
        self.assertEqual(lp.action_request(1, 2, 3, "lbl", True, "ACT-Syslog", ["a"]),
                         b"ACTWrap1\n1\n2\n3\nlbl\n1\nACT-Syslog\na\n\r")
        self.assertEqual(lp.service_request(5, 0, "GetInfo"), b"guisrequest\n5\n0\nGetInfo\n\r")
        self.assertEqual(lp.parse_test_result(test_result(9, b"200\nok")).reply, b"200\nok")
        with self.assertRaises(lp.ProtocolError):
            lp.parse_test_result(test_result(9, b"200\nok")[:-1])
        r = lp.parse_action_result(b"jovcActionRes\n1\n4\n5\n6\nlbl\n501\nAction x\n\r")
        self.assertEqual((r.flag, r.n1, r.n3, r.label, r.reply),
                         (True, 4, 6, b"lbl", b"501\nAction x"))
        s = lp.parse_service_reply(b"GUISReply\n5\n0\n500\nnot implemented\n\r")
        self.assertEqual((s.request_id, s.reply), (5, b"500\nnot implemented"))

    def test_escapes_round_trip(self):
        data = bytes(range(256)) + " \\n".encode()
        self.assertEqual(lp.unescape(lp.escape(data)), data)
        self.assertNotIn("\n", lp.escape(data))
        self.assertEqual(lp.unescape("a\\x20b\\n"), b"a b\n")


class LoginChecks(unittest.TestCase):
    """Every field the peer checks refuses a frame that breaks it, naming the field."""

    INIT = b"jovcInit\nLastUpdateTime = 00000000000000\n\r"

    def frame(self, **overrides):
        return lp.build_login_frame(b"agent", PASSWORD, overrides.pop("init", self.INIT),
                                    **overrides)[0]

    def test_refusals_name_the_field(self):
        good = self.frame()
        salt31 = os.urandom(31)
        cases = [
            ("total length", good[:-1]),
            ("total length", good + b"\0"),
            ("marker", good[:4] + b"\x05" + good[5:]),
            ("kind", self.frame(kind=4)),
            ("version", self.frame(version=18)),
            ("digest length", self.frame(digest=os.urandom(55))),
            ("digest", self.frame(digest=os.urandom(56))),
            ("salt length", self.frame(salt=os.urandom(30))),
            ("salt length", self.frame(salt=os.urandom(40))),
            ("key field length", self.frame(key_field=os.urandom(32))),
            ("key field", self.frame(key_field=lp.encrypt_blob(b"k" * 31,
                                                                 lp.key_from_text(PASSWORD)))),
            ("init text", self.frame(init=b"jovcInit\nno end")),
        ]
        for field, frame in cases:
            with self.subTest(field), self.assertRaises(lp.LoginError) as cm:
                lp.parse_login_frame(frame, PASSWORD)
            self.assertEqual(cm.exception.field, field)
        with self.assertRaises(lp.LoginError) as cm:
            lp.parse_login_frame(good, b"wrong password")
        self.assertEqual(cm.exception.field, "digest")
        # A 97-byte password with a 31-byte salt totals 128: never sent by a sound agent.
        frame, _ = lp.build_login_frame(b"a", b"p" * 97, self.INIT, salt=salt31)
        with self.assertRaises(lp.LoginError) as cm:
            lp.parse_login_frame(frame, b"p" * 97)
        self.assertEqual(cm.exception.field, "salt length")
        with self.assertRaises(lp.LoginError) as cm:
            lp.parse_login_frame(good, PASSWORD, b"jovcManInit")
        self.assertEqual(cm.exception.field, "init text")

    def test_init_lines_are_checked_on_a_live_login(self):
        good = init_text()
        info = lp.parse_login_frame(self.frame(init=good), PASSWORD, b"jovcInit")
        self.assertEqual((info.init_values["jovmarlpver"], info.init_values["Port"]),
                         ("258", "5056"))
        broken = [
            ("no agent information", init_text(info=b"")),
            ("reply code", init_text(info=b"201\nAgentName = a\n")),
            ("short stamp", good.replace(b"= 30121899000000", b"= 3012189900000")),
            ("info line", init_text(info=b"200\nAgentName = a\nPort=1\n")),
            ("version", good.replace(b"= 258", b"= 257")),
            ("instance id", good.replace(b"0012AB3F", b"0012ab3f")),
            ("stamp hex", good.replace(b"000000000000F03F", b"F03F")),
            ("order", good.replace(b"jovmarlpver = 258\njovinsuid = 0012AB3F",
                                   b"jovinsuid = 0012AB3F\njovmarlpver = 258")),
        ]
        for name, init in broken:
            with self.subTest(name), self.assertRaises(lp.LoginError) as cm:
                lp.parse_login_frame(self.frame(init=init), PASSWORD, b"jovcInit")
            self.assertEqual(cm.exception.field, "init text")


class Sessions(unittest.TestCase):
    def test_server_session_end_to_end(self):
        with lp.LinkPeer(PASSWORD, "server", agent_name=b"agent-0001") as peer:
            agent = FakeAgent(peer.port)
            info = peer.accept_login(timeout=10)
            self.assertEqual(info.key, agent.key)
            self.assertEqual(info.init_values["jovinsuid"], "0012AB3F")
            first = agent.read()
            self.assertRegex(first, rb"^jovIdle\n\d{14}\n\r$")

            peer.send_test(7, "TEST-UNC", ["/"], value=300)
            self.assertEqual(agent.read(),
                             b"TESTWrap1\n\x07\x00\x00\x00\x00\x2c\x01\x00\x00TEST-UNC\n/\n\r")
            agent.send(b"jovIdle2\n\r")
            agent.send(test_result(8, b"200\nother"))
            agent.send(test_result(7, b"200\n42"))
            self.assertEqual(peer.expect_test_result(7, 5).reply, b"200\n42")
            self.assertEqual(peer.expect(r"^jovIdle2", 5).command, "jovIdle2")
            self.assertEqual([m.command for m in peer.take_new()], ["jovcTestResults"])
            peer.expect_nothing(r"^jovcTestResults", 0.2)

            # A frame under the wrong key is recorded as an error; the link goes on.
            agent.sock.sendall(lp.encrypt_frame(b"GUISReply\n1\n0\n200\n\r",
                                                lp.key_from_text(b"other")))
            agent.send(b"GUISReply\n1\n0\n200\nx\n\r")
            self.assertEqual(peer.expect_service_reply(1, 5).reply, b"200\nx")
            self.assertEqual(len(peer.errors), 1)
            # So is a message without its "\n\r" end; it is still kept.
            agent.send(b"GUISReply\n2\n0\n200\n")
            peer.expect(r"^GUISReply\n2\n", 5)
            self.assertEqual(len(peer.errors), 2)

            peer.send_upgrade(b"F" * 1000)
            raw = agent.recv_exact(1000 + 48)
            self.assertEqual(raw[:1000], b"F" * 1000)
            self.assertEqual(lp.decrypt_blob(raw[1000:], agent.session),
                             hashlib.md5(b"F" * 1000).digest())
            # In pieces, and with a digest of the test's choosing.
            peer.send_upgrade(b"G" * 100, cuts=[-48, -20], digest=b"d" * 16, pause=0.01)
            raw = agent.recv_exact(100 + 48)
            self.assertEqual(raw[:100], b"G" * 100)
            self.assertEqual(lp.decrypt_blob(raw[100:], agent.session), b"d" * 16)
            agent.close()
            self.assertTrue(peer.wait_closed(5))

    def test_slow_server_reads_everything_at_its_rate(self):
        rate = 200_000
        with lp.LinkPeer(PASSWORD, "server", read_rate=rate) as peer:
            agent = FakeAgent(peer.port)
            peer.accept_login(timeout=10)
            agent.read()
            big = b"big\n" + bytes(range(256)) * 1200 + b"\n\r"
            started = time.monotonic()
            sender = threading.Thread(target=lambda: (agent.send(big), agent.send(b"behind\n\r")))
            sender.start()
            position, m = peer.find(r"^big\n", 30)
            self.assertEqual(m.data, big)
            self.assertEqual(peer.find(r"^behind\n\r$", 30)[0], position + 1)
            # The pace is a floor: a loaded machine only makes the peer slower.
            self.assertGreaterEqual(time.monotonic() - started, len(big) / rate * 0.8)
            sender.join(30)
            self.assertEqual(peer.errors, [])
            agent.close()

    def test_console_refusal_and_reconnect(self):
        with lp.LinkPeer(PASSWORD, "console") as peer:
            agent = FakeAgent(peer.port, init=init_text(b"jovcManInit"))
            peer.accept_login(reply=b"602\nWrong Password\n\r")
            self.assertEqual(agent.read(), b"602\nWrong Password\n\r")
            agent.close()
            self.assertTrue(peer.wait_closed(5))

            agent = FakeAgent(peer.port, init=init_text(b"jovcManInit"), key=peer.login.key)
            peer.accept_login()
            self.assertEqual(agent.read(), b"jovManIdle\n\r")
            self.assertEqual(peer.logins[0].key, peer.logins[1].key)
            agent.close()

            # A wrong password closes the connection and raises.
            agent = FakeAgent(peer.port, password=b"nope", init=init_text(b"jovcManInit"))
            with self.assertRaises(lp.LoginError):
                peer.accept_login(timeout=5)
            with self.assertRaises(EOFError):
                agent.recv_exact(1)
            agent.close()
            with self.assertRaises(lp.PeerTimeout):
                peer.accept_login(timeout=0.2)


class CommandLine(unittest.TestCase):
    def start(self, *args, **kw):
        proc = subprocess.Popen(["/usr/bin/python3", PEER, *args], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True, **kw)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.wait, 10)
        self.addCleanup(proc.stdin.close)
        return proc

    def ask(self, proc, line):
        proc.stdin.write(line + "\n")
        proc.stdin.flush()
        return proc.stdout.readline().rstrip("\n")

    def test_line_protocol(self):
        proc = self.start("--password", PASSWORD.decode(), "--role", "server")
        port = int(proc.stdout.readline())
        agent = FakeAgent(port)
        reply = self.ask(proc, "login 10 jovIdle\\n31122026235958\\n\\r")
        self.assertTrue(reply.startswith("OK name=agent-0001 key=" + agent.key.hex().upper()),
                        reply)
        self.assertEqual(agent.read(), b"jovIdle\n31122026235958\n\r")
        self.assertEqual(self.ask(proc, "test 5 0 TEST-Ping 127.0.0.1\\n1000"), "OK")
        self.assertEqual(agent.read(), lp.test_request(5, "TEST-Ping", ["127.0.0.1", "1000"]))
        self.assertEqual(self.ask(proc, "action 1 2 3 1 my\\x20label ACT-Syslog"), "OK")
        self.assertEqual(agent.read(), lp.action_request(1, 2, 3, "my label", True, "ACT-Syslog"))
        agent.send(test_result(5, b"200\n0.3"))
        self.assertEqual(self.ask(proc, "result 5 5"), "OK 200\\n0.3")
        self.assertTrue(self.ask(proc, "result 6 0.1").startswith("ERR no test result 6"))
        # A flood in one write, and its results counted by reply.
        self.assertEqual(self.ask(proc, "tests 20 3 0 TEST-UDP a\\nb"), "OK")
        for i in range(20, 23):
            self.assertEqual(agent.read(), lp.test_request(i, "TEST-UDP", ["a", "b"]))
        for i, reply in ((21, b"301\nTimeout"), (20, b"300\nbusy"), (99, b"200"),
                         (22, b"301\nTimeout")):
            agent.send(test_result(i, reply))
        self.assertEqual(self.ask(proc, "results 20 3 5"), "OK 2 301\\nTimeout\t1 300\\nbusy")
        self.assertTrue(self.ask(proc, "results 20 3 0.1").startswith("ERR 0 of 3 test results"))
        agent.send(test_result(30, b"200"))
        agent.send(test_result(30, b"200"))
        agent.send(b"200\nmark\n\r")  # both results are in once it is
        self.assertEqual(self.ask(proc, "expect 5 ^200\\nmark"), "OK 200\\nmark\\n\\r")
        self.assertEqual(self.ask(proc, "results 30 1 5"),
                         "ERR 1 ids got more than one result, first 30")
        agent.send(b"200\nAgentName = x\n\r")
        self.assertEqual(self.ask(proc, "expect 5 ^200\\nAgentName"),
                         "OK 200\\nAgentName = x\\n\\r")
        self.assertEqual(self.ask(proc, "errors"), "OK")
        self.assertEqual(self.ask(proc, "raw 0000000000"), "OK")
        self.assertEqual(agent.recv_exact(5), b"\0" * 5)
        self.assertEqual(self.ask(proc, "bogus"), "ERR unknown command bogus")
        agent.close()
        self.assertEqual(self.ask(proc, "closed 5"), "OK")
        self.assertEqual(self.ask(proc, "quit"), "OK")
        self.assertEqual(proc.wait(10), 0)

    def test_flood_counts_what_the_agents_tcp_acknowledged(self):
        # The agent reads nothing for a while, then ends its connection both ways, so that
        # its TCP refuses what comes later, reads what it holds and resets. The flood's
        # acknowledged requests are exactly the whole frames the agent read; it answers the
        # first ten, twice one of them.
        proc = self.start("--password", PASSWORD.decode(), "--role", "server")
        port = int(proc.stdout.readline())
        agent = FakeAgent(port)
        self.assertTrue(self.ask(proc, "login 10").startswith("OK name="))
        agent.read()
        self.assertEqual(self.ask(proc, "flood 500 2000 GetInfo"), "OK")
        time.sleep(0.5)
        agent.sock.shutdown(socket.SHUT_RDWR)
        held = b""
        agent.sock.setblocking(False)
        while True:
            try:
                chunk = agent.sock.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            held += chunk
        ids = []
        while len(held) >= 4 and len(held) >= 4 + struct.unpack_from("<I", held)[0]:
            n = struct.unpack_from("<I", held)[0]
            ids.append(int(lp.decrypt_blob(held[4:4 + n], agent.session).split(b"\n")[1]))
            held = held[4 + n:]
        self.assertGreater(len(ids), 100)
        self.assertEqual(ids, list(range(500, 500 + len(ids))))
        agent.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        agent.close()
        flooded = self.ask(proc, "flooded 10")
        self.assertRegex(flooded, rf"^OK sent=\d+ acked={len(ids)}$")
        sent = int(flooded.split()[1][len("sent="):])
        agent = FakeAgent(port)
        self.assertTrue(self.ask(proc, "login 10").startswith("OK name="))
        agent.read()
        # The last one sent was refused by the agent's TCP when it came after the end.
        for rid in [*range(500, 510), 503, 500 + sent - 1]:
            agent.send(b"GUISReply\n%d\n0\n200\n\r" % rid)
        self.assertEqual(self.ask(proc, "answered 0.5 ^GUISReply\\n(\\d+)\\n"),
                         f"OK acked={len(ids)} missing={len(ids) - 10} twice=1 "
                         f"unacked={int(sent > len(ids))} first=510")
        agent.close()
        self.assertEqual(self.ask(proc, "quit"), "OK")
        self.assertEqual(proc.wait(10), 0)

    def test_a_flood_without_ids_repeats_one_plain_message(self):
        # The console's own requests carry no id: its flood is the same message again and
        # again, written until the agent resets the connection.
        proc = self.start("--password", PASSWORD.decode(), "--role", "console")
        port = int(proc.stdout.readline())
        agent = FakeAgent(port, init=init_text(b"jovcManInit"))
        self.assertTrue(self.ask(proc, "login 10").startswith("OK name="))
        agent.read()
        self.assertEqual(self.ask(proc, "flood - 2000 GetInfo"), "OK")
        self.assertEqual({agent.read() for _ in range(200)}, {b"GetInfo\n\r"})
        agent.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        agent.close()
        self.assertRegex(self.ask(proc, "flooded 10"), r"^OK sent=\d+ acked=\d+$")
        self.assertEqual(self.ask(proc, "quit"), "OK")
        self.assertEqual(proc.wait(10), 0)

    def test_tool_mode(self):
        proc = self.start("tool")
        key = lp.key_from_text(b"pw")
        self.assertEqual(self.ask(proc, "key " + b"pw".hex()), "OK " + key.hex().upper())
        blob = self.ask(proc, "encrypt %s %s" % (key.hex(), b"hello".hex()))[3:]
        self.assertEqual(lp.decrypt_blob(bytes.fromhex(blob), key), b"hello")
        self.assertEqual(self.ask(proc, "decrypt %s %s" % (key.hex(), blob)),
                         "OK " + b"hello".hex().upper())
        self.assertTrue(self.ask(proc, "decrypt %s %s" % (key.hex(), blob[:32])).startswith("ERR"))
        frame, k = lp.build_login_frame(b"n", b"pw", b"jovcInit\n\r")
        self.assertEqual(self.ask(proc, "parse-login %s %s" % (b"pw".hex(), frame.hex())),
                         "OK name=6E salt=%s key=%s init=%s" % (
                             lp.parse_login_frame(frame, b"pw").salt.hex().upper(),
                             k.hex().upper(), b"jovcInit\n\r".hex().upper()))
        self.assertTrue(self.ask(proc, "login 1").startswith("ERR"))
        self.assertEqual(self.ask(proc, "quit"), "OK")

    def test_script_stops_at_first_error(self):
        script = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"linkpeer-{os.getpid()}.txt")
        with open(script, "w") as f:
            f.write("# a peer that nobody calls\nlogin 0.2\ncount\n")
        self.addCleanup(os.remove, script)
        proc = self.start("--password", "pw", "--script", script)
        out = proc.communicate(timeout=30)[0].splitlines()
        self.assertEqual(proc.returncode, 1)
        self.assertTrue(int(out[0]) > 0)
        self.assertEqual(len(out), 2)
        self.assertTrue(out[1].startswith("ERR no connection"), out)

    def test_demo_prints_requests_and_replies(self):
        proc = self.start("--password", PASSWORD.decode(), "--demo", "--reply-wait", "0.5",
                          "--duration", "1")
        port = int(proc.stdout.readline())
        agent = FakeAgent(port)
        self.assertRegex(agent.read(), rb"^jovIdle\n")

        def answer():
            self.assertEqual(agent.read(), b"GetInfo\n\r")
            agent.send(b"200\nAgentName = demo\n\r")
            self.assertEqual(agent.read(), b"guisrequest\n1\n0\nGetInfo\n\r")
            agent.send(b"GUISReply\n1\n0\n200\nAgentName = demo\n\r")
            self.assertRegex(agent.read(), rb"^TESTWrap1\n")
            agent.send(test_result(2, b"200\n1000\n/"))
            agent.send(b"jovIdle2\n\r")
            try:
                while True:
                    agent.read()
            except (EOFError, OSError):
                pass

        t = threading.Thread(target=answer, daemon=True)
        t.start()
        out = proc.communicate(timeout=60)[0]
        agent.close()
        t.join(5)
        self.assertEqual(proc.returncode, 0)
        # Each request and reply decoded: kind, id, name, then its lines; no binary header.
        for shown in ("-> message GetInfo\n",
                      "<- reply\n     200\n     AgentName = demo\n",
                      "-> service request #1 GetInfo\n",
                      "<- reply to service request #1\n     200\n",
                      "-> test #2 TEST-UNC\n     /\n",
                      "<- result of test #2\n     200\n     1000\n     /\n",
                      "-> test #3 TEST-Process\n",
                      "<- keep-alive jovIdle2\n"):
            self.assertIn(shown, out)
        self.assertRegex(out, r"\ndemo: 3 of 4 requests answered in [0-9.]+ s; .*Ctrl-C")
        self.assertNotIn("\\x", out)


if __name__ == "__main__":
    unittest.main()
