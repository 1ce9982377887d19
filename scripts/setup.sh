#!/usr/bin/env bash
# Checks for what building and testing need on a Debian machine and installs what
# is missing (as root). A contributor who has the compiler, CMake and GoogleTest
# needs nothing else; pkg-config only adds the pkg-config package test, mypy the
# type check of the Python package.
set -euo pipefail
. "$(dirname "$0")/packages.sh"
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
need_packages "${need[@]}"
optional=()
command -v pkg-config >/dev/null || command -v pkgconf >/dev/null || optional+=(pkgconf)
{ python3 -m mypy --version || /usr/bin/python3 -m mypy --version; } >/dev/null 2>&1 || optional+=(python3-mypy)
offer_packages "${optional[@]}"
