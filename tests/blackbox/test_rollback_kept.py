"""A connector update that connects is kept, and the executable it replaced
stays beside it for the next time; a kept executable that cannot run is
never put back."""

import time

from rollback_case import NEW, PROBATION, no_rollback_until, previous, start, update


def test_update_that_connects_is_kept(app):
    svc = start(app, new_connects=True)
    original = app.connector_bytes()
    new_start = update(app, svc)
    svc.wait_status(lambda s: NEW in s["cloudflaredVersion"] and s.get("edgeConnections"))
    no_rollback_until(app, svc, new_start)
    assert previous(app).read_bytes() == original


def test_an_unusable_previous_is_never_put_back(app):
    svc = start(app)
    new_start = update(app, svc)
    # The kept executable loses its execute bit (a copy made by hand, say).
    previous(app).chmod(0o600)
    svc.wait_log(r"Rollback of cloudflared skipped: 2026\.9\.0 did not connect within 120 s, "
                 r"but the previous executable cannot be used: .*is not executable",
                 timeout=PROBATION + 20)
    assert time.monotonic() - new_start <= 130
    assert app.connector_bytes() == app.feed.binary(NEW)
    assert "Rolled back" not in svc.log()
    assert "rolledBack" not in svc.get("/api/update-status").json()
