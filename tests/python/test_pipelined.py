"""Calls sent ahead of their answers from the Python client: every answer in
its own entry and in order, whatever the window; a server that answers each
request in full before it reads on; a run that stops part-way says how far it
got, and the client calls on."""

import os
import socket
import sys
import threading
import unittest

from peers import ECHO_HOST_PATH, HERE, Child, needs_cpp, python_tool, qorrpc, wire

STOPS = [
    # (label, answers before it stops, closes (else falls silent), code)
    ("closes after three", 3, True, -15),
    ("falls silent after two", 2, False, -10),
]


def _receive_exactly(conn, n):
    data = bytearray()
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            return bytes(data)
        data += part
    return bytes(data)


def _request_bytes(interface, method, *args):
    return b"".join(bytes(c) for c in wire.request_chunks(interface, method, args))


def _answer_bytes(*args):
    return b"".join(bytes(c) for c in wire.response_chunks(0, list(args)))


class _RawServer:
    """A server thread on 127.0.0.1 playing a peer byte for byte: `body` gets
    each accepted connection in turn, `connections` of them."""

    def __init__(self, body, connections=1):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.listener.settimeout(10)
        self.port = self.listener.getsockname()[1]
        self.failure = None
        self.thread = threading.Thread(target=self._serve, args=(body, connections), daemon=True)
        self.thread.start()

    def _serve(self, body, connections):
        try:
            for index in range(connections):
                conn, _ = self.listener.accept()
                with conn:
                    conn.settimeout(10)
                    key = _receive_exactly(conn, 16)
                    if len(key) != 16:
                        raise AssertionError("no key")
                    body(index, conn)
        except BaseException as error:  # reported by join()
            self.failure = error
        finally:
            self.listener.close()

    def join(self):
        self.thread.join(30)
        if self.failure is not None:
            raise self.failure


@needs_cpp
class PipelinedCalls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.echo = Child([ECHO_HOST_PATH])

    @classmethod
    def tearDownClass(cls):
        cls.echo.stop()

    def test_every_answer_in_its_own_entry_in_order(self):
        calls = [("Echo", "Echo", i, "t" * (i % 7)) for i in range(300)]
        calls[150] = ("Echo", "NoSuchMethod")
        with qorrpc.Client("127.0.0.1", self.echo.port, timeout=20) as client:
            for window in (1, 40, 4096, 1 << 24):
                with self.subTest(window=window):
                    entries = client.call_pipelined(calls, window=window)
                    self.assertEqual(len(entries), len(calls))
                    for i, entry in enumerate(entries):
                        if i == 150:
                            self.assertIsInstance(entry, qorrpc.MethodNotFound)
                        else:
                            self.assertEqual(entry, [i, "t" * (i % 7)])
                    # Still in step for a call one at a time.
                    self.assertEqual(client.call("Echo", "Echo", "after"), ["after"])
            self.assertEqual(client.call_pipelined([]), [])

    def test_a_server_that_answers_before_it_reads_on_does_not_stall_the_run(self):
        sent = "s" * (512 * 1024)
        request = _request_bytes("Big", "Echo", sent)
        answer = _answer_bytes("a" * (1024 * 1024))
        calls = 32

        def answer_each(_, conn):
            for _ in range(calls):
                if _receive_exactly(conn, len(request)) != request:
                    raise AssertionError("request out of step")
                conn.sendall(answer)

        server = _RawServer(answer_each)
        # The time limit bounds the test if the run ever stalls.
        with qorrpc.Client("127.0.0.1", server.port, timeout=20) as client:
            entries = client.call_pipelined([("Big", "Echo", sent)] * calls, window=1 << 30)
        server.join()
        self.assertEqual([len(entry[0]) for entry in entries], [1024 * 1024] * calls)

    def test_a_run_that_stops_says_which_calls_were_answered(self):
        calls = [("Echo", "Echo", i) for i in range(5)]
        requests = b"".join(_request_bytes(*call) for call in calls)
        for label, answers, closes, code in STOPS:
            with self.subTest(label):
                def stop_part_way(index, conn):
                    if index == 1:  # the client connects again for its next call
                        again = _request_bytes(*calls[4])
                        if _receive_exactly(conn, len(again)) != again:
                            raise AssertionError("second connection out of step")
                        conn.sendall(_answer_bytes(40))
                        return
                    if _receive_exactly(conn, len(requests)) != requests:
                        raise AssertionError("requests out of step")
                    for i in range(answers):
                        conn.sendall(_answer_bytes(i * 10))
                    if not closes:
                        conn.settimeout(10)
                        conn.recv(1)  # until the client gives the connection up

                server = _RawServer(stop_part_way, connections=2)
                with qorrpc.Client("127.0.0.1", server.port, timeout=10 if closes else 0.3) as client:
                    with self.assertRaises(qorrpc.PipelineError) as stopped:
                        client.call_pipelined(calls)
                    self.assertEqual(stopped.exception.answered, [[i * 10] for i in range(answers)])
                    self.assertEqual(stopped.exception.code, code)
                    self.assertTrue(str(stopped.exception).startswith(
                        "Pipelined calls stopped after %d of 5 answers: " % answers))
                    client.timeout = 10
                    self.assertEqual(client.call("Echo", "Echo", 4), [40])
                server.join()


class PipelinedToPythonServers(unittest.TestCase):
    """The same run against the Python peer's servers, which answer in order
    too: each entry is what the call made alone gives."""

    def test_each_entry_is_what_the_call_alone_gives(self):
        calls = []
        for i in range(60):
            name = ("SyncManager", "Nowhere", "ServiceProvider")[i % 3]
            calls.append(("ServiceProvider", "HasInterface", name))
        calls.insert(30, ("ServiceProvider", "GetAllInterfaces"))
        calls.insert(40, ("ServiceProvider", "NoSuchMethod"))
        servers = [
            ("python host", python_tool("host")),
            ("python serve_forever", [sys.executable, os.path.join(HERE, "echo_server.py")]),
        ]
        for label, command in servers:
            with self.subTest(label):
                server = Child(command)
                try:
                    with qorrpc.Client("127.0.0.1", server.port, timeout=20) as client:
                        alone = []
                        for call in calls:
                            try:
                                alone.append(client.call(*call))
                            except qorrpc.RequestError as refused:
                                alone.append(type(refused))
                        entries = client.call_pipelined(calls, window=200)
                    got = [type(e) if isinstance(e, qorrpc.RequestError) else e for e in entries]
                    self.assertEqual(got, alone)
                finally:
                    server.stop()


if __name__ == "__main__":
    unittest.main()
