"""The watchdog: a connector that held its edge connections, lost them and
fell silent without ending is restarted after five minutes, once."""

import time

from rollback_case import TOKEN

RESTARTED = "Restarted cloudflared: no edge connection for 5 minutes"


def test_a_silent_connector_is_restarted_after_five_minutes(app):
    # Edges at start, all gone two seconds later, then nothing: the process lives on.
    app.sim_config(("sleep_ms", 2000), ("drop", 0), ("drop", 1), ("drop", 2), ("drop", 3))
    app.write_token(TOKEN)
    svc = app.start()
    first = app.wait_sim("start")[0]
    svc.wait_status(lambda s: s["processRunning"] and s["connections"] == 0, timeout=20)

    svc.wait_log(RESTARTED, timeout=5 * 60 + 90)
    starts = app.wait_sim("start", count=2)
    assert starts[1].t - first.t >= 5 * 60
    assert [e.pid for e in app.sim_events("term")] == [first.pid]
    # The next restart waits ten minutes: none yet.
    time.sleep(5)
    assert svc.log().count("Restarted cloudflared") == 1
    assert len(app.sim_events("start")) == 2
