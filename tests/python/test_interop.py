"""The Python peer against the C++ programs, both ways: every kind with edge
values, every exception, and the tools' output compared line by line."""

import array
import contextlib
import itertools
import math
import os
import re
import socket
import sys
import time
import unittest

from peers import (
    CALL_PATH,
    ECHO_HOST_PATH,
    HERE,
    HOST_PATH,
    Child,
    child_env,
    needs_cpp,
    needs_numpy,
    numpy,
    python_tool,
    qorrpc,
    raw_connection,
    read_response,
    run,
)
from qorrpc.kinds import kind_of

I64 = (-(2**63), 2**63 - 1)
EDGE_VALUES = [
    qorrpc.Byte(-128), qorrpc.Byte(255), qorrpc.Int16(-32768), qorrpc.Int16(32767),
    -(2**31), 2**31 - 1, qorrpc.Int64(I64[0]), qorrpc.Int64(I64[1]),
    qorrpc.Float(3.4028234663852886e38), qorrpc.Float(-1e-45), qorrpc.Float(math.inf),
    math.nan, math.inf, -math.inf, -0.0, 5e-324,
    "", "h\u00e9\u20ac", qorrpc.String(b"\xff\xfe not UTF-8 \x80"),
    b"", b"\x00\x80\xff", qorrpc.Int16Array(), qorrpc.Int16Array([-32768, 32767]),
    qorrpc.Int32Array([-(2**31), 0, 2**31 - 1]), qorrpc.Int64Array(I64), qorrpc.FloatArray([math.inf, -0.0, 1.5]),
    qorrpc.DoubleArray([math.nan, -math.inf, 1e308]), qorrpc.DoubleArray(), [], ["", "a", qorrpc.String(b"\xc3(")],
]


def same(a, b):
    if kind_of(a) is not kind_of(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if hasattr(a, "typecode") and a.typecode in "fd":
        return len(a) == len(b) and all(same(float(x), float(y)) for x, y in zip(a, b))
    return a == b


@needs_cpp
class PythonClientToCppHost(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.echo = Child([ECHO_HOST_PATH])
        cls.host = Child([HOST_PATH, "--part-port", "6001"])

    @classmethod
    def tearDownClass(cls):
        cls.echo.stop()
        cls.host.stop()

    def test_every_kind_round_trips_with_edge_values(self):
        with qorrpc.Client("127.0.0.1", self.echo.port) as client:
            for value in EDGE_VALUES:
                with self.subTest(value=value):
                    back = client.call("Echo", "Echo", value)
                    self.assertTrue(same(back[0], value), (back, value))
            many = client.call("Echo", "Echo", *EDGE_VALUES)
            self.assertTrue(all(same(a, b) for a, b in zip(many, EDGE_VALUES)))

    @needs_numpy
    def test_numpy_arrays_round_trip(self):
        with qorrpc.Client("127.0.0.1", self.echo.port, numpy=True) as client:
            for dtype in ("i1", "i2", "i4", "i8", "f4", "f8"):
                values = numpy.arange(-1000, 1000).astype(dtype)
                back = client.call("Echo", "Echo", values)[0]
                self.assertEqual(back.dtype, numpy.dtype(dtype))
                self.assertTrue(numpy.array_equal(back, values))

    def test_large_arrays_round_trip_whole_and_in_order(self):
        # Sizes around the pieces large arrays are sent and received in.
        counts = [64 * 1024 // 8 + 1, (1 << 20) // 2 + 3, 3 * (1 << 19) + 5]
        kinds = [qorrpc.ByteArray, qorrpc.Int16Array, qorrpc.Int32Array, qorrpc.Int64Array, qorrpc.FloatArray, qorrpc.DoubleArray]
        with qorrpc.Client("127.0.0.1", self.echo.port) as client:
            for kind in kinds:
                for count in counts:
                    with self.subTest(kind=kind.__name__, count=count):
                        if kind is qorrpc.ByteArray:
                            values = kind(bytes(range(256)) * (count // 256) + bytes(count % 256))
                        else:
                            code = qorrpc.kinds.array_code(kind.kind)
                            values = kind(array.array(code, (i % 30000 - 15000 if code not in "fd" else i * 0.5 for i in range(count))))
                        back = client.call("Echo", "Echo", values, values[:3])[0]
                        self.assertIs(type(back), kind)
                        self.assertEqual(len(back), len(values))
                        self.assertTrue(back == values)

    @needs_numpy
    def test_large_numpy_arrays_round_trip(self):
        with qorrpc.Client("127.0.0.1", self.echo.port, numpy=True) as client:
            for dtype in ("i1", "i2", "i4", "i8", "f4", "f8"):
                for count in (64 * 1024 + 1, 3 * (1 << 20) + 5):
                    with self.subTest(dtype=dtype, count=count):
                        values = (numpy.arange(count) % 100).astype(dtype)
                        back = client.call("Echo", "Echo", values)[0]
                        self.assertEqual(back.dtype, numpy.dtype(dtype))
                        self.assertTrue(numpy.array_equal(back, values))

    def test_every_exception(self):
        port, host = self.echo.port, self.host.port
        with qorrpc.Client("127.0.0.1", port) as client:
            with self.assertRaises(qorrpc.GeneralError) as caught:
                client.call("Echo", "Fail")
            self.assertEqual((caught.exception.type_name, caught.exception.text), ("std::runtime_error", "asked to fail"))
            self.assertEqual(str(caught.exception), "Error calling Echo.Fail: std::runtime_error: asked to fail")
            with self.assertRaisesRegex(qorrpc.InterfaceNotFound, r"^Error calling No.Such: Unknown interface\.$"):
                client.call("No", "Such")
            with self.assertRaisesRegex(qorrpc.MethodNotFound, r"^Error calling Echo.Nope: Unknown method\.$"):
                client.call("Echo", "Nope")
        with qorrpc.Client("127.0.0.1", host) as client:
            with self.assertRaises(qorrpc.ArgumentError) as caught:
                client.call("SyncManager", "FatalError")
            self.assertEqual((caught.exception.index, str(caught.exception)), (0, "Error calling SyncManager.FatalError: Bad or missing argument, index=0"))
            self.assertEqual(client.call("ServiceRegistry", "RegisterParticipant"), [6001])
        closed = qorrpc.Client("127.0.0.1", port)
        closed.close()
        self.assertRaisesRegex(qorrpc.NotConnected, "^Has not connected to the server$", closed.call, "Echo", "Echo")
        with _refusing_port() as refusing, self.assertRaisesRegex(qorrpc.CommunicationError, r"^Low-level communication error -6: Can't create socket \(127\.0\.0\.1:%d: connection refused\)$" % refusing):
            qorrpc.Client("127.0.0.1", refusing)
        os.environ["QORLUX_RPC_HANDSHAKE_KEY"] = "OtherKey/1"
        try:
            with qorrpc.Client("127.0.0.1", port) as client:
                with self.assertRaises(qorrpc.CommunicationError) as caught:
                    client.call("Echo", "Echo")
                self.assertEqual(caught.exception.code, -15)
            os.environ["QORLUX_RPC_HANDSHAKE_KEY"] = "short"
            with self.assertRaises(qorrpc.CommunicationError) as caught:
                qorrpc.Client("127.0.0.1", port)
            self.assertEqual(caught.exception.code, -2)
            self.assertRaisesRegex(qorrpc.RpcError, "QORLUX_RPC_HANDSHAKE_KEY", qorrpc.Server)
        finally:
            del os.environ["QORLUX_RPC_HANDSHAKE_KEY"]


@contextlib.contextmanager
def _refusing_port():
    """A port nobody listens on, held bound meanwhile: no server of a test
    running beside can take it, so every connect to it is refused."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        yield sock.getsockname()[1]


# Calls given to both call tools, as KIND:VALUE words.
CALL_WORDS = [
    ["Echo", "Echo", "Byte:255", "Byte:-128", "Int16:-32768", "Int32:2147483647", "Int64:-9223372036854775808"],
    ["Echo", "Echo", "Float:3.4028235e38", "Float:1e-45", "Float:0.1", "Double:NaN", "Double:-Infinity", "Double:-0", "Double:5e-324"],
    ["Echo", "Echo", "String:", "String:h\u00e9", "String:tab\there", "String:\udcff\udcfenot UTF-8", "StringArray:[]", 'StringArray:["a","\\u0001\\"q"]'],
    ["Echo", "Echo", "ByteArray:[]", "ByteArray:[-128,255,0]", "Int16Array:[1,-2]", "Int32Array:[-2147483648]", "Int64Array:[9223372036854775807]"],
    ["Echo", "Echo", 'FloatArray:[1.5,"NaN","-Infinity",16777217]', 'DoubleArray:[0.1,1e300,"Infinity"]', "DoubleArray:[]"],
    ["Echo", "Fail"],
    ["Echo", "Nope"],
    ["Nope", "Echo"],
    ["ServiceProvider", "HasInterface"],
    ["ServiceProvider", "HasInterface", "String:Echo"],
    ["ServiceProvider", "GetAllInterfaces"],
]
USAGE_ERRORS = [["Echo"], ["--attempts", "0", "Echo", "Echo"], ["Echo", "Echo", "Int16:40000"], ["Echo", "Echo", "Float:1e39"],
                ["Echo", "Echo", "Bad:1"], ["Echo", "Echo", "Int32Array:[1,"], ["--json=1", "Echo", "Echo"]]


@needs_cpp
class ToolsSideBySide(unittest.TestCase):
    """The same calls through qorrpc-call and `python3 -m qorrpc call`, to the
    C++ echo host and to a Python server with the same servant."""

    @classmethod
    def setUpClass(cls):
        cls.cpp = Child([ECHO_HOST_PATH])
        cls.python = Child([sys.executable, os.path.join(HERE, "echo_server.py")])

    @classmethod
    def tearDownClass(cls):
        cls.cpp.stop()
        cls.python.stop()

    def both(self, words, port):
        return run([CALL_PATH] + words(port)), run(python_tool("call", *words(port)))

    def test_calls_print_the_same_lines_and_exit_the_same(self):
        for call in CALL_WORDS:
            for json in ([], ["--json"]):
                words = lambda port: json + ["127.0.0.1", str(port)] + call
                with self.subTest(call=call, json=json):
                    reference, python = self.both(words, self.cpp.port)
                    if call[1] != "Fail":
                        self.assertEqual(reference, python)
                    # C++ peers and the Python server answer alike, but for the
                    # type name of what a method raised.
                    cpp_to_python = run([CALL_PATH] + words(self.python.port))
                    if call[1] == "Fail":
                        reference = tuple(r.replace(b"std::runtime_error", b"ValueError") for r in reference[:2]) + reference[2:]
                    self.assertEqual(reference, cpp_to_python)

    def test_usage_errors_and_communication_failures(self):
        for words in USAGE_ERRORS:
            with self.subTest(words=words):
                line = lambda port: ["127.0.0.1", str(port)] + words if words[0] == "Echo" else words[:2] + ["127.0.0.1", str(port)] + words[2:]
                (out, err, code), (p_out, p_err, p_code) = self.both(line, self.cpp.port)
                self.assertEqual((out, err.splitlines()[0], code), (p_out, p_err.splitlines()[0], p_code))
        with _refusing_port() as refusing:
            for json in ([], ["--json"]):
                reference, python = self.both(lambda _: json + ["127.0.0.1", str(refusing), "Echo", "Echo"], 0)
                self.assertEqual(reference, python)

    def test_timeout_bounds_a_call_that_gets_no_answer(self):
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(1)
            started = time.monotonic()
            out, err, code = run(python_tool("call", "--timeout", "0.5", "127.0.0.1", str(silent.getsockname()[1]), "Echo", "Echo"))
            self.assertLess(time.monotonic() - started, 5)
        self.assertEqual((out, err, code), (b"", b"CommunicationException -10: Low-level communication error -10: Time out\n", 3))


SETUP_CALLS = [
    ["ServiceRegistry", "RegisterParticipant"],
    ["SyncManager", "YieldToken"],
    ["ServiceRegistry", "RegisterServiceProvider", "Int32:0", "String:h\u00e9st", "Int32:5000"],
    ["ServiceRegistry", "RegisterParticipant"],
    ["ServiceRegistry", "RegisterParticipant"],
    ["ServiceRegistry", "RegisterServiceProvider", "Int32:0", "String:x"],
    ["SyncManager", "FatalError"],
    ["SyncManager", "FatalError", "String:disk \u0001full"],
    ["SyncManager", "PausedAtSyncPoint"],
]


@needs_cpp
class HostsSideBySide(unittest.TestCase):
    def serve(self, command):
        host = Child(command + ["--part-port", "6001", "--part-port", "6002"])
        outcomes = []
        for call in SETUP_CALLS:
            out, err, code = run([CALL_PATH, "--json", "127.0.0.1", str(host.port)] + call)
            # A database exception's text ends in the stack of the host it came from.
            outcomes.append((out.split(b"\\n  at ")[0], code))
        out, err, code = host.stop()
        return host.first_line.split()[:2], outcomes, out.splitlines(), err, code

    def test_the_hosts_answer_and_print_the_same(self):
        reference = self.serve([HOST_PATH])
        python = self.serve(python_tool("host"))
        self.assertEqual(reference, python)
        self.assertIn(b'/direct-setup/host = "h\xc3\xa9st"', python[2])

    def test_a_fresh_host_has_its_setup_directory(self):
        # A host program makes /direct-setup before its peers come: the
        # registry answers the first call at once.
        outcomes = []
        for command in ([HOST_PATH], python_tool("host")):
            host = Child(command)
            call = ["ServiceRegistry", "RegisterServiceProvider", "String:any", "String:h", "Int32:5000"]
            outcomes.append((run([CALL_PATH, "127.0.0.1", str(host.port)] + call), host.stop()[:2]))
        self.assertEqual(outcomes[0], ((b"status 0\n", b"", 0), (b'/direct-setup/host = "h"\n/direct-setup/method = "RegisterServiceProvider"\n/direct-setup/port = 5000\n', b"")))
        self.assertEqual(outcomes[1], outcomes[0])

    def test_no_failing_setup_call_tells_the_peer_the_hosts_layout(self):
        fresh = [
            ("ServiceRegistry", "RegisterServiceProvider", [0, "h", 5000]),
            ("ServiceRegistry", "RegisterParticipant", []),
        ]
        # The hosts made the directory before they listened: either way the one
        # failure is the participant port nobody set.
        made = [("SyncManager", "YieldToken", [])] + fresh[1:]
        # Traces are the host's to turn on; off, the text ends at the directory.
        hosts = ([HOST_PATH], python_tool("host"))
        for command, traced, calls in itertools.product(hosts, (False, True), (fresh, made)):
            with self.subTest(host=command[-1], traced=traced, calls=calls):
                env = child_env(QORRPC_STACK_TRACES="1" if traced else "0")
                host = Child(command, env=env)
                try:
                    forbidden = _layout_of(host.process.pid)
                    sock = raw_connection(host.port)
                    with sock:
                        answers = []
                        for interface, method, args in calls:
                            sock.sendall(qorrpc.wire.request_bytes(interface, method, args))
                            answers.append(read_response(sock))
                    failed = [results[1] for status, results in answers if status == 1]
                    self.assertEqual(len(failed), 1, answers)
                    for text in failed:
                        self.assertTrue(text.startswith("Exception: NotFound: "), text)
                        self.assertEqual("\n  at " in text, traced, text)
                        self.assertIsNone(re.search("0x[0-9a-fA-F]|[A-Za-z]:\\\\", text), text)
                        for name in forbidden:
                            self.assertNotIn(name, text)
                finally:
                    host.stop()

    def test_usage(self):
        for words in (["--port", "x"], ["--part-port", "0"], ["extra"], ["--idle-limit", "0"], ["--idle-limit"], ["--idle-limit=x"],
                      ["--memory-limit", "0"], ["--port", "1", "--", "x"], ["--version"]):
            with self.subTest(words=words):
                self.assertEqual(run([HOST_PATH] + words), run(python_tool("host", *words)))


def _layout_of(pid):
    """The paths and file names of what a process has mapped, and of the
    Python package's files: nothing a peer should read in an answer."""
    names = set()
    package = os.path.dirname(os.path.abspath(qorrpc.__file__))
    paths = [os.path.join(package, name) for name in os.listdir(package)]
    with open("/proc/%d/maps" % pid) as maps:
        paths += [line[line.index("/"):].rstrip("\n") for line in maps if "/" in line]
    for path in paths:
        names.update((path, os.path.basename(path)))
    names.update((package, os.path.dirname(package), sys.executable))
    return names


if __name__ == "__main__":
    unittest.main()
