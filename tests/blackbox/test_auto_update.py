"""/api/auto-update and the automatic-update task, through the real binary:
the settings file at start, every reply of the endpoint with its exact bytes
and the file it leaves, the guard in front of it, and the checks the task
runs and logs."""

import os
import re
import signal
import stat
import subprocess
import time

import pytest

from lock_client import PIN, SET_COOKIE, cookie_header, error_body, pin_request
from test_shell import assert_security_headers

PATH = "/api/auto-update"
DEFAULTS = b'{"enabled":false,"schedule":"","at":"","day":0}'
DAILY = b'{"enabled":true,"schedule":"daily","at":"03:00","day":0}'
ASAP = b'{"enabled":true,"schedule":"","at":"","day":0}'
WEEKLY_OFF = b'{"enabled":false,"schedule":"weekly","at":"04:30","day":1}'
INVALID = error_body("Invalid update schedule")
INVALID_LINE = "Invalid automatic update settings"
UNREADABLE_LINE = "Could not read automatic update settings"
CHECK_FAILED = r"Automatic tunnel update check failed: (.+)"
# The log's line prefix: local date and time.
STAMP = r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def put(svc, body, content_type="application/json", headers=None):
    h = {"Content-Type": content_type} if content_type is not None else {}
    h.update(headers or {})
    return svc.request("PUT", PATH, body=body, headers=h)


def settings_file(app):
    return app.etc / "auto-update.json"


def stored(app):
    path = settings_file(app)
    return path.read_bytes() if path.exists() else None


def log_lines(svc, text):
    return re.findall(STAMP + re.escape(text) + "$", svc.log())


def test_defaults_without_a_file(app):
    svc = app.start()
    r = svc.get(PATH)
    assert (r.status, r.body) == (200, DEFAULTS + b"\n")
    assert r.header("Content-Type") == "application/json"
    assert_security_headers(r)
    time.sleep(0.5)
    assert stored(app) is None
    assert "automatic" not in svc.log().lower()


# (content type, body, status, reply body, file afterwards: None = unchanged)
PUTS = [
    ("application/json", b"{}", 200, DEFAULTS + b"\n", DEFAULTS),
    ("application/json", b'{"enabled":true}', 200, ASAP + b"\n", ASAP),
    ("application/json", b'{"ENABLED":true,"Schedule":"weekly","AT":"04:30","Day":1}', 200,
     b'{"enabled":true,"schedule":"weekly","at":"04:30","day":1}\n',
     b'{"enabled":true,"schedule":"weekly","at":"04:30","day":1}'),
    ("application/json", b'{"enabled":true,"schedule":"monthly","at":"23:59","day":31,"x":[1]}',
     200, b'{"enabled":true,"schedule":"monthly","at":"23:59","day":31}\n',
     b'{"enabled":true,"schedule":"monthly","at":"23:59","day":31}'),
    # Without a schedule the time and day are kept unchecked, and escaped.
    ("application/json", b'{"enabled":false,"at":"<3 & more>","day":99}', 200,
     b'{"enabled":false,"schedule":"","at":"\\u003c3 \\u0026 more\\u003e","day":99}\n',
     b'{"enabled":false,"schedule":"","at":"\\u003c3 \\u0026 more\\u003e","day":99}'),
    # Only the first value is read.
    ("application/json", b'{"enabled":true} {"enabled":false}', 200, ASAP + b"\n", ASAP),
    ("application/json", b'{"enabled":true}' + b" " * 10000, 200, ASAP + b"\n", ASAP),
    ("application/json", b'{"enabled":true,"schedule":"weekly","at":"03:00","day":7}', 400, INVALID,
     None),
    ("application/json", b'{"enabled":true,"schedule":"monthly","at":"03:00","day":0}', 400,
     INVALID, None),
    ("application/json", b'{"enabled":true,"schedule":"daily","at":"3:00"}', 400, INVALID, None),
    ("application/json", b'{"enabled":true,"schedule":"daily","at":"24:00"}', 400, INVALID, None),
    ("application/json", b'{"enabled":true,"schedule":"Daily","at":"03:00"}', 400, INVALID, None),
    ("application/json", b'{"enabled":"true"}', 400, INVALID, None),
    ("application/json", b'{"day":1.5}', 400, INVALID, None),
    ("application/json", b'{"day":"1"}', 400, INVALID, None),
    ("application/json", b"", 400, INVALID, None),
    ("application/json", b"[]", 400, INVALID, None),
    ("application/json", b'{"enabled":true', 400, INVALID, None),
    # The value must end within the first 4096 bytes.
    ("application/json", b'{"enabled":true,"at":"' + b"a" * 5000 + b'"}', 400, INVALID, None),
    ("application/json; charset=utf-8", b"{}", 415, b"", None),
    ("Application/JSON", b"{}", 415, b"", None),
    ("text/plain", b"{}", 415, b"", None),
    (None, b"{}", 415, b"", None),
]


def test_put_replies_and_file_bytes(app):
    svc = app.start()
    for content_type, body, status, reply, after in PUTS:
        # A known state before each case.
        r = put(svc, DAILY)
        assert (r.status, r.body) == (200, DAILY + b"\n")
        r = put(svc, body, content_type)
        case = (content_type, body[:80])
        assert (r.status, r.body) == (status, reply), case
        assert r.header("Content-Type") == ("application/json" if reply else None), case
        assert_security_headers(r)
        want = DAILY if after is None else after
        assert stored(app) == want, case
        assert svc.get(PATH).body == want + b"\n", case
        assert not (app.etc / "auto-update.json.new").exists()
    assert stat.S_IMODE(settings_file(app).stat().st_mode) == 0o600
    # What a save stores is what the next start serves.
    put(svc, b'{"enabled":true,"schedule":"weekly","at":"04:30","day":6}')
    assert svc.stop() == 0
    svc = app.start()
    assert svc.get(PATH).body == b'{"enabled":true,"schedule":"weekly","at":"04:30","day":6}\n'


def test_failed_save_changes_nothing(app):
    svc = app.start()
    assert put(svc, DAILY).status == 200
    # A directory named like the temporary file: it cannot be written.
    (app.etc / "auto-update.json.new").mkdir()
    r = put(svc, ASAP)
    assert (r.status, r.body) == (500, error_body("Could not save update settings"))
    assert stored(app) == DAILY
    assert svc.get(PATH).body == DAILY + b"\n"


@pytest.mark.parametrize("pin", [False, True])
def test_other_methods_after_the_guard(app, pin):
    svc = app.start()
    if pin:
        # Key derivations are slow on a loaded machine under a sanitizer.
        assert pin_request(svc, "set", PIN, timeout=60).status == 200
    # HEAD passes the guard unchecked, even from another site.
    r = svc.request("HEAD", PATH, headers={"Sec-Fetch-Site": "cross-site"})
    assert (r.status, r.body, r.header("Content-Length")) == (405, b"", "0")
    assert r.header("Content-Type") is None
    assert_security_headers(r)
    # POST meets the guard's checks first.
    r = svc.post_json(PATH, "{}", headers={"Sec-Fetch-Site": "cross-site"})
    assert (r.status, r.body) == (403, error_body("Same-origin request required"))
    token = None
    if pin:
        r = svc.post_json(PATH, "{}")
        assert (r.status, r.body) == (401, error_body("Unlock administration first"))
        r = put(svc, ASAP)
        assert (r.status, r.body) == (401, error_body("Unlock administration first"))
        r = pin_request(svc, "unlock", PIN, timeout=60)
        token = SET_COOKIE.fullmatch(r.header("Set-Cookie") or "").group(1)
    for method in ("POST", "DELETE", "PATCH"):
        r = svc.request(method, PATH, body=b"{}", headers={"Content-Type": "application/json",
                                                           **cookie_header(token)})
        assert (r.status, r.body, r.header("Content-Type")) == (405, b"", None), method
    r = put(svc, ASAP, headers=cookie_header(token))
    assert (r.status, r.body) == (200, ASAP + b"\n")
    assert stored(app) == ASAP


# What a start finds in the settings file, and the one line it logs.
BAD_FILES = [
    ("empty", b"", INVALID_LINE),
    ("binary", bytes(range(256)), INVALID_LINE),
    ("two objects", DAILY + DAILY, INVALID_LINE),
    ("day as text", b'{"enabled":true,"schedule":"weekly","at":"03:00","day":"1"}', INVALID_LINE),
    ("invalid schedule", b'{"enabled":true,"schedule":"weekly","at":"03:00","day":7}',
     INVALID_LINE),
    ("torn", DAILY[:25], INVALID_LINE),
    ("huge", b" " * (8 << 20) + DAILY, INVALID_LINE),
    ("directory", None, UNREADABLE_LINE),
]


@pytest.mark.parametrize("name,content,line", BAD_FILES, ids=[b[0] for b in BAD_FILES])
def test_bad_file_at_start(app, name, content, line):
    app.etc.mkdir(mode=0o700)
    path = settings_file(app)
    if content is None:
        path.mkdir()
    else:
        path.write_bytes(content)
    svc = app.start()
    assert svc.get(PATH).body == DEFAULTS + b"\n"
    assert len(log_lines(svc, line)) == 1, svc.log()
    assert "update check" not in svc.log()
    # Left in place until a save replaces it.
    if content is not None:
        assert path.read_bytes() == content
        assert put(svc, DAILY).status == 200
        assert path.read_bytes() == DAILY


def test_good_file_at_start_in_capitals(app):
    app.etc.mkdir(mode=0o700)
    settings_file(app).write_bytes(b' {"ENABLED":true,"SCHEDULE":"monthly","AT":"04:15","DAY":31}\n')
    svc = app.start()
    assert svc.get(PATH).body == b'{"enabled":true,"schedule":"monthly","at":"04:15","day":31}\n'
    assert "automatic" not in svc.log().lower()


def test_as_soon_as_possible_checks_at_once_and_after_each_save(app):
    svc = app.start()
    time.sleep(0.5)
    assert "update check" not in svc.log(), "off: no checks"
    assert put(svc, ASAP).status == 200
    svc.wait_log(STAMP + CHECK_FAILED + "$", timeout=30)
    # A second save within five minutes, after that check: another at once.
    assert put(svc, ASAP).status == 200
    svc.wait_log(STAMP + CHECK_FAILED + "$", timeout=30, count=2)
    # Off: nothing more.
    assert put(svc, DEFAULTS).status == 200
    assert put(svc, DEFAULTS).status == 200
    time.sleep(1)
    assert len(re.findall(CHECK_FAILED, svc.log())) == 2


def utc_offset_tz(at_utc: float) -> str:
    """A POSIX TZ whose local clock reads 00:00:00 at the instant at_utc."""
    secs = int(at_utc) % 86400
    return "AUT+%02d:%02d:%02d" % (secs // 3600, secs // 60 % 60, secs % 60)


def test_scheduled_check_runs_at_the_first_beat_after_its_time(app):
    # Local midnight falls 25 s after the start (room for a slow start under
    # a sanitizer), before the task's first 60-second beat; a daily schedule
    # at 00:00 is due then.
    due = int(time.time()) + 25
    svc = app.start(env={"TZ": utc_offset_tz(due)})
    started = time.monotonic()
    assert put(svc, b'{"enabled":true,"schedule":"daily","at":"00:00"}').status == 200
    time.sleep(0.5)
    assert "update check" not in svc.log(), "not before its time"
    svc.wait_log(STAMP + CHECK_FAILED + "$", timeout=90)
    took = time.monotonic() - started
    assert 50 < took < 75, took
    # The log's clock is the same local time.
    assert re.search(r"(?m)^\d{4}/\d\d/\d\d 00:0[01]:\d\d Automatic tunnel update check failed",
                     svc.log()), svc.log()


def traced(pid: int) -> bool:
    """Whether every thread of the process has a tracer attached."""
    tasks = os.listdir(f"/proc/{pid}/task")
    for tid in tasks:
        status = open(f"/proc/{pid}/task/{tid}/status").read()
        if re.search(r"(?m)^TracerPid:\s+0$", status):
            return False
    return bool(tasks)


def test_settings_file_is_synced_before_and_after_its_rename(app):
    """A power cut must leave the old or the new file: the new one is flushed
    before the rename, and the directory after it."""
    svc = app.start()
    assert put(svc, DAILY).status == 200
    trace = app.root / "strace.out"
    # -y names each descriptor's file, so the order reads without fd numbers.
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-y", "-o", str(trace), "-e",
                               "trace=openat,fsync,fdatasync,rename,renameat,renameat2",
                               "-p", str(svc.proc.pid)], stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while not traced(svc.proc.pid):
            assert time.monotonic() < deadline, "strace never attached"
            time.sleep(0.05)
        # Settings that start no check: a check's child process would be
        # followed by the tracer too.
        assert put(svc, WEEKLY_OFF).status == 200
    finally:
        tracer.send_signal(signal.SIGINT)
        try:
            tracer.wait(10)
        finally:
            tracer.kill()
    calls = trace.read_text()
    assert re.search(r'openat\(AT_FDCWD[^,]*, "[^"]*/etc/auto-update\.json\.new", '
                     r"O_WRONLY\|O_CREAT\|O_EXCL\|O_NOFOLLOW\|O_CLOEXEC, 0600", calls), calls
    flushed = re.search(r"fsync\(\d+<[^>]*/etc/auto-update\.json\.new>", calls)
    renamed = re.search(r'rename\w*\([^\n]*"[^"]*/etc/auto-update\.json\.new", [^\n]*'
                        r'"[^"]*/etc/auto-update\.json"', calls)
    directory = re.search(r"fsync\(\d+<[^>]*/app/etc>", calls)
    assert flushed and renamed and directory, calls
    assert flushed.start() < renamed.start() < directory.start(), calls
    assert stored(app) == WEEKLY_OFF


# --- against the local release feed ------------------------------------------

TOKEN = "eyJhIjoiMTIzNDU2Nzg5MCIsInQiOiJhYmNkZWYiLCJzIjoic2VjcmV0In0="
LATEST = "2026.9.0"
UPDATED_LINE = "Automatically updated cloudflared to " + LATEST


@pytest.fixture
def fed(app):
    """The service with a running connector and the local release feed."""
    app.start_feed()
    app.write_token(TOKEN)
    svc = app.start()
    app.wait_sim("start")
    return svc


def wait_download(app, timeout=10):
    deadline = time.monotonic() + timeout
    while not app.update_leftovers():
        assert time.monotonic() < deadline, "the download never started"
        time.sleep(0.05)


def test_as_soon_as_possible_installs_a_newer_release(app, fed):
    assert app.feed.release_requests() == []
    saved = time.monotonic()
    assert put(fed, ASAP).status == 200
    fed.wait_log(STAMP + re.escape(UPDATED_LINE) + "$", timeout=30)
    asked = app.feed.release_requests()
    assert len(asked) == 1, asked
    # Not at the task's next beat, a minute after the start.
    assert time.monotonic() - saved < 30
    assert app.connector_bytes() == app.feed.binary(LATEST)
    assert stat.S_IMODE((app.bin / "cloudflared-amd64").stat().st_mode) == 0o700
    assert app.update_leftovers() == []
    app.wait_sim("term")
    fed.wait_status(lambda s: LATEST in s["cloudflaredVersion"] and s["processRunning"])
    # The next check, after a save, finds the connector current: nothing logged.
    assert put(fed, ASAP).status == 200
    deadline = time.monotonic() + 15
    while len(app.feed.release_requests()) < 2:
        assert time.monotonic() < deadline, "no second check"
        time.sleep(0.05)
    time.sleep(0.5)
    assert len(re.findall("Automatic", fed.log())) == 1, fed.log()


def test_failed_installation_is_logged_and_changes_nothing(app, fed):
    app.feed.configure(asset="wrong-digest")
    before = app.connector_bytes()
    assert put(fed, ASAP).status == 200
    fed.wait_log(STAMP + re.escape("Automatic tunnel update failed: SHA-256 verification failed")
                 + "$", timeout=30)
    assert app.connector_bytes() == before and app.update_leftovers() == []
    assert app.sim_events("term") == []


def test_skipped_silently_while_a_manual_update_runs(app, fed):
    app.feed.configure(asset="hang")
    manual = fed.connection(timeout=90)
    manual.request("POST", "/api/update-cloudflared")
    wait_download(app)
    asked = len(app.feed.release_requests())
    # Due at once, but the manual update holds the lock: no check, no line.
    assert put(fed, ASAP).status == 200
    time.sleep(1.5)
    assert len(app.feed.release_requests()) == asked
    assert "Automatic" not in fed.log()
    # The manual update ends (its client leaves); the next beat of the task's
    # 60-second ticker runs the check it skipped.
    app.feed.configure()
    manual.close()
    fed.wait_log(STAMP + re.escape(UPDATED_LINE) + "$", timeout=75)
    assert app.connector_bytes() == app.feed.binary(LATEST)


def test_a_running_automatic_update_refuses_a_manual_one_and_settings_still_save(app, fed):
    app.feed.configure(asset="hang")
    assert put(fed, ASAP).status == 200
    wait_download(app)
    r = fed.request("POST", "/api/update-cloudflared")
    assert (r.status, r.body) == (409, error_body("An update is already running"))
    # The settings lock is not held across the download.
    t0 = time.monotonic()
    r = put(fed, DAILY)
    assert (r.status, r.body) == (200, DAILY + b"\n")
    assert fed.get(PATH).body == DAILY + b"\n"
    # Held across it, they would wait for the download's 5 minutes.
    assert time.monotonic() - t0 < 8
