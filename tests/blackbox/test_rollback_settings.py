"""Connector settings saved while the tunnel is up with which no run
registers in its 120 s (a protocol the site's firewall blocks) are undone:
the previous settings back, the connector started again with them."""

import time

from test_connector_settings import put
from test_status import TOKEN

PROBATION = 120


def test_settings_that_never_register_are_undone(app):
    app.write_token(TOKEN)
    svc = app.start()
    svc.wait_status(lambda s: s.get("edgeConnections"))
    app.sim_config(quiet=1)
    assert put(svc, b'{"protocol":"quic"}').status == 200
    new_start = app.wait_sim("start", count=2)[1].t
    assert "--protocol" in app.sim_run()["args"]
    assert svc.status()["probation"] == {"kind": "settings", "waitingFor": "connection"}
    app.sim_config()  # the run with the restored settings connects
    svc.wait_log("Restored the previous connector settings: the new ones did not connect "
                 "within 120 s", timeout=PROBATION + 20)
    waited = time.monotonic() - new_start
    assert PROBATION - 1 <= waited <= PROBATION + 10, waited
    assert svc.get("/api/connector-settings").body == b'{"protocol":"auto"}\n'
    st = svc.wait_status(lambda s: s.get("edgeConnections"), timeout=60)
    assert "--protocol" not in app.sim_run()["args"]
    assert "settings-restored" in [h["id"] for h in st.get("hints", [])]
