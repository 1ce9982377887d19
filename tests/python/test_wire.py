"""The protocol's bytes, written and read back, and the mapping of values to
kinds; the tools' JSON numbers and strings."""

import array
import json
import math
import os
import struct
import unittest

from peers import needs_numpy, numpy, qorrpc, wire
from qorrpc import text
from qorrpc.kinds import Kind, kind_of

H = bytes.fromhex


def read_all(reader, data, piece):
    feeder = wire.Feeder(reader)
    for start in range(0, len(data), piece):
        feeder.feed(data[start : start + piece])
    if not feeder.done:
        raise EOFError
    return feeder.value


# The protocol's example bytes, the one copy every peer's tests read.
with open(os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                       "protocol", "wire_cases.json"), encoding="utf-8") as _cases:
    CASES = {case["name"]: case["hex"] for case in json.load(_cases)["cases"]}


def after_code(name):
    """An argument case's bytes after its code (a Byte value, 6 bytes)."""
    return CASES[name][6 * 3 :]


COUNT_2 = "03 00 00 00 01 00 00 00 02 "
# (argument, the bytes after its code)
VALUES = [
    (qorrpc.Byte(6), CASES["value.byte"]),
    (7, CASES["value.int32"]),
    (qorrpc.Int16Array([1, -2]), COUNT_2 + CASES["value.int16s"]),
    (qorrpc.Int64(258), CASES["value.int64"]),
    (qorrpc.Float(1.5), CASES["value.float"]),
    (1.0, CASES["value.double"]),
    ("abc", CASES["value.string"]),
    ("", CASES["value.empty_string"]),
    (qorrpc.Int32Array([5, 6]), after_code("arg.int32_array")),
    (["a", "bc"], after_code("arg.string_array")),
    (qorrpc.DoubleArray(), after_code("arg.empty_array")),
    (b"\x80", "03 00 00 00 01 00 00 00 01  01 00 00 00 01 80"),
]

REQUEST = H(CASES["request.has_interface"])
RESPONSES = [
    (0, [qorrpc.Byte(1)], CASES["response.has_interface_yes"]),
    (4, [0], CASES["response.argument_index_0"]),
    (3, [], CASES["response.method_not_found"]),
]


class Bytes(unittest.TestCase):
    def test_the_protocols_examples_both_ways(self):
        for value, after_code in VALUES:
            with self.subTest(value=value):
                out = []
                wire.arg_chunks(value, out)
                data = b"".join(bytes(c) for c in out)
                self.assertEqual(data, H("01 00 00 00 01 %02x" % kind_of(value)) + H(after_code))
                for piece in (1, len(data)):
                    back = read_all(wire.read_arg(), data, piece)
                    self.assertEqual((back, kind_of(back)), (value, kind_of(value)))

    def test_handshake_request_and_responses(self):
        self.assertEqual(wire.key_bytes(b"QorRpc/1.0"), H(CASES["handshake.default"]))
        self.assertEqual(wire.request_bytes("ServiceProvider", "HasInterface", ["SyncManager"]), REQUEST)
        request = read_all(wire.Request().reader(), REQUEST, 1)
        self.assertEqual((request.interface, request.method, request.args), ("ServiceProvider", "HasInterface", ["SyncManager"]))
        for status, args, data in RESPONSES:
            self.assertEqual(wire.response_bytes(status, args), H(data))
            self.assertEqual(read_all(wire.read_response(), H(data), 3), (status, args))

    def test_texts_end_at_their_first_zero_and_keep_any_bytes(self):
        raw = b"\xff\xfe\x80ok"
        value = qorrpc.String(raw)
        self.assertEqual(wire.text_bytes(value), raw)
        self.assertEqual(wire.text_bytes("a\0b"), b"a")
        back = read_all(wire.read_arg(), wire.request_bytes("", "", [value])[21:], 2)
        self.assertEqual(back.encode("utf-8", "surrogateescape"), raw)

    def test_what_the_reader_refuses(self):
        value = lambda t, n: struct.pack(">Bi", t, n)
        cases = [
            ("name of 256 characters", wire.read_name(), value(0, 257) + b"a" * 257, -12),
            ("name as another type", wire.read_name(), value(3, 1) + b"\0" * 4, -11),
            ("name with a negative count", wire.read_name(), value(0, -1), -2),
            ("string of count 0", wire.read_text(), value(0, 0), -12),
            ("string without its zero", wire.read_text(), value(0, 2) + b"ab", -12),
            ("string with a negative count", wire.read_text(), value(0, -5), -8),
            ("Int32 with count 2", wire.read_int32(), value(3, 2) + b"\0" * 8, -12),
            ("Int32 as an Int16", wire.read_int32(), value(2, 1) + b"\0" * 2, -11),
            ("array of another element type", wire.read_arg(), H("01000000010c") + struct.pack(">Bii", 3, 1, 1) + value(5, 1), -11),
            ("array with another count", wire.read_arg(), H("010000000109") + struct.pack(">Bii", 3, 1, 2) + value(3, 3), -12),
        ]
        for name, reader, data, code in cases:
            with self.subTest(name):
                with self.assertRaises(qorrpc.CommunicationError) as caught:
                    read_all(reader, data, 1)
                self.assertEqual(caught.exception.code, code)
        for code in (14, -1):
            with self.assertRaisesRegex(qorrpc.RpcError, "^Invalid message arg data type: %d$" % code):
                read_all(wire.read_arg(), H("01000000 01") + struct.pack(">b", code), 1)

    def test_a_whole_response_is_read_in_one_go_as_the_piecewise_reader_reads_it(self):
        responses = [wire.response_bytes(0, [value]) for value, _ in VALUES]
        responses.append(wire.response_bytes(4, [0, "x", qorrpc.String(b"a\xffb"), ["", "\u20ac"], qorrpc.FloatArray([1.5]) ]))
        # Values the one-go reader must leave to the other: its failures are
        # reported there.
        responses += [
            H("03000000010000000003000000010000000101000000010e"),  # an unknown code
            H("0300000001000000000300000001000000010100000001060000000002610a"),  # text without its zero
            H("03000000010000000003000000010000000101000000010206000000010000000000000000"),  # Int32 sent as a double
            H("0300000001000000000300000002000000010100000001020300000001000000"),  # cut short
        ]
        for data in responses:
            for end in range(len(data) + 1):
                parsed = wire.parse_response(data, 0, end)
                if parsed is None or parsed is wire.MALFORMED:
                    continue
                with self.subTest(data=data.hex(), end=end):
                    status, args, used = parsed
                    self.assertEqual((status, args), read_all(wire.read_response(), data[:used], 1))
                    self.assertEqual([kind_of(a) for a in args], [kind_of(a) for a in read_all(wire.read_response(), data[:used], 1)[1]])
            with self.subTest(data=data.hex()):
                try:
                    whole = read_all(wire.read_response(), data, 7)
                except qorrpc.RpcError:
                    # told at once, not taken for bytes still to come
                    self.assertIs(wire.parse_response(data, 0, len(data)), wire.MALFORMED)
                except EOFError:
                    self.assertIsNone(wire.parse_response(data, 0, len(data)))
                else:
                    self.assertEqual(wire.parse_response(data, 0, len(data))[:2], whole)

    def test_room_grows_only_with_the_bytes_received(self):
        for kind, wire_type in ((Kind.DoubleArray, 6), (Kind.String, 0)):
            with self.subTest(kind=kind.name):
                head = H("010000 0001") + bytes([kind])
                head += struct.pack(">Bii", 3, 1, 2**31 - 1) + struct.pack(">Bi", wire_type, 2**31 - 1)
                if kind is Kind.String:
                    head = H("010000 0001 06") + struct.pack(">Bi", 0, 2**31 - 1)
                feeder = wire.Feeder(wire.read_arg())
                feeder.feed(head)
                received = 0
                while received < 3 * 2**20:
                    target = feeder.target()
                    self.assertLessEqual(len(target), max(64 * 1024, received * 2))
                    target[:] = b"\0" * len(target)
                    received += len(target)
                    feeder.filled(len(target))


class Statuses(unittest.TestCase):
    def test_each_status_raises_its_error_worded_as_in_cpp(self):
        cases = [
            (1, ["Boom", "it broke"], qorrpc.GeneralError, "Boom: it broke"),
            (1, [], qorrpc.GeneralError, ""),
            (9, ["Odd"], qorrpc.GeneralError, "Odd"),
            (2, [], qorrpc.InterfaceNotFound, "Unknown interface."),
            (3, [], qorrpc.MethodNotFound, "Unknown method."),
            (4, [qorrpc.Int32(2)], qorrpc.ArgumentError, "Bad or missing argument, index=2"),
            (5, [qorrpc.Int32(-7)], qorrpc.InterfaceError, "Error code: -7"),
        ]
        for status, args, cls, detail in cases:
            with self.subTest(status=status, args=args):
                error = qorrpc.errors.request_error("I", "M", status, args)
                self.assertIs(type(error), cls)
                self.assertEqual((str(error), error.response_status, error.results), ("Error calling I.M: " + detail, status, args))
        # A refusal whose arguments do not fit its status.
        for status, args in ((4, []), (5, ["x"]), (1, [qorrpc.Int32(1)])):
            with self.assertRaisesRegex(qorrpc.BadArgument, "^Bad or missing argument$"):
                qorrpc.errors.request_error("I", "M", status, args)
        self.assertNotIsInstance(qorrpc.BadArgument(0), qorrpc.RpcError)


class Kinds(unittest.TestCase):
    def test_the_mapping_rule(self):
        cases = [
            (True, Kind.Byte), (5, Kind.Int32), (2.5, Kind.Double), ("s", Kind.String),
            (b"b", Kind.ByteArray), (bytearray(b"b"), Kind.ByteArray), ([], Kind.StringArray),
            (("a",), Kind.StringArray), (array.array("b"), Kind.ByteArray), (array.array("h"), Kind.Int16Array),
            (array.array("i"), Kind.Int32Array), (array.array("q"), Kind.Int64Array),
            (array.array("f"), Kind.FloatArray), (array.array("d"), Kind.DoubleArray),
            (qorrpc.Int16(1), Kind.Int16), (qorrpc.Float(1), Kind.Float), (qorrpc.StringArray(), Kind.StringArray),
        ]
        for value, kind in cases:
            with self.subTest(value=value):
                self.assertIs(kind_of(value), kind)
        for refused in ([1, 2], {}, None, array.array("I")):
            self.assertRaises(TypeError, kind_of, refused)
        for overflow in (lambda: wire.arg_chunks(2**31, []), lambda: qorrpc.Int16(2**15), lambda: qorrpc.Byte(256)):
            self.assertRaises(OverflowError, overflow)

    @needs_numpy
    def test_numpy_arrays_by_dtype_and_back(self):
        for dtype, kind in (("i1", Kind.ByteArray), ("u1", Kind.ByteArray), ("i2", Kind.Int16Array), ("i4", Kind.Int32Array),
                            ("i8", Kind.Int64Array), ("f4", Kind.FloatArray), ("f8", Kind.DoubleArray)):
            with self.subTest(dtype=dtype):
                values = numpy.arange(-3, 4, dtype=dtype) if dtype != "u1" else numpy.arange(7, dtype=dtype)
                self.assertIs(kind_of(values), kind)
                out = []
                wire.arg_chunks(values, out)
                data = b"".join(bytes(c) for c in out)
                back = read_all(wire.read_arg(wire.ArrayMaker(True)), data, 5)
                self.assertTrue(numpy.array_equal(back.astype("i8"), values.astype("i8")))
                self.assertEqual(back.dtype.byteorder in "=|<", True)
        self.assertRaises(TypeError, kind_of, numpy.zeros((2, 2)))


class Json(unittest.TestCase):
    def test_numbers_as_the_shortest_text_that_reads_back(self):
        cases = [
            (1.0, False, "1"), (0.1, False, "0.1"), (1e16, False, "1e+16"), (1e5, False, "1e+05"),
            (123456.0, False, "123456"), (0.0001, False, "1e-04"), (0.001, False, "0.001"), (-0.0, False, "-0"),
            (5e-324, False, "5e-324"), (1.7976931348623157e308, False, "1.7976931348623157e+308"),
            (qorrpc.Float(0.1), True, "0.1"), (qorrpc.Float(3.4028234663852886e38), True, "3.4028235e+38"),
            (qorrpc.Float(1e-45), True, "1e-45"), (qorrpc.Float(16777216.0), True, "16777216"),
            (math.nan, False, '"NaN"'), (math.inf, True, '"Infinity"'), (-math.inf, False, '"-Infinity"'),
        ]
        for value, single, expected in cases:
            with self.subTest(value=value):
                self.assertEqual(text.json_number(value, single), expected)

    def test_strings_stay_valid_json_whatever_the_bytes(self):
        cases = [
            (b"plain", '"plain"'), (b'q"\\\n\t\x01\x7f', '"q\\"\\\\\\n\\t\\u0001\\u007f"'),
            ("h\u00e9\u20ac".encode(), '"h\u00e9\u20ac"'), (b"\xff\xc3(\xe2\x82A", '"\\u00ff\\u00c3(\\u00e2\\u0082A"'),
        ]
        for raw, expected in cases:
            with self.subTest(raw=raw):
                self.assertEqual(text.json_string(qorrpc.String(raw)), expected)


if __name__ == "__main__":
    unittest.main()
