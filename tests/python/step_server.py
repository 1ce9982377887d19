"""A Python server under test, one serving step per line of input ("T": a
step of up to T seconds), reporting each step's outcome on a line of its own:
"returned", "communication CODE HANDLE", "rpc TEXT". The "Echo" servant
answers its arguments; "Fail" raises ValueError("asked to fail"). A first
word on the command line is the server's memory limit in bytes."""

import logging
import sys

import peers  # noqa: F401  (puts the package on the path)
import qorrpc


class Echo:
    def Echo(self, *args):
        return tuple(args)

    def Fail(self):
        raise ValueError("asked to fail")

    @qorrpc.method("Scale")
    def scale(self, factor: float, values: qorrpc.DoubleArray):
        return qorrpc.DoubleArray(v * factor for v in values)


def main():
    logging.basicConfig(format="%(message)s", level=logging.WARNING)  # the library's warnings on stderr
    limit = int(sys.argv[1]) if len(sys.argv) > 1 else qorrpc.server.DEFAULT_MEMORY_LIMIT
    server = qorrpc.Server(0, memory_limit=limit)
    server.register("Echo", Echo())
    server.register_function("Plain", lambda a, b=0: a + b, "Add")
    print("listening on %d" % server.port, flush=True)
    for line in sys.stdin:
        try:
            server.serve_one(float(line))
            print("returned", flush=True)
        except qorrpc.CommunicationError as failure:
            print("communication %d %d" % (failure.code, failure.handle), flush=True)
        except qorrpc.RpcError as failure:
            print("rpc %s" % failure, flush=True)


if __name__ == "__main__":
    main()
