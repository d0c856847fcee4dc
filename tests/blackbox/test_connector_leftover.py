"""Never a second connector: after SIGKILL of the service (the OOM killer),
its connector runs on with the old token; the next start ends it first, and
exactly one connector runs, with the current token."""

import os
import time

from rollback_case import TOKEN

NEW_TOKEN = TOKEN.replace("secret", "another")


def connectors(app) -> list[int]:
    """Live processes (not zombies) whose command line names our token file."""
    token_file = str(app.etc / "tunnel-token")
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            args = open(f"/proc/{name}/cmdline", "rb").read().split(b"\0")
            state = open(f"/proc/{name}/stat").read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if token_file.encode() in args and state != "Z":
            out.append(int(name))
    return out


def test_a_connector_left_by_a_killed_service_is_ended(app):
    app.write_token(TOKEN)
    svc = app.start()
    left = app.wait_sim("start")[0].pid
    svc.wait_status(lambda s: s["connections"] > 0)
    svc.kill()
    time.sleep(0.5)
    assert connectors(app) == [left]

    app.write_token(NEW_TOKEN)
    svc = app.start(log_name="second.log")
    svc.wait_log(rf"Stopped a connector left running by an earlier start \(pid {left}\)")
    app.wait_sim("start", count=2)
    svc.wait_status(lambda s: s["connected"], timeout=20)
    assert len(connectors(app)) == 1 and left not in connectors(app)
    assert app.sim_token() == (NEW_TOKEN + "\n").encode()
