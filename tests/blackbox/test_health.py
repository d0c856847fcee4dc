"""The tunnel's health for monitors: /api/health through a connect, a loss of
every edge and a recovery (driven by the simulated connector's own lines),
its history surviving a restart of the service, and /metrics as a real
Prometheus parser reads it."""

import json
import time

from prometheus_client.parser import text_string_to_metric_families

from test_status import TOKEN

STATES = ["inactive", "connecting", "down", "degraded", "healthy"]


def health(svc):
    r = svc.get("/api/health")
    return r.status, r.json()


def wait_health(svc, state, timeout=60.0):
    deadline = time.monotonic() + timeout
    while True:
        status, body = health(svc)
        if body["status"] == state:
            return status, body
        assert time.monotonic() < deadline, f"never {state}: last {status} {body}"
        time.sleep(0.1)


def test_health_through_connect_loss_and_recovery(app):
    # Each state holds 5 s, so a slow poll still sees every one in order.
    app.sim_config(("sleep_ms", 5000), *[("register", i) for i in range(4)], ("sleep_ms", 5000),
                   *[("drop", i) for i in range(4)], ("sleep_ms", 5000), ("register", 0),
                   ("register", 1), quiet=1)
    svc = app.start()
    status, body = health(svc)
    assert (status, body["status"], body["connections"]) == (503, "inactive", 0)
    assert "cause" in body

    assert svc.post_token(TOKEN).status == 200
    status, body = wait_health(svc, "connecting")
    assert status == 503
    status, body = wait_health(svc, "healthy")
    assert status == 200 and body["connections"] == 4 and "cause" not in body
    assert list(body) == ["status", "connections", "since"]
    healthy_since = body["since"]
    status, body = wait_health(svc, "down")
    assert (status, body["connections"]) == (503, 0)
    status, body = wait_health(svc, "degraded")
    assert (status, body["connections"]) == (200, 2)
    assert body["since"] >= healthy_since

    # HEAD: the same status, no body.
    r = svc.request("HEAD", "/api/health")
    assert (r.status, r.body) == (200, b"")
    assert svc.request("POST", "/api/health", body=b"{}").status == 405


def history_lines(app):
    """The file's lines as JSON; None for one that is not."""
    path = app.etc / "tunnel-history.jsonl"

    def read(line):
        try:
            return json.loads(line)
        except json.JSONDecodeError:
            return None
    return [read(x) for x in path.read_text().splitlines()] if path.exists() else []


def test_history_survives_a_restart(app):
    app.write_token(TOKEN)
    svc = app.start()
    # A change is written once it has held 10 s.
    deadline = time.monotonic() + 60
    while not any(x.get("state") == "healthy" for x in history_lines(app)):
        assert time.monotonic() < deadline, history_lines(app)
        time.sleep(0.2)
    assert oct((app.etc / "tunnel-history.jsonl").stat().st_mode & 0o777) == "0o600"
    svc.stop()
    app.kill_sims()
    lines = history_lines(app)
    assert lines[0]["service"] == "start" and lines[-1]["service"] == "stop"

    # A torn last line (a power cut mid-write) is left out, and the next line
    # starts a line of its own.
    with open(app.etc / "tunnel-history.jsonl", "a") as f:
        f.write('{"at":"2027-')
    svc = app.start()
    wait_health(svc, "healthy")
    r = svc.get("/api/history?days=1")
    assert r.status == 200
    body = r.json()
    states = [e["state"] for e in body["events"]]
    # Healthy, then unknown while the service was stopped (the new start's
    # state is written once it has held 10 s).
    assert "healthy" in states, body
    assert "unknown" in states[states.index("healthy"):], body
    assert set(body) == {"events", "uptime", "known"}
    assert body["uptime"]["1d"] == 1.0
    assert 0 < body["known"]["1d"] < 1
    # The torn line stays one line of its own; every other line reads.
    lines = history_lines(app)
    assert lines.count(None) == 1, lines
    assert lines[lines.index(None) + 1] == {"at": lines[lines.index(None) + 1]["at"],
                                            "service": "start"}

    for bad in ("0", "91", "x", "7.5"):
        assert svc.get(f"/api/history?days={bad}").status == 400, bad


def test_metrics_for_prometheus(app):
    app.write_token(TOKEN)
    svc = app.start()
    wait_health(svc, "healthy")
    r = svc.get("/metrics")
    assert r.status == 200
    assert r.header("Content-Type") == "text/plain; version=0.0.4; charset=utf-8"
    families = {f.name: f for f in text_string_to_metric_families(r.body.decode())}
    state = {s.labels["state"]: s.value for s in families["tunnelui_tunnel_state"].samples}
    assert state == {s: (1.0 if s == "healthy" else 0.0) for s in STATES}
    assert families["tunnelui_tunnel_connections"].samples[0].value == 4
    for counter in ("tunnelui_connector_restarts", "tunnelui_watchdog_restarts",
                    "tunnelui_rollbacks"):
        assert families[counter].type == "counter", counter
    assert families["tunnelui_build_info"].samples[0].labels["version"]
    # The connector's own request counters, not its attempt gauge.
    assert "cloudflared_tunnel_total_requests" in families
    assert "cloudflared_tunnel_ha_connections" not in families
