"""Hosts and the Python client against peers that crowd, pipeline, close in the
middle of others' work or send what cannot be read: every server is held to
what the C++ host does, and a client recovers from a lost or late answer."""

import json
import os
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

from peers import (
    HERE,
    HOST_PATH,
    Child,
    child_env,
    closed_without_a_word,
    python_tool,
    qorrpc,
    raw_connection,
    read_response,
    read_responses,
    wire,
)

SLOW = os.environ.get("QORRPC_SLOW_TESTS") == "1"
ASK = wire.request_bytes("ServiceProvider", "HasInterface", ["ServiceProvider"])
ASKED = (0, [1])


def servers(host_words=None):
    """(name, command) of every server the table runs against; with
    `host_words`, the host tools only, given those words."""
    found = [("python host", python_tool("host"))]
    if HOST_PATH:
        found.insert(0, ("c++ host", [HOST_PATH]))
    if host_words is not None:
        return [(name, command + host_words) for name, command in found]
    return found + [("python serve_forever", [sys.executable, os.path.join(HERE, "echo_server.py")])]


class Paused:
    """The server process stopped, so that what the peers do next reaches it
    in one wake-up when it goes on."""

    def __init__(self, pid):
        self.pid = pid

    def _state(self):
        with open("/proc/%d/stat" % self.pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]

    def __enter__(self):
        os.kill(self.pid, signal.SIGSTOP)
        for _ in range(1000):
            if self._state() == "T":
                break
            time.sleep(0.001)
        return self

    def __exit__(self, *exc):
        time.sleep(0.1)  # the peers' bytes and closes have arrived
        os.kill(self.pid, signal.SIGCONT)


def keyed(port):
    """A connection whose key the server has taken: one call answered."""
    sock = raw_connection(port)
    sock.sendall(ASK)
    assert read_response(sock) == ASKED
    return sock


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class ServerCase(unittest.TestCase):
    def each_server(self, case, host_words=None):
        for name, command in servers(host_words):
            with self.subTest(server=name):
                child = Child(command)
                sockets = []
                try:
                    case(child, sockets)
                    # Whatever happened, the server still serves a newcomer.
                    sockets.append(keyed(child.port))
                finally:
                    for sock in sockets:
                        sock.close()
                    _, err, _ = child.stop()
                    self.assertNotIn(b"Traceback", err)


class Peers(ServerCase):
    def test_requests_sent_ahead_in_one_send_are_all_answered_in_order(self):
        requests = [wire.request_bytes("ServiceProvider", "HasInterface", [name]) for name in ("ServiceProvider", "Nope", "ServiceProvider")]
        expected = [ASKED, (0, [0]), ASKED]
        cases = [
            ("the key and two requests", True, 2),
            ("three requests on a keyed connection", False, 3),
        ]

        def case(child, sockets):
            for name, with_key, count in cases:
                if with_key:
                    sock = raw_connection(child.port, key=False)
                    sock.sendall(wire.key_bytes(wire.DEFAULT_KEY.encode()) + b"".join(requests[:count]))
                else:
                    sock = keyed(child.port)
                    sock.sendall(b"".join(requests[:count]))
                sockets.append(sock)
                self.assertEqual(read_responses(sock, count), expected[:count], name)

        self.each_server(case)

    def test_a_request_completing_beside_a_closing_connection_is_answered(self):
        # How the other connection ends, in the same wake-up as the request's
        # last byte arrives.
        endings = [
            ("closed between requests", lambda sock: sock.close()),
            ("closed in the middle of a request", lambda sock: (sock.sendall(ASK[:20]), sock.close())),
            ("reset", reset),
        ]

        def case(child, sockets):
            for name, end in endings:
                answered, closing, ahead = keyed(child.port), keyed(child.port), keyed(child.port)
                sockets += [answered, ahead]
                answered.sendall(ASK[:-1])
                time.sleep(0.1)
                with Paused(child.process.pid):
                    end(closing)
                    answered.sendall(ASK[-1:])
                    # and a second request behind an answered one, sent ahead
                    ahead.sendall(ASK + ASK)
                self.assertEqual(read_response(answered), ASKED, name)
                self.assertEqual(read_responses(ahead, 2), [ASKED, ASKED], name)

        self.each_server(case)

    def test_an_unreadable_request_closes_its_connection_only(self):
        unknown_code = ASK[:-27] + bytes.fromhex("01000000010e")
        cases = [
            ("unknown argument code", unknown_code),
            ("name of 256 characters", wire.request_bytes("S" * 256, "HasInterface")),
            ("argument count as a string", ASK[:39] + struct.pack(">Bi", 0, 1) + b"\0"),
        ]

        def case(child, sockets):
            other = keyed(child.port)
            sockets.append(other)
            for name, request in cases:
                sock = keyed(child.port)
                sockets.append(sock)
                sock.sendall(request)
                self.assertTrue(closed_without_a_word(sock), name)
                other.sendall(ASK)
                self.assertEqual(read_response(other), ASKED, name)

        self.each_server(case)

    def test_a_burst_of_connections_is_answered_or_closed_every_one(self):
        def case(child, sockets):
            burst = [socket.socket() for _ in range(300)]
            sockets += burst
            for sock in burst:
                sock.setblocking(False)
                sock.connect_ex(("127.0.0.1", child.port))
            outcomes = burst_outcomes(burst, wire.key_bytes(wire.DEFAULT_KEY.encode()) + ASK)
            for sock in burst:
                sock.close()
            self.assertNotIn(None, outcomes)
            self.assertIn("answered", outcomes)

        self.each_server(case)

    def test_a_client_reconnecting_at_once_beside_24_held_slots_is_answered(self):
        # The close and the newcomer reach the server in one wake-up: the slot
        # the close frees must be free for the newcomer.
        def case(child, sockets):
            sockets += [keyed(child.port) for _ in range(24)]
            last = keyed(child.port)
            for round in range(10):
                with Paused(child.process.pid):
                    last.close()
                    last = raw_connection(child.port)
                    last.sendall(ASK)
                self.assertEqual(read_response(last), ASKED, round)
            last.close()

        self.each_server(case)

    def test_an_idle_limit_closes_idle_keyed_connections_only(self):
        def case(child, sockets):
            idle, calling, keyless, halfway = keyed(child.port), keyed(child.port), raw_connection(child.port, key=False), keyed(child.port)
            sockets += [idle, calling, keyless, halfway]
            halfway.sendall(ASK[:-1])
            # Calls a little apart, for longer than the limit, keep theirs open.
            for _ in range(6):
                time.sleep(0.4)
                calling.sendall(ASK)
                self.assertEqual(read_response(calling), ASKED)
            self.assertTrue(closed_without_a_word(idle))
            # A request under way and a key still to come have limits of their own.
            halfway.sendall(ASK[-1:])
            self.assertEqual(read_response(halfway), ASKED)
            keyless.sendall(wire.key_bytes(wire.DEFAULT_KEY.encode()) + ASK)
            self.assertEqual(read_response(keyless), ASKED)

        self.each_server(case, host_words=["--idle-limit", "1"])


def burst_outcomes(burst, sent, bound=30.0):
    """For each socket, "answered" or "closed" (None if neither came within
    `bound` seconds): `sent` goes out as soon as its connect completes."""
    outcomes = [None] * len(burst)
    received = [b""] * len(burst)
    chooser = selectors.DefaultSelector()
    for index, sock in enumerate(burst):
        chooser.register(sock, selectors.EVENT_WRITE, index)
    end = time.monotonic() + bound
    while outcomes.count(None) and time.monotonic() < end:
        for key, mask in chooser.select(0.5):
            index, sock = key.data, burst[key.data]
            if mask & selectors.EVENT_WRITE:
                try:
                    sock.send(sent)
                except OSError:
                    pass  # refused: the read below tells
                chooser.modify(sock, selectors.EVENT_READ, index)
                continue
            try:
                data = sock.recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            received[index] += data
            if not data or len(received[index]) >= len(wire.response_bytes(0, [qorrpc.Byte(1)])):
                outcomes[index] = "answered" if data else "closed"
                chooser.unregister(sock)
    chooser.close()
    return outcomes


class NameService(unittest.TestCase):
    @unittest.skipUnless(shutil.which("unshare"), "no unshare command for a private namespace")
    def test_connections_from_unnamed_addresses_wait_on_no_name_service(self):
        for name, command in servers(host_words=[]):
            with self.subTest(server=name):
                probe = subprocess.run(
                    ["unshare", "-m", "-n", sys.executable, os.path.join(HERE, "silent_name_service.py")] + command,
                    capture_output=True, timeout=60, env=child_env(),
                )
                reason = probe.stderr.decode(errors="replace")[-600:]
                if probe.returncode in (77, 1) and not probe.stdout and "Traceback" not in reason:
                    self.skipTest("no private mount and network namespace here: " + reason)
                self.assertEqual(probe.returncode, 0, reason)
                seen = json.loads(probe.stdout.decode().splitlines()[-1])
                if not seen["probe_queries"]:
                    self.skipTest("the silent name service sees no lookups here")
                self.assertEqual(seen["answered"], [True] * 4)
                self.assertEqual(seen["queries"], 0)


@unittest.skipUnless(SLOW, "slow: set QORRPC_SLOW_TESTS=1 (ctest label slow)")
class Crowd(ServerCase):
    def test_twenty_client_processes_calling_at_once_are_all_answered(self):
        def case(child, sockets):
            workers = [
                subprocess.Popen([sys.executable, os.path.join(HERE, "calling_client.py"), str(child.port), "6"], stdout=subprocess.PIPE)
                for _ in range(20)
            ]
            lines = [worker.communicate(timeout=60)[0].decode().split() for worker in workers]
            self.assertTrue(all(int(line[1]) > 0 for line in lines), lines)
            self.assertEqual([line[3] for line in lines], ["0"] * 20)

        self.each_server(case)


class FakeServer:
    """A scripted server on 127.0.0.1: each accepted connection is handed, in
    turn, to the next function of `script` (the last one for any beyond),
    with the socket after its key and a request reader."""

    def __init__(self, script):
        self.script = script
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            handler = self.script[min(self.connections, len(self.script) - 1)]
            self.connections += 1
            with sock:
                sock.settimeout(10)
                try:
                    if _exactly(sock, 16) == wire.key_bytes(wire.DEFAULT_KEY.encode()):
                        handler(sock)
                except OSError:
                    pass

    def close(self):
        self.listener.close()
        self.thread.join(10)


def _exactly(sock, n):
    data = b""
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            raise ConnectionError("closed")
        data += piece
    return data


def next_request(sock):
    """The next request's arguments; None when the peer closed instead."""
    feeder = wire.Feeder(wire.Request().reader())
    while not feeder.done:
        data = sock.recv(65536)
        if not data:
            return None
        feeder.feed(data)
    return feeder.value.args


def echo_all(sock):
    while True:
        args = next_request(sock)
        if args is None:
            return
        sock.sendall(wire.response_bytes(0, args))


def answer_late(sock):
    """Reads one request and answers it only when its client has given up
    (or after 5 s), then goes on answering on that connection."""
    args = next_request(sock)
    sock.settimeout(5)
    try:
        if sock.recv(1) == b"":
            return
    except socket.timeout:
        pass
    sock.settimeout(10)
    sock.sendall(wire.response_bytes(0, ["late answer to"] + args))
    echo_all(sock)


def answer_once_then_close(sock):
    args = next_request(sock)
    sock.sendall(wire.response_bytes(0, args))


class ClientRecovers(unittest.TestCase):
    def test_the_call_after_a_failed_one_connects_again(self):
        cases = [
            # (name, script, the first call's timeout, what the calls give)
            ("a call timed out", [answer_late, echo_all], 0.3, [(qorrpc.TimedOut, TimeoutError), ["second"], ["third"]]),
            ("the connection lost", [answer_once_then_close, echo_all], None, [["first"], (qorrpc.ConnectionFailed, ConnectionError), ["third"]]),
        ]
        for name, script, first_timeout, outcomes in cases:
            with self.subTest(name):
                server = FakeServer(script)
                try:
                    client = qorrpc.Client("127.0.0.1", server.port, attempts=2, timeout=5)
                    for index, (value, expected) in enumerate(zip(["first", "second", "third"], outcomes)):
                        timeout = first_timeout if index == 0 and first_timeout else ...
                        if isinstance(expected, list):
                            self.assertEqual(client.call("Echo", "Echo", value, timeout=timeout), expected)
                            continue
                        with self.assertRaises(qorrpc.CommunicationError) as caught:
                            client.call("Echo", "Echo", value, timeout=timeout)
                        for cls in expected:
                            self.assertIsInstance(caught.exception, cls)
                    self.assertEqual(server.connections, 2)
                    client.close()
                finally:
                    server.close()

    def test_a_malformed_answer_fails_the_call_at_once(self):
        int32 = lambda value: struct.pack(">Bii", 3, 1, value)
        cases = [
            # (name, the answer, the code it fails with; None: an RpcError)
            ("status with count 2", struct.pack(">Biii", 3, 2, 0, 0) + int32(0), -12),
            ("a Byte argument as an Int16", int32(0) + int32(1) + bytes.fromhex("010000000100") + struct.pack(">Bih", 2, 1, 1), -11),
            ("an array count other than its value's", int32(0) + int32(1) + bytes.fromhex("010000000109") + int32(2) + struct.pack(">Bii", 3, 1, 1), -12),
            ("an unknown argument code", int32(0) + int32(1) + bytes.fromhex("01000000010e"), None),
        ]
        for name, answer, code in cases:
            with self.subTest(name):

                def malformed_then_wait(sock, answer=answer):
                    next_request(sock)
                    sock.sendall(answer)
                    sock.settimeout(10)
                    sock.recv(1)  # until the client gives up on the connection

                server = FakeServer([malformed_then_wait, echo_all])
                try:
                    with qorrpc.Client("127.0.0.1", server.port, timeout=20) as client:
                        with self.assertRaises(qorrpc.RpcError) as caught:
                            client.call("Echo", "Echo", "first")
                        self.assertEqual(getattr(caught.exception, "code", None), code)
                        self.assertEqual(client.call("Echo", "Echo", "second"), ["second"])
                    self.assertEqual(server.connections, 2)
                finally:
                    server.close()

    def test_a_client_shared_by_threads_serializes_its_calls(self):
        server = qorrpc.Server(0)

        class Echo:
            def Echo(self, *args):
                return tuple(args)

        server.register("Echo", Echo())
        serving = threading.Thread(target=server.serve_forever, args=(0.05,))
        serving.start()
        wrong = []
        try:
            with qorrpc.Client("127.0.0.1", server.port) as client:

                def calls(tag):
                    for i in range(150):
                        args = [tag, i, qorrpc.Int32Array(range(i * 50))]
                        try:
                            if client.call("Echo", "Echo", *args) != args:
                                wrong.append((tag, i))
                        except qorrpc.RpcError as failure:
                            wrong.append((tag, i, str(failure)))

                threads = [threading.Thread(target=calls, args=("thread %d" % n,)) for n in range(3)]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join(60)
        finally:
            server.stop()
            serving.join(10)
            server.close()
        self.assertEqual(wrong, [])


if __name__ == "__main__":
    unittest.main()
