#!/usr/bin/env python3
"""A camera wall in the program, in surf and in chromium --app, runs alternating in one run
(README.md beside this file): frames presented per tile, stalls, CPU of the process tree plus
Xvfb, the tree's PSS; then the window hidden (the program: closed to the tray; the browsers:
minimized), with a page that pauses its cameras on visibilitychange and with one that does not.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
from desktop import Session, wait_for  # noqa: E402
from waiting import read_line  # noqa: E402

WIDTH, HEIGHT = 1280, 820
STALL_MS = 500


# ---------------------------------------------------------------- processes

def procs():
    """{pid: (ppid, pgid, utime + stime ticks)} of every process."""
    out = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                f = f.read().rsplit(")", 1)[1].split()
            out[int(d)] = (int(f[1]), int(f[2]), int(f[11]) + int(f[12]))
        except (OSError, IndexError, ValueError):
            pass
    return out


def tree(root):
    """The root's process group and every descendant of the root."""
    p = procs()
    pids = {pid for pid, (_, pgid, _) in p.items() if pgid == root}
    pids.add(root)
    grew = True
    while grew:
        grew = False
        for pid, (ppid, _, _) in p.items():
            if ppid in pids and pid not in pids:
                pids.add(pid)
                grew = True
    return pids, p


def ticks(root, extra):
    pids, p = tree(root)
    return sum(p[x][2] for x in pids | set(extra) if x in p)


def proc_sum(pid, name, *keys):
    """The sum of the first numbers of these lines ("Pss:", "Threads:") of /proc/<pid>/<name>;
    0 for a process that is gone."""
    total = 0
    try:
        with open("/proc/%d/%s" % (pid, name)) as f:
            for line in f:
                if line.startswith(keys):
                    total += int(line.split()[1])
    except OSError:
        pass
    return total


def pss_kib(pid):
    return proc_sum(pid, "smaps_rollup", "Pss:")


def tree_pss(root):
    pids, _ = tree(root)
    return sum(pss_kib(x) for x in pids)


def maps_of(root, needle):
    """Whether a page process of the tree maps a file whose path holds needle."""
    pids, _ = tree(root)
    for pid in pids:
        try:
            with open("/proc/%d/comm" % pid) as f:
                if not f.read().startswith(("WebKitWebProces", "chromium")):
                    continue
        except OSError:
            continue
        try:
            with open("/proc/%d/maps" % pid) as f:
                if needle in f.read():
                    return True
        except OSError:
            pass
    return False


# ---------------------------------------------------------------- media and server

def make_media(a):
    """The cameras, made once with the demo's media script into the state folder."""
    out = os.path.join(a.media_dir)
    script = os.path.join(a.demo, "camera_media.py")
    for name, args in (("wall", ["--size", "640x360", "--kinds", "fmp4", "--seconds", "10"]),
                       ("side", ["--size", "320x180", "--kinds", "jpeg", "--seconds", "10", "--hue", "120"])):
        subprocess.run([sys.executable, script, "--out", os.path.join(out, name), "--fps", "15"] + args,
                       check=True, stdout=subprocess.DEVNULL)
    return out


def start_server(s, a, root, page="wall.html", port=None):
    port = port or a.port
    s.make_ca()
    rec = os.path.join(s.tmp, "server.jsonl")
    open(rec, "w").close()
    deadline = time.monotonic() + 300
    while True:
        p = s._spawn("server", [sys.executable, os.path.join(a.demo, "dashboard_server.py"), "--port", str(port),
                                "--cert", os.path.join(a.ca_dir, "server.pem"),
                                "--key", os.path.join(a.ca_dir, "server.key"),
                                "--root", root, "--page", page, "--record", rec, "--media", a.media],
                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = read_line(p, 30, "the dashboard server's start")
        if line.startswith("ready"):
            break
        rest = line + p.stdout.read()
        p.wait()
        if "Address already in use" not in rest or time.monotonic() > deadline:
            raise RuntimeError("server did not start: " + rest)
        time.sleep(2)
    s.records[port] = rec


def reports(s, port, kind=None):
    return [r for r in s.reports(port) if kind is None or r.get("kind") == kind]


# ---------------------------------------------------------------- runners

def runner_argv(s, a, which, url):
    if which == "program-gl":
        return [a.program_gl]
    if which.startswith("program"):
        return [a.program]
    if which == "surf":
        # surf cannot be given a certificate authority: -t lets it past the unknown CA.
        return ["surf", "-t", url]
    # chromium: a throw-away profile whose NSS store trusts the bench CA, as a user's would
    # after importing it.
    nss = os.path.join(s.env["HOME"], ".pki", "nssdb")
    os.makedirs(nss)
    subprocess.run(["certutil", "-d", "sql:" + nss, "-N", "--empty-password"], check=True, env=s.env)
    subprocess.run(["certutil", "-d", "sql:" + nss, "-A", "-n", "tarvex-bench", "-t", "C,,",
                    "-i", os.path.join(a.ca_dir, "ca.pem")], check=True, env=s.env)
    argv = ["chromium", "--user-data-dir=" + os.path.join(s.tmp, "chromium"), "--no-first-run",
            "--no-default-browser-check", "--password-store=basic", "--window-size=%d,%d" % (WIDTH, HEIGHT),
            "--app=" + url]
    if os.geteuid() == 0:
        argv.insert(1, "--no-sandbox")  # chromium refuses to start as root with its sandbox
    return argv


def window_of(s, pid, timeout=60):
    def find():
        for w in s.x("xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", ".").stdout.split():
            g = s.x("xdotool", "getwindowgeometry", w).stdout
            if "Geometry: 1x1" not in g:
                return int(w)
        return None
    return wait_for(find, timeout)


def hide(s, which, wid):
    if which.startswith("program"):
        s.x("wmctrl", "-i", "-c", hex(wid))  # closes to the tray
    else:
        s.x("xdotool", "windowminimize", "--sync", str(wid))


def show(s, which, wid, pid):
    if which.startswith("program"):
        s.x("gdbus", "call", "--session", "--dest", "org.kde.StatusNotifierItem-%d-1" % pid, "--object-path",
            "/StatusNotifierItem", "--method", "org.kde.StatusNotifierItem.Activate", "0", "0")
    else:
        s.x("wmctrl", "-i", "-a", hex(wid))


def per_tile_rates(rs, t_from, t_to):
    """Frames per second of each tile in each report interval inside [t_from, t_to]: presented
    frames counted with requestVideoFrameCallback where the engine calls it back, else the
    decoded frames of getVideoPlaybackQuality (the program's engine never calls it back on its
    CPU compositing path). Returns (rates, stalls, counter)."""
    rs = [r for r in rs if t_from <= r["t"] <= t_to]
    key = "presented" if rs and any(x["presented"] for x in rs[-1]["tiles"]) else "total"
    rates, stalls = [], 0
    for r0, r1 in zip(rs, rs[1:]):
        dt = (r1["t"] - r0["t"]) / 1000.0
        for x0, x1 in zip(r0["tiles"], r1["tiles"]):
            rates.append(((x1[key] or 0) - (x0[key] or 0)) / dt)
            if key == "presented":
                stalls += x1["stalls"] - x0["stalls"]
            elif (x1[key] or 0) == (x0[key] or 0):
                stalls += 1  # no frame in a whole report interval
    return rates, stalls, key


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p))] if xs else 0.0


def one_run(a, which, tiles, hidden):
    with Session(a.program, a.ca_dir, "wall-" + which) as s:
        root = os.path.join(s.tmp, "pages")
        shutil.copytree(os.path.join(HERE, "pages"), root)
        control = os.path.join(root, "control.json")
        with open(control, "w") as f:
            json.dump({"pause": True}, f)
        url = "https://localhost:%d/?tiles=%d" % (a.port, tiles)
        start_server(s, a, root)
        env = dict(s.env)
        xvfb = [p.pid for n, p in s.procs if n == "Xvfb"]
        # The program's start page is compiled in: "/" answers wall.html without the tile count.
        if which.startswith("program"):
            with open(os.path.join(root, "wall.html")) as f:
                html = f.read()
            with open(os.path.join(root, "wall.html"), "w") as f:
                f.write(html.replace('<script src="/wall.js">',
                                     '<script>if (!location.search) history.replaceState(null, "", "?tiles=%d");'
                                     '</script><script src="/wall.js">' % tiles))
        p = s._spawn(which, runner_argv(s, a, which, url), env=env, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
        load = wait_for(lambda: reports(s, a.port, "load"), 90)
        if not load:
            raise RuntimeError("%s: no load report" % which)
        wid = window_of(s, p.pid)
        if not wid:
            raise RuntimeError("%s showed no window" % which)
        if not which.startswith("program"):
            s.x("xdotool", "windowsize", "--sync", str(wid), str(WIDTH), str(HEIGHT))
        time.sleep(1)
        # The same gesture everywhere: a click on the page's start button.
        s.x("xdotool", "mousemove", "--window", str(wid), str(WIDTH // 2), str(HEIGHT // 2), "click", "1")
        if not wait_for(lambda: reports(s, a.port, "started"), 60):
            raise RuntimeError("%s: the wall did not start (%r)" % (which, reports(s, a.port)[-2:]))
        time.sleep(a.warmup)
        t0, c0 = time.monotonic(), ticks(p.pid, xvfb)
        cx0 = ticks(xvfb[0], [])
        first = reports(s, a.port, "tiles")[-1]
        time.sleep(a.seconds)
        t1, c1 = time.monotonic(), ticks(p.pid, xvfb)
        cx1 = ticks(xvfb[0], [])
        pss = tree_pss(p.pid)
        last = reports(s, a.port, "tiles")[-1]
        hz = os.sysconf("SC_CLK_TCK")
        rates, stalls, counter = per_tile_rates(reports(s, a.port, "tiles"), first["t"], last["t"])
        # The engine's own count of frames it presented (the callbacks' presentedFrames), which
        # is not bound to the page's animation frames as the callbacks are.
        md = [((y["mdPresented"] or 0) - (x["mdPresented"] or 0)) / ((last["t"] - first["t"]) / 1000.0)
              for x, y in zip(first["tiles"], last["tiles"])]
        res = {"which": which, "tiles": tiles, "cpu": (c1 - c0) / hz / (t1 - t0) * 100,
               "xvfb_cpu": (cx1 - cx0) / hz / (t1 - t0) * 100, "pss": pss,
               "fps_median": statistics.median(rates) if rates else 0.0, "fps_p10": pct(rates, 0.1),
               "stalls": stalls, "counter": counter, "engine_presented": statistics.median(md) if md else 0.0, "ua": load[0]["ua"], "rvfc": load[0].get("rvfc"), "mse": load[0].get("mse"),
               "errors": last.get("errors"), "gl": maps_of(p.pid, "swrast_dri"),
               "raf": (last["raf"] - first["raf"]) / ((last["t"] - first["t"]) / 1000.0), "last": last}
        for pause in ((True, False) if hidden else ()):
            with open(control, "w") as f:
                json.dump({"pause": pause}, f)
            time.sleep(3)
            before = reports(s, a.port)
            hide(s, which, wid)
            time.sleep(2)
            h0, hc0 = time.monotonic(), ticks(p.pid, xvfb)
            time.sleep(a.hidden_seconds)
            h1, hc1 = time.monotonic(), ticks(p.pid, xvfb)
            during = reports(s, a.port)[len(before):]
            show(s, which, wid, p.pid)
            went_hidden = any(r.get("kind") == "hidden" for r in during)
            tiles_hidden = [r for r in during if r.get("kind") in ("hidden", "tiles") and not r.get("visible")]
            advanced = None
            if len(tiles_hidden) >= 2:
                a0, a1 = tiles_hidden[0]["tiles"], tiles_hidden[-1]["tiles"]
                advanced = {"seconds": (tiles_hidden[-1]["t"] - tiles_hidden[0]["t"]) / 1000.0,
                            "media_s": statistics.median(y["currentTime"] - x["currentTime"] for x, y in zip(a0, a1)),
                            "decoded": statistics.median((y["total"] or 0) - (x["total"] or 0) for x, y in zip(a0, a1))}
            res["hidden_pause" if pause else "hidden_run"] = {
                "cpu": (hc1 - hc0) / hz / (h1 - h0) * 100, "page_hidden": went_hidden, "advanced": advanced}
            time.sleep(5)
        return res


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", required=True, help="the program file users start (build/bench/src/tarvex-vision-desktop)")
    ap.add_argument("--ca-dir", required=True)
    ap.add_argument("--port", type=int, default=28443)
    ap.add_argument("--demo", default=os.path.join(SOURCE, "demo"), help="the folder of camera_media.py and dashboard_server.py")
    ap.add_argument("--media-dir", default=os.path.join(SOURCE, "build", "bench-state", "cameras"))
    ap.add_argument("--runners", default="program,surf,chromium", help="of program, program-gl, surf, chromium")
    ap.add_argument("--program-gl", help="a build of the program whose pages are composited with GL "
                    "(hardware acceleration policy \"always\"), for the runner program-gl")
    ap.add_argument("--tiles", default="4,9")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--warmup", type=float, default=30)
    ap.add_argument("--seconds", type=float, default=180)
    ap.add_argument("--hidden-seconds", type=float, default=60)
    ap.add_argument("--hidden-tiles", default="4", help="walls whose runs end with the hidden phase")
    ap.add_argument("--quick", action="store_true", help="10 s warm-up, 60 s measured, 30 s hidden")
    ap.add_argument("--json")
    a = ap.parse_args()
    # Ended from outside: the sessions still end what they started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    if a.quick:
        a.warmup, a.seconds, a.hidden_seconds = 10, 60, 30
    a.program = os.path.realpath(a.program)
    if a.program_gl:
        a.program_gl = os.path.realpath(a.program_gl)
    a.media = make_media(a)
    runners = a.runners.split(",")
    print("machine: %d cores, load average %s" % (os.cpu_count(), " ".join("%.2f" % x for x in os.getloadavg())),
          flush=True)
    results = []
    n = 0
    for rnd in range(a.rounds):
        for tiles in [int(t) for t in a.tiles.split(",")]:
            order = runners[n % len(runners):] + runners[:n % len(runners)]
            n += 1
            for which in order:
                r = one_run(a, which, tiles, str(tiles) in a.hidden_tiles.split(","))
                results.append(r)
                print(json.dumps({k: v for k, v in r.items() if k != "ua"}), flush=True)
    if a.json:
        with open(a.json, "w") as f:
            json.dump(results, f, indent=1)
    print()
    for tiles in sorted({r["tiles"] for r in results}):
        rows = {w: [r for r in results if r["tiles"] == tiles and r["which"] == w] for w in runners}
        med = lambda w, k: statistics.median(r[k] for r in rows[w]) if rows[w] else float("nan")  # noqa: E731
        print("%d tiles (+1 MJPEG, %d rounds, %.0f s after %.0f s warm-up):" % (tiles, a.rounds, a.seconds, a.warmup))
        for w in runners:
            print("  %-10s frames/s per tile median %5.2f p10 %5.2f (%s; engine's presentedFrames %5.2f)  stalls %3d  "
                  "CPU tree+Xvfb %5.1f %% (Xvfb %4.1f)  PSS %6.1f MiB  rAF %4.1f/s"
                  % (w, med(w, "fps_median"), med(w, "fps_p10"), rows[w][0]["counter"] if rows[w] else "-",
                     med(w, "engine_presented"),
                                                  sum(r["stalls"] for r in rows[w]), med(w, "cpu"), med(w, "xvfb_cpu"),
                                                  med(w, "pss") / 1024, med(w, "raf")))
        for peer in [w for w in runners if not w.startswith("program")]:
            for own in [w for w in runners if w.startswith("program")]:
                if rows[own] and rows[peer]:
                    print("  %s / %s: frames %.2f, CPU %.2f, PSS %.2f" % (
                        own, peer, med(own, "fps_median") / max(0.01, med(peer, "fps_median")),
                        med(own, "cpu") / max(0.01, med(peer, "cpu")), med(own, "pss") / med(peer, "pss")))
    print("load average at the end: %s" % " ".join("%.2f" % x for x in os.getloadavg()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
