"""`python3 -m qorrpc call ...` and `python3 -m qorrpc host ...`: the same
arguments, output lines, JSON and exit codes as qorrpc-call and qorrpc-host."""

import math
import os
import re
import signal
import sys
import threading
import time
import traceback

from . import errors, kinds, text
from .client import Client
from .errors import CommunicationError, RpcError
from .kinds import Kind
from .server import Server

CALL_USAGE = (
    "usage: qorrpc-call [--attempts N] [--timeout SECONDS] [--json] HOST PORT INTERFACE METHOD "
    "[KIND:VALUE]...\n"
    "  KIND: Byte Int16 Int32 Int64 Float Double String ByteArray Int16Array Int32Array\n"
    "        Int64Array FloatArray DoubleArray StringArray\n"
    "  VALUE: a number, the rest of the word for String, a JSON array for an array kind\n"
    "  exit: 0 status 0, 1 request exception, 2 usage error, 3 communication failure\n"
)
HOST_USAGE = (
    "usage: qorrpc-host [--port PORT] [--part-port N]... [--idle-limit SECONDS]\n"
    "                   [--stop-at-input-end]\n"
    "  serves until SIGINT or SIGTERM (with --stop-at-input-end also until its standard\n"
    "  input ends: the stop request of a parent that cannot signal, as on Windows);\n"
    "  prints 'listening on HOST:PORT', then the keys under /direct-setup that peers change\n"
    "  --idle-limit: closes, without a word, connections that send nothing for SECONDS\n"
    "                (a whole number) between calls; off unless given\n"
)
USAGE_ERROR = 2
CANNOT_SERVE = 3


class _UsageError(Exception):
    pass


def _write(stream, line):
    stream.buffer.write(line.encode("utf-8", "surrogateescape"))
    stream.flush()


class _Options:
    """The option words of a command line: "--name value", "--name=value",
    flags, "--" and the first positional word."""

    def __init__(self, words):
        self.words = words
        self.next = 0
        self.attached = None

    def at_option(self):
        word = self.words[self.next] if self.next < len(self.words) else ""
        return len(word) > 2 and word.startswith("--")

    def names(self, line):
        """The option names in turn; --help sets line["help"] and ends them."""
        while self.at_option():
            name = self.take()
            if name == "--help":
                line["help"] = True
                return
            yield name

    def at_end_of_options(self):
        return self.next < len(self.words) and self.words[self.next] == "--"

    def take(self):
        word = self.words[self.next]
        self.next += 1
        name, equals, value = word.partition("=")
        self.attached = value if equals else None
        return name

    def value(self):
        if self.attached is not None:
            value, self.attached = self.attached, None
            return value
        if self.next >= len(self.words):
            return None
        self.next += 1
        return self.words[self.next - 1]

    def number(self, name, low, high):
        value = self.value()
        if value is None:
            raise _UsageError(name + " needs a value")
        parsed = _whole(value, low, high)
        if parsed is None:
            raise _UsageError(
                "%s '%s': expected an integer from %d to %d" % (name, value, low, high)
            )
        return parsed


def _whole(word, low, high):
    """As from_chars: an optional '-' and digits, nothing else."""
    if not re.fullmatch(r"-?[0-9]+", word):
        return None
    value = int(word)
    return value if low <= value <= high else None


# ---- call ------------------------------------------------------------------------


def parse_call(words):
    line = {"help": False, "json": False, "attempts": 1, "timeout": None}
    options = _Options(words)
    for name in options.names(line):
        if name == "--json" and options.attached is None:
            line["json"] = True
        elif name == "--attempts":
            line["attempts"] = options.number(name, 1, 1000000)
        elif name == "--timeout":
            value = options.value()
            if value is None:
                raise _UsageError(name + " needs a value")
            if not text.is_json_number(value) or not 0 < float(value) < math.inf:
                raise _UsageError("%s '%s': expected a number of seconds above 0" % (name, value))
            line["timeout"] = float(value)
        else:
            raise _UsageError("unknown option '%s'" % name)
    if line["help"]:
        return line
    if options.at_end_of_options():
        options.next += 1
    first = options.next
    if len(words) < first + 4:
        raise _UsageError("expected HOST PORT INTERFACE METHOD")
    line["host"] = words[first]
    if not line["host"]:
        raise _UsageError("HOST is empty")
    line["port"] = _whole(words[first + 1], 1, 65535)
    if line["port"] is None:
        raise _UsageError("PORT '%s': expected an integer from 1 to 65535" % words[first + 1])
    line["interface"], line["method"] = words[first + 2], words[first + 3]
    line["args"] = []
    for index in range(first + 4, len(words)):
        try:
            line["args"].append(text.parse_argument(words[index]))
        except ValueError as reason:
            raise _UsageError(
                "argument %d '%s': %s" % (index - first - 3, words[index], reason)
            ) from None
    return line


# The C++ class name of each failure, as the C++ tool reports it.
_EXCEPTION_NAMES = [
    (errors.GeneralError, "GeneralException"),
    (errors.InterfaceNotFound, "InterfaceNotFoundException"),
    (errors.MethodNotFound, "MethodNotFoundException"),
    (errors.ArgumentError, "MethodArgumentException"),
    (errors.InterfaceError, "InterfaceException"),
    (errors.RequestError, "RequestException"),
    (errors.CommunicationError, "CommunicationException"),
    (errors.NotConnected, "ConnectionException"),
    (errors.RpcError, "RpcException"),
    (errors.BadArgument, "ArgumentException"),
]


def exception_name(error):
    for cls, name in _EXCEPTION_NAMES:
        if isinstance(error, cls):
            return name
    return "std::exception"


class _Outcome:
    def __init__(self, failure=None, status=0, args=(), error=None, code=None):
        self.failure = failure  # None, "request", "communication", "other"
        self.status = status
        self.args = list(args)
        self.exception = exception_name(error) if error is not None else ""
        self.error = str(error) if error is not None else ""
        if isinstance(error, CommunicationError):
            self.error = errors.communication_text(error.code)  # as the C++ tool: no reason yet
        self.code = code


def _call(line):
    try:
        client = Client(line["host"], line["port"], line["attempts"], timeout=line["timeout"])
        with client:
            try:
                results = client.call(line["interface"], line["method"], *line["args"])
            except errors.RequestError as refused:
                return _Outcome("request", refused.response_status, refused.results, refused)
            except errors.BadArgument as malformed:
                # A refusal whose arguments do not fit its status.
                return _Outcome("request", malformed.status, malformed.results, malformed)
            return _Outcome(None, 0, results)
    except CommunicationError as failed:
        return _Outcome("communication", error=failed, code=failed.code)
    except RpcError as failed:
        return _Outcome("other", error=failed)


def _args_json(args):
    return "[" + ",".join(
        '{"type":%s,"value":%s}' % (text.json_string(kinds.kind_of(arg).name), _value(arg))
        for arg in args
    ) + "]"


def _value(arg):
    return text.format_value(arg, kinds.kind_of(arg))


def format_json(outcome):
    if outcome.failure is None:
        return '{"status":%d,"args":%s}' % (outcome.status, _args_json(outcome.args))
    if outcome.failure == "request":
        return '{"status":%d,"exception":%s,"error":%s,"args":%s}' % (
            outcome.status,
            text.json_string(outcome.exception),
            text.json_string(outcome.error),
            _args_json(outcome.args),
        )
    code = ',"code":%d' % outcome.code if outcome.code is not None else ""
    return '{"exception":%s%s,"error":%s}' % (
        text.json_string(outcome.exception),
        code,
        text.json_string(outcome.error),
    )


def format_text(outcome):
    out, err = "", ""
    if outcome.failure in (None, "request"):
        out += "status %d\n" % outcome.status
        for arg in outcome.args:
            out += "%s %s\n" % (kinds.kind_of(arg).name, _value(arg))
    if outcome.failure is not None:
        err += outcome.exception
        if outcome.code is not None:
            err += " %d" % outcome.code
        err += ": " + outcome.error + "\n"
    return out, err


def _command_line(words, parse, tool, usage):
    """The parsed line, or the exit code of a usage error or of --help."""
    try:
        line = parse(words)
    except _UsageError as error:
        _write(sys.stderr, "%s: %s\n%s" % (tool, error, usage))
        return USAGE_ERROR
    if line["help"]:
        _write(sys.stdout, usage)
        return 0
    return line


def call_main(words):
    line = _command_line(words, parse_call, "qorrpc-call", CALL_USAGE)
    if isinstance(line, int):
        return line
    outcome = _call(line)
    if line["json"]:
        _write(sys.stdout, format_json(outcome) + "\n")
    else:
        out, err = format_text(outcome)
        _write(sys.stdout, out)
        _write(sys.stderr, err)
    return {None: 0, "request": 1}.get(outcome.failure, 3)


# ---- host ------------------------------------------------------------------------


class Database:
    """The host's small in-memory store: the one directory "/direct-setup" and
    its int and string items, failing as the C++ host's database does for the
    paths the setup services use."""

    class Exception(Exception):
        def __init__(self, what):
            # The text reaches peers: no trace unless the host turns traces on
            # (QORRPC_STACK_TRACES, as the C++ host), and then function names
            # only, as the host's files and their places are none of theirs.
            trace = ""
            if os.environ.get("QORRPC_STACK_TRACES") in ("1", "true"):
                trace = "".join(
                    "\n  at " + frame.name for frame in reversed(traceback.extract_stack()[:-2])
                )
            super().__init__("Exception: " + what + trace)

    class NotFound(Exception):
        def __init__(self, what):
            Database.Exception.__init__(self, "NotFound: " + what + " at /")

    DIRECTORY = "/direct-setup"

    def __init__(self):
        self.items = None  # name -> int or str; None while the directory is missing

    def make_dir(self):
        if self.items is None:
            self.items = {}

    def _name(self, op, kind, path):
        if self.items is None:
            raise Database.NotFound("directory, %s<%s>: %s" % (op, kind, path))
        return path[len(self.DIRECTORY) + 1 :]

    def put(self, path, value):
        """get<T>(path) = value."""
        name = self._name("find", "int" if isinstance(value, int) else "string", path)
        self.items[name] = value

    def find_int(self, path):
        name = self._name("find", "int", path)
        if name not in self.items:
            raise Database.NotFound("find: " + path)
        return self.items[name]

    def remove(self, path):
        if self.items is not None:
            self.items.pop(path[len(self.DIRECTORY) + 1 :], None)

    def snapshot(self):
        if self.items is None:
            return {}
        return {self.DIRECTORY + "/" + name: value for name, value in self.items.items()}


def _arg(args, index, kind):
    if index >= len(args) or kinds.kind_of(args[index]) is not kind:
        raise errors.BadArgument(index)
    return args[index]


class ServiceRegistry:
    def __init__(self, db):
        self.db = db

    def RegisterServiceProvider(self, *args):
        # Each argument is read before its key is touched.
        self.db.put("/direct-setup/method", "RegisterServiceProvider")
        self.db.put("/direct-setup/host", str(_arg(args, 1, Kind.String)))
        self.db.put("/direct-setup/port", int(_arg(args, 2, Kind.Int32)))

    def RegisterParticipant(self, *args):
        self.db.put("/direct-setup/method", "RegisterParticipant")
        port = self.db.find_int("/direct-setup/part-port")
        self.db.remove("/direct-setup/part-port")
        return kinds.Int32(port)


class SyncManager:
    def __init__(self, db):
        self.db = db

    def FatalError(self, *args):
        self.db.make_dir()
        self.db.put("/direct-setup/method", "FatalError")
        self.db.put("/direct-setup/message", str(_arg(args, 0, Kind.String)))

    def YieldToken(self, *args):
        self.db.make_dir()
        self.db.put("/direct-setup/method", "YieldToken")

    def PausedAtSyncPoint(self, *args):
        self.db.make_dir()
        self.db.put("/direct-setup/method", "PausedAtSyncPoint")


def describe_changes(before, after):
    """"KEY = VALUE" for a new or changed key, "KEY removed" for one gone; in
    key order (byte order, as the C++ host)."""
    lines = []
    order = lambda key: key.encode("utf-8", "surrogateescape")
    for key in sorted(set(before) | set(after), key=order):
        if key not in after:
            lines.append(key + " removed")
        elif key not in before or before[key] != after[key]:
            value = after[key]
            shown = value if isinstance(value, int) else text.json_string(value)
            lines.append("%s = %s" % (key, shown))
    return lines


def parse_host(words):
    line = {"help": False, "port": 0, "part_ports": [], "stop_at_input_end": False, "idle_limit": 0}
    options = _Options(words)
    for name in options.names(line):
        if name == "--stop-at-input-end":
            line["stop_at_input_end"] = True
        elif name == "--port":
            line["port"] = options.number(name, 0, 65535)
        elif name == "--part-port":
            line["part_ports"].append(options.number(name, 1, 65535))
        elif name == "--idle-limit":
            line["idle_limit"] = options.number(name, 1, 86400 * 365)
        else:
            raise _UsageError("unknown option '%s'" % name)
    if line["help"]:
        return line
    if options.at_end_of_options():
        options.next += 1
    if options.next < len(words):
        raise _UsageError("unexpected word '%s'" % words[options.next])
    return line


class _FailureLines:
    """Failing peers must not flood stderr: at most ten lines a ten-second
    window; the rest are counted and said in one line when the window is over
    and when the host stops (as qorrpc-host does)."""

    MOST_LINES = 10
    WINDOW = 10.0

    def __init__(self, err):
        self.err = err
        self.window_start = time.monotonic()
        self.shown = 0
        self.left_out = 0

    def show(self, text_line):
        self.roll()
        if self.shown < self.MOST_LINES:
            self.shown += 1
            _write(self.err, "qorrpc-host: %s\n" % text_line)
        else:
            self.left_out += 1

    def roll(self):
        now = time.monotonic()
        if now - self.window_start < self.WINDOW:
            return
        self.say_left_out()
        self.window_start = now
        self.shown = 0

    def say_left_out(self):
        if self.left_out:
            _write(self.err, "qorrpc-host: %d more failures left out\n" % self.left_out)
            self.left_out = 0


def _stop_when_input_ends(stop):
    def read_to_end():
        while sys.stdin.buffer.read(4096):
            pass
        stop.append(True)

    threading.Thread(target=read_to_end, daemon=True).start()


def serve_host(line, out=sys.stdout, err=sys.stderr):
    stop = []
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: stop.append(True))
    if line.get("stop_at_input_end"):
        _stop_when_input_ends(stop)
    failures = _FailureLines(err)
    db = Database()
    part_ports = list(line["part_ports"])
    server = Server(line["port"])
    server.set_idle_limit(line.get("idle_limit"))
    server.register("ServiceRegistry", ServiceRegistry(db))
    server.register("SyncManager", SyncManager(db))

    def put_part_port():
        db.make_dir()
        db.put("/direct-setup/part-port", part_ports.pop(0))

    if part_ports:
        put_part_port()
    _write(out, "listening on %s:%d\n" % (server.host, server.port))
    before = db.snapshot()
    with server:
        while not stop:
            try:
                server.serve_one(1.0)
            except CommunicationError:
                pass
            except InterruptedError:
                pass
            except Exception as failure:
                failures.show(failure)
            failures.roll()
            after = db.snapshot()
            lines = describe_changes(before, after)
            if lines:
                _write(out, "".join(l + "\n" for l in lines))
            if part_ports and "/direct-setup/part-port" not in after:
                put_part_port()
                after = db.snapshot()  # its own puts are not reported
            before = after
    failures.say_left_out()
    return 0


def host_main(words):
    line = _command_line(words, parse_host, "qorrpc-host", HOST_USAGE)
    if isinstance(line, int):
        return line
    try:
        return serve_host(line)
    except Exception as failure:
        _write(sys.stderr, "qorrpc-host: %s\n" % failure)
        return CANNOT_SERVE


def call_command() -> None:
    """The `qorrpc-py-call` console command."""
    sys.exit(call_main(sys.argv[1:]))


def host_command() -> None:
    """The `qorrpc-py-host` console command."""
    sys.exit(host_main(sys.argv[1:]))
