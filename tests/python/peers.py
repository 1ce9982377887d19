"""What the Python suites share: the C++ programs' paths, child processes that
serve and tell their port, and raw sockets on 127.0.0.1."""

import os
import socket
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_ROOT = os.path.join(os.path.dirname(os.path.dirname(HERE)), "python")
if PYTHON_ROOT not in sys.path:
    sys.path.insert(0, PYTHON_ROOT)

import qorrpc  # noqa: E402
from qorrpc import wire  # noqa: E402

HOST_PATH = os.environ.get("QORRPC_HOST_PATH")
CALL_PATH = os.environ.get("QORRPC_CALL_PATH")
ECHO_HOST_PATH = os.environ.get("QORRPC_ECHO_HOST_PATH")

try:
    import numpy
except ImportError:
    numpy = None

needs_cpp = unittest.skipUnless(
    HOST_PATH and CALL_PATH and ECHO_HOST_PATH,
    "QORRPC_HOST_PATH, QORRPC_CALL_PATH and QORRPC_ECHO_HOST_PATH name the C++ programs (ctest sets them)",
)
needs_numpy = unittest.skipUnless(numpy is not None, "numpy is not installed")


def child_env(**extra):
    env = dict(os.environ)
    env["PYTHONPATH"] = PYTHON_ROOT + os.pathsep + env.get("PYTHONPATH", "")
    env.update(extra)
    return env


class Child:
    """A serving child process whose first line ends in its port."""

    def __init__(self, command, env=None, stdin=None):
        self.process = subprocess.Popen(
            command,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            stdin=stdin,
            env=env or child_env(),
        )
        first = self.process.stdout.readline().decode()
        if not first:
            self.stop()
            raise RuntimeError("%s did not start: %s" % (command, self.process.stderr.read()))
        self.first_line = first.rstrip("\n")
        self.port = int(self.first_line.rsplit(":", 1)[-1].split()[-1])

    def stop(self):
        """Ends the child with SIGTERM; (rest of stdout, stderr, exit code)."""
        if self.process.poll() is None:
            self.process.terminate()
        try:
            out, err = self.process.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, err = self.process.communicate()
        return out, err, self.process.returncode


def python_tool(*words):
    return [sys.executable, "-m", "qorrpc"] + list(words)


def run(command, env=None, timeout=60):
    done = subprocess.run(command, capture_output=True, env=env or child_env(), timeout=timeout)
    return done.stdout, done.stderr, done.returncode


def raw_connection(port, key=True):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    if key:
        sock.sendall(wire.key_bytes(wire.DEFAULT_KEY.encode()))
    return sock


def closed_without_a_word(sock, within=5.0):
    """True when the peer closes `sock` having sent nothing."""
    sock.settimeout(within)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def read_response(sock, within=10.0):
    """(status, args) read from a raw socket."""
    sock.settimeout(within)
    feeder = wire.Feeder(wire.read_response())
    while not feeder.done:
        data = sock.recv(65536)
        if not data:
            raise ConnectionError("closed before the response ended")
        feeder.feed(data)
    return feeder.value


def read_responses(sock, count, within=10.0):
    """`count` responses read from a raw socket, which may bring them in one
    piece: the bytes past one response start the next."""
    sock.settimeout(within)
    responses, data = [], b""
    for _ in range(count):
        feeder = wire.Feeder(wire.read_response())
        while True:
            used = feeder.feed(data)
            data = data[used:]
            if feeder.done:
                break
            data = sock.recv(65536)
            if not data:
                raise ConnectionError("closed before the response ended")
        responses.append(feeder.value)
    return responses
