#!/usr/bin/python3
"""A local stand-in for GitHub's release feed and asset downloads.

Serves HTTPS on 127.0.0.1:443 (inside a test's network namespace) under
GitHub's host names, which the sandbox's hosts file points here:

  api.github.com        GET /repos/cloudflare/cloudflared/releases/latest
  github.com            GET /cloudflare/cloudflared/releases/download/<tag>/<asset>
                        -> 302 to the asset host (the way GitHub answers)
  release-assets.githubusercontent.com, objects.githubusercontent.com
                        the asset bytes, after any further redirect hops

The "new connector" it serves is the simulated connector with its version
text rewritten, so an installed update really runs and reports the new
version. Its certificates come from a CA of its own (ca.crt in the feed's
directory), which the sandbox binds over the system's CA bundle.

Behaviour is switched by feed.json in the feed's directory, read afresh for
every request (see DEFAULTS). Each request is appended to requests.jsonl.

Usage: release_feed.py --dir DIR --sim PATH [--port 443] [--bind 127.0.0.1]
Prints "ready" on standard output once it listens.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

API_HOST = "api.github.com"
WEB_HOST = "github.com"
ASSET_HOST = "release-assets.githubusercontent.com"
OLD_ASSET_HOST = "objects.githubusercontent.com"
HOSTS = [API_HOST, WEB_HOST, ASSET_HOST, OLD_ASSET_HOST]
LATEST_PATH = "/repos/cloudflare/cloudflared/releases/latest"
DOWNLOAD_PREFIX = "/cloudflare/cloudflared/releases/download/"
# The asset of the machine under test (TUI_ARCH, as the black-box harness has
# it), and the other machine's, listed before it as a decoy.
ASSET_NAME = "cloudflared-linux-" + os.environ.get("TUI_ARCH", "amd64")
OTHER_ASSET = ("cloudflared-linux-amd64" if ASSET_NAME == "cloudflared-linux-arm64"
               else "cloudflared-linux-arm64")

SIM_VERSION_TEXT = b"cloudflared version 2026.8.2 (built 2026-08-20-1200-UTC)"

DEFAULTS = {
    # The release reply.
    "version": "2026.9.0",        # the latest release, and what its binary reports
    "tag": None,                  # tag_name; default "<version>"
    "release_status": 200,
    "release": "ok",              # ok | broken-json | no-version | no-asset | untrusted-url |
                                  # wrong-type | deep | huge | hang | slow | reset | close
    "release_body": None,         # exact reply body, instead of the above
    "release_redirects": 0,       # hops on github.com before the reply
    "release_redirect_host": WEB_HOST,
    "release_redirect_scheme": "https",  # the scheme of the feed's first redirect
    "release_redirect_loop": False,  # the release address redirects to itself, forever
    # The asset download.
    "asset": "ok",                # ok | wrong-digest | wrong-size | short | long | tiny |
                                  # big-endian | 32-bit | hang | slow | reset | close
    "asset_status": 200,
    "digest": "sha256",           # sha256 | upper | bare | none | md5
    "notes_digest": None,         # None | right | wrong: the asset's line under the
                                  # release notes' "SHA256 Checksums" heading
    "redirects": 1,               # redirects in all from github.com to the bytes
    "redirect_host": ASSET_HOST,  # where the first redirect leads
    "redirect_scheme": "https",   # the scheme of the download's first redirect
    "redirect_loop": False,       # the asset's first hop redirects to itself, forever
    "pad_to": 0,                  # pad the served binary to this many bytes (benchmarks)
    "slow_seconds": 10,           # how long "slow" takes over a body
    "cert": "good",               # good | wrong-host | untrusted
}


EC_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def _run(*args: str) -> None:
    subprocess.run(args, check=True, capture_output=True)


def make_ca(directory: Path, cn: str) -> None:
    """ca.crt and ca.key in directory: a CA of the test's own."""
    directory.mkdir(parents=True, exist_ok=True)
    _run("openssl", "req", "-x509", *EC_KEY, "-days", "30", "-subj", f"/CN={cn}",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
         "-keyout", str(directory / "ca.key"), "-out", str(directory / "ca.crt"))


def sign_cert(directory: Path, name: str, hosts: list[str]) -> None:
    """<name>.crt and <name>.key: a server certificate for hosts, signed by
    the directory's CA."""
    san = ",".join(f"DNS:{h}" for h in hosts)
    _run("openssl", "req", *EC_KEY, "-subj", f"/CN={hosts[0]}",
         "-keyout", str(directory / f"{name}.key"), "-out", str(directory / f"{name}.csr"))
    ext = directory / f"{name}.ext"
    ext.write_text(f"subjectAltName={san}\nbasicConstraints=CA:FALSE\n"
                   "extendedKeyUsage=serverAuth\n")
    _run("openssl", "x509", "-req", "-in", str(directory / f"{name}.csr"),
         "-CA", str(directory / "ca.crt"), "-CAkey", str(directory / "ca.key"),
         "-CAcreateserial", "-days", "30", "-extfile", str(ext),
         "-out", str(directory / f"{name}.crt"))


def make_certs(directory: Path) -> None:
    """A CA, a certificate for GitHub's hosts signed by it, one for another
    host signed by it, and a self-signed one for the right hosts."""
    if (directory / "ca.crt").exists():
        return
    make_ca(directory, "Test Release Feed CA")
    for name, hosts in (("good", HOSTS), ("wrong-host", ["other.example"])):
        sign_cert(directory, name, hosts)
    san = ",".join(f"DNS:{h}" for h in HOSTS)
    _run("openssl", "req", "-x509", *EC_KEY, "-days", "30", "-subj", f"/CN={API_HOST}",
         "-addext", f"subjectAltName={san}",
         "-keyout", str(directory / "untrusted.key"), "-out", str(directory / "untrusted.crt"))


def connector_binary(sim: Path, version: str, pad_to: int = 0) -> bytes:
    """The simulated connector reporting `version`."""
    data = sim.read_bytes()
    text = f"cloudflared version {version} (built 2026-09-02-0915-UTC)".encode()
    assert len(text) <= len(SIM_VERSION_TEXT) + 30, "version text too long for the slot"
    at = data.find(SIM_VERSION_TEXT + b"\0")
    if at < 0:
        raise RuntimeError(f"no version slot in {sim}")
    slot = len(SIM_VERSION_TEXT) + 30  # the slot is 96 bytes; stay well inside it
    data = data[:at] + text.ljust(slot, b"\0") + data[at + slot:]
    if pad_to > len(data):
        data += b"\0" * (pad_to - len(data))
    return data


class Feed:
    def __init__(self, directory: Path, sim: Path):
        self.dir = directory
        self.sim = sim
        self.lock = threading.Lock()
        self._cache: dict = {}
        self._digests: dict = {}

    def config(self) -> dict:
        cfg = dict(DEFAULTS)
        path = self.dir / "feed.json"
        if path.exists():
            try:
                cfg.update(json.loads(path.read_text() or "{}"))
            except json.JSONDecodeError:
                pass
        return cfg

    def record(self, entry: dict) -> None:
        with self.lock, open(self.dir / "requests.jsonl", "a") as f:
            f.write(json.dumps(entry) + "\n")

    def binary(self, cfg: dict) -> bytes:
        key = (cfg["version"], cfg["pad_to"])
        with self.lock:
            if key not in self._cache:
                self._cache = {key: connector_binary(self.sim, cfg["version"], cfg["pad_to"])}
            return self._cache[key]

    def sha256(self, data: bytes) -> str:
        # Benchmarks serve 150 MiB: hash each body once, not per request.
        key = (id(data), len(data))
        with self.lock:
            if key not in self._digests:
                self._digests = {key: (hashlib.sha256(data).hexdigest(), data)}
            return self._digests[key][0]

    def asset_bytes(self, cfg: dict) -> bytes:
        data = self.binary(cfg)
        mode = cfg["asset"]
        if mode == "tiny":
            return data[:12]
        if mode == "big-endian":
            return data[:5] + b"\x02" + data[6:]
        if mode == "32-bit":
            return data[:4] + b"\x01" + data[5:18] + b"\x03\x00" + data[20:]
        if mode == "short":
            return data[: len(data) // 2]
        if mode == "long":
            return data + b"\0" * 4096
        return data

    def release_json(self, cfg: dict) -> bytes:
        if cfg["release_body"] is not None:
            body = cfg["release_body"]
            return body.encode() if isinstance(body, str) else bytes(body)
        version = cfg["version"]
        tag = cfg["tag"] or version
        mode = cfg["release"]
        data = self.binary(cfg)
        # The digest and size describe what a correct download is: the
        # asset switches that break the download leave them alone.
        true_bytes = data if cfg["asset"] not in ("tiny", "big-endian", "32-bit") \
            else self.asset_bytes(cfg)
        digest = self.sha256(true_bytes)
        size = len(true_bytes)
        if cfg["asset"] == "wrong-digest":
            digest = hashlib.sha256(b"something else").hexdigest()
        if cfg["asset"] == "wrong-size":
            size += 1
        digest_text = {"sha256": f"sha256:{digest}", "upper": f"SHA256:{digest.upper()}",
                       "bare": digest, "none": None,
                       "md5": f"md5:{hashlib.md5(true_bytes).hexdigest()}"}[cfg["digest"]]
        base = f"https://{WEB_HOST}{DOWNLOAD_PREFIX}{tag}/"

        def asset(name: str, size: int, digest: str | None) -> dict:
            a = {"url": f"https://{API_HOST}/repos/cloudflare/cloudflared/releases/assets/1",
                 "id": 1, "name": name, "label": "", "content_type": "application/octet-stream",
                 "state": "uploaded", "size": size, "download_count": 12345,
                 "created_at": "2026-09-02T09:30:00Z", "updated_at": "2026-09-02T09:30:01Z",
                 "browser_download_url": base + name}
            if digest is not None:
                a["digest"] = digest
            return a

        assets = [
            asset("cloudflared-amd64.pkg", 20_000_000, "sha256:" + "ab" * 32),
            asset("cloudflared-linux-amd64.deb", 19_000_000, "sha256:" + "cd" * 32),
            asset(OTHER_ASSET, 35_000_000, "sha256:" + "ef" * 32),
            asset(ASSET_NAME, size, digest_text),
            asset("cloudflared-linux-386", 33_000_000, "sha256:" + "01" * 32),
            asset("cloudflared-windows-amd64.exe", 36_000_000, "sha256:" + "23" * 32),
        ]
        if mode == "no-asset":
            assets = [a for a in assets if a["name"] != ASSET_NAME]
        if mode == "untrusted-url":
            for a in assets:
                if a["name"] == ASSET_NAME:
                    a["browser_download_url"] = (
                        f"https://{ASSET_HOST}/cloudflare/cloudflared/{tag}/{ASSET_NAME}")
        release = {
            "url": f"https://{API_HOST}/repos/cloudflare/cloudflared/releases/1",
            "html_url": f"https://{WEB_HOST}/cloudflare/cloudflared/releases/tag/{tag}",
            "id": 1, "tag_name": "latest" if mode == "no-version" else tag,
            "target_commitish": "master", "name": tag, "draft": False, "prerelease": False,
            "created_at": "2026-09-02T09:15:00Z", "published_at": "2026-09-02T09:30:00Z",
            "author": {"login": "github-actions[bot]", "id": 41898282, "type": "Bot"},
            "assets": assets, "body": "## What's changed\n- Fixes & improvements <3\n",
        }
        if cfg["notes_digest"] is not None:
            # The connector's own layout (its github_message.py).
            listed = self.sha256(true_bytes) if cfg["notes_digest"] == "right" \
                else hashlib.sha256(b"another build").hexdigest()
            release["body"] += (" \n### SHA256 Checksums:\n```\n"
                                f"{ASSET_NAME}.deb: {'cd' * 32}\n{ASSET_NAME}: {listed}\n```")
        if mode == "wrong-type":
            release["assets"][3]["size"] = "big"
        body = json.dumps(release, indent=2).encode()
        if mode == "broken-json":
            body = body[: len(body) // 2]
        elif mode == "deep":
            body = b"[" * 100000 + b"]" * 100000
        elif mode == "huge":
            # One value longer than 2 MiB: a long string inside the release.
            release["body"] = "x" * (3 * 1024 * 1024)
            body = json.dumps(release).encode()
        return body


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "GitHub.com"
    sys_version = ""

    @property
    def feed(self) -> Feed:
        return self.server.feed  # type: ignore[attr-defined]

    def log_message(self, fmt, *args):  # quiet
        pass

    def host(self) -> str:
        return (self.headers.get("Host") or "").split(":")[0].lower()

    def do_GET(self):
        cfg = self.feed.config()
        host = self.host()
        self.feed.record({"host": host, "path": self.path, "t": time.time(),
                          "headers": [[k, v] for k, v in self.headers.items()]})
        try:
            if host == API_HOST and self.path == LATEST_PATH:
                return self.latest(cfg)
            if host == WEB_HOST and self.path == "/api-hop/loop":
                return self.redirect(f"https://{WEB_HOST}/api-hop/loop")
            if host == WEB_HOST and self.path.startswith("/api-hop/"):
                return self.latest_hop(cfg, int(self.path.split("/")[2]))
            if host == WEB_HOST and self.path.startswith(DOWNLOAD_PREFIX):
                return self.download(cfg)
            if host in (ASSET_HOST, OLD_ASSET_HOST) and self.path == "/hop/loop":
                return self.redirect(f"https://{host}/hop/loop")
            if host in (ASSET_HOST, OLD_ASSET_HOST) and self.path.startswith("/hop/"):
                return self.hop(cfg, int(self.path.split("/")[2]))
            if host in (ASSET_HOST, OLD_ASSET_HOST) and self.path.startswith("/asset/"):
                return self.asset(cfg)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            return
        self.send_body(404, b'{"message":"Not Found"}', "application/json")

    def send_body(self, status: int, body: bytes, ctype: str = "application/json; charset=utf-8"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, location: str, status: int = 302):
        self.send_response(status)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def latest(self, cfg: dict):
        if cfg["release_redirect_loop"]:
            return self.redirect(f"https://{WEB_HOST}/api-hop/loop")
        hops = int(cfg["release_redirects"])
        if hops > 0:
            return self.redirect(f"{cfg['release_redirect_scheme']}://"
                                 f"{cfg['release_redirect_host']}/api-hop/{hops}")
        self.reply_latest(cfg)

    def latest_hop(self, cfg: dict, left: int):
        if left > 1:
            return self.redirect(f"https://{WEB_HOST}/api-hop/{left - 1}")
        self.reply_latest(cfg)

    def reply_latest(self, cfg: dict):
        status = int(cfg["release_status"])
        body = self.feed.release_json(cfg) if status == 200 else b'{"message":"rate limited"}'
        self.stream(status, body, cfg["release"])

    def download(self, cfg: dict):
        total = int(cfg["redirects"])
        target = cfg["redirect_host"]
        if cfg["redirect_loop"]:
            return self.redirect(f"https://{target}/hop/loop")
        if total <= 0:
            return self.asset(cfg)
        scheme = cfg["redirect_scheme"]
        if total == 1:
            return self.redirect(f"{scheme}://{target}/asset/{ASSET_NAME}")
        return self.redirect(f"{scheme}://{target}/hop/{total - 1}")

    def hop(self, cfg: dict, left: int):
        host = self.host()
        if left > 1:
            return self.redirect(f"https://{host}/hop/{left - 1}")
        self.redirect(f"https://{host}/asset/{ASSET_NAME}")

    def asset(self, cfg: dict):
        status = int(cfg["asset_status"])
        if status != 200:
            return self.send_body(status, b"Not Found", "text/plain")
        self.stream(200, self.feed.asset_bytes(cfg), cfg["asset"], "application/octet-stream")

    def stream(self, status: int, body: bytes, mode: str, ctype: str = "application/json; charset=utf-8"):
        """Sends the body as the mode says: whole, slowly, stopping half way
        (hang), or cutting the connection half way (reset)."""
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if mode == "hang":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            time.sleep(3600)
            return
        if mode == "reset":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            time.sleep(0.5)  # mid-body: let the head and the first half arrive
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
            self.connection.close()
            return
        if mode == "close":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.connection.close()
            return
        if mode == "slow":
            pieces = 20
            step = max(1, -(-len(body) // pieces))
            for i in range(0, len(body), step):
                self.wfile.write(body[i:i + step])
                self.wfile.flush()
                time.sleep(float(self.feed.config()["slow_seconds"]) / pieces)
            return
        view = memoryview(body)
        for i in range(0, len(body), 1 << 20):
            self.wfile.write(view[i:i + (1 << 20)])


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


def serve(directory: Path, sim: Path, port: int = 443, bind: str = "127.0.0.1") -> Server:
    make_certs(directory)
    feed = Feed(directory, sim)
    contexts = {}
    for name in ("good", "wrong-host", "untrusted"):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(directory / f"{name}.crt", directory / f"{name}.key")
        contexts[name] = ctx

    def choose(sock, server_name, ctx):
        sock.context = contexts.get(feed.config()["cert"], contexts["good"])

    contexts["good"].sni_callback = choose
    server = Server((bind, port), Handler)
    server.feed = feed  # type: ignore[attr-defined]
    server.socket = contexts["good"].wrap_socket(server.socket, server_side=True,
                                                 do_handshake_on_connect=False)
    return server


class _Handshaking(Handler):
    """Finishes the TLS handshake in the request's own thread, so that a
    slow or broken client never holds up the listener."""

    def setup(self):
        self.request.settimeout(30)
        try:
            self.request.do_handshake()
        except (ssl.SSLError, OSError):
            self.request.close()
            raise
        super().setup()


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True, type=Path)
    ap.add_argument("--sim", required=True, type=Path)
    ap.add_argument("--port", type=int, default=443)
    ap.add_argument("--bind", default="127.0.0.1")
    a = ap.parse_args()
    a.dir.mkdir(parents=True, exist_ok=True)
    server = serve(a.dir, a.sim, a.port, a.bind)
    server.RequestHandlerClass = _Handshaking
    print("ready", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
