"""`python3 -m qorrpc call ...` and `python3 -m qorrpc host ...`: the same
arguments, help, output lines, JSON and exit codes as qorrpc-call and
qorrpc-host."""

from __future__ import annotations

import argparse
import builtins
import logging
import os
import re
import signal
import sys
import threading
import time
import traceback
from typing import IO, Any, Dict, List, NoReturn, Optional, Sequence, Tuple, Union

from . import errors, kinds, text
from .client import Client
from .errors import CommunicationError, RpcError
from .kinds import Kind
from .server import Server

# The tools' --help, word for word the C++ tools' (tools/support/command_lines.cpp)
# with one line added for the Python forms.
CALL_USAGE = (
    "usage: qorrpc-call [OPTION]... HOST PORT INTERFACE METHOD [KIND:VALUE]...\n"
    "       qorrpc-call [OPTION]... --data JSON HOST PORT\n"
    "       qorrpc-call [OPTION]... --list HOST PORT\n"
    "Makes one remote call and prints its outcome. Options may come anywhere among\n"
    "the words; -- ends them.\n"
    "  --attempts N          connection attempts, one second apart (1 unless given)\n"
    "  --timeout SECONDS     each connection attempt, and then the call, gives up after\n"
    "                        SECONDS (decimals allowed): a communication failure, code -10\n"
    "  --answer-limit BYTES  an answer of more than BYTES bytes is a communication failure\n"
    "  --json                the outcome as one JSON object on stdout, usage errors and\n"
    '                        failures included: {"interface":...,"method":...,"status":0,\n'
    '                        "args":[{"type":KIND,"value":VALUE},...],"exit":0}\n'
    '  --data JSON           the call as JSON, in the form --json prints ("interface",\n'
    '                        "method", "args"; its other keys are ignored); - reads it\n'
    "                        from standard input\n"
    "  --list                the server's interfaces, one a line (ServiceProvider\n"
    "                        GetAllInterfaces)\n"
    "  --help, --version     this text; the library's version\n"
    "  KIND: Byte Int16 Int32 Int64 Float Double String ByteArray Int16Array Int32Array\n"
    "        Int64Array FloatArray DoubleArray StringArray\n"
    "  VALUE: a number (Byte takes -128 to 255; Float and Double also NaN, Infinity,\n"
    "         -Infinity), the rest of the word for String, a JSON array for an array kind\n"
    "  exit: 0 status 0, 1 a status other than 0 (a request exception), 2 a usage error,\n"
    "        3 a communication failure (no connection, a transfer failed, a time or\n"
    "        answer limit passed) or another failure of the call\n"
    "  In Python: python3 -m qorrpc call, or qorrpc-py-call, with the same words.\n"
)
HOST_USAGE = (
    "usage: qorrpc-host [OPTION]...\n"
    "Serves the built-in interfaces and the setup services until SIGINT or SIGTERM.\n"
    "Makes /direct-setup first, prints 'listening on HOST:PORT', then one line for each\n"
    "key under /direct-setup that peers change: KEY = VALUE, or KEY removed.\n"
    "  --port PORT           the port to listen on (0, the default: the system chooses)\n"
    "  --part-port N         a port for one RegisterParticipant call, put at\n"
    "                        /direct-setup/part-port; given again, handed out in turn\n"
    "  --idle-limit SECONDS  closes, without a word, connections that send nothing for\n"
    "                        SECONDS (a whole number) between calls; off unless given\n"
    "  --memory-limit BYTES  what requests being read may hold together (1 GiB unless\n"
    "                        given); the connections holding the most wait at the limit\n"
    "  --stop-at-input-end   also stops when standard input ends (the stop request of a\n"
    "                        parent that cannot signal, as on Windows)\n"
    "  --help, --version     this text; the library's version\n"
    "  exit: 0 stopped by a signal or the input's end, 2 a usage error, 3 cannot serve\n"
    "        (the port in use or not allowed, ...)\n"
    "  In Python: python3 -m qorrpc host, or qorrpc-py-host, with the same words.\n"
)
STOPPED = 0
USAGE_ERROR = 2
CANNOT_SERVE = 3
MOST_BYTES = 2**63 - 1


class _UsageError(Exception):
    pass


def _write(stream: IO[str], line: str) -> None:
    stream.buffer.write(line.encode("utf-8", "surrogateescape"))  # type: ignore[attr-defined]
    stream.flush()


def version() -> str:
    from . import __version__

    return __version__


def synopsis_of(usage: str) -> str:
    """What follows a usage error's line: the "usage:" lines and where the rest is."""
    lines = []
    for line in usage.splitlines(keepends=True):
        if not line.startswith(("usage: ", "       ")):
            break
        lines.append(line)
    tool = lines[0].split(" ")[1]
    return "".join(lines) + tool + " --help tells more\n"


# ---- command lines ---------------------------------------------------------------

_NEEDS_VALUE = re.compile(r"argument (--[a-z-]+): expected one argument\Z")
_TAKES_NO_VALUE = re.compile(r"argument (--[a-z-]+): ignored explicit argument .*\Z", re.S)


class _Parser(argparse.ArgumentParser):
    """argparse with the C++ tools' words for its refusals, options spelled out
    in full, and every word that starts with '-' (a negative number too) taken
    for an option unless it comes after "--"."""

    def __init__(self, flags: Sequence[str], valued: Dict[str, str]) -> None:
        super().__init__(add_help=False, allow_abbrev=False)
        self._negative_number_matcher = re.compile(r"(?!)")
        for flag in flags:
            self.add_argument("--" + flag, action="store_true")
        for name, action in valued.items():
            self.add_argument("--" + name, action=action)
        self.add_argument("words", nargs="*")

    def error(self, message: str) -> NoReturn:
        needs = _NEEDS_VALUE.match(message)
        if needs:
            raise _UsageError(needs.group(1) + " needs a value")
        no_value = _TAKES_NO_VALUE.match(message)
        if no_value:
            raise _UsageError("option '%s' takes no value" % no_value.group(1))
        raise _UsageError(message)

    def walk(self, words: Sequence[str]) -> argparse.Namespace:
        """The options and, in order, the other words; "--" ends the options."""
        cut = list(words).index("--") if "--" in words else len(words)
        line, unknown = self.parse_known_intermixed_args(list(words[:cut]))
        if unknown:
            word = unknown[0]
            raise _UsageError("unknown option '%s'" % (word.partition("=")[0] if word.startswith("--") else word))
        line.words = list(line.words) + list(words[cut + 1 :])
        return line


def wants_json(words: Sequence[str]) -> bool:
    """True when "--json" is among the option words, whatever else is wrong."""
    for word in words:
        if word == "--":
            return False
        if word == "--json":
            return True
    return False


def _whole(word: str, low: int, high: int) -> Optional[int]:
    """As from_chars: an optional '-' and digits, nothing else."""
    if not re.fullmatch(r"-?[0-9]+", word):
        return None
    value = int(word)
    return value if low <= value <= high else None


def _whole_option(name: str, word: Optional[str], low: int, high: int, default: int) -> int:
    if word is None:
        return default
    value = _whole(word, low, high)
    if value is None:
        raise _UsageError("--%s '%s': expected an integer from %d to %d" % (name, word, low, high))
    return value


def _seconds_option(name: str, word: Optional[str]) -> Optional[float]:
    if word is None:
        return None
    if not text.is_json_number(word) or not 0 < float(word) <= 2147483:
        raise _UsageError("--%s '%s': expected seconds above 0, at most 2147483 (decimals allowed)" % (name, word))
    return float(word)


class CallLine:
    """A call tool's command line, checked."""

    def __init__(self) -> None:
        self.help = False
        self.version = False
        self.json = False
        self.list = False
        self.data: Optional[str] = None
        self.attempts = 1
        self.timeout: Optional[float] = None
        self.answer_limit: Optional[int] = None
        self.host = ""
        self.port = 0
        self.interface = ""
        self.method = ""
        self.args: List[Any] = []


_CALL_PARSER = _Parser(
    ["help", "version", "json", "list"],
    {"attempts": "store", "timeout": "store", "data": "store", "answer-limit": "store"},
)


def parse_call(words: Sequence[str]) -> CallLine:
    """The call tool's words, checked in the C++ tool's order; raises _UsageError."""
    walked = _CALL_PARSER.walk(words)
    line = CallLine()
    if walked.help or walked.version:
        line.help, line.version = walked.help, not walked.help
        return line
    line.json, line.list, line.data = walked.json, walked.list, walked.data
    line.attempts = _whole_option("attempts", walked.attempts, 1, 1000000, 1)
    line.timeout = _seconds_option("timeout", walked.timeout)
    limit = _whole_option("answer-limit", walked.answer_limit, 1, MOST_BYTES, 0)
    line.answer_limit = limit or None
    if line.list and line.data is not None:
        raise _UsageError("--list and --data do not go together")
    positional: List[str] = walked.words
    call_given = line.list or line.data is not None
    if len(positional) < (2 if call_given else 4):
        raise _UsageError("expected HOST PORT" if call_given else "expected HOST PORT INTERFACE METHOD")
    if call_given and len(positional) > 2:
        raise _UsageError("%s takes no words after PORT: '%s'" % ("--list" if line.list else "--data", positional[2]))
    line.host = positional[0]
    if not line.host:
        raise _UsageError("HOST is empty")
    port = _whole(positional[1], 1, 65535)
    if port is None:
        raise _UsageError("PORT '%s': expected an integer from 1 to 65535" % positional[1])
    line.port = port
    if call_given:
        return line
    line.interface, line.method = positional[2], positional[3]
    for index in range(4, len(positional)):
        try:
            line.args.append(text.parse_argument(positional[index]))
        except ValueError as reason:
            raise _UsageError("argument %d '%s': %s" % (index - 3, positional[index], reason)) from None
    return line


class HostLine:
    """A host tool's command line, checked."""

    def __init__(self) -> None:
        self.help = False
        self.version = False
        self.port = 0
        self.part_ports: List[int] = []
        self.stop_at_input_end = False
        self.idle_limit = 0
        self.memory_limit: Optional[int] = None


_HOST_PARSER = _Parser(
    ["help", "version", "stop-at-input-end"],
    {"port": "store", "part-port": "append", "idle-limit": "store", "memory-limit": "store"},
)


def parse_host(words: Sequence[str]) -> HostLine:
    walked = _HOST_PARSER.walk(words)
    line = HostLine()
    if walked.help or walked.version:
        line.help, line.version = walked.help, not walked.help
        return line
    line.stop_at_input_end = walked.stop_at_input_end
    line.port = _whole_option("port", walked.port, 0, 65535, 0)
    line.idle_limit = _whole_option("idle-limit", walked.idle_limit, 1, 86400 * 365, 0)
    line.memory_limit = _whole_option("memory-limit", walked.memory_limit, 1, MOST_BYTES, 0) or None
    for word in walked.part_port or []:
        port = _whole(word, 1, 65535)
        if port is None:
            raise _UsageError("--part-port '%s': expected an integer from 1 to 65535" % word)
        line.part_ports.append(port)
    if walked.words:
        raise _UsageError("unexpected word '%s'" % walked.words[0])
    return line


# ---- a call given as JSON (--data) ---------------------------------------------

MOST_JSON_DEPTH = 64
_BLANKS = b" \t\n\r"
# What --json prints beside the call itself.
_OUTCOME_KEYS = ("status", "exception", "error", "code", "reason", "exit")


class _Json:
    """One value of a JSON text: its type, a number's text or a string's bytes,
    its own bytes in the text read, its items or members."""

    def __init__(self, type_: str) -> None:
        self.type = type_  # "null", "boolean", "number", "string", "array", "object"
        self.text = b""
        self.raw = b""
        self.items: List[_Json] = []
        self.members: List[Tuple[bytes, _Json]] = []


class _JsonReader:
    """Reads one whole JSON text as the C++ tool's readJson does, with its words
    for every refusal."""

    def __init__(self, raw: bytes) -> None:
        self.raw = raw
        self.pos = 0

    def fail(self, what: str) -> NoReturn:
        raise _UsageError("%s at offset %d" % (what, self.pos))

    def skip(self) -> None:
        while self.pos < len(self.raw) and self.raw[self.pos] in _BLANKS:
            self.pos += 1

    def whole(self) -> _Json:
        value = self.read(0)
        self.skip()
        if self.pos != len(self.raw):
            self.fail("text after the JSON value")
        return value

    def read(self, depth: int) -> _Json:
        self.skip()
        if depth >= MOST_JSON_DEPTH:
            self.fail("nesting deeper than %d" % MOST_JSON_DEPTH)
        start = self.pos
        value = self.read_at(depth)
        value.raw = self.raw[start : self.pos]
        return value

    def string(self) -> bytes:
        try:
            value, self.pos = text._read_string(self.raw, self.pos)
        except text._Refused as refused:
            raise _UsageError(str(refused)) from None
        return value

    def read_at(self, depth: int) -> _Json:
        if self.pos >= len(self.raw):
            self.fail("expected a JSON value")
        c = self.raw[self.pos : self.pos + 1]
        if c == b'"':
            value = _Json("string")
            value.text = self.string()
            return value
        if c == b"[":
            return self.array(depth)
        if c == b"{":
            return self.object(depth)
        for word, type_ in ((b"true", "boolean"), (b"false", "boolean"), (b"null", "null")):
            if self.raw.startswith(word, self.pos):
                value = _Json(type_)
                value.text = word
                self.pos += len(word)
                return value
        length = text._scan_number(self.raw.decode("latin-1"), self.pos)
        if length == 0:
            self.fail("expected a JSON value")
        value = _Json("number")
        value.text = self.raw[self.pos : self.pos + length]
        self.pos += length
        return value

    def array(self, depth: int) -> _Json:
        value = _Json("array")
        self.pos += 1
        self.skip()
        if self.raw[self.pos : self.pos + 1] == b"]":
            self.pos += 1
            return value
        while True:
            value.items.append(self.read(depth + 1))
            self.skip()
            c = self.raw[self.pos : self.pos + 1]
            if c == b",":
                self.pos += 1
            elif c == b"]":
                self.pos += 1
                return value
            else:
                self.fail("expected ',' or ']'")

    def object(self, depth: int) -> _Json:
        value = _Json("object")
        self.pos += 1
        self.skip()
        if self.raw[self.pos : self.pos + 1] == b"}":
            self.pos += 1
            return value
        while True:
            self.skip()
            if self.raw[self.pos : self.pos + 1] != b'"':
                self.fail("expected a member name")
            name = self.string()
            if any(name == taken for taken, _ in value.members):
                self.fail("member %s given twice" % text.json_string(name))
            self.skip()
            if self.raw[self.pos : self.pos + 1] != b":":
                self.fail("expected ':'")
            self.pos += 1
            value.members.append((name, self.read(depth + 1)))
            self.skip()
            c = self.raw[self.pos : self.pos + 1]
            if c == b",":
                self.pos += 1
            elif c == b"}":
                self.pos += 1
                return value
            else:
                self.fail("expected ',' or '}'")


def _decoded(raw: bytes) -> str:
    return raw.decode("utf-8", "surrogateescape")


def _word_of(kind: Kind, value: _Json) -> str:
    """The KIND:VALUE word that says what the JSON value says."""
    if kind.is_array:
        if value.type != "array":
            raise ValueError("%s takes a JSON array" % kind.name)
        return kind.name + ":" + _decoded(value.raw)
    if kind is Kind.String:
        if value.type != "string":
            raise ValueError("String takes a JSON string")
        return kind.name + ":" + _decoded(value.text)
    floating = kind in (Kind.Float, Kind.Double)
    if value.type == "number" or (floating and value.type == "string"):
        return kind.name + ":" + _decoded(value.text)
    raise ValueError("%s takes a JSON number" % kind.name)


def _argument_of(item: _Json) -> Any:
    shape = 'expected {"type":KIND,"value":VALUE}'
    if item.type != "object":
        raise ValueError(shape)
    members = dict(item.members)
    for name, _ in item.members:
        if name not in (b"type", b"value"):
            raise ValueError("unknown key " + text.json_string(name))
    if b"type" not in members or b"value" not in members:
        raise ValueError(shape)
    type_ = members[b"type"]
    kind = Kind.__members__.get(_decoded(type_.text)) if type_.type == "string" else None
    if kind is None:
        shown = text.json_string(type_.text) if type_.type == "string" else _decoded(type_.raw)
        raise ValueError("unknown kind " + shown)
    return text.parse_argument(_word_of(kind, members[b"value"]))


def parse_call_data(data: str) -> Tuple[str, str, List[Any]]:
    """(interface, method, arguments) of a call given as JSON in the form --json
    prints; raises _UsageError."""
    try:
        return _call_data(data)
    except _UsageError as refused:
        raise _UsageError("--data: %s" % refused) from None


def _call_data(data: str) -> Tuple[str, str, List[Any]]:
    root = _JsonReader(data.encode("utf-8", "surrogateescape")).whole()
    if root.type != "object":
        raise _UsageError("expected a JSON object")
    names: Dict[str, str] = {}
    args: List[Any] = []
    for name, member in root.members:
        if name in (b"interface", b"method"):
            if member.type != "string":
                raise _UsageError('"%s" is a JSON string' % name.decode())
            names[name.decode()] = _decoded(member.text)
        elif name == b"args":
            if member.type != "array":
                raise _UsageError('"args" is a JSON array')
            for index, item in enumerate(member.items):
                try:
                    args.append(_argument_of(item))
                except ValueError as reason:
                    raise _UsageError("argument %d: %s" % (index + 1, reason)) from None
        elif _decoded(name) not in _OUTCOME_KEYS:
            raise _UsageError("unknown key " + text.json_string(name))
    if "interface" not in names or "method" not in names:
        raise _UsageError('"method" is missing' if "interface" in names else '"interface" is missing')
    return names["interface"], names["method"], args


# ---- call ------------------------------------------------------------------------

# The C++ class name of each failure, as the C++ tool reports it.
_EXCEPTION_NAMES: List[Tuple[type, str]] = [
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


def exception_name(error: BaseException) -> str:
    for cls, name in _EXCEPTION_NAMES:
        if isinstance(error, cls):
            return name
    return "std::exception"


def reason_of(failed: BaseException) -> str:
    """What happened beside the status, as the package tells it; may be empty."""
    reason = getattr(failed, "reason", "")
    return reason if isinstance(reason, str) else ""


class Outcome:
    """What one call came to. `failure` is None, "request", "communication" or
    "other"; `error` is the exception's text, which names the reason too."""

    def __init__(
        self,
        failure: Optional[str] = None,
        status: int = 0,
        args: Sequence[Any] = (),
        error: Optional[BaseException] = None,
        code: Optional[int] = None,
    ) -> None:
        self.interface = ""
        self.method = ""
        self.failure = failure
        self.status = status
        self.args = list(args)
        self.exception = exception_name(error) if error is not None else ""
        self.error = str(error) if error is not None else ""
        self.code = code
        self.reason = reason_of(error) if error is not None else ""

    @property
    def exit_code(self) -> int:
        return {None: 0, "request": 1}.get(self.failure, 3)


def _call(line: CallLine, interface: str, method: str, args: Sequence[Any]) -> Outcome:
    outcome = _call_once(line, interface, method, args)
    outcome.interface, outcome.method = interface, method
    return outcome


def _call_once(line: CallLine, interface: str, method: str, args: Sequence[Any]) -> Outcome:
    try:
        client = Client(line.host, line.port, line.attempts, timeout=line.timeout, answer_limit=line.answer_limit)
        with client:
            try:
                results = client.call(interface, method, *args)
            except errors.RequestError as refused:
                return Outcome("request", refused.response_status, refused.results, refused)
            except errors.BadArgument as malformed:
                # A refusal whose arguments do not fit its status.
                status: int = getattr(malformed, "status", 0)
                return Outcome("request", status, getattr(malformed, "results", ()), malformed)
            return Outcome(None, 0, results)
    except CommunicationError as failed:
        return Outcome("communication", error=failed, code=failed.code)
    except RpcError as failed:
        return Outcome("other", error=failed)


def _args_json(args: Sequence[Any]) -> str:
    return (
        "["
        + ",".join('{"type":%s,"value":%s}' % (text.json_string(kinds.kind_of(arg).name), _value(arg)) for arg in args)
        + "]"
    )


def _value(arg: Any) -> str:
    result: str = text.format_value(arg, kinds.kind_of(arg))
    return result


def format_json(outcome: Outcome) -> str:
    parts = ['{"interface":%s,"method":%s' % (text.json_string(outcome.interface), text.json_string(outcome.method))]
    answered = outcome.failure in (None, "request")
    if answered:
        parts.append(',"status":%d' % outcome.status)
    if outcome.failure is not None:
        parts.append(',"exception":%s' % text.json_string(outcome.exception))
        if outcome.code is not None:
            parts.append(',"code":%d' % outcome.code)
        parts.append(',"error":%s' % text.json_string(outcome.error))
    if outcome.failure == "communication":
        parts.append(',"reason":%s' % text.json_string(outcome.reason))
    if answered:
        parts.append(',"args":%s' % _args_json(outcome.args))
    parts.append(',"exit":%d}' % outcome.exit_code)
    return "".join(parts)


def format_usage_json(error: str) -> str:
    return '{"error":%s,"exit":%d}' % (text.json_string(error), USAGE_ERROR)


def format_text(outcome: Outcome) -> Tuple[str, str]:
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


def format_list(outcome: Outcome) -> Tuple[str, str]:
    """--list: each name on a line of its own; anything else as format_text."""
    if outcome.failure is None and len(outcome.args) == 1 and kinds.kind_of(outcome.args[0]) is Kind.StringArray:
        return "".join(str(name) + "\n" for name in outcome.args[0]), ""
    return format_text(outcome)


def _usage_error(tool: str, usage: str, json: bool, error: Union[str, BaseException]) -> int:
    if json:
        _write(sys.stdout, format_usage_json(str(error)) + "\n")
    else:
        _write(sys.stderr, "%s: %s\n%s" % (tool, error, synopsis_of(usage)))
    return USAGE_ERROR


def call_main(words: Sequence[str]) -> int:
    try:
        line = parse_call(words)
    except _UsageError as error:
        return _usage_error("qorrpc-call", CALL_USAGE, wants_json(words), error)
    if line.help:
        _write(sys.stdout, CALL_USAGE)
        return 0
    if line.version:
        _write(sys.stdout, "qorrpc-call %s\n" % version())
        return 0
    interface, method, args = line.interface, line.method, line.args
    if line.list:
        interface, method, args = "ServiceProvider", "GetAllInterfaces", []
    if line.data is not None:
        data = line.data
        if data == "-":
            data = sys.stdin.buffer.read().decode("utf-8", "surrogateescape")
        try:
            interface, method, args = parse_call_data(data)
        except _UsageError as error:
            return _usage_error("qorrpc-call", CALL_USAGE, line.json, error)
    outcome = _call(line, interface, method, args)
    if line.json:
        _write(sys.stdout, format_json(outcome) + "\n")
    else:
        out, err = format_list(outcome) if line.list else format_text(outcome)
        _write(sys.stdout, out)
        _write(sys.stderr, err)
    return outcome.exit_code


# ---- host ------------------------------------------------------------------------


class Database:
    """The host's small in-memory store: the one directory "/direct-setup" and
    its int and string items, failing as the C++ host's database does for the
    paths the setup services use."""

    class Exception(builtins.Exception):
        def __init__(self, what: str) -> None:
            # The text reaches peers: no trace unless the host turns traces on
            # (QORRPC_STACK_TRACES, as the C++ host), and then function names
            # only, as the host's files and their places are none of theirs.
            trace = ""
            if os.environ.get("QORRPC_STACK_TRACES") in ("1", "true"):
                trace = "".join("\n  at " + frame.name for frame in reversed(traceback.extract_stack()[:-2]))
            super().__init__("Exception: " + what + trace)

    class NotFound(Exception):
        def __init__(self, what: str) -> None:
            Database.Exception.__init__(self, "NotFound: " + what + " at /")

    DIRECTORY = "/direct-setup"

    def __init__(self) -> None:
        self.items: Optional[Dict[str, Union[int, str]]] = None  # None while the directory is missing

    def make_dir(self) -> None:
        if self.items is None:
            self.items = {}

    def _name(self, op: str, kind: str, path: str) -> Tuple[Dict[str, Union[int, str]], str]:
        if self.items is None:
            raise Database.NotFound("directory, %s<%s>: %s" % (op, kind, path))
        return self.items, path[len(self.DIRECTORY) + 1 :]

    def put(self, path: str, value: Union[int, str]) -> None:
        """get<T>(path) = value."""
        items, name = self._name("find", "int" if isinstance(value, int) else "string", path)
        items[name] = value

    def find_int(self, path: str) -> int:
        items, name = self._name("find", "int", path)
        if name not in items:
            raise Database.NotFound("find: " + path)
        return int(items[name])

    def remove(self, path: str) -> None:
        if self.items is not None:
            self.items.pop(path[len(self.DIRECTORY) + 1 :], None)

    def snapshot(self) -> Dict[str, Union[int, str]]:
        if self.items is None:
            return {}
        return {self.DIRECTORY + "/" + name: value for name, value in self.items.items()}


def _arg(args: Sequence[Any], index: int, kind: Kind) -> Any:
    if index >= len(args) or kinds.kind_of(args[index]) is not kind:
        raise errors.BadArgument(index)
    return args[index]


class ServiceRegistry:
    def __init__(self, db: Database) -> None:
        self.db = db

    def RegisterServiceProvider(self, *args: Any) -> None:
        # Each argument is read before its key is touched.
        self.db.put("/direct-setup/method", "RegisterServiceProvider")
        self.db.put("/direct-setup/host", str(_arg(args, 1, Kind.String)))
        self.db.put("/direct-setup/port", int(_arg(args, 2, Kind.Int32)))

    def RegisterParticipant(self, *args: Any) -> Any:
        self.db.put("/direct-setup/method", "RegisterParticipant")
        port = self.db.find_int("/direct-setup/part-port")
        self.db.remove("/direct-setup/part-port")
        return kinds.Int32(port)


class SyncManager:
    def __init__(self, db: Database) -> None:
        self.db = db

    def FatalError(self, *args: Any) -> None:
        self.db.make_dir()
        self.db.put("/direct-setup/method", "FatalError")
        self.db.put("/direct-setup/message", str(_arg(args, 0, Kind.String)))

    def YieldToken(self, *args: Any) -> None:
        self.db.make_dir()
        self.db.put("/direct-setup/method", "YieldToken")

    def PausedAtSyncPoint(self, *args: Any) -> None:
        self.db.make_dir()
        self.db.put("/direct-setup/method", "PausedAtSyncPoint")


def describe_changes(before: Dict[str, Union[int, str]], after: Dict[str, Union[int, str]]) -> List[str]:
    """"KEY = VALUE" for a new or changed key, "KEY removed" for one gone; in
    key order (byte order, as the C++ host)."""
    lines = []

    def order(key: str) -> bytes:
        return key.encode("utf-8", "surrogateescape")

    for key in sorted(set(before) | set(after), key=order):
        if key not in after:
            lines.append(key + " removed")
        elif key not in before or before[key] != after[key]:
            value = after[key]
            shown = str(value) if isinstance(value, int) else text.json_string(value)
            lines.append("%s = %s" % (key, shown))
    return lines


class _FailureLines:
    """Failing peers must not flood stderr: at most ten lines a ten-second
    window; the rest are counted and said in one line when the window is over
    and when the host stops (as qorrpc-host does)."""

    MOST_LINES = 10
    WINDOW = 10.0

    def __init__(self, err: IO[str]) -> None:
        self.err = err
        self.window_start = time.monotonic()
        self.shown = 0
        self.left_out = 0

    def show(self, text_line: object) -> None:
        self.roll()
        if self.shown < self.MOST_LINES:
            self.shown += 1
            _write(self.err, "qorrpc-host: %s\n" % text_line)
        else:
            self.left_out += 1

    def roll(self) -> None:
        now = time.monotonic()
        if now - self.window_start < self.WINDOW:
            return
        self.say_left_out()
        self.window_start = now
        self.shown = 0

    def say_left_out(self) -> None:
        if self.left_out:
            _write(self.err, "qorrpc-host: %d more failures left out\n" % self.left_out)
            self.left_out = 0


class _WarningLines(logging.Handler):
    """The library's warnings (a request that can never fit, memory or
    descriptors run out) as the host's failure lines."""

    def __init__(self, failures: _FailureLines) -> None:
        super().__init__(logging.WARNING)
        self.failures = failures

    def emit(self, record: logging.LogRecord) -> None:
        self.failures.show(record.getMessage())


def _stop_when_input_ends(stop: List[bool]) -> None:
    def read_to_end() -> None:
        while sys.stdin.buffer.read(4096):
            pass
        stop.append(True)

    threading.Thread(target=read_to_end, daemon=True).start()


def listen_failure(failed: CommunicationError, port: int) -> str:
    """The line for a server that could not listen."""
    if "address already in use" in reason_of(failed):
        return "address already in use: port %d" % port
    return str(failed)


def serve_host(line: HostLine, out: IO[str] = sys.stdout, err: IO[str] = sys.stderr) -> int:
    stop: List[bool] = []
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: stop.append(True))
    if line.stop_at_input_end:
        _stop_when_input_ends(stop)
    failures = _FailureLines(err)
    warnings = _WarningLines(failures)
    library_log = logging.getLogger("qorrpc")
    library_log.addHandler(warnings)
    try:
        return _serve(line, out, err, stop, failures)
    finally:
        library_log.removeHandler(warnings)


def _serve(line: HostLine, out: IO[str], err: IO[str], stop: List[bool], failures: _FailureLines) -> int:
    db = Database()
    db.make_dir()  # as a host program does before its peers come
    part_ports = list(line.part_ports)
    try:
        if line.memory_limit is None:
            server = Server(line.port)
        else:
            server = Server(line.port, memory_limit=line.memory_limit)
    except CommunicationError as failed:
        _write(err, "qorrpc-host: %s\n" % listen_failure(failed, line.port))
        return CANNOT_SERVE
    server.set_idle_limit(line.idle_limit or None)
    server.register("ServiceRegistry", ServiceRegistry(db))
    server.register("SyncManager", SyncManager(db))

    def put_part_port() -> None:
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
                _write(out, "".join(changed + "\n" for changed in lines))
            if part_ports and "/direct-setup/part-port" not in after:
                put_part_port()
                after = db.snapshot()  # its own puts are not reported
            before = after
    failures.say_left_out()
    return STOPPED


def host_main(words: Sequence[str]) -> int:
    try:
        line = parse_host(words)
    except _UsageError as error:
        return _usage_error("qorrpc-host", HOST_USAGE, False, error)
    if line.help:
        _write(sys.stdout, HOST_USAGE)
        return 0
    if line.version:
        _write(sys.stdout, "qorrpc-host %s\n" % version())
        return 0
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

