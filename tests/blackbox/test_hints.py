"""Connection hints in /api/status: each condition recognised from the text
the connector really writes (the simulated connector's sayings), with its
detail and never the token, and gone once an edge connection registers."""

import re

from test_status import TOKEN

# Every saying of the simulated connector, and the hint it must raise.
SAYINGS = {
    "token-invalid": ("token-invalid", "error", ""),
    "tunnel-unauthorized": ("tunnel-unauthorized", "error", ""),
    "tunnel-deleted": ("tunnel-unauthorized", "error", ""),
    "quic-blocked": ("quic-blocked", "error", ""),
    "udp-precheck": ("quic-blocked", "error", ""),
    "edge-unreachable": ("edge-unreachable", "error", ""),
    "dns-failed": ("dns-failed", "error", ""),
    "clock-wrong": ("clock-wrong", "error", ""),
    "origin-unreachable": ("origin-unreachable", "warning", "http://localhost:5001"),
    "metrics-port-busy": ("metrics-port-busy", "error", None),
    "udp-buffer": ("udp-buffer", "info", ""),
}
IDS = {hint for hint, _, _ in SAYINGS.values()}
SINCE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")


def hints(st):
    return {h["id"]: h for h in st.get("hints", [])}


def test_each_saying_raises_its_hint_until_an_edge_registers(app):
    # TCP to the edge failing too is a story of its own (below).
    first = [s for s in SAYINGS if s != "edge-unreachable"]
    actions = [("say", s) for s in first]
    # A second sighting counts; a masked token never reaches a detail.
    actions += [("say", "quic-blocked"), ("echo_token", 1)]
    app.sim_config(*actions, quiet=1)
    app.write_token(TOKEN)
    svc = app.start()
    want = IDS - {"edge-unreachable"}
    # The token line comes last: once it counts twice, every line has been read.
    st = svc.wait_status(
        lambda s: set(hints(s)) == want and hints(s)["token-invalid"]["count"] == 2)
    got = hints(st)
    for saying in first:
        hint, severity, detail = SAYINGS[saying]
        h = got[hint]
        # Only the QUIC hint offers a switch, and only to a run not on HTTP/2.
        keys = ["id", "severity", "since", "count", "detail"]
        assert list(h) == keys + (["action"] if hint == "quic-blocked" else []), h
        assert h.get("action", "use-http2") == "use-http2"
        assert h["severity"] == severity, saying
        assert SINCE.fullmatch(h["since"]), h
        if detail is not None:
            assert h["detail"] == detail, saying
    counts = {h: got[h]["count"] for h in ("quic-blocked", "tunnel-unauthorized", "token-invalid")}
    assert counts == {"quic-blocked": 3, "tunnel-unauthorized": 2, "token-invalid": 2}
    # Errors first, then the warning, then info; the list follows the edges.
    assert [h["severity"] for h in st["hints"]] == ["error"] * 6 + ["warning", "info"]
    assert list(st)[-1] == "hints"
    assert TOKEN[:3].encode() not in svc.get("/api/status").body

    # The next run connects: errors and warnings end with the registration,
    # info with the run that printed it.
    app.sim_config(("register", 0), quiet=1)
    assert svc.post_token(TOKEN).status == 200
    st = svc.wait_status(lambda s: s.get("edgeConnections"))
    assert "hints" not in svc.status()


def test_tcp_failing_too_is_one_hint_without_the_quic_advice(app):
    app.sim_config(("say", "quic-blocked"), ("say", "edge-unreachable"), quiet=1)
    app.write_token(TOKEN)
    svc = app.start()
    st = svc.wait_status(lambda s: "edge-unreachable" in hints(s))
    assert [(h["id"], "action" in h) for h in st["hints"]] == [("edge-unreachable", False)]


def test_launcher_without_connector_and_failed_starts(app):
    # The app package installed without a connector: the launcher's shell
    # says "not found" and ends with 127.
    (app.bin / "cloudflared-amd64").unlink()
    app.write_token(TOKEN)
    svc = app.start()
    st = svc.wait_status(lambda s: "connector-missing" in hints(s))
    h = hints(st)["connector-missing"]
    assert (h["severity"], h["detail"]) == ("error", "exit status 127")
    assert st["lastMessage"] == "exit status 127"
