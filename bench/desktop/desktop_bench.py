#!/usr/bin/env python3
"""Desktop benchmarks, each against a peer in the same run (README.md beside this file):
  load    process start to the demo dashboard's load event, and memory (PSS) of the whole
          process tree once loaded, shown and settled, against surf (a minimal WebKitGTK browser)
          on the same page and server; runs alternate between the two;
  hidden  the program only: memory and CPU of the tree while its window is hidden in the tray,
          against its own memory when shown; the page must still be alive (timers, the bridge)
          and come back without a reload when the tray icon is activated;
  bridge  bridge round trips per second from page script, against the engine's bare
          custom-scheme fetch round trip (bare_scheme.cpp), every answer checked on both sides.
Run it on the optimized program of the bench preset (see README.md).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
from desktop import Session, wait_for  # noqa: E402

PAGES = os.path.join(HERE, "pages")
DASHBOARD = os.path.join(SOURCE, "demo", "dashboard")
WIDTH, HEIGHT = 1280, 820  # the program's window; surf's is set to the same
PARITY = (0.9, 1.1)  # bridge ratios in this band are parity within this machine's noise
SETTLE_S = 5.0


def group_pids(pgid):
    out = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                if os.getpgid(int(pid)) == pgid:
                    out.append(int(pid))
            except (OSError, ProcessLookupError):
                pass
    return out


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


def pss_kib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree_pss(pgid):
    """(total KiB, {process name: KiB}) of a process group."""
    parts = {}
    for pid in group_pids(pgid):
        name = comm(pid)
        parts[name] = parts.get(name, 0) + pss_kib(pid)
    return sum(parts.values()), parts


def tree_cpu_ticks(pgid):
    total = 0
    for pid in group_pids(pgid):
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except (OSError, IndexError, ValueError):
            pass
    return total


def dashboard_root(s):
    """The demo dashboard with the probe script added, in the session's folder."""
    root = os.path.join(s.tmp, "dashboard")
    shutil.copytree(DASHBOARD, root)
    shutil.copy(os.path.join(PAGES, "probe.js"), root)
    index = os.path.join(root, "index.html")
    with open(index, encoding="utf-8") as f:
        html = f.read()
    with open(index, "w", encoding="utf-8") as f:
        f.write(html.replace("<head>", '<head>\n<script src="/probe.js"></script>', 1))
    return root


def window_of(s, pid, timeout=30):
    def find():
        out = s.x("xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", ".").stdout.split()
        return int(out[0]) if out else None
    return wait_for(find, timeout)


def start_and_load(s, argv, port, name):
    """Starts argv, waits for the load report; returns (process, seconds from spawn to load)."""
    s.start_server(port, "index.html", root=dashboard_root(s))
    start = time.time()
    p = s._spawn(name, argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    r = wait_for(lambda: [e for e in s.entries(port, "report") if e["report"].get("kind") == "load"], 60)
    if not r:
        raise RuntimeError("no load report from %s: %r" % (argv[0], s.entries(port)))
    return p, r[0]["t"] - start


def one_load(a, which):
    with Session(a.program, a.ca_dir, "bench-" + which) as s:
        url = "https://localhost:%d/" % a.port
        # surf -t: it cannot be given the bench CA, so it skips the check the program makes.
        argv = [a.program] if which == "program" else ["surf", "-t", url]
        p, load = start_and_load(s, argv, a.port, which)
        wid = window_of(s, p.pid)
        if not wid:
            raise RuntimeError("%s showed no window" % which)
        if which == "surf":
            s.x("xdotool", "windowsize", "--sync", str(wid), str(WIDTH), str(HEIGHT))
        time.sleep(SETTLE_S)
        pss, parts = tree_pss(p.pid)
        return load, pss, parts


def run_load(a):
    res = {"program": [], "surf": []}
    for i in range(a.runs):  # alternate, so that both see the same machine load
        order = ("program", "surf") if i % 2 == 0 else ("surf", "program")
        for which in order:
            res[which].append(one_load(a, which))
    load = {k: statistics.median(x[0] for x in v) for k, v in res.items()}
    mem = {k: statistics.median(x[1] for x in v) for k, v in res.items()}
    # Run i of each side saw about the same machine load: the ratio per pair is the steadier figure.
    pair = statistics.median(p[0] / q[0] for p, q in zip(res["program"], res["surf"]))
    print("start to dashboard load (median of %d alternating runs): program %.0f ms, surf %.0f ms, ratio %.3f; "
          "median of the per-pair ratios %.3f" % (a.runs, load["program"] * 1000, load["surf"] * 1000,
                                                  load["program"] / load["surf"], pair))
    print("  program runs: %s ms" % ", ".join("%.0f" % (x[0] * 1000) for x in res["program"]))
    print("  surf runs:    %s ms" % ", ".join("%.0f" % (x[0] * 1000) for x in res["surf"]))
    print("memory of the process tree, shown (PSS, median): program %.1f MiB, surf %.1f MiB, ratio %.3f"
          % (mem["program"] / 1024, mem["surf"] / 1024, mem["program"] / mem["surf"]))
    for k, v in res.items():
        names = sorted({n for x in v for n in x[2]})
        print("  %s: %s" % (k, ", ".join("%s %.1f" % (n, statistics.median(x[2].get(n, 0) for x in v) / 1024)
                                        for n in names)))
    return 0


def activate_tray(s, pid):
    name = "org.kde.StatusNotifierItem-%d-1" % pid
    return s.x("gdbus", "call", "--session", "--dest", name, "--object-path", "/StatusNotifierItem",
               "--method", "org.kde.StatusNotifierItem.Activate", "0", "0")


def one_hidden(a):
    with Session(a.program, a.ca_dir, "bench-hidden") as s:
        p, _ = start_and_load(s, [a.program], a.port, "program")
        wid = window_of(s, p.pid)
        if not wid:
            raise RuntimeError("the program showed no window")
        time.sleep(SETTLE_S)
        shown, shown_parts = tree_pss(p.pid)
        loads_before = len([e for e in s.entries(a.port, "report") if e["report"].get("kind") == "load"])
        s.x("wmctrl", "-i", "-c", hex(wid))
        if not wait_for(lambda: not window_of(s, p.pid, 0), 10):
            raise RuntimeError("the window did not hide on a close request")
        t0, c0 = time.monotonic(), tree_cpu_ticks(p.pid)
        time.sleep(a.hidden_seconds)
        t1, c1 = time.monotonic(), tree_cpu_ticks(p.pid)
        hidden, hidden_parts = tree_pss(p.pid)
        cpu = (c1 - c0) / os.sysconf("SC_CLK_TCK") / (t1 - t0) * 100
        # What starting gdbus and one call on the bus cost by themselves, just before.
        t = time.time()
        s.x("gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
            "--method", "org.freedesktop.DBus.GetId")
        gdbus_ms = (time.time() - t) * 1000
        shown_at = time.time()
        r = activate_tray(s, p.pid)
        if r.returncode != 0:
            raise RuntimeError("Activate: " + r.stderr)
        back = s.wait_report(a.port, lambda r: r.get("kind") == "visible", 10)
        if not back:
            raise RuntimeError("the page did not become visible again")
        # The page's own clock when it saw itself visible: the report's trip to the server is not counted.
        visible_ms = (back["at"] / 1000 - shown_at) * 1000
        loads = [e["report"] for e in s.entries(a.port, "report") if e["report"].get("kind") == "load"]
        same_page = len(loads) == loads_before and back["id"] == loads[-1]["id"] and back["navigations"] == 1
        return {"shown": shown, "hidden": hidden, "cpu": cpu, "visible_ms": visible_ms, "gdbus_ms": gdbus_ms,
                "same_page": same_page,
                "ticks": back["ticksWhileHidden"], "hidden_s": back["hiddenMs"] / 1000, "bridge": back["bridge"],
                "shown_parts": shown_parts, "hidden_parts": hidden_parts}


def run_hidden(a):
    runs = [one_hidden(a) for _ in range(a.hidden_runs)]
    med = lambda k: statistics.median(r[k] for r in runs)  # noqa: E731
    print("memory of the program's tree (PSS, median of %d runs): shown %.1f MiB, %d s after hiding %.1f MiB, "
          "ratio %.3f" % (len(runs), med("shown") / 1024, a.hidden_seconds, med("hidden") / 1024,
                          statistics.median(r["hidden"] / r["shown"] for r in runs)))
    for key in ("shown_parts", "hidden_parts"):
        names = sorted({n for r in runs for n in r[key]})
        print("  %s: %s" % (key.split("_")[0], ", ".join(
            "%s %.1f" % (n, statistics.median(r[key].get(n, 0) for r in runs) / 1024) for n in names)))
    print("CPU of the tree while hidden (%d s, median): %.3f %% of one core (runs: %s)"
          % (a.hidden_seconds, med("cpu"), ", ".join("%.3f" % r["cpu"] for r in runs)))
    print("shown again from the tray (timed from before the gdbus call): page visible after %s ms; "
          "same page without a reload: %s; a gdbus call alone took %s ms"
          % (", ".join("%.0f" % r["visible_ms"] for r in runs), all(r["same_page"] for r in runs),
             ", ".join("%.0f" % r["gdbus_ms"] for r in runs)))
    print("while hidden: 1 s timer ticks %s over %s s; bridge call from a timer answered %s"
          % ([r["ticks"] for r in runs], ["%.0f" % r["hidden_s"] for r in runs], [r["bridge"] for r in runs]))
    # The engine throttles a hidden page's timers (as a browser does a background tab): alive
    # means they still fire, not at their shown rate.
    ok = all(r["same_page"] and r["bridge"] is not None and not str(r["bridge"]).startswith("error")
             and r["ticks"] >= r["hidden_s"] / 4 for r in runs)
    if not ok:
        print("the page did not stay alive while hidden")
        return 1
    return 0


def run_bridge(a):
    # The machine's load changes from minute to minute: each bridge run is paired with a bare
    # run just before it, and the ratio is taken per pair.
    pairs = []
    for _ in range(a.runs):
        with Session(a.program, a.ca_dir, "bench-bare") as s:
            out = subprocess.run([a.bare, "1500", "2"], env=s.env, capture_output=True, text=True, timeout=300)
            bare = json.loads(out.stdout.strip().splitlines()[-1])
            if not isinstance(bare, list):
                print("bare round trip failed: %r" % (bare,))
                return 1
            bare = statistics.median(bare)
        with Session(a.program, a.ca_dir, "bench-bridge") as s:
            s.start_server(a.port, "bridge.html", root=PAGES)
            s.start_app()
            r = s.wait_report(a.port, lambda r: r.get("kind") == "bridge", 300)
            if not r or "error" in r:
                print("bridge benchmark failed: %r" % (r,))
                return 1
            bridge = statistics.median(r["bridge"])
        pairs.append((bridge, bare))
    ratio = statistics.median(b / c for b, c in pairs)
    verdict = ("parity within noise" if PARITY[0] <= ratio <= PARITY[1]
               else "bridge slower" if ratio < PARITY[0] else "bridge faster")
    print("round trips per second (1500 awaited x2, every answer checked, %d pairs): bridge %.0f, "
          "bare custom-scheme fetch %.0f (medians), median ratio %.3f: %s (%.1f-%.1f counts as parity); "
          "per pair: %s" % (len(pairs), statistics.median(p[0] for p in pairs), statistics.median(p[1] for p in pairs),
                            ratio, verdict, PARITY[0], PARITY[1], ", ".join("%.2f" % (b / c) for b, c in pairs)))
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", required=True, help="the program file users start (build/bench/src/tarvex-vision-desktop)")
    ap.add_argument("--bare", required=True, help="bench-bare-scheme of the same build")
    ap.add_argument("--ca-dir", required=True, help="the folder of the CA compiled into the program (made if missing)")
    ap.add_argument("--port", type=int, default=28443, help="the dashboard port compiled into the program")
    ap.add_argument("--runs", type=int, default=5, help="alternating runs of load, pairs of bridge")
    ap.add_argument("--hidden-runs", type=int, default=3)
    ap.add_argument("--hidden-seconds", type=int, default=60)
    ap.add_argument("--only", default="load,hidden,bridge", help="which of load,hidden,bridge to run")
    a = ap.parse_args()
    print("machine: %d cores, load average %s" % (os.cpu_count(), " ".join("%.2f" % x for x in os.getloadavg())))
    rc = 0
    for part, fn in (("load", run_load), ("hidden", run_hidden), ("bridge", run_bridge)):
        if part in a.only.split(","):
            rc |= fn(a)
            sys.stdout.flush()
    print("load average at the end: %s" % " ".join("%.2f" % x for x in os.getloadavg()))
    return rc


if __name__ == "__main__":
    sys.exit(main())
