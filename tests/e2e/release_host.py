#!/usr/bin/env python3
"""A loopback HTTPS file host standing in for a code host's releases.

Usage: release_host.py --dir DIR --cert PEM --key PEM --port-file FILE --log FILE

Serves GET /<name> with the bytes of DIR/<name> (404 for anything else),
appends one line per request (method and path) to the log, and writes its
port to the port file once it accepts connections.
"""

import argparse
import os
import ssl
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()


def main():
    ap = argparse.ArgumentParser()
    for name in ("--dir", "--cert", "--key", "--port-file", "--log"):
        ap.add_argument(name, required=True)
    args = ap.parse_args()

    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            with LOCK, open(args.log, "a") as f:
                f.write("%s %s %s\n" % (self.command, self.path, self.headers.get("Accept", "")))
            name = self.path.lstrip("/")
            path = os.path.join(args.dir, name)
            if "/" in name or not name or not os.path.isfile(path):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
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
