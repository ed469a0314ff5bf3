"""A private X display for end-to-end tests: Xvfb on a free display number, which it reports."""
import os
import subprocess


def start_xvfb(spawn, screen="1920x1080x24"):
    """Starts Xvfb through spawn(argv, **popen_keywords); returns (process, ":N")."""
    r, w = os.pipe()
    proc = spawn(["Xvfb", "-displayfd", str(w), "-screen", "0", screen, "-nolisten", "tcp"],
                 pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        number = f.readline().strip()
    if not number:
        raise RuntimeError("Xvfb did not start")
    return proc, ":" + number
