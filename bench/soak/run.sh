#!/usr/bin/env bash
# Builds qorrpc-soak (optimised, with debug info) and runs it: one server, 25
# client processes, mixed calls for the given time. Fails unless every call was
# answered correctly and the server's descriptors returned to where they began.
#
#   bench/soak/run.sh [seconds, default 60] [more qorrpc-soak options]
#
# Environment: SOAK_BUILD_DIR (default build/soak), SOAK_SANITIZE=1 builds with
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail

seconds="${1:-60}"
shift || true
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${SOAK_BUILD_DIR:-$root/build/soak}"
sanitize=OFF
[ "${SOAK_SANITIZE:-0}" = 1 ] && sanitize=ON

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORRPC_BUILD_BENCHMARKS=ON \
  -DQORRPC_BUILD_TESTS=OFF -DQORRPC_WARNINGS_AS_ERRORS=ON -DQORRPC_SANITIZE="$sanitize" >/dev/null
cmake --build "$build" --target qorrpc_soak -j"$(nproc)" >/dev/null
exec "$build/bench/soak/qorrpc-soak" --seconds "$seconds" "$@"
