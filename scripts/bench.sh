#!/usr/bin/env bash
# Builds the benchmark suite (Release) and runs it: every figure side by side with
# its raw baseline, alternating rounds. Writes the table as CSV and the plot of
# bulk cost against array size as PNG into build/bench-results/.
#
#   scripts/bench.sh [--python] [rounds]     (default 7, at least 5)
#
# Then the Python peer beside the C++ client (bench/python_peer.py, a few
# seconds, with the interpreter $PYTHON or python3); --python runs that alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python_only=0
if [ "${1:-}" = "--python" ]; then
  python_only=1
  shift
fi
rounds=${1:-7}
build=$root/build/bench
out=$root/build/bench-results

"$root/scripts/setup.sh"
. "$root/scripts/packages.sh"
# Without gnuplot the figures come without their plot.
command -v gnuplot >/dev/null || offer_packages gnuplot-nox

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQORRPC_BUILD_TESTS=OFF \
  -DQORRPC_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target qorrpc-bench qorrpc-bench-client qorrpc-echo-host -j"$(nproc)" >/dev/null
mkdir -p "$out"

python_figures() {
  "${PYTHON:-python3}" "$root/bench/python_peer.py" --rounds "$rounds" \
    --echo-host "$build/tests/support/echo/qorrpc-echo-host" \
    --client "$build/bench/qorrpc-bench-client" | tee "$out/python_peer.txt"
}
if [ "$python_only" -eq 1 ]; then
  python_figures
  exit 0
fi
"$build/bench/qorrpc-bench" --rounds "$rounds" --out "$out" | tee "$out/bench.txt"

if command -v gnuplot >/dev/null; then
  gnuplot <<PLOT
set terminal pngcairo size 900,600 noenhanced
set output "$out/bulk_cost.png"
set datafile separator ","
set title "Echo of a DoubleArray: time per call against array size"
set xlabel "doubles per array"
set ylabel "time per call (microseconds)"
set logscale xy
set key top left
set grid
plot "$out/bulk_sizes.csv" using 1:3 skip 1 with linespoints title "QorRpc", \
     "$out/bulk_sizes.csv" using 1:4 skip 1 with linespoints title "raw TCP, same bytes"
PLOT
  echo "plot: $out/bulk_cost.png"
fi
echo "table: $out/bench.csv, $out/bulk_sizes.csv"
python_figures
