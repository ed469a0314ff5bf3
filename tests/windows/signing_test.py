#!/usr/bin/env python3
"""The shipped files' Authenticode signatures, checked with osslsigncode against the test CA.

  signing_test.py --ca DIR --build DIR --sign-config FILE

DIR (--build) is a build folder whose `installers` target signed with the test CA's signer:
the setup program, the MSI and the program files that went into each package must verify; a
copy changed after signing must not; a copy signed again with an RFC 3161 time stamp from a
loopback time-stamp authority (answered by `openssl ts`) must verify with its time stamp; a copy
signed through a PKCS#11 token (SoftHSM holding the signer's key, the PIN on standard input)
must verify. The release command refuses the setup program as built (no time stamp) unless told
--no-timestamp, and takes a time-stamped copy.
The uninstaller that the setup writes is checked where it is written: by the upgrade test.
"""
import argparse
import glob
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SIGN = os.path.join(HERE, "..", "..", "packaging", "windows", "sign.py")
RELEASE = os.path.join(HERE, "..", "..", "scripts", "release")
SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"


def verify(path, ca, tsa_ca=None):
    args = ["osslsigncode", "verify", "-CAfile", ca, "-in", path]
    if tsa_ca:
        args += ["-TSA-CAfile", tsa_ca]
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return r.returncode == 0, r.stdout.decode("utf-8", "replace")


def time_stamp_authority(ca_dir):
    """A loopback RFC 3161 server: each request answered by `openssl ts -reply`."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_POST(self):
            query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            with tempfile.TemporaryDirectory() as tmp:
                q, reply = os.path.join(tmp, "q.tsq"), os.path.join(tmp, "r.tsr")
                with open(q, "wb") as f:
                    f.write(query)
                r = subprocess.run(["openssl", "ts", "-reply", "-config", "tsa.cnf", "-queryfile", q,
                                    "-out", reply], cwd=ca_dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                body = open(reply, "rb").read() if r.returncode == 0 and os.path.exists(reply) else b""
            self.send_response(200 if body else 500)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            served.append(len(body))

    served = []
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, served


def release_checks(tmp, setup, ca, stamping_config):
    """The release command and time stamps: refused without one, unless told so; taken with one."""
    failures = []
    key = os.path.join(tmp, "release.key")
    subprocess.run(["minisign", "-G", "-W", "-p", key + ".pub", "-s", key], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    version = os.path.basename(setup).split("_")[2]
    stamped = os.path.join(tmp, "stamped", os.path.basename(setup))
    os.makedirs(os.path.dirname(stamped))
    shutil.copy(setup, stamped)
    subprocess.run([sys.executable, SIGN, "--config", stamping_config, stamped], check=True, stdout=subprocess.DEVNULL)

    def release(name, path, *extra):
        out = os.path.join(tmp, "release-" + name)
        r = subprocess.run([sys.executable, RELEASE, "--secret-key", key, "--version", version,
                            "--base-url", "https://localhost/downloads/", "--out", out, "--signing-ca", ca]
                           + list(extra) + [path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return r.returncode, r.stdout.decode("utf-8", "replace"), os.path.exists(os.path.join(out, "latest.json"))

    code, text, made = release("plain", setup)
    if code == 0 or made or "without a verified time stamp" not in text:
        failures.append("the release command took a signature without a time stamp (%d):\n%s" % (code, text))
    code, text, made = release("told", setup, "--no-timestamp")
    if code != 0 or not made:
        failures.append("the release command refused --no-timestamp (%d):\n%s" % (code, text))
    code, text, made = release("stamped", stamped, "--tsa-ca", ca)
    if code != 0 or not made:
        failures.append("the release command refused a time-stamped setup (%d):\n%s" % (code, text))
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ca", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--sign-config", required=True)
    args = ap.parse_args()
    for tool in ("osslsigncode", "openssl", "softhsm2-util", "minisign"):
        if not shutil.which(tool):
            sys.exit("missing: " + tool)
    ca = os.path.join(args.ca, "ca.pem")
    out = os.path.join(args.build, "installers")

    shipped = sorted(glob.glob(os.path.join(out, "*-setup.exe")) + glob.glob(os.path.join(out, "*.msi"))
                     + glob.glob(os.path.join(out, "*-program", "tarvex-vision-desktop*.exe")))
    kinds = {"setup": 0, "msi": 0, "program": 0}
    failures = []
    for path in shipped:
        kinds["setup" if path.endswith("-setup.exe") else "msi" if path.endswith(".msi") else "program"] += 1
        ok, text = verify(path, ca)
        if not ok:
            failures.append("%s does not verify:\n%s" % (path, text))
    if kinds["setup"] != 1 or kinds["msi"] != 1 or kinds["program"] < 4:
        failures.append("expected one setup program, one MSI and the program files of both packages: %s" % shipped)

    with tempfile.TemporaryDirectory(dir=args.build) as tmp:
        # Changed after signing: one byte of the code, and one byte of the MSI's streams.
        for source in [p for p in shipped if p.endswith("-setup.exe") or p.endswith(".msi")]:
            changed = os.path.join(tmp, "changed-" + os.path.basename(source))
            data = bytearray(open(source, "rb").read())
            data[len(data) // 3] ^= 0x5A
            open(changed, "wb").write(bytes(data))
            ok, _ = verify(changed, ca)
            if ok:
                failures.append("a copy of %s changed after signing still verifies" % os.path.basename(source))

        # Signed again with a time stamp from the loopback authority.
        server, served = time_stamp_authority(args.ca)
        try:
            cfg = json.load(open(args.sign_config))
            cfg["timestamp_url"] = "http://127.0.0.1:%d/" % server.server_address[1]
            cfg_path = os.path.join(tmp, "sign.json")
            json.dump(cfg, open(cfg_path, "w"))
            program = next(p for p in shipped if p.endswith("-app.exe"))
            stamped = os.path.join(tmp, "stamped.exe")
            shutil.copy(program, stamped)
            r = subprocess.run([sys.executable, SIGN, "--config", cfg_path, stamped],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if r.returncode != 0:
                failures.append("signing with a time stamp failed:\n" + r.stdout.decode("utf-8", "replace"))
            else:
                ok, text = verify(stamped, ca, ca)
                if not ok or "Timestamp Server Signature verification: ok" not in text or not served:
                    failures.append("the time-stamped signature does not verify (%d replies):\n%s" % (len(served), text))
            failures += release_checks(tmp, next(p for p in shipped if p.endswith("-setup.exe")), ca, cfg_path)
        finally:
            server.shutdown()

        # The same signer's key in a PKCS#12 file's stead: a token, as hardware keys are used.
        token = os.path.join(tmp, "token")
        os.makedirs(os.path.join(token, "objects"))
        conf = os.path.join(token, "softhsm2.conf")
        with open(conf, "w") as f:
            f.write("directories.tokendir = %s\nobjectstore.backend = file\n" % os.path.join(token, "objects"))
        hsm_env = dict(os.environ, SOFTHSM2_CONF=conf, TARVEX_SIGN_PASSWORD="1234")
        key8 = os.path.join(token, "key.p8")
        steps = [["softhsm2-util", "--init-token", "--free", "--label", "codesign", "--pin", "1234", "--so-pin", "5678"],
                 ["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", os.path.join(args.ca, "signer.key"), "-out", key8],
                 ["softhsm2-util", "--import", key8, "--token", "codesign", "--label", "signer", "--id", "01",
                  "--pin", "1234"]]
        for step in steps:
            r = subprocess.run(step, env=hsm_env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if r.returncode != 0:
                failures.append("%s failed:\n%s" % (" ".join(step), r.stdout.decode("utf-8", "replace")))
                break
        else:
            cfg = {"pkcs11_module": SOFTHSM_MODULE, "key": "pkcs11:token=codesign;object=signer;type=private",
                   "cert": os.path.join(args.ca, "signer.pem")}
            cfg_path = os.path.join(tmp, "token.json")
            json.dump(cfg, open(cfg_path, "w"))
            tokened = os.path.join(tmp, "token.exe")
            shutil.copy(program, tokened)
            r = subprocess.run([sys.executable, SIGN, "--config", cfg_path, tokened], env=hsm_env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            ok, text = verify(tokened, ca)
            if r.returncode != 0 or not ok:
                failures.append("signing through the token failed:\n%s%s" % (r.stdout.decode("utf-8", "replace"), text))

    for f in failures:
        print("FAILED: " + f)
    if failures:
        return 1
    print("%d signed files verify; a changed copy does not; time-stamped and token signatures verify; "
          "the release command wants time stamps" % len(shipped))
    return 0


if __name__ == "__main__":
    sys.exit(main())
