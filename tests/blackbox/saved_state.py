"""The owner's saved state for the fault tests: a token, a PIN and
automatic-update settings in the data directory before the service starts,
and the checks that a fault lost none of it and the service still serves."""

from __future__ import annotations

import functools
import json
import stat

from lock_client import PIN, cookie_header, pin_record

TOKEN = "eyJhIjoiMTIzNDU2Nzg5MCIsInQiOiJhYmNkZWYiLCJzIjoic2VjcmV0In0="
OTHER_TOKEN = "eyJhIjoiOTg3NjU0MzIxMCIsInQiOiJmZWRjYmEiLCJzIjoib3RoZXIifQ=="
# Off, so that no check runs on its own.
SETTINGS = b'{"enabled":false,"schedule":"weekly","at":"04:30","day":1}'
NAMES = ("tunnel-token", "admin-pin", "auto-update.json")


@functools.cache
def _pin_file() -> bytes:
    return pin_record(PIN)


def seed(app, settings: bytes = SETTINGS) -> dict[str, bytes]:
    """Writes the three files as a save by the service leaves them; returns
    their bytes by name."""
    app.etc.mkdir(mode=0o700, exist_ok=True)
    files = {"tunnel-token": (TOKEN + "\n").encode(), "admin-pin": _pin_file(),
             "auto-update.json": settings}
    for name, data in files.items():
        path = app.etc / name
        path.write_bytes(data)
        path.chmod(0o600)
    return files


def start_connected(app):
    """The service started on the saved state, its connector connected;
    returns the service, the connector's start and the saved files."""
    saved = seed(app)
    svc = app.start()
    first = app.wait_sim("start")[0]
    svc.wait_status(lambda s: s["connected"])
    return svc, first, saved


def on_disk(app) -> dict[str, bytes | None]:
    out = {}
    for name in NAMES:
        path = app.etc / name
        out[name] = path.read_bytes() if path.exists() else None
        if out[name] is not None:
            assert stat.S_IMODE(path.stat().st_mode) == 0o600, name
    return out


def serving(svc) -> dict:
    """The page and the status still answer; returns the status."""
    assert svc.get("/").status == 200
    return svc.status()


def assert_intact(app, svc, saved: dict[str, bytes], session: str | None = None) -> None:
    """The files hold what was saved, and the service still serves it: the
    token configured, the PIN in force, the settings as saved."""
    assert on_disk(app) == saved
    st = serving(svc)
    assert st["configured"] is True
    r = svc.get("/api/pin", headers=cookie_header(session))
    assert r.json() == {"configured": True, "unlocked": session is not None}
    assert svc.get("/api/auto-update").body == saved["auto-update.json"] + b"\n"


def save_token(svc, token: str, session: str | None = None):
    return svc.post_json("/api/token", json.dumps({"token": token}),
                         headers=cookie_header(session))
