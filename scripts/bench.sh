#!/usr/bin/env bash
# Builds the benchmark suite (Release) and runs it: every figure side by side with
# its raw baseline, alternating rounds. Writes the table as CSV and the plot of
# bulk cost against array size as PNG into build/bench-results/.
#
#   scripts/bench.sh [--python | --peers] [rounds]     (default 7, at least 5)
#
# Then instructions and system calls per small call, each side apart
# (bench/call_cost.sh, when valgrind and strace are there; $BASELINE_CALL_COST
# names the qorrpc-call-cost of another build to measure beside it, call_cost.txt).
# Then the Python peer beside the C++ client (bench/python_peer.py, a few
# seconds, with the interpreter $PYTHON or python3; PYTHON_PEER_CPU=N runs it all
# on core N); --python runs that alone.
# --peers also builds the small call and the 64 MiB double array in gRPC and
# Cap'n Proto from the system's packages (installed when missing) and puts them
# side by side with this library and the same raw baselines: peers.txt,
# peers.csv and a second panel of the plot.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python_only=0
peers=0
case "${1:-}" in
  --python)
    python_only=1
    shift
    ;;
  --peers)
    peers=1
    shift
    ;;
esac
rounds=${1:-7}
build=$root/build/bench
out=$root/build/bench-results

"$root/scripts/setup.sh"
. "$root/scripts/packages.sh"
# Without gnuplot the figures come without their plot.
command -v gnuplot >/dev/null || offer_packages gnuplot-nox
peer_packages=(libgrpc++-dev protobuf-compiler-grpc protobuf-compiler libprotobuf-dev libcapnp-dev capnproto)
if [ "$peers" -eq 1 ]; then
  missing=()
  for package in "${peer_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
  done
  need_packages "${missing[@]}"
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQORRPC_BUILD_TESTS=OFF \
  -DQORRPC_BUILD_BENCHMARKS=ON -DQORRPC_BUILD_PEER_BENCHMARKS=$([ "$peers" -eq 1 ] && echo ON || echo OFF) >/dev/null
targets=(qorrpc-bench qorrpc-bench-client qorrpc-echo-host qorrpc-call-cost)
[ "$peers" -eq 0 ] || targets+=(qorrpc-bench-peers)
cmake --build "$build" --target "${targets[@]}" -j"$(nproc)" >/dev/null
mkdir -p "$out"

python_figures() {
  "${PYTHON:-python3}" "$root/bench/python_peer.py" --rounds "$rounds" ${PYTHON_PEER_CPU:+--cpu "$PYTHON_PEER_CPU"} \
    --echo-host "$build/tests/support/echo/qorrpc-echo-host" \
    --client "$build/bench/qorrpc-bench-client" | tee "$out/python_peer.txt"
}
if [ "$python_only" -eq 1 ]; then
  python_figures
  exit 0
fi
"$build/bench/qorrpc-bench" --rounds "$rounds" --out "$out" | tee "$out/bench.txt"
if [ "$peers" -eq 1 ]; then
  echo
  echo "peer packages:"
  dpkg-query -W -f='  ${Package} ${Version}\n' "${peer_packages[@]}" | tee "$out/peer_versions.txt"
  "$build/bench/peers/qorrpc-bench-peers" --rounds "$rounds" --out "$out" | tee "$out/peers.txt"
  # One bar per library for the 64 MiB call, its raw baseline beside it.
  grep 'bulk 64 MiB' "$out/peers.csv" | awk -F, '{gsub(/"/, "", $1); sub(/ bulk 64 MiB one way/, "", $1);
    print $1 "," $3 "," $4}' >"$out/peers_bulk.csv"
fi

if command -v gnuplot >/dev/null; then
  # The plot says when and where it was measured.
  cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo 2>/dev/null || true)
  measured="$(date -u +%Y-%m-%d), ${cpu:-$(uname -m)}, nproc $(nproc)"
  size="900,600"
  [ "$peers" -eq 0 ] || size="1500,600"
  {
    echo "set terminal pngcairo size $size noenhanced"
    echo "set output \"$out/bulk_cost.png\""
    echo 'set datafile separator ","'
    [ "$peers" -eq 0 ] || echo "set multiplot layout 1,2"
    cat <<PLOT
set title "Echo of a DoubleArray: time per call against array size\n$measured"
set xlabel "doubles per array"
set ylabel "time per call (microseconds)"
set logscale xy
set key top left
set grid
plot "$out/bulk_sizes.csv" using 1:3 skip 1 with linespoints title "QorRpc", \
     "$out/bulk_sizes.csv" using 1:4 skip 1 with linespoints title "raw TCP, same bytes"
PLOT
    if [ "$peers" -eq 1 ]; then
      cat <<PLOT
unset logscale
set title "64 MiB of doubles one way: time per call, each beside raw TCP in the same run\n$measured"
set xlabel ""
set ylabel "time per call (ms)"
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set yrange [0:*]
set key top left
plot "$out/peers_bulk.csv" using 2:xtic(1) title "library", "" using 3 title "raw TCP"
unset multiplot
PLOT
    fi
  } | gnuplot
  echo "plot: $out/bulk_cost.png"
fi
echo "table: $out/bench.csv, $out/bulk_sizes.csv"
if command -v valgrind >/dev/null && command -v strace >/dev/null; then
  echo
  echo "instructions and system calls per small call:"
  "$root/bench/call_cost.sh" "$build/bench/qorrpc-call-cost" ${BASELINE_CALL_COST:-} |
    tee "$out/call_cost.txt"
fi
[ "$peers" -eq 0 ] || echo "peers: $out/peers.txt, $out/peers.csv"
python_figures
