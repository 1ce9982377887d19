"""The four tools as people use them, the C++ and the Python ones through the
same cases: one help text per tool, the version, options anywhere among the
words, "--", usage errors (as JSON too), --json on every outcome, --list,
--data inline and from standard input, and the hosts' start, limits and exit
codes."""

import json
import os
import re
import socket
import subprocess
import sys
import unittest

from conformance import ANSWER_WAIT, Host, case_bytes, child_env, int32, key, read_until_closed, request, string, values
from test_client import HAS, CALL_PATH, FakeServer, answered, every_kind

HOST_PATH = os.environ.get("QORRPC_HOST_PATH")
CALLS = {"cpp": [CALL_PATH], "python": [sys.executable, "-m", "qorrpc", "call"]}
HOSTS = {"cpp": [HOST_PATH], "python": [sys.executable, "-m", "qorrpc", "host"]}
PYTHON_LINE = re.compile(rb"  In Python: [^\n]*\n")
VERSION = re.compile(rb"\d+\.\d+\.\d+\n\Z")

needs_tools = unittest.skipUnless(CALL_PATH and HOST_PATH, "QORRPC_CALL_PATH and QORRPC_HOST_PATH name the C++ tools (ctest sets them)")


def run(command, stdin=None):
    done = subprocess.run(command, input=stdin, capture_output=True, env=child_env(), timeout=60)
    return done.stdout, done.stderr, done.returncode


def run_both(tools, words, stdin=None):
    """(cpp, python) outcomes of the same words."""
    return tuple(run(tools[tool] + words, stdin) for tool in ("cpp", "python"))


def served(words, scripts, stdin=None):
    """Both call tools, each against a fake server of its own, with HOST PORT
    put where "HOST" and "PORT" stand in `words`: ((cpp, received), (python,
    received))."""
    outcomes = []
    for tool in ("cpp", "python"):
        server = FakeServer(scripts)
        try:
            line = [{"HOST": "127.0.0.1", "PORT": str(server.port)}.get(w, w) for w in words]
            outcome = run(CALLS[tool] + line, stdin)
        finally:
            server.stop()
        outcomes.append((outcome, [b"".join(r) for r in server.received]))
    return outcomes


@needs_tools
class HelpAndVersion(unittest.TestCase):
    def test_each_tool_has_one_help_text_in_both_languages(self):
        for tools in (CALLS, HOSTS):
            cpp, python = run_both(tools, ["--help"])
            self.assertEqual((cpp[2], python[2]), (0, 0))
            self.assertEqual(len(PYTHON_LINE.findall(python[0])), 1, python[0])
            self.assertEqual(PYTHON_LINE.sub(b"", python[0]), cpp[0])
            self.assertTrue(cpp[0].startswith(b"usage: qorrpc-"), cpp[0])

    def test_every_tool_tells_the_same_version(self):
        seen = set()
        for tools in (CALLS, HOSTS):
            for out, err, code in run_both(tools, ["--version"]):
                self.assertEqual((err, code), (b"", 0))
                self.assertRegex(out, VERSION)
                seen.add(out.split()[-1])
        out, err, code = run([sys.executable, "-m", "qorrpc", "--version"])
        self.assertEqual((err, code), (b"", 0))
        seen.add(out.split()[-1])
        self.assertEqual(len(seen), 1, seen)

    def test_the_module_has_help_of_its_own(self):
        out, err, code = run([sys.executable, "-m", "qorrpc", "--help"])
        self.assertEqual((err, code), (b"", 0))
        self.assertIn(b"python3 -m qorrpc call", out)
        for words in ([], ["calls"]):
            out, err, code = run([sys.executable, "-m", "qorrpc"] + words)
            self.assertEqual((out, code), (b"", 2))
            self.assertIn(b"usage: python3 -m qorrpc", err)


# Words that are refused before any connection is tried, and the line each
# tool's error starts with.
USAGE_ERRORS = [
    ([], "expected HOST PORT INTERFACE METHOD"),
    (["h", "1", "I"], "expected HOST PORT INTERFACE METHOD"),
    (["h", "0", "I", "M"], "PORT '0': expected an integer from 1 to 65535"),
    (["", "1", "I", "M"], "HOST is empty"),
    (["h", "1", "I", "M", "--bogus"], "unknown option '--bogus'"),
    (["h", "--bogus=2", "1", "I", "M"], "unknown option '--bogus'"),
    (["--js", "h", "1", "I", "M"], "unknown option '--js'"),
    (["-x", "h", "1", "I", "M"], "unknown option '-x'"),
    (["h", "1", "I", "M", "-5"], "unknown option '-5'"),
    (["--json=1", "h", "1", "I", "M"], "option '--json' takes no value"),
    (["h", "1", "I", "M", "--attempts"], "--attempts needs a value"),
    (["--attempts", "-1", "h", "1", "I", "M"], "--attempts needs a value"),
    (["--attempts=-1", "h", "1", "I", "M"], "--attempts '-1': expected an integer from 1 to 1000000"),
    (["--timeout", "0", "h", "1", "I", "M"], "--timeout '0': expected seconds above 0, at most 2147483 (decimals allowed)"),
    (["--answer-limit", "1k", "h", "1", "I", "M"], "--answer-limit '1k': expected an integer from 1 to 9223372036854775807"),
    (["--list", "--data", "{}", "h", "1"], "--list and --data do not go together"),
    (["--list", "h", "1", "I"], "--list takes no words after PORT: 'I'"),
    (["h", "1", "I", "M", "Int32:1", "Byte:256"], "argument 2 'Byte:256': 256 is out of range for Byte (-128 to 255)"),
    (["h", "1", "I", "M", "Int32"], "argument 1 'Int32': expected KIND:VALUE"),
    (["h", "1", "--data", "{"], "--data: expected a member name at offset 1"),
    (["h", "1", "--data", '{"interface":"I","method":"M","args":[{"type":"Int32","value":"1"}]}'],
     "--data: argument 1: Int32 takes a JSON number"),
    (["h", "1", "--data", '{"interface":"I","method":"M","arg":[]}'], '--data: unknown key "arg"'),
    (["h", "1", "--data", '{"interface":"I"}'], '--data: "method" is missing'),
]


@needs_tools
class CallCommandLines(unittest.TestCase):
    def test_usage_errors_say_the_same_in_both_languages(self):
        for words, error in USAGE_ERRORS:
            with self.subTest(words=words):
                cpp, python = run_both(CALLS, words)
                self.assertEqual(python, cpp)
                out, err, code = cpp
                self.assertEqual((out, code), (b"", 2))
                self.assertTrue(err.startswith(("qorrpc-call: %s\nusage: qorrpc-call" % error).encode()), err)
                self.assertTrue(err.endswith(b"\nqorrpc-call --help tells more\n"), err)
                # With --json anywhere among the options, one object on stdout.
                cpp, python = run_both(CALLS, words + ["--json"] if "--data" not in words else ["--json"] + words)
                self.assertEqual(python, cpp)
                self.assertEqual(json.loads(cpp[0]), {"error": error, "exit": 2})
                self.assertEqual((cpp[1], cpp[2]), (b"", 2))

    def test_options_anywhere_among_the_words(self):
        yes = answered(case_bytes("response.has_interface_yes"))
        lines = [
            ["--json", "--attempts", "2", "HOST", "PORT"] + HAS,
            ["HOST", "--json", "PORT", HAS[0], "--attempts=2", HAS[1], HAS[2]],
            ["HOST", "PORT"] + HAS + ["--attempts", "2", "--json"],
            ["--json", "HOST", "PORT", "--"] + HAS,
        ]
        expected = None
        for words in lines:
            with self.subTest(words=words):
                (cpp, cpp_sent), (python, python_sent) = served(words, [yes])
                self.assertEqual(python, cpp)
                self.assertEqual(python_sent, cpp_sent)
                self.assertEqual(cpp[2], 0, cpp)
                expected = expected or cpp
                self.assertEqual(cpp, expected)
        self.assertEqual(json.loads(expected[0])["args"], [{"type": "Byte", "value": 1}])

    def test_after_double_dash_every_word_is_a_word(self):
        yes = answered(case_bytes("response.has_interface_yes"))
        (cpp, cpp_sent), (python, python_sent) = served(["HOST", "PORT", "--", "--json", "-5", "String:--"], [yes])
        self.assertEqual(python, cpp)
        self.assertEqual(cpp[2], 0, cpp)
        self.assertEqual(cpp[0], b"status 0\nByte 1\n")
        self.assertEqual(python_sent, cpp_sent)
        self.assertTrue(cpp_sent[0].endswith(request("--json", "-5", [("String", "--")])), cpp_sent)

    def test_every_outcome_is_one_json_object_with_its_exit_code(self):
        with socket.socket() as unused:
            unused.bind(("127.0.0.1", 0))
            refused = str(unused.getsockname()[1])
            outcomes = {
                "status 0": served(["--json", "HOST", "PORT"] + HAS, [answered(case_bytes("response.has_interface_yes"))]),
                "a request exception": served(["--json", "HOST", "PORT"] + HAS, [answered(case_bytes("response.method_not_found"))]),
                "a bad answer": served(["--json", "HOST", "PORT"] + HAS, [answered(int32(0) + int32(1) + values("Byte", [14]) + int32(0))]),
                "nobody listening": [(run(CALLS[tool] + ["--json", "127.0.0.1", refused] + HAS), []) for tool in ("cpp", "python")],
                "a usage error": [(run(CALLS[tool] + ["--json", "127.0.0.1", "x"] + HAS), []) for tool in ("cpp", "python")],
            }
        keys = {
            "status 0": ["interface", "method", "status", "args", "exit"],
            "a request exception": ["interface", "method", "status", "exception", "error", "args", "exit"],
            "a bad answer": ["interface", "method", "exception", "error", "exit"],
            "nobody listening": ["interface", "method", "exception", "code", "error", "reason", "exit"],
            "a usage error": ["error", "exit"],
        }
        for what, ((cpp, _), (python, _)) in outcomes.items():
            with self.subTest(what):
                self.assertEqual(python, cpp)
                out, err, code = cpp
                self.assertEqual(err, b"")
                answer = json.loads(out)
                self.assertEqual(list(answer), keys[what])
                self.assertEqual(answer["exit"], code)
                if "interface" in answer:
                    self.assertEqual((answer["interface"], answer["method"]), tuple(HAS[:2]))

    def test_list_asks_for_the_interfaces(self):
        interfaces = answered(case_bytes("response.all_interfaces"))
        for words, expected in (
            (["--list", "HOST", "PORT"], b"ServiceProvider\nServiceRegistry\nSyncManager\n"),
            (["HOST", "PORT", "--list", "--json"], None),
        ):
            with self.subTest(words=words):
                (cpp, cpp_sent), (python, python_sent) = served(words, [interfaces])
                self.assertEqual(python, cpp)
                self.assertEqual(cpp_sent, python_sent)
                self.assertTrue(cpp_sent[0].endswith(case_bytes("request.get_all_interfaces")), cpp_sent)
                self.assertEqual(cpp[2], 0)
                if expected:
                    self.assertEqual(cpp[0], expected)
                else:
                    self.assertEqual(json.loads(cpp[0])["args"][0]["value"], ["ServiceProvider", "ServiceRegistry", "SyncManager"])

    def test_an_answer_over_the_answer_limit_is_a_communication_failure(self):
        answer = every_kind()
        for limit, code in ((str(len(answer) // 2), 3), (str(1 << 20), 0)):
            with self.subTest(limit=limit):
                (cpp, _), (python, _) = served(["--json", "--answer-limit", limit, "HOST", "PORT"] + HAS, [answered(answer)])
                self.assertEqual((cpp[2], python[2]), (code, code), (cpp, python))
                if not code:
                    self.assertEqual(python, cpp)
                    continue
                # The same failure; only the C++ library gives no reason for it.
                outcomes = [json.loads(out) for out, _, _ in (cpp, python)]
                for outcome in outcomes:
                    self.assertEqual(outcome["exception"], "CommunicationException")
                self.assertEqual(outcomes[0]["code"], outcomes[1]["code"])

    def test_data_sends_what_json_printed(self):
        # An answer of every kind, printed with --json, is sent back as the
        # arguments of the next call: the same bytes, inline and from stdin.
        answer = every_kind()
        [(printed, _), (python_printed, _)] = served(["--json", "HOST", "PORT"] + HAS, [answered(answer)])
        self.assertEqual(python_printed, printed)
        self.assertEqual(printed[2], 0, printed)
        arguments_bytes = answer[len(int32(0)) :]
        for words, stdin in ((["--data", printed[0].decode(), "HOST", "PORT"], None), (["HOST", "--data", "-", "PORT", "--json"], printed[0])):
            with self.subTest(stdin=stdin is not None):
                (cpp, cpp_sent), (python, python_sent) = served(words, [answered(answer)], stdin)
                self.assertEqual(python, cpp)
                self.assertEqual(cpp[2], 0, cpp)
                self.assertEqual(python_sent, cpp_sent)
                self.assertTrue(cpp_sent[0].endswith(string(HAS[0]) + string(HAS[1]) + arguments_bytes), cpp_sent)
        self.assertEqual(json.loads(cpp[0]), json.loads(printed[0]))


@needs_tools
class HostCommandLines(unittest.TestCase):
    def test_usage_errors_and_the_version(self):
        for words, error in (
            (["--port", "x"], "--port 'x': expected an integer from 0 to 65535"),
            (["--memory-limit", "0"], "--memory-limit '0': expected an integer from 1 to 9223372036854775807"),
            (["--part-port"], "--part-port needs a value"),
            (["--stop"], "unknown option '--stop'"),
            (["--", "--port"], "unexpected word '--port'"),
        ):
            with self.subTest(words=words):
                cpp, python = run_both(HOSTS, words)
                self.assertEqual(python, cpp)
                self.assertEqual(cpp, (b"", ("qorrpc-host: %s\nusage: qorrpc-host [OPTION]...\nqorrpc-host --help tells more\n" % error).encode(), 2))

    def test_a_port_in_use_is_said_and_exits_three(self):
        with socket.socket() as taken:
            taken.bind(("", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            cpp, python = run_both(HOSTS, ["--port", str(port)])
        self.assertEqual(python, cpp)
        self.assertEqual(cpp, (b"", b"qorrpc-host: address already in use: port %d\n" % port, 3))

    def test_a_request_over_the_memory_limit_closes_its_connection_only(self):
        for tool in ("cpp", "python"):
            with self.subTest(tool=tool):
                host = Host(HOSTS[tool] + ["--memory-limit", str(1 << 16)])
                try:
                    sock = socket.create_connection(("127.0.0.1", host.port), timeout=ANSWER_WAIT)
                    with sock:
                        try:
                            sock.sendall(key() + request("SyncManager", "FatalError", [("Int32Array", [0] * (1 << 20))]))
                        except OSError:
                            pass  # closed before all of it went out
                        got = []
                        read_until_closed(sock, got)
                        self.assertEqual(b"".join(got), b"")
                    self.assertEqual(run(CALLS[tool] + ["127.0.0.1", str(host.port)] + HAS), (b"status 0\nByte 1\n", b"", 0))
                finally:
                    _, err, code = host.stop()
                self.assertEqual(code, 0, err)

    def test_a_fresh_host_with_its_limits_answers_the_registry_at_once(self):
        for tool in ("cpp", "python"):
            with self.subTest(tool=tool):
                host = subprocess.Popen(HOSTS[tool] + ["--memory-limit", "1048576", "--idle-limit", "60", "--part-port", "6001"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env())
                try:
                    port = host.stdout.readline().decode().strip().rsplit(":", 1)[-1]
                    register = ["ServiceRegistry", "RegisterServiceProvider", "String:any", "String:h", "Int32:5000"]
                    self.assertEqual(run(CALLS[tool] + ["127.0.0.1", port] + register), (b"status 0\n", b"", 0))
                    self.assertEqual(run(CALLS[tool] + ["127.0.0.1", port, "ServiceRegistry", "RegisterParticipant"]),
                                     (b"status 0\nInt32 6001\n", b"", 0))
                finally:
                    host.terminate()
                    out, err = host.communicate(timeout=20)
                self.assertEqual(host.returncode, 0, err)
                self.assertEqual(out.decode().splitlines(), [
                    '/direct-setup/host = "h"', '/direct-setup/method = "RegisterServiceProvider"', "/direct-setup/port = 5000",
                    '/direct-setup/method = "RegisterParticipant"', "/direct-setup/part-port removed"])


if __name__ == "__main__":
    unittest.main()
