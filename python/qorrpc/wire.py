"""The bytes on the wire: typed values, arguments, requests, responses and the
handshake key, written and read exactly as the C++ library does.

Writing gives a list of byte chunks (small ones joined, large arrays left as
their own chunk, converted a piece at a time as it is sent: chunk_pieces). Reading is done by generators that never touch a socket: a
reader yields what it needs, either an int n (it is sent back exactly n bytes)
or a writable memoryview (it is sent back how many bytes were put at its
start, at least one), and returns its value. Room for a value grows only as
its bytes come, whatever count the peer announces. parse_response takes a small
response that has all arrived in one go, and leaves anything else to them.
"""

from __future__ import annotations

import array
import enum
import functools
import importlib
import os
import struct
from typing import (
    Any,
    Callable,
    Dict,
    Final,
    Generator,
    Iterable,
    List,
    Literal,
    Optional,
    Sequence,
    Tuple,
    TypeVar,
    Union,
)

from . import kinds
from .errors import (
    ERR_ARGS,
    ERR_DATA_LENGTH,
    ERR_DATA_TYPE,
    ERR_MEMORY,
    CommunicationError,
    RpcError,
)
from .kinds import Kind

T = TypeVar("T")
# What a reader yields: a count of bytes it wants, or room to receive into. It
# is sent back those bytes, or how many were put at the room's start.
Need = Union[int, memoryview]
Reader = Generator[Need, Any, T]
# A piece of a message as written: bytes-like, or a large array's elements.
Chunk = Union[bytes, bytearray, memoryview, "SwappedElements"]
Piece = Union[bytes, bytearray, memoryview]

WIRE_STRING, WIRE_BYTE, WIRE_INT16, WIRE_INT32, WIRE_INT64, WIRE_FLOAT, WIRE_DOUBLE = range(7)

# Wire type, width and struct format of each element kind.
_ELEMENTS = {
    Kind.Byte: (WIRE_BYTE, 1, "b"),
    Kind.Int16: (WIRE_INT16, 2, "h"),
    Kind.Int32: (WIRE_INT32, 4, "i"),
    Kind.Int64: (WIRE_INT64, 8, "q"),
    Kind.Float: (WIRE_FLOAT, 4, "f"),
    Kind.Double: (WIRE_DOUBLE, 8, "d"),
}
_SCALARS = {k: struct.Struct(">BiBBi" + f) for k, (_, _, f) in _ELEMENTS.items()}
_HEAD = struct.Struct(">Bi")
_INT32 = struct.Struct(">Bii")
_INT32_MAX = 2**31 - 1

KEY_SETTING = "QORLUX_RPC_HANDSHAKE_KEY"
DEFAULT_KEY = "QorRpc/1.0"
KEY_LENGTH = 10
NAME_ROOM = 256  # 255 characters and the zero

# Values up to this many bytes are read in one piece; larger ones take room
# only as their bytes arrive (_payload for texts, _elements for arrays).
_FIRST_STEP = 64 * 1024
_WHOLE_AFTER_SHARE = 8
_JOIN_BELOW = 64 * 1024


def handshake_key() -> Optional[bytes]:
    """The key from QORLUX_RPC_HANDSHAKE_KEY ("QorRpc/1.0" when unset), or None
    when the setting is not exactly ten printable ASCII characters."""
    key = os.environ.get(KEY_SETTING)
    if key is None:
        key = DEFAULT_KEY
    if len(key) != KEY_LENGTH or not all(0x20 <= ord(c) <= 0x7E for c in key):
        return None
    return key.encode("ascii")


def key_bytes(key: bytes) -> bytes:
    """The 16 bytes a client sends first."""
    return _HEAD.pack(WIRE_STRING, len(key) + 1) + key + b"\0"


# ---- writing -------------------------------------------------------------------


def text_bytes(text: Union[str, bytes, bytearray, memoryview]) -> bytes:
    """A text as it travels: its UTF-8 bytes up to the first zero."""
    if isinstance(text, str):
        text = text.encode("utf-8", "surrogateescape")
    else:
        text = bytes(text)
    zero = text.find(b"\0")
    return text if zero < 0 else text[:zero]


def _string_value(text: Union[str, bytes, bytearray, memoryview]) -> bytes:
    data = text_bytes(text)
    if len(data) >= _INT32_MAX:
        raise CommunicationError(ERR_ARGS)
    return _HEAD.pack(WIRE_STRING, len(data) + 1) + data + b"\0"


def _int32_value(value: int) -> bytes:
    return _INT32.pack(WIRE_INT32, 1, value)


def _code(kind: Kind) -> bytes:
    return _HEAD.pack(WIRE_BYTE, 1) + bytes([kind])


class SwappedElements:
    """A large numeric array's elements in big-endian order, converted a piece
    at a time as they are sent: no whole copy is made, and each piece is
    converted and sent while it is in the cache."""

    def __init__(self, value: Any, width: int, big_dtype: Optional[str] = None) -> None:
        self.value = value
        self.width = width
        self.big_dtype = big_dtype  # numpy: the big-endian dtype
        self.nbytes = len(value) * width

    def __len__(self) -> int:
        return self.nbytes

    def _swapped(self, part: Any) -> memoryview:
        if self.big_dtype is not None:
            return memoryview(part.astype(self.big_dtype)).cast("B")
        part.byteswap()
        return memoryview(part).cast("B")

    def pieces(self) -> Iterable[memoryview]:
        step = SEND_PIECE // self.width
        for start in range(0, len(self.value), step):
            yield self._swapped(self.value[start : start + step])

    def whole(self) -> memoryview:
        return self._swapped(self.value[:])


SEND_PIECE = 1 << 20


def chunk_pieces(chunk: Chunk) -> Iterable[Piece]:
    """The bytes-like pieces that make up one chunk of a message."""
    if isinstance(chunk, SwappedElements):
        return chunk.pieces()
    return (chunk,)


def _big_endian_elements(kind: Kind, value: Any) -> Tuple[Chunk, int]:
    """The elements of a numeric array value, big-endian (bytes-like or
    SwappedElements), and their count."""
    element = kind.element
    width = _ELEMENTS[element][1]
    dtype = getattr(value, "dtype", None)
    if dtype is not None:
        if width > 1 and kinds.LITTLE_ENDIAN and len(value) * width >= _JOIN_BELOW:
            return SwappedElements(value, width, ">" + _ELEMENTS[element][2]), len(value)
        big = value.astype(">" + _ELEMENTS[element][2] if width > 1 else "u1", copy=False)
        if not big.flags.c_contiguous:
            big = big.copy()
        return memoryview(big).cast("B"), len(value)
    if kind is Kind.ByteArray:
        data = bytes(value) if not isinstance(value, (bytes, bytearray)) else value
        return data, len(data)
    code = kinds.array_code(kind)
    if not (isinstance(value, array.array) and value.typecode == code):
        value = kinds.WRAPPERS[kind](value)
    if kinds.LITTLE_ENDIAN:
        if len(value) * width >= _JOIN_BELOW:
            return SwappedElements(value, width), len(value)
        swapped = value[:]
        swapped.byteswap()
        value = swapped
    return memoryview(value).cast("B"), len(value)


def arg_chunks(value: Any, out: List[Chunk]) -> None:
    """Appends the chunks of one argument (code and value) to `out`."""
    kind = kinds.kind_of(value)
    if kind is Kind.String:
        out.append(_code(kind) + _string_value(value))
    elif kind is Kind.StringArray:
        if len(value) > _INT32_MAX:
            raise CommunicationError(ERR_ARGS)
        out.append(_code(kind) + _int32_value(len(value)))
        out.extend(_string_value(text) for text in value)
    elif not kind.is_array:
        wire, _, _ = _ELEMENTS[kind]
        number: Union[int, float]
        if kind is Kind.Byte:
            number = kinds.Byte(value)
        elif kind in (Kind.Float, Kind.Double):
            number = float(value)
        else:
            number = kinds.WRAPPERS[kind](value)
        out.append(_SCALARS[kind].pack(WIRE_BYTE, 1, kind, wire, 1, number))
    else:
        elements, count = _big_endian_elements(kind, value)
        wire, width, _ = _ELEMENTS[kind.element]
        if count > _INT32_MAX or count * width > _INT32_MAX:
            raise CommunicationError(ERR_ARGS)
        head = _code(kind) + _int32_value(count)
        if count == 0:
            out.append(head)
        else:
            out.append(head + _HEAD.pack(wire, count))
            out.append(elements)


def _joined(chunks: List[Chunk]) -> List[Chunk]:
    """Runs of small chunks joined, so that a small message is one send."""
    out: List[Chunk] = []
    run: List[Any] = []
    size = 0
    for chunk in chunks:
        if len(chunk) >= _JOIN_BELOW:
            if run:
                out.append(b"".join(run))
                run, size = [], 0
            out.append(chunk)
        else:
            run.append(chunk)
            size += len(chunk)
    if run:
        out.append(b"".join(run))
    return out


def args_chunks(args: Sequence[Any], out: List[Chunk]) -> None:
    if len(args) > _INT32_MAX:
        raise CommunicationError(ERR_ARGS)
    out.append(_int32_value(len(args)))
    for value in args:
        arg_chunks(value, out)


# The two names of recent requests as they travel; cleared when full.
_NAMES: Dict[Tuple[str, str], bytes] = {}
_NAMES_KEPT = 256


def _names_value(interface: str, method: str) -> bytes:
    if type(interface) is not str or type(method) is not str:
        return _string_value(interface) + _string_value(method)
    key = (interface, method)
    value = _NAMES.get(key)
    if value is None:
        if len(_NAMES) >= _NAMES_KEPT:
            _NAMES.clear()
        value = _NAMES[key] = _string_value(interface) + _string_value(method)
    return value


_STRING_CODE = bytes([WIRE_BYTE, 0, 0, 0, 1, Kind.String])
_INT32_ARG = struct.Struct(">BiBBii")
_SMALL_COUNTS = tuple(_int32_value(n) for n in range(5))
# Short texts of recent requests as they travel (code and value); cleared when full.
_TEXTS: Dict[str, bytes] = {}
_TEXT_KEPT_BELOW = 64


def _text_arg(value: str) -> bytes:
    encoded = _TEXTS.get(value)
    if encoded is None:
        encoded = _STRING_CODE + _string_value(value)
        if len(value) < _TEXT_KEPT_BELOW:
            if len(_TEXTS) >= _NAMES_KEPT:
                _TEXTS.clear()
            _TEXTS[value] = encoded
    return encoded


def request_chunks(interface: str, method: str, args: Sequence[Any]) -> List[Chunk]:
    names = _names_value(interface, method)
    if len(args) <= 4:
        # The common small arguments inline, without a chunk of their own.
        small = [names, _SMALL_COUNTS[len(args)]]
        for value in args:
            kind = type(value)
            if kind is str:
                small.append(_text_arg(value))
            elif kind is int and -(2**31) <= value <= _INT32_MAX:
                small.append(_INT32_ARG.pack(WIRE_BYTE, 1, Kind.Int32, WIRE_INT32, 1, value))
            else:
                break
        else:
            return [b"".join(small)]
    out: List[Chunk] = [names]
    args_chunks(args, out)
    return _joined(out)


def response_chunks(status: int, args: Sequence[Any]) -> List[Chunk]:
    out: List[Chunk] = [_int32_value(status)]
    args_chunks(args, out)
    return _joined(out)


def _all_bytes(chunks: List[Chunk]) -> bytes:
    return b"".join(bytes(piece) for chunk in chunks for piece in chunk_pieces(chunk))


def request_bytes(interface: str, method: str, args: Sequence[Any] = ()) -> bytes:
    return _all_bytes(request_chunks(interface, method, args))


def response_bytes(status: int, args: Sequence[Any] = ()) -> bytes:
    return _all_bytes(response_chunks(status, args))


# ---- reading -------------------------------------------------------------------


def _head() -> Reader[Tuple[int, int]]:
    data = yield 5
    wire: int
    count: int
    wire, count = _HEAD.unpack(data)
    return wire, count


def _values(expected: int, n: int) -> Reader[int]:
    """The elements of one numeric value of `expected` wire type and count n."""
    wire, count = yield from _head()
    if wire != expected:
        raise CommunicationError(ERR_DATA_TYPE)
    if count != n:
        raise CommunicationError(ERR_DATA_LENGTH)
    return n


def read_int32() -> Reader[int]:
    yield from _values(WIRE_INT32, 1)
    data = yield 4
    return int.from_bytes(data, "big", signed=True)


class _BytesRoom:
    """Room for a value's bytes as they come: made, then grown keeping what
    has arrived."""

    @staticmethod
    def allocate(size: int) -> bytearray:
        return bytearray(size)

    @staticmethod
    def grow(storage: bytearray, arrived: int, size: int) -> bytearray:
        storage.extend(bytes(size - len(storage)))
        return storage


def _payload(total: int, room: Any = _BytesRoom) -> Reader[Any]:
    """`total` bytes; room grows with what has arrived, doubling until an eighth
    of the total has come, then taken whole."""
    if total <= _FIRST_STEP:
        data = yield total
        return data
    storage = room.allocate(_FIRST_STEP)
    arrived = 0
    while True:
        view = memoryview(storage).cast("B")
        while arrived < len(view):
            piece = view[arrived:]
            arrived += yield piece
            piece.release()  # whoever filled it is done with it
        view.release()
        if arrived == total:
            return storage
        size = total if arrived * _WHOLE_AFTER_SHARE >= total else min(total, 2 * arrived)
        storage = room.grow(storage, arrived, size)


def read_name() -> Reader[kinds.String]:
    """A name in room of 256 bytes: up to 255 characters."""
    wire, count = yield from _head()
    if count > NAME_ROOM:
        raise CommunicationError(ERR_DATA_LENGTH)
    if wire != WIRE_STRING:
        raise CommunicationError(ERR_DATA_TYPE)
    if count < 0:
        raise CommunicationError(ERR_ARGS)
    if count == 0:
        raise CommunicationError(ERR_DATA_LENGTH)
    data = yield count
    if data[-1] != 0:
        raise CommunicationError(ERR_DATA_LENGTH)
    return _decoded(data)


# The empty text and the Byte values, each one shared object: a peer's long
# run of them costs a reference each, not an object each.
_EMPTY_TEXT = kinds.String()
_BYTES = tuple(kinds.Byte(value) for value in range(-128, 128))


def _byte(value: int) -> kinds.Byte:
    return _BYTES[value + 128]


def _decoded(data: Any) -> kinds.String:
    data = bytes(data)
    zero = data.find(b"\0")
    if zero == 0:
        return _EMPTY_TEXT
    return kinds.String(data[: zero if zero >= 0 else len(data)])


class Budget:
    """What one message may take: `arrived` counts its bytes as they are
    given to the reader and the room its values take here beyond them (a
    text's or a number's object), and each count the message announces is
    weighed before any room is made for it. Over `limit`, `refuse` is called
    with the least the message would take, and raises."""

    def __init__(self, limit: float, refuse: Callable[[int], None]) -> None:
        self.limit = limit
        self.refuse = refuse
        self.arrived = 0

    def take(self, size: int) -> None:
        """`size` more bytes have come."""
        self.arrived += size
        if self.arrived > self.limit:
            self.refuse(self.arrived)

    def charge(self, room: int) -> None:
        """`room` more taken here than the bytes that brought it."""
        self.take(room)

    def announce(self, size: int) -> None:
        if self.arrived + size > self.limit:
            self.refuse(self.arrived + size)


# The least an argument takes on the wire: its code and a one-byte value.
_LEAST_ARG = 12
# What an element of a text array is weighed at on the array's count, before
# any has come: its 6 bytes on the wire, its slot in the array and a share of
# a text's object (the empty text is one object shared, any other text has
# its own, weighed as it comes).
_LEAST_TEXT = 32
# The room a text or a number value takes beyond its bytes: its object and
# its slot among the arguments or the array's elements.
_TEXT_ROOM = 160
_NUMBER_ROOM = 64


def read_text(budget: Optional[Budget] = None) -> Reader[kinds.String]:
    """A string value of any length."""
    wire, count = yield from _head()
    if wire != WIRE_STRING:
        raise CommunicationError(ERR_DATA_TYPE)
    if count < 0:
        raise CommunicationError(ERR_MEMORY)
    if count == 0:
        raise CommunicationError(ERR_DATA_LENGTH)
    if budget is not None:
        budget.announce(count)
    data = yield from _payload(count)
    if data[-1] != 0:
        raise CommunicationError(ERR_DATA_LENGTH)
    return _decoded(data)


class _Collector:
    """Takes a large array's elements a piece at a time: each piece is
    received into one reused piece of room, put into host order there while
    it is in the cache, and appended to the result, which grows only with
    what has arrived."""

    def __init__(self, make_scratch: Callable[[int], Any], result: Any, swap: Optional[Tuple[()]]) -> None:
        self.make_scratch = make_scratch  # room of n bytes
        self.scratch = make_scratch(_FIRST_STEP)
        self.view = memoryview(self.scratch).cast("B")
        self.result = result
        self.extend = result.frombytes if isinstance(result, array.array) else result.extend
        self.swap = swap  # the scratch's byteswap arguments; None: no swap
        self.arrived = 0

    def room(self, left: int) -> memoryview:
        size = len(self.view)
        if size < RECEIVE_PIECE and self.arrived >= size:
            # The piece grows with what has arrived, as far as RECEIVE_PIECE.
            self.view.release()
            self.scratch = self.make_scratch(2 * size)
            self.view = memoryview(self.scratch).cast("B")
        return self.view[: min(left, len(self.view))]

    def take(self, size: int) -> None:
        if self.swap is not None:
            self.scratch.byteswap(*self.swap)
        self.extend(self.view[:size])
        self.arrived += size

    def finish(self) -> Any:
        self.view.release()
        return self.result


class _NumpyCollector:
    """The same for a numpy result: pieces are received where they stay, in
    room that grows with what has arrived (doubling until an eighth of the
    whole has come, then the whole), and put into host order as each arrives."""

    def __init__(self, numpy: Any, total: int, dtype: str, swap: bool) -> None:
        self.numpy = numpy
        self.total = total
        self.dtype = dtype
        self.swap = swap
        self.storage = numpy.empty(min(total, _FIRST_STEP), "u1")
        self.arrived = 0

    def room(self, left: int) -> memoryview:
        if self.arrived == len(self.storage):
            arrived, total = self.arrived, self.total
            size = total if arrived * _WHOLE_AFTER_SHARE >= total else min(total, 2 * arrived)
            grown = self.numpy.empty(size, "u1")
            grown[:arrived] = self.storage
            self.storage = grown
        end = min(len(self.storage), self.arrived + RECEIVE_PIECE)
        return memoryview(self.storage[self.arrived : end])

    def take(self, size: int) -> None:
        piece = self.storage[self.arrived : self.arrived + size]
        if self.swap:
            piece.view(self.dtype).byteswap(inplace=True)
        self.arrived += size

    def finish(self) -> Any:
        return self.storage.view(self.dtype)


def _elements(total: int, maker: ArrayMaker, kind: Kind) -> Reader[Any]:
    """A numeric array's `total` bytes of elements, as the result value."""
    if total <= _FIRST_STEP:
        data = yield total
        return maker.make(kind, data)
    collector = maker.collector(kind, total)
    left = total
    while left:
        view = collector.room(left)
        size = len(view)
        filled = 0
        while filled < size:
            piece = view[filled:]
            filled += yield piece
            piece.release()  # whoever filled it is done with it
        view.release()
        collector.take(size)
        left -= size
    return maker.finish(kind, collector.finish())


RECEIVE_PIECE = 1 << 20


class ArrayMaker:
    """Turns received big-endian elements into result values: the wrapper
    classes, or numpy arrays when `use_numpy`."""

    def __init__(self, use_numpy: bool = False) -> None:
        self.numpy = None
        if use_numpy:
            self.numpy = importlib.import_module("numpy")

    def collector(self, kind: Kind, total: int) -> Union[_Collector, _NumpyCollector]:
        fmt = _ELEMENTS[kind.element][2]
        swap = kinds.LITTLE_ENDIAN and fmt != "b"
        if self.numpy is not None:
            return _NumpyCollector(self.numpy, total, "=" + fmt if fmt != "b" else "i1", swap)
        if kind is Kind.ByteArray:
            return _Collector(bytearray, bytearray(), None)
        code = kinds.array_code(kind)
        return _Collector(
            lambda size: array.array(code, bytes(size)), kinds.WRAPPERS[kind](), () if swap else None
        )

    def finish(self, kind: Kind, result: Any) -> Any:
        """The value of a collected array, already in host order."""
        if kind is Kind.ByteArray and self.numpy is None:
            return kinds.ByteArray(result)
        return result

    def make(self, kind: Kind, data: Any) -> Any:
        element = kind.element
        if self.numpy is not None:
            fmt = _ELEMENTS[element][2]
            big = self.numpy.frombuffer(data, ">" + fmt if fmt != "b" else "i1")
            return big.astype("=" + fmt if fmt != "b" else "i1")
        if kind is Kind.ByteArray:
            return kinds.ByteArray(data)
        made = data
        if not isinstance(data, kinds.WRAPPERS[kind]):
            made = kinds.WRAPPERS[kind]()
            made.frombytes(data)
        if kinds.LITTLE_ENDIAN:
            made.byteswap()
        return made

    def empty(self, kind: Kind) -> Any:
        if self.numpy is not None and kind is not Kind.StringArray:
            fmt = _ELEMENTS[kind.element][2]
            return self.numpy.empty(0, "i1" if fmt == "b" else "=" + fmt)
        return kinds.WRAPPERS[kind]()


_PLAIN = ArrayMaker()


def read_arg(maker: ArrayMaker = _PLAIN, budget: Optional[Budget] = None) -> Reader[Any]:
    yield from _values(WIRE_BYTE, 1)
    data = yield 1
    code = data[0] - 256 if data[0] > 127 else data[0]
    if not 0 <= code <= 13:
        raise RpcError("Invalid message arg data type: %d" % code)
    kind = Kind(code)
    if kind is Kind.String:
        text = yield from read_text(budget)
        if budget is not None and text is not _EMPTY_TEXT:
            budget.charge(_TEXT_ROOM)
        return text
    if not kind.is_array:
        wire, width, fmt = _ELEMENTS[kind]
        yield from _values(wire, 1)
        data = yield width
        value = struct.unpack(">" + fmt, data)[0]
        if kind is Kind.Byte:
            return _byte(value)
        if budget is not None:
            budget.charge(_NUMBER_ROOM)
        return kinds.WRAPPERS[kind](value)
    n = yield from read_int32()
    if n < 1:
        return maker.empty(kind)
    if kind is Kind.StringArray:
        if budget is not None:
            budget.announce(n * _LEAST_TEXT)
        texts = kinds.StringArray()
        for _ in range(n):
            text = yield from read_text(budget)
            if budget is not None and text is not _EMPTY_TEXT:
                budget.charge(_TEXT_ROOM)
            texts.append(text)
        return texts
    wire, width, _ = _ELEMENTS[kind.element]
    if budget is not None:
        budget.announce(5 + n * width)
    yield from _values(wire, n)
    return (yield from _elements(n * width, maker, kind))


def _read_arg_list(
    count: int, maker: ArrayMaker, budget: Optional[Budget], into: List[Any]
) -> Reader[List[Any]]:
    if budget is not None and count > 0:
        budget.announce(count * _LEAST_ARG)
    for _ in range(count):
        into.append((yield from read_arg(maker, budget)))
    return into


def read_args(maker: ArrayMaker = _PLAIN, budget: Optional[Budget] = None) -> Reader[List[Any]]:
    count = yield from read_int32()
    return (yield from _read_arg_list(count, maker, budget, []))


class Request:
    """A request as read: names, arguments, and whether its head (both names
    and the argument count) has come."""

    def __init__(self) -> None:
        self.interface = ""  # both names as they come
        self.method = ""
        self.args: List[Any] = []
        self.head_complete = False

    def reader(self, maker: ArrayMaker = _PLAIN, budget: Optional[Budget] = None) -> Reader[Request]:
        self.interface = yield from read_name()
        self.method = yield from read_name()
        count = yield from read_int32()
        self.head_complete = True
        yield from _read_arg_list(count, maker, budget, self.args)
        return self


def read_response(
    maker: ArrayMaker = _PLAIN, budget: Optional[Budget] = None
) -> Reader[Tuple[int, List[Any]]]:
    """(status, args); with a `budget`, every count announced is weighed
    against it before room is made."""
    status = yield from read_int32()
    args = yield from read_args(maker, budget)
    return status, args


# ---- reading what has all arrived -----------------------------------------------


class _Incomplete(Exception):
    """The bytes end before the value does."""


class _Malformed(Exception):
    """The bytes hold a failure, which the piecewise reader reports exactly."""


class _Verdict(enum.Enum):
    MALFORMED = "malformed"


MALFORMED: Final = _Verdict.MALFORMED


_INT32_VALUE = struct.Struct(">Bii")
_TWO_INT32_VALUES = struct.Struct(">BiiBii")
_CODE_VALUE = struct.Struct(">BiB")
_KINDS = tuple(Kind)


def _plain(cls: Any) -> Callable[[Any], Any]:
    """Makes a wrapper of a value read from the wire, which is in range."""
    if cls is kinds.Byte:
        return _byte
    return functools.partial(cls.__mro__[1].__new__, cls)


# Per argument code: for a scalar, the struct of its value, its wire type, its
# size and how to make it; None for the others.
_SCALAR_READS = tuple(
    (struct.Struct(">Bi" + _ELEMENTS[kind][2]), _ELEMENTS[kind][0], 5 + _ELEMENTS[kind][1], _plain(kinds.WRAPPERS[kind]))
    if kind in _ELEMENTS
    else None
    for kind in Kind
)
_STRING_CODE_VALUE = int(Kind.String)


def _parsed_int32(data: Any, at: int, end: int) -> Tuple[int, int]:
    if at + 9 > end:
        raise _Incomplete()
    wire, count, value = _INT32_VALUE.unpack_from(data, at)
    if wire != WIRE_INT32 or count != 1:
        raise _Malformed()
    return value, at + 9


def _parsed_text(data: Any, at: int, end: int) -> Tuple[kinds.String, int]:
    if at + 5 > end:
        raise _Incomplete()
    wire, count = _HEAD.unpack_from(data, at)
    stop = at + 5 + count
    if wire != WIRE_STRING or count <= 0:
        raise _Malformed()
    if stop > end:
        raise _Incomplete()
    if data[stop - 1] != 0:
        raise _Malformed()
    text = bytes(data[at + 5 : stop - 1])
    if b"\0" in text:
        text = text[: text.index(b"\0")]
    if not text:
        return _EMPTY_TEXT, stop
    return str.__new__(kinds.String, text.decode("utf-8", "surrogateescape")), stop


def _parsed_arg(data: Any, at: int, end: int, maker: ArrayMaker) -> Tuple[Any, int]:
    if at + 6 > end:
        raise _Incomplete()
    wire, count, code = _CODE_VALUE.unpack_from(data, at)
    if wire != WIRE_BYTE or count != 1 or code > 13:
        raise _Malformed()
    at += 6
    if code == _STRING_CODE_VALUE:
        return _parsed_text(data, at, end)
    scalar = _SCALAR_READS[code]
    if scalar is not None:
        layout, expected, size, make = scalar
        if at + size > end:
            raise _Incomplete()
        found, count, value = layout.unpack_from(data, at)
        if found != expected or count != 1:
            raise _Malformed()
        return make(value), at + size
    kind = _KINDS[code]
    n, at = _parsed_int32(data, at, end)
    if n < 1:
        return maker.empty(kind), at
    if kind is Kind.StringArray:
        texts = kinds.StringArray()
        for _ in range(n):
            text, at = _parsed_text(data, at, end)
            texts.append(text)
        return texts, at
    wire, width, _ = _ELEMENTS[kind.element]
    if at + 5 > end:
        raise _Incomplete()
    found, count = _HEAD.unpack_from(data, at)
    stop = at + 5 + n * width
    if found != wire or count != n:
        raise _Malformed()
    if stop > end:
        raise _Incomplete()
    return maker.make(kind, bytes(data[at + 5 : stop])), stop


def parse_response(
    data: Any, start: int, end: int, maker: ArrayMaker = _PLAIN
) -> Union[None, Literal[_Verdict.MALFORMED], Tuple[int, List[Any], int]]:
    """(status, args, where it ends) when data[start:end] begins with a whole,
    well-formed response; None when more bytes are to come; MALFORMED when
    the bytes hold a failure, which read_response is to report."""
    try:
        status, at = _parsed_int32(data, start, end)
        count, at = _parsed_int32(data, at, end)
        args = []
        for _ in range(count):
            # A scalar inline, every other value through _parsed_arg.
            if at + 6 <= end:
                wire, one, code = _CODE_VALUE.unpack_from(data, at)
                scalar = _SCALAR_READS[code] if wire == WIRE_BYTE and one == 1 and code <= 13 else None
                if scalar is not None:
                    layout, expected, size, make = scalar
                    if at + 6 + size <= end:
                        found, one, value = layout.unpack_from(data, at + 6)
                        if found == expected and one == 1:
                            args.append(make(value))
                            at += 6 + size
                            continue
            value, at = _parsed_arg(data, at, end, maker)
            args.append(value)
    except _Incomplete:
        return None
    except _Malformed:
        return MALFORMED
    return status, args, at


class Feeder:
    """Drives a reader generator with bytes as they come, for a socket that is
    read in pieces. `feed` takes what it needs from `data` and tells how much."""

    def __init__(self, reader: Reader[Any]) -> None:
        self.reader = reader
        self.done = False
        self.value = None
        self.started = False
        self._pending = bytearray()
        self._want = self._step(None)

    def _step(self, sent: Any) -> Optional[Need]:
        try:
            return self.reader.send(sent)
        except StopIteration as stop:
            self.done = True
            self.value = stop.value
            return None

    def target(self) -> Optional[memoryview]:
        """A memoryview to receive straight into, when the reader wants one."""
        return self._want if isinstance(self._want, memoryview) else None

    def filled(self, count: int) -> None:
        """`count` bytes were received into target()."""
        self.started = True
        self._want = self._step(count)

    def feed(self, data: Any) -> int:
        data = memoryview(data).cast("B")
        used = 0
        size = len(data)
        if size:
            self.started = True
        while not self.done and used < size:
            want: Any = self._want  # a count or room while the reader is not done
            if isinstance(want, memoryview):
                take = min(len(want), size - used)
                want[:take] = data[used : used + take]
                used += take
                self._want = self._step(take)
                continue
            missing = want - len(self._pending)
            if not self._pending and size - used >= want:
                piece = bytes(data[used : used + want])
                used += want
            else:
                take = min(missing, size - used)
                self._pending += data[used : used + take]
                used += take
                if len(self._pending) < want:
                    break
                piece = bytes(self._pending)
                self._pending.clear()
            self._want = self._step(piece)
        return used
