"""A token saved while the tunnel is up is on probation: one the connector
refuses (its two lines, status 255, as the real one) is undone at once, the
previous token back in force with its log line and hint; a token saved to
mend a tunnel that never connected is not watched; one saved through the
tunnel waits for the page to be reached through it again. The reply to the
save is the same in every case."""

import json

TOKEN = "eyJhIjoiMTIzNDU2Nzg5MCIsInQiOiJhYmNkZWYiLCJzIjoic2VjcmV0In0="
OTHER = "eyJhIjoiOTg3NjU0MzIxMCIsInQiOiJmZWRjYmEiLCJzIjoib3RoZXIifQ=="
REFUSED = "eyJ" + "x" * 60  # passes our check; not a token the connector can read
RESTORED = "Restored the previous tunnel token: Cloudflare refused the new one"
VIA_TUNNEL = {"Cf-Connecting-IP": "203.0.113.7"}


def hint_ids(status):
    return [h["id"] for h in status.get("hints", [])]


def test_a_refused_token_is_undone_at_once(app):
    app.write_token(TOKEN)
    svc = app.start()
    svc.wait_status(lambda s: s.get("edgeConnections"))

    r = svc.post_token(REFUSED)
    assert (r.status, r.body) == (200, b'{"ok":true}\n')
    svc.wait_log(RESTORED, timeout=60)
    assert (app.etc / "tunnel-token").read_text() == TOKEN + "\n"
    assert not (app.etc / "tunnel-token.previous").exists()
    st = svc.wait_status(lambda s: s.get("edgeConnections"), timeout=60)
    assert app.sim_token() == TOKEN.encode() + b"\n"
    assert "token-restored" in hint_ids(st) and "probation" not in st
    undone = json.loads((app.etc / "connector-history.json").read_text())["undone"]
    assert (undone["kind"], undone["why"]) == ("token", "Cloudflare refused the new one")

    # Kept across a restart; a token saved again ends it.
    svc.end()
    svc = app.start(log_name="second.log")
    assert "token-restored" in hint_ids(svc.status())
    assert svc.post_token(TOKEN).status == 200
    assert "token-restored" not in hint_ids(svc.status())


def test_a_token_that_mends_a_broken_tunnel_is_not_watched(app):
    app.write_token(REFUSED)
    svc = app.start()
    app.wait_sim("exit")
    assert svc.post_token(TOKEN).status == 200
    svc.wait_status(lambda s: s.get("edgeConnections"), timeout=60)
    assert "probation" not in svc.status()
    assert not (app.etc / "tunnel-token.previous").exists()


def test_a_token_saved_through_the_tunnel_waits_for_the_page(app):
    app.write_token(TOKEN)
    svc = app.start()
    svc.wait_status(lambda s: s.get("edgeConnections"))
    r = svc.post_json("/api/token", json.dumps({"token": OTHER}), headers=VIA_TUNNEL)
    assert (r.status, r.body) == (200, b'{"ok":true}\n')
    assert oct((app.etc / "tunnel-token.previous").stat().st_mode & 0o777) == "0o600"
    st = svc.wait_status(lambda s: s.get("probation", {}).get("waitingFor") == "visit",
                         timeout=60)
    assert st["probation"] == {"kind": "token", "waitingFor": "visit"}
    # Read through the tunnel: this reply says it is kept, and the next has no probation.
    r = svc.get("/api/status", headers=VIA_TUNNEL)
    assert r.json()["probation"] == {"kind": "token", "confirmed": True}
    assert "probation" not in svc.status()
    assert (app.etc / "tunnel-token").read_text() == OTHER + "\n"
    assert not (app.etc / "tunnel-token.previous").exists()
    assert "Restored the previous" not in svc.log()
