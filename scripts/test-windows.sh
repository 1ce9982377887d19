#!/usr/bin/env bash
# Cross-builds the 64-bit Windows DLL (Tevo.QorRpc.Wrapper.dll), the tools and
# the test suite with MinGW-w64 (preset "windows") and runs the suite under Wine
# (the conformance suite's server cases among them, from this machine's Python
# against qorrpc-host.exe, and the static library's package test), then a C host
# built for the MSVC ABI (scripts/test-msvc-abi.sh).
# Installs what it needs on a Debian machine (run as root). The Wine prefix lives
# in build/windows/wine-prefix (about 700 MB, made in a few seconds on first use).
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
command -v wine >/dev/null || need+=(wine)
[ -x /usr/lib/wine/wine64 ] || need+=(wine64)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
# The import library for MSVC-style linkers, and the MSVC-ABI C host built against it.
command -v llvm-dlltool >/dev/null || need+=(llvm)
command -v lld-link >/dev/null || need+=(lld)
command -v clang >/dev/null || need+=(clang)
. scripts/packages.sh
need_packages "${need[@]}"

# One wineserver for the whole run, started before the build lists the tests
# (gtest_discover_tests runs each test program): a server that a test program
# starts itself would hold the caller's output pipe, and every run would wait for
# it to go away. The first start makes the prefix.
mkdir -p build/windows/wine-prefix
export WINEPREFIX="$PWD/build/windows/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# A server that already runs for the prefix (exit 2) serves the run as well.
wineserver -p || [ $? -eq 2 ]
trap 'wineserver -k || true' EXIT
# Wine's own start-up talk (and the services it starts) go to a file, not to the
# caller's output.
if ! scripts/wine-run.sh cmd /c exit >build/windows/wine-start.log 2>&1; then
  cat build/windows/wine-start.log >&2
  exit 1
fi

cmake --preset windows
cmake --build --preset windows -j "$(nproc)"
ctest --preset windows

# The C interface from an MSVC-ABI program, against the Linux build's echo peer.
if [ ! -x build/default/tests/msvc_abi/c_abi_echo ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$(nproc)" --target c_abi_echo
fi
scripts/test-msvc-abi.sh
