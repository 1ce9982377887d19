#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are the protocol's own examples: the wire values of every kind, the
"HasInterface" request and its answers, and one call per argument kind.
Run it again after changing a seed; the files are kept in the repository.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def value(tag, count, elements=b""):
    return bytes([tag]) + struct.pack(">i", count) + elements


def string(text):
    raw = text.encode() + b"\0"
    return value(0, len(raw), raw)


def int32(v):
    return value(3, 1, struct.pack(">i", v))


def byte(v):
    return value(1, 1, bytes([v]))


# One argument of each kind: its code as a Byte value, then its value.
ARGUMENTS = {
    "byte": byte(0) + value(1, 1, b"\x06"),
    "int16": byte(1) + value(2, 1, struct.pack(">h", -2)),
    "int32": byte(2) + int32(7),
    "int64": byte(3) + value(4, 1, struct.pack(">q", 258)),
    "float": byte(4) + value(5, 1, struct.pack(">f", 1.5)),
    "double": byte(5) + value(6, 1, struct.pack(">d", 1.0)),
    "string": byte(6) + string("abc"),
    "byte_array": byte(7) + int32(3) + value(1, 3, b"\x01\x02\x03"),
    "int16_array": byte(8) + int32(2) + value(2, 2, struct.pack(">hh", 1, -2)),
    "int32_array": byte(9) + int32(2) + value(3, 2, struct.pack(">ii", 7, -7)),
    "int64_array": byte(10) + int32(1) + value(4, 1, struct.pack(">q", 258)),
    "float_array": byte(11) + int32(2) + value(5, 2, struct.pack(">ff", 1.5, -0.25)),
    "double_array": byte(12) + int32(1) + value(6, 1, struct.pack(">d", 1.0)),
    "string_array": byte(13) + int32(2) + string("abc") + string(""),
    "empty_array": byte(9) + int32(0),
}


def request(interface, method, args=()):
    return string(interface) + string(method) + int32(len(args)) + b"".join(args)


def response(status, args=()):
    return int32(status) + int32(len(args)) + b"".join(args)


REQUESTS = {
    "has_interface": request("ServiceProvider", "HasInterface", [ARGUMENTS["string"].replace(
        string("abc"), string("SyncManager"))]),
    "has_interface_no_arg": request("ServiceProvider", "HasInterface"),
    "has_interface_int32": request("ServiceProvider", "HasInterface", [ARGUMENTS["int32"]]),
    "get_all_interfaces": request("ServiceProvider", "GetAllInterfaces"),
    "lower_case_method": request("ServiceProvider", "hasinterface"),
    "unknown_interface": request("Nobody", "Nothing"),
    "echo_all_kinds": request("Echo", "Echo", list(ARGUMENTS.values())),
    "fail": request("Echo", "Fail"),
    "odd": request("Echo", "Odd"),
    "want_int32": request("Echo", "Want", [ARGUMENTS["int32"]]),
    "want_nothing": request("Echo", "Want"),
    "register_provider": request("ServiceRegistry", "RegisterServiceProvider",
                                 [byte(6) + string("localhost"), ARGUMENTS["int32"]]),
    "register_participant": request("ServiceRegistry", "RegisterParticipant",
                                    [byte(6) + string("part")]),
    "fatal_error": request("SyncManager", "FatalError", [byte(6) + string("broken")]),
    "yield_token": request("SyncManager", "YieldToken"),
    "paused": request("SyncManager", "PausedAtSyncPoint"),
}
for kind, arg in ARGUMENTS.items():
    REQUESTS["echo_" + kind] = request("Echo", "Echo", [arg])
REQUESTS["two_requests"] = REQUESTS["has_interface"] + REQUESTS["get_all_interfaces"]
# Requests one after another whose names change, grow, shrink and carry a zero
# inside: each request's names are its own, whatever the last one's were.
REQUESTS["changing_names"] = b"".join([
    REQUESTS["has_interface"],
    request("ServiceProviders", "HasInterface", [byte(6) + string("SyncManager")]),
    request("Service", "Has", [ARGUMENTS["int32"]]),
    request("Service\0Provider", "HasInterface\0x"),
    request("Service", "Has"),
    REQUESTS["has_interface"],
])
REQUESTS["seventeen_args"] = request("ServiceProvider", "HasInterface", [ARGUMENTS["byte"]] * 17)

# Requests that break one check of a value's head or body each: every reader
# must refuse them alike, with the same status.
NAMES = string("Echo") + string("Echo")
MALFORMED = {
    "name_not_a_string": value(3, 1, struct.pack(">i", 5)) + string("Echo"),
    "name_without_zero": value(0, 3, b"abc") + string("Echo"),
    "name_empty": value(0, 0) + string("Echo"),
    "name_negative_count": value(0, -1),
    "name_too_long": string("x" * 300) + string("Echo"),
    "arg_count_as_byte": NAMES + byte(1),
    "arg_count_two_elements": NAMES + value(3, 2, struct.pack(">ii", 1, 1)),
    "arg_code_as_int32": NAMES + int32(1) + int32(2),
    "arg_code_unknown": NAMES + int32(1) + byte(99) + int32(7),
    "scalar_wrong_kind": NAMES + int32(1) + byte(2) + value(4, 1, struct.pack(">q", 7)),
    "scalar_two_elements": NAMES + int32(1) + byte(3) + value(4, 2, struct.pack(">qq", 7, 8)),
    "string_without_zero": NAMES + int32(1) + byte(6) + value(0, 2, b"ab"),
    "string_negative_count": NAMES + int32(1) + byte(6) + value(0, -5),
    "array_count_mismatch": NAMES + int32(1) + byte(9) + int32(2) +
    value(3, 3, struct.pack(">iii", 1, 2, 3)),
    "array_wrong_kind": NAMES + int32(1) + byte(10) + int32(1) + value(3, 1, struct.pack(">i", 1)),
    "array_negative_count": NAMES + int32(2) + byte(9) + int32(-4) + ARGUMENTS["byte"],
    "string_element_without_zero": NAMES + int32(1) + byte(13) + int32(1) + value(0, 2, b"ab"),
    "string_element_not_a_string": NAMES + int32(1) + byte(13) + int32(1) + int32(3),
}
REQUESTS.update(MALFORMED)

# Values longer than a read-ahead and than an arriving array's first step: read
# in several receives and into room that grows, and one whose sender stops short.
LONG_INT32S = 17000
LONG = {
    "long_int32_array": byte(9) + int32(LONG_INT32S) + value(
        3, LONG_INT32S, b"".join(struct.pack(">i", i * 7919) for i in range(LONG_INT32S))),
    "long_string": byte(6) + string("q" * 20000),
    "long_string_array": byte(13) + int32(3) + string("a") + string("w" * 20000) + string("b"),
}
# Many short texts, taken several at a time while they lie whole: runs of them
# end at piece boundaries, at a text with a zero inside and at a refused one.
MANY_TEXTS = [("t%d" % i) * (i % 7) + ("\0x" if i % 41 == 0 else "") for i in range(150)]
LONG["many_string_array"] = byte(13) + int32(len(MANY_TEXTS)) + b"".join(
    string(text) for text in MANY_TEXTS)
for kind, arg in LONG.items():
    REQUESTS["echo_" + kind] = request("Echo", "Echo", [arg])
REQUESTS["long_int32_array_cut_short"] = REQUESTS["echo_long_int32_array"][:30000]
REQUESTS["many_strings_then_one_without_zero"] = request("Echo", "Echo", [
    byte(13) + int32(101) + b"".join(string(t) for t in MANY_TEXTS[:100]) + value(0, 2, b"ab")])

RESPONSES = {
    "long_int32_array": response(0, [LONG["long_int32_array"]]),
    "long_string": response(0, [LONG["long_string"]]),
    "has_interface_yes": response(0, [byte(0) + byte(1)]),
    "argument_error": response(4, [ARGUMENTS["int32"].replace(int32(7), int32(0))]),
    "method_not_found": response(3),
    "interface_not_found": response(2),
    "general_error": response(1, [byte(6) + string("std::runtime_error"),
                                  byte(6) + string("asked to fail")]),
    "general_error_bare": response(1),
    "general_error_one_text": response(1, [byte(6) + string("only the type")]),
    "general_error_int32": response(1, [ARGUMENTS["int32"]]),
    "interface_error": response(5, [ARGUMENTS["int32"]]),
    "interface_error_no_code": response(5),
    "unknown_status": response(77),
    "all_interfaces": response(0, [byte(13) + int32(3) + string("ServiceProvider") +
                                   string("ServiceRegistry") + string("SyncManager")]),
    "all_kinds": response(0, list(ARGUMENTS.values())),
}
for kind, arg in ARGUMENTS.items():
    RESPONSES["ok_" + kind] = response(0, [arg])
# Answers whose single values break one check of their head each, or stop short:
# a value taken where it lies is refused exactly as one read as it comes.
RESPONSES.update({
    "status_as_byte": byte(0) + int32(0),
    "status_two_elements": value(3, 2, struct.pack(">ii", 0, 0)) + int32(0),
    "count_without_element": int32(0) + value(3, 0) + ARGUMENTS["byte"],
    "count_huge": int32(0) + value(3, 0x7FFFFFFF, struct.pack(">i", 1)) + ARGUMENTS["byte"],
    "code_as_int32": int32(0) + int32(1) + int32(0) + byte(1),
    "single_value_wrong_kind": int32(0) + int32(1) + byte(0) + int32(1),
    "single_value_cut_short": int32(0) + int32(1) + byte(3) + value(4, 1, b"\x00\x01"),
})

# One database operation per line: its letter, then the path.
DATABASE = {
    "get_setup_keys": b"G/direct-setup/method\nG/direct-setup/host\ng/direct-setup/port\n",
    "find_part_port": b"f/direct-setup/part-port\nr/direct-setup/part-port\nf/direct-setup/part-port\n",
    "wrong_type": b"g/direct-setup/host\nF/direct-setup/port\n",
    "missing_directory": b"g/nowhere/port\nf/nowhere/port\n",
    "links": b"g/a/to-port\nG/a/to-host\ng/a/chain\ng/a/relative\ng/a/dangling\ng/a/to-missing\n",
    "circle": b"g/a/circle-1\np/a/circle-1\nt/a/circle-2\n",
    "relative_path": b"gdirect-setup/port\nGa/b/c/new\n",
    "new_link": b"l/a/new\t/direct-setup/port\ng/a/new\nl/a/self\t/a/self\ng/a/self\n",
    "make_and_remove": b"m/x/y/z\ng/x/y/z/v\nr/x\nf/x/y/z/v\n",
    "odd_paths": b"g/\ng\ng//direct-setup//port/\ng/direct-setup/../direct-setup/./port\n",
    "clone": b"c/direct-setup/port\nc/a\nc/a/to-port\n",
}


def split_seeds(requests):
    """The requests behind piece sizes: a count, then one byte per piece (size
    less one; the high bit receives into an array's storage where it can)."""
    patterns = [[0x00], [0x02, 0x80, 0x10], [0x7F, 0xFF], [0x04, 0x83, 0x00, 0xC0], [0x1D, 0x0A]]
    seeds = {}
    for name, data in requests.items():
        for i, sizes in enumerate(patterns):
            seeds["%s_%d" % (name, i)] = bytes([len(sizes)] + sizes) + data
    return seeds


def cut_seeds(data, cuts):
    """The request's first `cut` bytes in one piece, the rest in pieces of 128:
    a cut in each of its values, the values before it whole."""
    return {"cut_at_%d" % cut: bytes([2, cut - 1, 0x7F]) + data for cut in cuts}


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


assert len(REQUESTS["has_interface"]) == 71
assert len(RESPONSES["has_interface_yes"]) == 30
assert len(RESPONSES["argument_error"]) == 33
assert len(RESPONSES["method_not_found"]) == 18

write("request_reader_fuzzer", REQUESTS)
write("server_step_fuzzer", REQUESTS)
write("split_request_fuzzer", split_seeds(REQUESTS))
# In the interface name's head and body, the method name's, the argument count,
# the argument code, the text's head and body; then in the second request.
write("split_request_fuzzer", cut_seeds(REQUESTS["has_interface"] * 2,
                                        [3, 10, 23, 30, 42, 50, 56, 65, 74, 95, 130]))
write("response_reader_fuzzer", RESPONSES)
write("client_response_fuzzer", RESPONSES)
write("database_lookup_fuzzer", DATABASE)
