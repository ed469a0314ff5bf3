#!/usr/bin/env python3
"""End-to-end tests of the program on the desktop backend.

test_desktop.py <case> --program <exe> [--probe <exe>] [--local-host <exe>] [--ca-dir <folder>]
Each case runs in its own private desktop (see desktop.py) and exits 0 on success.
"""
import argparse
import json
import os
import pathlib
import re
import shutil
import signal
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import PAGES, SYSTEM_PYTHON, TITLE, read_records, run_case  # noqa: E402
from waiting import Failure, check, read_line, wait_for  # noqa: E402

DASHBOARD = 18443
OTHER_ORIGIN = 18445
UPDATE_HOST = 18444
USER_AGENT = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/124.0.0.0 Safari/537.36 TarvexVisionDesktop/1.0.0")
HERE = os.path.dirname(os.path.abspath(__file__))
ICONS = os.path.join(HERE, "..", "..", "src", "manifest", "icons")
# The live page's formatters before it is measured (about 34 KiB of native memory each, so
# about 270 MiB if none were collected), and the most the program's process tree may then hold
# against its floor (the same tree hidden, its page collected and trimmed).
LIVE_CALLS = 8000
LIVE_RATIO = 1.5


def first_request(s, path="/"):
    for e in s.entries(DASHBOARD, "request"):
        if e["path"] == path:
            return e
    return None


# ---------------------------------------------------------------------- cases

def case_window_shown_later(s, a):
    """Created hidden and already navigating; shown 900 ms after the window's creation, with
    the title and size."""
    s.start_server(DASHBOARD, "plain.html")
    s.start_app()
    wid = wait_for(s.window_ids, 30)
    shown_at, shown_wall = time.monotonic(), time.time()
    check(wid, "the window never became visible")
    wid = wid[0]
    # The program starts before it creates the window: a lower bound of the wait, never more.
    waited = shown_at - s.app_started
    check(waited >= 0.9, "window visible %.2f s after the program started" % waited)
    connects = s.entries(DASHBOARD, "connect")
    check(connects and connects[0]["t"] < shown_wall, "the dashboard was not contacted while the window was hidden")
    name = s.x("xdotool", "getwindowname", str(wid)).stdout.strip()
    check(name == TITLE, "title %r" % name)
    geo = s.x("xwininfo", "-id", str(wid)).stdout
    check("Width: 1280" in geo and "Height: 820" in geo, "size:\n" + geo)
    info = dict(line.strip().split(": ", 1) for line in geo.splitlines() if ": " in line)
    x, y = int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"])
    check(abs(x - (1920 - 1280) // 2) <= 40 and abs(y - (1080 - 820) // 2) <= 60, "not centred: %d,%d" % (x, y))
    # The minimum size holds against the window manager.
    s.x("xdotool", "windowsize", str(wid), "500", "400")

    def size():
        g = dict(l.strip().split(": ", 1) for l in s.x("xwininfo", "-id", str(wid)).stdout.splitlines() if ": " in l)
        return int(g["Width"]), int(g["Height"])
    def shrunk_within_minimum():
        w, h = size()
        return (w, h) != (1280, 820) and w >= 960 and h >= 600
    check(wait_for(shrunk_within_minimum, 10), "size after shrinking to 500x400: %dx%d" % size())


def case_user_agent(s, a):
    s.start_server(DASHBOARD, "plain.html")
    s.start_app()
    get = wait_for(lambda: first_request(s), 30)
    check(get is not None, "no request reached the dashboard server")
    check(get["ua"] == USER_AGENT, "user agent %r" % get["ua"])
    check(len(get["ua"]) == 137, "user agent length %d" % len(get["ua"]))


def case_dashboard_acl(s, a):
    """In the real engine: a granted command runs, an ungranted one and every host command are
    refused, and the refused set_status leaves the tray's tooltip as it was."""
    s.start_server(DASHBOARD, "acl.html")
    app = s.start_app()
    name = s.item_name(app.pid)
    check(name, "no tray icon on the bus")
    r = s.wait_report(DASHBOARD, lambda r: r.get("kind") == "acl", 30)
    check(r is not None, "the page reported nothing")
    check(r["granted"] == {"ok": True, "value": "1.0.0"}, "granted command: %r" % r["granted"])
    check(r["ungranted"] == {"ok": False, "error": "Command plugin:window|set_size not allowed by ACL"},
          "ungranted command: %r" % r["ungranted"])
    for command in ("set_status", "attention", "version", "install_update"):
        check(r["hostCommands"].get(command) == {"ok": False, "error": "Command %s not allowed by ACL" % command},
              "%s from the dashboard: %r" % (command, r["hostCommands"].get(command)))
    check(s.tooltip(name) == TITLE, "the dashboard changed the tooltip: %r" % s.tooltip(name))


def case_bridge_bounds(s, a):
    """A body nested past the bound and one past the size bound get error answers; the program
    lives on and answers the next call."""
    s.start_server(DASHBOARD, "bounds.html")
    s.start_app()
    r = s.wait_report(DASHBOARD, lambda r: r.get("kind") == "bounds", 60)
    check(r is not None, "the page reported nothing\n%s" % s.app_output())
    check(r["deep"] == {"ok": True, "value": {"status": 400,
                                               "error": "the command's arguments are nested deeper than 64 levels"}},
          "deep body: %r" % r["deep"])
    check(r["large"] == {"ok": False, "error": "the command's body is larger than 64 MiB"}, "large body: %r" % r["large"])
    check(r["largest"] == {"ok": True, "value": "1.0.0"}, "body at the bound: %r" % r["largest"])
    check(r["after"] == {"ok": True, "value": "1.0.0"}, "the next call: %r" % r["after"])
    check(s.app_alive(), "the program ended\n%s" % s.app_output())


def case_iframe_refused(s, a):
    s.start_server(DASHBOARD, "iframe_parent.html")
    s.start_server(OTHER_ORIGIN, "iframe_child.html")
    s.start_app()
    r = s.wait_report(DASHBOARD, lambda r: r.get("kind") == "iframe", 30)
    check(r is not None, "the page reported nothing")
    check(r["own"] == {"ok": True, "value": "1.0.0"}, "the dashboard's own call: %r" % r["own"])
    child = r["child"]
    check(child.get("origin") == "https://localhost:%d" % OTHER_ORIGIN, "child %r" % child)
    check(child.get("ok") is False and child.get("error") == "Command plugin:app|version not allowed by ACL",
          "the cross-origin frame's call: %r" % child)


def case_fallback_page(s, a):
    s.start_server(DASHBOARD, "fallback_nav.html")
    s.start_app()
    steps = {}

    def collect():
        for r in s.reports(DASHBOARD):
            if r.get("kind") == "fallback":
                steps.setdefault(r["step"], r)
        return "after-back" in steps
    wait_for(collect, 40)
    entries = {r["report"]["step"]: r for r in s.entries(DASHBOARD, "report") if r["report"].get("kind") == "fallback"}
    check("first" in entries and "returned" in entries, "steps seen: %r" % list(steps))
    # The first load reported before it left for the fallback page, whose timer runs 1.5 s.
    delay = entries["returned"]["t"] - entries["first"]["t"]
    check(delay >= 1.4, "the fallback page went back to the dashboard %.2f s after it was left" % delay)
    check(steps["returned"]["navType"] == "navigate", "returned: %r" % steps["returned"])
    # The fallback page replaced itself: the history holds the two dashboard loads only.
    check(steps["returned"]["historyLength"] == 2, "history length %r" % steps["returned"]["historyLength"])
    check("after-back" in steps, "going back did not reach the dashboard")
    # Through the fallback page, back would end in its replacement: a "navigate" load.
    check(steps["after-back"]["navType"] == "back_forward", "after back: %r" % steps["after-back"])


def position(s, wid):
    g = dict(l.strip().split(": ", 1) for l in s.x("xwininfo", "-id", str(wid)).stdout.splitlines() if ": " in l)
    return int(g["Absolute upper-left X"]), int(g["Absolute upper-left Y"])


def case_close_hides(s, a):
    s.start_server(DASHBOARD, "plain.html")
    s.start_app()
    wid = s.wait_window(30)
    check(wid, "the window never became visible")
    time.sleep(0.5)
    # Somewhere other than the centre, to see that the position survives hide and show.
    s.x("xdotool", "windowmove", "--sync", str(wid), "100", "80")
    time.sleep(0.5)
    before = position(s, wid)
    r = s.x("wmctrl", "-i", "-c", hex(wid))
    check(r.returncode == 0, "wmctrl: " + r.stderr)
    hidden = wait_for(lambda: not s.window_ids(), 10)
    check(hidden, "the window is still visible after the close request")
    check(s.app_alive(), "the program ended after the close request:\n" + s.app_output())
    # A second start hands over and ends; the running program brings its window back where it was.
    second = subprocess.run([s.program], env=s.env, capture_output=True, text=True, timeout=60)
    check(second.returncode == 0, "second start ended with %d" % second.returncode)
    back = s.wait_window(20)
    check(back, "the window did not come back")
    check(wait_for(lambda: position(s, back) == before, 5),
          "position %r before hiding, %r after showing" % (before, position(s, back)))


def case_notification(s, a):
    rec = os.path.join(s.tmp, "notifications.jsonl")
    open(rec, "w").close()
    p = s._spawn("notifications", [SYSTEM_PYTHON, os.path.join(HERE, "notification_server.py"), rec],
                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    check(read_line(p, 30, "the stand-in notification server's start").startswith("ready"),
          "the stand-in notification server did not start")
    s.start_server(DASHBOARD, "services.html")
    s.start_app(umask=0o022)
    r = s.wait_report(DASHBOARD, lambda r: r.get("kind") == "services", 30)
    check(r is not None, "the page reported nothing")
    check(r["permission"] == "granted", "permission %r" % r["permission"])
    check(r["permissionAfterAssign"] == "granted", "the page could assign the permission")

    def notes():
        with open(rec, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    got = wait_for(lambda: [n for n in notes() if n["summary"] == "Camera offline"], 10)
    check(got, "no notification recorded: %r" % notes())
    check(got[0]["body"] == "Gate 3 lost its link", "notification %r" % got[0])
    check(got[0]["app_name"] == TITLE, "notification %r" % got[0])


IDENTIFIER = "com.tarvexcompany.vision"


def start_notification_server(s):
    """The desktop's notification daemon: a stand-in that records each Notify and clicks or
    closes a notification when the test asks (notification_server.py)."""
    rec = os.path.join(s.tmp, "notifications.jsonl")
    open(rec, "w").close()
    p = s._spawn("notifications", [SYSTEM_PYTHON, os.path.join(HERE, "notification_server.py"), rec],
                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    check(read_line(p, 30, "the stand-in notification server's start").startswith("ready"),
          "the stand-in notification server did not start")

    def notes():
        with open(rec, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    return notes


def stand_in(s, method, *args):
    r = s.gdbus("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.tarvex.StandIn." + method,
                *args)
    check(r.returncode == 0, "%s: %s" % (method, r.stderr))


def case_notification_click(s, a):
    """Notifications name the program (desktop entry, its icon unless the page's resolves), offer
    the default action, and a tag replaces the earlier one; a click on a closed window's notification shows the window
    with the desktop's activation token and reaches the page's object, as does a close."""
    notes = start_notification_server(s)
    # Icons the page gives, and what the daemon is to receive for each: an existing file by its
    # path or file address as its file address, an icon of the theme by its name; a file that is
    # not there gives way to the program's own icon.
    folder = os.path.join(s.tmp, "alert icons")
    os.makedirs(folder)
    png = os.path.join(folder, "alert.png")
    shutil.copyfile(os.path.join(ICONS, "32x32.png"), png)
    themed = os.path.join(s.env["XDG_DATA_HOME"], "icons", "hicolor", "32x32", "apps")
    os.makedirs(themed)
    shutil.copyfile(os.path.join(ICONS, "32x32.png"), os.path.join(themed, "tarvex-e2e-alert.png"))
    uri = pathlib.Path(png).as_uri()
    icons = [(png, uri), (uri, uri), ("tarvex-e2e-alert", "tarvex-e2e-alert"),
             (os.path.join(folder, "missing.png"), IDENTIFIER)]
    root = os.path.join(s.tmp, "pages")
    os.makedirs(root)
    shutil.copyfile(os.path.join(PAGES, "report.js"), os.path.join(root, "report.js"))
    with open(os.path.join(PAGES, "notify_click.html"), encoding="utf-8") as f:
        page = f.read()
    check("const icons = [];" in page, "the page has no place for the icons")
    with open(os.path.join(root, "notify_click.html"), "w", encoding="utf-8") as f:
        f.write(page.replace("const icons = [];", "const icons = %s;" % json.dumps([i for i, _ in icons])))
    s.start_server(DASHBOARD, "notify_click.html", root=root)
    s.start_app()
    done = s.wait_report(DASHBOARD, lambda r: r.get("kind") == "notified", 30)
    check(done is not None and done["shown"] == [True] * (5 + len(icons)), "the page's notifications: %r" % done)
    got = notes()
    check(len(got) == 5 + len(icons), "notifications recorded: %r" % got)
    first, second, third = got[:3]
    for (given, want), n in zip(icons, got[3:]):
        check(n["body"] == given and n["app_icon"] == want, "icon %r reached the daemon as %r" % (given, n))
    # A number as tag is its text, and replaces as a text would; a number keeps it by its truth.
    gate, again = got[-2:]
    check(done["tags"] == ["7", "7"], "the objects' tags: %r" % done["tags"])
    check(gate["hints"].get("urgency") == 2 and gate["timeout"] == 0, "requireInteraction 1: %r" % gate)
    check(again["replaces_id"] == gate["id"] and "urgency" not in again["hints"], "tag 7 did not replace: %r" % again)
    for n in got:
        check(n["hints"].get("desktop-entry") == IDENTIFIER, "desktop-entry hint: %r" % n)
        check(n["actions"] == ["default", "Open"], "actions: %r" % n)
        check(n["app_name"] == TITLE, "app name: %r" % n)
    # An icon the desktop cannot load (an https address) gives way to the program's own.
    check(first["app_icon"] == IDENTIFIER, "icon: %r" % first["app_icon"])
    check(first["replaces_id"] == 0 and "urgency" not in first["hints"] and first["timeout"] == -1, "first: %r" % first)
    check(second["replaces_id"] == first["id"] and second["id"] == first["id"], "the same tag did not replace: %r" % second)
    check(second["hints"].get("urgency") == 2 and second["timeout"] == 0, "requireInteraction: %r" % second)
    check(third["replaces_id"] == 0 and third["id"] != first["id"], "third: %r" % third)

    wid = s.wait_window(30)
    check(wid, "the window never became visible")
    s.x("wmctrl", "-i", "-c", hex(wid))
    check(wait_for(lambda: not s.window_ids(), 20), "the window did not hide on close")

    def events():
        return [(r["event"], r["which"]) for r in s.reports(DASHBOARD) if r.get("kind") == "notify"]
    stand_in(s, "Close", str(third["id"]), "1")
    check(wait_for(lambda: ("close", "third") in events(), 10), "the close did not reach the page: %r" % events())
    check(not s.window_ids(), "a close brought the window back")

    stand_in(s, "Click", str(second["id"]), "stand-in-token-1")
    back = s.wait_window(20)
    check(back, "the click did not bring the window back")
    check(wait_for(lambda: ("click", "second") in events() and ("close", "second") in events(), 10),
          "the click did not reach the page: %r" % events())
    check(("click", "first") not in events() and ("click", "third") not in events(), "other objects got it: %r" % events())
    click = [r for r in s.reports(DASHBOARD) if r.get("kind") == "notify" and r["event"] == "click"][0]
    check(click["type"] == "click", "event %r" % click)
    # On X11 the activation token is the window's startup-notification id.
    prop = s.x("xprop", "-id", str(back), "_NET_STARTUP_ID").stdout.strip()
    check(prop == '_NET_STARTUP_ID(UTF8_STRING) = "stand-in-token-1"', "startup id: %r" % prop)


def case_opener(s, a):
    """The user's default browser opens what the page hands over, and runs with the user's own
    file mask (022 here), not the program's private one."""
    rec = os.path.join(s.tmp, "browser.txt")
    masks = os.path.join(s.tmp, "browser-umask.txt")
    script = os.path.join(s.tmp, "browser.sh")
    with open(script, "w") as f:
        f.write("#!/bin/sh\numask >> '%s'\nprintf '%%s\\n' \"$1\" >> '%s'\n" % (masks, rec))
    os.chmod(script, 0o755)
    apps = os.path.join(s.env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps)
    with open(os.path.join(apps, "fake-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Fake browser\nExec=%s %%u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n" % script)
    for kind in ("x-scheme-handler/https", "x-scheme-handler/http"):
        r = s.x("xdg-mime", "default", "fake-browser.desktop", kind)
        check(r.returncode == 0, "xdg-mime: " + r.stderr)
    s.start_server(DASHBOARD, "services.html")
    s.start_app(umask=0o022)
    r = s.wait_report(DASHBOARD, lambda r: r.get("kind") == "services", 30)
    check(r is not None, "the page reported nothing")
    check(r["openUrl"].get("ok"), "open_url: %r" % r["openUrl"])
    check(r["linkPrevented"] is True, "the target=_blank click was not taken over")
    check(r["plainLinkPrevented"] is False, "a same-window link was taken over")

    def opened():
        try:
            with open(rec) as f:
                return set(f.read().split())
        except OSError:
            return set()
    # Taken over: ctrl or shift held. Left to the page: alt, meta, another button, another
    # protocol, and a click the page cancelled itself.
    taken = {"ctrl": True, "shift": True, "alt": False, "meta": False, "middle": False, "ftp": False,
             "cancelled": True}
    check(r["taken"] == taken, "link clicks taken over: %r" % r["taken"])
    want = {"https://example.test/from-invoke", "https://example.test/from-link",
            "https://example.test/ctrl-click"}
    got = wait_for(lambda: want <= opened(), 15)
    check(got, "the default browser saw %r" % opened())
    time.sleep(1.0)
    check(opened() == want, "the default browser saw %r" % opened())
    with open(masks) as f:
        seen = f.read().split()
    check(seen and set(seen) == {"0022"}, "the browser's file masks: %r" % seen)


def case_screenshot(s, a):
    s.start_server(DASHBOARD, "plain.html")
    s.start_app()
    wid = s.wait_window(30)
    check(wid, "the window never became visible")
    shot = os.path.join(a.artifacts, "e2e-window.png") if a.artifacts else os.path.join(s.tmp, "window.png")

    # The solid colours plain.html draws (background and two 200 x 140 tiles), each with
    # at least most of its area: an error page or the local page draws none of them.
    want = {"background": ((0x0b, 0x20, 0x2b), 100000), "teal tile": ((0x08, 0xbf, 0xb2), 20000),
            "red tile": ((0xe0, 0x53, 0x3d), 20000)}

    def missing():
        if not s.screenshot(wid, shot):
            return ["the screenshot"]
        counts = {}
        for line in s.x("convert", shot, "-format", "%c", "histogram:info:").stdout.splitlines():
            m = re.match(r"\s*(\d+): \(\s*(\d+),\s*(\d+),\s*(\d+)", line)
            if m:
                counts[tuple(int(v) for v in m.group(2, 3, 4))] = int(m.group(1))

        def near(rgb):
            return sum(n for c, n in counts.items() if max(abs(x - y) for x, y in zip(c, rgb)) <= 2)
        return ["%s %s: %d pixels" % (what, "#%02x%02x%02x" % rgb, near(rgb))
                for what, (rgb, least) in want.items() if near(rgb) < least]
    wait_for(lambda: not missing(), 20, step=0.5)
    check(not missing(), "the window does not show the test page: %s" % "; ".join(missing()))


def case_dialogs(s, a):
    """alert returns at once (the page goes on while its box waits for an answer); confirm is a
    promise, Escape answers false, Return (the default) true."""
    s.start_server(DASHBOARD, "dialogs.html")
    s.start_app()
    main = s.wait_window(30)
    check(main, "the window never became visible")
    r = s.wait_report(DASHBOARD, lambda r: r.get("step") == "alerted", 30)
    check(r is not None, "the page reported nothing")
    check(r["alertValue"] == "undefined", "alert: %r" % r)
    asked = s.wait_report(DASHBOARD, lambda r: r.get("step") == "asked", 30)
    check(asked and asked["isPromise"], "confirm: %r" % asked)
    # Nothing has answered a box yet: the alert's is still open beside the confirm's.
    boxes = wait_for(lambda: len([w for w in s.window_ids() if w != main]) >= 2, 20)
    check(boxes, "not both boxes on screen: %r" % [w for w in s.window_ids() if w != main])

    def answer(key, step):
        # The alert's box may still be open beside the confirm's: try the boxes newest first
        # until the page reports the answer.
        end = time.monotonic() + 30
        while time.monotonic() < end:
            boxes = sorted((w for w in s.window_ids() if w != main), reverse=True)
            for box in boxes:
                s.x("xdotool", "windowactivate", "--sync", str(box))
                time.sleep(0.3)
                s.x("xdotool", "key", key)
                got = s.wait_report(DASHBOARD, lambda r: r.get("step") == step, 3)
                if got is not None:
                    return got["value"]
            time.sleep(0.5)
        raise Failure("no answer after %s" % key)
    check(answer("Escape", "escaped") is False, "Escape did not answer false")
    check(answer("Return", "returned") is True, "Return did not answer true")


def case_events(s, a):
    """emit and emit_to reach listeners registered through the bridge; once fires once; unlisten stops."""
    s.start_server(DASHBOARD, "events.html")
    s.start_app()
    r = s.wait_report(DASHBOARD, lambda r: r.get("kind") == "events", 30)
    check(r is not None and "error" not in r, "events: %r" % (r,))
    payloads = [e["payload"] for e in r["seen"]["all"]]
    check(payloads == [{"camera": 1, "online": False}, {"camera": 2, "online": True}], "listener saw %r" % payloads)
    check(all(e["event"] == "camera-state" and isinstance(e["id"], int) for e in r["seen"]["all"]), "%r" % r)
    check(r["seen"]["once"] == [{"camera": 1, "online": False}], "once saw %r" % r["seen"]["once"])


def case_zoom_keys(s, a):
    s.start_server(DASHBOARD, "zoom.html")
    s.start_app()
    wid = s.wait_window(30)
    check(wid, "the window never became visible")

    def width():
        r = [x for x in s.reports(DASHBOARD) if x.get("kind") == "zoom"]
        return r[-1]["width"] if r else None
    check(wait_for(lambda: width() == 1280, 20), "page width %r before zooming" % width())
    s.x("xdotool", "windowactivate", "--sync", str(wid))
    time.sleep(0.5)
    s.x("xdotool", "key", "ctrl+plus")
    check(wait_for(lambda: (width() or 1280) < 1280, 10), "Ctrl+plus did not zoom in: width %r" % width())
    zoomed = width()
    s.x("xdotool", "key", "ctrl+minus")
    s.x("xdotool", "key", "ctrl+minus")
    check(wait_for(lambda: (width() or 0) > 1280, 10), "Ctrl+minus did not zoom out: width %r" % width())
    s.x("xdotool", "key", "ctrl+0")
    check(wait_for(lambda: width() == 1280, 10), "Ctrl+0 did not reset: width %r" % width())
    s.x("xdotool", "mousemove", "--window", str(wid), "400", "300")
    s.x("xdotool", "keydown", "ctrl", "click", "4", "keyup", "ctrl")  # wheel up
    check(wait_for(lambda: (width() or 1280) < 1280, 10), "Ctrl+wheel did not zoom in: width %r" % width())
    check(zoomed < 1280, "zoomed width %r" % zoomed)


def case_storage_persists(s, a):
    """Cookies and storage of the dashboard survive a restart of the program."""
    s.start_server(DASHBOARD, "storage.html")
    s.start_app()
    first = s.wait_report(DASHBOARD, lambda r: r.get("kind") == "storage", 30)
    check(first is not None and first["found"]["local"] is None, "first run: %r" % (first,))
    time.sleep(3.0)  # the engine writes its stores shortly after a change
    name, p = next((n, p) for n, p in s.procs if p is s.app)
    os.killpg(p.pid, 15)
    p.wait(timeout=20)
    wait_for(lambda: not s.window_ids(False), 10)
    s.start_app()
    second = wait_for(lambda: [r for r in s.reports(DASHBOARD) if r.get("kind") == "storage"][1:], 30)
    check(second, "the second run reported nothing")
    found = second[0]["found"]
    check(found["local"] == "operator-7", "storage after the restart: %r" % found)
    check("session=abc123" in found["cookie"], "cookies after the restart: %r" % found)


def case_private_files(s, a):
    """Under the usual umask 022, every folder the program and its engine create is 0700 and every
    file 0600; a data folder an older version left open is closed again."""
    identifier = "com.tarvexcompany.vision"
    home = s.env["HOME"]
    old = os.path.join(s.env["XDG_DATA_HOME"], identifier)
    os.makedirs(old, mode=0o755)
    os.chmod(old, 0o755)
    s.start_server(DASHBOARD, "storage.html")

    def entries():
        found = {}
        for top in (home, s.env["XDG_RUNTIME_DIR"]):
            for root, dirs, files in os.walk(top):
                for name in dirs + files:
                    path = os.path.join(root, name)
                    found[path] = os.lstat(path)
        return found
    before = set(entries()) - {old}  # the desktop's own (window manager, bus), made before the program
    s.start_app(umask=0o022)
    check(s.wait_report(DASHBOARD, lambda r: r.get("kind") == "storage", 30), "the page reported nothing")
    time.sleep(3.0)  # the engine writes its stores shortly after a change
    stores = [os.path.join(s.env["XDG_DATA_HOME"], identifier, "webview", "cookies.sqlite"),
              os.path.join(s.env["XDG_DATA_HOME"], identifier, "logs")]
    for p in stores:
        check(os.path.exists(p), "the program made no %s" % p)
    open_ones, seen = [], 0
    # The accessibility bus that the session bus starts when the engine asks for it is the
    # desktop's (its sockets in the 0700 runtime folder), not the program's.
    desktops = os.path.join(s.env["XDG_RUNTIME_DIR"], "at-spi")
    for path, st in sorted(entries().items()):
        if path in before or stat.S_ISLNK(st.st_mode) or path.startswith(desktops + os.sep):
            continue
        seen += 1
        if st.st_mode & 0o077:
            open_ones.append("%s %o" % (os.path.relpath(path, s.tmp), stat.S_IMODE(st.st_mode)))
    check(seen > 10, "too few entries made: %d" % seen)
    check(not open_ones, "readable by others:\n" + "\n".join(open_ones))


def case_restart(s, a):
    """plugin:process|restart replaces the running program with a new copy that starts again."""
    s.start_server(DASHBOARD, "restart.html")
    s.start_app()
    first = s.wait_report(DASHBOARD, lambda r: r.get("kind") == "restart" and r["run"] == 1, 30)
    check(first is not None, "the page reported nothing")
    again = s.wait_report(DASHBOARD, lambda r: r.get("kind") == "restart" and r["run"] == 2, 40)
    check(again is not None, "the program did not come back after the restart:\n" + s.app_output())
    check(s.app_alive(), "the restarted program ended")
    check(s.wait_window(20), "the restarted program shows no window")


def urgent(s, wid):
    return "urgency" in s.x("xprop", "-id", str(wid), "WM_HINTS").stdout.lower()


def case_window_requests(s, a):
    """Maximize, fullscreen, title, minimize, attention (urgency until focused), focus."""
    s.start_server(DASHBOARD, "window_requests.html")
    s.start_app()
    wid = s.wait_window(30)
    check(wid, "the window never became visible")
    step = s.wait_report(DASHBOARD, lambda r: r.get("step") == "attention", 40)
    check(step is not None, "the page did not get to the attention request: %r" % s.reports(DASHBOARD))
    check(wait_for(lambda: urgent(s, wid), 5), "no urgency hint while minimized: %s"
          % s.x("xprop", "-id", str(wid), "WM_HINTS").stdout)
    r = s.wait_report(DASHBOARD, lambda r: r.get("kind") == "window", 40)
    check(r is not None and "error" not in r, "window requests: %r" % (r,))
    for key in ("maximized", "unmaximized", "fullscreen", "windowed", "minimized", "focused"):
        check(r[key] is True, "%s: %r" % (key, r))
    check(r["title"] == "Tarvex Didoza - Gate 3", "title %r" % r["title"])
    check(wait_for(lambda: not urgent(s, wid), 5), "the urgency hint stayed after the window was focused")


def case_probe_bridge(s, a):
    """The transport itself: POST runs (JSON, bytes, errors, answers from another thread); GET,
    img, no-cors and an opaque frame never reach the handler."""
    rec = os.path.join(s.tmp, "probe.jsonl")
    s.make_ca()
    s.program = a.probe
    s.start_app({"TARVEX_PROBE_RECORD": rec, "TARVEX_PROBE_URL": "tarvex://localhost/anything",
                 "TARVEX_PROBE_LOCAL_PAGE": os.path.join(PAGES, "local_bridge.html")})

    def calls():
        return read_records(rec)
    done = wait_for(lambda: [c for c in calls() if isinstance(c.get("payload"), dict) and "report" in c["payload"]], 30)
    check(done, "no report from the local page: %r\n%s" % (calls(), s.app_output()))
    r = done[0]["payload"]["report"]
    check(r["origin"] == "tarvex://localhost", "origin %r" % r["origin"])
    check(r["otherPath"] == {"status": 200, "csp": None, "same": True}, "another local path: %r" % r["otherPath"])
    check(r["echo"] == {"ok": True, "value": {"marker": "post"}}, "echo %r" % r["echo"])
    check(r["bytes"] == {"ok": True, "value": 4}, "bytes %r" % r["bytes"])
    check(r["fail"] == {"ok": False, "error": "failed on purpose"}, "fail %r" % r["fail"])
    check(r["later"] == {"ok": True, "value": "late answer"}, "later %r" % r["later"])
    check(r["get"] == {"ok": True, "value": 405}, "GET %r" % r["get"])
    arrived = calls()
    for c in arrived:
        check(c["origin"] == "tarvex://localhost" and c["local"] and c["window"] == "main", "call %r" % c)
    markers = [c["payload"].get("marker") for c in arrived if not c["bytes"]]
    check(markers.count("post") == 1, "markers %r" % markers)
    check("no-cors" not in markers and "sandboxed" not in markers, "refused requests ran: %r" % markers)
    check(len(arrived) == 5, "calls that reached the handler: %r" % arrived)


def case_local_framed(s, a):
    """Local content framed by a remote page is not the window's top frame: its host command is
    refused and never reaches the program, also while the top frame goes to local content and the
    frame keeps calling (the top is the remote page until the new document commits): sent there by
    the page, or by the program when the page's next address cannot be reached. The same page on
    top runs it, after either and as the start page."""
    rec = os.path.join(s.tmp, "probe.jsonl")
    s.program = a.probe

    def calls():
        return read_records(rec)

    def stop_app():
        for name, p in list(s.procs):
            if p is s.app:
                os.killpg(p.pid, signal.SIGTERM)
                p.wait(timeout=20)
        if os.path.exists(rec):
            os.remove(rec)

    for way in ("navigate", "unreachable"):
        s.start_server(DASHBOARD, "local_framing.html", name="server-" + way)
        s.start_app({"TARVEX_PROBE_RECORD": rec,
                     "TARVEX_PROBE_URL": "https://localhost:%d/local_framing.html#%s" % (DASHBOARD, way),
                     "TARVEX_PROBE_LOCAL_PAGE": os.path.join(PAGES, "local_framed.html")})
        r = s.wait_report(DASHBOARD, lambda r: r.get("kind") == "framed", 30)
        check(r is not None, "the framed local page reported nothing:\n" + s.app_output())
        framed = r["framed"]
        check(framed["origin"] == "tarvex://localhost" and framed["top"] is False, "framed page %r" % framed)
        check(framed["echo"] == {"ok": False, "error": "Command echo not allowed by ACL"},
              "framed call %r" % framed["echo"])
        s.stop_server(DASHBOARD)
        top = wait_for(lambda: [c for c in calls() if c["command"] == "echo" and c["payload"] == {"marker": "top"}], 30)
        check(top and top[0]["local"], "%s: no top-frame call: %r\n%s" % (way, calls(), s.app_output()))
        time.sleep(1.0)
        check([c["payload"] for c in calls()] == [{"marker": "top"}],
              "%s: framed calls reached the program: %r" % (way, calls()))
        stop_app()
    # The same local page as the start page: its call runs.
    s.start_app({"TARVEX_PROBE_RECORD": rec, "TARVEX_PROBE_URL": "tarvex://localhost/",
                 "TARVEX_PROBE_LOCAL_PAGE": os.path.join(PAGES, "local_framed.html")})
    top = wait_for(lambda: [c for c in calls() if c["command"] == "echo"], 30)
    check(top and top[0]["payload"] == {"marker": "top"} and top[0]["local"], "the top-frame call: %r" % top)


def start_update_host(s, version):
    """The loopback update host offering `version`, signed with the test build's release key."""
    state = os.path.dirname(os.path.abspath(s.ca_dir))
    if not os.path.exists(os.path.join(state, "update-key", "demo.key")):
        raise Failure("no release key under %s: scripts/test makes it before configuring" % state)
    host = s._spawn("update-host", [SYSTEM_PYTHON, os.path.join(HERE, "..", "..", "demo", "update_host.py"),
                                    "--state", state, "--port", str(UPDATE_HOST), "--version", version],
                    stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    check(wait_for(lambda: s.x("python3", "-c", "import socket; socket.create_connection(('127.0.0.1', %d), 0.5)"
                                % UPDATE_HOST).returncode == 0, 30), "the update host did not start")
    return state, host


def case_update(s, a):
    """15 s after start the page hears update-available and update-ready with the version; its
    download_and_install starts the stand-in installer and the program ends with 0."""
    s.start_server(DASHBOARD, "update.html")
    state = os.path.dirname(os.path.abspath(s.ca_dir))
    record = os.path.join(state, "installer-command-line.txt")
    if os.path.exists(record):
        os.remove(record)
    state, host = start_update_host(s, "1.4.0")
    masks = os.path.join(state, "installer-umask.txt")
    if os.path.exists(masks):
        os.remove(masks)
    started = time.monotonic()
    # The installer makes its files with the user's mask (022 here), not the program's private one.
    app = s.start_app({"SYSTEMROOT": os.path.join(state, "windows")}, umask=0o022)
    steps = {}

    def seen(step):
        for r in s.reports(DASHBOARD):
            if r.get("kind") == "update":
                steps.setdefault(r["step"], r)
        return step in steps
    check(wait_for(lambda: seen("available"), 60), "no update-available: %r" % steps)
    check(time.monotonic() - started >= 15, "the check came before the 15 s delay")
    check(steps["available"]["payload"] == "1.4.0", "update-available payload %r" % steps["available"])
    check(wait_for(lambda: seen("ready"), 60), "no update-ready: %r" % steps)
    check(steps["ready"]["payload"] == "1.4.0", "update-ready payload %r" % steps["ready"])
    try:
        code = app.wait(timeout=60)
    except subprocess.TimeoutExpired:
        raise Failure("the program did not end after download_and_install: %r" % s.reports(DASHBOARD))
    check(code == 0, "exit status %r" % code)
    check(wait_for(lambda: os.path.exists(record), 10), "the stand-in installer did not run")
    with open(record, encoding="utf-8") as f:
        argv = f.read().splitlines()
    check(len(argv) >= 4 and argv[0] == "/i" and argv[1].endswith(".msi") and argv[2:4] == ["/passive", "/promptrestart"],
          "installer command line %r" % argv)
    with open(masks, encoding="utf-8") as f:
        mask = f.read().strip()
    check(mask == "0022", "the installer's file mask %r" % mask)
    host.terminate()


def case_proxy(s, a):
    """With https_proxy naming a CONNECT proxy, the dashboard and the update check both go through it."""
    rec = os.path.join(s.tmp, "proxy.txt")
    open(rec, "w").close()
    p = s._spawn("proxy", [sys.executable, os.path.join(HERE, "connect_proxy.py"), rec],
                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    line = read_line(p, 30, "the proxy's start").split()
    check(line[:1] == ["ready"], "the proxy did not start: %r" % line)
    proxy = "http://127.0.0.1:%s" % line[1]
    s.start_server(DASHBOARD, "proxied.html")
    start_update_host(s, "1.4.0")
    s.start_app({"https_proxy": proxy, "HTTPS_PROXY": proxy, "no_proxy": "", "NO_PROXY": ""})
    r = s.wait_report(DASHBOARD, lambda r: r.get("kind") == "proxied", 45)
    check(r is not None, "the dashboard did not load through the proxy")
    check(r["check"].get("ok") and r["check"]["value"]["version"] == "1.4.0", "update check: %r" % r["check"])
    with open(rec) as f:
        targets = f.read().split()
    check("localhost:%d" % DASHBOARD in targets, "the web view did not use the proxy: %r" % targets)
    check("localhost:%d" % UPDATE_HOST in targets, "the updater did not use the proxy: %r" % targets)


def case_hung_notifications(s, a):
    """A notification daemon that never answers: other calls are answered meanwhile, and the
    notification calls fail once the bounded wait has passed."""
    rec = os.path.join(s.tmp, "notifications.jsonl")
    open(rec, "w").close()
    p = s._spawn("notifications", [SYSTEM_PYTHON, os.path.join(HERE, "notification_server.py"), rec, "--silent"],
                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    check(read_line(p, 30, "the stand-in notification server's start").startswith("ready"),
          "the stand-in notification server did not start")
    s.start_server(DASHBOARD, "hung_notifications.html")
    s.start_app()
    r = s.wait_report(DASHBOARD, lambda r: r.get("kind") == "hung" and r["step"] == "others", 30)
    check(r is not None, "the page's other calls were not answered while the daemon was silent")
    check(r["order"] == ["set_title", "version"], "answered in the order %r" % r["order"])
    check(r["title"] == {"ok": True, "value": None} and r["version"]["ok"], "other calls: %r" % r)
    check(wait_for(lambda: s.x("xdotool", "search", "--name", "^Still answering$").stdout.strip(), 10),
          "the window did not take the new title")
    done = s.wait_report(DASHBOARD, lambda r: r.get("kind") == "hung" and r["step"] == "settled", 40)
    check(done is not None, "the notification calls were never answered")
    for key in ("single", "batch"):
        res = done["results"][key]
        check(res["ok"] is False and "notification failed" in res["error"], "%s: %r" % (key, res))
    with open(rec, encoding="utf-8") as f:
        sent = [json.loads(line)["summary"] for line in f if line.strip()]
    check(sorted(sent) == ["Camera offline", "One", "Three", "Two"], "the daemon got %r" % sent)


def quit_from_tray(s, name, app):
    """The tray menu's Quit, clicked as the host would: the host gets its answer and the program
    ends with status 0."""
    r = s.click_menu_item(name, "Quit")
    check(r.returncode == 0, "the host got no answer to the Quit click: " + r.stderr)
    try:
        code = app.wait(15)
    except subprocess.TimeoutExpired:
        raise Failure("Quit did not end the program")
    check(code == 0, "Quit ended the program with status %d" % code)


def case_tray(s, a):
    """The tray as a host drives it: the tooltip at start; a closed window's page process gives
    back memory after a while, and the page keeps running (timer, bridge) and comes back with
    Activate without a reload; the menu's Quit ends the program with status 0."""
    s.start_server(DASHBOARD, "hidden.html")
    app = s.start_app()
    name = s.item_name(app.pid)
    check(name, "no tray icon on the bus")
    check(s.tooltip(name) == TITLE, "tooltip at start: %r" % s.tooltip(name))
    # The installed icon by name, sharp at any panel size, and the pixels for hosts without it.
    r = s.gdbus(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem",
                "IconName")
    check(r.stdout.strip() == "(<'com.tarvexcompany.vision'>,)", "IconName: %r" % r.stdout)
    r = s.gdbus(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem",
                "IconPixmap")
    # Every size the program carries, smallest first, each whole: a host without the installed
    # icon picks the one nearest its panel's size and scale.
    sizes = [(int(w), int(h)) for w, h in re.findall(r"\((\d+), (\d+), \[", r.stdout)]
    want = [(n, n) for n in (16, 24, 32, 48, 64, 256)]
    check(r.stdout.startswith("(<[(16, 16, [byte 0x") and sizes == want, "IconPixmap sizes: %r" % sizes)
    check(r.stdout.count("0x") == sum(w * h * 4 for w, h in want), "IconPixmap bytes: %d" % r.stdout.count("0x"))
    wid = s.wait_window(30)
    check(wid, "the window never became visible")
    load = s.wait_report(DASHBOARD, lambda r: r.get("kind") == "load", 30)
    check(load, "the page did not load:\n" + s.app_output())
    s.x("wmctrl", "-i", "-c", hex(wid))
    check(wait_for(lambda: not s.window_ids(), 20), "the window did not hide on close")
    check(s.app_alive(), "closing the window ended the program")
    released = "page of hidden window `main` released memory"
    check(wait_for(lambda: released in s.app_output(), 40), "no memory released while hidden:\n" + s.app_output())
    ticks = lambda: [r for r in s.reports(DASHBOARD) if r.get("kind") == "hidden-tick"]  # noqa: E731
    seen = len(ticks())
    check(wait_for(lambda: len(ticks()) > seen, 30), "the hidden page's timer stopped after the release")
    check(all(t["bridge"] == {"ok": True, "value": "1.0.0"} for t in ticks()), "bridge while hidden: %r" % ticks()[-1])
    r = s.gdbus(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", "0", "0")
    check(r.returncode == 0, "Activate: " + r.stderr)
    check(s.wait_window(20), "Activate did not bring the window back")
    back = s.wait_report(DASHBOARD, lambda r: r.get("kind") == "visible", 20)
    check(back and back["id"] == load["id"] and back["navigations"] == 1, "not the same page: %r" % back)
    check(len([r for r in s.reports(DASHBOARD) if r.get("kind") == "load"]) == 1, "the page loaded again")
    quit_from_tray(s, name, app)


def tray_property(s, name, prop):
    r = s.gdbus(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", prop)
    return r.stdout.strip() if r.returncode == 0 else None


def case_tray_attention(s, a):
    """An attention request of the page while its window is hidden marks the tray icon
    (NeedsAttention, with an attention icon) until the window is shown; asked while shown,
    the icon stays as it is."""
    s.start_server(DASHBOARD, "attention.html")
    app = s.start_app()
    name = s.item_name(app.pid)
    check(name, "no tray icon on the bus")
    wid = s.wait_window(30)
    check(wid, "the window never became visible")
    check(s.wait_report(DASHBOARD, lambda r: r.get("kind") == "load", 30), "the page did not load")
    check(tray_property(s, name, "Status") == "(<'Active'>,)", "status at start: %r" % tray_property(s, name, "Status"))
    monitor = s._spawn("monitor", ["gdbus", "monitor", "--session", "--dest", name, "--object-path", "/StatusNotifierItem"],
                       stdout=open(os.path.join(s.tmp, "monitor.txt"), "w"), stderr=subprocess.STDOUT)
    time.sleep(0.5)

    def signals():
        with open(os.path.join(s.tmp, "monitor.txt"), encoding="utf-8") as f:
            return re.findall(r"StatusNotifierItem\.NewStatus \('(\w+)',\)", f.read())
    attention = lambda visibility: [r for r in s.reports(DASHBOARD)  # noqa: E731
                                    if r.get("kind") == "attention" and r["visibility"] == visibility]
    s.x("wmctrl", "-i", "-c", hex(wid))
    check(wait_for(lambda: not s.window_ids(), 20), "the window did not hide on close")
    check(wait_for(lambda: attention("hidden"), 20), "the hidden page did not ask for attention")
    check(attention("hidden")[0]["answer"] == {"ok": True, "value": None}, "answer: %r" % attention("hidden"))
    check(wait_for(lambda: tray_property(s, name, "Status") == "(<'NeedsAttention'>,)", 10),
          "status while hidden: %r" % tray_property(s, name, "Status"))
    check(wait_for(lambda: signals() == ["NeedsAttention"], 5), "signals: %r" % signals())
    pixmap = tray_property(s, name, "AttentionIconPixmap") or ""
    icon = tray_property(s, name, "IconPixmap") or ""
    check(pixmap.startswith("(<[(") and pixmap != icon, "attention icon: %r" % pixmap[:80])
    check(not s.window_ids(), "the request showed the window")

    r = s.gdbus(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", "0", "0")
    check(r.returncode == 0, "Activate: " + r.stderr)
    check(s.wait_window(20), "Activate did not bring the window back")
    check(wait_for(lambda: tray_property(s, name, "Status") == "(<'Active'>,)", 10),
          "status once shown: %r" % tray_property(s, name, "Status"))
    check(wait_for(lambda: attention("visible"), 20), "the shown page did not ask for attention")
    time.sleep(0.5)
    check(tray_property(s, name, "Status") == "(<'Active'>,)", "a shown window's request marked the icon")
    check(signals() == ["NeedsAttention", "Active"], "signals: %r" % signals())
    monitor.terminate()
    quit_from_tray(s, name, app)


def case_tray_local(s, a):
    """Local content (tarvex://localhost) calls set_status and the tooltip read over D-Bus changes."""
    s.program = a.local_host
    app = s.start_app()
    name = s.item_name(app.pid)
    check(name, "no tray icon on the bus")
    check(wait_for(lambda: s.tooltip(name) == TITLE + ": Online", 45),
          "the local page did not set the status: tooltip %r" % s.tooltip(name))
    quit_from_tray(s, name, app)


def untrusted_certificate(s):
    """A certificate for localhost that no authority the program trusts has signed."""
    cert, key = os.path.join(s.tmp, "untrusted.pem"), os.path.join(s.tmp, "untrusted.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"], check=True, capture_output=True)
    return cert, key


def case_dashboard_unreachable(s, a):
    """A dashboard that cannot be reached gives way to the local page, and appears by itself once
    it answers; a certificate that does not verify stays an error."""
    s.make_ca()
    s.start_app()  # nothing listens: as if started before the network, or with the service down
    check(wait_for(lambda: "cannot be reached" in s.app_output(), 30),
          "no local page for a refused connection:\n" + s.app_output())
    time.sleep(2)
    s.start_server(DASHBOARD, "plain.html")
    check(wait_for(lambda: first_request(s) is not None, 30), "the dashboard did not come back by itself")
    check(s.app_alive(), "the program ended:\n" + s.app_output())
    s.app.terminate()
    s.app.wait(10)
    s.stop_server(DASHBOARD)

    s.start_server(DASHBOARD, "plain.html", name="untrusted", cert=untrusted_certificate(s))
    s.start_app()
    check(wait_for(lambda: "certificate of https://localhost:%d/ refused" % DASHBOARD in s.app_output(), 30),
          "the untrusted certificate was not refused:\n" + s.app_output())
    time.sleep(3)
    check(not s.entries(DASHBOARD, "request"), "a request reached the server behind the untrusted certificate")
    check("cannot be reached" not in s.app_output(), "a certificate error was taken for a network failure")


def wm_state(s, wid):
    out = s.x("xprop", "-id", str(wid), "WM_STATE").stdout
    for state in ("Normal", "Iconic", "Withdrawn"):
        if "window state: " + state in out:
            return state
    return "Withdrawn"


def case_no_tray(s, a):
    """Without a tray on the desktop a close minimizes (the window stays reachable); once a tray
    appears the icon registers with it and a close hides again."""
    s.stop_watcher()
    s.start_server(DASHBOARD, "plain.html")
    s.start_app()
    wid = s.wait_window(30)
    check(wid, "the window never became visible")
    check(wait_for(lambda: "no StatusNotifierWatcher" in s.app_output(), 10), "no warning:\n" + s.app_output())
    check(s.app_output().count("no StatusNotifierWatcher") == 1, "the warning came more than once")
    time.sleep(0.5)
    s.x("wmctrl", "-i", "-c", hex(wid))
    check(wait_for(lambda: wm_state(s, wid) == "Iconic", 10), "closed without a tray: %s" % wm_state(s, wid))
    check(s.app_alive(), "the program ended on close")
    watcher = s.start_watcher()
    line = read_line(watcher, 30, "the icon's registration with the new tray")
    check(line.startswith("registered"), "the new tray saw %r instead of the icon's registration" % line)
    second = subprocess.run([s.program], env=s.env, capture_output=True, text=True, timeout=60)
    check(second.returncode == 0, "second start ended with %d" % second.returncode)
    check(wait_for(lambda: wm_state(s, wid) == "Normal", 10), "the window did not come back: %s" % wm_state(s, wid))
    time.sleep(0.5)
    s.x("wmctrl", "-i", "-c", hex(wid))
    check(wait_for(lambda: wm_state(s, wid) == "Withdrawn", 10), "closed with a tray: %s" % wm_state(s, wid))


def page_process(s):
    """The web view's page process: a process named WebKitWebProcess below the program (its child,
    or bubblewrap's in the engine's sandbox)."""
    out = subprocess.run(["ps", "-e", "-o", "pid=,ppid=,comm="], capture_output=True, text=True).stdout
    parent, name = {}, {}
    for line in out.splitlines():
        pid, ppid, comm = line.split(None, 2)
        parent[int(pid)], name[int(pid)] = int(ppid), comm
    for pid, comm in name.items():
        if not comm.startswith("WebKitWebProces"):
            continue
        up = pid
        while up in parent and up > 1:
            up = parent[up]
            if up == s.app.pid:
                return pid
    return None


def case_sandbox(s, a):
    """The page process runs in the engine's bubblewrap sandbox: namespaces of its own."""
    s.start_server(DASHBOARD, "plain.html")
    s.start_app()
    check(wait_for(lambda: first_request(s), 30), "the dashboard was never requested")
    pid = wait_for(lambda: page_process(s), 20)
    check(pid, "no page process below the program")
    # As root bubblewrap needs no user namespace of its own; as a user it makes one.
    for ns in ("pid", "mnt", "net") + (("user",) if os.getuid() != 0 else ()):
        mine, its = os.readlink("/proc/self/ns/" + ns), os.readlink("/proc/%d/ns/%s" % (pid, ns))
        check(mine != its, "the page process shares the %s namespace (%s): no sandbox" % (ns, its))
    check("page sandbox is off" not in s.app_output(), "the sandbox was off:\n" + s.app_output())
    check("no page extension" not in s.app_output(), "the page extension was not found:\n" + s.app_output())


def case_sandbox_unavailable(s, a):
    """Where bubblewrap cannot make its namespaces (no user namespaces), one WARN line and the
    page loads unsandboxed."""
    fake = os.path.join(s.tmp, "no-userns-bin")
    os.mkdir(fake)
    with open(os.path.join(fake, "bwrap"), "w") as f:
        f.write("#!/bin/sh\necho 'bwrap: No permissions to creating new namespace' >&2\nexit 1\n")
    os.chmod(os.path.join(fake, "bwrap"), 0o755)
    s.start_server(DASHBOARD, "plain.html")
    s.start_app({"PATH": fake + ":" + s.env.get("PATH", "/usr/bin:/bin")})
    check(wait_for(lambda: first_request(s), 30), "the dashboard was never requested:\n" + s.app_output())
    check(s.wait_window(30), "no window:\n" + s.app_output())
    lines = [l for l in s.app_output().splitlines() if "page sandbox is off" in l]
    check(len(lines) == 1 and "[WARN]" in lines[0] and "No permissions to creating new namespace" in lines[0],
          "the WARN line: %r" % lines)
    check(s.app_alive(), "the program ended")


def tree_pss_mib(pgid):
    """PSS of the program's process group: the program, its page and network processes."""
    total = 0
    for pid in os.listdir("/proc"):
        try:
            if pid.isdigit() and os.getpgid(int(pid)) == pgid:
                with open("/proc/%s/smaps_rollup" % pid) as f:
                    total += sum(int(l.split()[1]) for l in f if l.startswith("Pss:"))
        except OSError:
            pass
    return total / 1024.0


def case_live_memory(s, a):
    """A live page shown holds little more than its floor: a page that makes date formatters every
    frame (their native memory unseen by the script collector), measured after a fixed number of
    them, against the same process tree once the window is hidden and the page released."""
    s.start_server(DASHBOARD, "live.html")
    s.start_app()
    check(s.wait_window(30), "the window never became visible")
    made = lambda n: [r for r in s.reports(DASHBOARD) if r.get("kind") == "live" and r["calls"] >= n]
    check(wait_for(lambda: made(1), 30), "the live page did not run")
    check(wait_for(lambda: made(LIVE_CALLS), 180, step=0.5),
          "the page made only %r formatters" % [r["calls"] for r in s.reports(DASHBOARD)][-1:])
    # Collections come every few seconds and the size saw-tooths between two levels: the mean of
    # readings over 10 s (a few readings' middle one took whichever level it happened to meet).
    readings = []
    for _ in range(20):
        readings.append(tree_pss_mib(s.app.pid))
        time.sleep(0.5)
    shown = sum(readings) / len(readings)
    wid = s.window_ids()[0]
    s.x("wmctrl", "-i", "-c", hex(wid))
    check(wait_for(lambda: "released memory" in s.app_output(), 40), "the hidden page released nothing:\n"
          + s.app_output())
    floor = tree_pss_mib(s.app.pid)
    print("process tree: shown %.1f MiB (mean of readings %s) after %d formatters, floor %.1f MiB, ratio %.2f"
          % (shown, ", ".join("%.0f" % r for r in readings), made(LIVE_CALLS)[0]["calls"], floor, shown / floor))
    check(shown <= LIVE_RATIO * floor, "shown %.1f MiB is more than %.1f times the floor %.1f MiB"
          % (shown, LIVE_RATIO, floor))


def case_page_process_killed(s, a):
    """A killed page process: the dashboard loads again by itself in the hidden window; killed again
    and again, the local page stands in after three reloads within a minute."""
    s.start_server(DASHBOARD, "alive.html")
    s.start_app()
    wid = s.wait_window(30)
    check(wid, "the window never became visible")
    alive = lambda n: wait_for(lambda: len([r for r in s.reports(DASHBOARD) if r.get("kind") == "alive"]) >= n, 30)
    check(alive(1), "the dashboard did not load")
    s.x("wmctrl", "-i", "-c", hex(wid))
    check(wait_for(lambda: not s.window_ids(), 10), "the window did not hide")
    for n in range(2, 5):
        victim = wait_for(lambda: page_process(s), 10)
        check(victim, "no page process under the program")
        os.kill(victim, signal.SIGKILL)
        check(alive(n), "the dashboard did not come back after kill %d:\n%s" % (n - 1, s.app_output()))
        check(not s.window_ids(), "the hidden window was shown after kill %d" % (n - 1))
        if n == 2:
            # The dead page's open call is answered now; its answer has nowhere to go.
            boxes = wait_for(lambda: s.x("xdotool", "search", "--onlyvisible", "--name", "^Pending call$").stdout.split(), 10)
            check(boxes, "the first page's message box is not on screen")
            for box in boxes:
                s.x("xdotool", "windowactivate", "--sync", box)
                time.sleep(0.3)
                s.x("xdotool", "key", "Return")
            check(wait_for(lambda: not s.x("xdotool", "search", "--onlyvisible", "--name", "^Pending call$").stdout.strip(),
                           10), "the message box did not close")
            time.sleep(0.5)
            check(s.app_alive(), "answering the dead page's call ended the program:\n" + s.app_output())
    check("showing the local page" not in s.app_output(), "the local page came before the fourth death")
    os.kill(wait_for(lambda: page_process(s), 10), signal.SIGKILL)
    check(wait_for(lambda: "showing the local page" in s.app_output(), 20),
          "no local page after the fourth death within a minute:\n" + s.app_output())
    # The local page's own retry brings the dashboard back.
    check(alive(5), "the local page did not go back to the dashboard")
    check(not s.window_ids(), "the hidden window was shown")
    check(s.app_alive(), "the program ended")


def case_page_gone(s, a):
    """What a page made goes with it: after a reload, the menu the old page made is unknown."""
    s.start_server(DASHBOARD, "page_gone.html")
    s.start_app()
    made = s.wait_report(DASHBOARD, lambda r: r.get("kind") == "page_gone" and r["step"] == "made", 30)
    check(made is not None and made["own"]["ok"], "the first page could not use its menu: %r" % made)
    after = s.wait_report(DASHBOARD, lambda r: r.get("kind") == "page_gone" and r["step"] == "after", 30)
    check(after is not None, "the reloaded page reported nothing")
    check(after["old"]["ok"] is False, "the old page's menu outlived it: %r" % after["old"])


def startup_id(s, wid):
    """The window's _NET_STARTUP_ID: the launch it answers, as the window manager reads it."""
    m = re.search(r'= "(.*)"', s.x("xprop", "-id", str(wid), "_NET_STARTUP_ID").stdout)
    return m.group(1) if m else None


def fake_browser(s, startup_notify):
    """A default browser for https links that records the address and the activation ids it was
    started with; returns a function reading the records."""
    rec = os.path.join(s.tmp, "browser.txt")
    script = os.path.join(s.tmp, "browser.sh")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s %%s %%s\\n' \"$1\" \"id=$DESKTOP_STARTUP_ID\" \"token=$XDG_ACTIVATION_TOKEN\" >> '%s'\n"
                % rec)
    os.chmod(script, 0o755)
    apps = os.path.join(s.env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "fake-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Fake browser\nExec=%s %%u\nStartupNotify=%s\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n"
                % (script, "true" if startup_notify else "false"))
    for kind in ("x-scheme-handler/https", "x-scheme-handler/http"):
        r = s.x("xdg-mime", "default", "fake-browser.desktop", kind)
        check(r.returncode == 0, "xdg-mime: " + r.stderr)

    def opened():
        try:
            with open(rec) as f:
                return [line.split() for line in f if line.strip()]
        except OSError:
            return []
    return opened


def case_activation(s, a):
    """The desktop's launch ids reach the window it shows: the first start's, a second start's
    (handed over), the tray host's token before Open. The program's own start id goes to no
    program it starts; a link opens with a launch id of its own."""
    s.start_server(DASHBOARD, "plain.html")
    opened = fake_browser(s, True)
    app = s.start_app({"DESKTOP_STARTUP_ID": "tarvex-e2e-first"})
    wid = s.wait_window(30)
    check(wid, "the window never became visible")
    check(wait_for(lambda: startup_id(s, wid) == "tarvex-e2e-first", 10),
          "first start: _NET_STARTUP_ID %r" % startup_id(s, wid))
    name = s.item_name(app.pid)
    check(name, "no tray icon on the bus")

    s.x("wmctrl", "-i", "-c", hex(wid))
    check(wait_for(lambda: not s.window_ids(), 10), "the window did not hide")
    env = dict(s.env, DESKTOP_STARTUP_ID="tarvex-e2e-second")
    second = subprocess.run([s.program], env=env, capture_output=True, text=True, timeout=60)
    check(second.returncode == 0, "second start ended with %d" % second.returncode)
    check(s.wait_window(20) == wid, "the second start did not bring the window back")
    check(wait_for(lambda: startup_id(s, wid) == "tarvex-e2e-second", 10),
          "second start: _NET_STARTUP_ID %r" % startup_id(s, wid))

    s.x("wmctrl", "-i", "-c", hex(wid))
    check(wait_for(lambda: not s.window_ids(), 10), "the window did not hide")
    r = s.gdbus(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem.ProvideXdgActivationToken", "tarvex-e2e-tray")
    check(r.returncode == 0, "ProvideXdgActivationToken: " + r.stderr)
    check(s.click_menu_item(name, "Open Tarvex Didoza").returncode == 0, "the Open click got no answer")
    check(s.wait_window(20) == wid, "Open did not bring the window back")
    check(wait_for(lambda: startup_id(s, wid) == "tarvex-e2e-tray", 10),
          "tray Open: _NET_STARTUP_ID %r" % startup_id(s, wid))

    # The website from the tray: the browser starts with the display's launch context.
    r = s.gdbus(name, "/MenuBar", "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "@as []")
    site = re.findall(r"'label': <'([^']*)'>", r.stdout)[1]
    check(s.click_menu_item(name, site).returncode == 0, "the site click got no answer")
    got = wait_for(opened, 15)
    check(got, "the browser did not start")
    url, launch_id, token = got[0]
    check(launch_id.startswith("id=") and len(launch_id) > 3, "the browser got no launch id: %r" % got[0])
    check("tarvex-e2e" not in launch_id + token, "the browser inherited a start id of the program's: %r" % got[0])
    check(s.app_alive(), "the program ended")


def state_file(s):
    return os.path.join(s.env["XDG_CONFIG_HOME"], "com.tarvexcompany.vision", ".window-state.json")


def case_session_end(s, a):
    """Sign-out and shutdown (SIGTERM), a lost terminal (SIGHUP) and Ctrl+C (SIGINT) end the program
    with 0 through its exit path, which saves the window state where the window was."""
    s.start_server(DASHBOARD, "plain.html")
    for i, sig in enumerate((signal.SIGTERM, signal.SIGHUP, signal.SIGINT)):
        if os.path.exists(state_file(s)):
            os.unlink(state_file(s))
        app = s.start_app()
        wid = s.wait_window(30)
        check(wid, "%s: the window never became visible" % sig.name)
        time.sleep(0.5)
        s.x("xdotool", "windowmove", "--sync", str(wid), str(120 + 60 * i), str(90 + 30 * i))
        check(wait_for(lambda: abs(position(s, wid)[0] - (120 + 60 * i)) <= 10, 5),
              "%s: the window did not move: %r" % (sig.name, position(s, wid)))
        x, y = position(s, wid)
        time.sleep(0.5)
        os.kill(app.pid, sig)
        try:
            code = app.wait(20)
        except subprocess.TimeoutExpired:
            raise Failure("%s did not end the program" % sig.name)
        check(code == 0, "%s: exit status %d\n%s" % (sig.name, code, s.app_output()))
        check("received: saving the window state and ending" in s.app_output(), "no line:\n" + s.app_output())
        check(os.path.exists(state_file(s)), "%s: no window state saved" % sig.name)
        with open(state_file(s)) as f:
            main = json.load(f)["main"]
        # The saved edge is the frame's, a few pixels left of and above the client area.
        check(0 <= x - main["x"] <= 10 and 0 <= y - main["y"] <= 40,
              "%s: saved %d,%d for a window at %d,%d" % (sig.name, main["x"], main["y"], x, y))
        check(not main["maximized"] and main["width"] == 1280, "%s: saved %r" % (sig.name, main))
        wait_for(lambda: not s.window_ids(False), 10)


def load_count(s):
    return len([r for r in s.reports(DASHBOARD) if r.get("kind") == "load"])


def case_keys(s, a):
    """F5 and Ctrl+R load the page again; Ctrl+W closes as the close button does (to the tray)."""
    s.start_server(DASHBOARD, "hidden.html")
    s.start_app()
    wid = s.wait_window(30)
    check(wid, "the window never became visible")
    check(wait_for(lambda: load_count(s) == 1, 30), "the page did not load")
    for n, key in ((2, "F5"), (3, "ctrl+r")):
        s.x("xdotool", "windowactivate", "--sync", str(wid))
        time.sleep(0.3)
        s.x("xdotool", "key", key)
        check(wait_for(lambda: load_count(s) >= n, 15), "%s did not reload: %d loads" % (key, load_count(s)))
        time.sleep(1.0)
        check(load_count(s) == n, "%s loaded %d times" % (key, load_count(s) - n + 1))
    s.x("xdotool", "windowactivate", "--sync", str(wid))
    time.sleep(0.3)
    s.x("xdotool", "key", "ctrl+w")
    check(wait_for(lambda: wm_state(s, wid) == "Withdrawn", 10), "Ctrl+W: %s" % wm_state(s, wid))
    time.sleep(1.0)
    check(s.app_alive(), "Ctrl+W ended the program")
    check(os.path.exists(state_file(s)), "Ctrl+W did not save the window state as a close does")


def case_tray_host(s, a):
    """A watcher with no host shows no icon: a close minimizes and tells the user once why, naming
    GNOME's extension; once a host registers, a close hides, and again minimizes when it goes."""
    s.stop_watcher()
    s.watcher = s.start_watcher(host=False)
    notes = start_notification_server(s)
    s.start_server(DASHBOARD, "plain.html")
    app = s.start_app()
    line = read_line(s.watcher, 30, "the icon's registration")
    check(line.startswith("registered"), "the watcher saw %r" % line)
    wid = s.wait_window(30)
    check(wid, "the window never became visible")
    check(wait_for(lambda: "has no StatusNotifierHost" in s.app_output(), 10), "no line:\n" + s.app_output())
    for round in range(2):
        time.sleep(0.5)
        s.x("wmctrl", "-i", "-c", hex(wid))
        check(wait_for(lambda: wm_state(s, wid) == "Iconic", 10), "closed without a host: %s" % wm_state(s, wid))
        check(s.app_alive(), "the program ended on close")
        told = wait_for(lambda: [n for n in notes() if "AppIndicator and KStatusNotifierItem Support" in n["body"]], 10)
        check(told, "no notification about the tray: %r" % notes())
        s.x("xdotool", "windowactivate", "--sync", str(wid))
        check(wait_for(lambda: wm_state(s, wid) == "Normal", 10), "the window did not come back")
    time.sleep(1.0)
    check(len(notes()) == 1, "told more than once: %r" % notes())
    check(notes()[0]["app_name"] == TITLE, "notification %r" % notes()[0])
    s.watcher_host(True)
    check(wait_for(lambda: "a StatusNotifierHost shows the tray icons" in s.app_output(), 10), "host not seen")
    s.x("wmctrl", "-i", "-c", hex(wid))
    check(wait_for(lambda: wm_state(s, wid) == "Withdrawn", 10), "closed with a host: %s" % wm_state(s, wid))
    name = s.item_name(app.pid)
    r = s.gdbus(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", "0", "0")
    check(r.returncode == 0 and s.wait_window(20), "Activate did not bring the window back")
    s.watcher_host(False)
    check(wait_for(lambda: s.app_output().count("has no StatusNotifierHost") == 2, 10), "host loss not seen")
    s.x("wmctrl", "-i", "-c", hex(wid))
    check(wait_for(lambda: wm_state(s, wid) == "Iconic", 10), "closed after the host went: %s" % wm_state(s, wid))


def case_dark_style(s, a, portal_version=2):
    """The desktop's style from the Settings portal reaches the page's prefers-color-scheme in the
    real engine, at start and on change, and the window's own theme variant follows."""
    portal = s._spawn("portal", [SYSTEM_PYTHON, os.path.join(HERE, "settings_portal.py"), "1", str(portal_version)],
                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    check(read_line(portal, 30, "the stand-in portal's start").startswith("ready"), "the portal did not start")
    s.start_server(DASHBOARD, "style.html")
    s.start_app()
    wid = s.wait_window(30)
    check(wid, "the window never became visible")

    def last():
        r = [x for x in s.reports(DASHBOARD) if x.get("kind") == "style"]
        return r[-1] if r else None

    def variant():
        m = re.search(r'= "(.*)"', s.x("xprop", "-id", str(wid), "_GTK_THEME_VARIANT").stdout)
        return m.group(1) if m else ""
    check(wait_for(lambda: last() and last()["dark"], 20), "dark desktop, page saw %r" % last())
    check(last()["background"] == "rgb(17, 17, 17)", "dark page background %r" % last()["background"])
    check(wait_for(lambda: variant() == "dark", 10), "window theme variant %r" % variant())
    for scheme, dark in ((2, False), (1, True), (0, False)):
        portal.stdin.write("%d\n" % scheme)
        portal.stdin.flush()
        check(read_line(portal, 10, "the portal's change").startswith("set"), "the portal did not change")
        check(wait_for(lambda: last() and last()["dark"] is dark, 10), "scheme %d: page saw %r" % (scheme, last()))
        check(wait_for(lambda: (variant() == "dark") is dark, 10), "scheme %d: theme variant %r" % (scheme, variant()))


def case_dark_style_read(s, a):
    """The same with an older portal (version 1, before ReadOne): the style at start is read
    with Read, whose answer comes wrapped twice."""
    case_dark_style(s, a, portal_version=1)


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=sorted(CASES))
    ap.add_argument("--program", required=True)
    ap.add_argument("--probe")
    ap.add_argument("--local-host", help="the program's tray and host commands with a local page of the test's own")
    ap.add_argument("--ca-dir")
    ap.add_argument("--artifacts")
    return run_case(CASES, ap.parse_args())


if __name__ == "__main__":
    sys.exit(main())
