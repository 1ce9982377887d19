"""The Python host and client held to their own limits whatever a peer sends:
the host's memory limit for the requests it reads, an allocation that fails,
a process out of descriptors; the client's answer limit and time limit."""

import os
import socket
import struct
import sys
import threading
import time
import unittest

from peers import HERE, Child, closed_without_a_word, qorrpc, raw_connection, read_response, wire

ASK = wire.request_bytes("ServiceProvider", "HasInterface", ["ServiceProvider"])
ASKED = (0, [1])
MiB = 1 << 20


def limited(rlimit, value, command):
    """`command` run with the resource limit `rlimit` (a name of the resource
    module) set to `value`."""
    start = "import os, resource, sys; resource.setrlimit(resource.%s, (%d, %d)); os.execv(sys.argv[1], sys.argv[1:])"
    return [sys.executable, "-c", start % (rlimit, value, value), *command]


def echo_server(*words):
    return [sys.executable, os.path.join(HERE, "echo_server.py"), *map(str, words)]


def byte_array_head(count):
    """A request to "Echo" whose one argument is a ByteArray of `count` bytes,
    the bytes left to come."""
    head = wire.request_bytes("Echo", "Echo")[:-9] + struct.pack(">Bii", 3, 1, 1)
    return head + bytes.fromhex("010000000107") + struct.pack(">BiiBi", 3, 1, count, 1, count)


class HostCase(unittest.TestCase):
    def serve(self, command):
        self.child = Child(command)
        self.addCleanup(self.stop)
        self.sockets = []
        self.addCleanup(lambda: [sock.close() for sock in self.sockets])
        return self.child.port

    def stop(self):
        """The server's log, its stderr; there is no traceback in it."""
        log = self.child.stop()[1].decode()
        self.assertNotIn("Traceback", log)
        return log

    def connect(self, key=True):
        sock = raw_connection(self.child.port, key=key)
        self.sockets.append(sock)
        return sock

    def assert_served(self):
        sock = self.connect()
        sock.sendall(ASK)
        self.assertEqual(read_response(sock, within=30), ASKED)


class HostMemory(HostCase):
    def test_at_the_limit_every_request_is_answered_right(self):
        # Six requests of 6 MiB each, sent at once, against a limit of 16 MiB;
        # a small caller beside them; and one that alone passes the limit.
        port = self.serve(echo_server(16 * MiB))
        sent = [bytes([n]) * (6 * MiB) for n in range(6)]
        answers = {}

        def call(index):
            with qorrpc.Client("127.0.0.1", port, timeout=120) as client:
                answers[index] = client.call("Echo", "Echo", qorrpc.ByteArray(sent[index]))

        callers = [threading.Thread(target=call, args=(index,)) for index in range(len(sent))]
        for caller in callers:
            caller.start()
        with qorrpc.Client("127.0.0.1", port, timeout=60) as small:
            self.assertEqual(small.call("Echo", "Echo", "small", 1), ["small", 1])
            with self.assertRaises(qorrpc.CommunicationError):
                small.call("Echo", "Echo", qorrpc.ByteArray(bytes(17 * MiB)))
            self.assertEqual(small.call("Echo", "Echo", "again"), ["again"])
        for caller in callers:
            caller.join(120)
        self.assertEqual(sorted(answers), list(range(len(sent))))
        for index, results in answers.items():
            self.assertEqual(results, [sent[index]], index)
        log = self.stop()
        self.assertEqual(log.count("cannot fit in the memory limit"), 1, log)

    def test_an_allocation_that_fails_closes_its_connection_only(self):
        # Room for a request of 512 MiB (within the memory limit) in a process
        # that may not take 160 MiB in all.
        self.serve(limited("RLIMIT_AS", 160 * MiB, echo_server()))
        sock = self.connect()
        sock.sendall(byte_array_head(512 * MiB))

        def send_until_closed():
            piece = bytes(MiB)
            try:
                for _ in range(512):
                    sock.sendall(piece)
            except OSError:
                pass

        sender = threading.Thread(target=send_until_closed)
        sender.start()
        sender.join(60)
        self.assertFalse(sender.is_alive())
        self.assertTrue(closed_without_a_word(sock, within=30))
        self.assert_served()
        log = self.stop()
        self.assertEqual(log.count("out of memory"), 1, log)


class HostDescriptors(HostCase):
    def test_out_of_descriptors_keyless_connections_give_way_to_a_newcomer(self):
        port = self.serve(limited("RLIMIT_NOFILE", 16, echo_server()))
        for _ in range(40):
            sock = socket.socket()
            self.sockets.append(sock)
            sock.connect(("127.0.0.1", port))
        self.assert_served()
        log = self.stop()
        self.assertLessEqual(log.count("out of descriptors"), 1, log)

    def test_out_of_descriptors_with_every_connection_keyed_a_newcomer_waits_for_one(self):
        port = self.serve(limited("RLIMIT_NOFILE", 16, echo_server()))
        keyed = []
        while True:
            sock = self.connect()
            sock.sendall(ASK)
            try:
                self.assertEqual(read_response(sock, within=3), ASKED)
            except (OSError, socket.timeout):
                break  # accepted by the system, not by the server: it waits
            keyed.append(sock)
            self.assertLess(len(keyed), 16)
        waiting = sock
        keyed.pop(0).close()
        self.assertEqual(read_response(waiting, within=30), ASKED)
        for sock in keyed:
            sock.sendall(ASK)
            self.assertEqual(read_response(sock), ASKED)
        log = self.stop()
        self.assertEqual(log.count("out of descriptors"), 1, log)


class _Answering:
    """A server of one connection on 127.0.0.1 that takes the key and a
    request and sends `answer`, then `endless` over and over until the
    client goes."""

    def __init__(self, answer, endless=b""):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, args=(answer, endless), daemon=True)
        self.thread.start()

    def _serve(self, answer, endless):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            with sock:
                sock.settimeout(30)
                try:
                    sock.recv(65536)  # the key, and often the request with it
                    sock.sendall(answer)
                    while endless:
                        sock.sendall(endless)
                    while sock.recv(65536):
                        pass  # until the client goes
                except OSError:
                    pass

    def close(self):
        self.listener.close()


class ClientLimits(unittest.TestCase):
    def serve(self, answer, endless=b""):
        server = _Answering(answer, endless)
        self.addCleanup(server.close)
        return server.port

    def test_an_answer_over_the_limit_is_refused_on_its_announced_count(self):
        ok = struct.pack(">Bii", 3, 1, 0)
        one = ok + struct.pack(">Bii", 3, 1, 1)
        cases = [
            ("doubles", one + bytes.fromhex("01000000010c") + struct.pack(">BiiBi", 3, 1, 2**31 - 1, 6, 2**31 - 1)),
            ("bytes", one + bytes.fromhex("010000000107") + struct.pack(">BiiBi", 3, 1, 2**31 - 1, 1, 2**31 - 1)),
            ("text", one + bytes.fromhex("010000000106") + struct.pack(">Bi", 0, 2**31 - 1)),
            ("texts", one + bytes.fromhex("01000000010d") + struct.pack(">Bii", 3, 1, 2**31 - 1)),
            ("arguments", ok + struct.pack(">Bii", 3, 1, 2**31 - 1)),
            ("a whole answer", wire.response_bytes(0, [qorrpc.ByteArray(bytes(2 * MiB))])),
        ]
        for name, answer in cases:
            with self.subTest(answer=name):
                # The bytes announced come, endlessly: only the count refuses.
                port = self.serve(answer, bytes(MiB))
                client = qorrpc.Client("127.0.0.1", port, timeout=60, answer_limit=MiB)
                with self.assertRaises(qorrpc.CommunicationError) as refused:
                    client.call("Any", "Thing")
                self.assertEqual(refused.exception.code, -12)
                self.assertIn("answer limit of 1048576 bytes", str(refused.exception))
                self.assertIsNone(client._sock)  # dropped: the next call connects again
                client.close()

    def test_an_answer_within_the_limit_is_taken(self):
        # Arrays of numbers take their bytes; texts are weighed at more.
        values = [qorrpc.ByteArray(bytes(MiB)), qorrpc.DoubleArray([0.5] * 100000)]
        answer = wire.response_bytes(0, values)
        texts = [qorrpc.StringArray(["", "a"] * 1000), "text"]
        port = self.serve(wire.response_bytes(0, texts))
        with qorrpc.Client("127.0.0.1", port, timeout=60, answer_limit=MiB) as client:
            self.assertEqual(client.call("Any", "Thing"), texts)
        for name, limit in [("exactly its size", len(answer)), ("none", None)]:
            with self.subTest(limit=name):
                port = self.serve(answer)
                with qorrpc.Client("127.0.0.1", port, timeout=60, answer_limit=limit) as client:
                    self.assertEqual(client.call("Any", "Thing"), values)
        with self.subTest(limit="a byte short"):
            port = self.serve(answer)
            with qorrpc.Client("127.0.0.1", port, timeout=60, answer_limit=len(answer) - 1) as client:
                with self.assertRaises(qorrpc.CommunicationError):
                    client.call("Any", "Thing")

    def test_a_time_limit_holds_whatever_the_server_sends(self):
        ok = struct.pack(">BiiBii", 3, 1, 0, 3, 1, 1)
        cases = [
            ("endless doubles, fast", ok + bytes.fromhex("01000000010c") + struct.pack(">BiiBi", 3, 1, 2**31 - 1, 6, 2**31 - 1), bytes(MiB)),
            ("endless Byte arguments, fast", struct.pack(">BiiBii", 3, 1, 0, 3, 1, 2**31 - 1), bytes.fromhex("010000000100010000000105") * 20000),
            ("empty texts, fast", ok + bytes.fromhex("01000000010d") + struct.pack(">Bii", 3, 1, 2**31 - 1), b"\0\0\0\0\1\0" * 40000),
        ]
        for name, answer, endless in cases:
            with self.subTest(answer=name):
                port = self.serve(answer, endless)
                with qorrpc.Client("127.0.0.1", port, timeout=1) as client:
                    started = time.monotonic()
                    with self.assertRaises(qorrpc.TimedOut):
                        client.call("Any", "Thing")
                    # Far from the limit only when something other than the
                    # time limit ended the call.
                    self.assertLess(time.monotonic() - started, 30)

    def test_memory_error_in_a_call_is_a_communication_error(self):
        port = self.serve(wire.response_bytes(0, [qorrpc.DoubleArray([1.0] * 100000)]))

        class NoRoom(wire.ArrayMaker):
            def collector(self, kind, total):
                raise MemoryError()

        with qorrpc.Client("127.0.0.1", port, timeout=60) as client:
            client._maker = NoRoom()
            with self.assertRaises(qorrpc.CommunicationError) as failed:
                client.call("Any", "Thing")
            self.assertEqual(failed.exception.code, -8)
            self.assertIsNone(client._sock)


if __name__ == "__main__":
    unittest.main()
