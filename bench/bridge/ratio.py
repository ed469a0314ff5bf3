#!/usr/bin/env python3
"""The bridge's cost as a ratio against its control, measured in the same run: a whole call of
plugin:app|version from its body's text to its answer's text (BM_BridgeCall) against the same
command found and called without the permission check or JSON (BM_BareDispatch). The two
benchmarks' repetitions are interleaved in random order, so that both see the same machine load.
ratio.py build/bench/bench/bridge/bridge_dispatch_bench [--repetitions 10]
"""
import argparse
import json
import statistics
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bench", help="bridge_dispatch_bench of the bench build")
    ap.add_argument("--repetitions", type=int, default=10)
    ap.add_argument("--min-time", default="0.2")
    a = ap.parse_args()
    out = subprocess.run([a.bench, "--benchmark_filter=^(BM_BridgeCall|BM_BareDispatch)$",
                          "--benchmark_repetitions=%d" % a.repetitions, "--benchmark_enable_random_interleaving=true",
                          "--benchmark_min_time=%s" % a.min_time, "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    runs = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "iteration":
            runs.setdefault(b["run_name"], []).append(b["cpu_time"] if b["time_unit"] == "ns" else None)
    bridge, bare = statistics.median(runs["BM_BridgeCall"]), statistics.median(runs["BM_BareDispatch"])
    print("CPU time per call, median of %d interleaved repetitions: bridge %.0f ns, bare dispatch %.0f ns; "
          "ratio %.2f (the check, the routing by name and the JSON text cost %.0f ns a call)"
          % (a.repetitions, bridge, bare, bridge / bare, bridge - bare))
    return 0


if __name__ == "__main__":
    sys.exit(main())
