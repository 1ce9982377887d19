"""The calling side: one connection, one call at a time or a run of calls sent
ahead of their answers, connected again after a failed call."""

from __future__ import annotations

import collections
import logging
import select
import socket
import threading
import time
from typing import Any, Callable, Deque, Iterable, Iterator, List, Optional, Sequence, Tuple, TypeVar, Union

from . import wire
from .errors import (
    ERR_ARGS,
    ERR_CLOSED,
    ERR_DATA_LENGTH,
    ERR_MEMORY,
    ERR_READ,
    ERR_SOCKET,
    ERR_TIMEOUT,
    ERR_WRITE,
    BadArgument,
    CommunicationError,
    NotConnected,
    PipelineError,
    RpcError,
    failure_reason,
    is_reserved_invalid,
    request_error,
)

_log = logging.getLogger("qorrpc")
T = TypeVar("T")

_RECEIVE_ROOM = 64 * 1024
# Receives after which a response not yet whole is left to the piecewise reader.
_WHOLE_TRIES = 4
_CLOSED_ERRORS = (ConnectionResetError, ConnectionAbortedError, BrokenPipeError)
# An answer over the client's answer limit: its count exceeds the room the
# caller offered.
ERR_OVER_LIMIT = ERR_DATA_LENGTH


def over_limit(limit: int, size: int) -> CommunicationError:
    return CommunicationError(
        ERR_OVER_LIMIT, -1, "an answer of at least %d bytes passes the answer limit of %d bytes" % (size, limit)
    )


def _refusal(limit: int) -> Callable[[int], None]:
    def refuse(size: int) -> None:
        raise over_limit(limit, size)

    return refuse


def out_of_memory(what: str = "the answer") -> CommunicationError:
    return CommunicationError(ERR_MEMORY, -1, "no memory for %s" % what)


def _transfer_error(error: BaseException, failed: int) -> CommunicationError:
    """A socket's error as the transport's status; `failed` for any other."""
    if isinstance(error, CommunicationError):
        return error  # a time limit found passed before the transfer
    if isinstance(error, socket.timeout):
        return CommunicationError(ERR_TIMEOUT)
    if isinstance(error, _CLOSED_ERRORS):
        return CommunicationError(ERR_CLOSED)
    return CommunicationError(failed)


class _Deadline:
    def __init__(self, seconds: Optional[float]) -> None:
        self.at = None if seconds is None else time.monotonic() + seconds

    def left(self) -> Optional[float]:
        """Seconds left (None without a limit); -10 once it has passed."""
        if self.at is None:
            return None
        left = self.at - time.monotonic()
        if left <= 0:
            raise CommunicationError(ERR_TIMEOUT)
        return left


_NO_DEADLINE = _Deadline(None)


def _one_piece(chunks: List[wire.Chunk]) -> Optional[bytes]:
    """The request's bytes when they are one piece."""
    first = chunks[0]
    return first if len(chunks) == 1 and type(first) is bytes else None


def set_socket_options(sock: socket.socket) -> None:
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def _connect(host: str, port: int, attempts: int, deadline: _Deadline) -> socket.socket:
    try:
        if is_reserved_invalid(host):
            raise socket.gaierror(socket.EAI_NONAME, "no such name")
        address = socket.getaddrinfo(host, None, socket.AF_INET, socket.SOCK_STREAM)[0][4][0]
    except (OSError, UnicodeError) as error:
        reason = "%s: %s" % (host, failure_reason(error))
        _log.debug("connect failed: %s", reason)
        raise CommunicationError(ERR_SOCKET, reason=reason) from None
    where = "%s:%d" % (address, port & 0xFFFF)
    attempt = 1
    while True:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        set_socket_options(sock)
        try:
            sock.settimeout(deadline.left())
            sock.connect((address, port & 0xFFFF))
            sock.settimeout(None)
            return sock
        except socket.timeout:
            sock.close()
            raise CommunicationError(ERR_TIMEOUT, reason=where + ": timed out") from None
        except OSError as error:
            sock.close()
            reason = "%s: %s" % (where, failure_reason(error))
        _log.debug("connect attempt %d of %d failed: %s", attempt, max(1, attempts), reason)
        # As the C++ client: one second after every failed attempt, the last too.
        try:
            left = deadline.left()
        except CommunicationError:
            raise CommunicationError(ERR_TIMEOUT, reason=reason) from None
        time.sleep(1.0 if left is None else min(1.0, left))
        if attempt >= max(1, attempts):
            raise CommunicationError(ERR_SOCKET, reason=reason)
        attempt += 1


class Client:
    """Connects to `host`:`port` with up to `attempts` attempts one second apart
    and sends the handshake key; raises CommunicationError (-6 when no
    connection could be made, its `reason` saying why, e.g. "127.0.0.1:5000:
    connection refused" or "HOST: no such host"; -2 for an invalid
    QORLUX_RPC_HANDSHAKE_KEY).

    `timeout` (seconds, None for none) bounds the connect and, unless a call
    gives its own, each call: when it passes, TimedOut (-10). After a call
    that failed in the transport or timed out, the connection is dropped (it
    is out of step) and the next call connects again, with the same attempts
    and time limit. With `numpy`, numeric array results come back as numpy
    arrays. `answer_limit` (bytes, None for none) bounds what one answer may
    take: its bytes on the wire, each text and number value also weighed at
    the room its object takes here. A call whose answer would pass it raises
    CommunicationError -12, judged on every count the answer announces before
    room is made for it, and drops the connection; running out of memory in
    a call raises CommunicationError -8. Calls from several threads
    take turns. A context manager."""

    def __init__(
        self,
        host: str,
        port: int,
        attempts: int = 1,
        timeout: Optional[float] = None,
        numpy: bool = False,
        answer_limit: Optional[int] = None,
    ) -> None:
        self._sock: Optional[socket.socket] = None
        self.answer_limit = answer_limit
        self._closed = False
        self.timeout = timeout
        self.attempts = attempts
        self._maker = wire.ArrayMaker(numpy)
        key = wire.handshake_key()
        if key is None or len(host.encode("utf-8", "surrogateescape")) >= wire.NAME_ROOM:
            raise CommunicationError(ERR_ARGS)
        self._key = wire.key_bytes(key)
        self.host = host
        self.port = port
        self._turn = threading.Lock()
        self._room = bytearray(_RECEIVE_ROOM)
        self._room_view = memoryview(self._room)
        self._start = self._end = 0  # the buffered bytes in the room
        self._timed = False  # whether the socket has a time-out set
        self._connect()

    def _connect(self) -> None:
        deadline = _Deadline(self.timeout)
        sock = _connect(self.host, self.port, self.attempts, deadline)
        self._sock = sock
        self._timed = sock.gettimeout() is not None
        self._start = self._end = 0
        try:
            self._send([self._key], deadline)
        except BaseException:
            self._drop()
            raise

    def _drop(self) -> None:
        sock, self._sock = self._sock, None
        if sock is not None:
            sock.close()

    def close(self) -> None:
        """Closes the connection; a call under way in another thread fails and
        every later call raises NotConnected."""
        self._closed = True
        sock = self._sock
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)  # wakes a call waiting in another thread
            except OSError:
                pass
        with self._turn:
            self._drop()

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        sock = getattr(self, "_sock", None)
        if sock is not None:
            sock.close()

    def _ready(self, timeout: Union[float, None, ellipsis]) -> Optional[float]:
        """With the turn held: connects when no connection is open and gives
        the time limit that applies, `timeout` or the client's."""
        if self._closed:
            raise NotConnected()
        if self._sock is None:
            _log.debug("%s:%d: connecting again", self.host, self.port)
            self._connect()
        return self.timeout if timeout is ... else timeout

    def call(
        self, interface: str, method: str, *args: Any, timeout: Union[float, None, ellipsis] = ...
    ) -> List[Any]:
        """Sends one request and returns the results as a list (see
        qorrpc.kinds for the types). A status other than 0 raises its
        RequestError after the whole response has been read; transport
        failures raise CommunicationError. `timeout` (seconds, None for none)
        bounds this call instead of the client's."""
        try:
            chunks = wire.request_chunks(interface, method, args)
        except MemoryError:
            raise out_of_memory("the request") from None
        with self._turn:
            limit = self._ready(timeout)
            deadline = _NO_DEADLINE if limit is None else _Deadline(limit)
            try:
                small = None if deadline is not _NO_DEADLINE or self._timed else _one_piece(chunks)
                if small is not None:
                    status, results = self._exchange_small(small)
                else:
                    self._send(chunks, deadline)
                    status, results = self._read_response(deadline)
            except MemoryError:
                _log.debug("%s:%d: connection dropped: out of memory in a call", self.host, self.port)
                self._drop()
                raise out_of_memory() from None
            except BaseException as failure:
                # Whatever stopped the exchange left the stream out of step.
                _log.debug("%s:%d: connection dropped after %s", self.host, self.port, failure)
                self._drop()
                raise
        if status != 0:
            try:
                error = request_error(interface, method, status, results)
            except BadArgument as malformed:
                # A refusal whose arguments do not fit its status.
                malformed.status, malformed.results = status, results
                raise
            raise error
        return results

    def call_pipelined(
        self,
        calls: Iterable[Sequence[Any]],
        window: int = 64 * 1024,
        timeout: Union[float, None, ellipsis] = ...,
    ) -> List[Any]:
        """Sends the requests of `calls`, each (interface, method, *args), one
        after another without waiting for each answer, and reads the answers
        as they come, in order. Returns one entry per call: its results as a
        list, or for a status other than 0 the RequestError that call() would
        raise (returned, not raised). Requests go out while fewer than
        `window` bytes of earlier ones await their answers (one always may).
        `timeout` (seconds, None for none; the client's by default) bounds the
        wait for each answer from the one before. When sending or reading
        fails part-way, PipelineError says which calls were answered (its
        `answered` holds their entries); the connection is then dropped and the
        next call connects again."""
        try:
            requests = [(call[0], call[1], wire.request_chunks(call[0], call[1], tuple(call[2:])))
                        for call in calls]
        except MemoryError:
            raise out_of_memory("the requests") from None
        answered: List[Any] = []
        with self._turn:
            limit = self._ready(timeout)
            try:
                _PipelinedRun(self, requests, max(1, window), limit, answered).run()
            except (RpcError, OSError, MemoryError) as failure:
                self._drop()
                if isinstance(failure, MemoryError):
                    failure = out_of_memory()
                code = failure.code if isinstance(failure, CommunicationError) else 0
                raise PipelineError(answered, len(requests), code, failure) from failure
            except BaseException:
                self._drop()
                raise
        return answered

    def _clear_limit(self) -> None:
        """No time-out on the socket, so that a send may be made without waiting."""
        if self._timed:
            assert self._sock is not None
            self._sock.settimeout(None)
            self._timed = False

    def _exchange_small(self, request: bytes) -> Tuple[int, List[Any]]:
        """The common call: one piece out, no time limit, and most often the
        whole answer in the first receive."""
        sock = self._sock
        assert sock is not None
        try:
            sock.sendall(request)
        except OSError as error:
            raise _transfer_error(error, ERR_WRITE) from None
        try:
            if self._start == self._end:
                got = sock.recv_into(self._room_view)
                if got == 0:
                    raise CommunicationError(ERR_CLOSED)
                parsed = wire.parse_response(self._room, 0, got, self._maker)
                if parsed is not None and parsed is not wire.MALFORMED:
                    self._check_size(parsed[2])
                    self._start, self._end = (0, 0) if parsed[2] == got else (parsed[2], got)
                    return parsed[0], parsed[1]
                self._start, self._end = 0, got
                if parsed is wire.MALFORMED:
                    return self._read_piecewise(_NO_DEADLINE)
        except OSError as error:
            raise _transfer_error(error, ERR_READ) from None
        return self._read_response(_NO_DEADLINE)

    def _check_size(self, size: int) -> None:
        limit = self.answer_limit
        if limit is not None and size > limit:
            raise over_limit(limit, size)

    def _read_piecewise(self, deadline: _Deadline) -> Tuple[int, List[Any]]:
        """The response read as it comes, within the answer limit."""
        limit = self.answer_limit
        budget = None if limit is None else wire.Budget(limit, _refusal(limit))
        return self._read(wire.read_response(self._maker, budget), deadline, budget)

    def _limit(self, deadline: _Deadline) -> None:
        # Setting a socket's time-out costs system calls: only when it changes.
        left = deadline.left()
        if left is not None or self._timed:
            assert self._sock is not None
            self._sock.settimeout(left)
            self._timed = left is not None

    def _send(self, chunks: List[wire.Chunk], deadline: _Deadline) -> None:
        sock = self._sock
        assert sock is not None
        try:
            for chunk in chunks:
                for piece in wire.chunk_pieces(chunk):
                    self._limit(deadline)
                    sock.sendall(piece)
        except OSError as error:
            raise _transfer_error(error, ERR_WRITE) from None

    def _receive(self, into: memoryview, deadline: _Deadline) -> int:
        try:
            if deadline is not _NO_DEADLINE or self._timed:
                self._limit(deadline)
            assert self._sock is not None
            got = self._sock.recv_into(into)
        except OSError as error:
            raise _transfer_error(error, ERR_READ) from None
        if got == 0:
            raise CommunicationError(ERR_CLOSED)
        return got

    def _read_response(self, deadline: _Deadline) -> Tuple[int, List[Any]]:
        """(status, results): a response that comes whole within the room, in
        a few pieces, is taken in one go; any other through the reader that
        takes it as it comes."""
        room = self._room
        for _ in range(_WHOLE_TRIES):
            if self._end > self._start:
                parsed = wire.parse_response(room, self._start, self._end, self._maker)
                if parsed is wire.MALFORMED:
                    break  # the reader below reports it from the bytes at hand
                if parsed is not None:
                    self._check_size(parsed[2] - self._start)
                    self._start = parsed[2]
                    return parsed[0], parsed[1]
                have = self._end - self._start
                if have == len(room):
                    break
                if self._end == len(room):
                    room[:have] = room[self._start : self._end]
                    self._start, self._end = 0, have
            else:
                self._start = self._end = 0
            self._end += self._receive(self._room_view[self._end :], deadline)
        return self._read_piecewise(deadline)

    def _read(
        self, reader: wire.Reader[T], deadline: _Deadline, budget: Optional[wire.Budget] = None
    ) -> T:
        sent: Union[None, int, bytes] = None
        while True:
            if budget is not None and sent is not None:
                budget.take(sent if isinstance(sent, int) else len(sent))
            try:
                want = reader.send(sent)
            except StopIteration as stop:
                value: T = stop.value
                return value
            have = self._end - self._start
            if isinstance(want, memoryview):
                if have:
                    sent = min(len(want), have)
                    want[:sent] = self._room_view[self._start : self._start + sent]
                    self._start += sent
                else:
                    sent = self._receive(want, deadline)
                continue
            while self._end - self._start < want:
                self._refill(want, deadline)
            sent = bytes(self._room[self._start : self._start + want])
            self._start += want

    def _refill(self, want: int, deadline: _Deadline) -> None:
        """One receive, with room for `want` bytes after the buffered ones."""
        have = self._end - self._start
        if self._start + want > len(self._room):
            room = self._room if want <= len(self._room) else bytearray(want)
            room[:have] = self._room[self._start : self._end]
            self._room, self._start, self._end = room, 0, have
            self._room_view = memoryview(room)
        self._end += self._receive(self._room_view[self._end :], deadline)


def _send_now(sock: socket.socket, piece: memoryview) -> int:
    """Sends what the socket takes now of `piece`: the count, 0 when it takes
    nothing now."""
    try:
        if _DONTWAIT:
            return sock.send(piece, _DONTWAIT)
        sock.setblocking(False)
        try:
            return sock.send(piece)
        finally:
            sock.setblocking(True)
    except (BlockingIOError, InterruptedError):
        return 0
    except OSError as error:
        raise _transfer_error(error, ERR_WRITE) from None


_DONTWAIT = getattr(socket, "MSG_DONTWAIT", 0)


class _PipelinedRun:
    """One run of calls sent ahead of their answers on a client's connection:
    requests go out as the socket takes them, within the window, and answers
    are read whenever they come, so that a server that answers before it reads
    on never leaves both sides waiting."""

    def __init__(
        self,
        client: Client,
        requests: List[Tuple[str, str, List[wire.Chunk]]],
        window: int,
        limit: Optional[float],
        answered: List[Any],
    ) -> None:
        self.client = client
        self.requests = requests
        self.window = window
        self.limit = limit
        self.answered = answered
        self.sizes: List[int] = []  # bytes of each request queued
        self.chunks: Deque[wire.Chunk] = collections.deque()  # chunks queued and not begun
        self.pieces: Optional[Iterator[wire.Piece]] = None  # the pieces of the chunk going out
        self.piece: Optional[memoryview] = None  # what is left of the piece going out
        self.in_flight = 0  # bytes of requests queued and not answered
        self.refilling = True  # between the window falling to half and filling

    def _deadline(self) -> _Deadline:
        return _NO_DEADLINE if self.limit is None else _Deadline(self.limit)

    def run(self) -> None:
        # Sends go out without waiting: the socket itself has no time-out.
        self.client._clear_limit()
        deadline = self._deadline()
        while len(self.answered) < len(self.requests):
            while self._may_queue():
                self._queue_next()
            self._send_what_goes()
            if not self._sending() or self._answer_waiting(deadline):
                self._read_answer(deadline)
                deadline = self._deadline()

    def _may_queue(self) -> bool:
        if len(self.sizes) == len(self.requests):
            return False
        if self.in_flight == 0:
            return True
        return self.in_flight < self.window if self.refilling else self.in_flight <= self.window // 2

    def _queue_next(self) -> None:
        chunks = self.requests[len(self.sizes)][2]
        size = sum(chunk.nbytes if isinstance(chunk, (memoryview, wire.SwappedElements))
                   else memoryview(chunk).nbytes for chunk in chunks)
        self.chunks.extend(chunks)
        self.sizes.append(size)
        self.in_flight += size
        self.refilling = self.in_flight < self.window

    def _sending(self) -> bool:
        return self.piece is not None or self.pieces is not None or bool(self.chunks)

    def _next_piece(self) -> Optional[memoryview]:
        while True:
            if self.pieces is not None:
                piece = next(self.pieces, None)
                if piece is not None:
                    return memoryview(piece).cast("B")
                self.pieces = None
            if not self.chunks:
                return None
            self.pieces = iter(wire.chunk_pieces(self.chunks.popleft()))

    def _send_what_goes(self) -> None:
        sock = self.client._sock
        assert sock is not None
        while True:
            if self.piece is None:
                self.piece = self._next_piece()
                if self.piece is None:
                    return
            sent = _send_now(sock, self.piece)
            if sent == 0:
                return
            self.piece = self.piece[sent:] if sent < len(self.piece) else None

    def _answer_waiting(self, deadline: _Deadline) -> bool:
        client = self.client
        expecting = len(self.answered) < len(self.sizes)
        if expecting and client._end > client._start:
            return True
        sock = client._sock
        try:
            readable, _, _ = select.select([sock] if expecting else [], [sock], [], deadline.left())
        except InterruptedError:
            return False
        except OSError as error:
            raise _transfer_error(error, ERR_READ) from None
        return bool(readable)

    def _read_answer(self, deadline: _Deadline) -> None:
        client = self.client
        status, results = client._read_response(deadline)
        client._clear_limit()
        index = len(self.answered)
        interface, method = self.requests[index][0], self.requests[index][1]
        entry: Any = results
        if status != 0:
            try:
                entry = request_error(interface, method, status, results)
            except BadArgument as malformed:
                malformed.status, malformed.results = status, results
                entry = malformed
        self.answered.append(entry)
        self.in_flight -= self.sizes[index]
        if self.in_flight <= self.window // 2:
            self.refilling = True
