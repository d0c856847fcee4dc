"""Owner actions that change nothing leave a probation running: the same
token saved again and a manual update that installs nothing; the release
that never connects is rolled back."""

from rollback_case import PROBATION, ROLLED, TOKEN, start, update


def test_owner_acts_without_change(app):
    svc = start(app)
    update(app, svc)
    assert svc.post_token(TOKEN).status == 200
    r = svc.request("POST", "/api/update-cloudflared", timeout=60)
    assert r.json()["updated"] is False, r.body
    svc.wait_log(ROLLED, timeout=PROBATION + 20)
