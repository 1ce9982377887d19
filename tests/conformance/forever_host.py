"""A Python host as the README's example writes one: a qorrpc.Server with the
setup services and their directory made, driven by serve_forever() until
SIGTERM. Prints "listening on HOST:PORT" first."""

import signal
import sys

import qorrpc
from qorrpc import tools


def main():
    server = qorrpc.Server(0)
    database = tools.Database()
    database.make_dir()
    server.register("ServiceRegistry", tools.ServiceRegistry(database))
    server.register("SyncManager", tools.SyncManager(database))
    signal.signal(signal.SIGTERM, lambda *_: server.stop())
    print("listening on %s:%d" % (server.host, server.port), flush=True)
    with server:
        server.serve_forever(0.2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
