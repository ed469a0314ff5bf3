#!/usr/bin/env python3
"""Days of a dashboard pressed into hours, in the program and in chromium --app at once
(README.md beside this file): pages/hours.html (snapshots every 200 ms, an alert list
re-rendered 10 times a second with toLocaleTimeString, a chart gaining a point every frame, four
video players torn down and made again every 5 minutes, two MJPEG tiles every 2 minutes), shown,
for --minutes (120). Every 60 s: PSS of each process of each tree and the CLOSE_WAIT sockets of
each tree. Goal: growth over the last 90 minutes at most 5 MiB/h and no more than chromium's +
2 MiB/h; no sockets piling up. The two run side by side, each in its own desktop, so that both
see the same machine load; chromium's server listens on --port + 2.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "bench", "cameras"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
from desktop import Session, wait_for  # noqa: E402
import wall_bench as wb  # noqa: E402


def make_media(a):
    subprocess.run([sys.executable, os.path.join(a.demo, "camera_media.py"), "--out", os.path.join(a.media_dir, "hours"),
                    "--size", "320x180", "--fps", "15", "--seconds", "10", "--kinds", "h264,jpeg"],
                   check=True, stdout=subprocess.DEVNULL)
    return a.media_dir


def close_wait(pids):
    out = subprocess.run(["ss", "-tanpH", "state", "close-wait"], capture_output=True, text=True).stdout
    return sum(1 for line in out.splitlines() for pid in pids if "pid=%d," % pid in line)


def served_since(s, port, since):
    """Requests the runner's server answered since a wall-clock time: a page whose connections
    are all held by streams it let go of stops loading anything."""
    return sum(1 for e in s.entries(port, "request") if e["t"] >= since)


def per_process(root):
    pids, _ = wb.tree(root)
    parts = {}
    for pid in pids:
        try:
            with open("/proc/%d/comm" % pid) as f:
                name = f.read().strip()
        except OSError:
            continue
        parts[name] = parts.get(name, 0) + wb.pss_kib(pid)
    return parts, pids


def slope_mib_per_h(points):
    """Least-squares growth of (minutes, KiB) points, in MiB per hour."""
    n = len(points)
    if n < 2:
        return float("nan")
    mx = sum(p[0] for p in points) / n
    my = sum(p[1] for p in points) / n
    den = sum((p[0] - mx) ** 2 for p in points)
    return sum((p[0] - mx) * (p[1] - my) for p in points) / den / 1024 * 60 if den else float("nan")


def start(a, s, which, port):
    root = os.path.join(s.tmp, "pages")
    os.makedirs(root)
    shutil.copy(os.path.join(HERE, "pages", "hours.html"), root)
    wb.start_server(s, a, root, page="hours.html", port=port)
    url = "https://localhost:%d/" % port
    p = s._spawn(which, wb.runner_argv(s, a, which, url), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_for(lambda: wb.reports(s, port, "load"), 90):
        raise RuntimeError("%s: no load report" % which)
    wid = wb.window_of(s, p.pid)
    if which != "program":
        s.x("xdotool", "windowsize", "--sync", str(wid), str(wb.WIDTH), str(wb.HEIGHT))
    time.sleep(1)
    s.x("xdotool", "mousemove", "--window", str(wid), str(wb.WIDTH // 2), str(wb.HEIGHT // 2), "click", "1")
    if not wait_for(lambda: wb.reports(s, port, "started"), 60):
        raise RuntimeError("%s did not start" % which)
    return p


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", required=True)
    ap.add_argument("--ca-dir", required=True)
    ap.add_argument("--port", type=int, default=28443)
    ap.add_argument("--demo", default=os.path.join(SOURCE, "demo"))
    ap.add_argument("--media-dir", default=os.path.join(SOURCE, "build", "bench-state", "cameras"))
    ap.add_argument("--minutes", type=float, default=120)
    ap.add_argument("--last", type=float, default=90, help="minutes at the end over which growth is taken")
    ap.add_argument("--json")
    a = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    a.program = os.path.realpath(a.program)
    a.media = make_media(a)
    print("machine: %d cores, load average %s" % (os.cpu_count(), " ".join("%.2f" % x for x in os.getloadavg())),
          flush=True)
    samples = {"program": [], "chromium": []}
    with Session(a.program, a.ca_dir, "hours-program") as sp, Session(a.program, a.ca_dir, "hours-chromium") as sc:
        procs = {"program": start(a, sp, "program", a.port), "chromium": start(a, sc, "chromium", a.port + 2)}
        sessions = {"program": (sp, a.port), "chromium": (sc, a.port + 2)}
        t0 = time.monotonic()
        last = time.time()
        while True:
            minute = (time.monotonic() - t0) / 60
            now = time.time()
            for which, p in procs.items():
                parts, pids = per_process(p.pid)
                served = served_since(*sessions[which], last)
                samples[which].append({"minute": minute, "pss": sum(parts.values()), "parts": parts,
                                       "close_wait": close_wait(pids), "served": served})
                print("%6.1f min %-9s tree %7.1f MiB  CLOSE_WAIT %3d  served %5d  (%s)" % (
                    minute, which, sum(parts.values()) / 1024, samples[which][-1]["close_wait"], served,
                    ", ".join("%s %.1f" % (k, v / 1024) for k, v in sorted(parts.items()))), flush=True)
            last = now
            if minute >= a.minutes:
                break
            time.sleep(60)
    growth = {}
    for which, xs in samples.items():
        tail = [(x["minute"], x["pss"]) for x in xs if x["minute"] >= a.minutes - a.last]
        growth[which] = slope_mib_per_h(tail)
        print("%s: growth over the last %.0f min %.2f MiB/h; CLOSE_WAIT at the end %d (most %d); "
              "fewest requests served in a minute %d" % (
                  which, a.last, growth[which], xs[-1]["close_wait"], max(x["close_wait"] for x in xs),
                  min(x["served"] for x in xs[1:]) if len(xs) > 1 else -1))
    print("program - chromium: %.2f MiB/h (goal: program at most 5 MiB/h and at most chromium's + 2)"
          % (growth["program"] - growth["chromium"]))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(samples, f, indent=1)
    print("load average at the end: %s" % " ".join("%.2f" % x for x in os.getloadavg()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
