#!/usr/bin/env python3
"""Authenticode-signs Windows files in place with osslsigncode (SHA-256).

  sign.py --config FILE PATH...

FILE is the JSON the build writes from its TARVEX_SIGN_* settings:
  {"pkcs12": path, "password_file": path}                      a PKCS#12 file
  {"pkcs11_module": path, "key": uri, "cert": uri-or-file,
   "engine": path}                                             a PKCS#11 token
plus "timestamp_url" (RFC 3161, optional), "description" and "url". The password of a PKCS#12
file comes from password_file, else from the environment variable TARVEX_SIGN_PASSWORD; it
reaches osslsigncode on its standard input, never on a command line. A token asks for its PIN
through the module (or takes it from TARVEX_SIGN_PASSWORD the same way).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys


def fail(text):
    sys.exit("sign: " + text)


def signer_args(cfg):
    if cfg.get("pkcs12"):
        return ["-pkcs12", cfg["pkcs12"]]
    if cfg.get("pkcs11_module"):
        args = []
        if cfg.get("engine"):
            args += ["-pkcs11engine", cfg["engine"]]
        args += ["-pkcs11module", cfg["pkcs11_module"]]
        cert = cfg.get("cert", "")
        args += ["-certs", cert] if os.path.isfile(cert) else ["-pkcs11cert", cert]
        return args + ["-key", cfg["key"]]
    fail("no signing key in the configuration")


def password(cfg):
    if cfg.get("password_file"):
        with open(cfg["password_file"], "rb") as f:
            lines = f.read().splitlines()
        return lines[0] if lines else b""
    value = os.environ.get("TARVEX_SIGN_PASSWORD")
    return value.encode() if value is not None else None


def sign(osslsigncode, cfg, path):
    tmp = path + ".signing"
    args = [osslsigncode, "sign", "-h", "sha256"] + signer_args(cfg)
    secret = password(cfg)
    if secret is not None:
        args += ["-readpass", "-"]
    if cfg.get("description"):
        args += ["-n", cfg["description"]]
    if cfg.get("url"):
        args += ["-i", cfg["url"]]
    if cfg.get("timestamp_url"):
        args += ["-ts", cfg["timestamp_url"]]
    args += ["-in", path, "-out", tmp]
    if os.path.exists(tmp):
        os.remove(tmp)
    r = subprocess.run(args, input=None if secret is None else secret + b"\n",
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        if os.path.exists(tmp):
            os.remove(tmp)
        fail("osslsigncode could not sign %s:\n%s" % (path, r.stdout.decode("utf-8", "replace")))
    shutil.copymode(path, tmp)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description="Authenticode signatures with osslsigncode")
    ap.add_argument("--config", required=True)
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()
    osslsigncode = shutil.which("osslsigncode")
    if not osslsigncode:
        fail("osslsigncode is missing (Debian package osslsigncode)")
    with open(args.config) as f:
        cfg = json.load(f)
    for path in args.files:
        sign(osslsigncode, cfg, path)


if __name__ == "__main__":
    main()
