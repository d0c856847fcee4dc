"""The release check and the download on awkward networks, against the local
release feed: an IPv6 address that swallows every packet beside a working
IPv4 one, and an HTTPS proxy (HTTPS_PROXY, NO_PROXY) asked for CONNECT
tunnels, a small one of the test's own."""

import fcntl
import os
import select
import socket
import struct
import subprocess
import threading

import pytest

CONTACT = "Could not contact the official Cloudflare release service: "
LATEST_URL = "https://api.github.com/repos/cloudflare/cloudflared/releases/latest"
FEED_HOSTS = ("api.github.com", "github.com", "release-assets.githubusercontent.com",
              "objects.githubusercontent.com")
BLACKHOLE = "2001:db8::1"


def status(svc):
    r = svc.get("/api/update-status?force=1", timeout=30)
    assert r.status == 200, (r.status, r.body)
    return r.json()


@pytest.fixture(scope="module")
def blackhole():
    """A TUN device that nothing reads, with a route to BLACKHOLE through it:
    a connection there is never answered nor refused, as on a network that
    drops IPv6."""
    tun = os.open("/dev/net/tun", os.O_RDWR)
    iff_tun, iff_no_pi, tunsetiff = 0x0001, 0x1000, 0x400454CA
    fcntl.ioctl(tun, tunsetiff, struct.pack("16sH", b"tuiblack", iff_tun | iff_no_pi))
    for cmd in ("ip link set tuiblack up", "ip -6 addr add 2001:db8::2/128 dev tuiblack nodad",
                f"ip -6 route add {BLACKHOLE}/128 dev tuiblack"):
        subprocess.run(cmd.split(), check=True)
    yield BLACKHOLE
    os.close(tun)


def test_a_blackholed_ipv6_address_beside_a_working_ipv4_one(app, blackhole):
    app.start_feed()
    # Each name has the dead IPv6 address and the feed's IPv4 one; IPv6 is
    # tried first.
    (app.feed.dir / "hosts").write_text(
        "127.0.0.1 localhost\n" +
        "".join(f"{blackhole} {h}\n127.0.0.1 {h}\n" for h in FEED_HOSTS))
    svc = app.start()
    info = status(svc)
    assert "error" not in info and info["latestVersion"] == "2026.9.0", info
    r = svc.request("POST", "/api/update-cloudflared", timeout=60)
    assert r.status == 200, r.body
    assert app.connector_bytes() == app.feed.binary("2026.9.0")


class ConnectProxy:
    """An HTTP proxy that answers CONNECT only: it records each target and
    relays bytes, or answers every request with `refuse` (a status line)."""

    def __init__(self, refuse: str | None = None):
        self.refuse = refuse
        self.targets: list[str] = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.tunnel, args=(conn,), daemon=True).start()

    def tunnel(self, conn):
        with conn:
            head = b""
            while b"\r\n\r\n" not in head:
                piece = conn.recv(4096)
                if not piece:
                    return
                head += piece
            method, target, _ = head.split(b"\r\n")[0].decode().split(" ", 2)
            self.targets.append(f"{method} {target}")
            if self.refuse or method != "CONNECT":
                conn.sendall(f"HTTP/1.1 {self.refuse or '405 Method Not Allowed'}\r\n"
                             "Content-Length: 0\r\n\r\n".encode())
                return
            host, port = target.rsplit(":", 1)
            with socket.create_connection((host, int(port)), timeout=10) as upstream:
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                self.relay(conn, upstream)

    @staticmethod
    def relay(a, b):
        while True:
            ready, _, _ = select.select([a, b], [], [], 30)
            if not ready:
                return
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)

    def close(self):
        # A plain close leaves the socket listening while the thread above
        # still waits in accept(); shutting it down wakes that thread first.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()


def dead_port() -> int:
    """A local port that nothing listens on."""
    with socket.create_server(("127.0.0.1", 0)) as s:
        return s.getsockname()[1]


@pytest.fixture
def proxy():
    p = ConnectProxy()
    yield p
    p.close()


def test_through_a_connect_proxy(app, proxy):
    app.start_feed()
    svc = app.start(env={"HTTPS_PROXY": f"http://127.0.0.1:{proxy.port}"})
    r = svc.request("POST", "/api/update-cloudflared", timeout=60)
    assert r.status == 200, r.body
    assert app.connector_bytes() == app.feed.binary("2026.9.0")
    assert proxy.targets == ["CONNECT api.github.com:443", "CONNECT github.com:443",
                             "CONNECT release-assets.githubusercontent.com:443"]


def test_no_proxy_and_the_lower_case_names(app):
    app.start_feed()
    svc = app.start(env={"https_proxy": f"127.0.0.1:{dead_port()}", "no_proxy": "x.example,github.com"})
    assert status(svc)["latestVersion"] == "2026.9.0"


@pytest.mark.parametrize("refuse, cause", [
    (None, "proxyconnect tcp: dial tcp 127.0.0.1:{port}: Connection refused"),
    ("407 Proxy Authentication Required", "proxyconnect tcp: 407 Proxy Authentication Required"),
])
def test_the_proxys_own_failure(app, refuse, cause):
    app.start_feed()
    p = ConnectProxy(refuse) if refuse else None
    port = p.port if p else dead_port()
    svc = app.start(env={"HTTPS_PROXY": f"http://127.0.0.1:{port}"})
    info = status(svc)
    assert info.get("error") == f'{CONTACT}Get "{LATEST_URL}": ' + cause.format(port=port), info
    if p:
        p.close()
