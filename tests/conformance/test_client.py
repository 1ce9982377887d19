"""The call tools, qorrpc-call and `python3 -m qorrpc call`, against a scripted
fake server: what each sends, and what each prints and exits with for every
kind of answer, bad answers, time limits and connection attempts; both must
be alike. Then the Python Client against the same fake server: a call after a
failed one connects again, and threads sharing a client are served in turn."""

import concurrent.futures
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

from conformance import (
    ANSWER_WAIT,
    PYTHON_ROOT,
    WIRE_CASES,
    Reader,
    case_bytes,
    child_env,
    head,
    int32,
    key,
    response,
    string,
    values,
)

CALL_PATH = os.environ.get("QORRPC_CALL_PATH")
if PYTHON_ROOT not in sys.path:
    sys.path.insert(0, PYTHON_ROOT)

import qorrpc  # noqa: E402

needs_call_tool = unittest.skipUnless(CALL_PATH, "QORRPC_CALL_PATH names qorrpc-call (ctest sets it)")


def read_request(reader):
    """The raw bytes of one request."""
    raw = reader.value()[0] + reader.value()[0]
    count_raw, count = reader.int32()
    raw += count_raw
    for _ in range(count):
        raw += reader.argument()
    return raw


class FakeServer:
    """Serves one script per connection, in the order they come: each step is
    ("key",), ("request",), ("send", bytes), ("pause", seconds), ("close",),
    ("reset",), ("silent",) or ("endless", piece, fast): `piece` sent again and
    again, as fast as it is read (at most ENDLESS_FAST_BYTES) or a few bytes
    every 20 ms (for at most ENDLESS_SLOW_SECONDS), until the peer closes; after
    its last step a connection is held until the peer closes it. What each
    connection sent is kept in `received`."""

    def __init__(self, scripts, listen_after=0.0, wait=ANSWER_WAIT):
        self.scripts = list(scripts)
        self.wait = wait
        self.received = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        if not listen_after:
            self.listener.listen(8)
        self.threads = []
        self.thread = threading.Thread(target=self._serve, args=(listen_after,), daemon=True)
        self.thread.start()

    def _serve(self, listen_after):
        if listen_after:
            time.sleep(listen_after)  # until then a connection attempt is refused
            self.listener.listen(8)
        self.listener.settimeout(self.wait)
        for script in self.scripts:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            got = []
            self.received.append(got)
            thread = threading.Thread(target=self._run, args=(sock, script, got), daemon=True)
            thread.start()
            self.threads.append(thread)

    def _run(self, sock, script, got):
        sock.settimeout(self.wait)
        reader = Reader(sock)
        try:
            for step in script:
                if step[0] == "key":
                    got.append(reader.value()[0])
                elif step[0] == "request":
                    got.append(read_request(reader))
                elif step[0] == "send":
                    sock.sendall(step[1])
                elif step[0] == "pause":
                    time.sleep(step[1])
                elif step[0] == "reset":
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    sock.close()
                    return
                elif step[0] == "close":
                    sock.close()
                    return
                elif step[0] == "endless":
                    _send_endlessly(sock, step[1], step[2])
            while sock.recv(65536):
                pass
        except (OSError, ValueError, IndexError):  # a garbled request ends the script
            pass
        finally:
            sock.close()

    def stop(self):
        self.listener.close()
        for thread in self.threads:
            thread.join(self.wait)


ENDLESS_FAST_BYTES = 64 << 20
ENDLESS_SLOW_SECONDS = 10.0


def _send_endlessly(sock, piece, fast):
    burst = piece * max(1, (1 << 20 if fast else 64) // len(piece))
    sent = 0
    until = time.monotonic() + ENDLESS_SLOW_SECONDS
    while sent < ENDLESS_FAST_BYTES if fast else time.monotonic() < until:
        sock.sendall(burst)
        sent += len(burst)
        if not fast:
            time.sleep(0.02)


def answered(answer):
    return [("key",), ("request",), ("send", answer)]


def every_kind():
    return response(0, [("Byte", 255), ("Int16", -32768), ("Int32", 2**31 - 1), ("Int64", -(2**63)),
                        ("Float", 1.5), ("Double", -0.0), ("String", "h\u00e9 \"q\""),
                        ("ByteArray", [0, 128, 255]), ("Int16Array", [1, -2]), ("Int32Array", []),
                        ("Int64Array", [2**63 - 1]), ("FloatArray", [0.25]), ("DoubleArray", [1e300, 5e-324]),
                        ("StringArray", ["", "a"])])


HAS = ["ServiceProvider", "HasInterface", "String:SyncManager"]
# (what, script of the one connection, exit code); every call is HAS.
ANSWERS = [
    ("status 0 and a Byte", answered(case_bytes("response.has_interface_yes")), 0),
    ("status 0 and every kind", answered(every_kind()), 0),
    ("status 0 and a StringArray", answered(case_bytes("response.all_interfaces")), 0),
    ("status 1 with a type name and a text", answered(response(1, [("String", "E"), ("String", "went wrong")])), 1),
    ("status 1 without arguments", answered(response(1)), 1),
    ("status 2", answered(case_bytes("response.interface_not_found")), 1),
    ("status 3", answered(case_bytes("response.method_not_found")), 1),
    ("status 4 with an index", answered(case_bytes("response.argument_index_0")), 1),
    ("status 5 with a code", answered(response(5, [("Int32", 77)])), 1),
    ("a status no one knows", answered(response(9, [("Int32", 1)])), 1),
    ("a negative status", answered(response(-3)), 1),
]
BAD_ANSWERS = [
    ("an unknown argument code", answered(int32(0) + int32(1) + values("Byte", [14]) + int32(0))),
    ("the status as a Byte value", answered(values("Byte", [0]) + int32(0))),
    ("the status with count 2", answered(values("Int32", [0, 0]) + int32(0))),
    ("a Byte argument as an Int16", answered(int32(0) + int32(1) + values("Byte", [0]) + values("Int16", [1]))),
    ("an array count other than its value's", answered(int32(0) + int32(1) + values("Byte", [9]) + int32(2) + values("Int32", [1]))),
    ("an answer cut short, then closed", answered(case_bytes("response.has_interface_yes")[:20]) + [("close",)]),
    ("closed without an answer", [("key",), ("request",), ("close",)]),
    ("reset without an answer", [("key",), ("request",), ("reset",)]),
    ("closed before the key was read", [("close",)]),
    ("a string argument without its end", answered(int32(0) + int32(1) + values("Byte", [6]) + head("String", 50) + b"abc") + [("close",)]),
]
TIMED_OUT = [
    ("no answer", [("key",), ("request",), ("silent",)]),
    ("half an answer", answered(case_bytes("response.has_interface_yes")[:20]) + [("silent",)]),
]
ENDLESS = 2**31 - 1
# Answers that never end: a DoubleArray announced with 2^31-1 elements, or 2^31-1
# Byte arguments, whose bytes come fast or slowly.
ENDLESS_DOUBLES = int32(0) + int32(1) + values("Byte", [12]) + int32(ENDLESS) + head("Double", ENDLESS)
ENDLESS_ARGUMENTS = int32(0) + int32(ENDLESS)
ENDLESS_ANSWERS = [
    (f"{what}, {'fast' if fast else 'slowly'}", answered(start) + [("endless", piece, fast)])
    for what, start, piece in [("endless doubles", ENDLESS_DOUBLES, bytes(8)),
                               ("endless Byte arguments", ENDLESS_ARGUMENTS, values("Byte", [0]) + values("Byte", [7]))]
    for fast in (True, False)
]


TOOLS = {"cpp": lambda: [CALL_PATH], "python": lambda: [sys.executable, "-m", "qorrpc", "call"]}


def run_tool(tool, options, scripts, words=HAS, listen_after=0.0, wait=ANSWER_WAIT):
    """((stdout, stderr, exit code), what the fake server received)."""
    server = FakeServer(scripts, listen_after, wait)
    try:
        done = subprocess.run(TOOLS[tool]() + options + ["127.0.0.1", str(server.port)] + words,
                              capture_output=True, env=child_env(), timeout=60)
    finally:
        server.stop()
    return (done.stdout, done.stderr, done.returncode), [b"".join(r) for r in server.received]


@needs_call_tool
class CallTools(unittest.TestCase):
    answer_wait = ANSWER_WAIT

    def run_all(self, runs):
        """For each (options, scripts[, listen_after]) the outcomes of both
        tools, (cpp, python); the runs go side by side, each with a fake
        server of its own."""
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            futures = [[pool.submit(run_tool, tool, run[0], run[1], HAS, *(run[2:] or (0.0,)), wait=self.answer_wait)
                        for tool in TOOLS] for run in runs]
            return [tuple(f.result() for f in pair) for pair in futures]

    def assertAlike(self, outcomes, code):
        (cpp, cpp_received), (python, python_received) = outcomes
        self.assertEqual(python, cpp)
        self.assertEqual(cpp[2], code, cpp)
        self.assertEqual(python_received, cpp_received)

    def test_every_kind_of_answer(self):
        runs = [(options, [script]) for _, script, _ in ANSWERS for options in ([], ["--json"])]
        for (what, _, code), outcomes in zip([a for a in ANSWERS for _ in range(2)], self.run_all(runs)):
            with self.subTest(what):
                self.assertAlike(outcomes, code)
                self.assertEqual(outcomes[0][1], [key() + case_bytes("request.has_interface")])

    def test_bad_answers_are_communication_failures(self):
        runs = [(options, [script]) for _, script in BAD_ANSWERS for options in ([], ["--json"])]
        for (what, _), outcomes in zip([a for a in BAD_ANSWERS for _ in range(2)], self.run_all(runs)):
            with self.subTest(what):
                self.assertAlike(outcomes, 3)

    def test_a_time_limit_bounds_the_call(self):
        runs = [(["--timeout", "0.5"], [script]) for _, script in TIMED_OUT]
        for (what, _), outcomes in zip(TIMED_OUT, self.run_all(runs)):
            with self.subTest(what):
                self.assertAlike(outcomes, 3)
                self.assertIn(b"-10", outcomes[0][0][1])

    def test_a_time_limit_holds_against_an_endless_answer(self):
        runs = [(["--timeout", "0.5"], [script]) for _, script in ENDLESS_ANSWERS]
        started = time.monotonic()
        for (what, _), outcomes in zip(ENDLESS_ANSWERS, self.run_all(runs)):
            with self.subTest(what):
                self.assertAlike(outcomes, 3)
                self.assertIn(b"-10", outcomes[0][0][1])
        # All side by side: each tool's run ends soon after its limit.
        self.assertLess(time.monotonic() - started, 0.5 + 10)

    def test_connection_attempts(self):
        # Refused until the listener comes up, after the first attempt.
        [late] = self.run_all([(["--attempts", "4"], [answered(case_bytes("response.has_interface_yes"))], 0.5)])
        self.assertAlike(late, 0)
        with socket.socket() as unused:
            unused.bind(("127.0.0.1", 0))
            port = str(unused.getsockname()[1])
            runs = [subprocess.run(TOOLS[tool]() + ["--attempts", "2", "127.0.0.1", port] + HAS,
                                   capture_output=True, env=child_env(), timeout=60) for tool in TOOLS]
        (cpp, python) = [(r.stdout, r.stderr, r.returncode) for r in runs]
        self.assertEqual(python, cpp)
        self.assertEqual(cpp[2], 3)
        self.assertIn(b"-6", cpp[1])


YES = case_bytes("response.has_interface_yes")
NO = case_bytes("response.has_interface_no")


class PythonClient(unittest.TestCase):
    """The Python Client against the fake server, as the C++ client behaves."""

    def call(self, client, name):
        return client.call("ServiceProvider", "HasInterface", name)

    def test_a_call_after_a_timed_out_one_connects_again(self):
        # The first connection answers only after the call gave up.
        late = [("key",), ("request",), ("pause", 1.0), ("send", YES)]
        server = FakeServer([late, answered(NO)])
        try:
            with qorrpc.Client("127.0.0.1", server.port) as client:
                with self.assertRaises(qorrpc.CommunicationError) as caught:
                    client.call("ServiceProvider", "HasInterface", "SyncManager", timeout=0.3)
                self.assertEqual(caught.exception.code, -10)
                self.assertEqual(self.call(client, "Nope"), [0])
        finally:
            server.stop()
        self.assertEqual(len(server.received), 2)

    def test_a_call_after_a_lost_connection_connects_again(self):
        server = FakeServer([[("key",), ("request",), ("close",)], answered(YES)])
        try:
            with qorrpc.Client("127.0.0.1", server.port) as client:
                with self.assertRaises(qorrpc.CommunicationError) as caught:
                    self.call(client, "SyncManager")
                self.assertEqual(caught.exception.code, -15)
                self.assertEqual(self.call(client, "SyncManager"), [1])
        finally:
            server.stop()

    def test_threads_sharing_a_client_are_served_in_turn(self):
        calls = 200
        # Each answer tells the request apart: Byte 1 for "SyncManager", 0 otherwise.
        script = [("key",)] + [step for _ in range(calls) for step in (("request",), ("answer",))]
        server = _EchoingFakeServer([script])
        wrong = []
        try:
            client = qorrpc.Client("127.0.0.1", server.port, timeout=ANSWER_WAIT)

            def caller(name, expected):
                for _ in range(calls // 2):
                    try:
                        got = self.call(client, name)
                    except qorrpc.RpcError as failure:
                        wrong.append(repr(failure))
                        return
                    if got != [expected]:
                        wrong.append(got)

            threads = [threading.Thread(target=caller, args=("SyncManager", 1)),
                       threading.Thread(target=caller, args=("Nope", 0))]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(60)
            client.close()
        finally:
            server.stop()
        self.assertEqual(wrong[:5], [])


class _EchoingFakeServer(FakeServer):
    """A fake server whose ("answer",) step answers the request read last."""

    def _run(self, sock, script, got):
        sock.settimeout(ANSWER_WAIT)
        reader = Reader(sock)
        try:
            for step in script:
                if step[0] == "key":
                    got.append(reader.value()[0])
                elif step[0] == "request":
                    got.append(read_request(reader))
                else:
                    sock.sendall(YES if got[-1].endswith(string("SyncManager")) else NO)
        except (OSError, ValueError, IndexError):  # a garbled request ends the script
            pass
        finally:
            sock.close()


if __name__ == "__main__":
    unittest.main()
