#!/bin/sh
# Runs a Windows program of the cross build under Wine: `wine-run.sh prog.exe args...`.
# CTest and gtest_discover_tests call it as the cross-compiling emulator. The Wine
# prefix lives in the build folder (wine-prefix/ beside CMakeCache.txt) unless
# WINEPREFIX is set; Wine's own messages are off. Address space layout
# randomisation is off for the program: without a preloader, Wine sometimes finds
# the address it reserves for its shared data taken and fails to start (exit 1,
# "failed to map the shared user data").
set -eu
if [ -z "${WINEPREFIX:-}" ]; then
  dir=$(cd "$(dirname "$1")" && pwd)
  while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  [ "$dir" = / ] && dir=$(cd "$(dirname "$1")" && pwd)
  WINEPREFIX=$dir/wine-prefix
fi
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if setarch "$(uname -m)" -R true 2>/dev/null; then
  exec setarch "$(uname -m)" -R wine "$@"
fi
exec wine "$@"
