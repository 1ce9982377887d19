"""Calls a type checker is to refuse: the package's types are no Any."""

import qorrpc

client = qorrpc.Client("127.0.0.1", "5000")
client.call("ServiceProvider", 7)
reason: int = qorrpc.CommunicationError(-6).reason
qorrpc.Server(0).serve_one("soon")
