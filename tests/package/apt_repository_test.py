#!/usr/bin/env python3
"""The apt repository that the release command makes, as apt sees it.

apt_repository_test.py <package.deb> --release <scripts/release>

Two OpenPGP keys (the company's, another) in a private gpg home; the built package as release N
and, its control file's version raised, as release N+1; the release command makes a repository of
each, and one of N+1 signed with the other key. A loopback http server serves one of them at a
time. apt-get with a configuration root of its own (sources, lists, cache and an empty dpkg
status, all in the test's folder) reads the source that the package's postinst writes (run in a
private mount namespace), pointed at that server and at the company's key: it updates its lists, verifies InRelease,
offers N and then N+1, downloads N+1 byte for byte, and refuses the repository of the other key
and one whose Release is past its Valid-Until.
"""
import argparse
import hashlib
import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from maintainer import SOURCES_DIR, run_in_private_sources  # noqa: E402
from waiting import Failure, check  # noqa: E402

PACKAGE = "tarvex-vision-desktop"


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


class Server:
    """A loopback http server whose root can be switched between repositories."""

    def __init__(self):
        self.root = None
        server = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kw):
                super().__init__(*args, directory=server.root, **kw)

            def log_message(self, fmt, *args):
                pass

            def send_head(self):
                # Two repositories made within one second have the same times: a 304 for the
                # second one's lists would be an answer about the clock, not about apt.
                del self.headers["If-Modified-Since"]
                return super().send_head()

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def make_key(gnupg, uid):
    env = dict(os.environ, GNUPGHOME=gnupg)
    subprocess.run(["gpg", "--batch", "--quiet", "--pinentry-mode", "loopback", "--passphrase", "",
                    "--quick-gen-key", uid, "ed25519", "sign", "0"], check=True, env=env)
    out = run(["gpg", "--batch", "--with-colons", "--list-keys", uid], env=env).stdout
    return re.search(r"^fpr:+([0-9A-F]{40}):", out, re.M).group(1)


def next_version(version):
    major, minor, _ = (int(x) for x in version.split("."))
    return "%d.%d.0" % (major, minor + 1)


def repack(deb, version, out_dir):
    """The same package under another version: its control file changed, nothing else."""
    work = tempfile.mkdtemp(dir=out_dir)
    subprocess.run(["dpkg-deb", "--raw-extract", deb, work], check=True)
    control = os.path.join(work, "DEBIAN", "control")
    with open(control) as f:
        text = f.read()
    with open(control, "w") as f:
        f.write(re.sub(r"^Version: .*$", "Version: " + version, text, flags=re.M))
    out = os.path.join(out_dir, "%s_%s_amd64.deb" % (PACKAGE, version))
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", work, out], check=True,
                   stdout=subprocess.DEVNULL)
    shutil.rmtree(work)
    return out


def source_stanza(deb, tmp):
    """The apt source that the package's postinst writes on install."""
    control = os.path.join(tmp, "control")
    subprocess.run(["dpkg-deb", "--control", deb, control], check=True)
    r = run_in_private_sources('"%s" configure\ncat %s/%s.sources\n' % (
        os.path.join(control, "postinst"), SOURCES_DIR, PACKAGE))
    check(r.returncode == 0 and "Types: deb" in r.stdout, "postinst configure: %s%s" % (r.stdout, r.stderr))
    return r.stdout.strip()


class Apt:
    """apt-get and apt-cache confined to a root of their own."""

    def __init__(self, root, stanza, url, keyring):
        self.root = root
        for d in ("etc/apt/sources.list.d", "etc/apt/apt.conf.d", "etc/apt/preferences.d", "etc/apt/trusted.gpg.d",
                  "var/lib/apt/lists/partial", "var/cache/apt/archives/partial", "var/lib/dpkg", "var/log/apt"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        stanza = re.sub(r"^URIs: .*$", "URIs: " + url, stanza, flags=re.M)
        stanza = re.sub(r"^Signed-By: .*$", "Signed-By: " + keyring, stanza, flags=re.M)
        with open(os.path.join(root, "etc/apt/sources.list.d", PACKAGE + ".sources"), "w") as f:
            f.write(stanza + "\n")
        self.conf = os.path.join(root, "apt.conf")
        with open(self.conf, "w") as f:
            f.write('Dir "%s/";\n' % root)
            f.write('Dir::State::status "%s/var/lib/dpkg/status";\n' % root)
            f.write('APT::Architecture "amd64";\nAPT::Architectures { "amd64"; };\n')
            # The lists are written by this user: apt's download sandbox could not enter the folder.
            f.write('APT::Sandbox::User "%s";\n' % ("root" if os.getuid() == 0 else os.environ.get("USER", "")))
            f.write('Acquire::Languages "none";\nAcquire::http::Proxy "DIRECT";\n')
        self.env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        self.env["APT_CONFIG"] = self.conf

    def __call__(self, *argv, cwd=None):
        return run(list(argv), env=self.env, cwd=cwd)

    def candidate(self):
        r = self("apt-cache", "policy", PACKAGE)
        m = re.search(r"Candidate: (\S+)", r.stdout)
        return m.group(1) if m else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("deb")
    ap.add_argument("--release", required=True)
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="tarvex-apt-")
    gnupg = os.path.join(tmp, "gnupg")
    os.mkdir(gnupg, 0o700)
    server = Server()
    try:
        company = make_key(gnupg, "Tarvex Company test packages <company@test.invalid>")
        other = make_key(gnupg, "Someone else <other@test.invalid>")
        keyring = os.path.join(tmp, "company.gpg")
        subprocess.run(["gpg", "--batch", "--yes", "--export", "--output", keyring, company], check=True,
                       env=dict(os.environ, GNUPGHOME=gnupg))

        first = run(["dpkg-deb", "--field", a.deb, "Version"]).stdout.strip()
        second = next_version(first)
        debs = {first: a.deb, second: repack(a.deb, second, tmp)}

        def release(version, key, name, *extra):
            out = os.path.join(tmp, name)
            r = run([sys.executable, a.release, "--version", version, "--base-url", "https://localhost/downloads/",
                     "--out", out, "--apt-key", key, *extra, debs[version]], env=dict(os.environ, GNUPGHOME=gnupg))
            check(r.returncode == 0, "release %s: %s%s" % (version, r.stdout, r.stderr))
            check(not os.path.exists(os.path.join(out, "latest.json")), "a package-only release wrote latest.json")
            for f in ("dists/stable/InRelease", "dists/stable/Release", "dists/stable/Release.gpg",
                      "dists/stable/main/binary-amd64/Packages", "dists/stable/main/binary-amd64/Packages.gz",
                      "pool/main/t/%s/%s_%s_amd64.deb" % (PACKAGE, PACKAGE, version)):
                check(os.path.exists(os.path.join(out, f)), "release %s lacks %s" % (version, f))
            return out

        repo_first = release(first, company, "repo-first")
        repo_second = release(second, company, "repo-second")
        repo_other = release(second, other, "repo-other-key")
        # Signed 40 days ago: past its Valid-Until, as a mirror that froze an old state serves it.
        signed = (datetime.now(timezone.utc) - timedelta(days=40)).strftime("%Y-%m-%dT%H:%M:%SZ")
        repo_expired = release(second, company, "repo-expired", "--apt-date", signed)
        with open(os.path.join(repo_first, "dists/stable/Release"), encoding="utf-8") as f:
            fields = dict(line.split(": ", 1) for line in f.read().splitlines() if re.match(r"^(Date|Valid-Until): ", line))
        stamp = "%a, %d %b %Y %H:%M:%S UTC"
        days = (datetime.strptime(fields.get("Valid-Until", ""), stamp) - datetime.strptime(fields["Date"], stamp)).days \
            if "Valid-Until" in fields else None
        check(days == 30, "the Release file's Date and Valid-Until: %r" % fields)
        # Without a key the release command refuses a package and writes nothing.
        r = run([sys.executable, a.release, "--version", first, "--base-url", "https://localhost/downloads/",
                 "--out", os.path.join(tmp, "no-key"), a.deb])
        check(r.returncode != 0 and not os.path.exists(os.path.join(tmp, "no-key")), "released without a key")

        stanza = source_stanza(a.deb, tmp)
        url = "http://127.0.0.1:%d/" % server.port
        roots = {name: Apt(os.path.join(tmp, name), stanza, url, keyring) for name in ("apt", "apt-fresh")}
        refused = "NO_PUBKEY " + other[-16:]
        roots["apt-stale"] = Apt(os.path.join(tmp, "apt-stale"), stanza, url, keyring)
        cases = [  # apt root, repository served, signed by the company's key, candidate afterwards
            ("apt", repo_first, True, first),
            ("apt", repo_second, True, second),
            ("apt", repo_other, False, second),  # the lists of the last good update stay
            ("apt-fresh", repo_other, False, None),
            ("apt-stale", repo_first, True, first),
            ("apt-stale", repo_expired, "expired", first),  # a newer version, but expired: not offered
            ("apt-fresh", repo_expired, "expired", None),
        ]
        for root, repo, good, candidate in cases:
            apt = roots[root]
            server.root = repo
            r = apt("apt-get", "update")
            out = r.stdout + r.stderr
            what = "%s from %s" % (root, os.path.basename(repo))
            if good == "expired":
                check("is expired" in out and r.returncode != 0,
                      "an expired repository was not refused (%s): %d\n%s" % (what, r.returncode, out))
            elif good:
                check(r.returncode == 0 and "W:" not in out and "E:" not in out,
                      "update %s: %d\n%s" % (what, r.returncode, out))
            else:
                check(refused in out and "Err:1" in out and "Get:2" not in out,
                      "the repository of another key was not refused (%s): %d\n%s" % (what, r.returncode, out))
            check(apt.candidate() == candidate, "after %s: candidate %r, expected %s" % (
                what, apt.candidate(), candidate))
            if repo == repo_second:
                dl = os.path.join(tmp, "download")
                os.mkdir(dl)
                r = apt("apt-get", "download", PACKAGE, cwd=dl)
                check(r.returncode == 0, "download: " + r.stdout + r.stderr)
                got = os.path.join(dl, "%s_%s_amd64.deb" % (PACKAGE, second))
                check(os.path.exists(got), "nothing downloaded: %r" % os.listdir(dl))
                with open(got, "rb") as f1, open(debs[second], "rb") as f2:
                    check(hashlib.sha256(f1.read()).digest() == hashlib.sha256(f2.read()).digest(),
                          "the downloaded package differs from the released one")
        print("ok: apt offered %s then %s, downloaded %s, refused the other key and an expired repository"
              % (first, second, second))
        return 0
    except Failure as f:
        print("FAILED:", f)
        return 1
    finally:
        server.close()
        subprocess.run(["gpgconf", "--homedir", gnupg, "--kill", "all"], capture_output=True)
        if not os.environ.get("TARVEX_KEEP"):
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
