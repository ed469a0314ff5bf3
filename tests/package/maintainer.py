"""Runs a package's maintainer scripts against a throw-away /etc/apt/sources.list.d: a private
mount namespace with an empty tmpfs over that folder, so that the machine's own is never touched."""
import os
import subprocess

SOURCES_DIR = "/etc/apt/sources.list.d"


def run_in_private_sources(script):
    """Runs the shell text `script` with SOURCES_DIR empty and private; returns the process."""
    unshare = ["unshare", "--mount", "--propagation", "private"]
    if os.getuid() != 0:
        unshare.insert(1, "--map-root-user")
    text = "set -e\nmount -t tmpfs tarvex-test %s\n%s" % (SOURCES_DIR, script)
    return subprocess.run(unshare + ["sh", "-c", text], capture_output=True, text=True)
