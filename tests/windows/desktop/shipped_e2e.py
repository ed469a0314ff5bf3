"""The packages as shipped (Win32 backend, WebView2Loader.dll), each installed in a wine prefix of
its own under Xvfb and openbox: the program started the way the Start menu starts it (its
shortcut, whose target must be the installed launcher), its window with the missing-runtime page,
its tray icon, the loader beside the program; then Quit from the tray menu and an uninstall that
leaves nothing behind: files, shortcut, uninstall entry, Run value.

  shipped_e2e.py --msi FILE --setup FILE --helper EXE --work DIR
"""
import argparse
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_e2e import CHECKS, TITLE, Desktop, check, wait_for  # noqa: E402

PRODUCT = "Tarvex Didoza"
IDENTIFIER = "com.tarvexcompany.vision"
FILES = ["tarvex-vision-desktop.exe", "tarvex-vision-desktop-app.exe", "tarvex-vision-desktop-relaunch.exe",
         "WebView2Loader.dll"]
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall" + "\\" + IDENTIFIER
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"


def shortcut_target(path):
    """The local path a shell link points at (its LinkInfo's base path)."""
    data = open(path, "rb").read()
    flags = struct.unpack_from("<I", data, 0x14)[0]
    at = 0x4C
    if flags & 0x1:  # an item ID list first
        at += 2 + struct.unpack_from("<H", data, at)[0]
    if not flags & 0x2:
        return None
    header = struct.unpack_from("<I", data, at + 4)[0]
    if header >= 0x24:
        offset = struct.unpack_from("<I", data, at + 28)[0]
        end = offset
        while data[at + end:at + end + 2] != b"\0\0":
            end += 2
        return data[at + offset:at + end].decode("utf-16-le")
    offset = struct.unpack_from("<I", data, at + 16)[0]
    return data[at + offset:data.index(b"\0", at + offset)].decode("latin-1")


def win(d, *argv, timeout=180):
    return d.run(["wine"] + list(argv), timeout=timeout)


def unix_path(d, windows_path):
    return d.run(["winepath", "-u", windows_path]).stdout.strip()


def case(d, a, package):
    kind = "msi" if package.endswith(".msi") else "nsis"
    local = win(d, "cmd", "/c", "echo", "%LOCALAPPDATA%").stdout.strip()
    appdata = win(d, "cmd", "/c", "echo", "%APPDATA%").stdout.strip()
    install_dir = unix_path(d, local + "\\Programs\\" + PRODUCT)
    link_win = appdata + "\\Microsoft\\Windows\\Start Menu\\Programs\\" + PRODUCT + ".lnk"
    link = unix_path(d, link_win)

    r = win(d, "msiexec", "/i", "Z:" + package.replace("/", "\\"), "/quiet") if kind == "msi" else \
        win(d, "Z:" + package.replace("/", "\\"), "/S")
    check("%s: installed silently" % kind, r.returncode == 0, "exit %d" % r.returncode)
    for name in FILES:
        check("%s: %s installed" % (kind, name), os.path.isfile(os.path.join(install_dir, name)))
    target = shortcut_target(link) if os.path.isfile(link) else None
    check("%s: the Start menu shortcut's target is the launcher" % kind,
          target and target.lower() == (local + "\\Programs\\" + PRODUCT + "\\" + FILES[0]).lower(), str(target))
    if not target:
        return

    app = d.wine("start", "/unix", link)
    wid = wait_for(lambda: d.window(), 120)
    check("%s: the window is shown" % kind, wid)
    if wid:
        dark = wait_for(lambda: d.dark_pixels(wid) > 2000 and d.dark_pixels(wid), 30, 0.5)
        check("%s: the missing-runtime page shows its text" % kind, dark, "%s dark pixels" % dark)
    d.run(["wmctrl", "-c", TITLE])
    wait_for(lambda: d.window() is None, 30)
    out = d.run(["wine", a.helper, "tray", "left"], timeout=60).stdout.strip()
    check("%s: the tray icon brings the window back" % kind, wait_for(lambda: d.window(), 30), out)
    d.run(["wine", a.helper, "tray", "right"], timeout=60)
    out = d.run(["wine", a.helper, "menu-last"], timeout=60).stdout.strip()
    ended = wait_for(lambda: d.window(visible=False) is None, 60)
    check("%s: Quit in the tray menu ends the program" % kind, ended, out)
    app.wait(60)

    r = win(d, "msiexec", "/x", "Z:" + package.replace("/", "\\"), "/quiet") if kind == "msi" else \
        win(d, local + "\\Programs\\" + PRODUCT + "\\uninstall.exe", "/S")
    # The NSIS uninstaller hands over to a copy of itself and returns: wait for its work.
    gone = wait_for(lambda: not os.path.exists(install_dir) and not os.path.exists(link), 60)
    check("%s: the uninstall removes the folder and the shortcut" % kind, gone,
          str(os.listdir(install_dir)) if os.path.exists(install_dir) else link)
    out = win(d, "reg", "query", UNINSTALL_KEY).stdout
    check("%s: no uninstall entry is left" % kind, "DisplayName" not in out)
    out = win(d, "reg", "query", r"HKCU\Software\Microsoft\Installer\Products", "/s").stdout
    check("%s: no installer product record is left" % kind, PRODUCT not in out)
    out = win(d, "reg", "query", RUN_KEY, "/v", IDENTIFIER).stdout
    check("%s: no Run value is left" % kind, IDENTIFIER not in out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--msi", required=True)
    ap.add_argument("--setup", required=True)
    ap.add_argument("--helper", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    for package in (a.msi, a.setup):
        d = Desktop(os.path.join(a.work, os.path.basename(package)))
        try:
            d.start()
            case(d, a, os.path.abspath(package))
        finally:
            d.close()
    failed = [n for n, ok in CHECKS if not ok]
    print("%d checks, %d failed" % (len(CHECKS), len(failed)))
    return 1 if failed or not CHECKS else 0


if __name__ == "__main__":
    sys.exit(main())
