#!/usr/bin/env python3
"""Download host for the speech tests: serves the files of one folder over
HTTP on loopback.

Usage: archive_host.py <folder> [port]
Prints "listening <port>" once it accepts connections, then one line
"GET <path> <status>" per request.

  GET /<file>              the file, 200 with its length; a missing file is 404
  GET /slow/<ms>/<file>    the same, sleeping <ms> after every 64 KiB chunk
  GET /_log                the paths asked so far, one per line (not logged)
"""
import http.server
import os
import socketserver
import sys
import threading
import time
import urllib.parse

ROOT = os.path.abspath(sys.argv[1])
PORT = int(sys.argv[2]) if len(sys.argv) > 2 else 0
ASKED = []
LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def answer(self, status, body=b"", ctype="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if path == "/_log":
            with LOCK:
                body = "".join(p + "\n" for p in ASKED).encode()
            self.answer(200, body, "text/plain")
            return
        with LOCK:
            ASKED.append(path)
        delay = 0.0
        parts = path.lstrip("/").split("/")
        if len(parts) >= 3 and parts[0] == "slow":
            delay = int(parts[1]) / 1000.0
            parts = parts[2:]
        name = urllib.parse.unquote("/".join(parts))
        full = os.path.abspath(os.path.join(ROOT, name))
        if not full.startswith(ROOT + os.sep) or not os.path.isfile(full):
            print(f"GET {path} 404", flush=True)
            self.answer(404, b"404 page not found\n", "text/plain")
            return
        size = os.path.getsize(full)
        print(f"GET {path} 200", flush=True)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        try:
            with open(full, "rb") as f:
                while True:
                    chunk = f.read(65536)
                    if not chunk:
                        break
                    self.wfile.write(chunk)
                    if delay:
                        time.sleep(delay)
        except (BrokenPipeError, ConnectionResetError):
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", PORT), Handler)
print(f"listening {server.server_address[1]}", flush=True)
server.serve_forever()
