"""The launcher or the connector executable removed, made non-executable or
replaced while the connector runs: the running connector is left alone, the
next start says what is wrong, and the first start after a repair runs
again. The service keeps serving and the saved state stays as it was."""

import os
import signal
import time

import pytest

import harness
from saved_state import assert_intact, serving, start_connected
from test_status import TOKEN

LATEST = "2026.9.0"


def remove(path):
    saved = path.read_bytes(), path.stat().st_mode
    path.unlink()

    def undo():
        path.write_bytes(saved[0])
        path.chmod(saved[1])
    return undo


def not_executable(path):
    mode = path.stat().st_mode
    path.chmod(0o644)
    return lambda: path.chmod(mode)


def not_a_program(path):
    """Replaced (by a rename, as an installer does) with bytes that are no
    program."""
    keep = path.with_name(path.name + ".keep")
    os.link(path, keep)
    junk = path.with_name(path.name + ".junk")
    junk.write_bytes(b"\x7fELF garbage, not a program\n")
    junk.chmod(0o755)
    os.replace(junk, path)
    return lambda: os.replace(keep, path)


# (program, fault, the status's last message once a start was tried, a line
# the connector's start left in the log). The launcher is started by the
# service itself; the connector by the launcher (sh), whose error and exit
# status are what the service sees.
CASES = [
    ("cloudflared", remove, "fork/exec {bin}/cloudflared: No such file or directory", None),
    ("cloudflared", not_executable, "fork/exec {bin}/cloudflared: Permission denied", None),
    ("cloudflared", not_a_program, "fork/exec {bin}/cloudflared: Exec format error", None),
    ("cloudflared-amd64", remove, "exit status 127", "{bin}/cloudflared-amd64: not found"),
    ("cloudflared-amd64", not_executable, "exit status 126",
     "{bin}/cloudflared-amd64: Permission denied"),
    ("cloudflared-amd64", not_a_program, "exit status 126",
     "{bin}/cloudflared-amd64: Exec format error"),
]


@pytest.mark.parametrize("name,fault,message,line", CASES,
                         ids=[f"{c[0]}-{c[1].__name__}" for c in CASES])
def test_program_broken_while_the_connector_runs(app, name, fault, message, line):
    svc, first, saved = start_connected(app)
    message = message.format(bin=app.bin)

    undo = fault(app.bin / name)
    # The running connector is not touched; asking for its version fails.
    st = serving(svc)
    assert (st["processRunning"], st["connected"], st["cloudflaredVersion"]) == (
        True, True, "ukjent")
    # It ends; the next start says why it cannot run.
    os.kill(first.pid, signal.SIGTERM)
    st = svc.wait_status(lambda s: s.get("lastMessage") == message and not s["processRunning"])
    assert (st["configured"], st["connected"]) == (True, False)
    if line:
        svc.wait_log(line.format(bin=app.bin))
    assert len(app.sim_events("start")) == 1
    assert_intact(app, svc, saved)

    # Repaired: the next start (a second later for the launcher, after the
    # back-off's wait for the connector) runs it again.
    undo()
    app.wait_sim("start", count=2, timeout=10)
    st = svc.wait_status(lambda s: s["connected"])
    assert "lastMessage" not in st or st["lastMessage"] != message
    assert_intact(app, svc, saved)


def test_connector_replaced_by_another_build_while_it_runs(app):
    """An executable renamed over the running one (as an update or an owner
    does): the running connector goes on, the version shown is the new one at
    once, and the next start runs it."""
    svc, first, saved = start_connected(app)

    staged = app.bin / ".staged"
    staged.write_bytes(harness.connector_build(LATEST))
    staged.chmod(0o700)
    os.replace(staged, app.bin / "cloudflared-amd64")
    st = svc.status()
    assert LATEST in st["cloudflaredVersion"], st
    assert (st["processRunning"], st["connected"]) == (True, True)
    assert [e.pid for e in app.sim_events("start")] == [first.pid]

    os.kill(first.pid, signal.SIGTERM)
    second = app.wait_sim("start", count=2)[1]
    assert second.pid != first.pid
    svc.wait_status(lambda s: s["connected"] and s["uptimeSeconds"] < 5)
    assert os.readlink(f"/proc/{second.pid}/exe") == str(app.bin / "cloudflared-amd64")
    assert_intact(app, svc, saved)


def test_what_we_run_and_own_loses_group_and_other_write_access(app):
    """At start, and again before each start of the connector, with one line
    each time something was tightened."""
    app.bin.chmod(0o775)
    (app.bin / "cloudflared").chmod(0o777)
    (app.bin / harness.CONNECTOR).chmod(0o757)
    svc, first, _ = start_connected(app)
    for path in (app.bin, app.bin / "cloudflared", app.bin / harness.CONNECTOR):
        assert oct(path.stat().st_mode & 0o7777) == "0o755", path
    said = "App files: write access of group and others removed from "
    assert svc.log().count(said) == 1
    assert f"{said}{app.bin}, {app.bin}/cloudflared, {app.bin}/{harness.CONNECTOR}\n" in svc.log()

    (app.bin / "cloudflared").chmod(0o775)
    os.kill(first.pid, signal.SIGTERM)
    app.wait_sim("start", count=2)
    assert oct((app.bin / "cloudflared").stat().st_mode & 0o7777) == "0o755"
    assert svc.log().count(f"{said}{app.bin}/cloudflared\n") == 1


@pytest.mark.parametrize("name", ["bin", "cloudflared", harness.CONNECTOR])
def test_what_others_may_write_and_is_not_ours_is_not_run(app, name):
    """Another user's file that group or others may write is not ours to
    change: the connector is not started (nor asked its version) and the hint
    names the file, until it is put right."""
    path = app.bin if name == "bin" else app.bin / name
    os.chown(path, 1000, 1000)
    path.chmod(0o775)
    app.write_token(TOKEN)
    svc = app.start()
    why = f"{path} (owner uid 1000, mode 0775)"
    st = svc.wait_status(lambda s: "app-file-writable" in {h["id"] for h in s.get("hints", [])})
    [hint] = st["hints"]
    assert (hint["id"], hint["severity"], hint["detail"]) == ("app-file-writable", "error", why)
    assert st["lastMessage"] == f"cloudflared not started: group or others may write {why}"
    assert (st["processRunning"], st["cloudflaredVersion"]) == (False, "ukjent")
    # Looked at again after the first wait; said once.
    time.sleep(1.5)
    assert svc.get("/api/health").json()["cause"] == "app-file-writable"
    assert svc.log().count("cloudflared not started: ") == 1
    assert app.sim_events() == []

    # Put right by its owner (or root): the next start goes ahead.
    path.chmod(0o755)
    app.wait_sim("start", timeout=10)
    st = svc.wait_status(lambda s: s["connected"])
    assert "hints" not in st
