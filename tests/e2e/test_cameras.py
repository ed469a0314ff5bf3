#!/usr/bin/env python3
"""End-to-end tests of live cameras and page visibility in the program's window.

test_cameras.py <case> --program <exe> --ca-dir <folder> [--probe <exe>] [--artifacts <folder>]
Each case runs in its own private desktop (tests/e2e/desktop.py) against the loopback https
server of demo/, which streams media that demo/camera_media.py makes with ffmpeg at test time.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from desktop import DEMO, Session, read_records, run_case  # noqa: E402
from waiting import Failure, check, wait_for  # noqa: E402

DASHBOARD = 18443
VIDEOS = ("h264", "fmp4", "vp8", "vp9")


def make_media(s):
    """One camera, "cam", in the forms the pages use: 320x180 at 15 frames a second."""
    folder = os.path.join(s.tmp, "media")
    subprocess.run([sys.executable, os.path.join(DEMO, "camera_media.py"), "--out", os.path.join(folder, "cam"),
                    "--size", "320x180", "--fps", "15", "--seconds", "6"],
                   check=True, stdout=subprocess.DEVNULL)
    return folder


def tile_pixels(shot, rect):
    """The RGB bytes of one tile of a window screenshot."""
    x, y, w, h = rect
    r = subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-depth", "8", "rgb:-"],
                       capture_output=True, check=True)
    return r.stdout


def changed_share(a, b):
    """The share of pixels that differ clearly between two RGB captures of the same size."""
    if not a or len(a) != len(b):
        return 0.0
    changed = sum(1 for i in range(0, len(a), 3)
                  if abs(a[i] - b[i]) + abs(a[i + 1] - b[i + 1]) + abs(a[i + 2] - b[i + 2]) > 24)
    return changed / (len(a) // 3)


def process_tree(roots):
    """These processes and all their descendants, the engine's sandboxed ones among them (each
    bubblewrap sandbox is a session of its own)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    tree, todo = set(), list(roots)
    while todo:
        pid = todo.pop()
        if pid not in tree:
            tree.add(pid)
            todo.extend(children.get(pid, []))
    return tree


def sockets_of(port, pids, state="all"):
    """Lines of `ss` for TCP sockets to or from `port` in `state`, held by one of `pids`."""
    out = subprocess.run(["ss", "-Htanp", "state", state], capture_output=True, text=True).stdout
    return [line for line in out.splitlines()
            if re.search(r":%d\b" % port, line) and pids & {int(p) for p in re.findall(r"pid=(\d+)", line)}]


def case_camera_wall(s, a):
    """Every camera form plays: the videos' frame counts and clocks advance, the MJPEG and
    snapshot pictures change, the screen shows each tile move; then the MJPEG tile, torn down and
    made again 20 times, leaves no half-closed connection and every new stream plays."""
    s.start_server(DASHBOARD, "cameras.html", media=make_media(s))
    s.start_app()
    wid = s.wait_window(30)
    check(wid, "the window never became visible")
    first = s.wait_report(DASHBOARD, lambda r: r.get("kind") in ("wall", "error") and r.get("step", "first") == "first", 40)
    check(first and first["kind"] == "wall", "the wall did not start: %r\n%s" % (first, s.app_output()))
    shots = []
    for n in (1, 2):
        shot = os.path.join(s.tmp, "wall-%d.png" % n)
        check(s.screenshot(wid, shot), "no screenshot of the window")
        shots.append(shot)
        time.sleep(1.0)
    second = s.wait_report(DASHBOARD, lambda r: r.get("kind") == "wall" and r["step"] == "second", 20)
    check(second, "the wall reported only once")
    if a.artifacts:
        subprocess.run(["cp", shots[-1], os.path.join(a.artifacts, "camera-wall.png")])
    print("support:", first["support"])
    for kind in sorted(second["stats"]):
        print("%-8s %r -> %r" % (kind, first["stats"][kind], second["stats"][kind]))

    sup = first["support"]
    check(sup["h264"] in ("probably", "maybe"), "H.264 cannot play: %r" % sup)
    check(sup["mse"] is True, "Media Source Extensions take no H.264: %r" % sup)
    check(sup["vp8"] and sup["vp9"], "WebM cannot play: %r" % sup)
    seconds = (second["at"] - first["at"]) / 1000.0
    for kind in VIDEOS:
        before, after = first["stats"][kind], second["stats"][kind]
        check(after["error"] is None and after["width"] == 320, "%s: %r" % (kind, after))
        # Three seconds of a 15 fps camera; a loaded machine may decode fewer.
        check(after["frames"] - before["frames"] >= 10, "%s: %d new frames in %.1f s" % (
            kind, after["frames"] - before["frames"], seconds))
        check(after["currentTime"] - before["currentTime"] >= 1.0, "%s: the clock advanced %.2f s in %.1f s" % (
            kind, after["currentTime"] - before["currentTime"], seconds))
        check(after["dropped"] <= after["frames"] // 2, "%s: dropped %d of %d frames" % (
            kind, after["dropped"], after["frames"]))
    mj = (first["stats"]["mjpeg"], second["stats"]["mjpeg"])
    check(mj[1]["width"] == 320 and mj[1]["pictures"] - mj[0]["pictures"] >= 10, "MJPEG: %r" % (mj,))
    sn = (first["stats"]["snapshot"], second["stats"]["snapshot"])
    check(sn[1]["loads"] - sn[0]["loads"] >= 3 and sn[1]["pictures"] > sn[0]["pictures"], "snapshots: %r" % (sn,))

    # What the screen shows: each tile's picture changes between the two captures.
    scale = second.get("dpr", 1)
    for kind, rect in sorted(second["rects"].items()):
        rect = [int(round(v * scale)) for v in rect]
        share = changed_share(tile_pixels(shots[0], rect), tile_pixels(shots[1], rect))
        print("%-8s %.1f %% of the tile's pixels changed on screen" % (kind, share * 100))
        check(share > 0.01, "%s: the tile did not change on screen (%.2f %%)" % (kind, share * 100))

    churn = s.wait_report(DASHBOARD, lambda r: r.get("kind") == "churn", 120)
    check(churn, "the MJPEG tile's rounds did not finish")
    slow = [r for r in churn["rounds"] if r["pictures"] < 3]
    check(not slow, "new MJPEG streams did not play: %r" % slow)
    print("rounds: slowest %d ms" % max(r["ms"] for r in churn["rounds"]))

    def streams():
        opened = {e["stream"] for e in s.entries(DASHBOARD, "mjpeg-open")}
        closed = {e["stream"] for e in s.entries(DASHBOARD, "mjpeg-close")}
        return opened, closed
    # Each stream let go of is closed by the engine: only the last one stays open.
    check(wait_for(lambda: len(streams()[0] - streams()[1]) <= 1, 15),
          "streams still open after their tiles went: %d of %d" % (len(streams()[0] - streams()[1]), len(streams()[0])))
    check(len(streams()[0]) == 21, "%d MJPEG streams were opened, not 21" % len(streams()[0]))
    # Sockets of the program's whole tree (its network process holds the connections) and the
    # server's that wait for their own side to close.
    def ours():
        return process_tree([s.app.pid, s.servers[DASHBOARD].pid])
    engine = process_tree([s.app.pid])
    check(sockets_of(DASHBOARD, engine, "established"),
          "no process of the program's tree %r holds the open stream's connection" % sorted(engine))
    check(wait_for(lambda: not sockets_of(DASHBOARD, ours(), "close-wait"), 10),
          "half-closed connections: %r" % sockets_of(DASHBOARD, ours(), "close-wait"))
    check(s.app_alive(), "the program ended")


def case_page_visibility(s, a):
    """Minimized or closed to the tray, the page is hidden and hears of it; shown again, visible.
    The page's pattern lets its MJPEG camera go while hidden and takes it up again."""
    s.start_server(DASHBOARD, "visibility.html", media=make_media(s))
    app = s.start_app()
    tray = s.item_name(app.pid)
    check(tray, "no tray icon on the bus")
    wid = s.wait_window(30)
    check(wid, "the window never became visible")
    seen = {"n": -1}

    def reached(state, what):
        r = s.wait_report(DASHBOARD, lambda r: r.get("kind") == "visibility" and r["n"] > seen["n"]
                          and r["state"] == state, 20)
        check(r, "%s: the page never became %s; it saw %r" % (
            what, state, [(r["event"], r["state"]) for r in s.reports(DASHBOARD) if r.get("kind") == "visibility"]))
        check(r["hidden"] == (state == "hidden"), "%s: document.hidden %r" % (what, r["hidden"]))
        seen["n"] = r["n"]
        return r

    def streams(kind):
        return len(s.entries(DASHBOARD, kind))

    reached("visible", "shown at start")
    # The page may load before the window is mapped, hidden, and open its stream on the change.
    check(wait_for(lambda: streams("mjpeg-open") > streams("mjpeg-close"), 20), "the camera's stream did not start")
    steps = [
        ("minimized", "hidden", lambda: s.x("xdotool", "windowminimize", "--sync", str(wid))),
        ("restored", "visible", lambda: s.x("wmctrl", "-i", "-a", hex(wid))),
        ("closed to the tray", "hidden", lambda: s.x("wmctrl", "-i", "-c", hex(wid))),
        ("shown from the tray", "visible",
         lambda: s.gdbus(tray, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", "0", "0")),
    ]
    for what, state, act in steps:
        opened, closed = streams("mjpeg-open"), streams("mjpeg-close")
        r = act()
        check(r.returncode == 0, "%s: %s" % (what, r.stderr))
        got = reached(state, what)
        if what == "closed to the tray":
            check(wait_for(lambda: not s.window_ids(), 10), "%s: the window is still mapped" % what)
        check(got["event"] == "change", "%s: no visibilitychange event: %r" % (what, got))
        if state == "hidden":
            check(got["videoPaused"], "%s: the video plays on" % what)
            check(wait_for(lambda: streams("mjpeg-close") > closed, 10), "%s: the camera's stream stayed open" % what)
        else:
            check(wait_for(lambda: streams("mjpeg-open") > opened, 10), "%s: the camera did not come back" % what)
        print("%s: %s" % (what, state))
    check(s.app_alive(), "the program ended")


PLUGIN_PACKAGES = {"core": "libgstreamer1.0-0", "base": "gstreamer1.0-plugins-base",
                   "good": "gstreamer1.0-plugins-good", "libav": "gstreamer1.0-libav", "bad": "gstreamer1.0-plugins-bad"}


def plugin_folder(s, packages):
    """A folder with the GStreamer plugins of these Debian packages only, as a system that has
    installed just them has."""
    folder = os.path.join(s.tmp, "plugins")
    os.makedirs(folder)
    for name in ["core"] + packages:
        files = subprocess.run(["dpkg", "-L", PLUGIN_PACKAGES[name]], capture_output=True, text=True, check=True)
        for f in files.stdout.split():
            if "/gstreamer-1.0/" in f and f.endswith(".so"):
                os.symlink(f, os.path.join(folder, os.path.basename(f)))
    return folder


def case_camera_decoders(s, a):
    """The engine with the plugins of exactly the packages the Debian package's Depends allows:
    H.264 plays, as a file and through Media Source Extensions, with either alternative, and
    without both, it does not (what the engine's own dependencies bring)."""
    cases = [(["base", "good", "libav"], True), (["base", "good", "bad"], True), (["base", "good"], False)]
    media = make_media(s)
    for packages, plays in cases:
        with Session(a.program, a.ca_dir, "decoders") as one:
            folder = plugin_folder(one, packages)
            one.start_server(DASHBOARD, "decoders.html", media=media)
            one.start_app({"GST_PLUGIN_SYSTEM_PATH_1_0": folder, "GST_PLUGIN_PATH_1_0": "",
                           "GST_REGISTRY_1_0": os.path.join(one.tmp, "registry.bin")})
            r = one.wait_report(DASHBOARD, lambda r: r.get("kind") == "decoders", 60)
            what = "+".join(packages)
            check(r and "error" not in r, "%s: the page reported %r\n%s" % (what, r, one.app_output()))
            print("%-15s canPlayType %r, MSE %r, frames %s" % (
                what, r["h264"], r["mse"], {k: v["frames"] for k, v in r["stats"].items()}))
            check(r["stats"]["vp9"]["frames"] >= 10, "%s: VP9 does not play: %r" % (what, r["stats"]["vp9"]))
            if plays:
                check(r["h264"] == "probably" and r["mse"] is True, "%s: H.264 is not offered: %r" % (what, r))
                for kind in ("h264", "fmp4"):
                    check(r["stats"][kind]["frames"] >= 10 and r["stats"][kind]["width"] == 320,
                          "%s: %s does not play: %r" % (what, kind, r["stats"][kind]))
            else:
                check(r["h264"] == "" and r["mse"] is False and r["stats"]["h264"]["frames"] == 0,
                      "%s: H.264 plays without a decoder package: %r" % (what, r))


# The demo dashboard's cameras as scripts/run makes them (demo/dashboard/app.js shows them in
# this order): name, kind, hue.
DEMO_CAMERAS = [("north-gate", "h264", 0), ("warehouse-a", "fmp4", 60), ("warehouse-b", "vp9", 120),
                ("loading-dock", "jpeg", 180), ("office-lobby", "jpeg", 240), ("car-park", "vp8", 300)]


def rgb_image(shot):
    """(width, height, RGB bytes) of a screenshot."""
    size = subprocess.run(["identify", "-format", "%w %h", shot], capture_output=True, text=True, check=True)
    w, h = (int(v) for v in size.stdout.split())
    return w, h, subprocess.run(["convert", shot, "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout


def crop(image, rect):
    w, _, data = image
    x, y, cw, ch = rect
    return b"".join(data[((y + row) * w + x) * 3:((y + row) * w + x + cw) * 3] for row in range(ch))


def near(px, colour, tolerance=40):
    return sum(abs(a - b) for a, b in zip(px, colour)) <= tolerance


def vivid_share(pixels):
    """The share of strongly coloured pixels: testsrc2's bars, not the demo's dim placeholder
    gradients or a camera's grey no-signal noise."""
    n = len(pixels) // 3
    return sum(1 for i in range(0, n * 3, 3) if max(pixels[i:i + 3]) - min(pixels[i:i + 3]) > 150) / max(n, 1)


# demo/dashboard/style.css: main's side padding, the aside's width and the gap before it, the
# camera grid's three columns and gaps; the page's background and its link dots' colours.
DEMO_PAD, DEMO_ASIDE, DEMO_GAP, DEMO_TILE_GAP = 22, 340, 18, 12
DEMO_BACKGROUND = (0x0b, 0x20, 0x2b)
DEMO_DOTS = [(0x08, 0xbf, 0xb2), (0xf2, 0xc1, 0x4e), (0xe0, 0x53, 0x3d)]
DEMO_ALERT_COUNT = (0xe0, 0x53, 0x3d)


def demo_tiles(image):
    """The six camera tiles' rectangles: the columns from the stylesheet's sizes, the rows where
    the first column's middle leaves the page's background for 100 pixels or more."""
    w, h, data = image
    tile_w = (w - 2 * DEMO_PAD - DEMO_GAP - DEMO_ASIDE - 2 * DEMO_TILE_GAP) / 3.0
    xs = [DEMO_PAD + i * (tile_w + DEMO_TILE_GAP) for i in range(3)]
    mid = int(xs[0] + tile_w / 2)
    runs, top = [], None
    for y in range(h):
        inside = not near(data[(y * w + mid) * 3:(y * w + mid) * 3 + 3], DEMO_BACKGROUND, 12)
        if inside and top is None:
            top = y
        elif not inside and top is not None:
            if y - top >= 100:
                runs.append((top, y - top))
            top = None
    # Inside the border and the rounded corners.
    return [(int(x) + 6, y + 6, int(tile_w) - 12, height - 12) for y, height in runs[:2] for x in xs]


def demo_side(image):
    """What the aside shows down its left edge, where the link dots and the buttons start: the
    number of link dots, and the pixels of the alert count's red between the last dot and the
    first button."""
    w, h, data = image
    x = w - DEMO_PAD - DEMO_ASIDE + 19
    runs, top = [], None
    for y in range(h + 1):
        px = data[(y * w + x) * 3:(y * w + x) * 3 + 3] if y < h else b"\0\0\0"
        coloured = any(near(px, c) for c in DEMO_DOTS)
        if coloured and top is None:
            top = y
        elif not coloured and top is not None:
            runs.append((top, y - top))
            top = None
    dots = [r for r in runs if 5 <= r[1] <= 12]
    buttons = [r for r in runs if r[1] >= 20]
    if not dots or not buttons:
        return len(dots), 0
    below, above = dots[-1][0] + dots[-1][1] + 4, buttons[0][0]
    badge = sum(1 for y in range(below, above) for xx in range(w - DEMO_PAD - DEMO_ASIDE, w - DEMO_PAD)
                if near(data[(y * w + xx) * 3:(y * w + xx) * 3 + 3], DEMO_ALERT_COUNT, 30))
    return len(dots), badge


def case_demo_dashboard(s, a):
    """The bundled demo dashboard with its cameras made and served as scripts/run does: every
    camera tile shows a moving camera picture on screen, beside the link status and the alerts."""
    media = os.path.join(s.tmp, "media")
    for name, kind, hue in DEMO_CAMERAS:
        subprocess.run([sys.executable, os.path.join(DEMO, "camera_media.py"), "--out", os.path.join(media, name),
                        "--kinds", kind, "--hue", str(hue), "--seconds", "6"], check=True, stdout=subprocess.DEVNULL)
    s.start_server(DASHBOARD, "index.html", root=os.path.join(DEMO, "dashboard"), media=media)
    s.start_app()
    wid = s.wait_window(30)
    check(wid, "the window never became visible")
    # A tile counts once two captures in a row show it vivid and different. The page takes a
    # random link down now and then, and a camera whose link is down shows noise instead.
    moving, shares, previous = set(), {}, None
    deadline = time.monotonic() + 25
    while len(moving) < len(DEMO_CAMERAS) and time.monotonic() < deadline:
        check(s.app_alive(), "the program ended:\n%s" % s.app_output())
        shot = os.path.join(s.tmp, "demo.png")
        check(s.screenshot(wid, shot), "no screenshot of the window")
        image = rgb_image(shot)
        tiles = [crop(image, rect) for rect in demo_tiles(image)]
        if previous and len(tiles) == len(previous) == len(DEMO_CAMERAS):
            for (name, _, _), before, now in zip(DEMO_CAMERAS, previous, tiles):
                vivid, changed = min(vivid_share(before), vivid_share(now)), changed_share(before, now)
                shares[name] = (vivid, changed)
                if vivid > 0.3 and changed > 0.01:
                    moving.add(name)
        previous = tiles
        time.sleep(0.3)
    if a.artifacts:
        subprocess.run(["cp", shot, os.path.join(a.artifacts, "demo-dashboard.png")])
    print("tiles (vivid share, changed share):", {k: tuple(round(v, 3) for v in sv) for k, sv in shares.items()})
    check(len(demo_tiles(image)) == len(DEMO_CAMERAS), "%d camera tiles on screen" % len(demo_tiles(image)))
    still = [name for name, _, _ in DEMO_CAMERAS if name not in moving]
    check(not still, "camera tiles without a moving picture: %s" % ", ".join(still))
    dots, badge = demo_side(image)
    print("link dots %d, alert count's pixels %d" % (dots, badge))
    check(dots == len(DEMO_CAMERAS), "the link status shows %d links, not %d" % (dots, len(DEMO_CAMERAS)))
    check(badge >= 40, "no alert count under the link status (%d pixels)" % badge)
    fetched = {e["path"] for e in s.entries(DASHBOARD, "request")}
    for name, kind, _ in DEMO_CAMERAS:
        check("/media/%s/media.json" % name in fetched, "%s: the page never asked for its camera" % name)
    check(s.app_alive(), "the program ended")


# GStreamer's WebRTC elements, which the engine's WebRTC would be built on.
WEBRTC_ELEMENTS = ("webrtcbin", "nicesrc", "nicesink", "dtlssrtpenc", "dtlssrtpdec", "sctpenc")


def case_webrtc(s, a):
    """What Debian 12's engine offers for WebRTC with its enable-webrtc setting on and GStreamer's
    WebRTC elements installed: no RTCPeerConnection. When an engine update brings it, this fails,
    and the page's loopback connection shows whether to turn the setting on in the program."""
    # Not `--exists`: it compares the plugin's version with GStreamer's, and libnice has its own.
    missing = [e for e in WEBRTC_ELEMENTS
               if subprocess.run(["gst-inspect-1.0", e], env=s.env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL).returncode != 0]
    check(not missing, "GStreamer elements missing (scripts/setup installs them): %s" % " ".join(missing))
    rec = os.path.join(s.tmp, "probe.jsonl")
    s.start_server(DASHBOARD, "webrtc.html")
    s.program = a.probe
    s.start_app({"TARVEX_PROBE_RECORD": rec, "TARVEX_PROBE_WEBRTC": "1",
                 "TARVEX_PROBE_URL": "https://localhost:%d/webrtc.html" % DASHBOARD})

    def recorded():
        return read_records(rec)
    check(wait_for(lambda: {"webrtc": True} in recorded(), 30),
          "the probe did not turn enable-webrtc on: %r\n%s" % (recorded(), s.app_output()))
    # The setting brings media capture with it: a page that has getUserMedia was made with it on.
    r = s.wait_report(DASHBOARD, lambda r: r.get("kind") == "webrtc" and (r.get("mediaStream") or "error" in r), 30)
    check(r and "peerConnection" in r, "the page under enable-webrtc reported %r\n%s" % (r, s.app_output()))
    print("with enable-webrtc on:", r)
    check(r["secure"] is True, "the page is not a secure context: %r" % r)
    check(r["peerConnection"] == "undefined" and r["sessionDescription"] == "undefined",
          "the engine has WebRTC now: %r; if the loopback connected, turn enable-webrtc on in the GTK backend "
          "and correct docs/linux.md" % r)


def case_frame_pacing(s, a):
    """Animation frames keep what a round of callbacks promises (one timestamp, order, a cancelled
    one left out, an error reported without stopping the rest, microtasks between callbacks), and
    a clock drawn every frame gets the engine's own pace: no fewer rounds without video, and no
    more than a display's 60 a second while four cameras repaint the page."""
    s.start_server(DASHBOARD, "frames.html", media=make_media(s))
    s.start_app()
    check(s.wait_window(30), "the window never became visible")
    r = s.wait_report(DASHBOARD, lambda r: r.get("kind") in ("frames", "error"), 90)
    check(r and r["kind"] == "frames", "no figures from the page: %r\n%s" % (r, s.app_output()))
    print("rounds a second: %.1f without video, %.1f with four cameras; frames decoded %r" % (
        r["still"], r["playing"], r["videoFrames"]))
    seen = r["seen"]
    ids = next(x[1] for x in seen if x[0] == "ids")
    check(len(set(ids)) == 4 and all(isinstance(i, int) and i > 0 for i in ids), "ids: %r" % ids)
    order = [x[0] for x in seen if x[0] != "ids"]
    check(order == ["a", "a-microtask", "b", "c", "later"], "callbacks ran as %r" % order)
    stamps = {x[0]: x[1] for x in seen if len(x) > 1 and x[0] != "ids"}
    check(stamps["a"] == stamps["b"] == stamps["c"], "one round, several timestamps: %r" % stamps)
    check(stamps["later"] > stamps["a"], "a callback asked for in a round ran in it: %r" % stamps)
    check(r["errors"] == ["Error: thrown in b"], "errors reported: %r" % r["errors"])
    check(r["typeError"] is True, "a callback that is no function: %r" % r["typeError"])
    # The engine's own pace without video is 62 a second here; a slow machine may give fewer,
    # but none passes over so many that a clock stutters.
    check(r["still"] >= 30, "the clock got %.1f rounds a second without video" % r["still"])
    check(all(n >= 30 for n in r["videoFrames"]), "the cameras did not play: %r" % r["videoFrames"])
    check(20 <= r["playing"] <= 64, "the clock got %.1f rounds a second with four cameras" % r["playing"])


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=sorted(CASES))
    ap.add_argument("--program", required=True)
    ap.add_argument("--ca-dir", required=True)
    ap.add_argument("--probe")
    ap.add_argument("--artifacts")
    return run_case(CASES, ap.parse_args())


if __name__ == "__main__":
    sys.exit(main())
