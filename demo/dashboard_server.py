#!/usr/bin/env python3
"""A loopback https server for the demo dashboard and the end-to-end tests.

Serves a folder of static files; "/" answers the page given with --page (default index.html).
POST /report stores the JSON body that a page sends (the tests read what page script saw).
With --record, every connection, every request (method, path, user agent, origin) and every
report is appended to that file as one JSON line. Listens on 127.0.0.1 only.

With --media DIR (a folder of cameras, each made by camera_media.py into DIR/<camera>/):
  /media/<camera>/<file>    a clip, with byte ranges as players ask for them
  /mjpeg/<camera>           the camera's JPEG frames as an MJPEG stream
                            (multipart/x-mixed-replace), paced at the camera's frame rate, looping,
                            until the client goes away; recorded as "mjpeg-open" / "mjpeg-close"
  /snapshot/<camera>.jpg    the frame of this moment, for pages that poll snapshots
"""
import argparse
import json
import mimetypes
import os
import re
import signal
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--page", default="index.html")
    ap.add_argument("--record")
    ap.add_argument("--media", help="a folder of cameras made by camera_media.py")
    args = ap.parse_args()
    root = os.path.realpath(args.root)
    media = os.path.realpath(args.media) if args.media else None
    lock = threading.Lock()
    streams = iter(range(1, 1 << 62))

    def record(entry):
        if not args.record:
            return
        entry["t"] = time.time()
        with lock, open(args.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def _send(self, code, body=b"", ctype="text/plain", extra=None):
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            for k, v in (extra or {}).items():
                self.send_header(k, v)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def _note(self):
            record({"kind": "request", "method": self.command, "path": self.path,
                    "ua": self.headers.get("User-Agent", ""), "origin": self.headers.get("Origin")})

        def do_OPTIONS(self):
            self._note()
            self._send(204, extra={"Access-Control-Allow-Origin": "*",
                                   "Access-Control-Allow-Methods": "POST, GET",
                                   "Access-Control-Allow-Headers": "Content-Type"})

        def do_POST(self):
            self._note()
            length = int(self.headers.get("Content-Length", "0") or 0)
            body = self.rfile.read(length) if length else b""
            if self.path.split("?")[0] != "/report":
                self._send(404, b"not found")
                return
            try:
                data = json.loads(body.decode("utf-8") or "null")
            except ValueError:
                data = body.decode("utf-8", "replace")
            record({"kind": "report", "report": data, "origin": self.headers.get("Origin")})
            self._send(204, extra={"Access-Control-Allow-Origin": "*"})

        def do_GET(self):
            self._note()
            path = self.path.split("?")[0].split("#")[0]
            if media and path.startswith(("/media/", "/mjpeg/", "/snapshot/")):
                self._camera(path)
                return
            name = args.page if path == "/" else path.lstrip("/")
            full = os.path.realpath(os.path.join(root, name))
            if not full.startswith(root + os.sep) or not os.path.isfile(full):
                self._send(404, b"not found")
                return
            with open(full, "rb") as f:
                body = f.read()
            ctype = mimetypes.guess_type(full)[0] or "application/octet-stream"
            if ctype.startswith("text/") or ctype.endswith("javascript"):
                ctype += "; charset=utf-8"
            self._send(200, body, ctype)

        # ------------------------------------------------------------ cameras

        def _camera(self, path):
            kind, _, rest = path[1:].partition("/")
            camera, _, file = rest.partition("/")
            if kind == "snapshot" and camera.endswith(".jpg") and not file:
                camera = camera[:-4]
            folder = os.path.realpath(os.path.join(media, camera))
            if not camera or not folder.startswith(media + os.sep) or not os.path.isdir(folder):
                self._send(404, b"no such camera")
                return
            if kind == "media":
                self._clip(folder, file)
            elif kind == "mjpeg" and not file:
                self._mjpeg(camera, *self._frames(folder))
            elif kind == "snapshot" and not file:
                frames, fps = self._frames(folder)
                with open(frames[int(time.time() * fps) % len(frames)], "rb") as f:
                    self._send(200, f.read(), "image/jpeg")
            else:
                self._send(404, b"not found")

        @staticmethod
        def _frames(folder):
            with open(os.path.join(folder, "media.json"), encoding="utf-8") as f:
                fps = json.load(f)["fps"]
            jpeg = os.path.join(folder, "jpeg")
            return [os.path.join(jpeg, n) for n in sorted(os.listdir(jpeg))], fps

        def _clip(self, folder, file):
            full = os.path.realpath(os.path.join(folder, file))
            if not file or not full.startswith(folder + os.sep) or not os.path.isfile(full):
                self._send(404, b"not found")
                return
            size = os.path.getsize(full)
            ctype = mimetypes.guess_type(full)[0] or "application/octet-stream"
            first, last = 0, size - 1
            m = re.fullmatch(r"bytes=(\d*)-(\d*)", self.headers.get("Range", "").strip())
            if m and (m.group(1) or m.group(2)):
                if m.group(1):
                    first = int(m.group(1))
                    last = min(int(m.group(2)), size - 1) if m.group(2) else size - 1
                else:
                    first = max(0, size - int(m.group(2)))
                if first > last:
                    self._send(416, extra={"Content-Range": "bytes */%d" % size})
                    return
            with open(full, "rb") as f:
                f.seek(first)
                body = f.read(last - first + 1)
            extra = {"Accept-Ranges": "bytes"}
            if m:
                extra["Content-Range"] = "bytes %d-%d/%d" % (first, last, size)
            self._send(206 if m else 200, body, ctype, extra)

        def _mjpeg(self, camera, frames, fps):
            stream = next(streams)
            record({"kind": "mjpeg-open", "camera": camera, "stream": stream})
            # No length: the stream ends when either side closes the connection.
            self.close_connection = True
            self.send_response(200)
            self.send_header("Content-Type", "multipart/x-mixed-replace; boundary=frame")
            self.send_header("Cache-Control", "no-store")
            self.send_header("Connection", "close")
            self.end_headers()
            sent, start = 0, time.monotonic()
            why = "client gone"
            try:
                while True:
                    with open(frames[sent % len(frames)], "rb") as f:
                        jpeg = f.read()
                    self.wfile.write(b"--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n" % len(jpeg)
                                     + jpeg + b"\r\n")
                    self.wfile.flush()
                    sent += 1
                    delay = start + sent / fps - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
            except (OSError, ValueError) as e:
                why = type(e).__name__
            record({"kind": "mjpeg-close", "camera": camera, "stream": stream, "frames": sent, "why": why})

        do_HEAD = do_GET

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)

    class Server(ThreadingHTTPServer):
        daemon_threads = True

        def get_request(self):
            # Connections are recorded before the handshake: a client that refuses the
            # certificate still shows up.
            sock, addr = self.socket.accept()
            record({"kind": "connect"})
            sock.settimeout(10)
            return ctx.wrap_socket(sock, server_side=True), addr

    server = Server(("127.0.0.1", args.port), Handler)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    print("ready https://localhost:%d/" % args.port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
