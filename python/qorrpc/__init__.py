"""A peer of QorRpc hosts in pure Python: the wire protocol, a client, a server
and the two tools (`python3 -m qorrpc call ...`, `python3 -m qorrpc host ...`).

    with qorrpc.Client("127.0.0.1", port) as client:
        names = client.call("ServiceProvider", "GetAllInterfaces")[0]
        client.call("SyncManager", "FatalError", "disk full")

Values map to argument kinds as qorrpc.kinds describes. The library's events
(connections refused, closed or given up, servants that raised) go to the
logger "qorrpc"; nothing is printed unless the program configures logging.
"""

import logging

from .client import Client
from .errors import (
    ArgumentError,
    BadArgument,
    CommunicationError,
    ConnectionFailed,
    GeneralError,
    InterfaceError,
    InterfaceNotFound,
    MethodNotFound,
    NotConnected,
    NotFound,
    PipelineError,
    RequestError,
    RpcError,
    TimedOut,
    status_text,
)
from .kinds import (
    Byte,
    ByteArray,
    Double,
    DoubleArray,
    Float,
    FloatArray,
    Int16,
    Int16Array,
    Int32,
    Int32Array,
    Int64,
    Int64Array,
    Kind,
    String,
    StringArray,
    kind_of,
)
from .server import Server, method

__version__ = "0.1.0"

__all__ = [
    "ArgumentError",
    "BadArgument",
    "Byte",
    "ByteArray",
    "Client",
    "CommunicationError",
    "ConnectionFailed",
    "Double",
    "DoubleArray",
    "Float",
    "FloatArray",
    "GeneralError",
    "Int16",
    "Int16Array",
    "Int32",
    "Int32Array",
    "Int64",
    "Int64Array",
    "InterfaceError",
    "InterfaceNotFound",
    "Kind",
    "MethodNotFound",
    "NotConnected",
    "NotFound",
    "PipelineError",
    "RequestError",
    "RpcError",
    "Server",
    "String",
    "StringArray",
    "TimedOut",
    "kind_of",
    "method",
    "status_text",
]

logging.getLogger("qorrpc").addHandler(logging.NullHandler())
