"""The calling side: one connection, one call at a time or a run of calls sent
ahead of their answers, connected again after a failed call."""

import collections
import select
import socket
import threading
import time
from typing import Any, Iterable, List, Optional, Sequence

from . import wire
from .errors import (
    ERR_ARGS,
    ERR_CLOSED,
    ERR_READ,
    ERR_SOCKET,
    ERR_TIMEOUT,
    ERR_WRITE,
    BadArgument,
    CommunicationError,
    NotConnected,
    PipelineError,
    RpcError,
    request_error,
)

_RECEIVE_ROOM = 64 * 1024
# Receives after which a response not yet whole is left to the piecewise reader.
_WHOLE_TRIES = 4
_CLOSED_ERRORS = (ConnectionResetError, ConnectionAbortedError, BrokenPipeError)


def _transfer_error(error, failed):
    """A socket's error as the transport's status; `failed` for any other."""
    if isinstance(error, CommunicationError):
        return error  # a time limit found passed before the transfer
    if isinstance(error, socket.timeout):
        return CommunicationError(ERR_TIMEOUT)
    if isinstance(error, _CLOSED_ERRORS):
        return CommunicationError(ERR_CLOSED)
    return CommunicationError(failed)


class _Deadline:
    def __init__(self, seconds):
        self.at = None if seconds is None else time.monotonic() + seconds

    def left(self):
        """Seconds left (None without a limit); -10 once it has passed."""
        if self.at is None:
            return None
        left = self.at - time.monotonic()
        if left <= 0:
            raise CommunicationError(ERR_TIMEOUT)
        return left


_NO_DEADLINE = _Deadline(None)


def _one_piece(chunks):
    return len(chunks) == 1 and type(chunks[0]) is bytes


def set_socket_options(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def _connect(host, port, attempts, deadline):
    try:
        address = socket.getaddrinfo(host, None, socket.AF_INET, socket.SOCK_STREAM)[0][4][0]
    except (OSError, UnicodeError):
        raise CommunicationError(ERR_SOCKET) from None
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
            raise CommunicationError(ERR_TIMEOUT) from None
        except OSError:
            sock.close()
        # As the C++ client: one second after every failed attempt, the last too.
        left = deadline.left()
        time.sleep(1.0 if left is None else min(1.0, left))
        if attempt >= max(1, attempts):
            raise CommunicationError(ERR_SOCKET)
        attempt += 1


class Client:
    """Connects to `host`:`port` with up to `attempts` attempts one second apart
    and sends the handshake key; raises CommunicationError (-6 when no
    connection could be made, -2 for an invalid QORLUX_RPC_HANDSHAKE_KEY).

    `timeout` (seconds, None for none) bounds the connect and, unless a call
    gives its own, each call: when it passes, TimedOut (-10). After a call
    that failed in the transport or timed out, the connection is dropped (it
    is out of step) and the next call connects again, with the same attempts
    and time limit. With `numpy`, numeric array results come back as numpy
    arrays. `answer_limit` (bytes, None for none) bounds what one answer may
    take on the wire: a call whose answer would pass it raises
    CommunicationError and drops the connection. Calls from several threads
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

    def _ready(self, timeout: Any) -> Any:
        """With the turn held: connects when no connection is open and gives
        the time limit that applies, `timeout` or the client's."""
        if self._closed:
            raise NotConnected()
        if self._sock is None:
            self._connect()
        return self.timeout if timeout is ... else timeout

    def call(self, interface: str, method: str, *args: Any, timeout: Any = ...) -> List[Any]:
        """Sends one request and returns the results as a list (see
        qorrpc.kinds for the types). A status other than 0 raises its
        RequestError after the whole response has been read; transport
        failures raise CommunicationError. `timeout` (seconds, None for none)
        bounds this call instead of the client's."""
        chunks = wire.request_chunks(interface, method, args)
        with self._turn:
            limit = self._ready(timeout)
            deadline = _NO_DEADLINE if limit is None else _Deadline(limit)
            try:
                if deadline is _NO_DEADLINE and not self._timed and _one_piece(chunks):
                    status, results = self._exchange_small(chunks[0])
                else:
                    self._send(chunks, deadline)
                    status, results = self._read_response(deadline)
            except BaseException:
                # Whatever stopped the exchange left the stream out of step.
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
        self, calls: Iterable[Sequence[Any]], window: int = 64 * 1024, timeout: Any = ...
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
        requests = [(call[0], call[1], wire.request_chunks(call[0], call[1], tuple(call[2:])))
                    for call in calls]
        answered: List[Any] = []
        with self._turn:
            limit = self._ready(timeout)
            try:
                _PipelinedRun(self, requests, max(1, window), limit, answered).run()
            except (RpcError, OSError) as failure:
                self._drop()
                code = failure.code if isinstance(failure, CommunicationError) else 0
                raise PipelineError(answered, len(requests), code, failure) from failure
            except BaseException:
                self._drop()
                raise
        return answered

    def _clear_limit(self):
        """No time-out on the socket, so that a send may be made without waiting."""
        if self._timed:
            self._sock.settimeout(None)
            self._timed = False

    def _exchange_small(self, request):
        """The common call: one piece out, no time limit, and most often the
        whole answer in the first receive."""
        sock = self._sock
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
                    self._start, self._end = (0, 0) if parsed[2] == got else (parsed[2], got)
                    return parsed[0], parsed[1]
                self._start, self._end = 0, got
                if parsed is wire.MALFORMED:
                    return self._read(wire.read_response(self._maker), _NO_DEADLINE)
        except OSError as error:
            raise _transfer_error(error, ERR_READ) from None
        return self._read_response(_NO_DEADLINE)

    def _limit(self, deadline):
        # Setting a socket's time-out costs system calls: only when it changes.
        left = deadline.left()
        if left is not None or self._timed:
            self._sock.settimeout(left)
            self._timed = left is not None

    def _send(self, chunks, deadline):
        try:
            for chunk in chunks:
                for piece in wire.chunk_pieces(chunk):
                    self._limit(deadline)
                    self._sock.sendall(piece)
        except OSError as error:
            raise _transfer_error(error, ERR_WRITE) from None

    def _receive(self, into, deadline):
        try:
            if deadline is not _NO_DEADLINE or self._timed:
                self._limit(deadline)
            got = self._sock.recv_into(into)
        except OSError as error:
            raise _transfer_error(error, ERR_READ) from None
        if got == 0:
            raise CommunicationError(ERR_CLOSED)
        return got

    def _read_response(self, deadline):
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
        return self._read(wire.read_response(self._maker), deadline)

    def _read(self, reader, deadline):
        sent = None
        while True:
            try:
                want = reader.send(sent)
            except StopIteration as stop:
                return stop.value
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

    def _refill(self, want, deadline):
        """One receive, with room for `want` bytes after the buffered ones."""
        have = self._end - self._start
        if self._start + want > len(self._room):
            room = self._room if want <= len(self._room) else bytearray(want)
            room[:have] = self._room[self._start : self._end]
            self._room, self._start, self._end = room, 0, have
            self._room_view = memoryview(room)
        self._end += self._receive(self._room_view[self._end :], deadline)


def _send_now(sock, piece):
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

    def __init__(self, client, requests, window, limit, answered):
        self.client = client
        self.requests = requests
        self.window = window
        self.limit = limit
        self.answered = answered
        self.sizes = []  # bytes of each request queued
        self.chunks = collections.deque()  # chunks queued and not begun
        self.pieces = None  # the pieces of the chunk going out
        self.piece = None  # what is left of the piece going out
        self.in_flight = 0  # bytes of requests queued and not answered
        self.refilling = True  # between the window falling to half and filling

    def _deadline(self):
        return _NO_DEADLINE if self.limit is None else _Deadline(self.limit)

    def run(self):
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

    def _may_queue(self):
        if len(self.sizes) == len(self.requests):
            return False
        if self.in_flight == 0:
            return True
        return self.in_flight < self.window if self.refilling else self.in_flight <= self.window // 2

    def _queue_next(self):
        chunks = self.requests[len(self.sizes)][2]
        size = sum(chunk.nbytes if isinstance(chunk, (memoryview, wire.SwappedElements))
                   else memoryview(chunk).nbytes for chunk in chunks)
        self.chunks.extend(chunks)
        self.sizes.append(size)
        self.in_flight += size
        self.refilling = self.in_flight < self.window

    def _sending(self):
        return self.piece is not None or self.pieces is not None or bool(self.chunks)

    def _next_piece(self):
        while True:
            if self.pieces is not None:
                piece = next(self.pieces, None)
                if piece is not None:
                    return memoryview(piece).cast("B")
                self.pieces = None
            if not self.chunks:
                return None
            self.pieces = iter(wire.chunk_pieces(self.chunks.popleft()))

    def _send_what_goes(self):
        sock = self.client._sock
        while True:
            if self.piece is None:
                self.piece = self._next_piece()
                if self.piece is None:
                    return
            sent = _send_now(sock, self.piece)
            if sent == 0:
                return
            self.piece = self.piece[sent:] if sent < len(self.piece) else None

    def _answer_waiting(self, deadline):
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

    def _read_answer(self, deadline):
        client = self.client
        status, results = client._read_response(deadline)
        client._clear_limit()
        index = len(self.answered)
        interface, method = self.requests[index][0], self.requests[index][1]
        entry = results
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
