"""A running connector that misbehaves without ending: stopped by SIGSTOP,
its metrics listener taking connections and never answering, one or both of
its output streams closed early. The service keeps serving, tells what it
sees in the status, stops such a connector when asked and loses nothing."""

import os
import signal
import socket
import threading
import time

import pytest

from lock_client import unlock
from saved_state import OTHER_TOKEN, assert_intact, save_token, seed, serving, start_connected

METRICS = ("127.0.0.1", 38084)


def cpu_seconds(pid: int) -> float:
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def answered_soon(svc, path="/api/status"):
    """A status reply waits at most for the metrics read (750 ms) and the
    version command (2 s); one that waited on the connector would not come
    at all. The rest is slack for a sanitizer build on a loaded machine."""
    t0 = time.monotonic()
    r = svc.get(path, timeout=10)
    assert r.status == 200
    assert time.monotonic() - t0 < 8
    return r.json() if path == "/api/status" else r


def test_stopped_connector_is_shown_unconnected_and_ended_by_a_stop(app):
    svc, first, saved = start_connected(app)
    os.kill(first.pid, signal.SIGSTOP)
    st = answered_soon(svc)
    assert (st["processRunning"], st["connected"], st["connections"]) == (True, False, 0)
    assert st["edgeConnections"], "the connections it announced stay listed"
    assert_intact(app, svc, saved)

    # A new token: the stopped connector is continued with its SIGTERM, ends
    # on it, and the new one starts at once (not after the 4-second kill).
    session = unlock(svc)
    assert save_token(svc, OTHER_TOKEN, session).status == 200
    second = app.wait_sim("start", count=2, timeout=12)[1]
    # From its SIGTERM, which it takes once continued.
    term = app.wait_sim("term")[0]
    assert second.t - term.t < 2, second.t - term.t
    assert [e.pid for e in app.sim_events("term")] == [first.pid]
    assert not os.path.exists(f"/proc/{first.pid}"), "ended and reaped"
    saved["tunnel-token"] = (OTHER_TOKEN + "\n").encode()
    svc.wait_status(lambda s: s["connected"])
    assert app.sim_token() == saved["tunnel-token"]
    assert_intact(app, svc, saved, session)

    # A shutdown while the connector is stopped leaves no connector behind.
    os.kill(second.pid, signal.SIGSTOP)
    assert svc.stop() == 0
    assert [e.pid for e in app.wait_sim("term", count=2, timeout=5)] == [first.pid, second.pid]


def test_metrics_listener_that_never_answers(app):
    saved = seed(app)
    app.sim_config(metrics_delay_ms=3_600_000)
    svc = app.start()
    app.wait_sim("metrics")
    st = svc.wait_status(lambda s: len(s.get("edgeConnections", [])) == 4)
    assert (st["processRunning"], st["connected"], st["connections"]) == (True, False, 0)
    # Its backlog filled too: a connection is then not even accepted.
    idle = []
    try:
        for _ in range(80):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(METRICS)
            idle.append(s)
        replies = []
        threads = [threading.Thread(target=lambda: replies.append(answered_soon(svc)))
                   for _ in range(3)]
        for t in threads:
            t.start()
        answered_soon(svc, "/")
        for t in threads:
            t.join()
        assert [(r["processRunning"], r["connections"]) for r in replies] == [(True, 0)] * 3
    finally:
        for s in idle:
            s.close()
    assert_intact(app, svc, saved)


@pytest.mark.parametrize("stream", ["stdout", "stderr", "both"])
def test_output_stream_closed_early(app, stream):
    saved = seed(app)
    after = [("out", "after the close on stdout"), ("line", "after the close on stderr")]
    app.sim_config(("line", "before the close"), ("close", stream), *after, quiet=1)
    svc = app.start()
    first = app.wait_sim("start")[0]
    still_open = {"stdout": ["after the close on stderr"], "stderr": ["after the close on stdout"],
                  "both": []}[stream]
    want = sorted(["before the close", *still_open])
    st = svc.wait_status(lambda s: sorted(s.get("logs", [])) == want)
    assert st["processRunning"] is True
    # A closed stream costs nothing while the connector runs on.
    used = cpu_seconds(svc.proc.pid)
    time.sleep(1)
    assert cpu_seconds(svc.proc.pid) - used < 0.3
    serving(svc)
    # Its end is still seen, and the next one starts.
    os.kill(first.pid, signal.SIGTERM)
    app.wait_sim("start", count=2)
    assert_intact(app, svc, saved)
