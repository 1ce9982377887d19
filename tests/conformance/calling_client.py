"""One client process of the many-clients case: PORT CALLS SECONDS. Makes
CALLS calls on one connection, each answer checked byte for byte and waited
for at most SECONDS; exits 0 when all were right, 1 with the first wrong one."""

import socket
import sys

from conformance import Closed, Reader, case_bytes, key, request, response

CALLS = [
    (case_bytes("request.has_interface"), case_bytes("response.has_interface_yes")),
    (request("ServiceProvider", "HasInterface", [("String", "Nope")]), case_bytes("response.has_interface_no")),
    (case_bytes("request.get_all_interfaces"), case_bytes("response.all_interfaces")),
    (request("SyncManager", "Nope"), response(3)),
]


def main(port, count, wait):
    sock = socket.create_connection(("127.0.0.1", port), timeout=wait)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.sendall(key())
    reader = Reader(sock)
    for i in range(count):
        sent, expected = CALLS[i % len(CALLS)]
        sock.sendall(sent)
        try:
            got = reader.response()
        except (Closed, OSError) as failure:
            print("call %d: %s" % (i, failure))
            return 1
        if got != expected:
            print("call %d: answer %s, expected %s" % (i, got.hex(" "), expected.hex(" ")))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])))
