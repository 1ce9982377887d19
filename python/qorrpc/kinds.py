"""The fourteen argument kinds and how Python values map to them.

A value's kind, as `kind_of` finds it:

    qorrpc.Byte, Int16, Int32, Int64, Float, Double, String   their own kind
    ByteArray, Int16Array, ..., DoubleArray, StringArray      their own kind
    bool                       Byte (0 or 1)
    int                        Int32 (outside -2**31..2**31-1: OverflowError)
    float                      Double
    str                        String
    bytes, bytearray           ByteArray
    list or tuple of str       StringArray (an empty one too)
    array.array                by type code: b B -> ByteArray; h i l q by item
                               size -> Int16/32/64Array; f -> FloatArray; d -> DoubleArray
    numpy array (1-D)          by dtype: int8 uint8 -> ByteArray, int16, int32,
                               int64, float32, float64 -> the array of that kind

Anything else is refused with TypeError. Results and the arguments a servant
receives are instances of the wrapper classes (numpy arrays instead of the
numeric array classes when numpy results are asked for), so `value.kind` or
`kind_of(value)` tells the kind; the wrappers are subclasses of int, float,
str, bytes, list and array.array and behave as those.

Strings travel as bytes: str is encoded as UTF-8 with "surrogateescape", so a
received text that is not UTF-8 comes back as the same bytes when sent again.
A text ends at its first zero character, as on the C++ side.
"""

from __future__ import annotations

import array
import enum
import struct
import sys
from typing import Any, Dict, Iterable, List, Optional, Tuple


class Kind(enum.IntEnum):
    Byte = 0
    Int16 = 1
    Int32 = 2
    Int64 = 3
    Float = 4
    Double = 5
    String = 6
    ByteArray = 7
    Int16Array = 8
    Int32Array = 9
    Int64Array = 10
    FloatArray = 11
    DoubleArray = 12
    StringArray = 13

    @property
    def is_array(self) -> bool:
        return self >= 7

    @property
    def element(self) -> Kind:
        return Kind(self - 7) if self >= 7 else self


_RANGES: Dict[Kind, Tuple[int, int]] = {
    Kind.Byte: (-128, 255),
    Kind.Int16: (-(2**15), 2**15 - 1),
    Kind.Int32: (-(2**31), 2**31 - 1),
    Kind.Int64: (-(2**63), 2**63 - 1),
}

# The array type code of each element kind on this platform.
_CODES: Dict[Kind, str] = {Kind.Byte: "b", Kind.Float: "f", Kind.Double: "d"}
for _code in "hilq":
    _size = array.array(_code).itemsize
    _kind = {2: Kind.Int16, 4: Kind.Int32, 8: Kind.Int64}.get(_size)
    if _kind is not None:
        _CODES.setdefault(_kind, _code)

LITTLE_ENDIAN = sys.byteorder == "little"


def _checked(kind: Kind, value: Any) -> int:
    low, high = _RANGES[kind]
    number = int(value)
    if not low <= number <= high:
        raise OverflowError("%d is out of range for %s (%d to %d)" % (number, kind.name, low, high))
    return number


class Byte(int):
    """An 8-bit value; -128 to 255, kept as its signed value (255 is -1)."""

    kind = Kind.Byte

    def __new__(cls, value: Any = 0) -> Byte:
        checked = _checked(Kind.Byte, value)
        return super().__new__(cls, checked - 256 if checked > 127 else checked)


class Int16(int):
    kind = Kind.Int16

    def __new__(cls, value: Any = 0) -> Int16:
        return super().__new__(cls, _checked(Kind.Int16, value))


class Int32(int):
    kind = Kind.Int32

    def __new__(cls, value: Any = 0) -> Int32:
        return super().__new__(cls, _checked(Kind.Int32, value))


class Int64(int):
    kind = Kind.Int64

    def __new__(cls, value: Any = 0) -> Int64:
        return super().__new__(cls, _checked(Kind.Int64, value))


_FLOAT32 = struct.Struct("f")


def to_float32(value: float) -> float:
    """`value` rounded to single precision, as a cast in C++ rounds it."""
    value = float(value)
    try:
        rounded: float = _FLOAT32.unpack(_FLOAT32.pack(value))[0]
        return rounded
    except OverflowError:
        return float("inf") if value > 0 else float("-inf")


class Float(float):
    """A single float: the value is rounded to single precision when made."""

    kind = Kind.Float

    def __new__(cls, value: Any = 0.0) -> Float:
        return super().__new__(cls, to_float32(value))


class Double(float):
    kind = Kind.Double


class String(str):
    """A text; bytes are taken as UTF-8 with "surrogateescape"."""

    kind = Kind.String

    def __new__(cls, value: Any = "") -> String:
        if isinstance(value, (bytes, bytearray, memoryview)):
            value = bytes(value).decode("utf-8", "surrogateescape")
        return super().__new__(cls, value)


class ByteArray(bytes):
    """8-bit values; from bytes, or from integers -128 to 255."""

    kind = Kind.ByteArray

    def __new__(cls, values: Any = b"") -> ByteArray:
        if isinstance(values, (bytes, bytearray, memoryview)):
            return super().__new__(cls, values)
        if hasattr(values, "dtype"):
            return super().__new__(cls, values.astype("u1").tobytes())
        return super().__new__(cls, bytes(_checked(Kind.Byte, v) & 0xFF for v in values))


class StringArray(List[String]):
    kind = Kind.StringArray

    def __init__(self, values: Iterable[Any] = ()) -> None:
        super().__init__(String(v) for v in values)


class _NumericArray(array.array):  # type: ignore[type-arg]  # the type code is chosen at run time
    kind: Kind

    def __new__(cls, values: Any = ()) -> _NumericArray:
        code = _CODES[cls.kind.element]
        make: Any = super().__new__  # the stubs' overloads know only plain arrays
        if hasattr(values, "dtype"):
            made: _NumericArray = make(cls, code)
            made.frombytes(values.astype("=" + code).tobytes())
            return made
        if isinstance(values, array.array) and values.typecode == code:
            made = make(cls, code, values.tobytes())
        elif cls.kind is Kind.FloatArray:
            made = make(cls, code, (to_float32(v) for v in values))
        elif cls.kind.element in _RANGES:
            made = make(cls, code, (_checked(cls.kind.element, v) for v in values))
        else:
            made = make(cls, code, values)
        return made

    def __reduce__(self) -> Tuple[Any, ...]:
        return (type(self), (list(self),))

    def __repr__(self) -> str:
        return "%s(%r)" % (type(self).__name__, list(self))


class Int16Array(_NumericArray):
    kind = Kind.Int16Array


class Int32Array(_NumericArray):
    kind = Kind.Int32Array


class Int64Array(_NumericArray):
    kind = Kind.Int64Array


class FloatArray(_NumericArray):
    kind = Kind.FloatArray


class DoubleArray(_NumericArray):
    kind = Kind.DoubleArray


WRAPPERS: Dict[Kind, Any] = {
    Kind.Byte: Byte,
    Kind.Int16: Int16,
    Kind.Int32: Int32,
    Kind.Int64: Int64,
    Kind.Float: Float,
    Kind.Double: Double,
    Kind.String: String,
    Kind.ByteArray: ByteArray,
    Kind.Int16Array: Int16Array,
    Kind.Int32Array: Int32Array,
    Kind.Int64Array: Int64Array,
    Kind.FloatArray: FloatArray,
    Kind.DoubleArray: DoubleArray,
    Kind.StringArray: StringArray,
}

_NUMPY_KINDS: Dict[Tuple[str, int], Kind] = {
    ("i", 1): Kind.ByteArray,
    ("u", 1): Kind.ByteArray,
    ("i", 2): Kind.Int16Array,
    ("i", 4): Kind.Int32Array,
    ("i", 8): Kind.Int64Array,
    ("f", 4): Kind.FloatArray,
    ("f", 8): Kind.DoubleArray,
}


def _array_kind(typecode: str, itemsize: int) -> Optional[Kind]:
    if typecode in "bB":
        return Kind.ByteArray
    if typecode in "hilq":
        return {2: Kind.Int16Array, 4: Kind.Int32Array, 8: Kind.Int64Array}.get(itemsize)
    return {"f": Kind.FloatArray, "d": Kind.DoubleArray}.get(typecode)


def kind_of(value: object) -> Kind:
    """The kind `value` is sent as; TypeError for a value of no kind."""
    kind = getattr(type(value), "kind", None)
    if isinstance(kind, Kind):
        return kind
    if isinstance(value, bool):
        return Kind.Byte
    if isinstance(value, int):
        return Kind.Int32
    if isinstance(value, float):
        return Kind.Double
    if isinstance(value, str):
        return Kind.String
    if isinstance(value, (bytes, bytearray)):
        return Kind.ByteArray
    if isinstance(value, (list, tuple)) and all(isinstance(v, str) for v in value):
        return Kind.StringArray
    if isinstance(value, array.array):
        found = _array_kind(value.typecode, value.itemsize)
        if found is not None:
            return found
    dtype = getattr(value, "dtype", None)
    if dtype is not None and getattr(value, "ndim", 0) == 1:
        found = _NUMPY_KINDS.get((dtype.kind, dtype.itemsize))
        if found is not None:
            return found
    raise TypeError(
        "no argument kind for %s: use qorrpc.Int16(...), qorrpc.Int32Array(...) and the "
        "other wrappers" % type(value).__name__
    )


def array_code(kind: Kind) -> str:
    """The array type code that holds elements of `kind`'s element kind."""
    return _CODES[kind.element]
