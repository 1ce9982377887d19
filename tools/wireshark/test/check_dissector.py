#!/usr/bin/env python3
"""Checks tools/wireshark/qorrpc.lua with tshark.

Each case writes the bytes of one QorRpc connection as segments (client to
server and back), turns them into a capture on 127.0.0.1 with text2pcap, lets
tshark decode it with the dissector (two passes, PDML) and compares every
decoded message, field by field, with what was sent. Nothing touches a network
interface.

With --tools DIR (a build's tools folder holding qorrpc-host and qorrpc-call),
the real tools also talk through a relay on 127.0.0.1 that records every chunk
as it arrives; those recordings are decoded the same way and compared with what
qorrpc-call was asked and answered.

Usage: check_dissector.py [--keep DIR] [--verbose] [--tools DIR] [CASE...]
"""

import argparse
import json
import math
import os
import selectors
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
DISSECTOR = os.path.join(os.path.dirname(HERE), "qorrpc.lua")
WIRE_CASES_FILE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(HERE))), "protocol",
                               "wire_cases.json")
with open(WIRE_CASES_FILE, encoding="utf-8") as _cases:
    WIRE_CASES = {case["name"]: case for case in json.load(_cases)["cases"]}


def wire_case(name):
    """The bytes of one case of protocol/wire_cases.json."""
    return bytes.fromhex(WIRE_CASES[name]["hex"])

# ---------------------------------------------------------------------------
# The wire format: typed values, arguments, messages.

WIRE_STRING, WIRE_BYTE, WIRE_INT16, WIRE_INT32, WIRE_INT64, WIRE_FLOAT, WIRE_DOUBLE = range(7)
WIRE_FORMATS = {WIRE_BYTE: "B", WIRE_INT16: "h", WIRE_INT32: "i", WIRE_INT64: "q",
                WIRE_FLOAT: "f", WIRE_DOUBLE: "d"}

ARG_TYPES = ["Byte", "Int16", "Int32", "Int64", "Float", "Double", "String",
             "ByteArray", "Int16Array", "Int32Array", "Int64Array", "FloatArray",
             "DoubleArray", "StringArray"]
STATUS_NAMES = ["Ok", "GeneralError", "InterfaceNotFound", "MethodNotFound",
                "MethodArgumentError", "InterfaceError"]
ELEMENTS_SHOWN = 8


def header(wire, count):
    return struct.pack(">bi", wire, count)


def values(wire, items):
    return header(wire, len(items)) + struct.pack(">%d%s" % (len(items), WIRE_FORMATS[wire]),
                                                  *items)


def string(text):
    raw = text.encode("utf-8") if isinstance(text, str) else text
    return header(WIRE_STRING, len(raw) + 1) + raw + b"\0"


def int32(v):
    return values(WIRE_INT32, [v])


class Arg:
    """One argument: its kind by name and its Python value."""

    def __init__(self, kind, value):
        self.kind = kind
        self.code = ARG_TYPES.index(kind)
        self.value = value

    def encode(self):
        code = values(WIRE_BYTE, [self.code])
        if self.code <= 5:
            return code + values(self.code + 1, [self.value])
        if self.code == 6:
            return code + string(self.value)
        body = int32(len(self.value))
        if not self.value:
            return code + body
        if self.code == 13:
            return code + body + b"".join(string(s) for s in self.value)
        return code + body + values(self.code - 6, self.value)

    @staticmethod
    def element_text(wire, v):
        if wire == WIRE_FLOAT:
            return "%.9g" % struct.unpack(">f", struct.pack(">f", v))[0]
        if wire == WIRE_DOUBLE:
            return "%.17g" % v
        if wire == WIRE_STRING:
            return quote(v)
        return str(v)

    def summary(self):
        wire = (self.code + 1) if self.code <= 5 else (WIRE_STRING if self.code in (6, 13)
                                                       else self.code - 6)
        if self.code <= 6:
            return Arg.element_text(wire, self.value)
        shown = [Arg.element_text(wire, v) for v in self.value[:ELEMENTS_SHOWN]]
        text = "[" + ", ".join(shown)
        if len(self.value) > len(shown):
            text += (", ..." if shown else "...") + "]" + " (%d elements)" % len(self.value)
        else:
            text += "]"
        return text


def quote(text):
    raw = text.encode("utf-8") if isinstance(text, str) else text
    out = []
    for b in raw:
        c = chr(b)
        if c in '"\\':
            out.append("\\" + c)
        elif b < 0x20 or b >= 0x7f:
            out.append("\\x%02x" % b)
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def encode_args(args):
    return int32(len(args)) + b"".join(a.encode() for a in args)


def handshake(key="QorRpc/1.0"):
    return string(key)


def request(interface, method, args=()):
    return string(interface) + string(method) + encode_args(args)


def response(status, args=()):
    return int32(status) + encode_args(args)


def expect_request(interface, method, args=(), **extra):
    return dict(message="Request", interface=interface, method=method, argc=str(len(args)),
                args=[(a.kind, a.summary()) for a in args], **extra)


def expect_response(status, args=(), **extra):
    return dict(message="Response", status=STATUS_NAMES[status] if status < 6 else str(status),
                argc=str(len(args)), args=[(a.kind, a.summary()) for a in args], **extra)


def expect_handshake(key="QorRpc/1.0", **extra):
    return dict(message="Handshake", key=key, **extra)


# ---------------------------------------------------------------------------
# Captures and decoding.

CLIENT, SERVER = "I", "O"


def write_capture(segments, ports, path, snaplen=None):
    """segments: list of (side, bytes); one TCP segment each."""
    text_path = path + ".txt"
    with open(text_path, "w") as out:
        for side, data in segments:
            assert 0 < len(data) <= 65000, "a segment holds 1 to 65000 bytes"
            for at in range(0, len(data), 16):
                chunk = data[at:at + 16]
                prefix = side + " " if at == 0 else ""
                out.write("%s%06x %s\n" % (prefix, at, " ".join("%02x" % b for b in chunk)))
    quiet = dict(check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    whole = path + ".whole" if snaplen else path
    subprocess.run(["text2pcap", "-q", "-D", "-4", "127.0.0.1,127.0.0.1",
                    "-T", "%d,%d" % ports, text_path, whole], **quiet)
    if snaplen:
        subprocess.run(["editcap", "-s", str(snaplen), whole, path], **quiet)


def decode(path, options=(), passes=("-2",)):
    command = ["tshark", "-n", *passes, "-X", "lua_script:" + DISSECTOR, "-r", path, "-T", "pdml",
               *options]
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise RuntimeError("tshark failed: " + done.stderr)
    errors = [line for line in done.stderr.splitlines()
              if "Lua" in line or "lua" in line or "rror" in line]
    if errors:
        raise RuntimeError("tshark reported: " + "\n".join(errors))
    return ET.fromstring(done.stdout)


EXPERTS = {"qorrpc.malformed", "qorrpc.out_of_step", "qorrpc.resync", "qorrpc.too_large",
           "qorrpc.truncated", "qorrpc.handshake.key_differs", "qorrpc.handshake.missing",
           "qorrpc.name_too_long", "qorrpc.string.unterminated", "qorrpc.status.error",
           "qorrpc.status.unknown", "qorrpc.status.args", "qorrpc.unpaired"}


def messages(pdml):
    """Every decoded QorRpc message as a flat dict, in capture order."""
    found = []
    for packet in pdml.iter("packet"):
        frame = next(f for f in packet.iter("field") if f.get("name") == "frame.number")
        for proto in packet.iter("proto"):
            if proto.get("name") != "qorrpc":
                continue
            m = {"frame": frame.get("show"), "args": [], "experts": set()}
            for field in proto.iter("field"):
                name = field.get("name")
                short = name[len("qorrpc."):] if name.startswith("qorrpc.") else name
                if name in EXPERTS:
                    m["experts"].add(short)
                elif short in ("message", "interface", "method", "argc", "exchange",
                               "request_in", "response_in"):
                    m.setdefault(short, field.get("show"))
                elif short == "handshake.key":
                    m["key"] = field.get("show")
                elif short == "status":
                    m["status"] = field.get("showname").split(": ", 1)[1].split(" (")[0]
                elif short == "arg":
                    parts = {c.get("name"): c for c in field.iter("field")}
                    kind = parts.get("qorrpc.arg.type")
                    summary = parts.get("qorrpc.arg.value")
                    m["args"].append((
                        kind.get("showname").split(": ", 1)[1].split(" (")[0] if kind else None,
                        summary.get("show") if summary is not None else None))
                elif short == "undecoded":
                    m["undecoded"] = True
            found.append(m)
    return found


# ---------------------------------------------------------------------------
# Cases.

KINDS = [
    Arg("Byte", 255), Arg("Int16", -2), Arg("Int32", 7), Arg("Int64", -(2 ** 63)),
    Arg("Float", 1.5), Arg("Double", -0.1), Arg("String", 'say "hi"\n'),
    Arg("ByteArray", [0, 1, 2, 250]), Arg("Int16Array", list(range(-10, 10))),
    Arg("Int32Array", []), Arg("Int64Array", [2 ** 40, -1]), Arg("FloatArray", [0.25, -3.0]),
    Arg("DoubleArray", [math.pi]), Arg("StringArray", ["a", "", "gr\u00fc\u00df"]),
]
FAILED = [Arg("String", "std::runtime_error"), Arg("String", "disk full")]


def cut(data, sizes):
    """Splits data into pieces of the given sizes, the rest as the last piece."""
    pieces, at = [], 0
    for size in sizes:
        pieces.append(data[at:at + size])
        at += size
    if at < len(data):
        pieces.append(data[at:])
    return [p for p in pieces if p]


def case_exchanges():
    """Handshake, then requests and answers of each status, one segment each."""
    has = request("ServiceProvider", "HasInterface", [Arg("String", "SyncManager")])
    assert has == wire_case("request.has_interface")
    ok = response(0, [Arg("Byte", 1)])
    assert ok == wire_case("response.has_interface_yes")
    segments = [
        (CLIENT, handshake()), (CLIENT, has), (SERVER, ok),
        (CLIENT, request("ServiceProvider", "HasInterface")),
        (SERVER, response(4, [Arg("Int32", 0)])),
        (CLIENT, request("Nope", "X")), (SERVER, response(2)),
        (CLIENT, request("ServiceProvider", "Foo")), (SERVER, response(3)),
        (CLIENT, request("Sensor", "Fail")), (SERVER, response(5, [Arg("Int32", 42)])),
    ]
    expected = [
        expect_handshake(frame="1"),
        expect_request("ServiceProvider", "HasInterface", [Arg("String", "SyncManager")],
                       frame="2", exchange="1", response_in="3"),
        expect_response(0, [Arg("Byte", 1)], frame="3", exchange="1", request_in="2"),
        expect_request("ServiceProvider", "HasInterface", frame="4", response_in="5"),
        expect_response(4, [Arg("Int32", 0)], request_in="4", experts={"status.error"}),
        expect_request("Nope", "X", response_in="7"),
        expect_response(2, request_in="6", experts={"status.error"}),
        expect_request("ServiceProvider", "Foo"),
        expect_response(3, request_in="8", experts={"status.error"}),
        expect_request("Sensor", "Fail"),
        expect_response(5, [Arg("Int32", 42)], request_in="10", experts={"status.error"}),
    ]
    return dict(segments=segments, expected=expected)


def case_every_kind():
    """All fourteen argument kinds in one request; a GeneralError with its two texts."""
    segments = [(CLIENT, handshake()), (CLIENT, request("Kinds", "All", KINDS)),
                (SERVER, response(1, FAILED))]
    expected = [expect_handshake(),
                expect_request("Kinds", "All", KINDS, frame="2", experts=set()),
                expect_response(1, FAILED, frame="3", request_in="2",
                                experts={"status.error"})]
    return dict(segments=segments, expected=expected)


def segmented(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


def case_split():
    """The handshake in pieces of 1 and 4 bytes (one write per part of a value), its
    last piece sharing a segment with the first request's start; requests and
    responses split over many segments; an array of 80 KB in segments of 1400
    bytes, whose last piece holds just the message's final bytes."""
    listing = [Arg("StringArray", ["ServiceProvider", "ServiceRegistry", "SyncManager"])]
    big = [Arg("Int32Array", list(range(20000))), Arg("String", "tail")]
    first = cut(handshake() + request("Kinds", "All", KINDS), [1, 4, 13, 4, 3, 9, 2, 40, 1, 1])
    answer = response(1, FAILED)
    second = request("Big", "Array", big)
    second_pieces = segmented(second[:-3], 1400) + [second[-3:]]
    big_answer = segmented(response(0, big), 1400)
    third = cut(request("ServiceProvider", "GetAllInterfaces"), [20])
    segments = ([(CLIENT, p) for p in first] + [(SERVER, answer[:7]), (SERVER, answer[7:])]
                + [(CLIENT, p) for p in second_pieces] + [(SERVER, p) for p in big_answer]
                + [(CLIENT, p) for p in third] + [(SERVER, response(0, listing))])
    frames = {}
    number = 0
    for name, pieces in (("first", first), ("answer", [1, 2]), ("second", second_pieces),
                         ("big_answer", big_answer), ("third", third), ("listing", [1])):
        number += len(pieces)
        frames[name] = str(number)
    expected = [
        expect_handshake(frame="3", experts=set()),
        expect_request("Kinds", "All", KINDS, frame=frames["first"], exchange="1",
                       response_in=frames["answer"]),
        expect_response(1, FAILED, frame=frames["answer"], request_in=frames["first"]),
        expect_request("Big", "Array", big, frame=frames["second"], exchange="2",
                       response_in=frames["big_answer"]),
        expect_response(0, big, frame=frames["big_answer"], request_in=frames["second"]),
        expect_request("ServiceProvider", "GetAllInterfaces", frame=frames["third"],
                       exchange="3", experts=set()),
        expect_response(0, listing, frame=frames["listing"], request_in=frames["third"],
                        experts=set()),
    ]
    return dict(segments=segments, expected=expected)


def case_other_key():
    """Any ten-character key is recognised; one that is not configured is marked."""
    segments = [(CLIENT, handshake("Abcdefghij")), (CLIENT, request("A", "B")),
                (SERVER, response(0))]
    return dict(segments=segments, expected=[
        expect_handshake("Abcdefghij", experts={"handshake.key_differs"}),
        expect_request("A", "B"), expect_response(0)])


def case_configured_key():
    segments = [(CLIENT, handshake("Abcdefghij")), (CLIENT, request("A", "B"))]
    return dict(segments=segments, options=["-o", "qorrpc.key:Abcdefghij"],
                expected=[expect_handshake("Abcdefghij", experts=set()), expect_request("A", "B")])


def case_malformed():
    """A bad argument code, a bad wire type and a negative count: each is marked, the
    rest of its segment left undecoded, and decoding resumes with the next whole
    message of that side."""
    bad_code = (string("Svc") + string("M") + int32(1) + values(WIRE_BYTE, [14]) + int32(3))
    bad_wire = header(9, 1) + b"\0\0\0\0"
    negative = string("Svc") + string("M") + int32(1) + Arg("Int32Array", [1]).encode()[:6] \
        + int32(-4)
    long_name = "N" * 300
    segments = [
        (CLIENT, handshake()),
        (CLIENT, bad_code + b"\x01\x02\x03"),
        (CLIENT, b"\xff\xfe"),                      # still out of step
        (CLIENT, request("Svc", "Again", [Arg("Int16", 5)])),
        (SERVER, bad_wire),
        (SERVER, response(3)),
        (CLIENT, negative),
        (CLIENT, request(long_name, "M")),
        (SERVER, response(9)),
    ]
    expected = [
        expect_handshake(),
        dict(message="Request", interface="Svc", method="M", experts={"malformed"},
             undecoded=True),
        dict(experts={"out_of_step"}, undecoded=True),
        expect_request("Svc", "Again", [Arg("Int16", 5)], experts={"resync"}),
        dict(message="Response", experts={"malformed"}),
        expect_response(3, experts={"resync", "status.error"}),
        dict(message="Request", interface="Svc", method="M", experts={"malformed"}),
        expect_request(long_name, "M", experts={"name_too_long", "resync"}),
        dict(expect_response(0, experts={"status.unknown"}), status="Unknown"),
    ]
    return dict(segments=segments, expected=expected)


def case_mid_connection(options):
    """A connection seen from its middle: no handshake, so only the port tells."""
    def make():
        segments = [(CLIENT, request("ServiceProvider", "GetAllInterfaces")),
                    (SERVER, response(0, [Arg("StringArray", ["X"])]))]
        return dict(segments=segments, options=options, ports=(41240, 6000), expected=[
            expect_request("ServiceProvider", "GetAllInterfaces", response_in="2",
                           experts={"handshake.missing"}),
            expect_response(0, [Arg("StringArray", ["X"])], request_in="1")])
    return make


def case_not_ours():
    """Streams that only resemble a handshake are left to others."""
    segments = [(CLIENT, header(0, 11) + b"QorRpc/1.\x01\0"), (CLIENT, request("A", "B")),
                (SERVER, response(0))]
    return dict(segments=segments, expected=[])


def case_out_of_turn():
    """A second request before the first answer: marked; pairing stays in order."""
    segments = [(CLIENT, handshake()), (CLIENT, request("A", "One")),
                (CLIENT, request("A", "Two")), (SERVER, response(0, [Arg("Int32", 1)])),
                (SERVER, response(0, [Arg("Int32", 2)])), (SERVER, response(0))]
    return dict(segments=segments, expected=[
        expect_handshake(),
        expect_request("A", "One", response_in="4", experts=set()),
        expect_request("A", "Two", response_in="5", experts={"unpaired"}),
        expect_response(0, [Arg("Int32", 1)], request_in="2", experts=set()),
        expect_response(0, [Arg("Int32", 2)], request_in="3", experts=set()),
        expect_response(0, experts={"unpaired"}),
    ])


def case_too_large():
    """An array announcing 8 GB is marked at once instead of being waited for; the
    next whole request of that side is decoded again."""
    huge = string("A") + string("B") + int32(1) + values(WIRE_BYTE, [10]) + int32(2 ** 30) \
        + header(WIRE_INT64, 2 ** 30) + b"\0" * 32
    segments = [(CLIENT, handshake()), (CLIENT, huge), (CLIENT, request("A", "C"))]
    return dict(segments=segments, expected=[
        expect_handshake(), dict(message="Request", experts={"too_large"}),
        expect_request("A", "C", experts={"resync"})])


def case_truncated():
    """A capture cut short by its snapshot length: marked, never waited for."""
    segments = [(CLIENT, handshake()), (CLIENT, request("Kinds", "All", KINDS))]
    return dict(segments=segments, snaplen=120, expected=[
        dict(message="Handshake"), dict(experts={"truncated"}, undecoded=True)])


def case_wire_cases():
    """Every case of protocol/wire_cases.json as it stands: the handshake, each
    request with the response that answers it, each other response after a
    request of its own, and each argument inside a request."""
    answers = {"request.has_interface": "response.has_interface_yes",
               "request.has_interface_without_argument": "response.argument_index_0",
               "request.get_all_interfaces": "response.all_interfaces"}
    filler = WIRE_CASES["request.get_all_interfaces"]
    pairs = [(WIRE_CASES[q], WIRE_CASES[a]) for q, a in answers.items()]
    pairs += [(filler, case) for name, case in WIRE_CASES.items()
              if case["form"] == "response" and name not in answers.values()]
    segments = [(CLIENT, wire_case("handshake.default"))]
    expected = [expect_handshake(WIRE_CASES["handshake.default"]["key"])]
    for asked, answer in pairs:
        segments += [(CLIENT, bytes.fromhex(asked["hex"])), (SERVER, bytes.fromhex(answer["hex"]))]
        expected += [expect_request(asked["interface"], asked["method"], [Arg(*a) for a in asked["args"]]),
                     expect_response(answer["status"], [Arg(*a) for a in answer["args"]])]
    for case in WIRE_CASES.values():
        if case["form"] != "argument":
            continue
        # The suite's own encoder and the case agree, then the dissector reads it.
        arg = Arg(*case["arg"])
        assert arg.encode() == bytes.fromhex(case["hex"]), case["name"]
        segments += [(CLIENT, string("Cases") + string(case["name"]) + int32(1) + arg.encode()),
                     (SERVER, response(0))]
        expected += [expect_request("Cases", case["name"], [arg]), expect_response(0)]
    return dict(segments=segments, expected=expected)


CASES = {
    "wire_cases": case_wire_cases,
    "exchanges": case_exchanges,
    "every_kind": case_every_kind,
    "split": case_split,
    "other_key": case_other_key,
    "configured_key": case_configured_key,
    "malformed": case_malformed,
    "port_preference": case_mid_connection(["-o", "qorrpc.port:6000"]),
    "decode_as": case_mid_connection(["-d", "tcp.port==6000,qorrpc"]),
    "no_port_no_handshake": lambda: dict(case_mid_connection([])(), expected=[]),
    "not_ours": case_not_ours,
    "out_of_turn": case_out_of_turn,
    "too_large": case_too_large,
    "truncated": case_truncated,
}


# ---------------------------------------------------------------------------
# Real traffic: qorrpc-call to qorrpc-host through a recording relay.

class RecordingRelay:
    """Accepts one connection at a time on 127.0.0.1 and forwards it to the
    server, recording each received chunk as one segment."""

    def __init__(self, server_port):
        self.server_port = server_port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(10)
        self.port = self.listener.getsockname()[1]

    def record_one(self, deadline_seconds=20):
        client, _ = self.listener.accept()
        server = socket.create_connection(("127.0.0.1", self.server_port), timeout=10)
        segments = []
        selector = selectors.DefaultSelector()
        selector.register(client, selectors.EVENT_READ, (CLIENT, server))
        selector.register(server, selectors.EVENT_READ, (SERVER, client))
        open_sides = 2
        deadline = time.monotonic() + deadline_seconds
        while open_sides and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=0.5):
                side, peer = key.data
                data = key.fileobj.recv(60000)
                if not data:
                    selector.unregister(key.fileobj)
                    open_sides -= 1
                    try:
                        peer.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    continue
                segments.append((side, data))
                peer.sendall(data)
        client.close()
        server.close()
        return segments


LIVE_CALLS = [
    (["ServiceProvider", "GetAllInterfaces"], []),
    (["ServiceProvider", "HasInterface", "String:SyncManager"], [("String", "SyncManager")]),
    (["ServiceProvider", "HasInterface"], []),
    (["ServiceRegistry", "RegisterParticipant"], []),
    (["ServiceRegistry", "RegisterServiceProvider", "String:x", "String:127.0.0.1", "Int32:7001"],
     [("String", "x"), ("String", "127.0.0.1"), ("Int32", 7001)]),
    (["SyncManager", "YieldToken", "Int32Array:[1,2,3,4,5,6,7,8,9]", "ByteArray:[]",
      'StringArray:["a","b c"]', "Int64:-5", "Int16:300", "Byte:200"],
     [("Int32Array", list(range(1, 10))), ("ByteArray", []), ("StringArray", ["a", "b c"]),
      ("Int64", -5), ("Int16", 300), ("Byte", 200)]),
    (["Nope", "X"], []),
]


def run_live(tools, folder, verbose):
    host = subprocess.Popen([os.path.join(tools, "qorrpc-host"), "--port", "0",
                             "--part-port", "6001"], stdout=subprocess.PIPE, text=True)
    try:
        line = host.stdout.readline()
        if not line.startswith("listening on "):
            raise RuntimeError("qorrpc-host said: %r" % line)
        relay = RecordingRelay(int(line.rsplit(":", 1)[1]))
        results = []
        for number, (words, sent) in enumerate(LIVE_CALLS):
            name = "live_%d_%s_%s" % (number + 1, words[0], words[1])
            call = subprocess.Popen([os.path.join(tools, "qorrpc-call"), "--json", "127.0.0.1",
                                     str(relay.port), *words], stdout=subprocess.PIPE, text=True)
            segments = relay.record_one()
            answer = json.loads(call.communicate(timeout=20)[0])
            expected_args = [Arg(kind, value) for kind, value in sent]
            got_args = [Arg(a["type"], a["value"]) for a in answer.get("args", [])]
            # The request is in the segment holding its end; the response names it.
            expected = [expect_handshake(),
                        expect_request(words[0], words[1], expected_args, exchange="1"),
                        expect_response(answer["status"], got_args, exchange="1")]
            path = os.path.join(folder, name + ".pcap")
            write_capture(segments, (42000 + number, 53000 + number), path)
            got = messages(decode(path))
            if verbose:
                for m in got:
                    print("  ", m)
            results.append((name, compare(name, expected, got)))
        return results
    finally:
        host.terminate()
        host.wait(timeout=10)


def compare(name, expected, got):
    problems = []
    if len(expected) != len(got):
        problems.append("%d messages decoded, %d expected" % (len(got), len(expected)))
    for i, (want, have) in enumerate(zip(expected, got)):
        for key, value in want.items():
            if have.get(key) != value:
                problems.append("message %d, %s: got %r, expected %r" % (i + 1, key,
                                                                        have.get(key), value))
    for p in problems:
        print("  %s: %s" % (name, p))
    return not problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keep", help="folder for the captures (kept)")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--tools", help="folder holding qorrpc-host and qorrpc-call")
    parser.add_argument("cases", nargs="*")
    options = parser.parse_args()
    folder = options.keep or tempfile.mkdtemp(prefix="qorrpc-dissector-")
    os.makedirs(folder, exist_ok=True)
    passed = failed = 0
    for index, (name, make) in enumerate(CASES.items()):
        if options.cases and name not in options.cases:
            continue
        case = make()
        path = os.path.join(folder, name + ".pcap")
        ports = case.get("ports", (41300 + index, 52900 + index))
        try:
            write_capture(case["segments"], ports, path, case.get("snaplen"))
            got = messages(decode(path, case.get("options", ())))
            if options.verbose:
                for m in got:
                    print("  ", m)
            ok = compare(name, case["expected"], got)
            # One pass (as tshark reads by default) decodes the same messages; only
            # the forward links to responses are missing then.
            once = messages(decode(path, case.get("options", ()), passes=()))
            for m in got:
                m.pop("response_in", None)
            ok = compare(name + " (one pass)", [dict(m, frame=m["frame"]) for m in got], once) and ok
        except (RuntimeError, subprocess.SubprocessError, ET.ParseError) as error:
            print("  %s: %s" % (name, error))
            ok = False
        print("%s %s" % ("PASS" if ok else "FAIL", name))
        passed += ok
        failed += not ok
    if options.tools and not options.cases:
        try:
            live = run_live(options.tools, folder, options.verbose)
        except (RuntimeError, OSError, subprocess.SubprocessError, ValueError) as error:
            print("  live: %s" % error)
            live = [("live", False)]
        for name, ok in live:
            print("%s %s" % ("PASS" if ok else "FAIL", name))
            passed += ok
            failed += not ok
    if not options.keep:
        for entry in os.listdir(folder):
            os.remove(os.path.join(folder, entry))
        os.rmdir(folder)
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
