#!/usr/bin/env bash
# The wire protocol is the same on both platforms: the Windows tools under Wine
# and the Linux tools talk to each other over 127.0.0.1, both ways round.
#
#   1. Linux qorrpc-call -> Linux servers: the reference answers.
#   2. Linux qorrpc-call -> Windows servers (qorrpc-host.exe, example_own_servant.exe).
#   3. Windows qorrpc-call.exe -> Linux servers.
#
# Every call's output and exit code, and the keys the host reports changed, must
# be the reference's. Run after both builds exist (scripts/test.sh and
# scripts/test-windows.sh); LINUX_BUILD and WINDOWS_BUILD name other build folders.
set -euo pipefail
cd "$(dirname "$0")/.."

linux=${LINUX_BUILD:-build/default}
windows=${WINDOWS_BUILD:-build/windows}
for tool in "$linux/tools/qorrpc-host" "$linux/tools/qorrpc-call" \
  "$linux/examples/example_own_servant" "$windows/bin/qorrpc-host.exe" \
  "$windows/bin/qorrpc-call.exe" "$windows/bin/example_own_servant.exe"; do
  if [ ! -x "$tool" ] && [ ! -f "$tool" ]; then
    echo "interop: $tool is missing; build both presets first" >&2
    exit 2
  fi
done

export WINEPREFIX="$PWD/$windows/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
work=$(mktemp -d)
server_pids=()
cleanup() {
  for pid in "${server_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${server_pids[@]}"; do
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  done
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$WINEPREFIX"
# A server that already runs for the prefix (exit 2) serves the run as well.
wineserver -p || [ $? -eq 2 ]
scripts/wine-run.sh cmd /c exit >"$work/wine-start.log" 2>&1

# start_server NAME PROGRAM ARGS...: runs a server in the background, waits for
# its "listening on HOST:PORT" line and sets $port and $server_pid.
start_server() {
  local name=$1
  shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  server_pid=$!
  server_pids+=("$server_pid")
  for _ in $(seq 1 200); do
    if grep -q '^listening on ' "$work/$name.out" 2>/dev/null; then
      port=$(head -n 1 "$work/$name.out" | tr -d '\r' | sed 's/.*://')
      return 0
    fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "interop: $name did not start: $(cat "$work/$name.err")" >&2
  exit 1
}

# stop_server NAME: ends the last started server and keeps the lines it printed
# after its first (the keys that changed) in $work/NAME.keys.
stop_server() {
  local name=$1
  sleep 0.5  # the host prints a call's changes after the step that served it
  kill -TERM "$server_pid" 2>/dev/null || true
  for _ in $(seq 1 50); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  tail -n +2 "$work/$name.out" | tr -d '\r' >"$work/$name.keys"
}

host_calls=(
  "ServiceProvider HasInterface String:SyncManager"
  "ServiceProvider HasInterface String:Nowhere"
  "ServiceProvider GetAllInterfaces"
  "ServiceRegistry RegisterServiceProvider String:Sensor String:127.0.0.1 Int32:7000"
  "ServiceRegistry RegisterParticipant String:Sensor"
  "SyncManager FatalError String:disk-full"
  "Nowhere Method Int16:-2"
)
servant_calls=(
  "Sequence Range Int32:5"
  "Sequence Words String:one-word"
  "Sequence Squares Int32Array:[3,-4,46341]"
  "Sequence Squares Int64:3"
)

# call_all LABEL CALLER...: every call against the running server; outputs and
# exit codes into $work/LABEL.calls.
call_all() {
  local label=$1 list=$2
  shift 2
  local -n calls=$list
  : >"$work/$label.calls"
  for call in "${calls[@]}"; do
    local code=0
    # shellcheck disable=SC2086
    "$@" --json 127.0.0.1 "$port" $call >"$work/call.out" 2>"$work/call.err" || code=$?
    {
      echo "> $call"
      tr -d '\r' <"$work/call.out"
      tr -d '\r' <"$work/call.err"
      echo "exit $code"
    } >>"$work/$label.calls"
  done
}

linux_call=("$linux/tools/qorrpc-call")
windows_call=(scripts/wine-run.sh "$windows/bin/qorrpc-call.exe")

run_pair() {
  local label=$1 host_cmd=$2 servant_cmd=$3 caller=$4
  local -n host_ref=$host_cmd servant_ref=$servant_cmd caller_ref=$caller
  start_server "$label-host" "${host_ref[@]}" --port 0 --part-port 6001
  call_all "$label-host" host_calls "${caller_ref[@]}"
  stop_server "$label-host"
  start_server "$label-servant" "${servant_ref[@]}"
  call_all "$label-servant" servant_calls "${caller_ref[@]}"
  stop_server "$label-servant"
}

linux_host=("$linux/tools/qorrpc-host")
linux_servant=("$linux/examples/example_own_servant")
windows_host=(scripts/wine-run.sh "$windows/bin/qorrpc-host.exe")
windows_servant=(scripts/wine-run.sh "$windows/bin/example_own_servant.exe")

run_pair reference linux_host linux_servant linux_call
run_pair to-windows windows_host windows_servant linux_call
run_pair from-windows linux_host linux_servant windows_call

failed=0
passed=0
for label in to-windows from-windows; do
  for part in host.calls host.keys servant.calls; do
    if diff -u "$work/reference-$part" "$work/$label-$part" >"$work/diff"; then
      passed=$((passed + 1))
    else
      echo "interop: $label $part differs from the Linux pair:" >&2
      cat "$work/diff" >&2
      failed=$((failed + 1))
    fi
  done
done
# The reference itself must have worked: every host call but the last answered.
if [ "$(grep -c '^exit 0$' "$work/reference-host.calls")" -ne $((${#host_calls[@]} - 1)) ]; then
  echo "interop: the Linux pair itself failed:" >&2
  cat "$work/reference-host.calls" >&2
  failed=$((failed + 1))
fi
echo "interop: Linux <-> Windows over 127.0.0.1"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
