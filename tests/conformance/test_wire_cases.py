"""The wire cases of protocol/wire_cases.json: the suites' own encoder and the
Python package write exactly their bytes and read back their meaning, and every
example of bytes in the guide is one of them."""

import os
import re
import sys
import unittest

from conformance import PYTHON_ROOT, ROOT, WIRE_CASES, encode_case

if PYTHON_ROOT not in sys.path:
    sys.path.insert(0, PYTHON_ROOT)

from qorrpc import kinds, wire  # noqa: E402


def python_value(kind, value):
    return kinds.WRAPPERS[kinds.Kind[kind]](value)


def python_arg(case):
    """The case's meaning as one argument of the Python package, and the
    number of bytes its code and count take before the case's bytes."""
    if case["form"] == "argument":
        return python_value(*case["arg"]), 0
    kind = case["wire_type"]
    if kind == "String":
        return python_value("String", case["text"]), 6
    if len(case["elements"]) == 1:
        return python_value(kind, case["elements"][0]), 6
    return python_value(kind + "Array", case["elements"]), 15


def fed(reader, data):
    feeder = wire.Feeder(reader)
    used = feeder.feed(data)
    return feeder, used


class EveryPeerReadsTheCases(unittest.TestCase):
    def test_the_suites_encoder_writes_every_case(self):
        for name, case in WIRE_CASES.items():
            with self.subTest(name):
                self.assertEqual(encode_case(case).hex(" "), case["hex"])

    def test_the_python_package_writes_and_reads_every_case(self):
        for name, case in WIRE_CASES.items():
            expected = bytes.fromhex(case["hex"])
            form = case["form"]
            with self.subTest(name):
                if form == "handshake":
                    self.assertEqual(wire.key_bytes(case["key"].encode()), expected)
                elif form == "request":
                    args = [python_value(kind, value) for kind, value in case["args"]]
                    self.assertEqual(wire.request_bytes(case["interface"], case["method"], args), expected)
                    feeder, used = fed(wire.Request().reader(), expected)
                    self.assertTrue(feeder.done)
                    self.assertEqual(used, len(expected))
                    read = feeder.value
                    self.assertEqual((read.interface, read.method, read.args), (case["interface"], case["method"], args))
                elif form == "response":
                    args = [python_value(kind, value) for kind, value in case["args"]]
                    self.assertEqual(wire.response_bytes(case["status"], args), expected)
                    feeder, used = fed(wire.read_response(), expected)
                    self.assertEqual((feeder.done, used, feeder.value), (True, len(expected), (case["status"], args)))
                elif case.get("elements") == []:
                    continue  # a bare header; no argument carries one alone
                else:
                    value, before = python_arg(case)
                    written = wire.request_bytes("", "", [value])[6 + 6 + 9 :]
                    self.assertEqual(written[before:], expected)
                    feeder, _ = fed(wire.read_arg(), written)
                    self.assertEqual((feeder.done, feeder.value), (True, value))

    def test_every_example_in_the_guide_is_a_case(self):
        with open(os.path.join(ROOT, "docs", "guide.md"), encoding="utf-8") as guide:
            text = guide.read()
        known = [case["hex"] for case in WIRE_CASES.values()]
        # A run of at least five two-digit hex bytes, within a line or an
        # indented block of lines with their comments after the bytes.
        block, examples = [], []
        for line in text.splitlines() + [""]:
            bytes_of_line = re.match(r"^\s{4}((?:[0-9a-f]{2}\s+)+[0-9a-f]{2})\b", line)
            if bytes_of_line:
                block.append(bytes_of_line.group(1))
                continue
            if block:
                examples.append(" ".join(block))
                block = []
            examples += re.findall(r"`((?:[0-9a-f]{2} ){4,}[0-9a-f]{2})`", line)
        self.assertGreater(len(examples), 0)
        for example in examples:
            example = " ".join(example.split())
            with self.subTest(example=example[:60]):
                self.assertTrue(any(example in case for case in known), "not in protocol/wire_cases.json")


if __name__ == "__main__":
    unittest.main()
