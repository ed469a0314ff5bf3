#!/usr/bin/env python3
"""Loopback https host for update tests.

Serves files under --root. routes.json in the root (read on every request) may override a path:
  {"/path": {"status": 204}, "/p": {"status": 302, "location": "http://..."},
   "/f": {"status": 200, "file": "name"}, "/cut": {"file": "name", "truncate": 100}, "/drop": {"drop": true},
   "/open": {"file": "name", "no_length": true},
   "/endless": {"endless": true}, "/huge": {"endless": true, "announce": 8589934592},
   "/stall": {"stall": true}}
An endless route sends zeros until the client goes away, announcing a length if asked; a stall
route reads the request and then sends nothing until the client goes away.
Each request is appended to requests.log as one JSON line (path and headers).
Prints "PORT <n>" once listening on 127.0.0.1.
"""
import argparse
import json
import os
import shutil
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        root = self.server.root
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(json.dumps({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
        routes = {}
        try:
            with open(os.path.join(root, "routes.json")) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            pass
        path = self.path.split("?", 1)[0]
        route = routes.get(path) or {}
        if route.get("drop"):
            self.close_connection = True
            return
        if route.get("stall"):
            self.close_connection = True
            self.connection.settimeout(None)
            try:
                while self.connection.recv(1):
                    pass
            except OSError:
                pass
            return
        if route.get("endless"):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if "announce" in route:
                self.send_header("Content-Length", str(route["announce"]))
            self.close_connection = True
            self.end_headers()
            chunk = b"\0" * (1 << 16)
            try:
                while True:
                    self.wfile.write(chunk)
            except OSError:
                pass
            return
        status = route.get("status", 200)
        if "location" in route:
            self.send_response(status)
            self.send_header("Location", route["location"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        name = route.get("file", path.lstrip("/"))
        full = os.path.realpath(os.path.join(root, name))
        if status == 200 and not (full.startswith(os.path.realpath(root) + os.sep) and os.path.isfile(full)):
            status = 404
        if status != 200 and not route.get("file"):
            self.send_response(status)
            if status != 204:
                self.send_header("Content-Length", "0")
            self.end_headers()
            return
        size = os.path.getsize(full)
        self.send_response(status)
        self.send_header("Content-Type", route.get("type", "application/octet-stream"))
        if route.get("no_length"):
            self.close_connection = True  # the body ends with the connection
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(full, "rb") as f:
            if "truncate" in route:
                self.wfile.write(f.read(route["truncate"]))
                self.wfile.flush()
                self.close_connection = True
                return
            shutil.copyfileobj(f, self.wfile, 1 << 20)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.root = args.root
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    # Ends with the test that started it, however that test ends.
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
