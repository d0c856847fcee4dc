"""Manual updates through /api/update-cloudflared against the local release
feed: the installation end to end, every failure of the download and its
checks (the installed connector untouched, nothing left behind), one update
at a time, the guard, cancellation, an update cut off by a stop, and a reply
that outlives the write timeout."""

import json
import stat
import threading
import time

import pytest

import harness
from lock_client import PIN, cookie_header, error_body, pin_request

TOKEN = "eyJhIjoiMTIzNDU2Nzg5MCIsInQiOiJhYmNkZWYiLCJzIjoic2VjcmV0In0="
INSTALLED = "2026.8.2"
LATEST = "2026.9.0"


def update(svc, timeout=60, headers=None):
    return svc.request("POST", "/api/update-cloudflared", headers=headers or {}, timeout=timeout)


@pytest.fixture
def svc(app):
    app.start_feed()
    app.write_token(TOKEN)
    s = app.start()
    app.wait_sim("start")
    return s


def starts(app):
    return len(app.sim_events("start"))


@pytest.mark.mainpath
def test_update_end_to_end(app, svc):
    r = update(svc)
    assert (r.status, r.body) == (200, b'{"ok":true,"updated":true,"version":"2026.9.0"}\n')
    exe = app.bin / harness.CONNECTOR
    assert stat.S_IMODE(exe.stat().st_mode) == 0o700
    assert exe.read_bytes() == app.feed.binary(LATEST)
    assert app.update_leftovers() == []
    # The old connector was asked to stop and the new one started at once.
    app.wait_sim("term")
    app.wait_sim("start", count=2)
    st = svc.wait_status(lambda s: LATEST in s["cloudflaredVersion"] and s["processRunning"])
    assert st["configured"] is True
    # The installation cleared the cache's time: an unforced check asks again.
    asked = len(app.feed.release_requests())
    info = svc.get("/api/update-status").json()
    assert len(app.feed.release_requests()) == asked + 1
    assert info["currentVersion"] == LATEST and info["updateAvailable"] is False
    # The download carried only our User-Agent besides Host.
    (dl,) = [r for r in app.feed.requests() if r["path"].endswith(f"/cloudflared-linux-{harness.ARCH}")
             and r["host"] == "github.com"]
    names = sorted(k.lower() for k, _ in dl["headers"])
    assert "user-agent" in names and "accept" not in names and "x-github-api-version" not in names
    assert dict((k.lower(), v) for k, v in dl["headers"])["user-agent"] == \
        "brimvale-cloudflare-tunnel/1.3.0"


@pytest.mark.parametrize("config", [
    {"digest": "upper"}, {"digest": "bare"}, {"digest": "none"}, {"redirects": 10},
    {"redirect_host": "objects.githubusercontent.com"}, {"redirects": 0},
    {"digest": "none", "notes_digest": "right"}, {"notes_digest": "right"},
])
def test_accepted_variants(app, svc, config):
    app.feed.configure(**config)
    r = update(svc)
    assert r.status == 200, r.body
    assert r.json()["updated"] is True
    assert app.connector_bytes() == app.feed.binary(LATEST)


def test_no_newer_release(app, svc):
    app.feed.configure(version=INSTALLED)
    before = app.connector_bytes()
    r = update(svc)
    assert (r.status, r.body) == (200, b'{"ok":true,"updated":false,"version":"2026.8.2"}\n')
    time.sleep(0.5)
    assert starts(app) == 1 and app.sim_events("term") == []
    assert app.connector_bytes() == before


def sizes(app):
    n = len(app.feed.binary(LATEST))
    return n


def release_with_size(size):
    return json.dumps({"tag_name": LATEST, "assets": [{
        "name": "cloudflared-linux-amd64", "size": size,
        "browser_download_url":
            f"https://github.com/cloudflare/cloudflared/releases/download/{LATEST}/cloudflared-linux-amd64"}]})


@pytest.mark.parametrize("config, error", [
    ({"asset": "wrong-digest"}, "SHA-256 verification failed"),
    ({"digest": "md5"}, "SHA-256 verification failed"),
    ({"asset": "wrong-size"}, "download size mismatch: expected {n1}, got {n}"),
    ({"asset": "short"}, "download size mismatch: expected {n}, got {half}"),
    ({"asset": "long"}, "download size mismatch: expected {n}, got {long}"),
    ({"asset": "tiny"}, "download is not an executable"),
    ({"asset": "big-endian"}, "download is not a little-endian Linux ELF"),
    ({"asset": "32-bit"}, "download has the wrong amd64 architecture"),
    ({"asset_status": 404}, "download returned HTTP 404"),
    ({"release_body": release_with_size(0)}, "Invalid release size"),
    ({"release_body": release_with_size(-1)}, "Invalid release size"),
    ({"release_body": release_with_size(157286401)}, "Invalid release size"),
    ({"release_body": release_with_size(157286400)},
     "download size mismatch: expected 157286400, got {n}"),
    ({"redirect_host": "evil.example"}, "download update: *untrusted download redirect"),
    ({"redirect_scheme": "http"}, "download update: *untrusted download redirect"),
    ({"digest": "none", "notes_digest": "wrong"}, "SHA-256 verification failed"),
    ({"notes_digest": "wrong"}, "SHA-256 verification failed"),
    ({"redirects": 11}, "download update: *too many redirects"),
    ({"redirect_loop": True}, "download update: *too many redirects"),
    ({"asset": "reset"}, "download update: *Connection reset by peer"),
    ({"asset": "close"}, "download update: *unexpected EOF"),
])
def test_failed_installations_change_nothing(app, svc, config, error):
    app.feed.configure(**config)
    n = sizes(app)
    error = error.format(n=n, n1=n + 1, half=n // 2, long=n + 4096)
    before = app.connector_bytes()
    r = update(svc)
    assert r.status == 502, r.body
    text = r.json()["error"]
    if "*" in error:
        head, tail = error.split("*")
        assert text.startswith(head) and tail in text, text
    else:
        assert r.body == error_body(error)
    assert app.connector_bytes() == before
    assert app.update_leftovers() == []
    assert sorted(p.name for p in app.bin.glob(".cloudflared-amd64.previous*")) == []
    # Not restarted, and the cache still answers with the forced check's record.
    time.sleep(0.3)
    assert starts(app) == 1 and app.sim_events("term") == []
    asked = len(app.feed.release_requests())
    assert svc.get("/api/update-status").json()["latestVersion"] == LATEST
    assert len(app.feed.release_requests()) == asked


def start_hanging_download(app, svc):
    """An update whose download hangs, once its file exists; the request's
    connection."""
    app.feed.configure(asset="hang")
    conn = svc.connection(timeout=60)
    conn.request("POST", "/api/update-cloudflared")
    deadline = time.monotonic() + 10
    while not app.update_leftovers():
        assert time.monotonic() < deadline, "the download never started"
        time.sleep(0.05)
    return conn


def test_one_update_at_a_time_and_a_client_that_leaves_cancels(app, svc):
    before = app.connector_bytes()
    first = start_hanging_download(app, svc)
    asked = len(app.feed.release_requests())
    r = update(svc)
    assert (r.status, r.body) == (409, error_body("An update is already running"))
    assert len(app.feed.release_requests()) == asked
    # The browser goes away: the download stops and leaves nothing behind.
    first.close()
    deadline = time.monotonic() + 5
    while app.update_leftovers():
        assert time.monotonic() < deadline, "the download was not cancelled"
        time.sleep(0.05)
    assert app.connector_bytes() == before
    # The lock is free again.
    app.feed.configure()
    assert update(svc).status == 200


def test_an_update_cut_off_leaves_nothing_behind(app, svc):
    """A stop ends a download with the service, and its file goes (whether
    the download's own clean-up or the service's last step removes it); what
    a crash or a power cut leaves, the next start removes."""
    start_hanging_download(app, svc)
    assert svc.stop() == 0
    assert app.update_leftovers() == []

    kept = app.bin / ".cloudflared-amd64.previous"
    kept.write_bytes(b"the executable kept for a rollback")
    cut = [app.bin / ".cloudflared-update-123", app.bin / ".cloudflared-amd64.previous.new"]
    for path in cut:
        path.write_bytes(b"half written")
    svc = app.start()
    assert app.update_leftovers() == [] and not cut[1].exists()
    assert kept.read_bytes() == b"the executable kept for a rollback"
    for path in cut:
        assert f"Removed unfinished update file {path}\n" in svc.log()


def test_an_executable_that_cannot_be_kept_leaves_no_older_one(app, svc):
    """A rollback puts back what ".previous" holds, so when the executable an
    update replaces cannot be kept there, one from an earlier update must
    not stay."""
    older = app.bin / ".cloudflared-amd64.previous"
    older.write_bytes(b"\x7fELF from two updates ago")
    older.chmod(0o700)
    # The executable in place has proven itself, so the update means to keep it.
    svc.wait_status(lambda s: s.get("edgeConnections"))
    # Keeping it fails: its staging name is taken by a directory.
    staged = app.bin / ".cloudflared-amd64.previous.new"
    staged.mkdir()
    (staged / "x").write_bytes(b"")
    r = update(svc)
    assert (r.status, r.json()) == (200, {"ok": True, "updated": True, "version": LATEST})
    assert not older.exists()


def test_reply_of_an_update_longer_than_the_write_timeout(app, svc):
    app.feed.configure(asset="slow", slow_seconds=12)
    t0 = time.monotonic()
    r = update(svc, timeout=60)
    took = time.monotonic() - t0
    assert took > 11, took
    assert (r.status, r.json()) == (200, {"ok": True, "updated": True, "version": LATEST})


def test_guard_comes_first(app, svc):
    assert pin_request(svc, "set", PIN).status == 200
    r = update(svc)
    assert (r.status, r.body) == (401, error_body("Unlock administration first"))
    r = update(svc, headers={"Sec-Fetch-Site": "cross-site"})
    assert (r.status, r.body) == (403, error_body("Same-origin request required"))
    assert app.feed.release_requests() == []
    # The status route needs no session, also while a PIN is set.
    assert svc.get("/api/update-status").status == 200


def test_read_only_bin_directory(app, svc):
    import subprocess
    before = app.connector_bytes()
    subprocess.run(["mount", "--bind", str(app.bin), str(app.bin)], check=True)
    try:
        subprocess.run(["mount", "-o", "remount,bind,ro", str(app.bin)], check=True)
        r = update(svc)
    finally:
        subprocess.run(["umount", str(app.bin)], check=True)
    assert r.status == 502
    text = r.json()["error"]
    assert text.startswith("create update file: open ") and "Read-only file system" in text, text
    assert app.connector_bytes() == before and app.update_leftovers() == []
