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


def rollup(pid):
    """PSS and its anonymous + shared-memory part, in KiB: file pages' PSS moves with every other
    process of the machine that maps the same libraries."""
    return wb.proc_sum(pid, "smaps_rollup", "Pss:"), wb.proc_sum(pid, "smaps_rollup", "Pss_Anon:", "Pss_Shmem:")


def per_process(root):
    pids, _ = wb.tree(root)
    parts, anon, by_pid, tasks = {}, {}, {}, {}
    for pid in pids:
        try:
            with open("/proc/%d/comm" % pid) as f:
                name = f.read().strip()
        except OSError:
            continue
        pss, an = rollup(pid)
        parts[name] = parts.get(name, 0) + pss
        anon[name] = anon.get(name, 0) + an
        tasks[name] = tasks.get(name, 0) + wb.proc_sum(pid, "status", "Threads:")
        by_pid[pid] = name
    return parts, anon, by_pid, tasks


def probe_trim(by_pid):
    """Asks each process of the tree, through gdb, to hand its C heap's free pages back
    (malloc_trim): what drops was freed memory the allocator held, what stays is live."""
    for pid, name in sorted(by_pid.items()):
        before = rollup(pid)[1]
        r = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "call (int) malloc_trim(0)"],
                           capture_output=True, text=True, timeout=120)
        time.sleep(1)
        after = rollup(pid)[1]
        print("trim probe: %-16s pid %7d anonymous %7.1f -> %7.1f MiB%s" % (
            name, pid, before / 1024, after / 1024, "" if r.returncode == 0 else " (gdb failed)"), flush=True)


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
    with open(os.path.join(HERE, "pages", "hours.html")) as f:
        page = f.read()
    if a.players_every:
        page = page.replace("setInterval(videos, 5 * 60 * 1000)", "setInterval(videos, %d)" % (a.players_every * 1000))
    if a.keep_players:
        page = page.replace("const KEEP_PLAYERS = false;", "const KEEP_PLAYERS = true;")
    with open(os.path.join(root, "hours.html"), "w") as f:
        f.write(page)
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
    ap.add_argument("--runners", default="program,chromium")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="an environment variable for the program (and the engine's processes it starts)")
    ap.add_argument("--sample", type=float, default=60, help="seconds between readings")
    ap.add_argument("--players-every", type=float, help="seconds between the players' rebuilds (300)")
    ap.add_argument("--keep-players", action="store_true",
                    help="the page keeps its <video> elements and gives them a new source at each rebuild")
    ap.add_argument("--probe-trim", action="store_true",
                    help="at the end, trim each of the program's processes' C heap through gdb")
    a = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    a.program = os.path.realpath(a.program)
    a.media = make_media(a)
    print("machine: %d cores, load average %s" % (os.cpu_count(), " ".join("%.2f" % x for x in os.getloadavg())),
          flush=True)
    runners = a.runners.split(",")
    samples = {which: [] for which in runners}
    with Session(a.program, a.ca_dir, "hours-program") as sp, Session(a.program, a.ca_dir, "hours-chromium") as sc:
        sp.env.update(dict(e.split("=", 1) for e in a.env))
        ports = {"program": a.port, "chromium": a.port + 2}
        sessions = {w: ((sp if w == "program" else sc), ports[w]) for w in runners}
        procs = {w: start(a, sessions[w][0], w, ports[w]) for w in runners}
        t0 = time.monotonic()
        last = time.time()
        while True:
            minute = (time.monotonic() - t0) / 60
            now = time.time()
            for which, p in procs.items():
                parts, anon, by_pid, tasks = per_process(p.pid)
                served = served_since(*sessions[which], last)
                samples[which].append({"minute": minute, "pss": sum(parts.values()), "parts": parts,
                                       "anon": anon, "threads": tasks, "close_wait": close_wait(by_pid), "served": served})
                print("%6.1f min %-9s tree %7.1f MiB  CLOSE_WAIT %3d  served %5d  (%s)  anonymous (%s)  threads (%s)" % (
                    minute, which, sum(parts.values()) / 1024, samples[which][-1]["close_wait"], served,
                    ", ".join("%s %.1f" % (k, v / 1024) for k, v in sorted(parts.items())),
                    ", ".join("%s %.1f" % (k, v / 1024) for k, v in sorted(anon.items())),
                    ", ".join("%s %d" % kv for kv in sorted(tasks.items()))), flush=True)
            last = now
            if minute >= a.minutes:
                break
            time.sleep(a.sample)
        if a.probe_trim and "program" in procs:
            probe_trim(per_process(procs["program"].pid)[2])
    growth = {}
    for which, xs in samples.items():
        tail = [(x["minute"], x["pss"]) for x in xs if x["minute"] >= a.minutes - a.last]
        growth[which] = slope_mib_per_h(tail)
        for name in sorted(xs[-1]["anon"]):
            print("%s %s: anonymous memory growth over the last %.0f min %.2f MiB/h" % (
                which, name, a.last, slope_mib_per_h([(x["minute"], x["anon"].get(name, 0)) for x in xs
                                                      if x["minute"] >= a.minutes - a.last])))
        print("%s: growth over the last %.0f min %.2f MiB/h; CLOSE_WAIT at the end %d (most %d); "
              "fewest requests served in a minute %d" % (
                  which, a.last, growth[which], xs[-1]["close_wait"], max(x["close_wait"] for x in xs),
                  min(x["served"] for x in xs[1:]) if len(xs) > 1 else -1))
    if "program" in growth and "chromium" in growth:
        print("program - chromium: %.2f MiB/h (goal: program at most 5 MiB/h and at most chromium's + 2)"
              % (growth["program"] - growth["chromium"]))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(samples, f, indent=1)
    print("load average at the end: %s" % " ".join("%.2f" % x for x in os.getloadavg()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
