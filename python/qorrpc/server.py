"""The serving side: servants under interface names, served one step at a time.

No peer can hold the server: every socket is non-blocking and each connection
is read as its bytes come, into a request of its own.

  * 25 connection slots, taken at accept. A newcomer that finds them all held
    takes the slot of a connection whose peer has gone (its end of stream or a
    reset seen; what it left queued is dropped and it is reported as closed by
    its peer), else of the connection waiting longest for its key, which is
    closed without a word (what has come of the keys is read first: one whose
    key has come stays); only when all 25 are keyed and their peers there is
    it closed at once (a clean end of stream, as every close here). Every
    connection waiting to be accepted is taken on each turn.
  * Out of descriptors, a newcomer is made room for the same way; when every
    connection is keyed, the listener rests until one closes (tried again
    each second) and the shortage is said once on the "qorrpc" logger.
  * The handshake key (one string value, 16 bytes) must come within 30 s of
    the accept; a connection is refused, closed without a word, as soon as its
    bytes differ from the key or when the 30 s pass.
  * A request's head (both names and the argument count) must be complete
    within 11 s of its first byte; while a request is incomplete or an answer
    unsent, 11 s without a byte moved closes the connection. A connection idle
    between requests is closed, without a word, only past an idle limit the
    host sets (none unless set).
  * Answers are written as far as the socket takes them; while one is unsent,
    that connection's further input waits. Among connections with complete
    requests, the one waiting longest is answered first.
  * A connection whose request cannot be read (a name over 255 characters, an
    unknown argument code, bad counts) is closed once the failure is reported.
  * What the requests being read hold together is bounded by the server's
    memory limit (see Server); a request that alone could never fit, or whose
    room cannot be allocated, closes its connection at once (-8, and a
    warning on the "qorrpc" logger).
"""

from __future__ import annotations

import collections
import errno
import inspect
import logging
import math
import os
import selectors
import socket
import time
import typing
from typing import Any, Callable, Deque, Dict, List, NoReturn, Optional, Tuple, TypeVar, Union

from . import wire
from .client import set_socket_options
from .errors import (
    ERR_CLOSED,
    ERR_CONNECT,
    ERR_DIRTY,
    ERR_MEMORY,
    ERR_PEER_CLOSED,
    ERR_READ,
    ERR_SOCKET,
    ERR_TIMEOUT,
    ERR_WRITE,
    BadArgument,
    CommunicationError,
    RpcError,
    failure_reason,
)
from .kinds import Byte, Int32, Kind, String, StringArray, kind_of

MAX_CONNECTIONS = 25
MAX_INTERFACES = 32  # "ServiceProvider" and 31 servants
MAX_CORE_ARGS = 16
KEY_WAIT = 30.0
HEAD_LIMIT = 11.0
STALL_LIMIT = 11.0
# Room for a burst of connections between two turns of the listener.
_BACKLOG = 128
_READ_PIECE = 256 * 1024
# Bytes one connection may move in one wake-up before the others get theirs.
_TURN_BYTES = 512 * 1024
# Requests sent ahead that one connection has answered in a row before the
# others get a look: a peer far ahead waits its turn, a lone one is not slowed
# by a look per request.
_AHEAD_RUN = 4
_CLOSED_ERRORS = (ConnectionResetError, ConnectionAbortedError, BrokenPipeError)
# Accept failures that say the process or the system is out of descriptors or
# buffers: the listener is left alone until one frees.
_OUT_OF_DESCRIPTORS = (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM)
# While no descriptor frees here, the listener is tried again this often: one
# may free elsewhere in the process.
_LISTENER_RETRY = 1.0
# Out of descriptors is said in the log at most once in this many seconds.
_SHORTAGE_SAID_EVERY = 60.0
# What a connection may hold and still be read on at the memory limit: small
# requests keep going while the large ones wait.
_SMALL_HOLDING = 1 << 20

F = TypeVar("F", bound=Callable[..., Any])

_log = logging.getLogger("qorrpc")

_STATUS_GENERAL, _STATUS_NO_INTERFACE, _STATUS_NO_METHOD, _STATUS_ARGUMENT = 1, 2, 3, 4


def method(name: str) -> Callable[[F], F]:
    """Gives a servant's method the wire name `name`."""

    def named(fn: F) -> F:
        setattr(fn, "_qorrpc_name", name)
        return fn

    return named


def type_name(error: BaseException) -> str:
    """An exception's type as status 1 reports it: its qualified class name
    with "::" between the levels of nesting."""
    return type(error).__qualname__.replace(".", "::")


_PLAIN_KINDS = {
    bool: Kind.Byte,
    int: Kind.Int32,
    float: Kind.Double,
    str: Kind.String,
    bytes: Kind.ByteArray,
}


def _annotation_kind(annotation: Any) -> Optional[Kind]:
    if isinstance(annotation, Kind):
        return annotation
    found = getattr(annotation, "kind", None)
    if isinstance(found, Kind) and isinstance(annotation, type):
        return found
    if annotation in _PLAIN_KINDS:
        return _PLAIN_KINDS[annotation]
    if typing.get_origin(annotation) in (list, tuple) and typing.get_args(annotation)[:1] == (str,):
        return Kind.StringArray
    return None


class _Method:
    """A servant's callable with what its signature asks of the arguments."""

    def __init__(self, fn: Callable[..., Any]) -> None:
        self.fn = fn
        self.kinds = []  # per positional parameter: expected kind or None
        self.required = 0
        self.takes_all = False
        try:
            parameters = inspect.signature(fn).parameters.values()
        except (TypeError, ValueError):
            self.takes_all = True
            return
        try:
            hints = typing.get_type_hints(fn)
        except Exception:
            hints = {}
        for parameter in parameters:
            if parameter.kind is parameter.VAR_POSITIONAL:
                self.takes_all = True
            elif parameter.kind in (parameter.POSITIONAL_ONLY, parameter.POSITIONAL_OR_KEYWORD):
                self.kinds.append(_annotation_kind(hints.get(parameter.name)))
                if parameter.default is parameter.empty:
                    self.required = len(self.kinds)

    def __call__(self, args: List[Any]) -> Any:
        for index, expected in enumerate(self.kinds):
            if index >= len(args):
                if index < self.required:
                    raise BadArgument(index)
                break
            if expected is not None and kind_of(args[index]) is not expected:
                raise BadArgument(index)
        return self.fn(*(args if self.takes_all else args[: len(self.kinds)]))


def _methods_of(servant: Any) -> Dict[str, _Method]:
    if isinstance(servant, dict):
        return {name: _Method(fn) for name, fn in servant.items()}
    methods = {}
    for attribute in dir(servant):
        if attribute.startswith("_"):
            continue
        fn = getattr(servant, attribute)
        if callable(fn):
            methods[getattr(fn, "_qorrpc_name", attribute)] = _Method(fn)
    return methods


def results_of(returned: Any) -> List[Any]:
    """A method's return value as response arguments: None none, a tuple one
    each, anything else one."""
    if returned is None:
        return []
    if isinstance(returned, tuple):
        return list(returned)
    return [returned]


def _close_socket(sock: socket.socket) -> None:
    """Shut down before the close: the peer sees a clean end of stream even
    when bytes of its own are still unread here (a bare close would reset)."""
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()


def _gone(sock: socket.socket) -> Optional[int]:
    """ERR_PEER_CLOSED or ERR_DIRTY when a look that takes nothing and never
    waits shows the peer's end of stream or a reset next; None otherwise (a
    byte waiting, or nothing yet)."""
    try:
        return None if sock.recv(1, socket.MSG_PEEK) else ERR_PEER_CLOSED
    except (BlockingIOError, InterruptedError):
        return None
    except OSError:
        return ERR_DIRTY


class _NeverFits(Exception):
    """A request that alone would pass the memory limit."""

    def __init__(self, size: int) -> None:
        super().__init__(size)
        self.size = size


class _Dropped(Exception):
    """Unwinds the handling of a connection that has just been closed; what
    is to be reported is already queued."""


class _Connection:
    def __init__(self, handle: int, sock: socket.socket, now: float) -> None:
        self.handle = handle
        self.sock = sock
        self.accepted_at = now
        self.key: Optional[bytearray] = bytearray()  # what has come of the key; None once accepted
        # Made once the key is accepted; nothing looks at them before.
        self.request: wire.Request = None  # type: ignore[assignment]
        self.feeder: wire.Feeder = None  # type: ignore[assignment]
        self.budget: wire.Budget = None  # type: ignore[assignment]  # what the current request may take
        self.started_at = now  # first byte of the current request
        self.moved_at = now  # last byte moved: of the key, a request or an answer
        # Bytes after a complete request: the next one's start.
        self.leftover: Union[bytes, memoryview] = b""
        self.out: Deque[memoryview] = collections.deque()
        self.events = 0
        self.held = 0  # bytes of the current request taken so far
        self.paused = False  # not read on, at the memory limit
        self.answered = 0  # answers sent, counted for the turns of what it sent ahead

    def busy(self) -> bool:
        """A request under way or an answer unsent: the stall limit applies."""
        feeder = self.feeder
        if self.paused:
            return False  # waiting on the server, not on its peer
        return bool(self.out) or (feeder is not None and feeder.started and not feeder.done)

    def idle(self) -> bool:
        """Keyed and between requests: nothing begun, nothing to answer."""
        return self.key is None and not self.out and not self.feeder.started


DEFAULT_MEMORY_LIMIT = 1 << 30


class Server:
    """Listens on `port` (0: the system chooses; `port` tells which) and answers
    "ServiceProvider" ("HasInterface", "GetAllInterfaces") and the servants
    registered. With QORLUX_RPC_LOCALACCESSONLY "1" or "true" it listens on
    127.0.0.1 only and its host is "localhost". Raises RpcError for an invalid
    QORLUX_RPC_HANDSHAKE_KEY, CommunicationError -6 when it cannot listen (its
    `reason` saying why, e.g. "port 5000: address already in use").
    With `numpy`, numeric array arguments reach servants as numpy arrays.
    `memory_limit` bounds what requests being read may hold together, across
    every connection (1 GiB by default; None or 0: no limit), counted as a
    client's answer limit is: at the limit, the connections holding the most
    are not read on until memory is freed (those holding under 1 MiB go on,
    and so does the one whose request began first, so that it completes), and
    a request that could never fit alone has its connection closed at once,
    with a warning on the "qorrpc" logger, as has one whose room cannot be
    allocated."""

    def __init__(
        self, port: int = 0, numpy: bool = False, memory_limit: int = DEFAULT_MEMORY_LIMIT
    ) -> None:
        key = wire.handshake_key()
        if key is None:
            raise RpcError(
                "Cannot create the server record: Invalid handshake key setting "
                "QORLUX_RPC_HANDSHAKE_KEY (not ten printable ASCII characters)"
            )
        self._key = wire.key_bytes(key)
        self._maker = wire.ArrayMaker(numpy)
        local_only = os.environ.get("QORLUX_RPC_LOCALACCESSONLY") in ("1", "true")
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            listener.bind(("127.0.0.1" if local_only else "0.0.0.0", port & 0xFFFF))
            listener.listen(_BACKLOG)
            listener.setblocking(False)
        except OSError as error:
            listener.close()
            reason = "port %d: %s" % (port & 0xFFFF, failure_reason(error))
            raise CommunicationError(ERR_SOCKET, reason=reason) from None
        self._listener: Optional[socket.socket] = listener
        self.port: int = listener.getsockname()[1]
        self.host = "localhost" if local_only else (socket.gethostname()[:255] or "unknown host")
        self._rows = ["ServiceProvider"]
        self._servants: Dict[str, Dict[str, _Method]] = {}
        self._selector = selectors.DefaultSelector()
        self._selector.register(listener, selectors.EVENT_READ, None)
        self._connections: Dict[int, _Connection] = {}
        self._next_handle = 1
        self._ready: Deque[_Connection] = collections.deque()
        # Requests completed since the last step queued them.
        self._completed: List[_Connection] = []
        # Answered connections whose next request's start waits for the next turn.
        self._behind: List[_Connection] = []
        self._outcomes: Deque[RpcError] = collections.deque()  # failures each step reports, in turn
        self._keys_taken = 0
        self._stopping = False
        self._idle_limit: Optional[float] = None
        self.memory_limit = memory_limit
        self._held = 0  # what every request being read holds together
        self._piece = bytearray(_READ_PIECE)
        self._piece_view = memoryview(self._piece)
        self._pausing = False  # at the limit: connections may be paused
        self._listening = True  # the listener watched; False while out of descriptors
        self._listen_again_at = 0.0
        self._shortage_said_at: Optional[float] = None

    # ---- servants ----------------------------------------------------------

    def register(self, interface: str, servant: Any) -> None:
        """Answers `interface` with `servant`: an object whose public methods
        are its methods (by attribute name, or the name given with
        qorrpc.method), or a dict of method name -> callable. A method is called
        with the request's arguments, as many as it takes; a parameter annotated
        with a kind (qorrpc.Int16, int for Int32, str, ...) takes only that kind.
        A missing or mistyped argument, or a BadArgument the method raises,
        answers status 4 with the index; any other exception status 1 with its
        type name and text. The method's return value gives the results (see
        results_of). Registering a name again replaces its servant."""
        if interface in self._servants:
            self._servants[interface] = _methods_of(servant)
            return
        name_bytes = interface.encode("utf-8", "surrogateescape")
        if len(self._rows) >= MAX_INTERFACES:
            raise RpcError(
                'Cannot register servant "%s": the server already has %d servants'
                % (interface, MAX_INTERFACES - 1)
            )
        if len(name_bytes) >= wire.NAME_ROOM:
            raise RpcError(
                "Cannot register servant: interface name of %d bytes, at most %d allowed"
                % (len(name_bytes), wire.NAME_ROOM - 1)
            )
        if b"\0" in name_bytes:
            raise RpcError("Cannot register servant: interface name contains a zero byte")
        self._servants[interface] = _methods_of(servant)
        self._rows.append(interface)

    def register_function(self, interface: str, fn: Callable[..., Any], name: Optional[str] = None) -> None:
        """Adds one method, `name` or the function's own name, to `interface`."""
        if interface not in self._servants:
            self.register(interface, {})
        self._servants[interface][name or fn.__name__] = _Method(fn)

    def set_idle_limit(self, seconds: Optional[float]) -> None:
        """Closes, without a word, keyed connections that send nothing for
        `seconds` after their last exchange; None, 0 or less (the default): a
        connection between requests may idle as long as it likes."""
        self._idle_limit = seconds if seconds is not None and seconds > 0 else None

    def interfaces(self) -> List[str]:
        """The interface names in the order "GetAllInterfaces" gives them."""
        return list(self._rows)

    # ---- serving -----------------------------------------------------------

    def serve_one(self, time_limit: Optional[float] = None) -> None:
        """One serving step: returns once a handshake key is accepted or one
        request answered (its answer written as far as the socket takes it;
        the rest goes out in later steps). Raises CommunicationError -10 when
        `time_limit` seconds pass (None or 0: no limit), and for a connection's
        failure, which closes it: -18 closed by its peer or -19 broken between
        requests (with its handle); with handle -1, -15 for a request or answer
        cut short or stalled past a progress limit, or the status of an
        unreadable request (an unknown argument code raises RpcError); -7 when
        accepting itself fails. Connections refused at the
        key are closed without a word and reported to nobody."""
        deadline = None if not time_limit or time_limit <= 0 else time.monotonic() + time_limit
        while True:
            self._queue()
            if self._outcomes:
                raise self._outcomes.popleft()
            if self._ready:
                self._answer(self._ready.popleft())
                if self._outcomes:
                    raise self._outcomes.popleft()
                return
            if self._keys_taken:
                self._keys_taken -= 1
                return
            now = time.monotonic()
            self._check_limits(now)
            if self._outcomes:
                continue
            wait = self._next_limit(now)
            if deadline is not None:
                if now >= deadline:
                    raise CommunicationError(ERR_TIMEOUT)
                wait = deadline - now if wait is None else min(wait, deadline - now)
            if self._behind:
                wait = 0
            if not self._listening:
                if now >= self._listen_again_at:
                    self._listen()
                else:
                    wait = self._listen_again_at - now if wait is None else min(wait, self._listen_again_at - now)
            listener_ready = False
            for key, mask in self._selector.select(wait):
                if key.data is None:
                    listener_ready = True
                    continue
                connection = key.data
                if connection.handle not in self._connections:
                    continue
                try:
                    if mask & selectors.EVENT_WRITE:
                        self._flush(connection)
                    if mask & selectors.EVENT_READ and connection.handle in self._connections:
                        self._read(connection)
                except _Dropped:
                    pass
            self._take_behind()
            # Last, so that slots freed in this wake-up are free for newcomers.
            if listener_ready:
                self._accept_all()

    def serve_forever(self, step: float = 1.0) -> None:
        """Serves until stop() (from a servant, another thread or a signal
        handler); what a peer does wrong closes that peer and is left out."""
        self._stopping = False
        while not self._stopping:
            try:
                self.serve_one(step)
            except RpcError as failure:
                # A peer's failure: that peer is closed, the others go on.
                _log.debug("serving step ended by: %s", failure)

    def stop(self) -> None:
        self._stopping = True

    def close(self) -> None:
        for connection in list(self._connections.values()):
            self._drop(connection)
        if self._listener is not None:
            if self._listening:
                self._selector.unregister(self._listener)
            self._listener.close()
            self._listener = None
            self._selector.close()

    def __enter__(self) -> "Server":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def connection_count(self) -> int:
        return len(self._connections)

    # ---- connections -------------------------------------------------------

    def _accept_all(self) -> None:
        assert self._listener is not None
        while True:
            try:
                sock, peer = self._listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except ConnectionAbortedError:
                continue  # gone before it was taken
            except OSError as error:
                if error.errno in _OUT_OF_DESCRIPTORS:
                    if self._drop_keyless():
                        continue  # its descriptor is the newcomer's
                    self._stop_listening()
                else:
                    _log.warning("accepting a connection failed: %s", failure_reason(error))
                self._outcomes.append(CommunicationError(ERR_CONNECT))
                return
            if len(self._connections) >= MAX_CONNECTIONS and not self._make_room():
                _log.info("a newcomer closed: all %d connections keyed, their peers there", MAX_CONNECTIONS)
                _close_socket(sock)
                continue
            sock.setblocking(False)
            set_socket_options(sock)
            connection = _Connection(self._next_handle, sock, time.monotonic())
            self._next_handle += 1
            _log.debug("connection %d accepted from %s:%d", connection.handle, peer[0], peer[1])
            self._connections[connection.handle] = connection
            self._update_interest(connection)
            # The key, and often requests, come with the connection: taken now,
            # the key keeps the slot from giving way to a keyless newcomer later
            # in this same turn, and a peer that has gone shows its end.
            try:
                self._read(connection)
            except _Dropped:
                pass

    def _make_room(self) -> bool:
        """Frees a slot for a newcomer: a connection whose peer has gone gives
        way first, the longest held first (what it left queued could only be
        answered into the void, or to a half-closed peer that is answered while
        there is room); else the one waiting longest for its key, closed without
        a word as if its time had run out. False when every slot is keyed and
        its peer there. Every peer is looked at again for each newcomer: one
        accepting turn may last while peers go (a peer seen there for an
        earlier newcomer may have closed before this one connected)."""
        gone = None
        for connection in self._connections.values():
            code = _gone(connection.sock)
            if code is None:
                continue
            if gone is None or connection.accepted_at < gone[0].accepted_at:
                gone = (connection, code)
        if gone is not None:
            connection, code = gone
            _log.info("connection %d gives its slot to a newcomer: its peer has gone", connection.handle)
            try:
                if connection.key is not None:
                    self._drop(connection)
                elif connection.feeder.started and not connection.feeder.done:
                    self._fail(connection, ERR_CLOSED)  # cut short mid-request
                else:
                    self._fail(connection, code, between_requests=True)
            except _Dropped:
                pass
            return True
        return self._drop_keyless()

    def _drop_keyless(self) -> bool:
        """The connection waiting longest for its key gives way, closed without
        a word, for a newcomer (every slot held, or out of descriptors). What
        has come of the keys since they were last read is read first: a
        connection whose key has come is keyed and stays, one refused frees
        its place. False when every connection is keyed."""
        waiting = [c for c in self._connections.values() if c.key is not None]
        for connection in waiting:
            self._read_key(connection)
        freed = any(c.handle not in self._connections for c in waiting)
        waiting = [c for c in waiting if c.key is not None and c.handle in self._connections]
        if freed:
            return True
        if not waiting:
            return False
        oldest = min(waiting, key=lambda connection: connection.accepted_at)
        _log.info("connection %d closed for a newcomer: no handshake key yet", oldest.handle)
        self._drop(oldest)
        return True

    def _stop_listening(self) -> None:
        """No descriptor for a newcomer: the listener is not watched (it would
        wake every turn) until a connection closes, or a while has passed."""
        now = time.monotonic()
        if self._shortage_said_at is None or now - self._shortage_said_at >= _SHORTAGE_SAID_EVERY:
            _log.warning("out of descriptors: new connections wait until one frees")
            self._shortage_said_at = now
        if self._listening and self._listener is not None:
            self._selector.unregister(self._listener)
            self._listening = False
        self._listen_again_at = now + _LISTENER_RETRY

    def _listen(self) -> None:
        if not self._listening and self._listener is not None:
            self._selector.register(self._listener, selectors.EVENT_READ, None)
            self._listening = True

    def _drop(self, connection: _Connection) -> None:
        if self._connections.pop(connection.handle, None) is not None:
            self._release(connection)
        if connection.events:
            self._selector.unregister(connection.sock)
            connection.events = 0
        for waiting in (self._ready, self._completed):
            try:
                waiting.remove(connection)
            except ValueError:
                pass
        _close_socket(connection.sock)
        self._listen()  # a descriptor has freed

    def _fail(self, connection: _Connection, code: int, between_requests: bool = False) -> NoReturn:
        # As the C++ server: a connection lost between requests is named by its
        # handle; one out of step (a request or answer cut short, stalled or
        # unreadable) is reported as the failed transfer, handle -1.
        self._drop(connection)
        failure = CommunicationError(code, connection.handle if between_requests else -1)
        level = logging.DEBUG if code == ERR_PEER_CLOSED else logging.INFO
        _log.log(level, "connection %d closed: %s", connection.handle, failure)
        self._outcomes.append(failure)
        raise _Dropped()

    def _update_interest(self, connection: _Connection) -> None:
        if connection.out:
            events = selectors.EVENT_WRITE
        elif connection.feeder is not None and connection.feeder.done:
            events = 0  # its answer comes first
        elif connection.leftover:
            events = 0  # what it sent ahead is read before anything more
        elif connection.paused:
            events = 0  # at the memory limit
        else:
            events = selectors.EVENT_READ
        if events == connection.events:
            return
        if connection.events == 0:
            self._selector.register(connection.sock, events, connection)
        elif events == 0:
            self._selector.unregister(connection.sock)
        else:
            self._selector.modify(connection.sock, events, connection)
        connection.events = events

    def _next_limit(self, now: float) -> Optional[float]:
        """Seconds until the nearest limit of a connection, or None."""
        soonest: Optional[float] = None
        for connection in self._connections.values():
            if connection.key is not None:
                at = connection.accepted_at + KEY_WAIT
            elif connection.busy():
                at = connection.moved_at + STALL_LIMIT
                if connection.request is not None and not connection.request.head_complete:
                    at = min(at, connection.started_at + HEAD_LIMIT)
            elif self._idle_limit is not None and connection.idle():
                at = connection.moved_at + self._idle_limit
            else:
                continue
            soonest = at if soonest is None else min(soonest, at)
        return None if soonest is None else max(0.0, soonest - now)

    def _check_limits(self, now: float) -> None:
        for connection in list(self._connections.values()):
            if connection.key is not None:
                if now - connection.accepted_at >= KEY_WAIT:
                    _log.info(
                        "connection %d closed: no handshake key within %g s", connection.handle, KEY_WAIT
                    )
                    self._drop(connection)
            elif connection.busy():
                stalled = now - connection.moved_at >= STALL_LIMIT
                slow_head = (
                    connection.request is not None
                    and connection.feeder.started
                    and not connection.request.head_complete
                    and now - connection.started_at >= HEAD_LIMIT
                )
                if stalled or slow_head:
                    try:
                        self._fail(connection, ERR_CLOSED)
                    except _Dropped:
                        pass
            elif self._idle_limit is not None and connection.idle():
                if now - connection.moved_at >= self._idle_limit:
                    _log.debug("connection %d closed: idle for %g s", connection.handle, self._idle_limit)
                    self._drop(connection)  # as a key that did not come: no word

    def _read(self, connection: _Connection) -> None:
        """Reads what has come, at most a turn's bytes."""
        if connection.key is not None:
            self._read_key(connection)
            if connection.key is not None or connection.handle not in self._connections:
                return
        moved = 0
        while moved < _TURN_BYTES and not connection.feeder.done and not connection.paused:
            target = connection.feeder.target()
            try:
                if target is not None:
                    got = connection.sock.recv_into(target)
                    data = None
                else:
                    # Into the room kept for reads, only what came copied: a
                    # fresh piece per read would be mapped and unmapped each time.
                    got = connection.sock.recv_into(self._piece)
                    data = self._piece_view[:got].tobytes()
            except (BlockingIOError, InterruptedError):
                break
            except MemoryError:
                self._out_of_memory(connection)
            except OSError as error:
                # As the blocking reader: a reset in a request is a closed
                # connection; between requests the connection is broken.
                if not connection.feeder.started:
                    self._fail(connection, ERR_DIRTY, between_requests=True)
                closed = isinstance(error, _CLOSED_ERRORS)
                self._fail(connection, ERR_CLOSED if closed else ERR_READ)
            if got == 0:
                if connection.feeder.started:
                    self._fail(connection, ERR_CLOSED)
                self._fail(connection, ERR_PEER_CLOSED, between_requests=True)
            now = time.monotonic()
            if not connection.feeder.started:
                connection.started_at = now
            connection.moved_at = now
            moved += got
            self._take(connection, data, got)
        self._update_interest(connection)

    def _take(self, connection: _Connection, data: Optional[bytes], got: int) -> None:
        """Gives bytes received to the connection's request."""
        try:
            if data is None:
                connection.feeder.filled(got)
                used = got
            else:
                used = connection.feeder.feed(data)
                if used < len(data):
                    # A view: a long run sent ahead is not copied once per request.
                    connection.leftover = memoryview(data)[used:]
            self._hold(connection, used)
        except _NeverFits as refused:
            self._too_large(connection, refused.size)
        except CommunicationError as failure:
            self._fail(connection, failure.code)
        except RpcError as unreadable:
            _log.info("connection %d closed: %s", connection.handle, unreadable)
            self._drop(connection)
            self._outcomes.append(unreadable)
            raise _Dropped() from None
        except MemoryError:
            self._out_of_memory(connection)
        if connection.feeder.done:
            self._completed.append(connection)

    # ---- memory ------------------------------------------------------------

    def _limit(self) -> float:
        """The memory limit; None or 0 or less: none."""
        limit = self.memory_limit
        return math.inf if limit is None or limit <= 0 else limit

    def _budget(self) -> wire.Budget:
        def refuse(size: int) -> None:
            raise _NeverFits(size)

        return wire.Budget(self._limit(), refuse)

    def _hold(self, connection: _Connection, size: int) -> None:
        """`size` more bytes taken by the connection's request: it holds them
        and the room its values take (its budget's count). At the limit, the
        connections holding the most wait."""
        budget = connection.budget
        try:
            budget.take(size)
        finally:
            grown = budget.arrived - connection.held
            connection.held += grown
            self._held += grown
        if self._held >= self._limit():
            self._balance()

    def _release(self, connection: _Connection) -> None:
        """What the connection's request held is free."""
        if connection.held:
            self._held -= connection.held
            connection.held = 0
            self._balance()
        if connection.paused:
            connection.paused = False
            connection.moved_at = time.monotonic()

    def _balance(self) -> None:
        """Under the limit, every connection is read on. At it, only those
        holding little and the one whose request began first go on: that one
        completes, is answered and frees what it held."""
        connections = self._connections.values()
        if self._held < self._limit():
            if self._pausing:
                self._pausing = False
                for connection in connections:
                    if connection.paused:
                        connection.paused = False
                        connection.moved_at = time.monotonic()
                        self._update_interest(connection)
            return
        self._pausing = True
        holding = [c for c in connections if c.held >= _SMALL_HOLDING and not c.feeder.done]
        if not holding:
            return
        first = min(holding, key=lambda connection: connection.started_at)
        for connection in holding:
            wait = connection is not first
            if wait != connection.paused:
                connection.paused = wait
                connection.moved_at = time.monotonic()
                self._update_interest(connection)

    def _too_large(self, connection: _Connection, size: int) -> None:
        _log.warning(
            "connection %d closed: a request of at least %d bytes cannot fit in the memory limit of %d bytes",
            connection.handle, size, self._limit(),
        )
        self._fail(connection, ERR_MEMORY)

    def _out_of_memory(self, connection: _Connection) -> None:
        _log.warning("connection %d closed: out of memory while reading its request", connection.handle)
        self._fail(connection, ERR_MEMORY)

    def _queue(self) -> None:
        """Requests completed since the last step, the one begun first first,
        behind those already waiting."""
        completed = self._completed
        completed.sort(key=lambda connection: connection.started_at)
        self._ready.extend(completed)
        completed.clear()

    def _read_key(self, connection: _Connection) -> None:
        key = connection.key
        assert key is not None
        missing = len(self._key) - len(key)
        try:
            data = connection.sock.recv(missing)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        key += data
        if not data or not self._key.startswith(bytes(key)):
            why = "its bytes are not the handshake key" if data else "closed before its handshake key"
            _log.info("connection %d refused: %s", connection.handle, why)
            self._drop(connection)  # refused without a word
            return
        if len(key) < len(self._key):
            return
        _log.debug("connection %d keyed", connection.handle)
        connection.key = None
        connection.moved_at = time.monotonic()
        self._keys_taken += 1
        self._next_request(connection)

    def _next_request(self, connection: _Connection, later: bool = False) -> None:
        """A fresh request for the connection; what came behind the last one is
        its start, read now or, `later`, in the next turn, behind those that
        have waited longer."""
        connection.request = wire.Request()
        connection.budget = self._budget()
        connection.feeder = wire.Feeder(connection.request.reader(self._maker, connection.budget))
        if connection.leftover and later:
            self._behind.append(connection)
        elif connection.leftover:
            self._take_leftover(connection)
        self._update_interest(connection)

    def _take_leftover(self, connection: _Connection) -> None:
        leftover, connection.leftover = connection.leftover, b""
        connection.started_at = connection.moved_at = time.monotonic()
        self._take(connection, leftover, len(leftover))

    def _take_behind(self) -> None:
        behind, self._behind = self._behind, []
        for connection in behind:
            if self._connections.get(connection.handle) is not connection:
                continue
            try:
                self._take_leftover(connection)
            except _Dropped:
                continue
            self._update_interest(connection)

    def _flush(self, connection: _Connection) -> None:
        while connection.out:
            piece = connection.out[0]
            try:
                sent = connection.sock.send(piece)
            except (BlockingIOError, InterruptedError):
                break
            except OSError as error:
                closed = isinstance(error, _CLOSED_ERRORS)
                self._fail(connection, ERR_CLOSED if closed else ERR_WRITE)
            connection.moved_at = time.monotonic()
            if sent < len(piece):
                connection.out[0] = piece[sent:]
                break
            connection.out.popleft()
        if not connection.out:
            connection.answered += 1
            self._next_request(connection, later=connection.answered % _AHEAD_RUN == 0)
        else:
            self._update_interest(connection)

    # ---- answering ---------------------------------------------------------

    def _answer(self, connection: _Connection) -> None:
        request = connection.request
        status, results = self._dispatch(request)
        request.args = []  # freed with the servant's own references
        self._release(connection)
        try:
            chunks = wire.response_chunks(status, results)
        except Exception as failure:
            _log.info(
                "%s.%s: its results cannot be sent: %s: %s",
                request.interface, request.method, type_name(failure), failure,
            )
            chunks = wire.response_chunks(
                _STATUS_GENERAL, [String(type_name(failure)), String(str(failure))]
            )
        connection.out.extend(
            memoryview(piece).cast("B") for chunk in chunks for piece in wire.chunk_pieces(chunk)
        )
        connection.moved_at = time.monotonic()
        try:
            self._flush(connection)
        except _Dropped:
            pass

    def _dispatch(self, request: wire.Request) -> Tuple[int, List[Any]]:
        if request.interface == self._rows[0]:
            return self._service_provider(request)
        methods = self._servants.get(request.interface)
        if methods is None:
            return _STATUS_NO_INTERFACE, []
        fn = methods.get(request.method)
        if fn is None:
            return _STATUS_NO_METHOD, []
        try:
            results = results_of(fn(request.args))
            for value in results:
                kind_of(value)
            return 0, results
        except BadArgument as missing:
            index = missing.index & 0xFFFFFFFF
            return _STATUS_ARGUMENT, [Int32(index - 2**32 if index >= 2**31 else index)]
        except Exception as failure:
            _log.info(
                "%s.%s raised %s: %s", request.interface, request.method, type_name(failure), failure,
                exc_info=True,
            )
            return _STATUS_GENERAL, [String(type_name(failure)), String(str(failure))]

    def _service_provider(self, request: wire.Request) -> Tuple[int, List[Any]]:
        args = request.args
        if len(args) > MAX_CORE_ARGS:
            return _STATUS_ARGUMENT, [Int32(MAX_CORE_ARGS)]
        if request.method == "HasInterface":
            if not args or kind_of(args[0]) is not Kind.String:
                return _STATUS_ARGUMENT, [Int32(0)]
            return 0, [Byte(1 if args[0] in self._rows else 0)]
        if request.method == "GetAllInterfaces":
            return 0, [StringArray(self._rows)]
        return _STATUS_NO_METHOD, []
