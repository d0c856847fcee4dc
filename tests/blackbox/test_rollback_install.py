"""An installation during a probation keeps the proven executable as
`.previous` (not the release that never connected), and its own probation
falls back on that one."""

from rollback_case import NEW, OLD, PROBATION, previous, start, update

NEWER = "2026.10.0"


def test_an_install_during_a_probation_keeps_the_proven_previous(app):
    svc = start(app)
    app.sim_config(**{f"{NEW}:quiet": 1, f"{NEWER}:quiet": 1})
    original = app.connector_bytes()
    update(app, svc)
    app.feed.configure(version=NEWER)
    r = svc.request("POST", "/api/update-cloudflared", timeout=60)
    assert r.json() == {"ok": True, "updated": True, "version": NEWER}, r.body
    assert previous(app).read_bytes() == original
    assert svc.get("/api/update-status").json()["previous"] == OLD

    svc.wait_log(f"Rolled back cloudflared to {OLD}: {NEWER} did not connect within 120 s",
                 timeout=PROBATION + 20)
    assert app.connector_bytes() == original
    rb = svc.get("/api/update-status").json()["rolledBack"]
    assert (rb["version"], rb["restored"]) == (NEWER, OLD)
