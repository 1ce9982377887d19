"""One peer process of the floods case: PORT KIND CALLS SECONDS.

Keyed kinds make CALLS calls, each on a new connection that sends its key and
GetAllInterfaces and waits at most SECONDS for the answer, then closes
("call-close") or resets ("call-reset") it; they print their outcomes as a
JSON object of counts. The other kinds connect and reset ("reset"), connect and
close ("close"), or connect and hold the connection without a key ("keyless",
a few more than the server's slots at a time) until their standard input ends,
or at most SECONDS."""

import json
import select
import socket
import struct
import sys
import time

from conformance import LIMITS, Closed, Reader, case_bytes, key

CALL = key() + case_bytes("request.get_all_interfaces")
ANSWER = case_bytes("response.all_interfaces")


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def keyed(port, then_reset, calls, wait):
    outcomes = {}
    for _ in range(calls):
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=wait)
        except OSError as refused:
            outcome = "connect failed: %s" % type(refused).__name__
        else:
            try:
                sock.sendall(CALL)
                outcome = "answered" if Reader(sock).response() == ANSWER else "wrong answer"
            except (Closed, OSError) as failure:
                outcome = "no answer: %s" % type(failure).__name__
            (reset if then_reset else socket.socket.close)(sock)
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    print(json.dumps(outcomes))


def hostile(port, how, seconds):
    held = []
    until = time.monotonic() + seconds
    while time.monotonic() < until and not select.select([sys.stdin], [], [], 0)[0]:
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=seconds)
        except OSError:
            continue
        if how == "reset":
            reset(sock)
        elif how == "close":
            sock.close()
        else:
            held.append(sock)
            if len(held) > LIMITS["connections"] + 5:
                held.pop(0).close()
            time.sleep(0.001)
    for sock in held:
        sock.close()


def main(port, kind, calls, seconds):
    if kind.startswith("call-"):
        keyed(port, kind == "call-reset", calls, seconds)
    else:
        hostile(port, kind, seconds)


if __name__ == "__main__":
    main(int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
