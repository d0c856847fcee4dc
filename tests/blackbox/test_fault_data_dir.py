"""The data directory going bad under a running service: read only, full, or
removed. Every save is refused with its own text and changes nothing, the
lock and the settings stay in force, the connector keeps running, and once
the directory is usable again saves go through and a restart reads it all.
One that others may write is the service's alone from its start."""

import errno
import os
import shutil
import stat
import subprocess

import pytest

from lock_client import OTHER_PIN, PIN, cookie_header, error_body, pin_request, unlock
from saved_state import (OTHER_TOKEN, assert_intact, on_disk, save_token, serving,
                         start_connected)

# Other settings than the saved ones, still off.
DAILY_OFF = b'{"enabled":false,"schedule":"daily","at":"05:00","day":0}'


def mount(*args):
    subprocess.run(["mount", *args], check=True, capture_output=True)


def read_only(app):
    mount("--bind", str(app.etc), str(app.etc))
    mount("-o", "remount,bind,ro", str(app.etc))
    return lambda: subprocess.run(["umount", str(app.etc)], check=True)


def full(app):
    """A tiny file system holding the saved files and a filler that takes
    every free block, put in the data directory's place."""
    tiny = app.root / "tiny"
    tiny.mkdir()
    mount("-t", "tmpfs", "-o", "size=64k,mode=0700", "tiny", str(tiny))
    for path in app.etc.iterdir():
        shutil.copy2(path, tiny / path.name)
    with open(tiny / "filler", "wb", buffering=0) as f:
        with pytest.raises(OSError) as no_space:
            while True:
                f.write(b"\0" * 4096)
    assert no_space.value.errno == errno.ENOSPC
    mount("--move", str(tiny), str(app.etc))
    return lambda: (app.etc / "filler").unlink()


def removed(app):
    backup = app.root / "etc-backup"
    shutil.copytree(app.etc, backup)
    shutil.rmtree(app.etc)
    # The owner puts the directory back from a backup.
    return lambda: shutil.copytree(backup, app.etc)


FAULTS = {"read-only": read_only, "full": full, "removed": removed}


@pytest.mark.parametrize("fault", FAULTS)
def test_data_directory_fault(app, fault):
    svc, first, saved = start_connected(app)
    session = unlock(svc)
    auth = cookie_header(session)

    undo = FAULTS[fault](app)
    r = save_token(svc, OTHER_TOKEN, session)
    assert (r.status, r.body) == (500, error_body("Kunne ikke lagre token"))
    r = pin_request(svc, "set", OTHER_PIN, session)
    assert (r.status, r.body) == (500, error_body("Could not save PIN"))
    r = svc.request("PUT", "/api/auto-update", body=DAILY_OFF,
                    headers={"Content-Type": "application/json", **auth})
    assert (r.status, r.body) == (500, error_body("Could not save update settings"))

    # Nothing changed in memory: the same session, PIN and settings, and the
    # connector runs on; only a removed token file shows, as not configured.
    st = serving(svc)
    assert (st["configured"], st["processRunning"], st["connected"]) == (
        fault != "removed", True, True)
    assert svc.get("/api/pin", headers=auth).json() == {"configured": True, "unlocked": True}
    assert (save_token(svc, OTHER_TOKEN).status, pin_request(svc, "set", OTHER_PIN).status) == (
        401, 401)
    assert svc.get("/api/auto-update").body == saved["auto-update.json"] + b"\n"
    assert [e.pid for e in app.sim_events("start")] == [first.pid]
    assert app.sim_events("term") == []
    if fault != "removed":
        assert on_disk(app) == saved
        # A start meanwhile finds it all.
        svc.stop()
        svc = app.start()
        assert_intact(app, svc, saved)
        session = unlock(svc)
        auth = cookie_header(session)
    undo()

    # Usable again: saves go through, and a restart reads what they left.
    starts = len(app.sim_events("start"))
    r = save_token(svc, OTHER_TOKEN, session)
    assert r.status == 200, r.body
    saved["tunnel-token"] = (OTHER_TOKEN + "\n").encode()
    r = svc.request("PUT", "/api/auto-update", body=DAILY_OFF,
                    headers={"Content-Type": "application/json", **auth})
    assert r.status == 200, r.body
    saved["auto-update.json"] = DAILY_OFF
    app.wait_sim("start", count=starts + 1)
    svc.stop()
    svc = app.start()
    assert_intact(app, svc, saved)
    unlock(svc, PIN)
    svc.wait_status(lambda s: s["connected"])
    assert app.sim_token() == saved["tunnel-token"]


def test_data_directory_open_to_others_is_tightened_at_start(app):
    """Others could swap the token or PIN file in a directory they may write:
    at start it becomes the service's alone, said in one line."""
    app.etc.mkdir()
    app.etc.chmod(0o777)
    svc = app.start()
    assert stat.S_IMODE(app.etc.stat().st_mode) == 0o700
    line = f"Data directory {app.etc} has owner uid {os.geteuid()} and mode 0777; set to 0700"
    assert svc.log().count(line) == 1, svc.log()
    assert save_token(svc, OTHER_TOKEN).status == 200
