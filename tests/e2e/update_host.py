#!/usr/bin/env python3
"""A loopback HTTPS release channel: a manifest and release files.

Usage: update_host.py --dir DIR --cert PEM --key PEM --port-file FILE --log FILE

Serves GET /<name> with the bytes of DIR/<name> (404 when missing). DIR/rules.json,
read on every request, may change the answer of a path:
  {"/path": {"status": 302, "location": "...", "length": 123, "delay": 0.05}}
"status" and "location" answer with no body; "length" replaces the stated
Content-Length; "delay" pauses that many seconds before each 64 KiB piece.
Appends one line per request (method and path) to the log, and writes its port
to the port file once it accepts connections.
"""

import argparse
import json
import os
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()


def main():
    ap = argparse.ArgumentParser()
    for name in ("--dir", "--cert", "--key", "--port-file", "--log"):
        ap.add_argument(name, required=True)
    args = ap.parse_args()

    def rules():
        try:
            with open(os.path.join(args.dir, "rules.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            with LOCK, open(args.log, "a") as f:
                f.write("%s %s\n" % (self.command, self.path))
            rule = rules().get(self.path.split("?")[0], {})
            if "status" in rule:
                self.send_response(rule["status"])
                if "location" in rule:
                    self.send_header("Location", rule["location"])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            name = self.path.split("?")[0].lstrip("/")
            path = os.path.join(args.dir, name)
            if "/" in name or not name or not os.path.isfile(path):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(rule.get("length", len(body))))
            self.send_header("Connection", "close")
            self.end_headers()
            delay = rule.get("delay", 0)
            try:
                for at in range(0, len(body), 65536):
                    if delay:
                        time.sleep(delay)
                    self.wfile.write(body[at:at + 65536])
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
            self.close_connection = True

        def log_message(self, *a):
            pass

    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(tmp, args.port_file)
    srv.serve_forever()


if __name__ == "__main__":
    main()
