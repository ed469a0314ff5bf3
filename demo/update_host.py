#!/usr/bin/env python3
"""The demo update host: a release newer than the demo build, signed at run time.

  update_host.py --state build/demo-state --print-pubkey
      makes the demo signing key pair (minisign, no password) under <state>/update-key if there
      is none, and prints the base64 of its public-key file: the value the demo build compiles in
      as TARVEX_UPDATE_PUBKEY. The secret half stays in <state>, under build/, never committed.

  update_host.py --state build/demo-state --port 8444 [--version 1.4.0] [--record FILE]
      builds the package (a ZIP holding an MSI-shaped stand-in), signs it with the demo key,
      writes <state>/windows/System32/msiexec.exe (a stand-in installer that writes its command
      line to <state>/installer-command-line.txt and its umask to installer-umask.txt; start the
      program with SYSTEMROOT=<state>/windows)
      and serves, on https://localhost:<port>/ with the demo certificate (<state>/ca):
        /downloads/latest.json         the release manifest
        /downloads/<package>.zip       the package
      With --record, each request (path, Accept, User-Agent) is appended to FILE as a JSON line.
"""
import argparse
import base64
import io
import json
import os
import shutil
import ssl
import stat
import subprocess
import sys
import time
import zipfile
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STAND_IN = """#!/bin/sh
# Stand-in for msiexec.exe: writes its command line, one argument a line, and its file mask
# (installer-umask.txt), and ends.
umask > "$(dirname "$0")/../../installer-umask.txt"
out="$(dirname "$0")/../../installer-command-line.txt"
for a in "$@"; do printf '%s\\n' "$a"; done > "$out.tmp"
mv "$out.tmp" "$out"
"""


def minisign():
    path = shutil.which("minisign")
    if not path:
        sys.exit("minisign is missing (Debian package minisign)")
    return path


def ensure_key(state):
    folder = os.path.join(state, "update-key")
    key, pub = os.path.join(folder, "demo.key"), os.path.join(folder, "demo.pub")
    if not (os.path.exists(key) and os.path.exists(pub)):
        os.makedirs(folder, mode=0o700, exist_ok=True)
        subprocess.run([minisign(), "-G", "-W", "-f", "-p", pub, "-s", key], check=True,
                       stdout=subprocess.DEVNULL)
    return key, pub


def build_package(version):
    # An MSI-shaped stand-in: the compound-file signature, then text.
    msi = bytes.fromhex("D0CF11E0A1B11AE1") + ("Tarvex Didoza %s demo installer\n" % version).encode() * 64
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("Tarvex Didoza_%s_x64_en-US.msi" % version, msi)
    return buf.getvalue()


def sign(key, path, version):
    sig = path + ".minisig"
    comment = "tarvex-release version:%s file:%s" % (version, os.path.basename(path))
    subprocess.run([minisign(), "-S", "-s", key, "-m", path, "-x", sig, "-t", comment], check=True,
                   stdout=subprocess.DEVNULL)
    with open(sig, "rb") as f:
        return base64.b64encode(f.read()).decode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--state", required=True)
    ap.add_argument("--print-pubkey", action="store_true")
    ap.add_argument("--port", type=int, default=8444)
    ap.add_argument("--version", default="1.4.0")
    ap.add_argument("--record")
    args = ap.parse_args()
    state = os.path.realpath(args.state)
    key, pub = ensure_key(state)
    if args.print_pubkey:
        with open(pub, "rb") as f:
            print(base64.b64encode(f.read()).decode())
        return 0

    www = os.path.join(state, "update-www")
    os.makedirs(www, exist_ok=True)
    name = "Tarvex_Didoza_%s_x64_en-US.msi.zip" % args.version
    package = os.path.join(www, name)
    with open(package, "wb") as f:
        f.write(build_package(args.version))
    base = "https://localhost:%d/downloads/" % args.port
    entry = {"url": base + name, "signature": sign(key, package, args.version)}
    manifest = {
        "version": args.version,
        "notes": "Demo release: a faster camera grid and quieter alerts.",
        "pub_date": datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "platforms": {"linux-x86_64-msi": entry, "linux-x86_64": entry, "windows-x86_64-msi": entry,
                      "windows-x86_64": entry},
    }
    files = {"/downloads/latest.json": ("application/json", json.dumps(manifest, indent=2).encode()),
             "/downloads/" + name: ("application/zip", None)}

    system32 = os.path.join(state, "windows", "System32")
    os.makedirs(system32, exist_ok=True)
    msiexec = os.path.join(system32, "msiexec.exe")
    with open(msiexec, "w") as f:
        f.write(STAND_IN)
    os.chmod(msiexec, os.stat(msiexec).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            if args.record:
                with open(args.record, "a") as r:
                    r.write(json.dumps({"path": self.path, "accept": self.headers.get("Accept"),
                                        "user_agent": self.headers.get("User-Agent"), "t": time.time()}) + "\n")
            found = files.get(self.path.split("?", 1)[0])
            if not found:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            mime, body = found
            if body is None:
                with open(package, "rb") as f:
                    body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", mime)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(state, "ca", "server.pem"), os.path.join(state, "ca", "server.key"))
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("update host: %slatest.json offers %s" % (base, args.version), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
