#!/usr/bin/env bash
# Builds the API documentation into <build>/docs/html (default build/default),
# failing on any Doxygen warning. Installs Debian's doxygen (and python3, for
# the header filter) when missing, as root.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}

need=()
command -v doxygen >/dev/null || need+=(doxygen)
command -v python3 >/dev/null || need+=(python3)
. scripts/packages.sh
need_packages "${need[@]}"

if [ -f "$build/CMakeCache.txt" ]; then
  # Configured before Doxygen was there, the build has no docs target yet.
  cmake -S . -B "$build" -DQORRPC_DOCS_WARNINGS_AS_ERRORS=ON >/dev/null
elif [ "$build" = build/default ]; then
  cmake --preset default -DQORRPC_DOCS_WARNINGS_AS_ERRORS=ON >/dev/null
else
  cmake -S . -B "$build" -DQORRPC_DOCS_WARNINGS_AS_ERRORS=ON >/dev/null
fi
cmake --build "$build" --target docs
echo "docs: $build/docs/html/index.html"
