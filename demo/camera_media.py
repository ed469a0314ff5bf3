#!/usr/bin/env python3
"""Makes a camera's media with ffmpeg's testsrc2 picture, the forms dashboards bring cameras in.

camera_media.py --out DIR [--size 320x180] [--fps 15] [--seconds 10] [--hue 0]
                [--kinds h264,fmp4,vp8,vp9,jpeg]

Writes into DIR (made when missing):
  h264.mp4    H.264 (constrained baseline, level 3.0), progressive MP4 for a plain <video>
  fmp4.mp4    the same stream as fragmented MP4 (one fragment per second), for Media Source
              Extensions as hls.js and WebSocket players feed it
  vp8.webm    VP8 in WebM
  vp9.webm    VP9 in WebM
  jpeg/       every frame as a JPEG (000001.jpg, ...), for an MJPEG stream and polled snapshots
  media.json  what was made: size, fps, seconds, frames, file names and the MIME type with codecs
              of each kind, for a page or a server to read

A second run with the same arguments finds media.json and makes nothing. Each clip starts with
a key frame every second, so a player that joins late or loops waits at most a second. `--hue`
turns the picture's colours, so that several cameras made with this script look apart.
Prints the folder's media.json on success; exits non-zero (with ffmpeg's words) on failure.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys

KINDS = {
    "h264": ("h264.mp4", 'video/mp4; codecs="avc1.42C01E"'),
    "fmp4": ("fmp4.mp4", 'video/mp4; codecs="avc1.42C01E"'),
    "vp8": ("vp8.webm", 'video/webm; codecs="vp8"'),
    "vp9": ("vp9.webm", 'video/webm; codecs="vp9"'),
    "jpeg": ("jpeg", "image/jpeg"),
}


def encoder_args(kind, fps):
    gop = ["-g", str(fps), "-keyint_min", str(fps)]
    h264 = ["-c:v", "libx264", "-profile:v", "baseline", "-level", "3.0", "-pix_fmt", "yuv420p",
            "-preset", "veryfast", "-tune", "zerolatency"] + gop + ["-sc_threshold", "0"]
    if kind == "h264":
        return h264 + ["-movflags", "+faststart", "-f", "mp4"]
    if kind == "fmp4":
        return h264 + ["-movflags", "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4"]
    if kind == "vp8":
        return ["-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "400k",
                "-pix_fmt", "yuv420p"] + gop + ["-f", "webm"]
    if kind == "vp9":
        return ["-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-row-mt", "1", "-b:v", "300k",
                "-pix_fmt", "yuv420p"] + gop + ["-f", "webm"]
    if kind == "jpeg":
        return ["-c:v", "mjpeg", "-q:v", "5", "-pix_fmt", "yuvj420p", "-f", "image2"]
    raise ValueError(kind)


def make(args):
    out = os.path.abspath(args.out)
    kinds = [k for k in args.kinds.split(",") if k]
    for k in kinds:
        if k not in KINDS:
            raise SystemExit("unknown kind %r (known: %s)" % (k, ", ".join(KINDS)))
    width, height = (int(v) for v in args.size.lower().split("x"))
    frames = args.fps * args.seconds
    wanted = {"size": [width, height], "fps": args.fps, "seconds": args.seconds, "frames": frames,
              "hue": args.hue, "kinds": {k: {"file": KINDS[k][0], "type": KINDS[k][1]} for k in kinds}}
    index = os.path.join(out, "media.json")
    try:
        with open(index, encoding="utf-8") as f:
            if json.load(f) == wanted:
                return wanted
    except (OSError, ValueError):
        pass
    os.makedirs(out, exist_ok=True)
    if os.path.exists(index):
        os.unlink(index)
    source = "testsrc2=size=%dx%d:rate=%d:duration=%d" % (width, height, args.fps, args.seconds)
    if args.hue:
        source += ",hue=h=%d" % args.hue
    for k in kinds:
        target = os.path.join(out, KINDS[k][0])
        if k == "jpeg":
            shutil.rmtree(target, ignore_errors=True)
            os.makedirs(target)
            target = os.path.join(target, "%06d.jpg")
        argv = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                "-f", "lavfi", "-i", source, "-an"] + encoder_args(k, args.fps) + [target]
        r = subprocess.run(argv, capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit("ffmpeg failed for %s:\n%s" % (k, r.stderr))
    if "jpeg" in kinds:
        made = len(os.listdir(os.path.join(out, "jpeg")))
        if made != frames:
            raise SystemExit("ffmpeg made %d JPEG frames, not %d" % (made, frames))
    tmp = index + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(wanted, f, indent=1)
    os.replace(tmp, index)
    return wanted


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", required=True, help="the folder to write into")
    ap.add_argument("--size", default="320x180", help="WIDTHxHEIGHT (default 320x180)")
    ap.add_argument("--fps", type=int, default=15, help="frames a second (default 15)")
    ap.add_argument("--seconds", type=int, default=10, help="length of each clip (default 10)")
    ap.add_argument("--hue", type=int, default=0, help="turns the picture's colours by this many degrees")
    ap.add_argument("--kinds", default=",".join(KINDS), help="comma-separated, of: " + ", ".join(KINDS))
    args = ap.parse_args()
    if shutil.which("ffmpeg") is None:
        raise SystemExit("ffmpeg is not installed (scripts/setup installs it)")
    print(json.dumps(make(args)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
