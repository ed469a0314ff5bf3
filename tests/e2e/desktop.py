"""A private desktop for end-to-end tests: Xvfb on a free display, openbox, a private D-Bus
session bus with a stand-in tray, a temporary home, loopback https servers from demo/, and the
program. The tray icon is read and clicked with gdbus, as a desktop's tray host does.

Every process started here is ended by the session, by its own id.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from waiting import Failure, read_line, wait_for  # noqa: E402
from xvfb import start_window_manager, start_xvfb  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
DEMO = os.path.join(SOURCE, "demo")
PAGES = os.path.join(HERE, "pages")
TITLE = "Tarvex Didoza"
SYSTEM_PYTHON = "/usr/bin/python3"  # with GLib's introspection bindings


class Session:
    def __init__(self, program, ca_dir, name="e2e"):
        self.program = program
        self.ca_dir = ca_dir
        self.procs = []  # (name, Popen), ended in reverse order
        self.tmp = tempfile.mkdtemp(prefix="tarvex-%s-" % name)
        self.env = None
        self.app = None
        self.app_started = None
        self.records = {}
        self.servers = {}

    # ------------------------------------------------------------------ set-up

    def __enter__(self):
        try:
            self._start_desktop()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _spawn(self, name, argv, **kw):
        kw.setdefault("env", self.env)
        kw.setdefault("stdin", subprocess.DEVNULL)
        p = subprocess.Popen(argv, start_new_session=True, **kw)
        self.procs.append((name, p))
        return p

    def _start_desktop(self):
        home = os.path.join(self.tmp, "home")
        runtime = os.path.join(self.tmp, "run")
        for d in (home, runtime):
            os.makedirs(d, mode=0o700)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "DBUS_", "WAYLAND"))}
        env.update({
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
            "XDG_DATA_DIRS": os.path.join(self.tmp, "share") + ":/usr/local/share:/usr/share",
            "XDG_RUNTIME_DIR": runtime,
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            "GTK_A11Y": "none",
        })
        for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            env.pop(k, None)
        self.env = env
        _, env["DISPLAY"] = start_xvfb(lambda argv, **kw: self._spawn("Xvfb", argv, **kw))
        # Private session bus.
        bus = self._spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--print-address=1", "--nopidfile"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        address = bus.stdout.readline().strip()
        if not address:
            raise RuntimeError("dbus-daemon did not start")
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        start_window_manager(lambda argv, **kw: self._spawn("openbox", argv, **kw), env,
                             os.path.join(self.tmp, "openbox.log"))
        self.watcher = self.start_watcher()

    def start_watcher(self, host=True):
        """The desktop's tray: a stand-in StatusNotifierWatcher (a desktop without one has no tray),
        with a StatusNotifierHost registered unless `host` is false; `watcher_host` turns it on and off."""
        w = self._spawn("watcher", [SYSTEM_PYTHON, os.path.join(HERE, "sni_watcher.py")] + ([] if host else ["--no-host"]),
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = read_line(w, 30, "the stand-in StatusNotifierWatcher's start")
        if not line.startswith("ready"):
            raise RuntimeError("the stand-in StatusNotifierWatcher did not start: %r" % line)
        return w

    def watcher_host(self, on):
        cmd = "host on" if on else "host off"
        self.watcher.stdin.write(cmd + "\n")
        self.watcher.stdin.flush()
        while True:
            line = read_line(self.watcher, 10, "the stand-in watcher's answer to %r" % cmd)
            if line.strip() == cmd:
                return

    def stop_watcher(self):
        self.watcher.terminate()
        self.watcher.wait(5)

    def make_ca(self):
        subprocess.run([os.path.join(DEMO, "make_ca.sh"), self.ca_dir], check=True)

    def start_server(self, port, page, name=None, root=PAGES, cert=None, media=None):
        """A loopback https dashboard server; returns the path of its record file. `cert` is a
        (certificate, key) pair of files; by default the test CA's certificate for localhost.
        `media`: a folder of cameras (demo/camera_media.py) that the server streams."""
        self.make_ca()
        cert = cert or (os.path.join(self.ca_dir, "server.pem"), os.path.join(self.ca_dir, "server.key"))
        name = name or "server-%d" % port
        rec = os.path.join(self.tmp, name + ".jsonl")
        open(rec, "w").close()
        # The port is compiled into the program; on a shared machine another run may hold it
        # for a while.
        deadline = time.monotonic() + 120
        while True:
            p = self._spawn(name, [sys.executable, os.path.join(DEMO, "dashboard_server.py"), "--port", str(port),
                                   "--cert", cert[0], "--key", cert[1],
                                   "--root", root, "--page", page, "--record", rec]
                            + (["--media", media] if media else []),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            line = read_line(p, 30, "the dashboard server's start on port %d" % port)
            if line.startswith("ready"):
                break
            rest = line + p.stdout.read()
            p.wait()
            if "Address already in use" not in rest or time.monotonic() > deadline:
                raise RuntimeError("server on %d did not start: %s" % (port, rest))
            time.sleep(1.0)
        self.records[port] = rec
        self.servers[port] = p
        return rec

    def stop_server(self, port):
        p = self.servers.pop(port)
        p.terminate()
        p.wait(5)

    def start_app(self, extra_env=None, umask=-1):
        env = dict(self.env)
        env.update(extra_env or {})
        self.app_log = os.path.join(self.tmp, "app.log")
        self.app_started = time.monotonic()
        self.app = self._spawn("app", [self.program], env=env, stdout=open(self.app_log, "w"),
                               stderr=subprocess.STDOUT, umask=umask)
        return self.app

    # ------------------------------------------------------------------ reading back

    def entries(self, port, kind=None):
        out = []
        with open(self.records[port], encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line:
                    e = json.loads(line)
                    if kind is None or e.get("kind") == kind:
                        out.append(e)
        return out

    def reports(self, port):
        return [e["report"] for e in self.entries(port, "report")]

    def wait_report(self, port, pred, timeout=20):
        def find():
            for r in self.reports(port):
                if pred(r):
                    return r
            return None
        return wait_for(find, timeout)

    def x(self, *argv):
        return subprocess.run(list(argv), env=self.env, capture_output=True, text=True)

    def window_ids(self, visible_only=True):
        argv = ["xdotool", "search"] + (["--onlyvisible"] if visible_only else []) + ["--name", "^%s$" % TITLE]
        out = self.x(*argv).stdout.split()
        return [int(w) for w in out]

    def wait_window(self, timeout=20):
        ids = wait_for(lambda: self.window_ids(), timeout)
        return ids[0] if ids else None

    def screenshot(self, wid, path):
        r = self.x("timeout", "20", "import", "-window", str(wid), path)  # a window gone makes it wait
        return r.returncode == 0 and os.path.exists(path)

    def app_alive(self):
        return self.app is not None and self.app.poll() is None

    def app_output(self):
        if self.app is None:
            return ""
        try:
            with open(self.app_log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    # ------------------------------------------------------------------ the tray, as a host sees it

    def gdbus(self, dest, path, method, *args):
        return self.x("gdbus", "call", "--session", "--dest", dest, "--object-path", path, "--method", method, *args)

    def item_name(self, pid, timeout=30):
        """The bus name of the program's tray icon once it is on the bus, else None."""
        name = "org.kde.StatusNotifierItem-%d-1" % pid

        def owned():
            r = self.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", name)
            return r.stdout.strip() == "(true,)"
        return name if wait_for(owned, timeout, step=0.1) else None

    def tooltip(self, name):
        """The icon's tooltip title, or None when it cannot be read."""
        r = self.gdbus(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get",
                       "org.kde.StatusNotifierItem", "ToolTip")
        m = re.match(r"^\(<\('', @a\(iiay\) \[\], '(.*)', ''\)>,\)$", r.stdout.strip())
        return m.group(1) if r.returncode == 0 and m else None

    def click_menu_item(self, name, label):
        """Clicks the tray menu's item `label` as the host would; returns the host's answer."""
        r = self.gdbus(name, "/MenuBar", "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "@as []")
        for item_id, props in re.findall(r"<\((\d+), \{([^}]*)\}, @av \[\]\)>", r.stdout):
            if "'label': <'%s'>" % label in props:
                return self.gdbus(name, "/MenuBar", "com.canonical.dbusmenu.Event", item_id, "clicked", "<int32 0>", "0")
        raise RuntimeError("no menu item %r in %r" % (label, r.stdout))

    # ------------------------------------------------------------------ clean-up

    def close(self):
        for name, p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    try:
                        os.killpg(p.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    p.wait(timeout=5)
            for stream in (p.stdin, p.stdout, p.stderr):
                if stream:
                    stream.close()
        self.procs = []
        if os.environ.get("TARVEX_E2E_KEEP"):
            print("kept", self.tmp)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)


def run_case(cases, a):
    """Runs the case a.case names in a session of its own; a failure prints the program's last
    lines. Returns the exit status."""
    with Session(a.program, a.ca_dir, a.case) as s:
        try:
            cases[a.case](s, a)
        except Failure as f:
            print("FAILED:", f)
            out = s.app_output()
            if out:
                print("---- program output (last lines) ----")
                print("\n".join(out.splitlines()[-40:]))
            return 1
    print("ok")
    return 0


def read_records(path):
    """The JSON lines a recorder has written so far (none while the file is not there yet)."""
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except OSError:
        return []
