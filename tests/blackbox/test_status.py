"""/api/status: the reply's exact bytes, how connections are counted (the
connector's readiness, or the metrics gauge from a listener without one), and
how its version text is read."""

import os
import re
import shutil
import signal
import subprocess
import time

import pytest

import harness

TOKEN = "eyJhIjoiMTIzNDU2Nzg5MCIsInQiOiJhYmNkZWYiLCJzIjoic2VjcmV0In0="
VERSION = "cloudflared version 2026.8.2 (built 2026-08-20-1200-UTC)"
HA = "cloudflared_tunnel_ha_connections"
METRICS_HEAD = (f"# HELP {HA} Number of active ha connections\n"
                f"# TYPE {HA} gauge\n")

TYPICAL_LINES = [
    "2025-09-01T10:00:01Z INF Starting tunnel tunnelID=5f0a3c2e-8d41-4b6f-9e27-1c9b8a7d6e53",
    "2025-09-01T10:00:01Z INF Registered tunnel connection connIndex=1 "
    "connection=4b8e2a7d-91c3-4f06-b5d2-7e3a9c1f0b84 event=0 ip=198.41.192.107 location=arn02 "
    "protocol=quic",
    "2025-09-01T10:00:01Z INF Registered tunnel connection connIndex=0 "
    "connection=9d2f6c1e-3b7a-4c55-9a0e-2f1d8c7b6a50 event=0 ip=198.41.200.193 location=osl01 "
    "protocol=quic",
    '2025-09-01T10:00:02Z INF Updated to new configuration '
    'config="{\\"ingress\\":[{\\"hostname\\":\\"nas.example.com\\"}]}" version=3',
    '2025-09-01T10:00:09Z ERR  error="Unable to reach the origin service: dial tcp '
    '127.0.0.1:5001: connect: connection refused" dest=https://nas.example.com/?a=1&b=<2>',
]

TYPICAL_REPLY = (
    b'{"configured":true,"processRunning":true,"connected":true,"connections":2,'
    b'"architecture":"' + harness.ARCH.encode() + b'",'
    b'"cloudflaredVersion":"cloudflared version 2026.8.2 (built 2026-08-20-1200-UTC)",'
    b'"uptimeSeconds":UPTIME,'
    b'"lastMessage":"2025-09-01T10:00:09Z ERR  error=\\"Unable to reach the origin service: dial '
    b'tcp 127.0.0.1:5001: connect: connection refused\\" '
    b'dest=https://nas.example.com/?a=1\\u0026b=\\u003c2\\u003e",'
    b'"logs":["2025-09-01T10:00:01Z INF Starting tunnel '
    b'tunnelID=5f0a3c2e-8d41-4b6f-9e27-1c9b8a7d6e53",'
    b'"2025-09-01T10:00:01Z INF Registered tunnel connection connIndex=1 '
    b'connection=4b8e2a7d-91c3-4f06-b5d2-7e3a9c1f0b84 event=0 ip=198.41.192.107 location=arn02 '
    b'protocol=quic",'
    b'"2025-09-01T10:00:01Z INF Registered tunnel connection connIndex=0 '
    b'connection=9d2f6c1e-3b7a-4c55-9a0e-2f1d8c7b6a50 event=0 ip=198.41.200.193 location=osl01 '
    b'protocol=quic",'
    b'"2025-09-01T10:00:02Z INF Updated to new configuration '
    b'config=\\"{\\\\\\"ingress\\\\\\":[{\\\\\\"hostname\\\\\\":\\\\\\"nas.example.com\\\\\\"}]}\\" '
    b'version=3",'
    b'"2025-09-01T10:00:09Z ERR  error=\\"Unable to reach the origin service: dial tcp '
    b'127.0.0.1:5001: connect: connection refused\\" '
    b'dest=https://nas.example.com/?a=1\\u0026b=\\u003c2\\u003e"],'
    b'"edgeConnections":['
    b'{"index":0,"id":"9d2f6c1e-3b7a-4c55-9a0e-2f1d8c7b6a50","ip":"198.41.200.193",'
    b'"location":"osl01","protocol":"quic"},'
    b'{"index":1,"id":"4b8e2a7d-91c3-4f06-b5d2-7e3a9c1f0b84","ip":"198.41.192.107",'
    b'"location":"arn02","protocol":"quic"}],'
    # The last line is one the service recognises: a hint, after the edges.
    b'"hints":[{"id":"origin-unreachable","severity":"warning","since":"SINCE","count":1,'
    b'"detail":""}]}\n')


@pytest.mark.mainpath
def test_typical_reply_byte_for_byte(app):
    app.sim_config(*[("line", x) for x in TYPICAL_LINES], quiet=1,
                   metrics_body=METRICS_HEAD + f"{HA} 2\n")
    app.write_token(TOKEN)
    svc = app.start()
    start = app.wait_sim("start")[0]
    svc.wait_status(lambda s: s["connections"] == 2 and len(s.get("logs", [])) == 5)
    time.sleep(1.2)
    before = time.monotonic() - start.t
    r = svc.get("/api/status")
    after = time.monotonic() - start.t
    assert r.status == 200
    assert r.header("Content-Type") == "application/json"
    m = re.search(rb'"uptimeSeconds":(\d+),', r.body)
    assert m, r.body
    # The service counts from its spawn, the connector from its own start,
    # which an emulator's start-up delays.
    assert int(before) - 1 <= int(m.group(1)) <= harness.soon(after + 1)
    assert int(m.group(1)) >= 1
    body = r.body[:m.start(1)] + b"UPTIME" + r.body[m.end(1):]
    body = re.sub(rb'"since":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"', b'"since":"SINCE"', body)
    assert body == TYPICAL_REPLY


def test_reply_with_no_token_and_no_connector(app):
    svc = app.start()
    r = svc.get("/api/status")
    assert r.status == 200
    assert r.body == (b'{"configured":false,"processRunning":false,"connected":false,'
                      b'"connections":0,"architecture":"amd64",'
                      b'"cloudflaredVersion":"' + VERSION.encode() + b'","uptimeSeconds":0}\n')
    # The query string plays no part.
    assert svc.get("/api/status?x=1").body == r.body


@pytest.mark.parametrize("method", ["HEAD", "POST", "PUT", "DELETE"])
def test_methods_other_than_get_are_refused(app, method):
    svc = app.start()
    r = svc.request(method, "/api/status", body=b"{}" if method in ("POST", "PUT") else None)
    assert r.status == 405
    assert r.header("Content-Type") == "text/plain; charset=utf-8"
    assert r.body == (b"" if method == "HEAD" else b"Method not allowed\n")


FILLER = ("# filler " + "x" * 100 + "\n") * 20_000  # well over 2 MiB


@pytest.mark.parametrize("body,settings,want", [
    pytest.param(METRICS_HEAD + f"{HA} 4\n", {}, 4, id="typical"),
    pytest.param(f"{HA} 2\n{HA} 2\n", {}, 4, id="two-lines"),
    pytest.param(f"{HA} 3.7\n", {}, 3, id="fraction"),
    pytest.param(f"{HA} -2.9\n{HA} 4\n", {}, 2, id="negative-toward-zero"),
    pytest.param(f"{HA} 1e1\n", {}, 10, id="exponent"),
    pytest.param(f"{HA} +3\n", {}, 3, id="plus-sign"),
    pytest.param(f"{HA}\n", {}, 0, id="name-only"),
    pytest.param(f"{HA} many\n", {}, 0, id="not-a-number"),
    pytest.param(f"# {HA} 5\n#{HA} 5\n", {}, 0, id="comments"),
    pytest.param(f" {HA} 5\n", {}, 0, id="leading-blank"),
    pytest.param(f"{HA}_total 2\n", {}, 2, id="longer-name"),
    pytest.param(f'{HA}{{edge="osl01"}} 1\n{HA}{{edge="arn02"}} 1\n', {}, 2, id="labels"),
    pytest.param(f"{HA}\t2\r\n{HA} 1\r\n", {}, 3, id="tab-and-crlf"),
    pytest.param(f"{HA} 2 1700000000\n", {}, 1700000000, id="last-word-counts"),
    pytest.param(f"other_metric 7\n{HA} 1", {}, 1, id="no-final-line-feed"),
    pytest.param("", {}, 0, id="empty"),
    pytest.param(f"{HA} 2\n", {"metrics_status": 404}, 2, id="status-404"),
    pytest.param(f"{HA} 1\n# {'x' * 70_000}\n{HA} 5\n", {}, 1, id="line-over-64KiB"),
    pytest.param(f"{HA} 1\n" + FILLER + f"{HA} 5\n", {}, 1, id="body-over-2MiB"),
    pytest.param(f"{HA} 4\n", {"metrics_delay_ms": 1500}, 0, id="slower-than-750ms"),
])
def test_metrics_are_summed_where_the_listener_has_no_readiness(app, body, settings, want):
    app.sim_config(quiet=1, ready=0, metrics_body=body, **settings)
    app.write_token(TOKEN)
    svc = app.start()
    app.wait_sim("metrics")
    st = svc.status()
    assert st["connections"] == want
    assert st["processRunning"] is True
    assert st["connected"] is (want > 0)


@pytest.mark.parametrize("settings,want", [
    pytest.param({"quiet": 1}, 0, id="retrying: attempt gauge 1, readiness 0"),
    pytest.param({"connections": 2}, 2, id="two registered"),
    pytest.param({"connections": 4, "edge_addresses": 2}, 2, id="two edge addresses"),
])
def test_connections_are_the_readiness_count(app, settings, want):
    app.sim_config(**settings)
    app.write_token(TOKEN)
    svc = app.start()
    app.wait_sim("metrics")
    st = svc.wait_status(lambda s: s["connections"] == want)
    time.sleep(0.3)
    st = svc.status()
    assert (st["connections"], st["connected"]) == (want, want > 0)


def test_running_without_metrics_listener_is_not_connected(app):
    app.sim_config(metrics=0)
    app.write_token(TOKEN)
    svc = app.start()
    st = svc.wait_status(lambda s: len(s.get("edgeConnections", [])) == 4)
    assert (st["processRunning"], st["connections"], st["connected"]) == (True, 0, False)


@pytest.mark.parametrize("settings,want", [
    ({}, VERSION),
    ({"version_text": "  \n\tcloudflared version 2025.1.0 \n\n"}, "cloudflared version 2025.1.0"),
    ({"version_text": "v" * 150}, "v" * 100),
    ({"version_text": " " * 10 + "w" * 120 + "\n"}, "w" * 100),
    ({"version_text": "a" * 99 + "é"}, "a" * 99 + "\ufffd"),
    ({"version_text": " \n\t \n"}, ""),
    ({"version_text": "", "version_err": "cloudflared version 2026.9.0 (stderr)\n"},
     "cloudflared version 2026.9.0 (stderr)"),
    ({"version_text": "<b>&</b>"}, "<b>&</b>"),
    ({"version_exit": 1}, "ukjent"),
    ({"version_delay_ms": 6000}, "ukjent"),
])
def test_version_text(app, settings, want):
    app.sim_config(**settings)
    svc = app.start()
    t0 = time.monotonic()
    assert svc.status()["cloudflaredVersion"] == want
    # The deadline is 2 s: a hanging version command never holds a reply longer
    # (the slow one here would hold it 6 s).
    assert time.monotonic() - t0 < 4


def counting_launcher(app):
    """Puts a launcher in place that notes each version run; returns the count."""
    runs = app.dir / "version-runs"
    launcher = app.bin / "cloudflared"
    launcher.write_text('#!/bin/sh\n[ "$1" = --version ] && echo run >> ' + str(runs) + "\n"
                        f'exec "$(dirname "$0")/cloudflared-{harness.ARCH}" "$@"\n')
    return lambda: len(runs.read_text().splitlines()) if runs.exists() else 0


# The version command starts the connector itself: it runs once (at start)
# however many status requests come, and again only once the executable is
# another file.
def test_version_runs_once_until_the_executable_changes(app):
    runs = counting_launcher(app)
    svc = app.start()
    for _ in range(100):
        assert svc.status()["cloudflaredVersion"] == VERSION
    assert runs() == 1
    executable = app.bin / f"cloudflared-{harness.ARCH}"
    shutil.copy2(executable, app.bin / "new")
    os.replace(app.bin / "new", executable)
    assert svc.status()["cloudflaredVersion"] == VERSION
    assert runs() == 2


def test_failed_version_run_is_not_retried_at_each_request(app):
    runs = counting_launcher(app)
    app.sim_config(version_exit=1)
    svc = app.start()
    for _ in range(20):
        assert svc.status()["cloudflaredVersion"] == "ukjent"
    assert runs() == 1


def test_version_without_launcher_is_unknown(app):
    (app.bin / "cloudflared").unlink()
    svc = app.start()
    assert svc.status()["cloudflaredVersion"] == "ukjent"


def test_exit_text_is_shown_instead_of_the_last_line(app):
    app.sim_config(("line", "2025-09-01T10:00:05Z ERR last words"), ("exit", 7), quiet=1)
    app.write_token(TOKEN)
    svc = app.start()
    st = svc.wait_status(lambda s: s.get("lastMessage") == "exit status 7")
    assert st["logs"][-1] == "2025-09-01T10:00:05Z ERR last words"
    assert (st["processRunning"], st["uptimeSeconds"], st["configured"]) == (False, 0, True)


def event_kinds(directory):
    """The kinds of event a simulated connector in `directory` recorded."""
    path = directory / "sim.events"
    return [line.split(" ")[0] for line in path.read_text().splitlines()] if path.exists() else []


def test_a_listener_that_is_not_our_connectors_is_not_believed(app, tmp_path):
    """Another program holds 127.0.0.1:38084 before our connector starts
    (here another copy of the connector, serving a tunnel of four connections
    and a route): nothing of it counts, its /config is never read, and the
    hint names it; the next run that holds the port itself is believed."""
    other = tmp_path / "other"
    other.mkdir()
    shutil.copy2(harness.SIM_CONNECTOR, other / "cloudflared")
    route = '{"ingress":[{"hostname":"nas.example.com","service":"http://127.0.0.1:9"}]}'
    (other / "sim.conf").write_text(f"config={harness.sim_escape(route)}\n")
    (other / "token").write_text(TOKEN + "\n")
    theirs = subprocess.Popen([str(other / "cloudflared"), "tunnel", "--metrics",
                               "127.0.0.1:38084", "run", "--token-file", str(other / "token")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while "metrics" not in event_kinds(other):
            assert time.monotonic() < deadline, "the other program never listened"
            time.sleep(0.05)
        app.write_token(TOKEN)
        svc = app.start()
        first = app.wait_sim("start")[0]
        st = svc.wait_status(lambda s: len(s.get("edgeConnections", [])) == 4)
        assert (st["processRunning"], st["connections"], st["connected"]) == (True, 0, False)
        holder = f"pid {theirs.pid} (cloudflared)"
        assert [(h["id"], h["detail"]) for h in st["hints"]] == [("metrics-port-busy", holder)]
        assert svc.get("/api/health").json()["connections"] == 0
        assert b"cloudflared_tunnel_total_requests" not in svc.get("/metrics").body
        got = svc.get("/api/published").json()
        assert (got["source"], got["routes"]) == ("none", [])
        assert got["reason"].startswith(
            "read /config: the listener on 127.0.0.1:38084 is not the connector's; ")
        assert "config" not in event_kinds(other)
        said = (f"The listener on 127.0.0.1:38084 is not the connector's ({holder}): its "
                "connections, configuration and counters are not used\n")
        assert svc.log().count(said) == 1
    finally:
        theirs.kill()
        theirs.wait()

    # The next run listens there itself.
    os.kill(first.pid, signal.SIGTERM)
    app.wait_sim("metrics")
    st = svc.wait_status(lambda s: s["connections"] == 4)
    assert (st["processRunning"], st["connected"]) == (True, True)
    assert "hints" not in st
