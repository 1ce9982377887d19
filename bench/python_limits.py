"""The Python host and client against what hostile peers and servers send, one
package tree at a time (run it for two trees, side by side):

    python3 bench/python_limits.py PYTHON_ROOT row1 row2 row4 row5 row6

  row1  one request of 14 M empty strings (80 MiB): peak and kept RSS, seconds
  row2  24 peers each sending a 64 MiB DoubleArray at once: peak and kept RSS
  row4  the host under prlimit --nofile=16 with 100 keyless sockets held: its
        CPU seconds in 10 s, a new client's wait, its log lines
  row5  the host under prlimit --as=512MiB, requests it cannot allocate: time
        to close, a good client's wait, the host's CPU
  row6  a client with a 3 s limit (and with an answer limit of 64 MiB) against
        a server sending an endless DoubleArray or endless Byte arguments, under
        prlimit --as=1GiB: call time, outcome, peak RSS
Each row prints one line of JSON. Linux only (/proc, prlimit)."""

import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

ROOT = sys.argv[1]
sys.path.insert(0, ROOT)
from qorrpc import wire, errors  # noqa: E402
import qorrpc  # noqa: E402

KEY = wire.key_bytes(b"QorRpc/1.0")
ASK = wire.request_bytes("ServiceProvider", "HasInterface", ["ServiceProvider"])


def host(prefix=()):
    env = dict(os.environ, PYTHONPATH=ROOT)
    p = subprocess.Popen(list(prefix) + [sys.executable, "-m", "qorrpc", "host", "--port", "0"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    line = p.stdout.readline().decode()
    port = int(line.rsplit(":", 1)[1])
    threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
    return p, port


def stop(p):
    p.terminate()
    try:
        _, err = p.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        p.kill()
        _, err = p.communicate()
    return err.decode(errors="replace")


def status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) // 1024  # MiB
    return 0


def cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        parts = f.read().rsplit(")", 1)[1].split()
    return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")


def read_answer(sock, within=120):
    sock.settimeout(within)
    feeder = wire.Feeder(wire.read_response())
    while not feeder.done:
        data = sock.recv(1 << 20)
        if not data:
            return None
        feeder.feed(data)
    return feeder.value


def keyed(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(KEY)
    return s


def good_call(port):
    start = time.monotonic()
    try:
        s = keyed(port)
        s.sendall(ASK)
        got = read_answer(s, 60)
        s.close()
        return round(time.monotonic() - start, 2), got is not None
    except OSError as e:
        return round(time.monotonic() - start, 2), repr(e)


def big_request(kind, count, body=None):
    head = wire.request_bytes("Echo", "Echo")[:-9] + struct.pack(">Bii", 3, 1, 1)
    if kind == "strings":
        return head + bytes.fromhex("01000000010d") + struct.pack(">Bii", 3, 1, count), b"\0\0\0\0\1\0" * count
    if kind == "doubles":
        return head + bytes.fromhex("01000000010c") + struct.pack(">BiiBi", 3, 1, count, 6, count), body
    if kind == "bytes":
        return head + bytes.fromhex("010000000107") + struct.pack(">BiiBi", 3, 1, count, 1, count), body


def row1():
    p, port = host()
    base = status(p.pid, "VmRSS")
    head, body = big_request("strings", 14_000_000)
    s = keyed(port)
    t = time.monotonic()
    s.sendall(head + body)
    got = read_answer(s)
    took = time.monotonic() - t
    time.sleep(0.5)
    out = dict(wire_MiB=round(len(head + body) / 2**20), base_MiB=base, peak_MiB=status(p.pid, "VmHWM"),
               kept_MiB=status(p.pid, "VmRSS"), answered=got is not None and got[0], seconds=round(took, 1))
    stop(p)
    return out


def row2():
    p, port = host()
    n = 8 * 2**20
    head, _ = big_request("doubles", n)
    body = bytes(8 * n)
    results = []

    def peer():
        s = keyed(port)
        s.sendall(head)
        s.sendall(body)
        got = read_answer(s, 300)
        results.append(got is not None and got[0])
        s.close()

    t = time.monotonic()
    threads = [threading.Thread(target=peer) for _ in range(24)]
    for th in threads:
        th.start()
    peak = 0
    while any(th.is_alive() for th in threads):
        peak = max(peak, status(p.pid, "VmRSS"))
        time.sleep(0.05)
    took = time.monotonic() - t
    time.sleep(0.5)
    out = dict(answered=len(results), statuses=sorted(set(results)), peak_MiB=status(p.pid, "VmHWM"),
               kept_MiB=status(p.pid, "VmRSS"), seconds=round(took, 1))
    stop(p)
    return out


def row4():
    p, port = host(["prlimit", "--nofile=16"])
    held = []
    for _ in range(100):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        held.append(s)
    time.sleep(1)
    c0 = cpu(p.pid)
    result = {}
    threading.Thread(target=lambda: result.update(good=good_call(port))).start()
    time.sleep(10)
    c1 = cpu(p.pid)
    for s in held:
        s.close()
    time.sleep(1)
    after = good_call(port)
    err = stop(p)
    return dict(cpu_s_per_10s=round(c1 - c0, 2), new_client_while_held=result.get("good", "no answer in 10 s"),
                new_client_after_close=after, log_lines=err.count("\n"), log_first=err.splitlines()[:2])


def row5():
    cases = [
        ("2^28 doubles announced", "doubles", 2**28, None),
        ("2^31-1 bytes announced", "bytes", 2**31 - 1, None),
        ("512 MiB sent whole", "bytes", 512 * 2**20, "whole"),
        ("2^26 empty strings", "strings", 2**26, None),
    ]
    out = {}
    for name, kind, count, how in cases:
        p, port = host(["prlimit", "--as=%d" % (512 * 2**20)])
        if kind == "strings":
            head, body = big_request(kind, count)
        else:
            head, _ = big_request(kind, count)
            width = 8 if kind == "doubles" else 1
            body = None
        s = keyed(port)
        c0 = cpu(p.pid)
        t = time.monotonic()
        closed_at = []

        def send():
            try:
                s.sendall(head)
                if body is not None:
                    s.sendall(body)
                else:
                    piece = bytes(1 << 20)
                    total = count * width if how else 2**40
                    sent = 0
                    while sent < total:
                        s.sendall(piece)
                        sent += len(piece)
            except OSError:
                pass

        def watch():
            s.settimeout(60)
            try:
                while s.recv(65536):
                    pass
            except OSError:
                pass
            closed_at.append(time.monotonic() - t)

        ts = threading.Thread(target=send, daemon=True)
        tw = threading.Thread(target=watch, daemon=True)
        ts.start()
        tw.start()
        time.sleep(0.5)
        good = good_call(port)
        tw.join(60)
        c1 = cpu(p.pid)
        alive = p.poll() is None
        err = stop(p)
        out[name] = dict(closed_after_s=round(closed_at[0], 2) if closed_at else None, good_client=good,
                         host_cpu_s=round(c1 - c0, 2), host_alive=alive, log_lines=err.count("\n"),
                         log_first=err.splitlines()[:1])
        s.close()
    return out


def endless_server(kind):
    lst = socket.socket()
    lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lst.bind(("127.0.0.1", 0))
    lst.listen(4)

    def serve():
        c, _ = lst.accept()
        c.recv(16)
        c.settimeout(5)
        try:
            c.recv(65536)
            if kind == "doubles":
                c.sendall(struct.pack(">BiiBii", 3, 1, 0, 3, 1, 1) + bytes.fromhex("01000000010c")
                          + struct.pack(">BiiBi", 3, 1, 2**31 - 1, 6, 2**31 - 1))
                piece = bytes(1 << 20)
            else:
                c.sendall(struct.pack(">BiiBii", 3, 1, 0, 3, 1, 2**31 - 1))
                piece = bytes.fromhex("010000000100010000000105") * 80000
            while True:
                c.sendall(piece)
        except OSError:
            pass
        c.close()

    threading.Thread(target=serve, daemon=True).start()
    return lst.getsockname()[1]


def row6_one(kind, limit):
    port = endless_server(kind)
    client = qorrpc.Client("127.0.0.1", port, timeout=3, **({"answer_limit": limit} if limit else {}))
    t = time.monotonic()
    try:
        client.call("Any", "Thing")
        outcome = "returned"
    except BaseException as e:  # noqa
        outcome = "%s: %s" % (type(e).__name__, str(e)[:110])
    took = time.monotonic() - t
    import resource
    return dict(call_s=round(took, 2), outcome=outcome,
                peak_MiB=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024)


def row6():
    out = {}
    for kind in ("doubles", "bytes"):
        for limit in (None, 64 * 2**20):
            r = subprocess.run(["prlimit", "--as=%d" % (1024 * 2**20), sys.executable, __file__, ROOT, "row6child", kind, str(limit or 0)],
                               capture_output=True, text=True)
            out["%s limit=%s" % (kind, limit)] = r.stdout.strip() or r.stderr.strip()[-300:]
    return out


if __name__ == "__main__":
    if sys.argv[2] == "row6child":
        print(json.dumps(row6_one(sys.argv[3], int(sys.argv[4]))))
        sys.exit(0)
    for row in sys.argv[2:]:
        print(row, json.dumps(globals()[row](), indent=None), flush=True)
