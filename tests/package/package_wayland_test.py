#!/usr/bin/env python3
"""The extracted package's program on a Wayland compositor: its window's application id is the
desktop entry's name, which is how Wayland desktops find the entry (and its icon) for a window.
Started and started again with activation tokens (XDG_ACTIVATION_TOKEN), the window comes
forward with each (the program's log says so) and asks the compositor for the focus with them
where the compositor offers xdg_activation_v1: sway does, weston 10 does not. Ended with
SIGTERM, as at sign-out, it ends with 0 and keeps the window position saved before, which a
Wayland client cannot read.

The saved window size (physical pixels) is restored at the output's scale: the window's geometry
is that size in logical units, and the size saved at the end is the one saved before; with
--mixed, a window that opens on a scale-2 panel and moves at once to a scale-1 monitor beside it
is sized again there.

package_wayland_test.py <package.deb> [--compositor weston|sway] [--scale N] [--mixed]

The compositor with its headless backend on a private runtime folder and session bus (sway,
which refuses to run as root, as an unprivileged user of a user namespace); the program runs on
GTK's Wayland backend with the client side of the protocol traced (WAYLAND_DEBUG), which shows
the application id and title that the window sends. Nothing is installed into the machine.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PACKAGE = "tarvex-vision-desktop"
IDENTIFIER = "com.tarvexcompany.vision"
TITLE = "Tarvex Didoza"


def wait_for(pred, timeout, step=0.1):
    end = time.monotonic() + timeout
    while not pred() and time.monotonic() < end:
        time.sleep(step)
    return pred()


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def stop(p):
    if p.poll() is None:
        try:
            os.killpg(p.pid, signal.SIGTERM)
            p.wait(5)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(5)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("deb")
    ap.add_argument("--compositor", choices=["weston", "sway"], default="weston")
    ap.add_argument("--scale", type=int, default=1, help="the output's scale")
    ap.add_argument("--mixed", action="store_true",
                    help="sway only: a panel at scale 2 and beside it a monitor at scale 1, where the window goes")
    a = ap.parse_args()
    if a.mixed and a.compositor != "sway":
        ap.error("--mixed needs sway: weston's headless backend has one output")
    tmp = tempfile.mkdtemp(prefix="tarvex-wayland-")
    procs = []
    try:
        root = os.path.join(tmp, "root")
        subprocess.run(["dpkg-deb", "--extract", a.deb, root], check=True)
        desktop_files = os.listdir(os.path.join(root, "usr/share/applications"))
        home, runtime = os.path.join(tmp, "home"), os.path.join(tmp, "run")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "DBUS_", "WAYLAND")) and k not in ("DISPLAY", "GDK_BACKEND")}
        env.update({"HOME": home, "XDG_RUNTIME_DIR": runtime, "NO_AT_BRIDGE": "1", "GTK_A11Y": "none",
                    "XDG_DATA_HOME": os.path.join(home, "data"), "XDG_CONFIG_HOME": os.path.join(home, "config"),
                    "XDG_CACHE_HOME": os.path.join(home, "cache")})
        socket = "wayland-tarvex"
        compositor_log = os.path.join(tmp, "compositor.log")
        if a.compositor == "weston":
            command = ["weston", "--backend=headless-backend.so", "--socket=" + socket, "--idle-time=0",
                       "--scale=%d" % a.scale, "--width=%d" % (1920 * a.scale), "--height=%d" % (1080 * a.scale),
                       "--log=" + compositor_log]
            compositor_env = env
        else:
            config = os.path.join(tmp, "sway.config")
            with open(config, "w") as f:
                # Floating, as on a desktop that is not tiled: the window keeps the size it asks for.
                if a.mixed:
                    # It opens on the panel, where the saved position is too, and moves at once.
                    f.write("output HEADLESS-1 resolution 2560x1600 position 0 0 scale 2\n"
                            "output HEADLESS-2 resolution 2560x1440 position 1280 0 scale 1\n"
                            'for_window [app_id="%s"] floating enable, move container to output HEADLESS-2\n'
                            % IDENTIFIER)
                else:
                    f.write("output * resolution %dx%d scale %d\n" % (1920 * a.scale, 1080 * a.scale, a.scale) +
                            'for_window [app_id="%s"] floating enable\n' % IDENTIFIER)
            command = (["unshare", "--map-user=1000", "--map-group=1000"] if os.geteuid() == 0 else []) + [
                "sh", "-c", 'exec sway -d -c "$1" >"$2" 2>&1', "sway", config, compositor_log]
            compositor_env = dict(env, WLR_BACKENDS="headless", WLR_RENDERER="pixman", WLR_LIBINPUT_NO_DEVICES="1",
                                  WLR_HEADLESS_OUTPUTS="2" if a.mixed else "1")
        compositor = subprocess.Popen(command, env=compositor_env, start_new_session=True,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        procs.append(compositor)
        if a.compositor == "sway":
            # sway names its own socket.
            found = lambda: [n for n in os.listdir(runtime) if n.startswith("wayland-") and "." not in n]  # noqa: E731
            wait_for(lambda: found() or compositor.poll() is not None, 30)
            socket = (found() or [socket])[0]
        if not wait_for(lambda: os.path.exists(os.path.join(runtime, socket)) or compositor.poll() is not None, 30):
            print("FAILED: %s did not start:\n%s" % (a.compositor, read(compositor_log)))
            return 1
        env.update({"WAYLAND_DISPLAY": socket, "GDK_BACKEND": "wayland", "WAYLAND_DEBUG": "client"})
        state = os.path.join(home, "config", IDENTIFIER, ".window-state.json")
        os.makedirs(os.path.dirname(state))
        # Physical pixels: at the scale of the output the window ends on it is (width, height) logical,
        # above its minimum size.
        final_scale, (width, height) = (1, (2000, 1200)) if a.mixed else (a.scale, (1200, 700))
        saved = {"width": width * final_scale, "height": height * final_scale,
                 "x": 300, "y": 200, "prev_x": 300, "prev_y": 200,
                 "maximized": False, "visible": True, "decorated": True, "fullscreen": False}
        with open(state, "w") as f:
            json.dump({"main": saved}, f, indent=2)
        trace, output = os.path.join(tmp, "program.err"), os.path.join(tmp, "program.out")
        program = subprocess.Popen(["dbus-run-session", "--", os.path.join(root, "usr/bin", PACKAGE)],
                                   env=dict(env, XDG_ACTIVATION_TOKEN="tarvex-wayland-first"),
                                   start_new_session=True, stdin=subprocess.DEVNULL,
                                   stdout=open(output, "w"), stderr=open(trace, "w"))
        procs.append(program)
        ids = lambda: re.findall(r'xdg_toplevel@\d+\.set_app_id\("([^"]*)"\)', read(trace))  # noqa: E731
        titles = lambda: re.findall(r'xdg_toplevel@\d+\.set_title\("([^"]*)"\)', read(trace))  # noqa: E731
        wait_for(lambda: ids() or program.poll() is not None, 60)
        failures = []
        if ids() != [IDENTIFIER]:
            failures.append("application ids %r" % ids())
        if desktop_files != [IDENTIFIER + ".desktop"]:
            failures.append("desktop entries %r" % desktop_files)
        if TITLE not in titles():
            failures.append("titles %r" % titles())
        activates = lambda: re.findall(r'xdg_activation_v1@\d+\.activate\("([^"]*)"', read(trace))  # noqa: E731
        offered = '"xdg_activation_v1"' in read(trace)
        if a.compositor == "sway" and not offered:
            failures.append("sway offered no xdg_activation_v1")
        forward = lambda: read(output).count(  # noqa: E731
            "window brought forward with the desktop's activation token (xdg-activation)")
        geometry = lambda: re.findall(  # noqa: E731
            r"xdg_surface@\d+\.set_window_geometry\(-?\d+, -?\d+, (\d+), (\d+)\)", read(trace))
        wait_for(lambda: geometry() or program.poll() is not None, 30)
        if a.mixed:
            # sway moves the window once it shows; the program sizes it again on the new output.
            wait_for(lambda: re.search(r"wl_surface@\d+\.enter\(", read(trace)), 20)
            wait_for(lambda: geometry() and int(geometry()[-1][0]) == width, 10)
        if not failures:
            second = subprocess.run([os.path.join(root, "usr/bin", PACKAGE)], capture_output=True, text=True,
                                    env=dict(env, XDG_ACTIVATION_TOKEN="tarvex-wayland-second"), timeout=60)
            if second.returncode != 0:
                failures.append("second start ended with %d" % second.returncode)
            if offered and not wait_for(lambda: activates() == ["tarvex-wayland-first", "tarvex-wayland-second"], 10):
                failures.append("activations %r" % activates())
            if not offered and activates():
                failures.append("activations without xdg_activation_v1: %r" % activates())
            # Both starts' tokens reached the window, whether or not the compositor can take them.
            if not wait_for(lambda: forward() == 2, 10):
                failures.append("%d windows brought forward with a token" % forward())
            # The program proper runs under dbus-run-session.
            ps = subprocess.run(["ps", "-o", "pid=,comm=", "--ppid", str(program.pid)], capture_output=True, text=True)
            pids = [int(ln.split()[0]) for ln in ps.stdout.splitlines() if ln.split()[1].startswith("tarvex")]
            if len(pids) != 1:
                failures.append("program processes %r" % ps.stdout)
            else:
                os.kill(pids[0], signal.SIGTERM)
                wait_for(lambda: not os.path.exists("/proc/%d" % pids[0]) or
                         open("/proc/%d/stat" % pids[0]).read().split()[2] == "Z", 20)
                if "received: saving the window state and ending" not in read(output):
                    failures.append("no line of the signal's exit")
                with open(state) as f:
                    main = json.load(f)["main"]
                if (main["x"], main["y"], main["prev_x"], main["prev_y"]) != (300, 200, 300, 200):
                    failures.append("saved position %r" % main)
                # The size restored at the output's scale and saved again as it was, neither halved
                # nor doubled; the window's own geometry (without shadows) is that size in logical
                # units, its height with the title bar.
                if (main["width"], main["height"]) != (saved["width"], saved["height"]):
                    failures.append("saved size %r" % main)
                shown = geometry()
                scales = re.findall(r"wl_surface@\d+\.set_buffer_scale\((\d+)\)", read(trace))
                if not shown or int(shown[-1][0]) != width or not height <= int(shown[-1][1]) < height + 100:
                    failures.append("window geometries %r" % shown[-3:])
                if not scales or int(scales[-1]) != final_scale:
                    failures.append("buffer scales %r" % scales[-3:])
        if failures:
            lines = [ln for ln in read(trace).splitlines() if "xdg_toplevel" in ln or "geometry" in ln or "@" not in ln]
            print("FAILED: " + "; ".join(failures) + " (program %s)\n" % (
                "running" if program.poll() is None else "ended with %d" % program.returncode) +
                "\n".join(lines[-30:]) + "\n---- program\n" + "\n".join(read(output).splitlines()[-15:]) +
                "\n---- %s\n" % a.compositor + "\n".join(read(compositor_log).splitlines()[-15:]))
            return 1
        print("ok: application id %s; xdg_activation_v1 %s on %s; size %dx%d at scale %d" % (
            ids()[0], "used" if offered else "not offered", a.compositor, saved["width"], saved["height"], final_scale))
        return 0
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
