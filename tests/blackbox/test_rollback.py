"""A connector update that never connects is rolled back within its
probation: the previous executable back in place, the old version running
and connected again, the log line, and the rejected version in the
update-status reply."""

import json
import time

from rollback_case import NEW, OLD, PROBATION, ROLLED, previous, rfc3339, start, update


def test_update_that_never_connects_is_rolled_back(app):
    svc = start(app)
    original = app.connector_bytes()
    new_start = update(app, svc)
    # Kept for the rollback: the executable that ran before.
    assert previous(app).read_bytes() == original

    svc.wait_log(ROLLED, timeout=PROBATION + 20)
    rolled_at = time.monotonic()
    assert rolled_at - new_start <= 130, rolled_at - new_start
    assert rolled_at - new_start >= PROBATION - 1, "judged before the probation ended"

    assert app.connector_bytes() == original
    assert not previous(app).exists()
    assert app.update_leftovers() == []
    st = svc.wait_status(lambda s: OLD in s["cloudflaredVersion"] and s.get("edgeConnections"),
                         timeout=20)
    assert st["processRunning"] is True

    # The cache's time was cleared: the next unforced check asks the feed.
    asked = len(app.feed.release_requests())
    r = svc.get("/api/update-status")
    assert len(app.feed.release_requests()) == asked + 1
    info = r.json()
    assert list(info) == ["currentVersion", "latestVersion", "updateAvailable", "checkedAt",
                          "rolledBack"]
    assert info["currentVersion"] == OLD and info["updateAvailable"] is True
    rb = info["rolledBack"]
    assert list(rb) == ["version", "restored", "at"]
    assert (rb["version"], rb["restored"]) == (NEW, OLD) and rfc3339(rb["at"])
    assert r.body.endswith(b"}}\n") and json.loads(r.body) == info

    # The owner may still install it by hand; the reminder goes with it.
    r = svc.request("POST", "/api/update-cloudflared", timeout=60)
    assert r.json() == {"ok": True, "updated": True, "version": NEW}
    assert "rolledBack" not in svc.get("/api/update-status").json()
