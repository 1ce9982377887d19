#!/usr/bin/env bash
# Runs one echo pair: `echo_pair.sh SERVER... -- CALLER...` starts SERVER (which
# prints "listening on HOST:PORT" first), runs `CALLER... 127.0.0.1 PORT`, and
# succeeds when both end with 0. Each side is waited for with a bound.
set -euo pipefail
server=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  server+=("$1")
  shift
done
[ $# -gt 1 ] || { echo "usage: echo_pair.sh SERVER... -- CALLER..." >&2; exit 2; }
shift
caller=("$@")

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"${server[@]}" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
port=
for _ in $(seq 1 600); do
  if grep -q '^listening on ' "$work/server.out" 2>/dev/null; then
    port=$(head -n 1 "$work/server.out" | tr -d '\r' | sed 's/.*://')
    break
  fi
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "echo pair: the server did not start: $(cat "$work/server.out" "$work/server.err")" >&2
  exit 1
fi

caller_code=0
timeout 120 "${caller[@]}" 127.0.0.1 "$port" || caller_code=$?
server_code=
for _ in $(seq 1 300); do
  if ! kill -0 "$server_pid" 2>/dev/null; then
    server_code=0
    wait "$server_pid" || server_code=$?
    break
  fi
  sleep 0.1
done
tr -d '\r' <"$work/server.out" | tail -n +2
if [ "$caller_code" -ne 0 ] || [ "${server_code:-1}" -ne 0 ]; then
  echo "echo pair: caller exit $caller_code, server exit ${server_code:-still running}" >&2
  cat "$work/server.err" >&2
  exit 1
fi
