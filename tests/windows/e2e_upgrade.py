#!/usr/bin/env python3
"""The upgrade under wine, end to end, with the real installers.

  e2e_upgrade.py --case msi|nsis|broken-msi|broken-nsis|nsis-by-hand --packages DIR --state DIR --port N
                 --add-root-ca EXE --signing-ca PEM
  e2e_upgrade.py --display start|stop --state DIR

Installs the 1.0.0 package silently, starts the installed program (headless backend, driven
through its control channel), serves 1.1.0 from a loopback https update host as the release
command signs it, asks for install_update once the monitor has the verified package, and follows
the hand-off: the old program ends with 0, the installer replaces the files and starts the new
program, which answers 1.1.0. With broken-msi and broken-nsis the offered package is cut short:
the installer really runs and fails (the cut setup's error box is answered as a user would),
1.0.0 stays installed and comes back by itself with its arguments. Every installed program file
and the uninstaller carry an Authenticode signature that verifies against --signing-ca. Start at
sign-in: on by default for the MSI, off (/AUTOSTART=0) for the NSIS setup; an update keeps it
and Task Manager's switch, an uninstall removes it.

nsis-by-hand: the 1.1.0 setup run by hand (silently) while 1.0.0 runs from the notification
area: the running program is asked over its own channel to end (it ends with 0), the files are
replaced, the Run value that named an older copy's place and the shortcut are written anew, and
the setup starts the new version; then the uninstaller, run while that one runs, leaves no
process and no file. Runs in the suite's wine prefix (WINEPREFIX);
the passive NSIS setup shows its progress window, so the tests share a virtual display
(--display start/stop, a CTest fixture).
"""
import argparse
import hashlib
import http.server
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from waiting import Failure, wait_for  # noqa: E402
from xvfb import start_xvfb  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
PRODUCT = "Tarvex Didoza"
PROGRAM = "tarvex-vision-desktop.exe"
PROGRAM_APP = "tarvex-vision-desktop-app.exe"
RELAUNCH = "tarvex-vision-desktop-relaunch.exe"
IDENTIFIER = "com.tarvexcompany.vision"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
APPROVED_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\com.tarvexcompany.vision"
OLD, NEW = "1.0.0", "1.1.0"
# The program ignores arguments; the installer must still hand them to the program it starts.
PROGRAM_ARGS = ["--from-test", "two-words"]


def check(cond, text):
    if not cond:
        raise Failure(text)


def log(text):
    print("[%7.2f] %s" % (time.monotonic() - T0, text), flush=True)


def win_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine(args, env, timeout=180, check_rc=True):
    r = subprocess.run(["wine"] + args, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       timeout=timeout)
    if check_rc and r.returncode != 0:
        raise Failure("wine %s ended with %d" % (" ".join(args), r.returncode))
    return r.stdout.decode("utf-8", "replace").replace("\r", "")


def prefix_processes(name):
    """Processes of this wine prefix whose command line names `name` (read-only look at /proc)."""
    prefix = ("WINEPREFIX=" + os.environ["WINEPREFIX"]).encode()
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read()
            with open("/proc/%s/environ" % pid, "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if prefix in env and name.lower().encode() in cmd.lower():
            found.append(int(pid))
    return found


def process_display(pid):
    """The DISPLAY a process of the prefix was started with ("" for none, None when it is gone)."""
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            env = f.read().split(b"\0")
    except OSError:
        return None
    return next((e[len(b"DISPLAY="):].decode() for e in env if e.startswith(b"DISPLAY=")), "")


def desktops_elsewhere(display_name):
    """The prefix's desktop processes started without `display_name`, with the display of each."""
    found = []
    for pid in prefix_processes("explorer.exe"):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                desktop = b"/desktop" in f.read().lower()
        except OSError:
            continue
        if desktop:
            found.append((pid, process_display(pid)))
    return [(p, d) for p, d in found if d is not None and d != display_name]


def desktop_on_display(display_name):
    """Every window of the prefix goes through the display its desktop process (explorer.exe
    /desktop) was started with, and that process stays while any program of the prefix runs and
    a second after. One started without this display (the suite's set-up of the prefix, a
    headless case just before) leaves the passive setup no window: it ends at once, failed. Such
    a desktop is waited out; the next program of this test starts one on this display."""
    others = desktops_elsewhere(display_name)
    if not others:
        return
    waited = time.monotonic()
    check(wait_for(lambda: not desktops_elsewhere(display_name), 30, step=0.1),
          "the prefix's desktop of another display did not end: %s" % desktops_elsewhere(display_name))
    log("the prefix's desktop of display %r ended after %.1f s" % (others[0][1], time.monotonic() - waited))


# ---- the virtual display shared by the tests

def display(action, state):
    os.makedirs(state, exist_ok=True)
    pid_file, display_file = os.path.join(state, "xvfb.pid"), os.path.join(state, "display")
    if action == "stop":
        if os.path.exists(pid_file):
            try:
                os.kill(int(open(pid_file).read()), signal.SIGTERM)
            except (OSError, ValueError):
                pass
            os.remove(pid_file)
        return 0
    try:
        proc, name = start_xvfb(lambda argv, **kw: subprocess.Popen(argv, start_new_session=True, **kw),
                                "1024x768x24")
    except RuntimeError as e:
        sys.exit(str(e))
    with open(pid_file, "w") as f:
        f.write(str(proc.pid))
    with open(display_file, "w") as f:
        f.write(name)
    return 0


# ---- the update host

def serve(www, port, ca, requests):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            requests.append({"path": self.path, "user_agent": self.headers.get("User-Agent", "")})
            name = self.path.split("?", 1)[0]
            file = os.path.join(www, name[len("/downloads/"):]) if name.startswith("/downloads/") else None
            if not file or "/" in name[len("/downloads/"):] or not os.path.isfile(file):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with open(file, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/json" if name.endswith(".json") else "application/zip")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(ca, "server.pem"), os.path.join(ca, "server.key"))
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# ---- the installed program

class Program:
    """The installed program started by the test, and whatever starts after it with the same
    record file and control channel (the installer's relaunch)."""

    def __init__(self, state, env, exe):
        self.records = os.path.join(state, "records.jsonl")
        self.control = os.path.join(state, "control.fifo")
        if not os.path.exists(self.control):
            os.mkfifo(self.control, 0o600)
        # Held open for writing: a reader never sees the end between two programs.
        self.control_fd = os.open(self.control, os.O_RDWR)
        self.env = dict(env, TARVEX_HEADLESS_RECORD=win_path(self.records),
                        TARVEX_HEADLESS_CONTROL=win_path(self.control))
        self.exe = exe
        self.proc = None

    def start(self, args=()):
        self.proc = subprocess.Popen(["wine", self.exe] + list(args), env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

    def lines(self):
        out = []
        try:
            with open(self.records, encoding="utf-8", errors="replace") as f:
                for line in f:
                    try:
                        out.append(json.loads(line))
                    except ValueError:
                        pass
        except FileNotFoundError:
            pass
        return out

    def ready_pids(self):
        return [r["pid"] for r in self.lines() if r.get("what") == "loop.ready"]

    def send(self, cmd):
        os.write(self.control_fd, (json.dumps(cmd) + "\n").encode())

    def invoke(self, pid, command, deadline_s=60, or_end=False):
        """The record of process `pid`'s answer to a host command; with or_end, None when the
        started program ends instead."""
        seen = len(self.lines())
        self.send({"op": "invoke", "command": command, "args": {}})

        def answered():
            for r in self.lines()[seen:]:
                if r.get("what") == "invoke.answer" and r.get("pid") == pid and \
                        r["detail"].get("command") == command:
                    return r
            if or_end and self.proc.poll() is not None:
                return "ended"
            return None
        got = wait_for(answered, deadline_s, step=0.2, what="the answer to " + command)
        return None if got == "ended" else got

    def close(self):
        os.close(self.control_fd)


class Spotter:
    """Notes every process of the prefix whose command line names `name`, from now on: an
    installer that fails at once is still seen to have run."""

    def __init__(self, name):
        self.name, self.seen, self.stop = name, {}, False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            for pid in prefix_processes(self.name):
                if pid not in self.seen:
                    try:
                        with open("/proc/%d/cmdline" % pid, "rb") as f:
                            self.seen[pid] = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
                    except OSError:
                        pass
            time.sleep(0.05)

    def running(self):
        return [p for p in self.seen if os.path.exists("/proc/%d" % p)]

    def close(self):
        self.stop = True
        self.thread.join()


def reg_value(env, key, name):
    out = wine(["reg", "query", key, "/v", name], env, check_rc=False)
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[0] == name:
            return parts[2].strip()
    return None


def verify_signed(path, ca):
    r = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-in", path], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    check(r.returncode == 0, "%s has no valid Authenticode signature:\n%s" % (path, r.stdout.decode("utf-8", "replace")))


def answer_error_box(env, title, deadline_s):
    """Presses Enter in the message box titled `title`, as its user would."""
    def find():
        r = subprocess.run(["xdotool", "search", "--name", "^%s$" % title], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
        return r.stdout.split()[0].decode() if r.stdout.split() else None
    window = wait_for(find, deadline_s, step=0.2, what="the '%s' box" % title)
    subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, check=True)
    subprocess.run(["xdotool", "key", "--clearmodifiers", "Return"], env=env, check=True)


def file_digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def by_hand(old_package, new_package, install, state, env, install_dir, install_dir_win, shortcut):
    """A newer setup run by hand while the program runs, then the uninstaller while it runs."""
    install(old_package, ["/S"])  # start at sign-in: on, the setup's default
    # What an older copy elsewhere left: its place in the Run value.
    wine(["reg", "add", RUN_KEY, "/v", IDENTIFIER, "/t", "REG_SZ", "/d", "C:\\OldPlace\\" + PROGRAM, "/f"], env)
    shortcut_before = os.stat(shortcut).st_mtime_ns
    before = file_digest(os.path.join(install_dir, PROGRAM_APP))
    check(not desktops_elsewhere(env["DISPLAY"]), "the prefix's desktop is on another display: %s"
          % desktops_elsewhere(env["DISPLAY"]))
    program = Program(state, env, install_dir_win + "\\" + PROGRAM)
    try:
        program.start()
        old_pid = wait_for(lambda: (program.ready_pids() or [None])[0], 60, step=0.2,
                           what="the installed program to start")
        check(program.invoke(old_pid, "version")["detail"].get("value") == OLD, "the installed program is not %s" % OLD)
        log("%s running" % OLD)
        time.sleep(1.1)  # the shortcut's time stamp must be able to move
        started = time.monotonic()
        # The setup's environment reaches the program it starts: the same record and channel.
        # Its output goes nowhere: the program it starts would hold a pipe open past its end.
        r = subprocess.run(["wine", win_path(new_package), "/S"], env=program.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=180)
        check(r.returncode == 0, "the setup ended with %d" % r.returncode)
        log("the %s setup ended after %.1f s" % (NEW, time.monotonic() - started))
        code = program.proc.wait(timeout=60)
        check(code == 0, "the running program ended with %d" % code)
        check(file_digest(os.path.join(install_dir, PROGRAM_APP)) != before, "the program file is the old one")
        new_pid = wait_for(lambda: next((p for p in program.ready_pids() if p != old_pid), None), 60, step=0.2,
                           what="the setup to start the new version")
        answer = program.invoke(new_pid, "version")
        check(answer["detail"].get("value") == NEW, "the started program answers %s" % answer["detail"])
        check(len(program.ready_pids()) == 2, "programs started: %s" % program.ready_pids())
        run_value = '"%s\\%s"' % (install_dir_win, PROGRAM)
        check(reg_value(env, RUN_KEY, IDENTIFIER) == run_value, "the Run value after the setup: %s, not %s"
              % (reg_value(env, RUN_KEY, IDENTIFIER), run_value))
        check(os.stat(shortcut).st_mtime_ns != shortcut_before, "the Start menu shortcut was not written anew")
        log("%s running, started by the setup, %.1f s after it began" % (NEW, time.monotonic() - started))

        # The uninstaller while the new version runs: it ends it, then removes everything.
        removing = time.monotonic()
        wine([install_dir_win + "\\uninstall.exe", "/S"], env)
        wait_for(lambda: not prefix_processes(PROGRAM_APP) and not prefix_processes(PROGRAM), 60, step=0.2,
                 what="the running program to end for the uninstaller")
        wait_for(lambda: not os.path.exists(install_dir) and not os.path.exists(shortcut), 60, step=0.2,
                 what="the uninstall")
        check(reg_value(env, RUN_KEY, IDENTIFIER) is None, "the Run value stayed after the uninstall")
        out = wine(["reg", "query", UNINSTALL_KEY], env, check_rc=False)
        check("DisplayVersion" not in out, "the uninstall entry stayed")
        log("uninstalled while running: no process, no file, %.1f s" % (time.monotonic() - removing))
        with open(os.path.join(state, "timing.json"), "w") as f:
            json.dump({"case": "nsis-by-hand", "setup_to_new_program_s": round(time.monotonic() - started, 2)}, f)
    finally:
        program.close()
    log("passed")
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--display", choices=["start", "stop"])
    ap.add_argument("--case", choices=["msi", "nsis", "broken-msi", "broken-nsis", "nsis-by-hand"])
    ap.add_argument("--packages")
    ap.add_argument("--state", required=True)
    ap.add_argument("--port", type=int)
    ap.add_argument("--add-root-ca")
    ap.add_argument("--signing-ca")
    args = ap.parse_args()
    if args.display:
        return display(args.display, args.state)
    if "WINEPREFIX" not in os.environ:
        sys.exit("WINEPREFIX is not set: run under scripts/test-windows")

    state = args.state
    shutil.rmtree(state, ignore_errors=True)
    os.makedirs(state)
    env = dict(os.environ, WINEDEBUG="-all")
    with open(os.path.join(os.path.dirname(state), "display", "display")) as f:
        env["DISPLAY"] = f.read().strip()
    desktop_on_display(env["DISPLAY"])

    kind = "nsis" if "nsis" in args.case else "msi"
    broken = args.case.startswith("broken-")
    stem = "Tarvex_Didoza_%s_x64"
    package_name = {"msi": stem + "_en-US.msi", "nsis": stem + "-setup.exe"}[kind]
    old_package = os.path.join(args.packages, OLD, package_name % OLD)
    new_package = os.path.join(args.packages, NEW, package_name % NEW)

    # The test CA in the prefix's root store, the update host's certificate under it. One CA for
    # every case: CAs of the same name side by side in the store make chains fail under wine.
    ca = os.path.join(os.path.dirname(state), "ca")
    subprocess.run([os.path.join(SOURCE, "demo", "make_ca.sh"), ca], check=True, stdout=subprocess.DEVNULL)
    wine([args.add_root_ca, win_path(os.path.join(ca, "ca.pem"))], env)

    # The release as the company makes it, with the key the 1.0.0 build trusts.
    offered = new_package
    if broken:
        with open(new_package, "rb") as f:
            data = f.read()
        offered = os.path.join(state, "broken", os.path.basename(new_package))
        os.makedirs(os.path.dirname(offered))
        with open(offered, "wb") as f:
            # The compound-file header (MSI) or the setup's program (NSIS) stays: an installer
            # to the updater, which the installer itself finds cut.
            f.write(data[:len(data) // 2])
    www = os.path.join(state, "www")
    # A cut package's Authenticode signature no longer verifies: released as unsigned on purpose.
    # The test CA's signatures carry no time stamp (the signing test covers time stamps).
    subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "release"),
                    "--secret-key", os.path.join(args.packages, "key", "update-key", "demo.key"),
                    "--version", NEW, "--base-url", "https://localhost:%d/downloads/" % args.port,
                    "--out", www] + (["--unsigned"] if broken else ["--signing-ca", args.signing_ca, "--no-timestamp"]) + [offered],
                   check=True, stdout=subprocess.DEVNULL)
    requests = []
    server = serve(www, args.port, ca, requests)

    local = wine(["cmd", "/c", "echo", "%LOCALAPPDATA%"], env).strip()
    install_dir_win = local + "\\Programs\\" + PRODUCT
    install_dir = subprocess.run(["winepath", "-u", install_dir_win], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL).stdout.decode().strip()
    log_file = subprocess.run(["winepath", "-u", local + "\\com.tarvexcompany.vision\\logs\\" + PRODUCT + ".log"],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode().strip()
    if os.path.exists(install_dir):
        # What an earlier, failed run left behind in this prefix.
        log("removing an earlier copy")
        if os.path.exists(os.path.join(install_dir, "uninstall.exe")):
            wine([install_dir_win + "\\uninstall.exe", "/S"], env, check_rc=False)
        for version in (OLD, NEW):
            package = os.path.join(args.packages, version, (stem + "_en-US.msi") % version)
            wine(["msiexec", "/x", win_path(package), "/quiet"], env, check_rc=False)
        time.sleep(2)
        shutil.rmtree(install_dir, ignore_errors=True)
    if os.path.exists(log_file):
        os.remove(log_file)
    appdata = wine(["cmd", "/c", "echo", "%APPDATA%"], env).strip()
    start_menu = appdata + "\\Microsoft\\Windows\\Start Menu\\Programs\\"
    shortcut = subprocess.run(["winepath", "-u", start_menu + PRODUCT + ".lnk"], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL).stdout.decode().strip()

    def install(package, silent_args):
        log("installing %s" % os.path.basename(package))
        if package.endswith(".msi"):
            wine(["msiexec", "/i", win_path(package)] + silent_args, env)
        else:
            wine([win_path(package)] + silent_args, env)

    def uninstall(package):
        log("uninstalling")
        if kind == "msi":
            wine(["msiexec", "/x", win_path(package), "/quiet"], env)
        else:
            # The NSIS uninstaller hands over to a copy of itself and returns: wait for its work.
            wine([install_dir_win + "\\uninstall.exe", "/S"], env)
        wait_for(lambda: not os.path.exists(install_dir) and not os.path.exists(shortcut), 60, step=0.2,
                 what="the uninstall")
        out = wine(["reg", "query", UNINSTALL_KEY], env, check_rc=False)
        check("DisplayVersion" not in out, "the uninstall entry stayed")
        out = wine(["reg", "query", r"HKCU\Software\Microsoft\Installer\Products", "/s"], env, check_rc=False)
        check(PRODUCT not in out, "the installer's product record stayed")

    def quit_program(program):
        program.send({"op": "menu", "id": "quit"})
        wait_for(lambda: not prefix_processes(PROGRAM_APP), 60, step=0.2, what="the program to end")

    if args.case == "nsis-by-hand":
        try:
            return by_hand(old_package, new_package, install, state, env, install_dir, install_dir_win, shortcut)
        finally:
            for pid in prefix_processes("tarvex-vision-desktop"):  # the copies this test started
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            server.shutdown()

    wine(["reg", "delete", APPROVED_KEY, "/v", IDENTIFIER, "/f"], env, check_rc=False)
    # Start at sign-in: the MSI and the setup of the update case with their default (on), the
    # broken setup told /AUTOSTART=0.
    install(old_package, ["/quiet"] if kind == "msi" else ["/S"] if args.case == "nsis" else ["/S", "/AUTOSTART=0"])
    for name in (PROGRAM, PROGRAM_APP, RELAUNCH):
        check(os.path.isfile(os.path.join(install_dir, name)), "%s was not installed" % name)
        verify_signed(os.path.join(install_dir, name), args.signing_ca)
    if kind == "nsis":
        verify_signed(os.path.join(install_dir, "uninstall.exe"), args.signing_ca)
    check(os.path.isfile(shortcut), "no Start menu shortcut at " + shortcut)
    before = file_digest(os.path.join(install_dir, PROGRAM_APP))
    run_value = '"%s\\%s"' % (install_dir_win, PROGRAM) if args.case in ("msi", "broken-msi", "nsis") else None
    check(reg_value(env, RUN_KEY, IDENTIFIER) == run_value, "the Run value after the install: %s, not %s"
          % (reg_value(env, RUN_KEY, IDENTIFIER), run_value))
    if args.case == "nsis":
        # An older copy's path (one installed elsewhere): /UPDATE keeps the start and writes it anew.
        old_run_value = '"C:\\Program Files\\Tarvex Old Place\\%s"' % PROGRAM
        wine(["reg", "add", RUN_KEY, "/v", IDENTIFIER, "/d", old_run_value, "/f"], env)
        check(reg_value(env, RUN_KEY, IDENTIFIER) == old_run_value, "the old Run value was not written")
    # What Task Manager writes when the user disables the start: the installers never touch it.
    approved = "030000000000000000000000" if kind == "msi" else None
    if approved:
        wine(["reg", "add", APPROVED_KEY, "/v", IDENTIFIER, "/t", "REG_BINARY", "/d", approved, "/f"], env)

    check(not desktops_elsewhere(env["DISPLAY"]), "the prefix's desktop is on another display: %s"
          % desktops_elsewhere(env["DISPLAY"]))
    program = Program(state, env, install_dir_win + "\\" + PROGRAM)
    spotter = None
    shortcut_before = os.stat(shortcut).st_mtime_ns
    try:
        program.start(PROGRAM_ARGS)
        old_pid = wait_for(lambda: (program.ready_pids() or [None])[0], 60, step=0.2,
                           what="the installed program to start")
        answer = program.invoke(old_pid, "version")
        check(answer["detail"].get("value") == OLD, "the installed program answers %s" % answer["detail"])
        log("%s running" % OLD)

        # The monitor checks after its delay, downloads and verifies; until then there is nothing
        # to install and install_update answers null.
        spotter = Spotter(os.path.basename(offered))
        until = time.monotonic() + 120
        while True:
            asked = time.monotonic()
            answer = program.invoke(old_pid, "install_update", or_end=True)
            if answer is None:
                break
            check(answer["detail"].get("ok") is True, "install_update was refused: %s" % answer["detail"])
            check(time.monotonic() < until, "the update was never ready")
            time.sleep(1)
        handed_over = asked  # the request the old program answered by handing over
        code = program.proc.wait(timeout=60)
        check(code == 0, "the old program ended with %d" % code)
        log("%s ended with 0 after install_update" % OLD)
        check(any(r["path"].endswith(os.path.basename(offered) + ".zip") for r in requests),
              "the package was never downloaded")
        # The installer really ran, with the package the old program wrote out.
        wait_for(lambda: any(
            (kind == "nsis" or "msiexec" in c.lower()) for c in spotter.seen.values()), 60, step=0.2, what="the installer to run")
        log("the installer ran: %s" % sorted(set(spotter.seen.values())))

        def relaunched_command_lines():
            # wine shows a process's Windows command line as its own.
            return [[a for a in open("/proc/%d/cmdline" % p, "rb").read().split(b"\0") if a][1:]
                    for p in prefix_processes(PROGRAM_APP)]

        if broken:
            if kind == "nsis":
                answer_error_box(env, "NSIS Error", 60)
            wait_for(lambda: not spotter.running(), 120, step=0.2, what="the installer to give up")
            ended = time.monotonic()
            check(os.path.isfile(os.path.join(install_dir, PROGRAM)), "the program is gone")
            check(file_digest(os.path.join(install_dir, PROGRAM_APP)) == before, "the program file changed")
            pid = wait_for(lambda: next((p for p in program.ready_pids() if p != old_pid), None), 60, step=0.2, what="1.0.0 to come back by itself")
            back = time.monotonic()
            answer = program.invoke(pid, "version")
            check(answer["detail"].get("value") == OLD, "after the failed update: %s" % answer["detail"])
            check([a.encode() for a in PROGRAM_ARGS] in relaunched_command_lines(),
                  "the relaunched program's command lines: %s" % relaunched_command_lines())
            wait_for(lambda: not prefix_processes("relaunch.exe"), 60, step=0.2, what="the watcher to end")
            check(len(program.ready_pids()) == 2, "programs started: %s" % program.ready_pids())
            log("%s back by itself, %.1f s after the installer ended" % (OLD, back - ended))
            quit_program(program)
            uninstall(old_package)
            with open(os.path.join(state, "timing.json"), "w") as f:
                json.dump({"case": args.case, "installer_end_to_old_program_s": round(back - ended, 2)}, f)
        else:
            try:
                new_pid = wait_for(lambda: next((p for p in program.ready_pids() if p != old_pid), None), 120, step=0.2,
                                   what="the new program to start by itself")
            except Failure as e:
                # Whether the installer is still there (waiting on something) or gone.
                left = [open("/proc/%d/cmdline" % p, "rb").read().replace(b"\0", b" ").strip()
                        for p in sorted(set(prefix_processes("setup") + prefix_processes("installer.exe")
                                                    + prefix_processes("msiexec")))]
                raise Failure("%s; installer processes left: %s" % (e, left))
            started = time.monotonic()
            answer = program.invoke(new_pid, "version")
            check(answer["detail"].get("value") == NEW, "the new program answers %s" % answer["detail"])
            check(file_digest(os.path.join(install_dir, PROGRAM_APP)) != before, "the program file is the old one")
            check(os.path.isfile(shortcut), "the Start menu shortcut is gone after the update")
            if kind == "nsis":
                # Written anew by /UPDATE: this folder's launcher and the AppUserModelID.
                check(os.stat(shortcut).st_mtime_ns != shortcut_before, "the update left the old shortcut")
            relaunched = relaunched_command_lines()
            check([a.encode() for a in PROGRAM_ARGS] in relaunched, "the new program's command lines: %s" % relaunched)
            log("%s running, %.1f s after install_update" % (NEW, started - handed_over))
            # Its own update check names its version, and its log says it is up to date.
            wait_for(lambda: any(r["user_agent"].endswith("/" + NEW) for r in requests), 60, step=0.2,
                     what="the new program's update check")
            wait_for(lambda: os.path.exists(log_file) and "up to date" in open(log_file, errors="replace").read(), 30,
                     step=0.2, what="'up to date' in the log")
            if kind == "nsis":
                out = wine(["reg", "query", UNINSTALL_KEY, "/v", "DisplayVersion"], env)
                check(NEW in out, "the uninstall entry names %s" % out)
                check(reg_value(env, RUN_KEY, IDENTIFIER) == run_value, "the Run value after /UPDATE: %s, not %s"
                      % (reg_value(env, RUN_KEY, IDENTIFIER), run_value))
            else:
                # One product left, the new one: the upgrade code tied the two versions.
                out = wine(["reg", "query", r"HKCU\Software\Microsoft\Installer\Products", "/s"], env)
                versions = [line.split()[-1] for line in out.splitlines() if line.strip().startswith("Version")]
                check(versions == ["0x1010000"], "installed products' versions: %s" % versions)
            # The user's choice and Task Manager's switch outlive the update; only the installer's
            # start, no watcher's, brought the new version.
            check(reg_value(env, RUN_KEY, IDENTIFIER) == run_value, "the Run value after the update: %s"
                  % reg_value(env, RUN_KEY, IDENTIFIER))
            if approved:
                check(reg_value(env, APPROVED_KEY, IDENTIFIER) == approved, "StartupApproved was changed")
            wait_for(lambda: not prefix_processes("relaunch.exe"), 60, step=0.2, what="the watcher to end")
            check(len(program.ready_pids()) == 2, "programs started: %s" % program.ready_pids())
            quit_program(program)
            uninstall(new_package)
            with open(os.path.join(state, "timing.json"), "w") as f:
                json.dump({"case": args.case, "install_update_to_new_program_s": round(started - handed_over, 2)}, f)
        check(reg_value(env, RUN_KEY, IDENTIFIER) is None, "the Run value stayed after the uninstall")
    finally:
        if spotter:
            spotter.close()
        wine(["reg", "delete", APPROVED_KEY, "/v", IDENTIFIER, "/f"], env, check_rc=False)
        if program.proc and program.proc.poll() is None:
            program.proc.kill()
        for pid in prefix_processes("tarvex-vision-desktop"):  # the copies this test started
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        program.close()
        server.shutdown()
    log("passed")
    return 0


if __name__ == "__main__":
    T0 = time.monotonic()
    try:
        sys.exit(main())
    except Failure as e:
        print("FAILED: %s" % e, flush=True)
        sys.exit(1)
