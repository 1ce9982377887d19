"""A Python server with the "Echo" servant of the C++ echo host ("Echo"
answers its arguments, "Fail" raises), serving until SIGTERM."""

import signal

import peers  # noqa: F401  (puts the package on the path)
import qorrpc
from step_server import Echo


def main():
    server = qorrpc.Server(0)
    server.register("Echo", Echo())
    signal.signal(signal.SIGTERM, lambda *_: server.stop())
    print("listening on %d" % server.port, flush=True)
    with server:
        server.serve_forever(0.2)


if __name__ == "__main__":
    main()
