"""What a newcomer's first failures say: why a connect or a listen failed, one
base for the "not found" refusals, and the library's events on its logger."""

import logging
import os
import pickle
import socket
import subprocess
import sys
import unittest
from unittest import mock

from peers import Child, child_env, needs_cpp, qorrpc, wire, HOST_PATH

# A name under "invalid" names no host: it is refused without asking any name
# service, so no query leaves this machine.
NO_SUCH_HOST = "no-such-host.invalid"


def local_server(port=0):
    """A server listening on 127.0.0.1 only."""
    with mock.patch.dict(os.environ, {"QORLUX_RPC_LOCALACCESSONLY": "1"}):
        return qorrpc.Server(port)


def held_port(listening):
    """A socket holding a port of 127.0.0.1: bound only, a connect to it is
    refused; listening with a full queue, a connect to it waits."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    if listening:
        sock.listen(0)
    return sock


class Reasons(unittest.TestCase):
    def failure(self, make):
        with self.assertRaises(qorrpc.CommunicationError) as caught:
            make()
        return caught.exception

    def test_a_failed_connect_or_listen_says_why_beside_its_status(self):
        bound = held_port(listening=False)
        listening = held_port(listening=True)
        self.addCleanup(bound.close)
        self.addCleanup(listening.close)
        # The queue of one is taken: the next connect's handshake is not answered.
        filler = socket.create_connection(listening.getsockname(), timeout=5)
        self.addCleanup(filler.close)
        refused_port, full_port = bound.getsockname()[1], listening.getsockname()[1]
        # (what fails, the error's class, code and reason)
        cases = [
            (lambda: qorrpc.Client("127.0.0.1", refused_port),
             qorrpc.ConnectionFailed, -6, "127.0.0.1:%d: connection refused" % refused_port),
            (lambda: qorrpc.Client(NO_SUCH_HOST, 5000),
             qorrpc.ConnectionFailed, -6, NO_SUCH_HOST + ": no such host"),
            (lambda: qorrpc.Client("127.0.0.1", full_port, timeout=0.5),
             qorrpc.TimedOut, -10, "127.0.0.1:%d: timed out" % full_port),
            (lambda: local_server(full_port),
             qorrpc.ConnectionFailed, -6, "port %d: address already in use" % full_port),
        ]
        for make, kind, code, reason in cases:
            with self.subTest(reason):
                error = self.failure(make)
                self.assertIsInstance(error, kind)
                self.assertEqual((error.code, error.reason), (code, reason))
                text = "Low-level communication error %d: %s" % (code, qorrpc.status_text(code))
                self.assertEqual(str(error), "%s (%s)" % (text, reason))

    def test_a_failure_with_no_reason_keeps_its_text_and_the_reason_travels(self):
        plain = qorrpc.CommunicationError(-15)
        self.assertEqual((str(plain), plain.reason), ("Low-level communication error -15: Connection was closed", ""))
        sent = qorrpc.CommunicationError(-6, reason="127.0.0.1:1: connection refused")
        error = pickle.loads(pickle.dumps(sent))
        self.assertEqual((type(error), str(error), error.reason), (qorrpc.ConnectionFailed, str(sent), sent.reason))


@needs_cpp
class NotFoundBase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Child([HOST_PATH])

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def test_one_except_catches_an_unknown_interface_and_an_unknown_method(self):
        cases = [
            ("Sequence", "Squares", qorrpc.InterfaceNotFound, 2),
            ("ServiceProvider", "Squares", qorrpc.MethodNotFound, 3),
        ]
        with qorrpc.Client("127.0.0.1", self.host.port) as client:
            for interface, method, kind, status in cases:
                with self.subTest(interface=interface):
                    with self.assertRaises(qorrpc.NotFound) as caught:
                        client.call(interface, method, qorrpc.Int32Array([3, -4]))
                    self.assertIs(type(caught.exception), kind)
                    self.assertIsInstance(caught.exception, qorrpc.RequestError)
                    self.assertEqual(caught.exception.status, status)
            # A refusal keeps the connection: the next call is answered on it.
            self.assertEqual(client.call("ServiceProvider", "HasInterface", "Sequence"), [0])


class Boom:
    def Fail(self):
        raise ValueError("disk full")


class Logging(unittest.TestCase):
    def test_the_servers_refusals_and_failures_go_to_the_qorrpc_logger(self):
        server = local_server()
        self.addCleanup(server.close)
        server.register("Boom", Boom())
        wrong = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        self.addCleanup(wrong.close)
        wrong.sendall(wire.key_bytes(b"QorRpc/1.1"))
        with self.assertLogs("qorrpc", logging.DEBUG) as logged:
            with self.assertRaises(qorrpc.TimedOut):
                server.serve_one(0.5)  # the wrong key is refused, nothing answered
            right = socket.create_connection(("127.0.0.1", server.port), timeout=10)
            self.addCleanup(right.close)
            right.sendall(wire.key_bytes(wire.DEFAULT_KEY.encode()) + wire.request_bytes("Boom", "Fail"))
            server.serve_one(5)  # the key
            server.serve_one(5)  # the call, answered status 1
        lines = [(record.levelname, record.getMessage()) for record in logged.records]
        self.assertIn(("INFO", "connection 1 refused: its bytes are not the handshake key"), lines)
        self.assertIn(("INFO", "Boom.Fail raised ValueError: disk full"), lines)
        failed = [record for record in logged.records if record.getMessage().startswith("Boom.Fail")]
        self.assertIsNotNone(failed[0].exc_info)  # with the servant's traceback

    def test_a_failed_connect_is_logged_at_debug(self):
        bound = held_port(listening=False)
        self.addCleanup(bound.close)
        port = bound.getsockname()[1]
        with self.assertLogs("qorrpc", logging.DEBUG) as logged:
            with self.assertRaises(qorrpc.ConnectionFailed):
                qorrpc.Client("127.0.0.1", port)
        self.assertEqual(
            [(r.levelname, r.getMessage()) for r in logged.records],
            [("DEBUG", "connect attempt 1 of 1 failed: 127.0.0.1:%d: connection refused" % port)],
        )

    def test_nothing_is_printed_unless_the_program_configures_logging(self):
        # A warning of the library's own and a failed connect, in a program
        # that configures nothing.
        program = (
            "import logging, qorrpc\n"
            "logging.getLogger('qorrpc').warning('a warning of the library')\n"
            "try:\n"
            "    qorrpc.Client(%r, 5000)\n"
            "except qorrpc.CommunicationError as error:\n"
            "    print(error.reason)\n" % NO_SUCH_HOST
        )
        done = subprocess.run([sys.executable, "-c", program], capture_output=True, env=child_env(), timeout=60)
        self.assertEqual((done.stdout.decode(), done.stderr.decode()), (NO_SUCH_HOST + ": no such host\n", ""))


if __name__ == "__main__":
    unittest.main()
