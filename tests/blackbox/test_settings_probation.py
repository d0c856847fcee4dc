"""Connector settings saved while the tunnel is up are on probation: a
choice the connector refuses at once (post-quantum over HTTP/2 on a release
before 2026.5.0) is undone at once, the previous settings back in force with
the log line and hint; the reply to the save is the save's, as always."""

import json

import harness
from test_connector_settings import put, settings_file
from test_status import TOKEN

RESTORED = ("Restored the previous connector settings: "
            "cloudflared did not accept its arguments with the new ones")


def test_refused_settings_are_undone_at_once(app):
    (app.bin / harness.CONNECTOR).write_bytes(harness.connector_build("2026.3.0"))
    app.write_token(TOKEN)
    svc = app.start()
    svc.wait_status(lambda s: s.get("edgeConnections"))

    r = put(svc, b'{"protocol":"http2","postQuantum":true}')
    assert (r.status, r.body) == (200, b'{"protocol":"http2","postQuantum":true}\n')
    svc.wait_log(RESTORED, timeout=60)
    assert svc.get("/api/connector-settings").body == b'{"protocol":"auto"}\n'
    assert json.loads(settings_file(app).read_text()) == {"protocol": "auto"}
    st = svc.wait_status(lambda s: s.get("edgeConnections"), timeout=60)
    assert "--post-quantum" not in app.sim_run()["args"]
    assert "settings-restored" in [h["id"] for h in st.get("hints", [])]
    undone = json.loads((app.etc / "connector-history.json").read_text())["undone"]
    assert undone["kind"] == "settings"

    # Saved again, the word goes; a save while nothing connects is not watched.
    assert put(svc, b'{"region":""}').status == 200
    assert "settings-restored" not in [h["id"] for h in svc.status().get("hints", [])]
