"""Run inside a private mount and network namespace (unshare -m -n): serves the
host command given beside a name service that never answers, takes connections
from addresses without a name, and prints what it saw as one JSON line:
{"answered": [...], "queries": N, "probe_queries": N}. Exit 77: the namespace
could not be set up here."""

import json
import os
import socket
import subprocess
import sys
import tempfile
import threading

from peers import Child, raw_connection, read_response, wire

ASK = wire.request_bytes("ServiceProvider", "HasInterface", ["ServiceProvider"])


class SilentNameService:
    """Takes every query on 127.0.0.1:53, UDP and TCP, answers none, counts them."""

    def __init__(self):
        self.queries = 0
        self.lock = threading.Lock()
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 53))
        self.tcp = socket.socket()
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind(("127.0.0.1", 53))
        self.tcp.listen(16)
        self.held = []
        for serve in (self._udp, self._tcp):
            threading.Thread(target=serve, daemon=True).start()

    def _count(self):
        with self.lock:
            self.queries += 1

    def _udp(self):
        while True:
            self.udp.recvfrom(4096)
            self._count()

    def _tcp(self):
        while True:
            sock, _ = self.tcp.accept()
            self.held.append(sock)
            self._count()

    def count(self):
        with self.lock:
            return self.queries


def private_setup():
    """lo up, and resolv.conf, nsswitch.conf and hosts of our own bound over the system's."""
    folder = tempfile.mkdtemp()
    for name, text in (
        ("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"),
        ("nsswitch.conf", "hosts: files dns\n"),
        ("hosts", "127.0.0.1 localhost\n"),
    ):
        path = os.path.join(folder, name)
        with open(path, "w") as own:
            own.write(text)
        subprocess.run(["mount", "--bind", path, "/etc/" + name], check=True, capture_output=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, capture_output=True)


def from_address(address, port):
    sock = socket.socket()
    sock.settimeout(10)
    sock.bind((address, 0))
    sock.connect(("127.0.0.1", port))
    return sock


def main():
    try:
        private_setup()
        names = SilentNameService()
    except (OSError, subprocess.CalledProcessError) as failure:
        print("cannot set up the namespace: %s" % failure, file=sys.stderr)
        return 77
    host = Child(sys.argv[1:])
    answered = []
    try:
        before = names.count()  # the host may look up its own name once, at start
        unnamed = [from_address("127.0.0.%d" % n, host.port) for n in (2, 3, 4)]
        good = raw_connection(host.port)
        for sock in unnamed + [good]:
            if sock is not good:
                sock.sendall(wire.key_bytes(wire.DEFAULT_KEY.encode()))
            sock.sendall(ASK)
            answered.append(read_response(sock) == (0, [1]))
        queries = names.count() - before
        for sock in unnamed + [good]:
            sock.close()
    finally:
        host.stop()
    # The fixture sees a lookup when one is made.
    seen = names.count()
    try:
        socket.getnameinfo(("127.0.0.2", 0), 0)
    except OSError:
        pass
    print(json.dumps({"answered": answered, "queries": queries, "probe_queries": names.count() - seen}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
