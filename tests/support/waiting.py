"""Checks and waits of end-to-end tests, always with a bound: for a condition, and for a
process's line."""
import threading
import time


class Failure(Exception):
    """A check of the test that did not hold; its text says what did not happen."""


def check(cond, what):
    if not cond:
        raise Failure(what)


def wait_for(pred, timeout, step=0.1, what=None):
    """Polls pred until it gives a true value and returns that value. When `timeout` seconds pass
    first: with `what`, raises Failure naming it; without, returns the last (false) value, for
    the caller's own check. pred is always asked once more at the bound."""
    end = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() >= end:
            if what is not None:
                raise Failure("gave up after %g s waiting for %s" % (timeout, what))
            return value
        time.sleep(step)


def read_line(proc, timeout, what):
    """The next line of proc's text stdout; Failure naming `what` when none comes within
    `timeout` seconds or the stream ends first."""
    got = []
    reader = threading.Thread(target=lambda: got.append(proc.stdout.readline()), daemon=True)
    reader.start()
    reader.join(timeout)
    if reader.is_alive():
        raise Failure("%s: no line within %g s" % (what, timeout))
    if not got[0]:
        raise Failure("%s: the output ended (exit status %r)" % (what, proc.poll()))
    return got[0]
