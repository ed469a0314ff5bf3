#!/usr/bin/env python3
"""A small http proxy that tunnels CONNECT requests: connect_proxy.py <record file>.
Listens on a free loopback port, prints "ready <port>", and appends each CONNECT target
("host:port") to the record file as one line. Anything but CONNECT is answered 405."""
import socket
import sys
import threading


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(client, record, lock):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = client.recv(4096)
        if not chunk:
            client.close()
            return
        head += chunk
        if len(head) > 65536:
            client.close()
            return
    request, rest = head.split(b"\r\n\r\n", 1)
    method, target = request.split(b"\r\n", 1)[0].split(b" ")[:2]
    if method != b"CONNECT":
        client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        client.close()
        return
    target = target.decode()
    with lock, open(record, "a") as f:
        f.write(target + "\n")
    host, port = target.rsplit(":", 1)
    try:
        upstream = socket.create_connection((host, int(port)), 10)
    except OSError:
        client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
        client.close()
        return
    upstream.settimeout(None)
    client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    if rest:
        upstream.sendall(rest)
    threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
    pipe(client, upstream)


def main():
    record = sys.argv[1]
    lock = threading.Lock()
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    print("ready", server.getsockname()[1], flush=True)
    while True:
        client, _ = server.accept()
        threading.Thread(target=serve, args=(client, record, lock), daemon=True).start()


if __name__ == "__main__":
    main()
