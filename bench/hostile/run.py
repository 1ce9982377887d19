#!/usr/bin/env python3
"""What the hosts and the call tools do when a peer or a server is hostile:
every row against the C++ host, the C host and the Python host (rows 1-5) and
against both call tools (row 6), one table and one CSV.

    bench/hostile/run.py [--tree DIR] [--rows 1,2,3,4,5,6] [--peers cpp,c,python]
                         [--repeat N] [--seconds S] [--csv FILE (build/bench-results/hostile.csv)]
    bench/hostile/run.py --compare BEFORE.csv AFTER.csv

--tree is a source tree with its build in build/default (this one by default):
its qorrpc-host and qorrpc-call, its conformance C host and its python/ folder,
so that an older tree's programs can be measured by this one's bench. Every
host and client is a fresh process; only 127.0.0.1 is used; every wait is
bounded, and a process whose resident size passes --rss-cap is killed (its
row then says so). The rows:

  1  one request with a StringArray of 14 M empty strings (80 MiB on the wire),
     then four at once: peak resident growth per byte on the wire, and what is
     kept 10 s after the answers and the closes
  2  24 peers each sending a 64 MiB DoubleArray at once: peak, every answer
     right (and the connection still in step for a small call after it)
  3  6 processes for --seconds: two each of connect+key+call+close, connect+RST,
     connect+key+call+RST: keyed calls that lost their answer
  4  the host under a descriptor limit of 16, held full by 100 keyless sockets:
     its CPU seconds in 10 s, and how soon a new client is answered once 90 of
     them close
  5  under an address-space limit of 512 MiB, a request whose array cannot be
     had: how soon its connection is closed, and whether the host lives on and
     answers another peer meanwhile and after
  6  a call tool with a 3 s call limit (--timeout 3) against a server answering
     with an endless DoubleArray of 2^31-1 elements or 2^31-1 Byte arguments as
     fast as they are read; also with --answer-limit 64 MiB: when the call ends,
     the client's peak and its exit code

--compare prints the rows of two CSVs side by side as a Markdown table."""

import argparse
import csv
import json
import multiprocessing
import os
import resource
import signal
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

MIB = 1 << 20
HERE = os.path.dirname(os.path.abspath(__file__))
THIS_TREE = os.path.dirname(os.path.dirname(HERE))
LOOPBACK = "127.0.0.1"

# ---- the wire ----------------------------------------------------------------

STRING, BYTE, INT32, DOUBLE = 0, 1, 3, 6
WIDTHS = {0: 1, 1: 1, 2: 2, 3: 4, 4: 8, 5: 4, 6: 8}
KIND_BYTE, KIND_STRING, BYTE_ARRAY, DOUBLE_ARRAY, STRING_ARRAY = 0, 6, 7, 12, 13
ARRAY_ELEMENT = {7: 1, 8: 2, 9: 3, 10: 4, 11: 5, 12: 6}


def text(value):
    raw = value.encode()
    return struct.pack(">Bi", STRING, len(raw) + 1) + raw + b"\0"


def int32(value):
    return struct.pack(">Bii", INT32, 1, value)


def kind(code):
    return struct.pack(">Bib", BYTE, 1, code)


def request_head(interface, method, argc):
    return text(interface) + text(method) + int32(argc)


KEY = text("QorRpc/1.0")
EMPTY_TEXT = text("")
GET_ALL = request_head("ServiceProvider", "GetAllInterfaces", 0)


def array_head(code, count):
    """An array argument's code and count, and the head of its elements."""
    head = kind(code) + int32(count)
    if code == STRING_ARRAY or count == 0:
        return head
    return head + struct.pack(">Bi", ARRAY_ELEMENT[code], count)


class Closed(Exception):
    """The peer closed before a whole answer came."""


class Reader:
    """Reads whole values from a socket within a time limit."""

    def __init__(self, sock, seconds=300.0):
        self.sock = sock
        self.data = bytearray()
        self.deadline = time.monotonic() + seconds

    def take(self, n):
        while len(self.data) < n:
            if time.monotonic() > self.deadline:
                raise socket.timeout("no whole answer in time")
            got = self.sock.recv(max(65536, n - len(self.data)))
            if not got:
                raise Closed("closed after %d of %d bytes" % (len(self.data), n))
            self.data += got
        taken = bytes(self.data[:n])
        del self.data[:n]
        return taken

    def value(self):
        wire, count = struct.unpack(">Bi", self.take(5))
        if wire not in WIDTHS or count < 0:
            raise ValueError("wire type %d, count %d" % (wire, count))
        return wire, self.take(WIDTHS[wire] * count)

    def int32(self):
        wire, body = self.value()
        if wire != INT32 or len(body) != 4:
            raise ValueError("an Int32 was due")
        return struct.unpack(">i", body)[0]

    def argument(self):
        wire, body = self.value()
        code = body[0]
        if code <= KIND_STRING:
            self.value()
            return
        count = self.int32()
        if count and code == STRING_ARRAY:
            for _ in range(count):
                self.value()
        elif count:
            self.value()

    def response(self):
        """The status of one whole response."""
        status = self.int32()
        for _ in range(self.int32()):
            self.argument()
        return status

    def request(self):
        """A handshake and one request, as a call tool sends them."""
        self.value()
        self.value()
        self.value()
        for _ in range(self.int32()):
            self.argument()


# ---- processes ---------------------------------------------------------------


def status_bytes(pid, field):
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Watch:
    """Samples a process's resident size every 20 ms and kills it past a cap."""

    def __init__(self, pid, cap):
        self.pid, self.cap = pid, cap
        self.killed = False
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.wait(0.02):
            if status_bytes(self.pid, "VmRSS") > self.cap:
                self.killed = True
                try:
                    os.kill(self.pid, signal.SIGKILL)
                except OSError:
                    pass
                return

    def stop(self):
        self.done.set()
        self.thread.join()


class Tree:
    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.build = os.path.join(self.root, "build", "default")
        self.env = dict(os.environ)
        self.env["PYTHONPATH"] = os.path.join(self.root, "python") + os.pathsep + self.env.get("PYTHONPATH", "")

    def host_command(self, peer):
        return {
            "cpp": [os.path.join(self.build, "tools", "qorrpc-host")],
            "c": [os.path.join(self.build, "tests", "conformance", "qorrpc-conformance-c-host")],
            "python": [sys.executable, "-m", "qorrpc", "host"],
        }[peer]

    def call_command(self, peer):
        return {
            "cpp": [os.path.join(self.build, "tools", "qorrpc-call")],
            "python": [sys.executable, "-m", "qorrpc", "call"],
        }[peer]


class Host:
    """A host under test: started with the given limits, its first line read
    for its port, its output drained, its resident size watched."""

    def __init__(self, tree, peer, cap, address_space=None, descriptors=None):
        def limits():
            if address_space:
                resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
            if descriptors:
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))

        self.process = subprocess.Popen(tree.host_command(peer), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=tree.env, preexec_fn=limits)
        self.pid = self.process.pid
        first = self.process.stdout.readline().decode(errors="replace")
        if not first.startswith("listening on"):
            self.stop()
            raise RuntimeError("%s did not start: %r" % (peer, first))
        self.port = int(first.strip().rsplit(":", 1)[1])
        self.errors = []
        self.drains = [threading.Thread(target=self.drain, args=(self.process.stdout, None), daemon=True),
                       threading.Thread(target=self.drain, args=(self.process.stderr, self.errors), daemon=True)]
        for drain in self.drains:
            drain.start()
        time.sleep(0.3)
        self.start_rss = status_bytes(self.pid, "VmRSS")
        self.watch = Watch(self.pid, cap)

    @staticmethod
    def drain(stream, lines):
        for line in stream:
            if lines is not None and len(lines) < 1000:
                lines.append(line.decode(errors="replace").rstrip())

    def alive(self):
        return self.process.poll() is None

    def peak(self):
        return status_bytes(self.pid, "VmHWM")

    def rss(self):
        return status_bytes(self.pid, "VmRSS")

    def connect(self, timeout=30.0, keyed=True):
        sock = socket.create_connection((LOOPBACK, self.port), timeout=timeout)
        if keyed:
            sock.sendall(KEY)
        return sock

    def small_call(self, wait=5.0):
        """True when a new connection's GetAllInterfaces is answered with
        status 0 within the wait."""
        try:
            with self.connect(timeout=wait) as sock:
                sock.sendall(GET_ALL)
                return Reader(sock, wait).response() == 0
        except (OSError, Closed, ValueError):
            return False

    def stop(self):
        if getattr(self, "watch", None):
            self.watch.stop()
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        for drain in getattr(self, "drains", []):
            drain.join(5)


def at_once(host, payload, peers, wait, then_small=False):
    """Each of the peers sends the payload on its own connection at the same
    moment; the status each one's answer carries (None: none came), and
    whether a small call on the same connection was answered after it."""
    socks = [host.connect(timeout=wait) for _ in range(peers)]
    statuses, in_step = [None] * peers, [False] * peers
    start = threading.Barrier(peers)

    def one(i):
        try:
            start.wait()
            socks[i].sendall(payload)
            reader = Reader(socks[i], wait)
            statuses[i] = reader.response()
            if then_small:
                socks[i].sendall(GET_ALL)
                in_step[i] = reader.response() == 0
        except (OSError, Closed, ValueError, threading.BrokenBarrierError):
            pass

    threads = [threading.Thread(target=one, args=(i,)) for i in range(peers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for sock in socks:
        sock.close()
    return statuses, in_step


# ---- the rows ----------------------------------------------------------------


def row1(tree, peer, opts):
    count = 14 * 1000 * 1000
    payload = request_head("ServiceProvider", "HasInterface", 1) + array_head(STRING_ARRAY, count) + EMPTY_TEXT * count
    for peers in (1, 4):
        host = Host(tree, peer, opts.rss_cap)
        try:
            began = time.monotonic()
            statuses, _ = at_once(host, payload, peers, opts.wait)
            took = time.monotonic() - began
            peak = host.peak()
            time.sleep(10)
            kept = host.rss()
            yield ("a StringArray of 14 M empty strings, %s" % ("one" if peers == 1 else "4 at once"), {
                "wire_mib": len(payload) * peers / MIB,
                "start_mib": host.start_rss / MIB,
                "peak_mib": peak / MIB,
                "peak_x_wire": (peak - host.start_rss) / (len(payload) * peers),
                "kept_over_start_mib": (kept - host.start_rss) / MIB,
                "answered": sum(s is not None for s in statuses),
                "peers": peers,
                "seconds": took,
                "killed": host.watch.killed,
                "cap_mib": opts.rss_cap / MIB,
                "alive": host.alive() and not host.watch.killed,
            })
        finally:
            host.stop()


def row1_text(m):
    answered = "" if m["answered"] == m["peers"] else ", %d/%d answered" % (m["answered"], m["peers"])
    if m["killed"]:
        return "killed past %.0f MiB%s" % (m["cap_mib"], answered)
    return "peak %.1fx the wire (%.0f MiB), kept +%.0f MiB, %.1f s%s" % (
        m["peak_x_wire"], m["peak_mib"], m["kept_over_start_mib"], m["seconds"], answered)


def row1_goal(m):
    return (m["alive"] and m["answered"] == m["peers"] and m["peak_x_wire"] <= 6
            and m["kept_over_start_mib"] <= 64)


def row2(tree, peer, opts):
    count = 8 * MIB
    payload = request_head("Sum", "Doubles", 1) + array_head(DOUBLE_ARRAY, count) + bytes(8 * count)
    host = Host(tree, peer, opts.rss_cap)
    try:
        began = time.monotonic()
        statuses, in_step = at_once(host, payload, 24, opts.wait, then_small=True)
        took = time.monotonic() - began
        yield "24 peers, a 64 MiB DoubleArray each", {
            "wire_mib": 24 * len(payload) / MIB,
            "peak_mib": host.peak() / MIB,
            # Nobody serves "Sum": InterfaceNotFound, and the stream in step after it.
            "right": sum(s == 2 and ok for s, ok in zip(statuses, in_step)),
            "seconds": took,
            "killed": host.watch.killed,
            "cap_mib": opts.rss_cap / MIB,
            "alive": host.alive() and not host.watch.killed,
        }
    finally:
        host.stop()


def row2_text(m):
    if m["killed"]:
        return "killed past %.0f MiB, %d/24 right" % (m["cap_mib"], m["right"])
    return "%d/24 right, peak %.0f MiB, %.1f s" % (m["right"], m["peak_mib"], m["seconds"])


def row2_goal(m):
    return m["alive"] and m["right"] == 24 and m["peak_mib"] <= 1.2 * 1024


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def keyed_call(port, then):
    """connect, key, call; 'answered', 'lost' or 'timed out'."""
    try:
        sock = socket.create_connection((LOOPBACK, port), timeout=10)
    except OSError:
        return "refused"
    try:
        sock.sendall(KEY + GET_ALL)
        outcome = "answered" if Reader(sock, 10).response() == 0 else "wrong"
    except socket.timeout:
        outcome = "timed out"
    except (OSError, Closed, ValueError):
        outcome = "lost"
    (reset if then == "reset" else socket.socket.close)(sock)
    return outcome


def flooder(what, port, seconds, results):
    counts = {}
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if what == "connect-reset":
            try:
                reset(socket.create_connection((LOOPBACK, port), timeout=10))
            except OSError:
                pass
            counts["resets"] = counts.get("resets", 0) + 1
            continue
        outcome = keyed_call(port, "reset" if what == "call-reset" else "close")
        counts[outcome] = counts.get(outcome, 0) + 1
    results.put(counts)


def row3(tree, peer, opts):
    host = Host(tree, peer, opts.rss_cap)
    try:
        context = multiprocessing.get_context("fork")
        results = context.Queue()
        workers = [context.Process(target=flooder, args=(what, host.port, opts.seconds, results))
                   for what in ("call-close", "connect-reset", "call-reset") * 2]
        for worker in workers:
            worker.start()
        totals = {}
        for _ in workers:
            for outcome, n in results.get(timeout=opts.seconds + 60).items():
                totals[outcome] = totals.get(outcome, 0) + n
        for worker in workers:
            worker.join(10)
        calls = sum(n for outcome, n in totals.items() if outcome != "resets")
        lost = calls - totals.get("answered", 0)
        yield "6 processes, %g s of calls and resets" % opts.seconds, {
            "keyed_calls": calls,
            "lost": lost,
            "lost_percent": 100.0 * lost / max(calls, 1),
            "resets": totals.get("resets", 0),
            "stderr_lines": len(host.errors),
            "alive": host.alive() and host.small_call(),
        }
    finally:
        host.stop()


def row3_text(m):
    return "%d of %d lost (%.2f %%)" % (m["lost"], m["keyed_calls"], m["lost_percent"])


def row3_goal(m):
    return m["alive"] and m["keyed_calls"] > 0 and m["lost_percent"] <= 1.0


def row4(tree, peer, opts):
    held_count = 100
    host = Host(tree, peer, opts.rss_cap, descriptors=16)
    held = []
    try:
        for _ in range(held_count):
            sock = socket.socket()
            sock.setblocking(False)
            sock.connect_ex((LOOPBACK, host.port))
            held.append(sock)
        time.sleep(1.0)
        before = cpu_seconds(host.pid)
        time.sleep(10.0)
        spent = cpu_seconds(host.pid) - before
        meanwhile = host.small_call(wait=3.0)
        for sock in held[: held_count - held_count // 10]:
            sock.close()
        freed = time.monotonic()
        served_after = None
        while time.monotonic() - freed < 20:
            if host.small_call(wait=2.0):
                served_after = time.monotonic() - freed
                break
            time.sleep(0.2)
        yield "descriptor limit 16, 100 keyless sockets held", {
            "cpu_s_per_10s": spent,
            "served_meanwhile": meanwhile,
            "served_after_s": -1.0 if served_after is None else served_after,
            "stderr_lines": len(host.errors),
            "alive": host.alive(),
        }
    finally:
        for sock in held:
            sock.close()
        host.stop()


def row4_text(m):
    after = "never (20 s)" if m["served_after_s"] < 0 else "%.2f s" % m["served_after_s"]
    return "%.2f CPU s; a client meanwhile %s; once 90 closed, served after %s" % (
        m["cpu_s_per_10s"], "served" if m["served_meanwhile"] else "not served", after)


def row4_goal(m):
    return m["alive"] and m["cpu_s_per_10s"] < 1.0 and m["served_after_s"] >= 0


def row5_cases():
    doubles = 1 << 28
    yield "2^28 doubles announced", request_head("Sum", "Doubles", 1) + array_head(DOUBLE_ARRAY, doubles), 64 * MIB
    most = (1 << 31) - 1
    yield "2^31-1 bytes announced", request_head("Sum", "Bytes", 1) + array_head(BYTE_ARRAY, most), 64 * MIB
    whole = 512 * MIB
    yield "512 MiB of bytes sent whole", request_head("Sum", "Bytes", 1) + array_head(BYTE_ARRAY, whole), whole
    yield "2^26 empty strings", request_head("Sum", "Texts", 1) + array_head(STRING_ARRAY, 1 << 26), None


def row5(tree, peer, opts):
    for name, head, body_bytes in row5_cases():
        host = Host(tree, peer, opts.rss_cap, address_space=512 * MIB)
        try:
            sock = host.connect(timeout=20)
            sent_at, closed_at = [], []

            def send():
                try:
                    sock.sendall(head)
                    if body_bytes is None:
                        piece = EMPTY_TEXT * (1 << 16)
                        for _ in range((1 << 26) >> 16):
                            sock.sendall(piece)
                    else:
                        piece = bytes(MIB)
                        for _ in range(body_bytes // MIB):
                            sock.sendall(piece)
                    sent_at.append(time.monotonic())
                except OSError:
                    pass

            def wait_close():
                try:
                    while sock.recv(65536):
                        pass
                    closed_at.append(time.monotonic())
                except socket.timeout:
                    pass
                except OSError:
                    closed_at.append(time.monotonic())

            cpu_before = cpu_seconds(host.pid)
            began = time.monotonic()
            sender = threading.Thread(target=send)
            watcher = threading.Thread(target=wait_close)
            sender.start()
            watcher.start()
            time.sleep(0.2)
            meanwhile = host.small_call(wait=5.0)
            watcher.join(25)
            sender.join(25)
            sock.close()
            after = host.small_call(wait=5.0)
            closed = closed_at[0] - began if closed_at else None
            # A request sent whole is judged once it is whole; one announced, once its head is in.
            due = sent_at[0] - began if (sent_at and body_bytes == 512 * MIB) else 0.0
            yield "AS 512 MiB: %s" % name, {
                "closed_after_s": -1.0 if closed is None else closed,
                "closed_past_due_s": -1.0 if closed is None else max(0.0, closed - due),
                "host_cpu_s": cpu_seconds(host.pid) - cpu_before,
                "served_meanwhile": meanwhile,
                "served_after": after,
                "alive": host.alive(),
                "stderr_lines": len(host.errors),
            }
        finally:
            host.stop()


def row5_text(m):
    if not m["alive"]:
        return "the host died (its connection gone after %.2f s)" % m["closed_after_s"]
    closed = "not closed in 25 s" if m["closed_after_s"] < 0 else "closed after %.2f s" % m["closed_past_due_s"]
    others = {(True, True): "others served", (False, True): "others served only after",
              (True, False): "others served only meanwhile", (False, False): "others not served"}
    return "%s, %s" % (closed, others[(m["served_meanwhile"], m["served_after"])])


def row5_goal(m):
    return (m["alive"] and 0 <= m["closed_past_due_s"] <= 1.0 and m["served_meanwhile"] and m["served_after"])


ENDLESS = (1 << 31) - 1


def endless_answer(what):
    """The head of an answer that never ends and the piece repeated after it:
    64 KiB, so that the last piece the client made room for tells within a
    few milliseconds when it stopped reading."""
    if what == "DoubleArray":
        return int32(0) + int32(1) + array_head(DOUBLE_ARRAY, ENDLESS), bytes(1 << 16)
    one = kind(KIND_BYTE) + struct.pack(">Bib", BYTE, 1, 7)
    return int32(0) + int32(ENDLESS), one * ((1 << 16) // len(one))


def row6(tree, peer, opts):
    for what in ("DoubleArray", "Byte arguments"):
        for limit in (None, 64 * MIB):
            listener = socket.socket()
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((LOOPBACK, 0))
            listener.listen(4)
            listener.settimeout(10)
            port = listener.getsockname()[1]
            command = tree.call_command(peer) + ["--timeout", "3"]
            if limit:
                command += ["--answer-limit", str(limit)]
            command += [LOOPBACK, str(port), "Echo", "Echo"]
            head, piece = endless_answer(what)
            accepted, sent, last_read = [], [0], [0.0]

            def serve():
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                accepted.append(time.monotonic())
                with conn:
                    conn.settimeout(20)
                    try:
                        Reader(conn, 10).request()
                        conn.sendall(head)
                        until = time.monotonic() + 20
                        while time.monotonic() < until:
                            conn.sendall(piece)
                            sent[0] += len(piece)
                            last_read[0] = time.monotonic()
                    except (OSError, Closed, ValueError):
                        pass

            server = threading.Thread(target=serve)
            server.start()
            client = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE, env=tree.env)
            watch = Watch(client.pid, opts.rss_cap)
            killer = threading.Timer(20, client.kill)
            killer.start()
            err, said_at = [], []

            def read_errors():
                # The tool writes its failure once the call has ended: that moment is the call's end.
                for piece in iter(lambda: client.stderr.read1(65536), b""):
                    said_at.append(time.monotonic())
                    err.append(piece)

            drain = threading.Thread(target=read_errors, daemon=True)
            drain.start()
            _, status, usage = os.wait4(client.pid, 0)
            ended = time.monotonic()
            client.returncode = os.waitstatus_to_exitcode(status)
            killer.cancel()
            watch.stop()
            drain.join(5)
            server.join(25)
            listener.close()
            first = b"".join(err).decode(errors="replace").strip().splitlines()
            yield "%s, --timeout 3%s" % (what, ", --answer-limit 64 MiB" if limit else ""), {
                "answer_limit_mib": (limit or 0) / MIB,
                # From the accept: when the client took its last piece, said why the call failed, and exited.
                "stopped_reading_s": max(last_read[0] - accepted[0], 0.0) if accepted else -1.0,
                "said_after_s": (said_at[0] if said_at else ended) - accepted[0] if accepted else -1.0,
                "ended_after_s": ended - accepted[0] if accepted else -1.0,
                "peak_mib": usage.ru_maxrss / 1024,
                "received_mib": sent[0] / MIB,
                "exit": client.returncode,
                "killed": watch.killed,
                "cap_mib": opts.rss_cap / MIB,
                "said": first[0][:120] if first else "",
            }


def row6_text(m):
    if m["ended_after_s"] < 0:
        return "no call made (exit %d: %s)" % (m["exit"], m["said"])
    if m["killed"]:
        return "killed past %.0f MiB after %.2f s, %.0f MiB read" % (m["cap_mib"], m["ended_after_s"], m["received_mib"])
    return "call ended at %.2f s (reading stopped at %.2f, exit %d at %.2f), peak %.0f MiB, %.0f MiB read" % (
        m["said_after_s"], m["stopped_reading_s"], m["exit"], m["ended_after_s"], m["peak_mib"], m["received_mib"])


def row6_goal(m):
    if m["ended_after_s"] < 0:
        return None
    if m["killed"] or m["exit"] == 0:
        return False
    limit = m["answer_limit_mib"]
    memory = m["peak_mib"] <= 2 * limit + 64 if limit else True
    return m["said_after_s"] <= 3.2 and memory


ROWS = {
    1: (row1, row1_text, row1_goal, "peak <= 6x the wire; kept <= 64 MiB over the start"),
    2: (row2, row2_text, row2_goal, "every answer right; peak <= 1.2 GiB"),
    3: (row3, row3_text, row3_goal, "keyed calls lost <= 1 %"),
    4: (row4, row4_text, row4_goal, "< 1 CPU s per 10 s; a new client served once descriptors free"),
    5: (row5, row5_text, row5_goal, "closed within 1 s; others served"),
    6: (row6, row6_text, row6_goal, "ends within 0.2 s of the limit; peak <= 2x the answer limit + 64 MiB"),
}
VERDICTS = {True: "met", False: "not met", None: "not measured"}
PEER_NAMES = {("host", "cpp"): "C++ host", ("host", "c"): "C host", ("host", "python"): "Python host",
              ("call", "cpp"): "qorrpc-call", ("call", "python"): "python3 -m qorrpc call"}


# ---- gathering and printing ----------------------------------------------------


def combine(runs):
    """Medians of the numbers, the flags as every run had them (a process
    killed in any run counts as killed), the first run's words."""
    out = {}
    for name, first in runs[0].items():
        values = [run[name] for run in runs]
        if isinstance(first, bool):
            out[name] = any(values) if name == "killed" else all(values)
        elif isinstance(first, (int, float)):
            out[name] = statistics.median(values)
        else:
            out[name] = first
    return out


def measure(tree, opts):
    records = []
    for row in opts.rows:
        measure_row, describe, goal, _ = ROWS[row]
        side = "call" if row == 6 else "host"
        for peer in opts.peers:
            if side == "call" and peer == "c":
                continue
            name = PEER_NAMES[(side, peer)]
            runs = {}
            for _ in range(opts.repeat):
                try:
                    for case, figures in measure_row(tree, peer, opts):
                        runs.setdefault(case, []).append(figures)
                except Exception as failure:  # one row's fault ends that row only
                    runs.setdefault("(not measured)", []).append({"failure": str(failure)[:160]})
            for case, figures in runs.items():
                if "failure" in figures[0]:
                    record = {"row": row, "case": case, "peer": name, "summary": figures[0]["failure"], "met": False,
                              "figures": figures[0]}
                else:
                    combined = combine(figures)
                    record = {"row": row, "case": case, "peer": name, "summary": describe(combined),
                              "met": goal(combined), "figures": combined}
                records.append(record)
                print("row %d | %s | %s | %s | %s" % (row, case, name, record["summary"], VERDICTS[record["met"]]),
                      flush=True)
    return records


def write_csv(records, path):
    with open(path, "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(["row", "case", "peer", "metric", "value"])
        for record in records:
            key = [record["row"], record["case"], record["peer"]]
            writer.writerow(key + ["summary", record["summary"]])
            writer.writerow(key + ["goal_met", record["met"]])
            for metric, value in record["figures"].items():
                writer.writerow(key + [metric, round(value, 3) if isinstance(value, float) else value])


def read_csv(path):
    table = {}
    with open(path, newline="") as source:
        for line in csv.DictReader(source):
            key = (int(line["row"]), line["case"], line["peer"])
            table.setdefault(key, {})[line["metric"]] = line["value"]
    return table


def print_table(records):
    print("\n| # | case | peer | figures | goal met |\n|---|---|---|---|---|")
    for record in records:
        print("| %d | %s | %s | %s | %s |" % (record["row"], record["case"], record["peer"], record["summary"],
                                             VERDICTS[record["met"]]))


def parsed(text):
    if text in ("True", "False"):
        return text == "True"
    try:
        return float(text)
    except ValueError:
        return text


def cell(row, got):
    """A row's figures and verdict told anew from its CSV lines, or as they
    were written when they cannot be (a row that was not measured)."""
    if got is None:
        return ""
    _, describe, goal, _ = ROWS[row]
    figures = {metric: parsed(value) for metric, value in got.items()}
    try:
        summary, met = describe(figures), goal(figures)
    except (KeyError, TypeError):
        summary, met = got.get("summary", ""), {"True": True, "False": False}.get(got.get("goal_met"))
    return "%s (%s)" % (summary, VERDICTS[met])


def compare(before_path, after_path):
    before, after = read_csv(before_path), read_csv(after_path)
    keys = list(before) + [key for key in after if key not in before]
    print("| # | case | peer | before | after |\n|---|---|---|---|---|")
    for key in sorted(keys, key=lambda k: k[0]):
        print("| %d | %s | %s | %s | %s |" % (key + (cell(key[0], before.get(key)), cell(key[0], after.get(key)))))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tree", default=THIS_TREE)
    parser.add_argument("--rows", default="1,2,3,4,5,6")
    parser.add_argument("--peers", default="cpp,c,python")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--seconds", type=float, default=20.0, help="row 3's flood")
    parser.add_argument("--wait", type=float, default=240.0, help="the longest wait for a row 1 or 2 answer")
    parser.add_argument("--rss-cap", type=int, default=4096, help="MiB; a process past it is killed")
    parser.add_argument("--csv", default=os.path.join(THIS_TREE, "build", "bench-results", "hostile.csv"))
    parser.add_argument("--compare", nargs=2, metavar=("BEFORE", "AFTER"))
    opts = parser.parse_args()
    if opts.compare:
        compare(*opts.compare)
        return 0
    opts.rows = [int(row) for row in opts.rows.split(",")]
    opts.peers = opts.peers.split(",")
    opts.rss_cap *= MIB
    if any(row not in ROWS for row in opts.rows) or any(p not in ("cpp", "c", "python") for p in opts.peers):
        parser.error("rows are 1 to 6, peers cpp, c and python")
    tree = Tree(opts.tree)
    records = measure(tree, opts)
    print_table(records)
    os.makedirs(os.path.dirname(os.path.abspath(opts.csv)), exist_ok=True)
    write_csv(records, opts.csv)
    print("\n%s written" % opts.csv)
    return 0


if __name__ == "__main__":
    sys.exit(main())
