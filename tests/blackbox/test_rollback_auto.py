"""A rolled-back release stays rejected across a restart of the service: in
"as soon as possible" mode the automatic updater does not install it again
(the first check comes before any edge connection), and says so once per
start; a newer release it installs."""

from rollback_case import NEW, OLD, PROBATION, ROLLED, start, update

ASAP = b'{"enabled":true,"schedule":"","at":"","day":0}'
SKIPPED = f"Automatic tunnel update skipped: {NEW} was rolled back"


def put_asap(svc):
    r = svc.request("PUT", "/api/auto-update", body=ASAP,
                    headers={"Content-Type": "application/json"})
    assert r.status == 200, r.body


def test_a_rolled_back_release_stays_rejected_after_a_restart(app):
    svc = start(app)
    original = app.connector_bytes()
    update(app, svc)
    svc.wait_log(ROLLED, timeout=PROBATION + 20)
    put_asap(svc)
    svc.wait_log(SKIPPED, timeout=30)

    # A reboot of the NAS: the first check runs at once, before any edge.
    svc.end()
    svc = app.start(log_name="second.log")
    svc.wait_log(SKIPPED, timeout=30)
    put_asap(svc)
    put_asap(svc)
    svc.wait_status(lambda s: OLD in s["cloudflaredVersion"] and s.get("edgeConnections"),
                    timeout=20)
    assert svc.log().count(SKIPPED) == 1, svc.log()
    assert app.connector_bytes() == original
    assert "Automatically updated" not in svc.log()
    assert svc.get("/api/update-status").json()["rolledBack"]["version"] == NEW

    # A newer release than the rejected one is installed.
    app.feed.configure(version="2026.10.0")
    put_asap(svc)
    svc.wait_log("Automatically updated cloudflared to 2026.10.0", timeout=30)
    assert app.connector_bytes() == app.feed.binary("2026.10.0")
