"""One client process of a crowd: calls HasInterface("ServiceProvider") for
SECONDS seconds on raw sockets, opening a new connection every few calls so
that closes land beside other clients' requests. Prints "calls N unanswered M";
a call counts as unanswered when no right answer comes within 20 s."""

import socket
import sys
import time

import peers
from peers import wire

CALLS_PER_CONNECTION = 5
ANSWER_BOUND = 20.0


def main():
    port, seconds = int(sys.argv[1]), float(sys.argv[2])
    request = wire.request_bytes("ServiceProvider", "HasInterface", ["ServiceProvider"])
    calls = unanswered = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end and unanswered == 0:
        sock = peers.raw_connection(port)
        try:
            for _ in range(CALLS_PER_CONNECTION):
                calls += 1
                sock.sendall(request)
                try:
                    if peers.read_response(sock, within=ANSWER_BOUND) != (0, [1]):
                        unanswered += 1
                except (OSError, ConnectionError):
                    unanswered += 1
                    break
        finally:
            sock.close()
    print("calls %d unanswered %d" % (calls, unanswered), flush=True)


if __name__ == "__main__":
    main()
