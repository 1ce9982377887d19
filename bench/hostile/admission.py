"""What a host does when peers flood its accept and when it runs out of
descriptors, measured from outside with raw sockets on 127.0.0.1.

    python3 bench/hostile/admission.py flood [--seconds 10] -- HOST_COMMAND...
    python3 bench/hostile/admission.py descriptors [--limit 16] [--held 100] -- HOST_COMMAND...

HOST_COMMAND starts the host under test (qorrpc-host, the C host, `python3 -m
qorrpc host`); its first output line ends in its port.

flood: 6 processes for --seconds, two of each: connect, key, call, close;
connect and reset; connect, key, call, reset. Prints how many keyed calls were
made and how many of them the host closed without their answer.

descriptors: the host under a descriptor limit of --limit, held full by
--held keyless sockets for 10 s. Prints the host's CPU seconds in those 10 s,
its stderr lines, whether a client is answered meanwhile, and how long a new
client waits for its answer once all but a tenth of the held sockets close."""

import argparse
import multiprocessing
import os
import resource
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "conformance"))

from conformance import Closed, Reader, case_bytes, child_env, key  # noqa: E402

CALL = key() + case_bytes("request.get_all_interfaces")
ANSWER = case_bytes("response.all_interfaces")
CALL_WAIT = 10.0


def start(command, limit=None):
    def lower_limit():
        if limit is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

    host = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=child_env(), preexec_fn=lower_limit)
    first = host.stdout.readline().decode()
    if not first:
        host.kill()
        sys.exit("the host did not start: %s" % host.stderr.read().decode(errors="replace"))
    return host, int(first.strip().rsplit(":", 1)[1])


def stop(host):
    host.terminate()
    try:
        _, err = host.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        host.kill()
        _, err = host.communicate()
    return err.decode(errors="replace")


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def keyed_call(port, wait=CALL_WAIT):
    """'answered', 'lost' (closed or reset before the answer) or 'timed out';
    the socket when answered."""
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=wait)
    except OSError:
        return "refused", None
    try:
        sock.sendall(CALL)
        got = Reader(sock).response()
        return ("answered" if got == ANSWER else "wrong answer"), sock
    except (Closed, ConnectionError):
        sock.close()
        return "lost", None
    except socket.timeout:
        sock.close()
        return "timed out", None


def flooder(kind, port, seconds, results):
    counts = {}
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if kind == "reset":
            try:
                reset(socket.create_connection(("127.0.0.1", port), timeout=CALL_WAIT))
            except OSError:
                pass
            continue
        outcome, sock = keyed_call(port)
        counts[outcome] = counts.get(outcome, 0) + 1
        if sock is not None:
            (reset if kind == "call-reset" else socket.socket.close)(sock)
    results.put(counts)


def flood(command, seconds):
    host, port = start(command)
    results = multiprocessing.Queue()
    kinds = ["call-close", "reset", "call-reset"] * 2
    workers = [multiprocessing.Process(target=flooder, args=(k, port, seconds, results)) for k in kinds]
    for worker in workers:
        worker.start()
    totals = {}
    for _ in workers:
        for outcome, n in results.get(timeout=seconds + 120).items():
            totals[outcome] = totals.get(outcome, 0) + n
    for worker in workers:
        worker.join()
    err = stop(host)
    calls = sum(totals.values())
    lost = calls - totals.get("answered", 0)
    print("flood: %d keyed calls, %d without their answer (%.1f %%): %s" %
          (calls, lost, 100.0 * lost / max(calls, 1), totals))
    print("flood: host stderr lines: %d" % len(err.splitlines()))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def descriptors(command, limit, held_count):
    host, port = start(command, limit)
    held = []
    for _ in range(held_count):
        sock = socket.socket()
        sock.setblocking(False)
        sock.connect_ex(("127.0.0.1", port))
        held.append(sock)
    time.sleep(1.0)
    before = cpu_seconds(host.pid)
    time.sleep(10.0)
    spent = cpu_seconds(host.pid) - before
    meanwhile, sock = keyed_call(port, wait=3.0)
    if sock is not None:
        sock.close()
    for sock in held[: held_count - held_count // 10]:
        sock.close()
    freed = time.monotonic()
    outcome = "never"
    for _ in range(40):
        answered, sock = keyed_call(port, wait=2.0)
        if sock is not None:
            sock.close()
            outcome = "%.1f s" % (time.monotonic() - freed)
            break
        time.sleep(0.5)
    for sock in held:
        sock.close()
    err = stop(host)
    print("descriptors: %.2f CPU seconds in 10 s; a client meanwhile: %s; once %d closed, served after %s" %
          (spent, meanwhile, held_count - held_count // 10, outcome))
    lines = err.splitlines()
    print("descriptors: host stderr lines: %d%s" % (len(lines), "".join("\n    " + line for line in lines[:5])))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("what", choices=["flood", "descriptors"])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--limit", type=int, default=16)
    parser.add_argument("--held", type=int, default=100)
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    if args.what == "flood":
        flood(args.command, args.seconds)
    else:
        descriptors(args.command, args.limit, args.held)


if __name__ == "__main__":
    main()
