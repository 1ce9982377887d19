"""python3 -m qorrpc call ... | host ...: the two tools."""

from __future__ import annotations

import sys
from typing import Sequence

from .tools import USAGE_ERROR, call_main, host_main, version

USAGE = (
    "usage: python3 -m qorrpc call [OPTION]... HOST PORT ...\n"
    "       python3 -m qorrpc host [OPTION]...\n"
    "The package's two tools, with the words, output and exit codes of qorrpc-call\n"
    "and qorrpc-host.\n"
    "  call       makes one remote call (python3 -m qorrpc call --help tells more)\n"
    "  host       serves the setup services (python3 -m qorrpc host --help tells more)\n"
    "  --help, --version     this text; the package's version\n"
)


def main(argv: Sequence[str]) -> int:
    if argv and argv[0] == "call":
        return call_main(argv[1:])
    if argv and argv[0] == "host":
        return host_main(argv[1:])
    if list(argv) == ["--help"]:
        sys.stdout.write(USAGE)
        return 0
    if list(argv) == ["--version"]:
        sys.stdout.write("qorrpc %s\n" % version())
        return 0
    what = "unknown word '%s'" % argv[0] if argv else "expected call or host"
    sys.stderr.write("python3 -m qorrpc: %s\n%s" % (what, USAGE))
    return USAGE_ERROR


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
