"""A small program as a user writes it, checked with mypy --strict: every
name it takes from qorrpc has a type, so none of this is Any."""

from __future__ import annotations

import logging
from typing import List

import qorrpc


def interfaces(host: str, port: int) -> List[str]:
    with qorrpc.Client(host, port, attempts=3, timeout=5.0) as client:
        names = client.call("ServiceProvider", "GetAllInterfaces")[0]
        try:
            client.call("Sequence", "Squares", qorrpc.Int32Array([3, -4]))
        except qorrpc.NotFound as refused:
            logging.getLogger(__name__).info("%s (status %d)", refused, refused.status)
        except qorrpc.CommunicationError as failure:
            reason: str = failure.reason
            code: int = failure.code
            logging.getLogger(__name__).info("%d %s", code, reason)
        return [str(name) for name in names]


class Sequence:
    def Range(self, count: int) -> qorrpc.Int32Array:
        return qorrpc.Int32Array(range(max(0, count)))


def serve() -> int:
    server = qorrpc.Server(0)
    server.register("Sequence", Sequence())
    server.serve_one(0.1)
    kind: qorrpc.Kind = qorrpc.kind_of(qorrpc.Int16(3))
    port: int = server.port
    server.close()
    return port + int(kind)
