#!/usr/bin/env python3
"""Desktop benchmarks, each against a peer in the same run:
  - process start to dashboard load finished, and memory (PSS) of the whole process tree,
    against surf (a minimal WebKitGTK browser) on the same page and server;
  - bridge round trips per second from page script, against the engine's bare custom-scheme
    fetch round trip.
desktop_bench.py --program <exe> --ca-dir <folder> [--runs N]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "e2e"))
from desktop import Session, wait_for  # noqa: E402

PORT = 18443
PAGES = os.path.join(HERE, "pages")


def tree_pss_kib(pgid):
    total = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.getpgid(int(pid)) != pgid:
                continue
            with open("/proc/%s/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except (OSError, ProcessLookupError):
            pass
    return total


def one_load(a, argv_for, page="load.html"):
    with Session(a.program, a.ca_dir, "bench") as s:
        s.start_server(PORT, page, root=PAGES)
        start = time.time()
        p = s._spawn("peer", argv_for(s), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        r = wait_for(lambda: [e for e in s.entries(PORT, "report") if e["report"].get("kind") == "load"], 60)
        if not r:
            raise RuntimeError("no load report from %s" % argv_for(s)[0])
        load = r[0]["t"] - start
        time.sleep(3.0)  # settle, then measure the whole tree
        pss = tree_pss_kib(p.pid)
        return load, pss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--ca-dir", required=True)
    ap.add_argument("--runs", type=int, default=5)
    a = ap.parse_args()
    url = "https://localhost:%d/" % PORT
    ours = lambda s: [a.program]  # noqa: E731
    surf = lambda s: ["surf", "-t", url]  # noqa: E731 (-t: surf cannot trust the test CA otherwise)
    res = {"ours": [], "surf": []}
    for _ in range(a.runs):  # alternate, so that both see the same machine load
        res["ours"].append(one_load(a, ours))
        res["surf"].append(one_load(a, surf))
    load = {k: statistics.median(x[0] for x in v) for k, v in res.items()}
    mem = {k: statistics.median(x[1] for x in v) for k, v in res.items()}
    print("start to dashboard load (median of %d): program %.0f ms, surf %.0f ms, ratio %.3f"
          % (a.runs, load["ours"] * 1000, load["surf"] * 1000, load["ours"] / load["surf"]))
    print("memory of the process tree (PSS, median): program %.1f MiB, surf %.1f MiB, ratio %.3f"
          % (mem["ours"] / 1024, mem["surf"] / 1024, mem["ours"] / mem["surf"]))

    with Session(a.program, a.ca_dir, "bench-bridge") as s:
        s.start_server(PORT, "bridge.html", root=PAGES)
        s.start_app()
        r = s.wait_report(PORT, lambda r: r.get("kind") == "bridge", 180)
        if not r or "error" in r:
            print("bridge benchmark failed: %r" % (r,))
            return 1
        bare, bridge = statistics.median(r["bare"]), statistics.median(r["bridge"])
        print("round trips per second (N=%d awaited, median of 3): bridge %.0f, bare custom-scheme fetch %.0f, "
              "ratio %.3f" % (r["n"], bridge, bare, bridge / bare))
    return 0


if __name__ == "__main__":
    sys.exit(main())
