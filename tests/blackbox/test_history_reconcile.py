"""What a power cut can leave in bin/ and the connector history, put right
at the next start: a kept executable whose label names another version, and
a restore cut off between its renames (the executable it took out only under
its parking name)."""

import json
import os

from harness import ARCH, connector_build
from rollback_case import NEW, OLD, previous, start, update


def kept_version(svc):
    return svc.get("/api/update-status").json().get("previous")


def test_a_kept_executable_whose_label_lies(app):
    svc = start(app, new_connects=True)
    update(app, svc)
    svc.wait_status(lambda s: NEW in s["cloudflaredVersion"] and s.get("edgeConnections"))
    assert kept_version(svc) == OLD
    svc.end()
    # An installation's renames landed, its history write did not.
    other = "2026.7.1"
    previous(app).write_bytes(connector_build(other))
    svc = app.start(log_name="second.log")
    svc.wait_log(f"Connector history corrected: the kept executable is {other}, not {OLD}")
    assert kept_version(svc) == other
    h = json.loads((app.etc / "connector-history.json").read_text())
    assert h["previous"] == other and len(h["previousSha256"]) == 64
    # Said once: the digest now matches its record.
    svc.end()
    svc = app.start(log_name="third.log")
    assert "Connector history corrected" not in svc.log()


def test_a_restore_cut_between_its_renames(app):
    svc = start(app, new_connects=True)
    update(app, svc)
    svc.wait_status(lambda s: NEW in s["cloudflaredVersion"] and s.get("edgeConnections"))
    svc.end()
    # The restore's first two steps, then the cut: the executable in place
    # parked under a second name, the kept one renamed over it.
    target = app.bin / f"cloudflared-{ARCH}"
    parked = previous(app).with_name(previous(app).name + ".swap")
    os.link(target, parked)
    os.rename(previous(app), target)
    svc = app.start(log_name="second.log")
    svc.wait_log("from an unfinished restore")
    assert previous(app).read_bytes() == app.feed.binary(NEW)
    assert not parked.exists()
    svc.wait_status(lambda s: OLD in s["cloudflaredVersion"] and s.get("edgeConnections"))
    assert kept_version(svc) == NEW
