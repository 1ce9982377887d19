"""One client process of a crowd: calls HasInterface("ServiceProvider") for
SECONDS seconds on raw sockets, opening a new connection every few calls so
that closes land beside other clients' requests. Prints "calls N unanswered M
refused R": a call is unanswered when no right answer comes within 20 s or its
connection is closed after answering others; a connection closed before its
first answer is refused."""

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
    calls = unanswered = refused = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end and unanswered == 0:
        try:
            sock = peers.raw_connection(port)
        except OSError:
            refused += 1
            continue
        try:
            for index in range(CALLS_PER_CONNECTION):
                calls += 1
                try:
                    sock.sendall(request)
                    if peers.read_response(sock, within=ANSWER_BOUND) != (0, [1]):
                        unanswered += 1
                except socket.timeout:
                    unanswered += 1
                    break
                except OSError:
                    # Closed: refused at a full house (the slots of closed
                    # connections are freed as the server reads their end).
                    refused += 1
                    if index:
                        unanswered += 1
                    break
        finally:
            sock.close()
    print("calls %d unanswered %d refused %d" % (calls, unanswered, refused), flush=True)


if __name__ == "__main__":
    main()
