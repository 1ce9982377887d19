#!/usr/bin/env bash
# Builds the library and runs the whole test suite (default preset).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
preset=${1:-default}
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset"
