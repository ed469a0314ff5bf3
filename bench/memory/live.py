#!/usr/bin/env python3
"""The live page shown for minutes, against its floor (README.md beside this file).

The demo dashboard (a clock on each of six camera canvases redrawn every frame, link rows and
alerts re-rendered by timers) stays shown in the real program for --minutes; the tree's PSS is
read every --sample seconds and the page reports its animation frames. Then the window goes to
the tray, and 60 s later the tree's PSS is the floor: what the same page holds once its garbage
is collected (the page extension's work while hidden). The figure is shown / floor.

With --baseline, a second program file (another build, e.g. the program before a change) runs
the same, alternating with --program run by run, so that both see the same machine load.
"""
import argparse
import os
import signal
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "bench", "desktop"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
from desktop import Session, wait_for  # noqa: E402
from desktop_bench import tree_cpu_ticks, tree_pss, window_of  # noqa: E402

DASHBOARD = os.path.join(SOURCE, "demo", "dashboard")
HIDDEN_S = 60


def live_root(s):
    root = os.path.join(s.tmp, "dashboard")
    shutil.copytree(DASHBOARD, root)
    shutil.copy(os.path.join(HERE, "pages", "frames.js"), root)
    index = os.path.join(root, "index.html")
    with open(index, encoding="utf-8") as f:
        html = f.read()
    with open(index, "w", encoding="utf-8") as f:
        f.write(html.replace("<head>", '<head>\n<script src="/frames.js"></script>', 1))
    return root


def mib(kib):
    return kib / 1024.0


def one_run(a, program, name):
    with Session(program, a.ca_dir, "live-" + name) as s:
        s.start_server(a.port, "index.html", root=live_root(s))
        out = open(os.path.join(a.output, name + ".log"), "a") if a.output else subprocess.DEVNULL
        p = s._spawn(name, [program], stdout=out, stderr=subprocess.STDOUT)
        if not wait_for(lambda: [e for e in s.entries(a.port, "report") if e["report"].get("kind") == "load"], 60):
            raise RuntimeError("%s: no load report" % name)
        wid = window_of(s, p.pid)
        if not wid:
            raise RuntimeError("%s showed no window" % name)
        t0, c0 = time.monotonic(), tree_cpu_ticks(p.pid)
        samples = []
        end = t0 + a.minutes * 60
        while True:
            now = time.monotonic()
            total, parts = tree_pss(p.pid)
            samples.append((now - t0, total, parts))
            print("  %s %4.0f s  tree %6.1f MiB  (%s)" % (name, now - t0, mib(total), ", ".join(
                "%s %.1f" % (k, mib(v)) for k, v in sorted(parts.items()))), flush=True)
            if now >= end:
                break
            time.sleep(min(a.sample, max(0.0, end - time.monotonic())))
        t1, c1 = time.monotonic(), tree_cpu_ticks(p.pid)
        cpu = (c1 - c0) / os.sysconf("SC_CLK_TCK") / (t1 - t0) * 100
        frames = [e["report"] for e in s.entries(a.port, "report") if e["report"].get("kind") == "frames"]
        s.x("wmctrl", "-i", "-c", hex(wid))
        if not wait_for(lambda: not window_of(s, p.pid, 0), 10):
            raise RuntimeError("%s: the window did not hide" % name)
        time.sleep(HIDDEN_S)
        floor, floor_parts = tree_pss(p.pid)
        fps = [f["frames"] / (f["ms"] / 1000.0) for f in frames if f["ms"] > 0]
        return {"samples": samples, "floor": floor, "floor_parts": floor_parts, "cpu": cpu, "fps": fps,
                "longest": max((f["longest"] for f in frames), default=0),
                "slow": sum(f["slow"] for f in frames)}


def summary(name, runs):
    print("%s (%d runs):" % (name, len(runs)))
    for r in runs:
        last = r["samples"][-1]
        peak = max(x[1] for x in r["samples"])
        # Collections make a saw-tooth: the middle of the second half's readings says where it sits.
        half = [x[1] for x in r["samples"] if x[0] >= last[0] / 2]
        middle = statistics.median(half)
        page = lambda parts: sum(v for k, v in parts.items() if k.startswith("WebKitWebProces"))  # noqa: E731
        print("  shown %.0f s: tree %.1f MiB (peak %.1f, median of the second half %.1f), floor %.1f MiB: "
              "ratio %.2f (peak %.2f, median %.2f); "
              "page process %.1f / floor %.1f MiB: %.2f; tree CPU shown %.1f %%; frames/s median %.1f, "
              "p10 %.1f; longest gap %.0f ms, gaps over 100 ms %d"
              % (last[0], mib(last[1]), mib(peak), mib(middle), mib(r["floor"]), last[1] / r["floor"],
                 peak / r["floor"], middle / r["floor"],
                 mib(page(last[2])), mib(page(r["floor_parts"])), page(last[2]) / max(1, page(r["floor_parts"])),
                 r["cpu"], statistics.median(r["fps"]) if r["fps"] else 0,
                 sorted(r["fps"])[len(r["fps"]) // 10] if r["fps"] else 0, r["longest"], r["slow"]))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", required=True, help="the program file users start (build/bench/src/tarvex-vision-desktop)")
    ap.add_argument("--baseline", help="another program file to alternate with")
    ap.add_argument("--ca-dir", required=True)
    ap.add_argument("--port", type=int, default=28443)
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--sample", type=float, default=30)
    ap.add_argument("--runs", type=int, default=1, help="runs of each program")
    ap.add_argument("--output", help="a folder for the programs' output (their log lines)")
    a = ap.parse_args()
    # Ended from outside: the sessions still end what they started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    print("machine: %d cores, load average %s" % (os.cpu_count(), " ".join("%.2f" % x for x in os.getloadavg())))
    progs = [("program", os.path.realpath(a.program))]
    if a.baseline:
        progs.append(("baseline", os.path.realpath(a.baseline)))
    res = {n: [] for n, _ in progs}
    for i in range(a.runs):
        for name, program in (progs if i % 2 == 0 else list(reversed(progs))):
            res[name].append(one_run(a, program, name))
    for name, _ in progs:
        summary(name, res[name])
    print("load average at the end: %s" % " ".join("%.2f" % x for x in os.getloadavg()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
