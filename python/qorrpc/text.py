"""The little JSON the tools speak, byte for byte as the C++ tools write it,
and arguments written as KIND:VALUE."""

from __future__ import annotations

import math
import re
import struct
from fractions import Fraction
from typing import Any, List, Optional, Tuple, Union

from . import kinds
from .kinds import Kind

_ESCAPES = {
    '"': '\\"',
    "\\": "\\\\",
    "\n": "\\n",
    "\r": "\\r",
    "\t": "\\t",
    "\b": "\\b",
    "\f": "\\f",
}
_PLAIN = re.compile(r'[ !#-\[\]-~]*\Z')


def json_string(text: Union[str, bytes, bytearray]) -> str:
    """A JSON string literal. Well-formed UTF-8 passes unchanged; every byte
    that is not part of it (a str holds such bytes as surrogate escapes)
    becomes \\u00XX with its value."""
    if isinstance(text, (bytes, bytearray)):
        text = bytes(text).decode("utf-8", "surrogateescape")
    if _PLAIN.match(text):
        return '"' + text + '"'
    out = ['"']
    for c in text:
        code = ord(c)
        if c in _ESCAPES:
            out.append(_ESCAPES[c])
        elif code < 0x20 or code == 0x7F:
            out.append("\\u%04x" % code)
        elif 0xDC80 <= code <= 0xDCFF:
            out.append("\\u%04x" % (code - 0xDC00))
        else:
            out.append(c)
    return "".join(out) + '"'


def _digits_of(text: str) -> Tuple[str, int]:
    """The significant digits and the decimal exponent of the first one, from
    a positive number's text such as '1.25e-07' or '300.0'."""
    mantissa, _, exponent_text = text.lower().partition("e")
    whole, _, fraction = mantissa.partition(".")
    digits = (whole + fraction).lstrip("0")
    shift = len(whole + fraction) - len((whole + fraction).lstrip("0"))
    exponent = int(exponent_text or 0) + len(whole) - 1 - shift
    return digits.rstrip("0") or "0", exponent


def _formatted(digits: str, exponent: int) -> str:
    """The shorter of the fixed and the scientific form (fixed on a tie)."""
    n = len(digits)
    if exponent >= n - 1:
        fixed = digits + "0" * (exponent - n + 1)
    elif exponent >= 0:
        fixed = digits[: exponent + 1] + "." + digits[exponent + 1 :]
    else:
        fixed = "0." + "0" * (-exponent - 1) + digits
    scientific = digits[0] + ("." + digits[1:] if n > 1 else "")
    scientific += "e%s%02d" % ("-" if exponent < 0 else "+", abs(exponent))
    return fixed if len(fixed) <= len(scientific) else scientific


_F32 = struct.Struct(">f")
_U32 = struct.Struct(">I")


def _float32_neighbours(value: float) -> Tuple[Fraction, Fraction, bool]:
    bits = _U32.unpack(_F32.pack(value))[0]
    if bits + 1 >= 0x7F800000:
        above = Fraction(2**128)  # where the next one would be, past the largest
    else:
        above = Fraction(_F32.unpack(_U32.pack(bits + 1))[0])
    below = Fraction(_F32.unpack(_U32.pack(bits - 1))[0]) if bits > 0 else -above
    return below, above, bits % 2 == 0


def _reads_back_as_float32(
    candidate: Fraction, value: float, below: Fraction, above: Fraction, even: bool
) -> bool:
    exact = Fraction(value)
    low, high = (below + exact) / 2, (exact + above) / 2
    return low <= candidate <= high if even else low < candidate < high


def _float32_digits(value: float) -> Tuple[str, int]:
    """The fewest digits that read back as this single float, the nearest
    among them: (digits, exponent of the first)."""
    below, above, even = _float32_neighbours(value)
    exact = Fraction(value)
    for precision in range(1, 10):
        digits, exponent = _digits_of("%.*e" % (precision - 1, value))
        scale = exponent - (precision - 1)
        nearest = int(digits.ljust(precision, "0"))
        best = None
        # At a power of two the gap below is half the gap above, so the nearest
        # number of this precision may miss where a neighbour still fits.
        for number in (nearest, nearest - 1, nearest + 1):
            candidate = Fraction(number) * Fraction(10) ** scale
            if number > 0 and _reads_back_as_float32(candidate, value, below, above, even):
                distance = abs(candidate - exact)
                if best is None or distance < best[0]:
                    best = (distance, number)
        if best is not None:
            text = str(best[1])
            return text.rstrip("0") or "0", scale + len(text) - 1
    return _digits_of("%.8e" % value)


def json_number(value: float, single_precision: bool = False) -> str:
    """A finite value as the shortest text that reads back to it (as a single
    float when `single_precision`); NaN and the infinities as strings."""
    value = float(value)
    if math.isnan(value):
        return '"NaN"'
    if math.isinf(value):
        return '"Infinity"' if value > 0 else '"-Infinity"'
    sign = "-" if math.copysign(1.0, value) < 0 else ""
    value = abs(value)
    if value == 0:
        return sign + "0"
    if single_precision:
        digits, exponent = _float32_digits(value)
    else:
        digits, exponent = _digits_of(repr(value))
    return sign + _formatted(digits, exponent)


def format_value(value: Any, kind: Kind) -> str:
    """One JSON value: numbers, strings as literals, arrays as JSON arrays."""
    single = kind.element is Kind.Float
    if kind is Kind.StringArray:
        return "[" + ",".join(json_string(t) for t in value) + "]"
    if kind is Kind.String:
        return json_string(value)
    if kind.is_array:
        if kind.element in (Kind.Float, Kind.Double):
            return "[" + ",".join(json_number(v, single) for v in value) + "]"
        if kind is Kind.ByteArray:
            value = [b - 256 if b > 127 else b for b in bytes(value)]
        return "[" + ",".join(str(int(v)) for v in value) + "]"
    if kind in (Kind.Float, Kind.Double):
        return json_number(value, single)
    return str(int(value))


# ---- reading ---------------------------------------------------------------------

_NUMBER = re.compile(r"-?(?:0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?")
_BLANKS = " \t\n\r"


def is_json_number(text: str) -> bool:
    return bool(text) and _NUMBER.fullmatch(text) is not None


def is_json_integer(text: str) -> bool:
    match = _NUMBER.fullmatch(text) if text else None
    return match is not None and match.group(1) is None and match.group(2) is None


class _Refused(Exception):
    pass


def _scan_number(text: str, pos: int) -> int:
    """Length of the JSON number at `pos`, 0 when there is none (a fraction or
    exponent without digits counts as none)."""
    match = re.compile(r"-?(?:0|[1-9][0-9]*)").match(text, pos)
    if not match:
        return 0
    end = match.end()
    if end < len(text) and text[end] == ".":
        fraction = re.compile(r"\.[0-9]+").match(text, end)
        if not fraction:
            return 0
        end = fraction.end()
    if end < len(text) and text[end] in "eE":
        exponent = re.compile(r"[eE][+-]?[0-9]+").match(text, end)
        if not exponent:
            return 0
        end = exponent.end()
    return end - pos


_SIMPLE_ESCAPES = {
    '"': b'"',
    "\\": b"\\",
    "/": b"/",
    "b": b"\b",
    "f": b"\f",
    "n": b"\n",
    "r": b"\r",
    "t": b"\t",
}


def _read_string(raw: bytes, pos: int) -> Tuple[bytes, int]:
    """The string literal whose quote is at raw[pos] (bytes); (bytes, end)."""
    out = bytearray()
    pos += 1
    while pos < len(raw):
        c = raw[pos]
        if c == 0x22:
            return bytes(out), pos + 1
        if c < 0x20:
            raise _Refused("control character in a string")
        if c != 0x5C:
            out.append(c)
            pos += 1
            continue
        if pos + 1 >= len(raw):
            break
        escape = chr(raw[pos + 1])
        pos += 2
        if escape in _SIMPLE_ESCAPES:
            out += _SIMPLE_ESCAPES[escape]
            continue
        if escape != "u":
            raise _Refused("bad escape \\" + escape)
        unit = _hex4(raw, pos)
        if unit is None:
            raise _Refused("bad \\u escape")
        pos += 4
        if 0xDC00 <= unit <= 0xDFFF:
            raise _Refused("lone low surrogate in \\u escape")
        if 0xD800 <= unit <= 0xDBFF:
            second = _hex4(raw, pos + 2) if raw[pos : pos + 2] == b"\\u" else None
            if second is None or not 0xDC00 <= second <= 0xDFFF:
                raise _Refused("lone high surrogate in \\u escape")
            pos += 6
            unit = 0x10000 + ((unit - 0xD800) << 10) + (second - 0xDC00)
        out += chr(unit).encode("utf-8", "surrogatepass")
    raise _Refused("unterminated string")


def _hex4(raw: bytes, pos: int) -> Optional[int]:
    digits = raw[pos : pos + 4]
    if len(digits) != 4 or not all(chr(d) in "0123456789abcdefABCDEF" for d in digits):
        return None
    return int(digits, 16)


def read_json_array(text: str) -> List[Tuple[bool, str]]:
    """Items of a flat JSON array: (is_string, text) pairs, a string's text its
    decoded bytes. Raises _Refused with the reason."""
    raw = text.encode("utf-8", "surrogateescape")
    items = []
    pos = 0

    def skip(pos: int) -> int:
        while pos < len(raw) and chr(raw[pos]) in _BLANKS:
            pos += 1
        return pos

    pos = skip(pos)
    if pos >= len(raw) or raw[pos] != 0x5B:
        raise _Refused("expected a JSON array")
    pos = skip(pos + 1)
    if pos < len(raw) and raw[pos] == 0x5D:
        pos += 1
    else:
        while True:
            pos = skip(pos)
            if pos < len(raw) and raw[pos] == 0x22:
                value, pos = _read_string(raw, pos)
                items.append((True, value))
            else:
                length = _scan_number(raw.decode("latin-1"), pos)
                if length == 0:
                    raise _Refused("expected a number or a string at offset %d" % pos)
                items.append((False, raw[pos : pos + length]))
                pos += length
            pos = skip(pos)
            if pos < len(raw) and raw[pos] == 0x2C:
                pos += 1
                continue
            if pos < len(raw) and raw[pos] == 0x5D:
                pos += 1
                break
            raise _Refused("expected ',' or ']' at offset %d" % pos)
    if skip(pos) != len(raw):
        raise _Refused("text after the closing ']'")
    return [(is_string, value.decode("utf-8", "surrogateescape")) for is_string, value in items]


_INTEGER_RANGES = {
    Kind.Byte: (-128, 255),
    Kind.Int16: (-(2**15), 2**15 - 1),
    Kind.Int32: (-(2**31), 2**31 - 1),
    Kind.Int64: (-(2**63), 2**63 - 1),
}


def _integer(text: str, element: Kind) -> int:
    if not is_json_integer(text):
        raise _Refused("'%s' is not an integer" % text)
    value = int(text)
    low, high = _INTEGER_RANGES[element]
    if not low <= value <= high:
        raise _Refused("%s is out of range for %s (%d to %d)" % (text, element.name, low, high))
    return value - 256 if element is Kind.Byte and value > 127 else value


def _floating(text: str, element: Kind) -> float:
    if text == "NaN":
        return math.nan
    if text in ("Infinity", "-Infinity"):
        return -math.inf if text[0] == "-" else math.inf
    if not is_json_number(text):
        raise _Refused("'%s' is not a number" % text)
    value = float(text)
    if element is Kind.Float:
        value = kinds.to_float32(value)
    underflow = value == 0 and re.search(r"[1-9]", text.lower().partition("e")[0])
    if math.isinf(value) or underflow:
        raise _Refused("%s is out of range for %s" % (text, element.name))
    return value


def parse_argument(word: str) -> Any:
    """One KIND:VALUE word as a value of the wrapper classes; raises ValueError
    with the reason."""
    name, colon, text = word.partition(":")
    if not colon:
        raise ValueError("expected KIND:VALUE")
    try:
        kind = Kind[name]
    except KeyError:
        raise ValueError("unknown kind '%s'" % name) from None
    try:
        return kinds.WRAPPERS[kind](_parsed(kind, text))
    except _Refused as refused:
        raise ValueError(str(refused)) from None


def _parsed(kind: Kind, text: str) -> Any:
    element = kind.element
    if kind is Kind.String:
        return text
    if not kind.is_array:
        if element in (Kind.Float, Kind.Double):
            return _floating(text, element)
        return _integer(text, element)
    items = read_json_array(text)
    values: List[Any] = []
    for is_string, item in items:
        if element is Kind.String:
            if not is_string:
                raise _Refused("element %s is not a string" % item)
            values.append(item)
        elif element in (Kind.Float, Kind.Double):
            if is_string and item not in ("NaN", "Infinity", "-Infinity"):
                raise _Refused('element "%s" is not a number' % item)
            values.append(_floating(item, element))
        else:
            if is_string:
                raise _Refused('element "%s" is not an integer' % item)
            values.append(_integer(item, element))
    return values
