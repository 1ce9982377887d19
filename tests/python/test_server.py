"""The Python server against hostile and slow peers: slots, the key, progress
limits, unreadable requests, fair order and memory."""

import os
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

from peers import (
    Child,
    closed_without_a_word,
    qorrpc,
    raw_connection,
    read_response,
    wire,
)

SLOW = os.environ.get("QORRPC_SLOW_TESTS") == "1"


class StepServer:
    def __init__(self, *words):
        here = os.path.dirname(os.path.abspath(__file__))
        self.child = Child([sys.executable, os.path.join(here, "step_server.py")] + list(words), stdin=subprocess.PIPE)
        self.port = self.child.port

    def step(self, seconds=5.0):
        self.child.process.stdin.write(b"%f\n" % seconds)
        self.child.process.stdin.flush()
        return self.child.process.stdout.readline().decode().rstrip("\n")

    def resident_kib(self):
        with open("/proc/%d/status" % self.child.process.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        """What the server wrote to stderr."""
        return self.child.stop()[1].decode()


class ServerCase(unittest.TestCase):
    def setUp(self):
        self.server = StepServer()
        self.sockets = []

    def tearDown(self):
        for sock in self.sockets:
            sock.close()
        self.server.stop()

    def connect(self, key=True):
        sock = raw_connection(self.server.port, key=False)
        self.sockets.append(sock)
        if key:
            sock.sendall(wire.key_bytes(b"QorRpc/1.0"))
            self.assertEqual(self.server.step(), "returned")
        return sock

    def call(self, sock, interface, method, *args):
        sock.sendall(wire.request_bytes(interface, method, args))
        self.assertEqual(self.server.step(), "returned")
        return read_response(sock)


class KeyAndSlots(ServerCase):
    def test_a_keyed_connection_is_answered(self):
        sock = self.connect()
        status, args = self.call(sock, "Echo", "Echo", 7, "x", qorrpc.Int64Array([1, -2]))
        self.assertEqual((status, args), (0, [7, "x", qorrpc.Int64Array([1, -2])]))

    def test_a_wrong_key_is_refused_without_a_word_as_soon_as_it_differs(self):
        cases = [
            wire.key_bytes(b"QorRpc/1.1"),
            struct.pack(">Bi", 0, 12),  # another count: refused on the head alone
            struct.pack(">Bii", 3, 1, 7),  # an Int32 value
        ]
        for key in cases:
            with self.subTest(key=key.hex()):
                sock = self.connect(key=False)
                sock.sendall(key)
                self.assertEqual(self.server.step(0.5), "communication -10 -1")
                self.assertTrue(closed_without_a_word(sock))

    def test_a_silent_connection_holds_nobody(self):
        silent = self.connect(key=False)
        half = self.connect(key=False)
        half.sendall(wire.key_bytes(b"QorRpc/1.0")[:7])
        sock = self.connect()
        self.assertEqual(self.call(sock, "ServiceProvider", "HasInterface", "Echo"), (0, [1]))
        self.assertFalse(closed_without_a_word(silent, within=0.2))

    def test_a_newcomer_to_full_slots_takes_a_keyless_one_or_is_closed_at_once(self):
        # (keyless among the 25 held, which of those the newcomer displaces)
        cases = [(0, None), (1, 0), (3, 0)]
        for keyless, displaced in cases:
            with self.subTest(keyless=keyless):
                held = []
                for index in range(25):
                    if index < keyless:
                        held.append(self.connect(key=False))
                        self.server.step(0.05)  # accepts it: no key to come
                    else:
                        held.append(self.connect())
                newcomer = self.connect(key=False)
                if displaced is None:
                    self.assertEqual(self.server.step(0.5), "communication -10 -1")
                    self.assertTrue(closed_without_a_word(newcomer))
                    held[0].close()
                    # The freed slot shows when the server reads the closed connection.
                    self.assertEqual(self.server.step(0.5).split()[:2], ["communication", "-18"])
                    newcomer = self.connect(key=False)
                newcomer.sendall(wire.key_bytes(b"QorRpc/1.0"))
                self.assertEqual(self.server.step(), "returned")
                self.assertEqual(self.call(newcomer, "ServiceProvider", "HasInterface", "Echo"), (0, [1]))
                if displaced is not None:
                    self.assertTrue(closed_without_a_word(held[displaced]))
                    # the other keyless ones and a keyed one keep their slots
                    for still in held[displaced + 1 : keyless] + held[-1:]:
                        self.assertFalse(closed_without_a_word(still, within=0.05))
                for sock in self.sockets:
                    sock.close()
                self.sockets.clear()
                self.server.stop()
                self.server = StepServer()  # every slot free for the next case


class Requests(ServerCase):
    def test_an_unreadable_request_is_reported_and_its_connection_closed(self):
        valid = wire.request_bytes("Echo", "Echo", [1])
        code_14 = wire.request_bytes("Echo", "Echo", [1])[:-15] + bytes.fromhex("01000000010e")
        cases = [
            ("name of 256 characters", wire.request_bytes("E" * 256, "Echo"), "communication -12"),
            ("name as an Int32", struct.pack(">Bii", 3, 1, 5), "communication -11"),
            ("string of count 0", struct.pack(">Bi", 0, 0), "communication -12"),
            ("name without its zero", struct.pack(">Bi", 0, 2) + b"ab", "communication -12"),
            ("argument count of 2 values", wire.request_bytes("E", "M")[:-9] + struct.pack(">Biii", 3, 2, 0, 0), "communication -12"),
            ("unknown argument code", code_14, "rpc Invalid message arg data type: 14"),
        ]
        for name, request, outcome in cases:
            with self.subTest(name):
                sock = self.connect()
                # A valid request right behind must never be read as one.
                sock.sendall(request + valid)
                self.assertTrue(self.server.step().startswith(outcome))
                self.assertTrue(closed_without_a_word(sock))

    def test_a_half_request_holds_nobody_and_every_byte_counts(self):
        slow = self.connect()
        request = wire.request_bytes("Echo", "Echo", ["abc", qorrpc.DoubleArray([1.5, 2.5])])
        other = self.connect()
        for piece in range(len(request) - 1):
            slow.sendall(request[piece : piece + 1])
            if piece % 20 == 0:
                self.assertEqual(self.call(other, "Echo", "Echo", piece), (0, [piece]))
        slow.sendall(request[-1:])
        self.assertEqual(self.server.step(), "returned")
        self.assertEqual(read_response(slow), (0, ["abc", qorrpc.DoubleArray([1.5, 2.5])]))

    def test_the_request_waiting_longest_is_answered_first(self):
        first, second = self.connect(), self.connect()
        request = wire.request_bytes("Echo", "Echo", [1])
        first.sendall(request[:10])
        self.assertEqual(self.server.step(0.3), "communication -10 -1")
        second.sendall(wire.request_bytes("Echo", "Echo", [2]))
        first.sendall(request[10:])
        time.sleep(0.2)
        self.assertEqual(self.server.step(), "returned")
        self.assertEqual(read_response(first), (0, [1]))
        second.settimeout(0.3)
        self.assertRaises(socket.timeout, second.recv, 1)
        self.assertEqual(self.server.step(), "returned")
        self.assertEqual(read_response(second), (0, [2]))

    def test_a_peer_closing_between_requests_is_reported_with_its_handle(self):
        sock = self.connect()
        sock.close()
        outcome = self.server.step().split()
        self.assertEqual(outcome[:2], ["communication", "-18"])
        self.assertGreater(int(outcome[2]), 0)

    def test_dispatch_answers(self):
        sock = self.connect()
        cases = [
            (("Echo", "Fail"), 1, ["ValueError", "asked to fail"]),
            (("Echo", "Nope"), 3, []),
            (("Other", "Echo"), 2, []),
            (("Echo", "Scale", 2.0, qorrpc.DoubleArray([1, 2])), 0, [qorrpc.DoubleArray([2, 4])]),
            (("Echo", "Scale", 2.0), 4, [1]),
            (("Echo", "Scale", qorrpc.Float(2.0), qorrpc.DoubleArray([1])), 4, [0]),
            (("ServiceProvider", "HasInterface", "Echo"), 0, [1]),
            (("ServiceProvider", "HasInterface", 5), 4, [0]),
            (("ServiceProvider", "HasInterface", *["x"] * 17), 4, [16]),
            (("ServiceProvider", "GetAllInterfaces"), 0, [["ServiceProvider", "Echo", "Plain"]]),
            (("ServiceProvider", "hasinterface"), 3, []),
            (("Plain", "Add", 2, 3, "ignored"), 0, [5]),
            (("Plain", "Add", 2), 0, [2]),
            (("Plain", "Add"), 4, [0]),
        ]
        for call, status, args in cases:
            with self.subTest(call=call[:2]):
                self.assertEqual(self.call(sock, *call), (status, args))


class Memory(ServerCase):
    def test_counts_announced_are_weighed_not_taken_on_trust(self):
        before = self.server.resident_kib()
        head = wire.request_bytes("Echo", "Echo")[:-9]
        one = struct.pack(">Bii", 3, 1, 1)
        # (what is announced, the rest of a request announcing `count` of it, bytes that fit it)
        tails = [
            ("arguments", lambda n: struct.pack(">Bii", 3, 1, n), bytes.fromhex("010000000100010000000105") * 1000),
            ("text", lambda n: one + bytes.fromhex("010000000106") + struct.pack(">Bi", 0, n), b"a" * 300000),
            ("doubles", lambda n: one + bytes.fromhex("01000000010c") + struct.pack(">BiiBi", 3, 1, n, 6, n), b"\0" * 300000),
            ("texts", lambda n: one + bytes.fromhex("01000000010d") + struct.pack(">Bii", 3, 1, n), wire.key_bytes(b"abcdefghij") * 1000),
        ]
        # Within the limit of 1 GiB, room comes only with the bytes; past it
        # the request could never fit and its connection is closed at once.
        cases = [(name, count, tail(count) + fitting) for count in (2**24, 2**31 - 1) for name, tail, fitting in tails]
        sockets = [self.connect() for _ in cases]
        for sock, (_, _, rest) in zip(sockets, cases):
            sock.sendall(head + rest)
        for _ in range(8):
            self.server.step(0.3)
        self.assertLess(self.server.resident_kib() - before, 30 * 1024)
        for sock, (name, count, _) in zip(sockets, cases):
            closed = count > 2**24
            self.assertEqual(closed_without_a_word(sock, within=5 if closed else 0.05), closed, (name, count))
        log = self.server.stop()
        self.assertEqual(log.count("cannot fit in the memory limit"), 4, log)
        self.assertNotIn("Traceback", log)


@unittest.skipUnless(SLOW, "slow: set QORRPC_SLOW_TESTS=1 (ctest label slow)")
class ProgressLimits(ServerCase):
    def test_a_key_that_does_not_come_within_30_s_is_refused(self):
        sock = self.connect(key=False)
        started = time.monotonic()
        while time.monotonic() - started < 29:
            self.assertEqual(self.server.step(1), "communication -10 -1")
        self.assertFalse(closed_without_a_word(sock, within=0.1))
        self.server.step(2)
        self.assertTrue(closed_without_a_word(sock))

    def test_a_request_head_must_come_within_11_s(self):
        sock = self.connect()
        request = wire.request_bytes("Echo", "Echo")
        started = time.monotonic()
        outcome = "returned"
        # A byte every second keeps the stall limit away, not the head limit.
        for byte in request[:-9]:
            sock.sendall(bytes([byte]))
            outcome = self.server.step(1)
            if outcome == "communication -15 -1":
                break
        self.assertLess(time.monotonic() - started, 14)
        self.assertTrue(closed_without_a_word(sock))

    def test_a_stalled_request_is_closed_after_11_s_an_idle_connection_never(self):
        idle = self.connect()
        stalled = self.connect()
        stalled.sendall(wire.request_bytes("Echo", "Echo", [1])[:-3])
        outcomes = [self.server.step(1) for _ in range(13)]
        self.assertEqual(sum(o == "communication -15 -1" for o in outcomes), 1)
        self.assertTrue(closed_without_a_word(stalled))
        self.assertEqual(self.call(idle, "Echo", "Echo", 3), (0, [3]))


class Servants(unittest.TestCase):
    def test_registering_a_name_again_replaces_its_servant(self):
        server = qorrpc.Server(0)
        server.register("Echo", {"Echo": lambda *args: "first"})
        server.register("Other", {})
        server.register("Echo", {"Echo": lambda *args: "second"})
        self.assertEqual(server.interfaces(), ["ServiceProvider", "Echo", "Other"])
        for _ in range(40):  # the row limit counts names, not registrations
            server.register("Echo", {"Echo": lambda *args: "last"})
        serving = threading.Thread(target=server.serve_forever, args=(0.05,))
        serving.start()
        try:
            with qorrpc.Client("127.0.0.1", server.port) as client:
                self.assertEqual(client.call("Echo", "Echo"), ["last"])
                self.assertEqual(client.call("ServiceProvider", "GetAllInterfaces"), [["ServiceProvider", "Echo", "Other"]])
        finally:
            server.stop()
            serving.join(10)
            server.close()


if __name__ == "__main__":
    unittest.main()
