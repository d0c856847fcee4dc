"""Shared steps of the rollback tests: an app with a connected tunnel, the
local feed offering a newer connector, and a manual update to it. The new
connector's behaviour is set apart in sim.conf by its version ("2026.9.0:")."""

import re
import time

TOKEN = "eyJhIjoiMTIzNDU2Nzg5MCIsInQiOiJhYmNkZWYiLCJzIjoic2VjcmV0In0="
OLD = "2026.8.2"
NEW = "2026.9.0"
PROBATION = 120
ROLLED = f"Rolled back cloudflared to {OLD}: {NEW} did not connect within 120 s"


def start(app, old_connects=True, new_connects=False):
    settings = {}
    if not old_connects:
        settings[f"{OLD}:quiet"] = 1
    if not new_connects:
        settings[f"{NEW}:quiet"] = 1
    app.sim_config(**settings)
    app.start_feed()
    app.write_token(TOKEN)
    svc = app.start()
    app.wait_sim("start")
    if old_connects:
        svc.wait_status(lambda s: s.get("edgeConnections"))
    return svc


def update(app, svc):
    """A manual update to NEW; returns the monotonic time of the new connector's start."""
    r = svc.request("POST", "/api/update-cloudflared", timeout=60)
    assert r.status == 200 and r.json()["updated"] is True, (r.status, r.body)
    return app.wait_sim("start", count=2)[1].t


def previous(app):
    return app.bin / ".cloudflared-amd64.previous"


def no_rollback_until(app, svc, new_start):
    """Waits past the probation (with a margin) and checks nothing was undone."""
    time.sleep(max(0.0, new_start + PROBATION + 8 - time.monotonic()))
    assert "Rolled back" not in svc.log() and "Rollback" not in svc.log(), svc.log()
    assert app.connector_bytes() == app.feed.binary(NEW)
    assert "rolledBack" not in svc.get("/api/update-status").json()


def rfc3339(text):
    return re.fullmatch(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z", text)
