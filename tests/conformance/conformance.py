"""What the conformance suites share: the protocol's data files, a small
encoder of our own (so that a fault of one peer's wire code cannot hide in the
suite), the server under test and raw sockets on 127.0.0.1.

The server under test is the command line in QORRPC_CONFORMANCE_SERVER (a JSON
list); its first output line ends in its port. QORRPC_CONFORMANCE_TARGET names
it ("cpp", "python", "python_forever", "c", "wine") for what is known of one
target. With QORRPC_CONFORMANCE_STOP=input-end the server is stopped by the end
of its standard input rather than by SIGTERM (qorrpc-host.exe under Wine)."""

import contextlib
import functools
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PROTOCOL = os.path.join(ROOT, "protocol")
PYTHON_ROOT = os.path.join(ROOT, "python")

with open(os.path.join(PROTOCOL, "constants.json"), encoding="utf-8") as _file:
    CONSTANTS = json.load(_file)
with open(os.path.join(PROTOCOL, "wire_cases.json"), encoding="utf-8") as _file:
    WIRE_CASES = {case["name"]: case for case in json.load(_file)["cases"]}

TARGET = os.environ.get("QORRPC_CONFORMANCE_TARGET", "")
STOP_AT_INPUT_END = os.environ.get("QORRPC_CONFORMANCE_STOP") == "input-end"
SLOW = os.environ.get("QORRPC_SLOW_TESTS") == "1"
KIND_CODES = {kind["name"]: kind["code"] for kind in CONSTANTS["arg_kinds"]}
WIRE_CODES = {wire["name"]: wire["code"] for wire in CONSTANTS["wire_types"]}
ARRAY_OFFSET = CONSTANTS["array_code_offset"]
DEFAULT_KEY = CONSTANTS["handshake"]["default_key"]
LIMITS = CONSTANTS["limits"]


def case_bytes(name):
    return bytes.fromhex(WIRE_CASES[name]["hex"])


# How long a test marked with a known fault waits for an answer: it is expected
# not to come, and the wait only has to show that.
KNOWN_FAULT_WAIT = 3.0


def known_fault(targets, why):
    """Marks a test as expected to fail for the named targets until their
    fault is mended (it then waits KNOWN_FAULT_WAIT for answers); for every
    other target it runs as usual."""

    def mark(test):
        if TARGET not in targets:
            return test

        @functools.wraps(test)
        def shortened(self, *args, **kwargs):
            self.answer_wait = KNOWN_FAULT_WAIT
            return test(self, *args, **kwargs)

        return unittest.expectedFailure(shortened)

    return mark


# ---- encoding ----------------------------------------------------------------

_FORMATS = {"Byte": "b", "Int16": "h", "Int32": "i", "Int64": "q", "Float": "f", "Double": "d"}


def head(wire, count):
    return struct.pack(">Bi", WIRE_CODES[wire], count)


def values(wire, elements):
    if wire == "Byte":
        elements = [e - 256 if e > 127 else e for e in elements]
    return head(wire, len(elements)) + struct.pack(">%d%s" % (len(elements), _FORMATS[wire]), *elements)


def string(text):
    raw = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    return head("String", len(raw) + 1) + raw + b"\0"


def int32(value):
    return values("Int32", [value])


def argument(kind, value):
    code = values("Byte", [KIND_CODES[kind]])
    if kind == "String":
        return code + string(value)
    if kind in _FORMATS:
        return code + values(kind, [value])
    body = int32(len(value))
    if not value:
        return code + body
    if kind == "StringArray":
        return code + body + b"".join(string(v) for v in value)
    return code + body + values(kind[: -len("Array")], value)


def arguments(args):
    return int32(len(args)) + b"".join(argument(kind, value) for kind, value in args)


def request(interface, method, args=()):
    return string(interface) + string(method) + arguments(args)


def response(status, args=()):
    return int32(status) + arguments(args)


def key(text=DEFAULT_KEY):
    return string(text)


def encode_case(case):
    """The bytes a wire case's meaning stands for, by this module's encoder."""
    form = case["form"]
    if form == "value":
        if case["wire_type"] == "String":
            return string(case["text"])
        return values(case["wire_type"], case["elements"])
    if form == "argument":
        return argument(*case["arg"])
    if form == "handshake":
        return key(case["key"])
    if form == "request":
        return request(case["interface"], case["method"], case["args"])
    return response(case["status"], case["args"])


# ---- reading answers ---------------------------------------------------------


class Closed(Exception):
    """The peer closed the connection before a whole answer came."""


class Reader:
    """Reads typed values from a socket, as many bytes as each needs."""

    def __init__(self, sock):
        self.sock = sock
        self.data = b""

    def take(self, n):
        while len(self.data) < n:
            got = self.sock.recv(65536)
            if not got:
                raise Closed("closed after %d bytes of %d" % (len(self.data), n))
            self.data += got
        taken, self.data = self.data[:n], self.data[n:]
        return taken

    def value(self):
        raw = self.take(5)
        wire, count = struct.unpack(">Bi", raw)
        widths = [c["width"] for c in CONSTANTS["wire_types"] if c["code"] == wire]
        if not widths:
            raise ValueError("wire type %d" % wire)
        width = widths[0]
        return raw + self.take(width * count), wire, count

    def int32(self):
        raw, _, _ = self.value()
        return raw, struct.unpack(">i", raw[5:9])[0]

    def argument(self):
        raw, _, _ = self.value()
        code = raw[5]
        if code <= KIND_CODES["String"]:
            return raw + self.value()[0]
        count_raw, count = self.int32()
        raw += count_raw
        if count and code == KIND_CODES["StringArray"]:
            for _ in range(count):
                raw += self.value()[0]
        elif count:
            raw += self.value()[0]
        return raw

    def response(self):
        """The raw bytes of one whole response."""
        raw, _ = self.int32()
        count_raw, count = self.int32()
        raw += count_raw
        for _ in range(count):
            raw += self.argument()
        return raw


def split_response(raw):
    """(status, [raw argument bytes]) of a response's bytes."""
    reader = Reader(None)
    reader.data = raw
    status = struct.unpack(">i", reader.int32()[0][5:9])[0]
    count = reader.int32()[1]
    return status, [reader.argument() for _ in range(count)]


def argument_text(raw):
    """The text of a String argument's bytes."""
    return raw[11:-1]


# ---- the server under test ---------------------------------------------------


def child_env(**extra):
    env = dict(os.environ)
    env["PYTHONPATH"] = PYTHON_ROOT + os.pathsep + env.get("PYTHONPATH", "")
    env.update(extra)
    return env


class Host:
    """The server under test in a child process of its own, started with the
    extra `arguments` (every host takes "--part-port N"). Its output after the
    first line is the keys under "/direct-setup" that its peers changed, one
    line each ("KEY = VALUE" or "KEY removed"); `keys()` replays them."""

    def __init__(self, command=None, arguments=(), descriptors=None, preexec=None, **env):
        """`descriptors`: the most descriptors the server may hold open; `preexec`
        runs in the child before the server starts (limits of its own)."""
        command = (command or json.loads(os.environ["QORRPC_CONFORMANCE_SERVER"])) + list(arguments)

        def limit_descriptors():
            import resource

            resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))

        self.process = subprocess.Popen(
            command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env(**env),
            preexec_fn=limit_descriptors if descriptors else preexec
        )
        self.lines = []
        self.errors = []
        self.new_line = threading.Condition()
        first = self.process.stdout.readline().decode()
        # Both pipes are read all along, so that a talkative host never blocks.
        self.readers = [
            threading.Thread(target=self._read_lines, daemon=True),
            threading.Thread(target=lambda: self.errors.extend(iter(self.process.stderr.readline, b"")), daemon=True),
        ]
        for reader in self.readers:
            reader.start()
        if not first:
            _, err, _ = self.stop()
            raise RuntimeError("%s did not start: %s" % (command, err))
        # "listening on HOST:PORT"
        self.host_text, port = first.strip().split()[-1].rsplit(":", 1)
        self.port = int(port)

    def _read_lines(self):
        for line in iter(self.process.stdout.readline, b""):
            with self.new_line:
                self.lines.append(line)
                self.new_line.notify_all()

    def keys(self, start):
        """The keys as the host's lines have changed them from `start`."""
        keys = dict(start)
        with self.new_line:
            lines = list(self.lines)
        for line in lines:
            text = line.decode("utf-8", "surrogateescape").rstrip("\r\n")
            if not text:
                continue
            if text.endswith(" removed"):
                keys.pop(text[: -len(" removed")], None)
            else:
                name, _, shown = text.partition(" = ")
                keys[name] = shown if shown.startswith("<") else json.loads(shown)
        return keys

    def wait_for_keys(self, start, expected, within):
        """The keys once they equal `expected`, or as they are after `within`
        seconds."""
        deadline = time.monotonic() + within
        with self.new_line:
            while self.keys(start) != expected and time.monotonic() < deadline:
                self.new_line.wait(deadline - time.monotonic())
        return self.keys(start)

    def alive(self):
        return self.process.poll() is None

    def memory(self, field):
        """A size in bytes from the server's /proc status: "VmRSS", "VmHWM" (its peak)."""
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        raise KeyError(field)

    def cpu_seconds(self):
        """The CPU time the server has used so far (Linux: /proc)."""
        with open("/proc/%d/stat" % self.process.pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    @contextlib.contextmanager
    def paused(self):
        """Stops the server while the body runs: what peers do meanwhile waits
        in its sockets and listen queue, and meets it all in one wake-up."""
        self.process.send_signal(signal.SIGSTOP)
        try:
            yield
        finally:
            self.process.send_signal(signal.SIGCONT)

    def stop(self):
        # A host told to stop at the end of its input stops when it is closed.
        self.process.stdin.close()
        if self.process.poll() is None and not STOP_AT_INPUT_END:
            self.process.terminate()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        for reader in self.readers:
            reader.join(timeout=20)
        for pipe in (self.process.stdout, self.process.stderr):
            pipe.close()
        with self.new_line:
            out = b"".join(self.lines)
        return out, b"".join(self.errors), self.process.returncode


needs_server = unittest.skipUnless(
    os.environ.get("QORRPC_CONFORMANCE_SERVER"),
    "QORRPC_CONFORMANCE_SERVER names the server under test (ctest sets it)",
)

# Long enough for any server on a loaded machine; a wait this long is a fault.
ANSWER_WAIT = 20.0


class ServerCase(unittest.TestCase):
    """A fresh server for every test and the sockets the test opens."""

    answer_wait = ANSWER_WAIT
    host_arguments = ()

    def setUp(self):
        self.host = Host(arguments=self.host_arguments)
        self.sockets = []
        self.readers = {}

    def tearDown(self):
        for sock in self.sockets:
            sock.close()
        # Whatever its peers did, the server is still serving and stops cleanly
        # when asked (a sanitizer's report at exit shows here too).
        running = self.host.alive()
        _, err, code = self.host.stop()
        self.assertTrue(running, "the server had ended: %s" % err.decode(errors="replace")[-2000:])
        self.assertEqual(code, 0, err.decode(errors="replace")[-2000:])

    def connect(self, send_key=True):
        sock = socket.create_connection(("127.0.0.1", self.host.port), timeout=self.answer_wait)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sockets.append(sock)
        if send_key:
            sock.sendall(key())
        return sock

    def close(self, sock):
        self.sockets.remove(sock)
        self.readers.pop(sock, None)
        sock.close()

    def answer(self, sock):
        """One whole response; bytes read beyond it stay for the next."""
        if sock not in self.readers:
            self.readers[sock] = Reader(sock)
        return self.readers[sock].response()

    def call(self, sock, request_bytes):
        sock.sendall(request_bytes)
        return self.answer(sock)

    def assertServed(self, sock=None):
        """A keyed connection gets the exact answer to GetAllInterfaces."""
        sock = sock or self.connect()
        self.assertEqual(
            self.call(sock, case_bytes("request.get_all_interfaces")).hex(" "),
            WIRE_CASES["response.all_interfaces"]["hex"],
        )
        self.assertTrue(self.host.alive())

    def assertClosedWithoutAWord(self, sock, within=None):
        within = within or self.answer_wait
        sock.settimeout(within)
        got = []
        try:
            read_until_closed(sock, got)
        except socket.timeout:
            self.fail("still open after %.0f s; received %r" % (within, b"".join(got)))
        self.assertEqual(b"".join(got), b"", "the server wrote to a connection it closed")


def read_until_closed(sock, got):
    """Reads into the list `got` until the peer closes or resets `sock`; its
    time-out, if any, is raised."""
    try:
        while True:
            piece = sock.recv(65536)
            if not piece:
                return
            got.append(piece)
    except ConnectionResetError:
        pass


def sleep_a_little():
    """Gives the server a moment between two sends, so that they arrive apart."""
    time.sleep(0.05)
