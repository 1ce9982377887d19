"""The exceptions of a QorRpc peer, worded like the C++ library's.

    RpcError                 base; also an unknown argument kind on the wire
      CommunicationError     a transport status (code, handle, reason)
        TimedOut             -10; also a TimeoutError
        ConnectionFailed     -6, -7, -15, -18, -19; also a ConnectionError
      NotConnected           a call on a client that is closed; also a
                             ConnectionError
      RequestError           a response status other than 0 (status, results)
        GeneralError         status 1 (and any unknown status): type_name, text
        NotFound             either of the two below
          InterfaceNotFound  status 2
          MethodNotFound     status 3
        ArgumentError        status 4: index
        InterfaceError       status 5: error_code
      PipelineError          a run of pipelined calls stopped part-way
                             (answered, code, failure)
    BadArgument              not an RpcError: a missing or mistyped argument
                             (a servant raises it to answer status 4)
"""

from __future__ import annotations

import errno
import socket
from typing import Any, Callable, Dict, List, Sequence, Tuple, Type

from . import kinds

# The transport's status texts, code 0 to -23.
STATUS_TEXTS: Dict[int, str] = {
    0: "Ok",
    -1: "Can't initialize sockets",
    -2: "Invalid function arguments",
    -3: "Read error",
    -4: "Write error",
    -5: "Can't get host name",
    -6: "Can't create socket",
    -7: "Can't connect to socket",
    -8: "Can't allocate memory",
    -9: "Unknown",
    -10: "Time out",
    -11: "Invalid data type",
    -12: "Invalid data length",
    -13: "Corrupted data stream",
    -14: "Datatype size mismatch",
    -15: "Connection was closed",
    -16: "Can't update socket status",
    -17: "Can't get client's bound port",
    -18: "Connection is closed by peer end",
    -19: "Connection is dirty",
    -20: "Error server mode",
    -21: "Reading recording file failed",
    -22: "Bad recording data",
    -23: "Recording  processing failed",
}

ERR_ARGS = -2
ERR_READ = -3
ERR_WRITE = -4
ERR_SOCKET = -6
ERR_CONNECT = -7
ERR_MEMORY = -8
ERR_TIMEOUT = -10
ERR_DATA_TYPE = -11
ERR_DATA_LENGTH = -12
ERR_CLOSED = -15
ERR_PEER_CLOSED = -18
ERR_DIRTY = -19


def status_text(code: int) -> str:
    """The table's text for codes -23 to 0, "UNKNOWN" for any other value."""
    return STATUS_TEXTS.get(code, "UNKNOWN")


# The words of a failed connect, listen or name lookup, as the C++ library
# gives them; a system error of any other number is "system error N".
_CAUSES = {
    errno.ECONNREFUSED: "connection refused",
    errno.ETIMEDOUT: "timed out",
    errno.ENETUNREACH: "network unreachable",
    errno.EHOSTUNREACH: "host unreachable",
    errno.EADDRINUSE: "address already in use",
    errno.EADDRNOTAVAIL: "address not available",
    errno.EACCES: "permission denied",
    errno.EPERM: "permission denied",
    errno.EMFILE: "no socket can be had",
    errno.ENFILE: "no socket can be had",
    errno.ENOBUFS: "no socket can be had",
    errno.ENOMEM: "no socket can be had",
}
NO_SUCH_HOST = "no such host"
# The name lookup's "no such name" and "no address for it" (11001 and 11004 on
# Windows); any other of its failures is "name lookup failed".
_NO_SUCH_NAME = {
    code
    for code in (
        getattr(socket, "EAI_NONAME", None),
        getattr(socket, "EAI_NODATA", None),
        getattr(socket, "EAI_ADDRFAMILY", None),
        11001,
        11004,
    )
    if code is not None
}


def failure_reason(error: BaseException) -> str:
    """A failed connect, listen or name lookup in the words a
    CommunicationError's `reason` uses after its "where: " ("connection
    refused", "no such host", "timed out", "address already in use", ...)."""
    if isinstance(error, socket.gaierror):
        return NO_SUCH_HOST if error.errno in _NO_SUCH_NAME else "name lookup failed"
    if isinstance(error, UnicodeError):
        return NO_SUCH_HOST  # a name no lookup can take
    if isinstance(error, OSError) and error.errno:
        return _CAUSES.get(error.errno) or "system error %d" % error.errno
    if isinstance(error, (TimeoutError, socket.timeout)):
        return "timed out"
    return str(error) or type(error).__name__


def is_reserved_invalid(host: str) -> bool:
    """Whether the name lies under the top-level domain "invalid", which never
    names a host: no name service is asked about it."""
    name = (host[:-1] if host.endswith(".") else host).lower()
    return name == "invalid" or name.endswith(".invalid")


class RpcError(Exception):
    """Base of the library's errors; the text is fixed when it is made."""


def communication_text(code: int, reason: str = "") -> str:
    """A CommunicationError's text: the status and its text as the C++
    library words them, then the reason, when there is one, in parentheses."""
    text = "Low-level communication error %d: %s" % (code, status_text(code))
    return text + " (%s)" % reason if reason else text


class CommunicationError(RpcError):
    """A transport status `code`, the connection's `handle` (-1 for none) and,
    for a connect or listen that failed, the `reason` in words ("127.0.0.1:1:
    connection refused", "port 5000: address already in use"; empty when there
    is none), shown after the status text. Made for -10 it is a TimedOut, for a
    connection that could not be made or was lost a ConnectionFailed."""

    code: int
    handle: int
    reason: str

    def __new__(cls, code: int, handle: int = -1, reason: str = "") -> CommunicationError:
        if cls is CommunicationError:
            cls = _BY_CODE.get(code, cls)
        # The text goes to __new__ too: the standard OSError kinds take their
        # arguments there (the type stubs know no __new__ of exceptions).
        text = communication_text(code, reason)
        made: CommunicationError = super().__new__(cls, text)  # type: ignore[call-arg]
        return made

    def __init__(self, code: int, handle: int = -1, reason: str = "") -> None:
        super().__init__(communication_text(code, reason))
        self.code = code
        self.handle = handle
        self.reason = reason

    def __reduce__(self) -> Tuple[Any, ...]:
        return (CommunicationError, (self.code, self.handle, self.reason))


class TimedOut(CommunicationError, TimeoutError):
    """-10: a time limit passed."""


class ConnectionFailed(CommunicationError, ConnectionError):
    """No connection could be made, or it was closed or broken."""


_BY_CODE: Dict[int, Type[CommunicationError]] = {
    ERR_TIMEOUT: TimedOut,
    ERR_SOCKET: ConnectionFailed,
    ERR_CONNECT: ConnectionFailed,
    ERR_CLOSED: ConnectionFailed,
    ERR_PEER_CLOSED: ConnectionFailed,
    ERR_DIRTY: ConnectionFailed,
}


class NotConnected(RpcError, ConnectionError):
    """A call on a client that has been closed."""

    def __new__(cls) -> NotConnected:
        made: NotConnected = super().__new__(cls, "Has not connected to the server")  # type: ignore[call-arg]
        return made

    def __init__(self) -> None:
        super().__init__("Has not connected to the server")


class BadArgument(Exception):
    """A missing or mistyped argument at `index`; deliberately not an RpcError.
    Raised by a call whose refusal's arguments do not fit its status, it also
    carries that `status` and the `results`."""

    status: int
    results: List[Any]

    def __init__(self, index: int = 0) -> None:
        super().__init__("Bad or missing argument")
        self.index = index


class RequestError(RpcError):
    """The response's status was not 0; `results` holds the arguments it carried."""

    status: int
    response_status: int

    def __init__(
        self, interface: str, method: str, status: int, detail: str, results: Sequence[Any] = ()
    ) -> None:
        super().__init__("Error calling %s.%s: %s" % (interface, method, detail))
        self.interface = interface
        self.method = method
        self.status = status
        self.results = list(results)


def _of_kind(results: List[Any], index: int, kind: kinds.Kind) -> Any:
    if index >= len(results) or kinds.kind_of(results[index]) is not kind:
        raise BadArgument(index)
    return results[index]


def _text_at(results: List[Any], index: int) -> str:
    return str(_of_kind(results, index, kinds.Kind.String))


def _int32_at(results: List[Any], index: int) -> int:
    return int(_of_kind(results, index, kinds.Kind.Int32))


class GeneralError(RequestError):
    def __init__(self, interface: str, method: str, results: Sequence[Any] = ()) -> None:
        # As in C++: a first argument that is no String makes the error itself a
        # BadArgument.
        results = list(results)
        self.type_name = _text_at(results, 0) if results else ""
        self.text = _text_at(results, 1) if len(results) >= 2 else ""
        detail = self.type_name + (": " + self.text if len(results) >= 2 else "")
        super().__init__(interface, method, 1, detail, results)


class NotFound(RequestError):
    """The server has no such interface (InterfaceNotFound) or the interface
    no such method (MethodNotFound): one `except` for either."""


class InterfaceNotFound(NotFound):
    def __init__(self, interface: str, method: str, results: Sequence[Any] = ()) -> None:
        super().__init__(interface, method, 2, "Unknown interface.", results)


class MethodNotFound(NotFound):
    def __init__(self, interface: str, method: str, results: Sequence[Any] = ()) -> None:
        super().__init__(interface, method, 3, "Unknown method.", results)


class ArgumentError(RequestError):
    def __init__(self, interface: str, method: str, results: Sequence[Any] = ()) -> None:
        self.index = _int32_at(list(results), 0)
        super().__init__(
            interface, method, 4, "Bad or missing argument, index=%d" % self.index, results
        )


class InterfaceError(RequestError):
    def __init__(self, interface: str, method: str, results: Sequence[Any] = ()) -> None:
        self.error_code = _int32_at(list(results), 0)
        super().__init__(interface, method, 5, "Error code: %d" % self.error_code, results)


_BY_STATUS: Dict[int, Callable[[str, str, Sequence[Any]], RequestError]] = {
    2: InterfaceNotFound,
    3: MethodNotFound,
    4: ArgumentError,
    5: InterfaceError,
}


def request_error(interface: str, method: str, status: int, results: List[Any]) -> RequestError:
    """The exception for a response status other than 0; GeneralError for 1 and
    any unknown status. Raises BadArgument when the arguments do not fit the
    status. `response_status` is the status the response carried."""
    error = _BY_STATUS.get(status, GeneralError)(interface, method, results)
    error.response_status = status
    return error


class PipelineError(RpcError):
    """A run of pipelined calls stopped part-way. `answered` holds the entries
    of the calls answered, from the first on; `code` is the transport status
    of the failure (0 for another failure, an answer that could not be read);
    `failure` is what stopped the run."""

    def __init__(self, answered: List[Any], count: int, code: int, failure: BaseException) -> None:
        super().__init__(
            "Pipelined calls stopped after %d of %d answers: %s" % (len(answered), count, failure)
        )
        self.answered = answered
        self.code = code
        self.failure = failure
