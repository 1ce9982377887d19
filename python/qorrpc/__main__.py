"""python3 -m qorrpc call ... | host ...: the two tools."""

import sys

from .tools import call_main, host_main

_USAGE = "usage: python3 -m qorrpc call ARGUMENTS... | host ARGUMENTS...\n"


def main(argv):
    if len(argv) < 1 or argv[0] not in ("call", "host"):
        sys.stderr.write(_USAGE)
        return 2
    return (call_main if argv[0] == "call" else host_main)(argv[1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
