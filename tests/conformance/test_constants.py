"""Every copy of the protocol's constants against protocol/constants.json: the
C++ tables, the C interface's kind enum, the Python package, the dissector and
the guide's tables. A copy that drifts fails here, naming what differs."""

import os
import re
import sys
import unittest

from conformance import CONSTANTS, LIMITS, PYTHON_ROOT, ROOT

if PYTHON_ROOT not in sys.path:
    sys.path.insert(0, PYTHON_ROOT)

from qorrpc import errors, kinds, server, tools, wire  # noqa: E402


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as source:
        return source.read()


def pairs(table, key="name"):
    return {entry["code"]: entry[key] for entry in table}


KINDS = pairs(CONSTANTS["arg_kinds"])
STATUSES = pairs(CONSTANTS["response_statuses"])
WIRE_TYPES = pairs(CONSTANTS["wire_types"])
TEXTS = pairs(CONSTANTS["transport_statuses"], "text")
HANDSHAKE = CONSTANTS["handshake"]


def upper_snake(name):
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "_", name).upper()


def cpp_constant(source, name):
    found = re.search(r"\b%s\b[^=;]*=\s*([^;]+);" % re.escape(name), source)
    if found is None:
        raise AssertionError("no constant %s" % name)
    value = found.group(1).strip()
    return value.strip('"') if value.startswith('"') else int(value)


def markdown_rows(text, heading):
    """The rows (lists of cells) of the first table whose header row starts
    with the cells `heading`."""
    rows, inside = [], False
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")] if line.lstrip().startswith("|") else None
        if cells is None:
            if inside:
                break
            continue
        if not inside:
            inside = cells[: len(heading)] == heading
            continue
        if not set(cells[0]) <= set("-: "):
            rows.append(cells)
    if not rows:
        raise AssertionError("no table headed %s" % heading)
    return rows


def lua_table(source, name):
    found = re.search(r"local %s = \{(.*?)\n\}" % re.escape(name), source, re.S)
    if found is None:
        raise AssertionError("no Lua table %s" % name)
    return {int(code): value for code, value in re.findall(r'\[(\d+)\]\s*=\s*"([^"]*)"', found.group(1))}


class CopiesOfTheConstants(unittest.TestCase):
    def test_the_cpp_tables(self):
        codes = read("QorRpc/include/qor/rpc/WireCodes.h")
        kinds_map = codes[codes.index("QORRPC_ARG_TYPE_MAP(X)") : codes.index("QORRPC_RESPONSE_STATUS_MAP(X)")]
        statuses_map = codes[codes.index("QORRPC_RESPONSE_STATUS_MAP(X)") : codes.index("namespace")]
        self.assertEqual({int(c): n for n, c in re.findall(r"X\((\w+), (\d+)\)", kinds_map)}, KINDS)
        self.assertEqual({int(c): n for n, c in re.findall(r"X\((\w+), (\d+)\)", statuses_map)}, STATUSES)
        ipc = read("QorRpc/src/ipc/ipc.h")
        self.assertEqual({int(c): t for _, c, t in re.findall(r'X\((\w+), (-?\d+), "([^"]*)"\)', ipc)}, TEXTS)
        wire_enum = {int(c): n for n, c in re.findall(r"\bWIRE_(\w+) = (\d+)", ipc)}
        self.assertEqual(wire_enum, {c: n.upper() for c, n in WIRE_TYPES.items()})
        core = read("QorRpc/src/core/rpc.h")
        self.assertEqual(
            {
                "connections": cpp_constant(core, "RPC_MAX_CONNECTIONS"),
                "interfaces": cpp_constant(core, "RPC_MAX_INTERFACES"),
                "name_characters": cpp_constant(core, "RPC_NAME_ROOM") - 1,
                "core_handler_args": cpp_constant(core, "RPC_MAX_ARGS"),
                "key_wait_seconds": cpp_constant(core, "RPC_HANDSHAKE_WAIT_SECONDS"),
                "head_seconds": int(re.search(r"kHeadSeconds\{(\d+)\}", read("QorRpc/src/rpc/served_connections.h")).group(1)),
                "stall_seconds": int(re.search(r"kStallSeconds\{(\d+)\}", read("QorRpc/src/rpc/served_connections.h")).group(1)),
            },
            LIMITS,
        )
        self.assertEqual(
            (cpp_constant(core, "RPC_HANDSHAKE_KEY_LENGTH"), cpp_constant(core, "RPC_DEFAULT_HANDSHAKE_KEY"), cpp_constant(core, "RPC_HANDSHAKE_KEY_SETTING")),
            (HANDSHAKE["key_length"], HANDSHAKE["default_key"], HANDSHAKE["key_setting"]),
        )
        keys = read("QorRpc/Wrapper/include/qorrpc/SetupKeys.h")
        self.assertEqual(re.findall(r'= "(/direct-setup[^"]*)"', keys), [CONSTANTS["setup_directory"]] + CONSTANTS["setup_keys"])

    def test_the_c_interface_kind_enum(self):
        header = read("QorRpc/Wrapper/include/qorrpc/qorrpc.h")
        found = {int(c): n for n, c in re.findall(r"\bQORRPC_KIND_(\w+) = (\d+)", header)}
        count = found.pop(len(KINDS), None)
        self.assertEqual(found, {c: upper_snake(n) for c, n in KINDS.items()})
        self.assertEqual(count, "COUNT")

    def test_the_python_package(self):
        self.assertEqual({k.value: k.name for k in kinds.Kind}, KINDS)
        self.assertEqual(errors.STATUS_TEXTS, TEXTS)
        self.assertEqual(
            (wire.KEY_LENGTH, wire.DEFAULT_KEY, wire.KEY_SETTING, wire.NAME_ROOM - 1),
            (HANDSHAKE["key_length"], HANDSHAKE["default_key"], HANDSHAKE["key_setting"], LIMITS["name_characters"]),
        )
        self.assertEqual(
            (server.MAX_CONNECTIONS, server.MAX_INTERFACES, server.MAX_CORE_ARGS, server.KEY_WAIT, server.HEAD_LIMIT, server.STALL_LIMIT),
            tuple(LIMITS[name] for name in ("connections", "interfaces", "core_handler_args", "key_wait_seconds", "head_seconds", "stall_seconds")),
        )
        # The request exceptions by the status each stands for.
        by_status = {errors.GeneralError: 1, errors.InterfaceNotFound: 2, errors.MethodNotFound: 3,
                     errors.ArgumentError: 4, errors.InterfaceError: 5}
        self.assertEqual({STATUSES[s] for s in by_status.values()}, set(STATUSES.values()) - {"Ok"})
        source = read("python/qorrpc/tools.py")
        self.assertEqual(sorted(set(re.findall(r'"(/direct-setup/[^"]*)"', source))), sorted(CONSTANTS["setup_keys"]))
        self.assertEqual(tools.Database.DIRECTORY, CONSTANTS["setup_directory"])

    def test_the_dissector(self):
        lua = read("tools/wireshark/qorrpc.lua")
        self.assertEqual(lua_table(lua, "wire_names"), WIRE_TYPES)
        self.assertEqual(lua_table(lua, "arg_type_names"), KINDS)
        self.assertEqual(lua_table(lua, "status_names"), STATUSES)
        widths = re.search(r"local wire_widths = \{(.*?)\}", lua).group(1)
        self.assertEqual({int(c): int(w) for c, w in re.findall(r"\[(\d+)\] = (\d+)", widths)},
                         pairs(CONSTANTS["wire_types"], "width"))
        self.assertEqual(re.search(r'local DEFAULT_KEY = "([^"]*)"', lua).group(1), HANDSHAKE["default_key"])
        self.assertEqual(int(re.search(r"local KEY_LENGTH = (\d+)", lua).group(1)), HANDSHAKE["key_length"])
        self.assertEqual(int(re.search(r"local NAME_ROOM = (\d+)", lua).group(1)) - 1, LIMITS["name_characters"])

    def test_the_guide(self):
        guide = read("docs/guide.md")
        rows = markdown_rows(guide, ["Wire type", "Element", "Width"])
        self.assertEqual({int(r[0]): int(r[2]) for r in rows}, pairs(CONSTANTS["wire_types"], "width"))
        self.assertEqual({int(r[0]): r[1] for r in markdown_rows(guide, ["Code", "Kind"])}, KINDS)
        self.assertEqual({int(r[0]): r[1].strip("`") for r in markdown_rows(guide, ["Status", "Name"])}, STATUSES)
        failures = {code: text for code, text in TEXTS.items() if code != 0}
        self.assertEqual({int(r[0]): r[1] for r in markdown_rows(guide, ["Code", "Text"])}, failures)
        interfaces = {}
        for row in markdown_rows(guide, ["Interface", "Method"]):
            for method in re.findall(r'"(\w+)"', row[1]):
                interfaces.setdefault(row[0].strip('"'), []).append(method)
        self.assertEqual(interfaces, CONSTANTS["built_in_interfaces"])
        settings = [r[0].strip("`") for r in markdown_rows(guide, ["Variable", "Read"])]
        self.assertEqual(settings, [CONSTANTS["local_only_setting"], HANDSHAKE["key_setting"]])
        self.assertIn('"%s"' % HANDSHAKE["default_key"], guide)
        self.assertEqual(sorted(set(re.findall(r"`(/direct-setup/[\w-]+)`", guide))), sorted(CONSTANTS["setup_keys"]))
        limits = markdown_rows(guide, ["Limit", "Value"])
        self.assertEqual({r[0].strip("`"): r[1] for r in limits}, {name: str(value) for name, value in LIMITS.items()})

    def test_the_guide_tells_each_servers_own_tuning(self):
        # Not the protocol's, so the servers may differ; the guide must still
        # tell each one's figure as it is.
        guide = " ".join(read("docs/guide.md").split())
        told = re.search(r"the C\+\+ server moves at most (\d+) KiB in .*? the Python server \(`python3 -m qorrpc host`\) (\d+) KiB", guide)
        self.assertIsNotNone(told, "the guide's Limits section no longer tells the per-turn figures")
        cpp = int(re.search(r"kMostBytesPerTurn = std::int64_t\{(\d+)\} << 10", read("QorRpc/src/rpc/served_connections.cpp")).group(1))
        factors = re.search(r"^_TURN_BYTES = ([\d *]+)$", read("python/qorrpc/server.py"), re.M).group(1)
        python = 1
        for factor in factors.split("*"):
            python *= int(factor)
        self.assertEqual((int(told.group(1)), int(told.group(2))), (cpp, python // 1024))


if __name__ == "__main__":
    unittest.main()
