"""A private X display for end-to-end tests: Xvfb on a free display number, which it reports,
and a window manager on it."""
import os
import random
import subprocess
import time


def start_xvfb(spawn, screen="1920x1080x24"):
    """Starts Xvfb through spawn(argv, **popen_keywords); returns (process, ":N") once the display
    serves clients."""
    r, w = os.pipe()
    # -noreset: the server does not start over when its last client leaves, which would refuse
    # a client that connects at that moment.
    # The search for a free number starts at a random one. Tests in private network namespaces
    # each get a display :0 of their own, but the socket file /tmp/.X11-unix/X0 is shared, and the
    # engine's sandboxed page processes connect through the file: they reached another test's
    # server or none, and the page process died with it.
    first = ":%d" % random.randrange(100, 30000)
    proc = spawn(["Xvfb", first, "-displayfd", str(w), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"],
                 pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        number = f.readline().strip()
    if not number:
        raise RuntimeError("Xvfb did not start (exit status %s)" % proc.poll())
    display = ":" + number
    # The number is written before the server's first dispatch; a client that connects in
    # between can be refused, so the display counts as up when a client has been served.
    env = dict(os.environ, DISPLAY=display)
    end = time.monotonic() + 30
    while subprocess.run(["xdpyinfo"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode:
        if proc.poll() is not None:
            raise RuntimeError("Xvfb on %s ended with status %s" % (display, proc.returncode))
        if time.monotonic() > end:
            raise RuntimeError("Xvfb on %s served no client within 30 s" % display)
        time.sleep(0.05)
    return proc, display


def start_window_manager(spawn, env, log_path, timeout=60):
    """Starts openbox through spawn(argv, **popen_keywords) on env's display and waits until it
    manages the screen; a window manager that ends instead is reported with its status and
    its output (openbox writes its own messages to standard output)."""
    log = open(log_path, "w")
    wm = spawn(["openbox", "--sm-disable"], env=env, stdout=log, stderr=subprocess.STDOUT)
    log.close()
    end = time.monotonic() + timeout
    while wm.poll() is None:
        if subprocess.run(["wmctrl", "-m"], env=env, capture_output=True).returncode == 0:
            return wm
        if time.monotonic() > end:
            break
        time.sleep(0.1)
    with open(log_path) as f:
        output = f.read()
    status = wm.poll()
    raise RuntimeError("openbox did not start on %s (%s): %s" % (
        env.get("DISPLAY"), "still running after %d s" % timeout if status is None else "exit status %d" % status,
        output.strip() or "no output"))
