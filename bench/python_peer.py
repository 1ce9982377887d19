"""The Python peer beside the C++ client, against the C++ echo host, in
alternating rounds: a small call's round trip, small calls pipelined in runs of
1,000, and the echo of a 64 MiB DoubleArray through the standard library's arrays
and through numpy.

    python3 bench/python_peer.py --echo-host PATH --client PATH [--rounds N] [--cpu N]

--cpu runs the host and both clients on that one core, where a loaded machine's
noise is least. Each figure is the median of the rounds, with the range of the
per-round ratio.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))

import qorrpc  # noqa: E402

try:
    import numpy
except ImportError:
    numpy = None


def cpp(client, port, *words):
    done = subprocess.run([client, str(port)] + [str(w) for w in words], capture_output=True, check=True)
    return float(done.stdout)


def python_small(port, calls):
    with qorrpc.Client("127.0.0.1", port, 3) as client:
        client.call("ServiceProvider", "HasInterface", "Echo")
        start = time.perf_counter()
        for _ in range(calls):
            client.call("ServiceProvider", "HasInterface", "Echo")
        return time.perf_counter() - start


def python_pipelined(port, calls):
    """`calls` small calls pipelined in runs of 1,000."""
    run = [("ServiceProvider", "HasInterface", "Echo")] * 1000
    with qorrpc.Client("127.0.0.1", port, 3) as client:
        client.call_pipelined(run)
        start = time.perf_counter()
        for _ in range(0, calls, len(run)):
            client.call_pipelined(run)
        return time.perf_counter() - start


def python_array(port, values, use_numpy):
    with qorrpc.Client("127.0.0.1", port, 3, numpy=use_numpy) as client:
        client.call("Echo", "Echo", values)
        start = time.perf_counter()
        back = client.call("Echo", "Echo", values)[0]
        took = time.perf_counter() - start
        if len(back) != len(values):
            raise RuntimeError("the echo lost elements")
        return took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--echo-host", required=True)
    parser.add_argument("--client", required=True)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--small-calls", type=int, default=20000)
    parser.add_argument("--mib", type=int, default=64)
    parser.add_argument("--cpu", type=int)
    options = parser.parse_args()
    if options.cpu is not None:
        os.sched_setaffinity(0, {options.cpu})  # the host and the C++ client inherit it

    host = subprocess.Popen([options.echo_host], stdout=subprocess.PIPE)
    port = int(host.stdout.readline().split()[-1])
    count = options.mib * 1024 * 1024 // 8
    plain = qorrpc.DoubleArray(range(count))
    shaped = numpy.arange(count, dtype="f8") if numpy is not None else None
    samples = {"cpp small": [], "py small": [], "cpp pipelined": [], "py pipelined": [],
               "cpp array": [], "py array": [], "py numpy": []}
    try:
        for round_ in range(options.rounds):
            print("round %d of %d..." % (round_ + 1, options.rounds), file=sys.stderr)
            samples["cpp small"].append(cpp(options.client, port, "small", options.small_calls))
            samples["py small"].append(python_small(port, options.small_calls))
            samples["cpp pipelined"].append(cpp(options.client, port, "pipelined", options.small_calls))
            samples["py pipelined"].append(python_pipelined(port, options.small_calls))
            samples["cpp array"].append(cpp(options.client, port, "array", options.mib))
            samples["py array"].append(python_array(port, plain, False))
            if shaped is not None:
                samples["py numpy"].append(python_array(port, shaped, True))
    finally:
        host.terminate()
        host.wait()

    median = {name: statistics.median(values) for name, values in samples.items() if values}

    def spread(python, cpp):
        """The range of the per-round ratio of Python's time to C++'s."""
        ratios = [p / c for p, c in zip(samples[python], samples[cpp])]
        return "%.2f-%.2f" % (min(ratios), max(ratios))

    small_cpp = median["cpp small"] / options.small_calls * 1e6
    small_py = median["py small"] / options.small_calls * 1e6
    mib_s = lambda seconds: options.mib / seconds
    pinned = "" if options.cpu is None else ", all on core %d" % options.cpu
    print("Python peer against the C++ echo host, median of %d alternating rounds%s" % (options.rounds, pinned))
    print("  small call round trip      C++ %8.1f us   Python %8.1f us   Python/C++ %.2f (%s)" % (small_cpp, small_py, small_py / small_cpp, spread("py small", "cpp small")))
    piped_cpp = median["cpp pipelined"] / options.small_calls * 1e6
    piped_py = median["py pipelined"] / options.small_calls * 1e6
    print("  small calls pipelined      C++ %8.1f us   Python %8.1f us   Python/C++ %.2f (%s), per call in runs of 1,000" % (piped_cpp, piped_py, piped_py / piped_cpp, spread("py pipelined", "cpp pipelined")))
    cpp_rate = mib_s(median["cpp array"])
    print("  %d MiB DoubleArray echo    C++ %8.0f MiB/s" % (options.mib, cpp_rate))
    py_rate = mib_s(median["py array"])
    print("    Python, array.array      %8.0f MiB/s   %.0f%% of C++ (%.2f x its time, %s)" % (py_rate, 100 * py_rate / cpp_rate, cpp_rate / py_rate, spread("py array", "cpp array")))
    if "py numpy" in median:
        np_rate = mib_s(median["py numpy"])
        print("    Python, numpy            %8.0f MiB/s   %.0f%% of C++ (%.2f x its time, %s)" % (np_rate, 100 * np_rate / cpp_rate, cpp_rate / np_rate, spread("py numpy", "cpp array")))
    else:
        print("    Python, numpy            not measured: numpy is not installed for %s" % sys.executable)


if __name__ == "__main__":
    main()
