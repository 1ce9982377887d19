"""A Python server with the "Echo" servant of the C++ echo host ("Echo"
answers its arguments, "Fail" raises), serving until SIGTERM. A first word on
the command line is the server's memory limit in bytes."""

import logging
import signal
import sys

import peers  # noqa: F401  (puts the package on the path)
import qorrpc
from step_server import Echo


def main():
    logging.basicConfig(format="%(message)s", level=logging.WARNING)  # the library's warnings on stderr
    limit = int(sys.argv[1]) if len(sys.argv) > 1 else qorrpc.server.DEFAULT_MEMORY_LIMIT
    server = qorrpc.Server(0, memory_limit=limit)
    server.register("Echo", Echo())
    signal.signal(signal.SIGTERM, lambda *_: server.stop())
    print("listening on %d" % server.port, flush=True)
    with server:
        server.serve_forever(0.2)


if __name__ == "__main__":
    main()
