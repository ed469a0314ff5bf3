"""The Windows program on the Win32 backend, under wine with its own Xvfb, openbox and wine
prefix: the window, the missing-runtime page and its link, close and second start, the tray's
clicks and menu, and (through a probe) a message box and a notification; then, from a saved
maximized state, a start that stays hidden until its show, the web view tried again from the
tray and the page's Try again, and the end of the session (sign-out, shutdown, the Restart
Manager) saving the window state and ending with 0.

Every process started here is ended here, by its own id; the prefix's wine server by
`wineserver -k` for that prefix only.
"""
import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from waiting import wait_for  # noqa: E402
from xvfb import start_window_manager, start_xvfb  # noqa: E402

TITLE = "Tarvex Didoza"
RUNTIME_URL = "https://developer.microsoft.com/microsoft-edge/webview2/"
CHECKS = []


def check(name, ok, detail=""):
    CHECKS.append((name, bool(ok)))
    print(("ok   " if ok else "FAIL ") + name + (": " + detail if detail else ""), flush=True)
    return ok


class Desktop:
    def __init__(self, work):
        self.work = work
        self.procs = []
        self.env = None

    def spawn(self, argv, **kw):
        kw.setdefault("env", self.env)
        kw.setdefault("stdin", subprocess.DEVNULL)
        p = subprocess.Popen(argv, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def start(self):
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(os.path.join(self.work, "bin"))
        env = {k: v for k, v in os.environ.items() if not k.startswith(("WINE", "DISPLAY", "WAYLAND"))}
        # The stand-in browser: wine's winebrowser hands https links to xdg-open.
        opener = os.path.join(self.work, "bin", "xdg-open")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\n' % os.path.join(self.work, "opened.txt"))
        os.chmod(opener, 0o755)
        env.update({
            "PATH": os.path.join(self.work, "bin") + ":" + env.get("PATH", "/usr/bin:/bin"),
            "WINEPREFIX": os.path.join(self.work, "prefix"),
            "WINEARCH": "win64",
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
        })
        self.env = env
        _, env["DISPLAY"] = start_xvfb(self.spawn)
        start_window_manager(self.spawn, env, os.path.join(self.work, "openbox.log"))
        # A prefix of its own, made with the display set, so that its desktop and tray have one.
        os.makedirs(env["WINEPREFIX"])
        subprocess.run(["wineserver", "-p"], env=env, check=True)
        subprocess.run(["wine", "cmd", "/c", "exit"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)

    def close(self):
        if self.env:
            subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()

    def run(self, argv, timeout=120):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=timeout)

    def wine(self, *argv, **kw):
        return self.spawn(["wine"] + list(argv), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, **kw)

    def window(self, visible=True):
        args = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--name", "^%s$" % TITLE]
        ids = self.run(args).stdout.split()
        return ids[0] if ids else None

    def geometry(self, wid):
        out = self.run(["xdotool", "getwindowgeometry", "--shell", wid]).stdout
        return {k: int(v) for k, v in (line.split("=") for line in out.split() if "=" in line) if v.isdigit()}

    def user_folder(self, which):
        found = glob.glob(os.path.join(self.env["WINEPREFIX"], "drive_c", "users", "*", "AppData", which))
        found = [f for f in found if "/users/Public/" not in f]
        return found[0] if found else None

    def dark_pixels(self, wid):
        shot = os.path.join(self.work, "window.png")
        self.run(["import", "-window", wid, shot])
        # Pixels darker than half grey: the page's text. A blank window has none.
        out = self.run(["convert", shot, "-colorspace", "gray", "-threshold", "50%", "-negate",
                        "-format", "%[fx:mean*w*h]", "info:"]).stdout
        try:
            return int(float(out.strip() or 0))
        except ValueError:
            return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--helper", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    d = Desktop(a.work)
    try:
        d.start()
        scenario(d, a)
    finally:
        d.close()
    failed = [n for n, ok in CHECKS if not ok]
    print("%d checks, %d failed" % (len(CHECKS), len(failed)))
    return 1 if failed or not CHECKS else 0


def helper(d, a, *args, timeout=60):
    r = d.run(["wine", a.helper] + list(args), timeout=timeout)
    return r.stdout.strip()


def scenario(d, a):
    app = d.wine(a.program)
    wid = wait_for(lambda: d.window(), 120)
    if not check("the window is shown after start", wid):
        return
    title = d.run(["xdotool", "getwindowname", wid]).stdout.strip()
    check("the window's title", title == TITLE, title)
    g = d.geometry(wid)
    check("client area 1280 x 820", (g.get("WIDTH"), g.get("HEIGHT")) == (1280, 820), str(g))
    centre_x = g.get("X", 0) + g.get("WIDTH", 0) // 2
    check("centred across the screen", abs(centre_x - 960) <= 16, "centre x %d" % centre_x)

    dark = wait_for(lambda: d.dark_pixels(wid) > 2000 and d.dark_pixels(wid), 30, 0.5)
    check("the missing-runtime page shows its text", dark, "%s dark pixels" % dark)

    local = d.user_folder("Local")
    log = os.path.join(local or "", "com.tarvexcompany.vision", "logs", TITLE + ".log")

    def error_lines():
        if not os.path.exists(log):
            return []
        with open(log, encoding="utf-8", errors="replace") as f:
            return [l for l in f if "[ERROR]" in l and "WebView2 Runtime" in l]
    check("an ERROR line names the runtime", wait_for(error_lines, 30), "no such line in %s" % log)

    opened = os.path.join(d.work, "opened.txt")
    out = helper(d, a, "click-link")
    got = wait_for(lambda: os.path.exists(opened) and open(opened).read(), 60, 0.2)
    check("the link reaches the opener", got and RUNTIME_URL in got, out + " / " + (got or "nothing").strip())
    # By now the program has shown its page and answered a click: still the one line.
    lines = error_lines()
    check("one ERROR line names the runtime", len(lines) == 1, "".join(lines).strip())

    d.run(["wmctrl", "-c", TITLE])
    hidden = wait_for(lambda: d.window() is None, 30)
    check("close hides the window", hidden)
    check("the process lives on after close", app.poll() is None)

    out = helper(d, a, "tray", "left")
    check("a left click on the tray icon brings the window back", wait_for(lambda: d.window(), 30), out)

    d.run(["wmctrl", "-c", TITLE])
    wait_for(lambda: d.window() is None, 30)
    second = d.wine(a.program)
    try:
        rc = second.wait(120)
    except subprocess.TimeoutExpired:
        rc = None
    check("a second start ends 0", rc == 0, "exit %s" % rc)
    check("a second start brings the window forward", wait_for(lambda: d.window(), 30))

    roaming = d.user_folder("Roaming")
    state = os.path.join(roaming or "", "com.tarvexcompany.vision", ".window-state.json")
    before = time.time() - 1
    helper(d, a, "tray", "right")
    out = helper(d, a, "menu-last")
    try:
        rc = app.wait(120)
    except subprocess.TimeoutExpired:
        rc = None
    check("Quit in the tray menu ends the program with 0", rc == 0, "%s, exit %s" % (out, rc))
    check("Quit saved the window state", os.path.exists(state) and os.path.getmtime(state) >= before, state)

    for title, buttons, expect_button, expect in (
            ("Probe question", ["OkCancel"], "OK", "answer: Ok"),
            ("Probe custom", ["Custom", "Keep", "Drop"], "Keep", "answer: Keep")):
        probe = d.wine(a.probe, "dialog", title, *buttons)
        pressed = helper(d, a, "press-default", title)
        try:
            answer, _ = probe.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            answer = "(no answer)"
        check("message box %r shown and answered by its default button" % title,
              expect_button in pressed and expect in answer, pressed + " / " + answer.strip())

    # The balloon's click as the notification area sends it: the notification's click, then its close.
    probe = d.wine(a.probe, "notify", "Camera offline", "Front door lost its link")
    clicked = helper(d, a, "tray", "balloon-click")
    try:
        answer, _ = probe.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        answer = "(no answer)"
    check("the notification balloon is accepted by the notification area", "notify: ok" in answer, answer.strip())
    # The probe prints its notify call's answer when the call returns, which may come after the
    # events: their own order is what counts.
    events = [line for line in answer.splitlines() if line.startswith("event:")]
    check("a click on the balloon reaches its notification, then its close",
          events == ["event: click", "event: close"] and probe.returncode == 0, clicked + " / " + answer.strip())
    # Timed out to the Action Center, then clicked there: the close, and the click still comes.
    probe = d.wine(a.probe, "notify", "Camera offline", "Gate 3 lost its link", "late-click")
    sent = helper(d, a, "tray", "balloon-timeout") + ", " + helper(d, a, "tray", "balloon-click")
    try:
        answer, _ = probe.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        probe.kill()
        answer, _ = probe.communicate()
    events = [line for line in answer.splitlines() if line.startswith("event:")]
    check("a click after the balloon's time-out still reaches its notification",
          "notify: ok" in answer and events == ["event: close", "event: click"] and probe.returncode == 0,
          sent + " / " + answer.strip())

    # Once a window exists the restart after the Restart Manager is registered, without a
    # command line and not after a crash or a hang; a theme change draws a shown frame anew.
    probe = d.wine(a.probe, "window")
    try:
        answer, _ = probe.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        answer = "(no answer)"
    check("the restart is registered once the first window exists",
          "restart: 0 1 %d" % (1 | 2) in answer, answer.strip())  # RESTART_NO_CRASH | RESTART_NO_HANG
    redraws = [int(l.split(":")[1]) for l in answer.splitlines() if l.startswith("frame redraws:")]
    check("a theme change draws the shown title bar anew", redraws and redraws[0] > 0, answer.strip())

    later_starts(d, a, log, state)


def read_lines(path, *words):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        return [l for l in f if all(w in l for w in words)]


def maximized(d, wid):
    out = d.run(["xprop", "-id", wid, "_NET_WM_STATE"]).stdout
    return "_NET_WM_STATE_MAXIMIZED_VERT" in out and "_NET_WM_STATE_MAXIMIZED_HORZ" in out


def later_starts(d, a, log, state):
    # Saved maximized: the window stays hidden until the program shows it, and then it is maximized.
    with open(state) as f:
        saved = json.load(f)
    saved["main"]["maximized"] = True
    with open(state, "w") as f:
        json.dump(saved, f)
    shown = "window `main` shown maximized"
    before = len(read_lines(log, shown))

    def errors():
        return len(read_lines(log, "[ERROR]", "WebView2 Runtime"))
    earlier = errors()
    app = d.wine(a.program)
    # At the first sight of the window, the show must already have happened.
    wid = wait_for(lambda: d.window(), 120, 0.02)
    early = len(read_lines(log, shown)) == before
    check("a saved maximized window is not visible before its show", wid and not early,
          "visible before the show" if early else "")
    check("the show maximizes it", wid and wait_for(lambda: maximized(d, wid), 30), wid or "no window")

    # Without a runtime, each attempt fails again: one ERROR line each, one page, one window.
    base = wait_for(lambda: errors() > earlier and errors(), 30)
    d.run(["wmctrl", "-c", TITLE])
    wait_for(lambda: d.window() is None, 30)
    out = helper(d, a, "tray", "left")
    tray_retry = wait_for(lambda: errors() >= base + 1, 30)
    out += " / " + helper(d, a, "click-retry")
    page_retry = wait_for(lambda: errors() >= base + 2, 30)
    counted = helper(d, a, "count-windows")
    check("a retry from the tray and from Try again: one ERROR line each",
          tray_retry and page_retry and errors() == base + 2, "%s; %d after %d" % (out, errors(), base))
    check("retries pile up neither windows nor pages", counted == "windows 1 pages 1", counted)

    # The end of the session, from either of the program's windows: saved, and ended with 0.
    for case, (which, why) in enumerate((("main", "closeapp"), ("tray", "logoff"), ("main", "shutdown"))):
        if case:
            app = d.wine(a.program)
            wait_for(lambda: d.window(), 120)
        since = time.time() - 1
        out = helper(d, a, "end-session", which, why)
        try:
            rc = app.wait(60)
        except subprocess.TimeoutExpired:
            rc = None
        check("%s to the %s window: allowed, ends with 0" % (why, which),
              "query answered TRUE" in out and rc == 0, "%s, exit %s" % (out, rc))
        check("%s to the %s window: the window state saved" % (why, which),
              os.path.exists(state) and os.path.getmtime(state) >= since, state)


if __name__ == "__main__":
    sys.exit(main())
