#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer,
# libFuzzer) and runs each one for a bounded time on a copy of its seed corpus.
# Fails when any target reports a crash, a leak, a sanitizer finding or a hang.
#
#   fuzz/run.sh [seconds per target, default 60] [target ...]
#
# Environment: FUZZ_BUILD_DIR (default build/fuzz), FUZZ_JOBS (targets run side by
# side, default: all at once), FUZZ_KEEP=1 keeps the work folder (grown corpora,
# logs, reproducers) and prints where it is.
set -euo pipefail

seconds="${1:-60}"
shift || true
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build/fuzz}"
export CC=clang CXX=clang++
. "$root/scripts/packages.sh"

# libFuzzer's runtime comes with clang's runtime package.
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
  >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
  echo "fuzz: clang cannot link libFuzzer; its runtime is needed" >&2
  need_packages "libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev"
fi

# Warnings are not errors here: the warning policy is kept by the regular builds,
# and a warning only clang gives must not stop the fuzzing.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORRPC_BUILD_FUZZERS=ON \
  -DQORRPC_BUILD_TESTS=OFF -DQORRPC_WARNINGS_AS_ERRORS=OFF "-DCMAKE_CXX_FLAGS=$flags" >/dev/null

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for corpus in "$root"/fuzz/corpus/*/; do
    name="$(basename "$corpus")"
    [ -f "$root/fuzz/$name.cpp" ] && targets+=("$name")
  done
fi
cmake --build "$build" --target "${targets[@]}" -j"$(nproc)"

work="$(mktemp -d "${TMPDIR:-/tmp}/qorrpc-fuzz.XXXXXX")"
if [ "${FUZZ_KEEP:-0}" != 1 ]; then
  trap 'rm -rf "$probe" "$work"' EXIT
fi

# The quarantine bounds how much freed memory ASan holds back, so that the rss
# limit catches real growth; a single allocation above the malloc limit is
# reported as a finding (inputs are at most 4 KiB).
export ASAN_OPTIONS="quarantine_size_mb=64:detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

run_one() {
  local name="$1" dir="$work/$1"
  mkdir -p "$dir/corpus" "$dir/findings"
  cp "$root/fuzz/corpus/$name/"* "$dir/corpus/"
  "$build/fuzz/$name" -max_total_time="$seconds" -max_len=4096 -timeout=20 \
    -rss_limit_mb=1024 -malloc_limit_mb=128 -print_final_stats=1 \
    -dict="$root/fuzz/qorrpc.dict" -artifact_prefix="$dir/findings/" \
    "$dir/corpus" >"$dir/log" 2>&1
}

jobs="${FUZZ_JOBS:-${#targets[@]}}"
declare -A pids=()
failed=0
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  run_one "$name" &
  pids[$name]=$!
done
for name in "${targets[@]}"; do
  status=0
  wait "${pids[$name]}" || status=$?
  log="$work/$name/log"
  summary="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)"
  execs="$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' || true)"
  if [ "$status" -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$log" \
    || [ -n "$(ls -A "$work/$name/findings")" ]; then
    echo "FAIL $name (exit $status)"
    grep -E 'ERROR|runtime error|SUMMARY|Test unit written' "$log" | head -20
    tail -n 60 "$log"
    failed=1
  else
    echo "ok   $name: ${execs:-?} runs; ${summary:-no summary}"
  fi
done
if [ "${FUZZ_KEEP:-0}" = 1 ]; then echo "fuzz: work folder kept at $work"; fi
exit "$failed"
