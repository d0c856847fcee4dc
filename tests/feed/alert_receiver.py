#!/usr/bin/python3
"""A local stand-in for the receivers of the owner's alerts: an ntfy server,
Telegram's Bot API, webhook receivers and a push monitor, under their own
host names, which the sandbox's hosts file points here:

  ntfy.example        POST /<topic>                 (an ntfy server)
  api.telegram.org    POST /bot<token>/sendMessage  (the Bot API)
  hooks.example       POST /<anything>              (json, Discord, Slack)
  push.example        GET  /<anything>              (a push monitor)

It serves HTTPS with a certificate from a CA of its own (ca.crt in its
directory), which the sandbox binds over the system's CA bundle. Every
request is appended to requests.jsonl (time, monotonic times of the
connection's accept and of the request read, host, method, path, headers,
body as text). control.json, read afresh for every request, says which hosts
answer 503 ({"refuse": ["ntfy.example"]}); an outage of every receiver is
the process stopped.

Usage: alert_receiver.py --dir DIR [--port 443] [--bind 127.0.0.1]
Prints "ready" on standard output once it listens.
"""

from __future__ import annotations

import argparse
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

from release_feed import make_ca, sign_cert

HOSTS = ["ntfy.example", "api.telegram.org", "hooks.example", "push.example"]


def make_certs(directory: Path) -> None:
    """A CA and a certificate for the receivers' hosts signed by it (kept
    across restarts of the receiver)."""
    if not (directory / "ca.crt").exists():
        make_ca(directory, "Test Alert Receiver CA")
        sign_cert(directory, "server", HOSTS)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet
        pass

    def setup(self):
        # The TLS handshake in the request's own thread.
        self.accepted = time.monotonic()
        self.request.settimeout(30)
        try:
            self.request.do_handshake()
        except (ssl.SSLError, OSError):
            self.request.close()
            raise
        super().setup()

    def handle_any(self):
        directory: Path = self.server.dir  # type: ignore[attr-defined]
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        host = (self.headers.get("Host") or "").split(":")[0]
        control = {}
        try:
            control = json.loads((directory / "control.json").read_text())
        except (OSError, json.JSONDecodeError):
            pass
        refused = host in control.get("refuse", [])
        entry = {"t": time.time(), "mono": time.monotonic(), "accepted": self.accepted,
                 "host": host,
                 "method": self.command, "path": self.path,
                 "headers": {k: v for k, v in self.headers.items()},
                 "body": body.decode(errors="replace"), "refused": refused}
        with self.server.lock, open(directory / "requests.jsonl", "a") as f:  # type: ignore
            f.write(json.dumps(entry) + "\n")
        status, reply = (503, b"unavailable\n") if refused else (200, b'{"ok":true}\n')
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(reply)

    do_GET = do_POST = do_PUT = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True, type=Path)
    ap.add_argument("--port", type=int, default=443)
    ap.add_argument("--bind", default="127.0.0.1")
    a = ap.parse_args()
    make_certs(a.dir)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.dir / "server.crt", a.dir / "server.key")
    server = Server((a.bind, a.port), Handler)
    server.dir = a.dir  # type: ignore[attr-defined]
    server.lock = threading.Lock()  # type: ignore[attr-defined]
    server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                    do_handshake_on_connect=False)
    print("ready", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
