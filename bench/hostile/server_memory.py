#!/usr/bin/env python3
"""What a host's memory and time do when its peers send large or impossible
requests: peak and kept resident size, time until a refused connection is
closed, and the host's CPU time meanwhile.

    bench/hostile/server_memory.py [--rows 1,2,5] [--as-limit MIB] HOST_COMMAND...

HOST_COMMAND starts a host whose first output line ends in "HOST:PORT"
(build/default/tools/qorrpc-host, build/default/tests/conformance/qorrpc-conformance-c-host,
python3 -m qorrpc host). Each row starts a fresh host; nothing but loopback is
used. The rows:

  1  one request with a StringArray of 14 M empty strings (80 MiB on the wire),
     then four such at once: peak and, 10 s after the answers and the closes,
     kept resident size
  2  24 peers each sending a 64 MiB DoubleArray at once: peak, and whether
     every answer is right
  5  under an address-space limit (--as-limit, 512 MiB), requests whose array
     cannot be allocated: how long until the connection is closed, the host's
     CPU time meanwhile, and whether another peer is served meanwhile
"""

import argparse
import json
import os
import resource
import socket
import struct
import subprocess
import sys
import threading
import time

MIB = 1 << 20
KEY = struct.pack(">Bi", 0, 11) + b"QorRpc/1.0\x00"


def text(value):
    raw = value.encode()
    return struct.pack(">Bi", 0, len(raw) + 1) + raw + b"\0"


def int32(value):
    return struct.pack(">Bi", 3, 1) + struct.pack(">i", value)


def code(kind):
    return struct.pack(">Bi", 1, 1) + struct.pack(">b", kind)


def request_head(interface, method, argc):
    return text(interface) + text(method) + int32(argc)


STRING_ARRAY, BYTE_ARRAY, DOUBLE_ARRAY = 13, 7, 12
EMPTY_TEXT = struct.pack(">Bi", 0, 1) + b"\0"
GET_ALL = request_head("ServiceProvider", "GetAllInterfaces", 0)
# HasInterface with an argument that is not a String: status 4 naming argument 0.
WRONG_ARGUMENT = struct.pack(">Bi", 3, 1) + struct.pack(">i", 4) + int32(1) + code(2) + int32(0)


def empty_strings_request(count):
    return (request_head("ServiceProvider", "HasInterface", 1) + code(STRING_ARRAY) + int32(count)
            + EMPTY_TEXT * count)


def doubles_request(count):
    return (request_head("Sum", "Doubles", 1) + code(DOUBLE_ARRAY) + int32(count)
            + struct.pack(">Bi", 6, count) + bytes(8 * count))


# Status 2 (nobody answers "Sum"), no arguments.
UNKNOWN_INTERFACE = int32(2) + int32(0)


def status_field(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Host:
    def __init__(self, command, as_limit=None):
        def limit():
            if as_limit:
                resource.setrlimit(resource.RLIMIT_AS, (as_limit, as_limit))

        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, preexec_fn=limit)
        first = self.process.stdout.readline().decode()
        self.port = int(first.strip().rsplit(":", 1)[1])
        self.pid = self.process.pid
        self.start_rss = status_field(self.pid, "VmRSS")

    def log(self):
        self.process.terminate()
        _, err = self.process.communicate(timeout=20)
        return err.decode(errors="replace")

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=60)
        sock.sendall(KEY)
        return sock


def read_exactly(sock, n):
    got = bytearray()
    while len(got) < n:
        piece = sock.recv(min(n - len(got), 1 << 20))
        if not piece:
            raise EOFError("closed after %d of %d bytes" % (len(got), n))
        got += piece
    return bytes(got)


def call(sock, payload, expected):
    sock.sendall(payload)
    return read_exactly(sock, len(expected)) == expected


def all_interfaces_answer(host):
    sock = host.connect()
    sock.sendall(GET_ALL)
    time.sleep(0.5)
    sock.settimeout(5)
    answer = sock.recv(65536)
    sock.close()
    return answer


def calls_at_once(host, payload, expected, peers):
    results = [False] * peers
    socks = [host.connect() for _ in range(peers)]

    def one(i):
        try:
            results[i] = call(socks[i], payload, expected)
        except OSError:
            results[i] = False

    threads = [threading.Thread(target=one, args=(i,)) for i in range(peers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for sock in socks:
        sock.close()
    return results


def row1(command, out):
    count = 14 * 1000 * 1000
    payload = empty_strings_request(count)
    for peers in (1, 4):
        host = Host(command)
        right = calls_at_once(host, payload, WRONG_ARGUMENT, peers)
        peak = status_field(host.pid, "VmHWM")
        time.sleep(10)
        kept = status_field(host.pid, "VmRSS")
        host.log()
        out.append({"row": 1, "peers": peers, "wire_mib": round(len(payload) / MIB, 1),
                    "start_mib": round(host.start_rss / MIB, 1), "peak_mib": round(peak / MIB),
                    "peak_per_wire": round((peak - host.start_rss) / (peers * len(payload)), 2),
                    "kept_mib": round(kept / MIB), "all_right": all(right)})


def row2(command, out):
    count = 8 * MIB
    payload = doubles_request(count)
    host = Host(command)
    right = calls_at_once(host, payload, UNKNOWN_INTERFACE, 24)
    peak = status_field(host.pid, "VmHWM")
    time.sleep(2)
    kept = status_field(host.pid, "VmRSS")
    host.log()
    out.append({"row": 2, "peers": 24, "wire_mib": round(len(payload) / MIB, 1),
                "peak_mib": round(peak / MIB), "kept_mib": round(kept / MIB),
                "answers_right": sum(right)})


def row5_cases():
    doubles = 1 << 28
    yield "2^28 doubles announced", (request_head("Sum", "Doubles", 1) + code(DOUBLE_ARRAY)
                                     + int32(doubles) + struct.pack(">Bi", 6, doubles)), 64 * MIB
    big = (1 << 31) - 1
    yield "2^31-1 bytes announced", (request_head("Sum", "Bytes", 1) + code(BYTE_ARRAY) + int32(big)
                                     + struct.pack(">Bi", 1, big)), 64 * MIB
    whole = 512 * MIB
    yield "512 MiB sent whole", (request_head("Sum", "Bytes", 1) + code(BYTE_ARRAY) + int32(whole)
                                 + struct.pack(">Bi", 1, whole)), whole
    strings = 1 << 26
    yield "2^26 empty strings", (request_head("Sum", "Texts", 1) + code(STRING_ARRAY)
                                 + int32(strings)), None


def row5(command, as_limit, out):
    for name, head, body_bytes in row5_cases():
        host = Host(command, as_limit)
        sock = host.connect()
        closed_at = []
        sent_at = []

        def send():
            try:
                sock.sendall(head)
                if body_bytes is None:
                    for _ in range((1 << 26) // (1 << 16)):
                        sock.sendall(EMPTY_TEXT * (1 << 16))
                else:
                    piece = bytes(MIB)
                    for _ in range(body_bytes // MIB):
                        sock.sendall(piece)
            except OSError:
                pass
            sent_at.append(time.monotonic())

        def wait_close():
            sock.settimeout(60)
            try:
                while sock.recv(65536):
                    pass
            except OSError:
                pass
            closed_at.append(time.monotonic())

        cpu_before = cpu_seconds(host.pid)
        started = time.monotonic()
        sender = threading.Thread(target=send)
        watcher = threading.Thread(target=wait_close)
        sender.start()
        watcher.start()
        served = all_interfaces_answer(host)[:4] == struct.pack(">Bi", 3, 1)[:4]
        watcher.join(60)
        sock.close()
        sender.join(60)
        cpu = cpu_seconds(host.pid) - cpu_before
        log = host.log().strip().splitlines()
        closed = closed_at[0] - started if closed_at else None
        out.append({"row": 5, "case": name, "as_limit_mib": as_limit // MIB,
                    "closed_after_s": None if closed is None else round(closed, 2),
                    "host_cpu_s": round(cpu, 2), "other_served": served, "log_lines": len(log),
                    "log": log[:2]})


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", default="1,2,5")
    parser.add_argument("--as-limit", type=int, default=512, help="MiB, row 5")
    parser.add_argument("host", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    if not args.host:
        parser.error("a host command is needed")
    rows = {int(r) for r in args.rows.split(",")}
    out = []
    if 1 in rows:
        row1(args.host, out)
    if 2 in rows:
        row2(args.host, out)
    if 5 in rows:
        row5(args.host, args.as_limit * MIB, out)
    for line in out:
        print(json.dumps(line))
    return 0


if __name__ == "__main__":
    sys.exit(main())
