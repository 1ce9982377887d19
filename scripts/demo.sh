#!/usr/bin/env bash
# The main job: builds the tools and shows a host serving and a client calling.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "The demonstration arrives with the wrapper and its tools."
