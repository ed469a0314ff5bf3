#!/usr/bin/env python3
"""Bridge soak: a page in the real program calls the bridge in blocks of 10,000 calls per kind
(window title, tray handle, event emit, notification to a stand-in daemon) and, after each block,
waits while the program's memory is read. Prints, per kind, the growth per 10,000 calls once warm
(the first block warms up and is not counted), against the control "idle": the same program and
page making no calls, in blocks as long as the call blocks took (their mean), run last. The ratio
of a kind is its growth factor over its measured blocks (RSS after / RSS before) divided by the
idle program's over the same time: 1.000 means the calls left nothing behind that idling does not.
soak.py --program <tarvex-vision-desktop-app> --ca-dir <folder> [--block N] [--blocks N]
        [--kinds set_title,get_by_id,emit,notify,idle] [--wrap "heaptrack -o /tmp/soak"] [--json out]
"""
import argparse
import json
import os
import shlex
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "e2e")
sys.path.insert(0, E2E)
from desktop import SYSTEM_PYTHON, Session, wait_for  # noqa: E402

PORT = 28443  # the bench build's compiled-in dashboard port (--port for another build)


def memory_kib(pid):
    """RSS, and the private part of it (what this process alone holds), in KiB."""
    out = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            k, _, rest = line.partition(":")
            if k in ("Rss", "Private_Clean", "Private_Dirty", "Anonymous"):
                out[k] = int(rest.split()[0])
    return {"rss": out["Rss"], "private": out["Private_Clean"] + out["Private_Dirty"], "anon": out["Anonymous"]}


def find_program(pgid, program):
    want = os.path.realpath(program)
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.getpgid(int(pid)) == pgid and os.path.realpath("/proc/%s/exe" % pid) == want:
                return int(pid)
        except OSError:
            pass
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--ca-dir", required=True)
    ap.add_argument("--port", type=int, default=PORT, help="the dashboard port compiled into the program")
    ap.add_argument("--block", type=int, default=10000)
    ap.add_argument("--blocks", type=int, default=3)
    ap.add_argument("--kinds", default="set_title,get_by_id,emit,notify,idle")
    ap.add_argument("--wrap", default="")
    ap.add_argument("--json")
    ap.add_argument("--smaps", help="folder to keep the program's /proc/<pid>/smaps at each sample")
    a = ap.parse_args()
    port = a.port
    kinds = a.kinds.split(",")
    program = os.path.realpath(a.program)
    with Session(program, a.ca_dir, "soak") as s:
        root = os.path.join(s.tmp, "pages")
        os.makedirs(root)
        with open(os.path.join(HERE, "soak.html")) as f:
            page = f.read()
        page = page.replace("@BLOCK@", str(a.block)).replace("@BLOCKS@", str(a.blocks))
        page = page.replace("@KINDS@", json.dumps(kinds))
        with open(os.path.join(root, "soak.html"), "w") as f:
            f.write(page)
        notes = os.path.join(s.tmp, "notifications.jsonl")
        open(notes, "w").close()
        n = s._spawn("notifications", [SYSTEM_PYTHON, os.path.join(E2E, "notification_server.py"), notes],
                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if not n.stdout.readline().startswith("ready"):
            raise RuntimeError("the stand-in notification server did not start")
        s.start_server(port, "soak.html", root=root)
        if a.wrap:
            wrapper = os.path.join(s.tmp, "wrapped.sh")
            with open(wrapper, "w") as f:
                f.write("#!/bin/sh\nexec %s %s\n" % (a.wrap, shlex.quote(program)))
            os.chmod(wrapper, 0o755)
            s.program = wrapper
        app = s.start_app()
        pid = wait_for(lambda: find_program(app.pid, program), 30)
        if not pid:
            raise RuntimeError("the program did not start:\n" + s.app_output())
        results = {}
        block_ms = []
        for kind in kinds:
            samples = []
            for block in range(a.blocks + 1):
                def mine():
                    for r in s.reports(port):
                        if r.get("kind") == "soak-error":
                            raise RuntimeError("page: " + r["error"])
                        if r.get("kind") == "soak" and r["what"] == kind and r["block"] == block:
                            return r
                    return None
                r = wait_for(mine, 1800, step=0.2)
                if not r or not s.app_alive():
                    raise RuntimeError("no report for %s block %d:\n%s" % (kind, block, s.app_output()[-3000:]))
                time.sleep(1.0)  # let answers and deliveries in flight settle
                m = memory_kib(pid)
                if a.smaps:
                    os.makedirs(a.smaps, exist_ok=True)
                    with open("/proc/%d/smaps" % pid) as src, \
                            open(os.path.join(a.smaps, "%s-%d" % (kind, block)), "w") as dst:
                        dst.write(src.read())
                m["rate"] = r["calls"] / (r["ms"] / 1000.0)
                m["seconds"] = r["ms"] / 1000.0
                samples.append(m)
                if kind != "idle":
                    block_ms.append(r["ms"])
                with open(os.path.join(root, "go-%s-%d" % (kind, block)), "w") as f:
                    f.write(str(int(sum(block_ms) / len(block_ms))) if block_ms else "")
                print("%-10s block %d  rss %7d KiB  private %7d KiB  %6.0f calls/s" %
                      (kind, block, m["rss"], m["private"], m["rate"]), flush=True)
            per = (1.0 if kind == "idle" else 10000.0 / a.block) / a.blocks
            results[kind] = {
                "rss_kib_per_10k": (samples[-1]["rss"] - samples[0]["rss"]) * per,
                "private_kib_per_10k": (samples[-1]["private"] - samples[0]["private"]) * per,
                "calls_per_s": sum(x["rate"] for x in samples[1:]) / a.blocks,
                "factor": samples[-1]["rss"] / samples[0]["rss"],
                "seconds": sum(x["seconds"] for x in samples[1:]),
                "samples": samples,
            }
        wait_for(lambda: any(r.get("kind") == "soak-done" for r in s.reports(port)), 30)
        print("\ngrowth once warm, per 10,000 calls (%d blocks of %d after one warm-up block);" % (a.blocks, a.block))
        idle = results.get("idle")
        if idle:
            print("idle (the control): per block of %.1f s without calls, the mean time of a block of calls"
                  % (idle["seconds"] / a.blocks))
        for kind, r in results.items():
            ratio = " ratio %.4f against idle" % (r["factor"] / idle["factor"]) if idle and kind != "idle" else ""
            print("  %-10s rss %+8.1f KiB   private %+8.1f KiB   (%.0f calls/s, %.0f s)%s" %
                  (kind, r["rss_kib_per_10k"], r["private_kib_per_10k"], r["calls_per_s"], r["seconds"], ratio))
        if a.json:
            with open(a.json, "w") as f:
                json.dump(results, f, indent=1)
        if a.wrap:
            # A wrapper such as heaptrack writes its data when the program ends.
            app_pid = pid
            os.kill(app_pid, 15)
            wait_for(lambda: not s.app_alive(), 120, step=0.5)


if __name__ == "__main__":
    main()
