#!/usr/bin/env bash
# The main job: builds the two tools, starts qorrpc-host with a participant port
# set aside, and lets qorrpc-call ask it for its interfaces, register a service
# provider, collect the participant port and report a fatal error, showing the
# keys the host sees change after each call. Ends by itself and stops the host.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh || echo "demo: some packages are missing; trying a plain build" >&2

# The default preset when it configures (it wants the test packages too),
# otherwise a plain build directory without tests.
if cmake --preset default >/dev/null 2>&1; then
  build=build/default
else
  build=build/plain
  cmake -S . -B "$build" -DQORRPC_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target qorrpc-host qorrpc-call -j "$(nproc)" >/dev/null
host_tool=$build/tools/qorrpc-host
call_tool=$build/tools/qorrpc-call

host_out=$(mktemp)
host_err=$(mktemp)
"$host_tool" --port 0 --part-port 6001 >"$host_out" 2>"$host_err" &
host_pid=$!
stop_host() {
  if kill -0 "$host_pid" 2>/dev/null; then
    kill -TERM "$host_pid"
    wait "$host_pid" || true
  fi
  rm -f "$host_out" "$host_err"
}
trap stop_host EXIT

# The host's first line tells its port: "listening on HOST:PORT".
for _ in $(seq 1 100); do
  [ -s "$host_out" ] && break
  sleep 0.1
done
first=$(head -n 1 "$host_out")
case $first in
  "listening on "*) ;;
  *) echo "demo: the host did not start: $(cat "$host_err")" >&2; exit 1 ;;
esac
port=${first##*:}
echo "host| $first"
shown=1

# Prints the host's lines that came since the last look.
host_lines() {
  sleep 0.3
  local total
  total=$(wc -l <"$host_out")
  if [ "$total" -gt "$shown" ]; then
    tail -n +"$((shown + 1))" "$host_out" | head -n "$((total - shown))" | sed 's/^/host| /'
    shown=$total
  fi
  sed 's/^/host! /' "$host_err"
  : >"$host_err"
}

# call [--json] INTERFACE METHOD [KIND:VALUE]...
call() {
  local options=()
  if [ "$1" = --json ]; then
    options=(--json)
    shift
  fi
  echo
  echo "\$ qorrpc-call ${options[*]:+${options[*]} }127.0.0.1 $port$(printf ' %q' "$@")"
  local code=0
  "$call_tool" "${options[@]}" 127.0.0.1 "$port" "$@" || code=$?
  echo "(exit $code)"
  host_lines
}

call ServiceProvider GetAllInterfaces
call ServiceRegistry RegisterServiceProvider String:demo String:127.0.0.1 Int32:7000
call --json ServiceRegistry RegisterParticipant
call SyncManager FatalError "String:disk full"

echo
echo "demo: stopping the host (PID $host_pid)"
kill -TERM "$host_pid"
code=0
wait "$host_pid" || code=$?
echo "demo: the host exited with $code"
