"""Supervision of the connector: when it starts, with what, how it is stopped,
and how often it is started again after it ends."""

import base64
import os
import signal
import stat
import time

import pytest

import harness

TOKEN = "eyJhIjoiMTIzNDU2Nzg5MCIsInQiOiJhYmNkZWYiLCJzIjoic2VjcmV0In0="
OTHER_TOKEN = "eyJhIjoiOTg3NjU0MzIxMCIsInQiOiJmZWRjYmEiLCJzIjoib3RoZXIifQ=="


def start_connected(app):
    """A service with a saved token and its connector up; returns both."""
    app.write_token(TOKEN)
    svc = app.start()
    sim = app.wait_sim("start")[0]
    svc.wait_status(lambda s: s["connected"])
    return svc, sim


def alive(pid):
    """True while the process runs (not ended, nor a zombie)."""
    try:
        stat = open(f"/proc/{pid}/stat").read()
    except FileNotFoundError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def tunnel_args(app):
    return ["tunnel", "--no-autoupdate", "--metrics", "127.0.0.1:38084", "--loglevel", "info",
            "run", "--token-file", str(app.etc / "tunnel-token")]


@pytest.mark.mainpath
def test_no_start_without_token_then_immediate_start_after_save(app):
    svc = app.start()
    time.sleep(1.5)
    assert app.sim_events() == []
    st = svc.status()
    assert (st["configured"], st["processRunning"], st["connected"], st["uptimeSeconds"]) == (
        False, False, False, 0)
    assert "lastMessage" not in st

    r = svc.post_token(TOKEN)
    replied = time.monotonic()
    assert (r.status, r.body) == (200, b'{"ok":true}\n')
    assert r.header("Content-Type") == "application/json"
    start = app.wait_sim("start", timeout=5)[0]
    # Counted from the reply, so that the save itself (a handshake and a
    # flush, slow in a sanitizer build) is not: the start was asked for
    # before the reply went out. A start after the first back-off wait comes
    # a second or more after that request; one at once comes after a spawn.
    assert start.t - replied < harness.soon(1.0), "the connector should start at once after a save"

    run = app.sim_run()
    assert run["args"] == tunnel_args(app)
    assert run["cwd"] == str(app.dir)
    assert run["stdin"] == "/dev/null"
    assert app.sim_token() == (TOKEN + "\n").encode()

    token_file = app.etc / "tunnel-token"
    assert token_file.read_bytes() == (TOKEN + "\n").encode()
    assert stat.S_IMODE(token_file.stat().st_mode) == 0o600
    assert sorted(p.name for p in app.etc.iterdir() if p.name.startswith("tunnel-token")) == [
        "tunnel-token"]

    st = svc.wait_status(lambda s: s["connected"])
    assert (st["configured"], st["processRunning"], st["connections"]) == (True, True, 4)


@pytest.mark.parametrize("size,starts", [(39, False), (40, True)])
def test_token_file_size_decides_configured(app, size, starts):
    # 36 characters of base64 (a JSON object, as a token is), then CR LF
    # padding to the size: the connector reads past the line ends.
    token = base64.b64encode(b'{"a":"1","t":"2","s":"333"}').decode()
    assert len(token) == 36
    app.etc.mkdir(mode=0o700, exist_ok=True)
    (app.etc / "tunnel-token").write_bytes(token.encode() + b"\r\n" * ((size - 36) // 2)
                                           + b"\n" * ((size - 36) % 2))
    svc = app.start()
    if starts:
        app.wait_sim("start", timeout=5)
        assert svc.wait_status(lambda s: s["processRunning"])["configured"] is True
    else:
        time.sleep(1.5)
        assert app.sim_events("start") == []
        st = svc.status()
        assert (st["configured"], st["processRunning"]) == (False, False)


@pytest.mark.parametrize("actions,message", [
    ([("exit", 3)], "exit status 3"),
    ([("exit", 255)], "exit status 255"),
    ([("signal", 9)], "signal: killed"),
    ([("signal", 15)], "signal: terminated"),
    ([("signal", 1)], "signal: hangup"),
    # A clean exit records nothing: the last output line is the last message.
    ([("line", "2025-09-01T10:00:05Z INF bye"), ("exit", 0)], "2025-09-01T10:00:05Z INF bye"),
    # The exit text wins over the last output line.
    ([("line", "2025-09-01T10:00:05Z ERR failing"), ("exit", 2)], "exit status 2"),
])
def test_how_the_connector_ended(app, actions, message):
    app.sim_config(*actions, quiet=1)
    app.write_token(TOKEN)
    svc = app.start()
    app.wait_sim("exit", timeout=5)
    st = svc.wait_status(lambda s: not s["processRunning"] and s.get("lastMessage") == message)
    assert (st["connected"], st["uptimeSeconds"]) == (False, 0)


@pytest.mark.mainpath
def test_crashing_connector_backs_off_and_a_save_restarts_at_once(app):
    """Starts at 0, 1, 3, 7 s: waits of 1, 2, 4 s. A save while backing off
    starts it at once and resets the wait to 1 s."""
    app.sim_config(("exit", 1), quiet=1)
    app.write_token(TOKEN)
    svc = app.start()
    starts = app.wait_sim("start", count=4, timeout=15)
    gaps = [b.t - a.t for a, b in zip(starts, starts[1:])]
    for gap, want in zip(gaps, [1, 2, 4]):
        assert want - 0.3 < gap < harness.soon(want + 2.0), gaps
    # Each start costs the same overhead (more in sanitizer builds): the
    # waits themselves double.
    steps = [b - a for a, b in zip(gaps, gaps[1:])]
    for step, want in zip(steps, [1, 2]):
        assert want - 0.5 < step < want + 0.5 or harness.EMULATOR, gaps
    svc.wait_status(lambda s: s.get("lastMessage") == "exit status 1")

    # The next wait is 8 s; a save cuts it short.
    time.sleep(0.5)
    t0 = time.monotonic()
    assert svc.post_token(OTHER_TOKEN).status == 200
    starts = app.wait_sim("start", count=6, timeout=5)
    # "At once" against the 8 s wait it cuts short; the margin is for slow
    # sanitizer builds on a loaded machine.
    assert starts[4].t - t0 < harness.soon(3.0), "a restart request while backing off starts at once"
    # The same 1 s wait as the first one above, with the same cost of a start
    # around it; a wait not reset (8 s) or doubled again (2 s) is 1 s or more off.
    after_restart = starts[5].t - starts[4].t
    assert abs(after_restart - gaps[0]) < 0.5, (after_restart, gaps)
    assert app.sim_token() == (OTHER_TOKEN + "\n").encode()


@pytest.mark.mainpath
def test_save_replaces_running_connector_and_late_kill_spares_the_new_one(app):
    svc, first = start_connected(app)

    assert svc.post_token(OTHER_TOKEN).status == 200
    term = app.wait_sim("term")[0]
    assert term.pid == first.pid and term.detail == "SIGTERM"
    second = app.wait_sim("start", count=2)[1]
    assert second.pid != first.pid
    # From the old one's SIGTERM: it ends on it at once, and the new one comes
    # without the back-off's 1 s in between, which would put it past the bound.
    assert second.t - term.t < harness.soon(1.0), second.t - term.t
    assert app.sim_token() == (OTHER_TOKEN + "\n").encode()

    # The old child's kill timer comes due 4 s after the stop request (before
    # its SIGTERM arrived); it must not reach the child started since.
    time.sleep(max(0.0, term.t + 5.0 - time.monotonic()))
    assert [e.pid for e in app.sim_events("term")] == [first.pid]
    assert [e.pid for e in app.sim_events("exit")] == [first.pid]
    st = svc.status()
    assert st["processRunning"] and st["uptimeSeconds"] >= 3
    assert "lastMessage" in st and st["lastMessage"] != "signal: killed"


@pytest.mark.mainpath
def test_connector_ignoring_sigterm_is_killed_after_four_seconds(app):
    app.sim_config(ignore_term=1)
    svc, sim = start_connected(app)

    assert svc.post_token(OTHER_TOKEN).status == 200
    # With the token file gone, the supervisor does not start another child
    # after the kill, so the way the old one ended stays on show.
    os.unlink(app.etc / "tunnel-token")
    term = app.wait_sim("term")[0]
    assert term.pid == sim.pid
    st = svc.wait_status(lambda s: not s["processRunning"], timeout=10, interval=0.05)
    # From the SIGTERM, which the kill timer is armed with. Above, room for
    # slow status polls: a kill that never comes fails the wait itself.
    elapsed = time.monotonic() - term.t
    assert 3.5 < elapsed < harness.soon(9.0), elapsed
    assert st["lastMessage"] == "signal: killed"
    assert (st["configured"], st["uptimeSeconds"]) == (False, 0)
    assert len(app.sim_events("start")) == 1


@pytest.mark.mainpath
@pytest.mark.parametrize("ignore_term", [False, True])
def test_service_sigterm_stops_the_connector(app, ignore_term):
    if ignore_term:
        app.sim_config(ignore_term=1)
    svc, sim = start_connected(app)
    t0 = time.monotonic()
    svc.signal(signal.SIGTERM)
    assert svc.wait_exit(timeout=8) == 0
    # Nothing is connected: no wait for the 5 s limit of a graceful shutdown.
    assert time.monotonic() - t0 < harness.soon(3.0)
    term = app.wait_sim("term")[0]
    assert (term.pid, term.detail) == (sim.pid, "SIGTERM")
    if not ignore_term:
        assert app.wait_sim("exit")[0].detail == "0"
    else:
        # The service does not wait for a connector that lingers: it has
        # ended while its connector still runs.
        assert alive(sim.pid)
    assert len(app.sim_events("start")) == 1


def test_unstartable_launcher_is_retried_every_second(app):
    launcher = app.bin / "cloudflared"
    launcher.chmod(0o644)
    app.write_token(TOKEN)
    svc = app.start()
    st = svc.wait_status(lambda s: "lastMessage" in s, timeout=5)
    assert (st["configured"], st["processRunning"]) == (True, False)
    failure = st["lastMessage"]
    assert failure
    # Failed starts do not double the wait: once the launcher is usable the
    # next attempt comes within about a second, even after several failures.
    # Doubled waits would try at 0, 1, 3, 7 and 15 s: the next try would come
    # some 7 s after this, against a second.
    time.sleep(7.5)
    launcher.chmod(0o755)
    t0 = time.monotonic()
    start = app.wait_sim("start", timeout=5)[0]
    assert start.t - t0 < 3.0
    # A start clears the failure.
    svc.wait_status(lambda s: s["processRunning"] and s.get("lastMessage") != failure)


def test_edges_are_reset_when_a_new_connector_starts(app):
    app.write_token(TOKEN)
    svc = app.start()
    st = svc.wait_status(lambda s: len(s.get("edgeConnections", [])) == 4)
    app.sim_config(quiet=1)
    assert svc.post_token(OTHER_TOKEN).status == 200
    app.wait_sim("start", count=2)
    st = svc.wait_status(lambda s: s["processRunning"] and "edgeConnections" not in s)
    # The log ring outlives the child.
    assert any("Registered tunnel connection" in line for line in st["logs"])


def test_sigchld_ignored_by_the_parent_hides_no_failure(app):
    """A parent that ignores SIGCHLD hands that down across exec; the kernel
    would then reap the children itself and no exit status could be read.
    The service still sees the connector crash and its version run fail."""
    app.sim_config(("sleep_ms", 200), ("exit", 3), quiet=1, version_exit=1)
    app.write_token(TOKEN)
    svc = app.start(preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
    app.wait_sim("exit", timeout=5)
    st = svc.wait_status(lambda s: s.get("lastMessage") == "exit status 3")
    assert st["cloudflaredVersion"] == "ukjent"
