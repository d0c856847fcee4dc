"""The automatic updater and a rolled-back release: it does not install the
rejected version again, and says so once per check; a newer release it
installs."""

from rollback_case import NEW, OLD, PROBATION, ROLLED, start, update

ASAP = b'{"enabled":true,"schedule":"","at":"","day":0}'
SKIPPED = f"Automatic tunnel update skipped: {NEW} was rolled back"


def put_asap(svc):
    r = svc.request("PUT", "/api/auto-update", body=ASAP,
                    headers={"Content-Type": "application/json"})
    assert r.status == 200, r.body


def test_automatic_updates_skip_a_rolled_back_release(app):
    svc = start(app)
    original = app.connector_bytes()
    update(app, svc)
    svc.wait_log(ROLLED, timeout=PROBATION + 20)
    svc.wait_status(lambda s: OLD in s["cloudflaredVersion"] and s.get("edgeConnections"),
                    timeout=20)

    put_asap(svc)
    svc.wait_log(SKIPPED, timeout=30)
    put_asap(svc)
    svc.wait_log(SKIPPED, timeout=30, count=2)
    assert app.connector_bytes() == original
    assert "Automatically updated" not in svc.log()

    # A newer release than the rejected one is installed.
    app.feed.configure(version="2026.10.0")
    put_asap(svc)
    svc.wait_log("Automatically updated cloudflared to 2026.10.0", timeout=30)
    assert app.connector_bytes() == app.feed.binary("2026.10.0")
