#!/usr/bin/env python3
"""The Debian package as built: its control fields, its files, and what the validators say.

check_package.py <package.deb>
desktop-file-validate, appstreamcli validate --no-net --pedantic and lintian (no error, no
warning) must pass; the maintainer scripts run as dpkg calls them, against a private
/etc/apt/sources.list.d.
"""
import configparser
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from maintainer import SOURCES_DIR, run_in_private_sources  # noqa: E402

PACKAGE = "tarvex-vision-desktop"
IDENTIFIER = "com.tarvexcompany.vision"
LIB = "usr/lib/" + PACKAGE
SIZES = (16, 24, 32, 48, 64, 256)

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
    return cond


def run(*argv, **kw):
    return subprocess.run(list(argv), capture_output=True, text=True, **kw)


def field(deb, name):
    return run("dpkg-deb", "--field", deb, name).stdout.strip()


def listing(deb):
    """path -> (mode text, owner, link target or None), paths without the leading './'."""
    out = {}
    for line in run("dpkg-deb", "--contents", deb).stdout.splitlines():
        parts = line.split(None, 5)
        mode, owner, name = parts[0], parts[1], parts[5]
        target = None
        if " -> " in name:
            name, target = name.split(" -> ", 1)
        out[name[2:].rstrip("/")] = (mode, owner, target)
    return out


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", head[16:24])


def check_maintainer_scripts(control):
    """The scripts as dpkg calls them, each step followed by what the source file then holds."""
    source = "%s/%s.sources" % (SOURCES_DIR, PACKAGE)
    steps = [  # maintainer script and arguments, the source file afterwards
        ("postinst configure", "written"),
        ("postrm remove", "written"),  # the configuration outlives a removal
        ("postinst configure 1.0.0", "written"),
        ("postrm purge", "absent"),
        ("postrm purge", "absent"),  # a second purge finds nothing and still succeeds
        ("__edit", "edited"),
        ("postinst configure 1.0.0", "edited"),  # an administrator's edit is kept
    ]
    script = ""
    for argv, _ in steps:
        if argv == "__edit":
            script += "echo '# edited' > %s\n" % source
        else:
            name, *args = argv.split()
            script += '"%s" %s\n' % (os.path.join(control, name), " ".join(args))
        script += "echo '<<<'; cat %s 2>/dev/null || echo absent; echo '>>>'\n" % source
    r = run_in_private_sources(script)
    if not check(r.returncode == 0, "maintainer scripts: %d %s" % (r.returncode, r.stderr)):
        return
    states = re.findall(r"<<<\n(.*?)>>>\n", r.stdout, re.S)
    written = ["Types: deb", "Suites: stable", "Components: main", "Architectures: amd64",
               "Signed-By: /usr/share/keyrings/%s.gpg" % PACKAGE]
    for (argv, want), text in zip(steps, states):
        if want == "written":
            ok = all(line in text.splitlines() for line in written) and re.search(r"^URIs: https://\S+/$", text, re.M)
        else:
            ok = text.strip() == {"absent": "absent", "edited": "# edited"}[want]
        check(ok, "after %s the source file should be %s: %r" % (argv, want, text))
    check(len(states) == len(steps), "maintainer scripts stopped early: %r" % r.stdout)


def main():
    deb = sys.argv[1]
    version = field(deb, "Version")
    check(os.path.basename(deb) == "%s_%s_amd64.deb" % (PACKAGE, version), "file name: %s" % deb)
    check(field(deb, "Package") == PACKAGE, "Package field")
    check(field(deb, "Architecture") == "amd64", "Architecture field")
    depends = field(deb, "Depends")
    # Computed from the binaries by dpkg-shlibdeps: the engine and the C library are among them.
    for lib in ("libc6 (>=", "libwebkit2gtk-4.1-0 (>=", "libgtk-3-0 (>=", "libsodium23 (>="):
        check(lib in depends, "Depends lacks %s: %s" % (lib, depends))
    # Camera video: the engine only recommends an H.264 decoder.
    for media in ("gstreamer1.0-libav | gstreamer1.0-plugins-bad", "gstreamer1.0-plugins-good"):
        check(media in [d.strip() for d in depends.split(",")], "Depends lacks %s: %s" % (media, depends))
    # GNOME's tray comes with this extension.
    check(field(deb, "Suggests") == "gnome-shell-extension-appindicator", "Suggests: %r" % field(deb, "Suggests"))

    files = listing(deb)
    expected = [  # path, mode, link target
        ("usr/bin/" + PACKAGE, "lrwxrwxrwx", "../lib/%s/%s" % (PACKAGE, PACKAGE)),
        (LIB + "/" + PACKAGE, "-rwxr-xr-x", None),
        (LIB + "/" + PACKAGE + "-app", "-rwxr-xr-x", None),
        (LIB + "/page-extensions/tarvex-page.so", "-rw-r--r--", None),
        ("usr/share/applications/%s.desktop" % IDENTIFIER, "-rw-r--r--", None),
        ("etc/xdg/autostart/%s.desktop" % IDENTIFIER, "-rw-r--r--", None),
        ("usr/share/metainfo/%s.metainfo.xml" % IDENTIFIER, "-rw-r--r--", None),
        ("usr/share/doc/%s/copyright" % PACKAGE, "-rw-r--r--", None),
        ("usr/share/doc/%s/changelog.gz" % PACKAGE, "-rw-r--r--", None),
        ("usr/share/man/man1/%s.1.gz" % PACKAGE, "-rw-r--r--", None),
        ("usr/share/keyrings/%s.gpg" % PACKAGE, "-rw-r--r--", None),
    ] + [("usr/share/icons/hicolor/%dx%d/apps/%s.png" % (s, s, IDENTIFIER), "-rw-r--r--", None) for s in SIZES]
    for path, mode, target in expected:
        have = files.get(path)
        if check(have is not None, "missing from the package: " + path):
            check(have[0] == mode and have[2] == target, "%s: %r, expected %s %s" % (path, have, mode, target))
    check(all(v[1] == "root/root" for v in files.values()), "a file not owned by root")

    tmp = tempfile.mkdtemp(prefix="tarvex-package-")
    try:
        root = os.path.join(tmp, "root")
        subprocess.run(["dpkg-deb", "--extract", deb, root], check=True)
        control = os.path.join(tmp, "control")
        subprocess.run(["dpkg-deb", "--control", deb, control], check=True)

        # The package's copy records the DEB kind, once; the launcher records none.
        with open(os.path.join(root, LIB, PACKAGE + "-app"), "rb") as f:
            markers = re.findall(rb"__TARVEX_INSTALLER_KIND:(MSI|NSS|DEB)", f.read())
        check(markers == [b"DEB"], "installer-kind markers of the package's program: %r" % markers)
        for s in SIZES:
            path = os.path.join(root, "usr/share/icons/hicolor/%dx%d/apps/%s.png" % (s, s, IDENTIFIER))
            if os.path.exists(path):
                check(png_size(path) == (s, s), "icon %d is %r" % (s, png_size(path)))

        # The menu entry, and the start at sign-in under the same name (so that the user's copy
        # with Hidden=true in ~/.config/autostart turns it off): both start the program as it is,
        # with launch feedback that the shown window ends.
        for desktop in (os.path.join(root, "usr/share/applications/%s.desktop" % IDENTIFIER),
                        os.path.join(root, "etc/xdg/autostart/%s.desktop" % IDENTIFIER)):
            r = run("desktop-file-validate", desktop)
            print("desktop-file-validate %s:" % desktop[len(root):], r.returncode,
                  (r.stdout + r.stderr).strip() or "(no output)")
            check(r.returncode == 0 and not (r.stdout + r.stderr).strip(), "desktop-file-validate: " + r.stdout + r.stderr)
            entry = configparser.ConfigParser(interpolation=None)
            entry.optionxform = str
            entry.read(desktop)
            e = entry["Desktop Entry"]
            check(e.get("StartupWMClass") == IDENTIFIER, "StartupWMClass: %r" % e.get("StartupWMClass"))
            check(e.get("Icon") == IDENTIFIER, "Icon: %r" % e.get("Icon"))
            check(e.get("Exec") == PACKAGE, "Exec: %r" % e.get("Exec"))
            check(e.get("Name") == "Tarvex Didoza", "Name: %r" % e.get("Name"))
            check(e.get("StartupNotify") == "true", "StartupNotify: %r" % e.get("StartupNotify"))
            # GNOME lists the program in its notification settings only with this key.
            if "/applications/" in desktop:
                check(e.get("X-GNOME-UsesNotifications") == "true",
                      "X-GNOME-UsesNotifications: %r" % e.get("X-GNOME-UsesNotifications"))
            check("Hidden" not in e and e.get("X-GNOME-Autostart-enabled", "true") == "true",
                  "%s is not on: %r" % (desktop, dict(e)))
        with open(os.path.join(control, "conffiles")) as f:
            conffiles = f.read().split()
        check(conffiles == ["/etc/xdg/autostart/%s.desktop" % IDENTIFIER], "conffiles: %r" % conffiles)

        metainfo = os.path.join(root, "usr/share/metainfo/%s.metainfo.xml" % IDENTIFIER)
        r = run("appstreamcli", "validate", "--no-net", "--pedantic", metainfo)
        print("appstreamcli validate --no-net --pedantic:", r.returncode, (r.stdout + r.stderr).strip())
        check(r.returncode == 0, "appstreamcli: " + r.stdout + r.stderr)
        with open(metainfo, encoding="utf-8") as f:
            text = f.read()
        check('<launchable type="desktop-id">%s.desktop</launchable>' % IDENTIFIER in text, "launchable")
        check(re.search(r'<release version="%s" date="\d{4}-\d\d-\d\d"/>' % re.escape(version), text), "release")

        # The apt source names the keyring the package installs; purge takes the source away.
        check_maintainer_scripts(control)
        keys = run("gpg", "--show-keys", "--with-colons", os.path.join(root, "usr/share/keyrings/%s.gpg" % PACKAGE))
        check(keys.returncode == 0 and keys.stdout.count("\npub:") + keys.stdout.startswith("pub:") == 1,
              "the keyring does not hold one public key: " + keys.stdout + keys.stderr)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    r = run("lintian", "--fail-on", "error,warning", "--display-info", deb)
    lines = [ln for ln in (r.stdout + r.stderr).splitlines() if "root privileges" not in ln]
    print("lintian:", r.returncode)
    print("\n".join(lines) or "(no tags)")
    check(r.returncode == 0, "lintian reported errors or warnings")

    for f in failures:
        print("FAILED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
