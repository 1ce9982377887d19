#!/usr/bin/env bash
# Instructions (user space, counted by callgrind) and system calls (counted by
# strace) per small call, for the client and the server apart: QorRpc one call
# at a time and pipelined, beside the raw blocking ping-pong and the raw poll()
# server. Each figure is the difference between runs of two lengths over the
# extra calls, so start-up and connecting drop out.
#
#   bench/call_cost.sh BIN [BASELINE_BIN]
#
# BIN is a qorrpc-call-cost; BASELINE_BIN another one (say, built from an older
# tree), measured in the same run for the QorRpc rows. Writes the table to
# standard output; needs valgrind and strace.
set -euo pipefail
bin=$1
baseline=${2:-}
short=${CALL_COST_SHORT:-200}
long=${CALL_COST_LONG:-1200}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for program in "$bin" ${baseline:+"$baseline"}; do
  [ -x "$program" ] || { echo "call_cost.sh: no program $program" >&2; exit 2; }
done
for tool in valgrind strace; do
  command -v "$tool" >/dev/null || { echo "call_cost.sh: $tool is needed" >&2; exit 2; }
done

# wait_for_file FILE PID: the server PID has written its port (at most 60 s).
wait_for_file() {
  for _ in $(seq 600); do
    [ -s "$1" ] && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  echo "call_cost.sh: no port in $1" >&2
  return 1
}

# counted TOOL OUT COMMAND...: runs COMMAND under the counter, its output in OUT.
counted() {
  local tool=$1 out=$2
  shift 2
  if [ "$tool" = instructions ]; then
    valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >/dev/null 2>&1
  else
    strace -f -c -o "$out" "$@" >/dev/null 2>&1
  fi
}

total_of() {
  if [ "$1" = instructions ]; then
    awk '/^(summary|totals):/ {print $2; exit}' "$2"
  else
    awk '$NF == "total" {print $4; exit}' "$2"
  fi
}

# run_pair TOOL BIN SERVER CLIENT CALLS: "server client" totals of one run.
run_pair() {
  local tool=$1 program=$2 server=$3 client=$4 calls=$5
  rm -f "$work"/port "$work"/server.out "$work"/client.out
  counted "$tool" "$work/server.out" "$program" serve "$server" "$work/port" &
  local server_pid=$!
  wait_for_file "$work/port" "$server_pid" || return 1
  if ! counted "$tool" "$work/client.out" "$program" call "$client" "$(cat "$work/port")" "$calls"; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    return 1
  fi
  wait "$server_pid"
  echo "$(total_of "$tool" "$work/server.out") $(total_of "$tool" "$work/client.out")"
}

# per_call TOOL BIN SERVER CLIENT: "server client" per call.
per_call() {
  local a b
  a=$(run_pair "$@" "$short") || { echo "- -"; return; }
  b=$(run_pair "$@" "$long") || { echo "- -"; return; }
  awk -v a="$a" -v b="$b" -v n=$((long - short)) 'BEGIN {
    split(a, x, " "); split(b, y, " ");
    printf "%.0f %.0f\n", (y[1] - x[1]) / n, (y[2] - x[2]) / n }'
}

printf "%-44s %10s %10s %10s %8s %8s %8s\n" "per small call" "instr srv" "instr cli" \
  "instr sum" "sys srv" "sys cli" "sys sum"
row() {
  local label=$1 program=$2 server=$3 client=$4 instructions calls
  instructions=$(per_call instructions "$program" "$server" "$client")
  calls=$(per_call syscalls "$program" "$server" "$client")
  awk -v l="$label" -v i="$instructions" -v c="$calls" 'BEGIN {
    split(i, x, " "); split(c, y, " ");
    if (x[1] == "-") { printf "%-44s %10s\n", l, "(not in this build)"; exit }
    printf "%-44s %10d %10d %10d %8d %8d %8d\n", l, x[1], x[2], x[1] + x[2], y[1], y[2], y[1] + y[2] }'
}
row "QorRpc, one at a time" "$bin" qor qor
if [ -n "$baseline" ]; then
  row "QorRpc, one at a time (baseline build)" "$baseline" qor qor
fi
row "QorRpc, pipelined" "$bin" qor pipelined
if [ -n "$baseline" ]; then
  row "QorRpc, pipelined (baseline build)" "$baseline" qor pipelined
fi
row "raw ping-pong, one at a time" "$bin" raw raw
row "raw poll() server, one at a time" "$bin" poll raw
row "raw poll() server, pipelined" "$bin" poll raw-pipelined
