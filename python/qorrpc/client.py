"""The calling side: one connection, one call at a time."""

import contextlib
import socket
import time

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
    request_error,
)

_RECEIVE_ROOM = 64 * 1024
_CLOSED_ERRORS = (ConnectionResetError, ConnectionAbortedError, BrokenPipeError)


@contextlib.contextmanager
def _transfer(failed):
    """A socket's errors as the transport's statuses; `failed` for any other."""
    try:
        yield
    except socket.timeout:
        raise CommunicationError(ERR_TIMEOUT) from None
    except _CLOSED_ERRORS:
        raise CommunicationError(ERR_CLOSED) from None
    except OSError:
        raise CommunicationError(failed) from None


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
    gives its own, each call: when it passes, CommunicationError -10. With
    `numpy`, numeric array results come back as numpy arrays. A context manager;
    one thread at a time."""

    def __init__(self, host, port, attempts=1, timeout=None, numpy=False):
        self.timeout = timeout
        self._maker = wire.ArrayMaker(numpy)
        key = wire.handshake_key()
        if key is None or len(host.encode("utf-8", "surrogateescape")) >= wire.NAME_ROOM:
            raise CommunicationError(ERR_ARGS)
        deadline = _Deadline(timeout)
        self._sock = _connect(host, port, attempts, deadline)
        self.host = host
        self.port = port
        self._room = bytearray(_RECEIVE_ROOM)
        self._start = self._end = 0  # the buffered bytes in the room
        try:
            self._send([wire.key_bytes(key)], deadline)
        except BaseException:
            self.close()
            raise

    def close(self):
        if self._sock is not None:
            self._sock.close()
            self._sock = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        sock = getattr(self, "_sock", None)
        if sock is not None:
            sock.close()

    def call(self, interface, method, *args, timeout=...):
        """Sends one request and returns the results as a list (see
        qorrpc.kinds for the types). A status other than 0 raises its
        RequestError after the whole response has been read; transport
        failures raise CommunicationError."""
        if self._sock is None:
            raise NotConnected()
        chunks = wire.request_chunks(interface, method, args)
        deadline = _Deadline(self.timeout if timeout is ... else timeout)
        self._send(chunks, deadline)
        status, results = self._read(wire.read_response(self._maker), deadline)
        if status != 0:
            try:
                error = request_error(interface, method, status, results)
            except BadArgument as malformed:
                # A refusal whose arguments do not fit its status.
                malformed.status, malformed.results = status, results
                raise
            raise error
        return results

    def _send(self, chunks, deadline):
        with _transfer(ERR_WRITE):
            for chunk in chunks:
                self._sock.settimeout(deadline.left())
                self._sock.sendall(chunk)

    def _receive(self, into, deadline):
        with _transfer(ERR_READ):
            self._sock.settimeout(deadline.left())
            got = self._sock.recv_into(into)
        if got == 0:
            raise CommunicationError(ERR_CLOSED)
        return got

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
                    want[:sent] = memoryview(self._room)[self._start : self._start + sent]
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
        self._end += self._receive(memoryview(self._room)[self._end :], deadline)
