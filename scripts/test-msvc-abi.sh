#!/usr/bin/env bash
# A C host built for the MSVC ABI: tests/msvc_abi/c_abi_echo.c compiled by clang
# for x86_64-pc-windows-msvc against the installed header alone and linked by
# lld-link with the installed import library Tevo.QorRpc.Wrapper.lib (no MSVC
# headers or libraries: the few C runtime functions it uses come from
# msvcrt.dll through an import library made from tests/msvc_abi/msvcrt.def).
# It then sends every kind both ways under Wine:
#
#   1. the MSVC-ABI caller -> the Linux build's echo server
#   2. the Linux build's caller -> the MSVC-ABI server on the DLL
#   3. the MSVC-ABI caller -> the MSVC-ABI server
#
# Run after both builds exist (scripts/test.sh and scripts/test-windows.sh, which
# runs this at its end); LINUX_BUILD and WINDOWS_BUILD name other build folders.
set -euo pipefail
cd "$(dirname "$0")/.."

linux=${LINUX_BUILD:-build/default}
windows=${WINDOWS_BUILD:-build/windows}

need=()
command -v clang >/dev/null || need+=(clang)
command -v lld-link >/dev/null || need+=(lld)
command -v llvm-dlltool >/dev/null || need+=(llvm)
. scripts/packages.sh
need_packages "${need[@]}"

for file in "$linux/tests/msvc_abi/c_abi_echo" "$windows/bin/Tevo.QorRpc.Wrapper.dll" \
  "$windows/bin/Tevo.QorRpc.Wrapper.lib"; do
  if [ ! -f "$file" ]; then
    echo "msvc-abi: $file is missing; build both presets first" >&2
    exit 2
  fi
done

# What an MSVC user takes: the installed include/, lib/Tevo.QorRpc.Wrapper.lib
# and bin/*.dll.
out="$windows/msvc-abi"
rm -rf "$out"
mkdir -p "$out"
cmake --install "$windows" --prefix "$out/prefix" >/dev/null
target=(--target=x86_64-pc-windows-msvc)
clang "${target[@]}" -std=c11 -Wall -Wextra -Wpedantic -Werror -O2 -ffreestanding -nostdlibinc \
  -isystem "$(clang -print-resource-dir)/include" -I "$out/prefix/include" \
  -DQORRPC_ECHO_OWN_ENTRY -c tests/msvc_abi/c_abi_echo.c -o "$out/c_abi_echo.obj"
llvm-dlltool -m i386:x86-64 -d tests/msvc_abi/msvcrt.def -l "$out/msvcrt.lib"
lld-link /nologo /subsystem:console /entry:mainCRTStartup /nodefaultlib \
  "$out/c_abi_echo.obj" "$out/prefix/lib/Tevo.QorRpc.Wrapper.lib" "$out/msvcrt.lib" \
  "/out:$out/c_abi_echo.exe"
cp "$out"/prefix/bin/*.dll "$out/"

export WINEPREFIX="$PWD/$windows/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
# A server that already runs for the prefix (exit 2, as under
# scripts/test-windows.sh) serves the run and is left running.
started=1
wineserver -p || { [ $? -eq 2 ] && started=0; }
if [ "$started" -eq 1 ]; then
  trap 'wineserver -k || true' EXIT
fi
scripts/wine-run.sh cmd /c exit >"$out/wine-start.log" 2>&1

linux_echo=("$linux/tests/msvc_abi/c_abi_echo")
msvc_echo=(scripts/wine-run.sh "$out/c_abi_echo.exe")
failed=0
run() {
  echo "msvc-abi: $1"
  shift
  tests/msvc_abi/echo_pair.sh "$@" || failed=$((failed + 1))
}
run "MSVC-ABI caller -> Linux server" "${linux_echo[@]}" serve -- "${msvc_echo[@]}" call
run "Linux caller -> MSVC-ABI server" "${msvc_echo[@]}" serve -- "${linux_echo[@]}" call
run "MSVC-ABI caller -> MSVC-ABI server" "${msvc_echo[@]}" serve -- "${msvc_echo[@]}" call
if [ "$failed" -ne 0 ]; then
  echo "msvc-abi: $failed of 3 pairs failed" >&2
  exit 1
fi
echo "msvc-abi: every kind both ways, 3 pairs"
