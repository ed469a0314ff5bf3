#!/usr/bin/env python3
"""A loopback https server for the demo dashboard and the end-to-end tests.

Serves a folder of static files; "/" answers the page given with --page (default index.html).
POST /report stores the JSON body that a page sends (the tests read what page script saw).
With --record, every connection, every request (method, path, user agent, origin) and every
report is appended to that file as one JSON line. Listens on 127.0.0.1 only.
"""
import argparse
import json
import mimetypes
import os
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
    args = ap.parse_args()
    root = os.path.realpath(args.root)
    lock = threading.Lock()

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
