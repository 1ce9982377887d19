"""Every fenced code block of the READMEs and the guide, built or run in the form
printed. The line before each block says what it is:

  <!-- snippet: program -->              a whole program: built as it is, and run
  <!-- snippet: main -->                 the body of main(), after the fixed prologue
  <!-- snippet: scope -->                declarations, built with the block after it,
                                         which says "main, after the block before"
  <!-- snippet: given T a; U b -->       statements that use names the text gave
                                         before: built as a function of them, not run
  <!-- snippet: as in FILE -->           the block's lines stand in FILE, which a suite
                                         builds (", NAME there OTHER": under another name)
  <!-- snippet: not run: REASON -->      shown only, for the reason told

and, after a comma, how it runs: "port" (C and C++: `port` is the port of a
running qorrpc-host), "port 5000" (Python and sh: the number 5000 stands for
it), "of TARGET" (the host is that program instead), "serves" (the block is a
server: it is called on the port it listens on, then stopped), "stops at
FatalError" (a server that ends when told a fatal error). A fragment's
#include lines go at the top of its file, as a reader puts them."""

import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DOCUMENTS = ["README.md", "python/README.md", "docs/guide.md"]
sys.path.insert(0, os.path.join(ROOT, "python"))

import qorrpc  # noqa: E402

CXX_PROLOGUE = """#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <numeric>
#include <string>
#include <vector>

#include <qorrpc/wrap.h>
"""
C_PROLOGUE = """#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qorrpc/qorrpc.h>
"""
# What a server block's own interfaces answer: interface -> (method, arguments, results).
CALLS = {
    "Sequence": ("Range", [qorrpc.Int32(3)], [[0, 1, 2]]),
    "Greeter": ("Greet", ["Ada"], ["Ada"]),
}
WAIT = 20.0


class Block:
    def __init__(self, document, line, language, text, marker):
        self.document, self.line, self.language, self.text = document, line, language, text
        words = [w.strip() for w in marker.split(",")] if marker is not None else []
        self.kind = words[0] if words else None
        self.options = words[1:]

    def __str__(self):
        return "%s:%d (%s)" % (self.document, self.line, self.language)

    def option(self, name):
        for option in self.options:
            if option == name or option.startswith((name + " ", name + ":")):
                return option[len(name) :].strip(" :") or True
        return None


def blocks_of(document):
    lines = open(os.path.join(ROOT, document), encoding="utf-8").read().split("\n")
    found, at = [], 0
    while at < len(lines):
        fence = re.match(r"^(\s*)```(\w*)\s*$", lines[at])
        if not fence:
            at += 1
            continue
        indent, language = fence.groups()
        end = at + 1
        while not re.match(r"^\s*```\s*$", lines[end]):
            end += 1
        text = "\n".join(l[len(indent) :] for l in lines[at + 1 : end]) + "\n"
        before = lines[at - 1].strip() if at else ""
        marker = re.match(r"^<!-- snippet: (.*) -->$", before)
        found.append(Block(document, at + 1, language, text, marker.group(1) if marker else None))
        at = end + 1
    return found


def split_includes(text):
    includes = [l for l in text.split("\n") if l.startswith("#include")]
    rest = "\n".join(l for l in text.split("\n") if not l.startswith("#include"))
    return "\n".join(includes) + "\n", rest


def source_of(block, before):
    """The file a C or C++ block is built as."""
    if block.kind == "program":
        return block.text
    prologue = CXX_PROLOGUE if block.language == "cpp" else C_PROLOGUE
    includes, body = split_includes(block.text)
    scope = ""
    if block.option("after the block before"):
        scope_includes, scope = split_includes(before.text)
        includes += scope_includes
    if block.kind.startswith("given "):
        function = "void shown(%s) {\n%s\n}\nint main(void) { return 0; }\n" % (
            ", ".join(p.strip() for p in block.kind[len("given ") :].split(";")), body)
        return prologue + includes + scope + function
    port = ""
    if block.option("port"):
        port = "  const int port = atoi(argv[1]);\n" if block.language == "c" else "  const int port = std::atoi(argv[1]);\n"
    return prologue + includes + scope + (
        "int main(int argc, char** argv) {\n  (void)argc;\n  (void)argv;\n%s%s\n  return 0;\n}\n" % (port, body))


def listening_port(pid, within=WAIT):
    """The TCP port the process listens on, from /proc."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        inodes = set()
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[len("socket:[") : -1])
        for table in ("tcp", "tcp6"):
            with open("/proc/%d/net/%s" % (pid, table)) as rows:
                for row in list(rows)[1:]:
                    fields = row.split()
                    if fields[3] == "0A" and fields[9] in inodes:
                        return int(fields[1].rsplit(":", 1)[1], 16)
        time.sleep(0.05)
    raise AssertionError("the server never listened")


class Started:
    """A program started by the check, stopped by its PID."""

    def __init__(self, command, **kwargs):
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, **kwargs)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            out, _ = self.process.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, _ = self.process.communicate()
        return out.decode(errors="replace")


class Snippets(unittest.TestCase):
    settings = None

    @classmethod
    def setUpClass(cls):
        cls.blocks = [block for document in DOCUMENTS for block in blocks_of(document)]
        for block in cls.blocks:
            block.kind = block.kind or ""  # told by test_every_block_says_what_it_is
        cls.work = tempfile.TemporaryDirectory(prefix="qorrpc-snippets-")

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def host_command(self, block):
        target = block.option("of")
        if target and target is not True:
            return [os.path.join(self.settings.bin_dir, target)]
        return [self.settings.host, "--port", "0"]

    def check_server(self, started, block):
        port = listening_port(started.process.pid)
        with qorrpc.Client("127.0.0.1", port, attempts=3, timeout=WAIT) as client:
            interfaces = client.call("ServiceProvider", "GetAllInterfaces")[0]
            for interface in interfaces:
                if interface in CALLS:
                    method, args, results = CALLS[interface]
                    got = client.call(interface, method, *args)
                    self.assertEqual([r if isinstance(r, (str, int)) else list(r) for r in got], results)
            if "SyncManager" in interfaces:
                client.call("SyncManager", "FatalError", "checked")
        if block.option("stops at FatalError"):
            self.assertEqual(started.process.wait(timeout=WAIT), 0)
        return started.stop()

    def run_against_host(self, block, command, **kwargs):
        host = Started(self.host_command(block))
        try:
            port = listening_port(host.process.pid)
            done = subprocess.run(command(port), capture_output=True, timeout=WAIT * 2, **kwargs)
        finally:
            host.stop()
        return done

    def test_every_block_says_what_it_is(self):
        kinds = ("program", "main", "scope", "given ", "as in ", "not run: ")
        unmarked = [str(b) for b in self.blocks if not b.kind.startswith(kinds)]
        self.assertEqual(unmarked, [], "blocks without a <!-- snippet: ... --> line before them")

    def test_blocks_that_stand_in_a_built_file(self):
        for block in self.blocks:
            if block.kind.startswith("as in "):
                with self.subTest(str(block)):
                    built = open(os.path.join(ROOT, block.kind[len("as in ") :]), encoding="utf-8").read()
                    text = block.text
                    for option in block.options:  # "NAME there OTHER": the file's own name for it
                        name, _, other = option.partition(" there ")
                        text = text.replace(name, other)
                    for line in text.strip().split("\n"):
                        self.assertIn(line.split("#")[0].strip(), built)

    def test_c_and_cxx_blocks_build_and_run(self):
        units, before = [], None
        for block in self.blocks:
            if block.language in ("c", "cpp") and block.kind in ("program", "main") or (
                    block.language in ("c", "cpp") and block.kind.startswith("given ")):
                units.append((block, source_of(block, before)))
            before = block
        settings = self.settings

        def build(numbered):
            number, (block, source) = numbered
            c = block.language == "c"
            path = os.path.join(self.work.name, "snippet_%d.%s" % (number, "c" if c else "cpp"))
            with open(path, "w", encoding="utf-8") as file:
                file.write(source)
            compiler = [settings.cc, "-std=c11"] if c else [settings.cxx, "-std=c++20"]
            command = compiler + settings.flags.split() + ["-I" + i for i in settings.includes.split(";")] + [
                path, "-o", path + ".bin"] + settings.libraries.split(";") + [
                "-Wl,-rpath," + os.path.dirname(l) for l in settings.libraries.split(";")]
            done = subprocess.run(command, capture_output=True, text=True)
            return block, path + ".bin", done

        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            built = list(pool.map(build, enumerate(units)))
        for block, binary, done in built:
            with self.subTest(str(block)):
                self.assertEqual(done.returncode, 0, "%s\n%s" % (done.stderr, block.text))
                if block.kind.startswith("given ") or block.option("not run"):
                    continue
                if block.option("serves"):
                    self.check_server(Started([binary]), block)
                elif block.option("port"):
                    done = self.run_against_host(block, lambda port: [binary, str(port)])
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                else:
                    done = subprocess.run([binary], capture_output=True, timeout=WAIT * 2)
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_python_blocks_run(self):
        env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
        for block in self.blocks:
            if block.language != "python" or block.kind != "program":
                continue
            with self.subTest(str(block)):
                placeholder = block.option("port")
                host = Started(self.host_command(block)) if placeholder else None
                try:
                    text = block.text
                    if placeholder:
                        text = text.replace(placeholder, str(listening_port(host.process.pid)))
                    started = Started([sys.executable, "-c", text], env=env)
                    if block.option("serves"):
                        out = self.check_server(started, block)
                    else:
                        self.assertEqual(started.process.wait(timeout=WAIT * 2), 0)
                        out = started.stop()
                    self.assertNotIn("Traceback", out)
                finally:
                    if host:
                        host.stop()

    def test_sh_blocks_run(self):
        env = dict(os.environ, PATH=os.path.dirname(self.settings.host) + os.pathsep + os.environ["PATH"])
        for block in self.blocks:
            if block.language != "sh" or block.kind != "program":
                continue
            with self.subTest(str(block)):
                placeholder = block.option("port")
                lines = block.text.strip().split("\n")
                for at, line in enumerate(lines):
                    if line.startswith("#"):
                        continue
                    expected = lines[at + 1][2:] + "\n" if at + 1 < len(lines) and lines[at + 1].startswith("# ") else None
                    done = self.run_against_host(
                        block, lambda port: ["bash", "-c", line.replace(placeholder, str(port))], env=env, cwd=ROOT)
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                    if expected is not None:
                        self.assertEqual(done.stdout.decode(), expected)


def main():
    parser = argparse.ArgumentParser()
    for name in ("cxx", "cc", "flags", "includes", "libraries", "host", "bin-dir"):
        parser.add_argument("--" + name, default="")
    settings, rest = parser.parse_known_args()
    Snippets.settings = settings
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
