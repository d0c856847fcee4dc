"""A token saved while the tunnel is up that no run registers with in its
120 s (a valid token of a tunnel whose connector cannot reach the edge) is
undone: the previous token back, the connector started again from it."""

import time

from test_token_probation import OTHER, TOKEN, hint_ids

PROBATION = 120


def test_a_token_that_never_registers_is_undone(app):
    app.write_token(TOKEN)
    svc = app.start()
    svc.wait_status(lambda s: s.get("edgeConnections"))
    app.sim_config(quiet=1)
    assert svc.post_token(OTHER).status == 200
    new_start = app.wait_sim("start", count=2)[1].t
    assert svc.status()["probation"] == {"kind": "token", "waitingFor": "connection"}
    app.sim_config()  # the run with the restored token connects
    svc.wait_log("Restored the previous tunnel token: the new one did not connect within 120 s",
                 timeout=PROBATION + 20)
    waited = time.monotonic() - new_start
    assert PROBATION - 1 <= waited <= PROBATION + 10, waited
    assert (app.etc / "tunnel-token").read_text() == TOKEN + "\n"
    st = svc.wait_status(lambda s: s.get("edgeConnections"), timeout=60)
    assert app.sim_token() == TOKEN.encode() + b"\n"
    assert "token-restored" in hint_ids(st)
