"""A probation survives the service's end: killed while a new connector is
on probation and started again, the service resumes it from the connector's
first start and rolls back on time. The rejection stands only once the
restored connector connects; when it does not either (the network was down,
as after a whole-house power cut), the rejection is forgotten."""

import json
import time

import pytest

from rollback_case import NEW, OLD, PROBATION, ROLLED, start, update

FORGOTTEN = (f"cloudflared {OLD} did not connect after the rollback either: "
             f"the network was the cause, so {NEW} is not rejected")


def history(app):
    return json.loads((app.etc / "connector-history.json").read_text())


@pytest.mark.parametrize("network", ["back", "still down"])
def test_a_probation_resumes_after_a_kill(app, network):
    svc = start(app)
    update(app, svc)
    rec = history(app)["probation"]
    assert (rec["kind"], rec["version"], rec["restore"]) == ("executable", NEW, OLD)
    svc.kill()
    if network == "still down":
        app.sim_config(**{f"{OLD}:quiet": 1, f"{NEW}:quiet": 1})

    svc = app.start(log_name="second.log")
    svc.wait_log(f"Probation of cloudflared {NEW} resumed")
    first = app.wait_sim("start", count=3)[2].t
    svc.wait_log(ROLLED, timeout=PROBATION + 20)
    waited = time.monotonic() - first
    assert PROBATION - 1 <= waited <= PROBATION + 10, waited
    assert app.connector_bytes() != app.feed.binary(NEW)
    assert "probation" not in history(app)

    if network == "back":
        svc.wait_status(lambda s: OLD in s["cloudflaredVersion"] and s.get("edgeConnections"),
                        timeout=60)
        deadline = time.monotonic() + 60
        while history(app)["rolledBack"].get("pending"):
            assert time.monotonic() < deadline, history(app)
            time.sleep(0.2)
        assert svc.get("/api/update-status").json()["rolledBack"]["version"] == NEW
        assert FORGOTTEN not in svc.log()
    else:
        svc.wait_log(FORGOTTEN, timeout=PROBATION + 20)
        assert "rolledBack" not in history(app)
        assert "rolledBack" not in svc.get("/api/update-status").json()
