"""A Python host as the README's example writes one: a qorrpc.Server with the
setup services and their directory made, driven by serve_forever() until
SIGTERM. Takes [--part-port N]... as qorrpc-host does, prints "listening on
HOST:PORT" first, then, as qorrpc-host does, the keys under "/direct-setup"
that each call changed."""

import argparse
import signal
import sys

import qorrpc
from qorrpc import tools


class ShowingChanges:
    """A setup servant whose every call prints the keys it changed and then
    puts the next part-port once the last one was taken."""

    def __init__(self, servant, database, part_ports):
        # Only the setup methods are public: the server offers every public
        # callable as a method.
        self._database = database
        self._part_ports = part_ports
        for name in ("RegisterServiceProvider", "RegisterParticipant", "FatalError", "YieldToken", "PausedAtSyncPoint"):
            if hasattr(servant, name):
                setattr(self, name, self._showing(getattr(servant, name)))

    def _showing(self, method):
        def call(*args):
            before = self._database.snapshot()
            try:
                return method(*args)
            finally:
                for line in tools.describe_changes(before, self._database.snapshot()):
                    print(line, flush=True)
                put_part_port(self._database, self._part_ports)

        return call


def put_part_port(database, part_ports):
    if part_ports and "/direct-setup/part-port" not in database.snapshot():
        database.make_dir()
        database.put("/direct-setup/part-port", part_ports.pop(0))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--part-port", type=int, action="append", default=[])
    part_ports = parser.parse_args().part_port
    server = qorrpc.Server(0)
    database = tools.Database()
    database.make_dir()
    put_part_port(database, part_ports)
    server.register("ServiceRegistry", ShowingChanges(tools.ServiceRegistry(database), database, part_ports))
    server.register("SyncManager", ShowingChanges(tools.SyncManager(database), database, part_ports))
    signal.signal(signal.SIGTERM, lambda *_: server.stop())
    print("listening on %s:%d" % (server.host, server.port), flush=True)
    with server:
        server.serve_forever(0.2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
