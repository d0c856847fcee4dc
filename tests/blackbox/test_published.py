"""/api/published: the connector's ingress rules from its /config, else from
its configuration line, else none; whether each local service answers; one
read for many requests."""

import json
import re
import socket
import threading
import time

import pytest

TOKEN = "eyJhIjoiMTIzNDU2Nzg5MCIsInQiOiJhYmNkZWYiLCJzIjoic2VjcmV0In0="
OTHER_TOKEN = "eyJhIjoiOTk5OTk5OTk5OSIsInQiOiJ6enp6enoiLCJzIjoib3RoZXIifQ=="


class Listeners:
    """Loopback ports that listen, and ports that are bound but refuse."""

    def __init__(self):
        self.sockets = []

    def open(self) -> int:
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(64)
        self.sockets.append(s)
        return s.getsockname()[1]

    def closed(self) -> int:
        s = socket.socket()
        s.bind(("127.0.0.1", 0))  # held, never listening: a connect is refused
        self.sockets.append(s)
        return s.getsockname()[1]

    def hanging(self) -> int:
        """A port whose connects never complete: its one-slot queue is full,
        so the kernel drops further handshakes."""
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(0)
        self.sockets.append(s)
        port = s.getsockname()[1]
        for _ in range(2):
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex(("127.0.0.1", port))
            self.sockets.append(c)
        time.sleep(0.2)
        return port

    def unix(self, path) -> str:
        s = socket.socket(socket.AF_UNIX)
        s.bind(str(path))
        s.listen(4)
        self.sockets.append(s)
        return str(path)

    def close(self):
        for s in self.sockets:
            s.close()


@pytest.fixture
def ports():
    p = Listeners()
    yield p
    p.close()


def edge_config(rules) -> str:
    """The configuration as the edge sends it: (hostname, path, service) rules."""
    ingress = []
    for host, path, service in rules:
        rule = {}
        if host:
            rule["hostname"] = host
        if path:
            rule["path"] = path
        rule["service"] = service
        rule["originRequest"] = {}
        ingress.append(rule)
    return json.dumps({"ingress": ingress, "warp-routing": {"enabled": False}},
                      separators=(",", ":"), ensure_ascii=False)


def start(app, **settings):
    app.sim_config(**settings)
    app.write_token(TOKEN)
    svc = app.start()
    svc.wait_status(lambda s: s["connected"])
    return svc


def published(svc) -> dict:
    r = svc.get("/api/published")
    assert r.status == 200, r.body
    assert r.header("Content-Type") == "application/json"
    return r.json()


@pytest.mark.mainpath
def test_routes_from_the_connector(app, ports, tmp_path):
    up, down = ports.open(), ports.closed()
    sock = ports.unix(tmp_path / "app.sock")
    rules = [
        ("nas.example.com", "", f"http://127.0.0.1:{up}"),
        ("files.example.com", "^/share/.*$", f"https://localhost:{up}"),
        ("ssh.example.com", "", f"ssh://127.0.0.1:{down}"),
        ("<b>x</b>.example.com", "", f"unix:{sock}"),
        ("hello.example.com", "", "hello_world"),
        ("", "", "http_status:404"),
    ]
    svc = start(app, config=edge_config(rules), config_version=7)
    r = svc.get("/api/published")
    assert r.status == 200
    # Rule order, the catch-all included; markup from outside stays escaped.
    assert r.body == (
        b'{"version":7,"source":"connector","routes":['
        b'{"hostname":"nas.example.com","path":"","service":"http://127.0.0.1:%d",'
        b'"reachable":true},'
        b'{"hostname":"files.example.com","path":"^/share/.*$","service":"https://localhost:%d",'
        b'"reachable":true},'
        b'{"hostname":"ssh.example.com","path":"","service":"ssh://127.0.0.1:%d",'
        b'"reachable":false},'
        b'{"hostname":"\\u003cb\\u003ex\\u003c/b\\u003e.example.com","path":"","service":"unix:%s",'
        b'"reachable":true},'
        b'{"hostname":"hello.example.com","path":"","service":"hello_world","reachable":null},'
        b'{"hostname":"","path":"","service":"http_status:404","reachable":null}]}\n'
        % (up, up, down, sock.encode()))
    assert len(app.sim_events("config")) == 1

    for method in ("HEAD", "POST"):
        r = svc.request(method, "/api/published")
        assert (r.status, r.body) == (405, b"" if method == "HEAD" else b"Method not allowed\n")


def test_routes_from_the_log_when_config_is_not_served(app, ports):
    up = ports.open()
    rules = [("nas.example.com", "", f"http://127.0.0.1:{up}"), ("", "", "http_status:404")]
    # An older connector: no /config, but it logs the configuration it got.
    svc = start(app, config=edge_config(rules), config_version=12, config_status=404)
    svc.wait_log("Updated to new configuration")
    got = published(svc)
    assert got == {
        "version": 12, "source": "log",
        "routes": [
            {"hostname": "nas.example.com", "path": "", "service": f"http://127.0.0.1:{up}",
             "reachable": True},
            {"hostname": "", "path": "", "service": "http_status:404", "reachable": None}],
        "reason": "read /config: status 404: 404 page not found"}
    # The service's own log keeps the 500-byte cut of the line.
    line = next(x for x in svc.status()["logs"] if "Updated to new configuration" in x)
    assert len(line.encode()) <= 500


def test_no_source(app):
    svc = start(app, config=edge_config([("", "", "http_status:404")]), config_status=500,
                config_log=0)
    got = published(svc)
    assert got == {
        "version": None, "source": "none", "routes": [],
        "reason": "read /config: status 500: ERR: no configuration received yet; "
                  "no configuration line from this run of the connector"}


def test_the_line_of_an_earlier_run_does_not_count(app):
    rules = [("nas.example.com", "", "http://127.0.0.1:9"), ("", "", "http_status:404")]
    svc = start(app, config=edge_config(rules), config_status=404)
    svc.wait_log("Updated to new configuration")
    # The next run of the connector (a new token: maybe another tunnel) logs none.
    app.sim_config(config=edge_config(rules), config_status=404, config_log=0)
    assert svc.post_token(OTHER_TOKEN).status == 200
    app.wait_sim("start", count=2)
    svc.wait_status(lambda s: s["connected"])
    got = published(svc)
    assert (got["source"], got["routes"]) == ("none", [])
    assert got["reason"].endswith("; no configuration line from this run of the connector")


def test_a_cut_line_is_no_source(app):
    # A configuration line past the capture's 262,144-byte line limit is cut,
    # so its JSON never ends.
    big = [(f"h{i:05d}.example.com", "", "http://127.0.0.1:9") for i in range(6000)]
    config = edge_config(big + [("", "", "http_status:404")])
    assert len(config) > 262_144
    svc = start(app, config=config, config_status=404)
    svc.wait_log("Updated to new configuration")
    got = published(svc)
    assert got["source"] == "none"
    assert got["reason"].endswith("; configuration line: quoted text: cut short")


def test_reachable_within_the_limit_with_20_rules(app, ports):
    listening = [ports.open() for _ in range(8)]
    refusing = [ports.closed() for _ in range(8)]
    hanging = [ports.hanging() for _ in range(2)]
    rules = ([(f"up{i}.example.com", "", f"http://127.0.0.1:{p}") for i, p in enumerate(listening)]
             + [(f"down{i}.example.com", "", f"tcp://127.0.0.1:{p}")
                for i, p in enumerate(refusing)]
             + [(f"slow{i}.example.com", "", f"http://127.0.0.1:{p}")
                for i, p in enumerate(hanging)]
             + [("name.example.com", "", f"http://localhost:{listening[0]}"),
                ("", "", "http_status:404")])
    assert len(rules) == 20
    svc = start(app, config=edge_config(rules))
    began = time.monotonic()
    got = published(svc)
    took = time.monotonic() - began
    assert [r["reachable"] for r in got["routes"]] == (
        [True] * 8 + [False] * 8 + [False] * 2 + [True, None])
    # One second for all the connects together, not one each.
    assert took < 10, took


def test_fifty_requests_make_one_config_read(app):
    rules = [("nas.example.com", "", "http://127.0.0.1:9"), ("", "", "http_status:404")]
    svc = start(app, config=edge_config(rules))
    # From two addresses: one address may hold only 32 connections.
    conns = [svc.connection(timeout=30, source=f"127.0.0.{1 + i % 2}") for i in range(50)]
    for c in conns:
        c.connect()  # the handshakes first, so that the requests arrive together
    gate = threading.Barrier(len(conns))
    replies = [None] * len(conns)

    def ask(i):
        gate.wait()
        conns[i].request("GET", "/api/published")
        r = conns[i].getresponse()
        replies[i] = (r.status, r.read())

    threads = [threading.Thread(target=ask, args=(i,)) for i in range(len(conns))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for c in conns:
        c.close()
    assert all(r == replies[0] for r in replies), replies
    assert replies[0][0] == 200
    assert json.loads(replies[0][1])["source"] == "connector"
    assert len(app.sim_events("config")) == 1


def test_rules_past_256_are_counted_not_kept(app):
    rules = [(f"h{i:04d}.example.com", "", "http_status:404") for i in range(5000)]
    svc = start(app, config=edge_config(rules), config_log=0)
    got = published(svc)
    assert (len(got["routes"]), got["truncated"], got["source"]) == (256, 4744, "connector")
    assert got["routes"][-1]["hostname"] == "h0255.example.com"

    # Thirty requests at once take one reply's bytes, not thirty.
    def rss() -> int:
        status = open(f"/proc/{svc.proc.pid}/status").read()
        return int(re.search(r"VmRSS:\s+(\d+) kB", status).group(1)) * 1024
    before = rss()
    replies = []
    threads = [threading.Thread(target=lambda: replies.append(svc.get("/api/published")))
               for _ in range(30)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len({r.body for r in replies}) == 1 and len(replies[0].body) < 64 * 1024
    assert rss() - before < 16 << 20


# Only the connector's own line counts: one on standard output (where it
# writes no log), or the words quoted inside another message, name no
# configuration, nor a name for this page.
QUOTED = json.dumps(json.dumps(
    {"ingress": [{"hostname": "evil.example", "service": "https://localhost:38083"}]}))


@pytest.mark.parametrize("action", [
    ("out", "2026-12-16T18:00:02Z INF Updated to new configuration config=" + QUOTED
     + " version=3"),
    ("line", "2026-12-16T18:00:02Z ERR Unable to reach the origin service error="
     + json.dumps("Updated to new configuration config=" + QUOTED + " version=3")),
])
def test_only_the_connector_s_configuration_line_counts(app, action):
    app.sim_config(action, config_status=404)
    app.write_token(TOKEN)
    svc = app.start()
    svc.wait_status(lambda s: any("Updated to new configuration" in x for x in s["logs"]))
    got = published(svc)
    assert (got["source"], got["routes"]) == ("none", [])
    assert svc.get("/", headers={"Host": "evil.example"}).status == 421
