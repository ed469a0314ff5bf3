#!/usr/bin/env python3
"""The program as the Debian package installs it, on a private desktop.

package_desktop_test.py <package.deb> --ca-dir <folder>

The package's files are extracted into a throw-away folder (nothing is installed into the
machine); its launcher, started through the /usr/bin link, runs the program beside it in
/usr/lib/<package>/: the window appears with the desktop entry's class and the product's title,
the dashboard loads (its server's CA in the system's store, not in the package), the copy leaves its updates to the package manager (its log line, the page's
updater commands), the page extension beside it releases the hidden window's page memory, and a
second start hands over and ends with 0.
"""
import argparse
import configparser
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from desktop import Session, TITLE  # noqa: E402
from waiting import Failure, check, wait_for  # noqa: E402

PACKAGE = "tarvex-vision-desktop"
IDENTIFIER = "com.tarvexcompany.vision"
DASHBOARD = 18443
MANAGED = "updates come from the system's package manager"


def wm_class(s, wid):
    r = s.x("xprop", "-id", str(wid), "WM_CLASS")
    return re.findall(r'"([^"]*)"', r.stdout)


SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def trusting_test_ca(s, program):
    """A start of `program` on a machine whose system store holds the test CA, as a company's
    machine holds its own: the package trusts no CA of its own. A private mount namespace lays a
    copy of the system's bundle with the test CA over the bundle, for that process tree alone."""
    bundle = os.path.join(s.tmp, "ca-certificates.crt")
    with open(SYSTEM_BUNDLE, "rb") as f, open(os.path.join(s.ca_dir, "ca.pem"), "rb") as ca, open(bundle, "wb") as out:
        out.write(f.read() + b"\n" + ca.read())
    wrapper = os.path.join(s.tmp, "start-trusting-test-ca")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec unshare --mount --propagation private sh -c '
                '\'mount --bind "$0" %s && exec "$@"\' "%s" "%s" "$@"\n' % (SYSTEM_BUNDLE, bundle, program))
    os.chmod(wrapper, 0o755)
    return wrapper


def run_case(s, root):
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(os.path.join(root, "usr/share/applications/%s.desktop" % IDENTIFIER))
    startup_class = entry["Desktop Entry"]["StartupWMClass"]

    s.start_server(DASHBOARD, "package.html")
    s.program = trusting_test_ca(s, s.program)
    app = s.start_app()
    wid = s.wait_window(40)
    check(wid, "the window never became visible:\n" + s.app_output())
    check(wm_class(s, wid) == [startup_class, startup_class],
          "WM_CLASS %r, the desktop entry's StartupWMClass %r" % (wm_class(s, wid), startup_class))
    load = s.wait_report(DASHBOARD, lambda r: r.get("kind") == "load", 40)
    check(load, "the dashboard did not load:\n" + s.app_output())
    check(load["check"] == {"ok": True, "value": None}, "updater check: %r" % load["check"])
    for command in ("download", "install"):
        answer = load[command]
        check(not answer["ok"] and "package manager (apt)" in answer["error"], "updater %s: %r" % (command, answer))
    check(wait_for(lambda: MANAGED in s.app_output(), 10), "no line on the package manager:\n" + s.app_output())
    check(s.app_output().count(MANAGED) == 1, "the line on the package manager more than once")
    check("no page extension" not in s.app_output(), "the page extension was not found:\n" + s.app_output())

    # Closed, the window hides; the page extension gives back the hidden page's memory.
    s.x("wmctrl", "-i", "-c", hex(wid))
    check(wait_for(lambda: not s.window_ids(), 20), "the window did not hide on close")
    released = "page of hidden window `main` released memory"
    check(wait_for(lambda: released in s.app_output(), 45), "no memory released while hidden:\n" + s.app_output())

    second = subprocess.run([s.program], env=s.env, capture_output=True, text=True, timeout=60)
    check(second.returncode == 0, "second start ended with %d: %s" % (second.returncode, second.stderr))
    check(s.wait_window(20), "the second start did not bring the window back")
    check(s.app_alive(), "the first program ended")
    # Neither start looked for an update of its own.
    check("update check" not in s.app_output() and "up to date" not in s.app_output(),
          "the package's copy checked for updates:\n" + s.app_output())
    return app


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("deb")
    ap.add_argument("--ca-dir", required=True)
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="tarvex-deb-")
    try:
        root = os.path.join(tmp, "root")
        subprocess.run(["dpkg-deb", "--extract", a.deb, root], check=True)
        program = os.path.join(root, "usr/bin", PACKAGE)
        with Session(program, a.ca_dir, "package") as s:
            try:
                run_case(s, root)
            except Failure as f:
                print("FAILED:", f)
                return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
