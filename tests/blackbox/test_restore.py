"""The owner's restore: the kept executable back in place, the replaced one
kept in its stead, the connector restarted, the version taken out rejected;
409 when nothing is kept."""

import json

from rollback_case import NEW, OLD, previous, rfc3339, start, update


def test_restore_puts_the_previous_version_back(app):
    svc = start(app, new_connects=True)
    r = svc.request("POST", "/api/restore-cloudflared")
    assert (r.status, r.json()) == (409, {"error": "No previous version is kept"})
    assert "previous" not in svc.get("/api/update-status").json()

    original = app.connector_bytes()
    update(app, svc)
    svc.wait_status(lambda s: NEW in s["cloudflaredVersion"] and s.get("edgeConnections"))
    info = svc.get("/api/update-status").json()
    assert list(info) == ["currentVersion", "latestVersion", "updateAvailable", "checkedAt",
                          "previous"]
    assert info["previous"] == OLD

    r = svc.request("POST", "/api/restore-cloudflared")
    assert r.status == 200 and r.body == b'{"ok":true,"version":"' + OLD.encode() + b'"}\n'
    svc.wait_log(f"Restored cloudflared {OLD} in place of {NEW}")
    assert app.connector_bytes() == original
    assert previous(app).read_bytes() == app.feed.binary(NEW)
    assert oct(previous(app).stat().st_mode & 0o777) == "0o700"
    assert sorted(p.name for p in app.bin.iterdir() if p.name.startswith(".")) == [previous(app).name]
    app.wait_sim("start", count=3)
    svc.wait_status(lambda s: OLD in s["cloudflaredVersion"] and s.get("edgeConnections"))

    # The cache's time was cleared; the version taken out counts as rejected.
    asked = len(app.feed.release_requests())
    r = svc.get("/api/update-status")
    assert len(app.feed.release_requests()) == asked + 1
    info = r.json()
    assert list(info)[-2:] == ["previous", "rolledBack"]
    assert info["previous"] == NEW and info["currentVersion"] == OLD
    rb = info["rolledBack"]
    assert (rb["version"], rb["restored"]) == (NEW, OLD) and rfc3339(rb["at"])
    assert json.loads(r.body) == info

    # Kept across a restart of the service.
    svc.end()
    svc = app.start(log_name="second.log")
    assert svc.get("/api/update-status").json()["rolledBack"]["version"] == NEW
    history = json.loads((app.etc / "connector-history.json").read_text())
    assert history["previous"] == NEW
    assert oct((app.etc / "connector-history.json").stat().st_mode & 0o777) == "0o600"
