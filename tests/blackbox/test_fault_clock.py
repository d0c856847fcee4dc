"""The wall clock moved by hours under a running service (its own wall clock
only, see harness.WallClock): sessions, the unlock wait, the release cache's
age and the connector's uptime keep to a clock that does not move, while the
reply's Date, the check's time stamp and the automatic-update schedule follow
the wall clock. Moved forward, a session, the wait or the cache measured on
the wall clock would end at once; moved back, nothing may break."""

import calendar
import email.utils
import re
import time

import harness
from lock_client import OTHER_PIN, PIN, cookie_header, error_body, pin_request, unlock
from saved_state import assert_intact, seed
from test_auto_update import STAMP, utc_offset_tz

HOURS = 3 * 3600
# Back first, then forward, as a clock set by hand or by NTP may go.
MOVES = [-HOURS, HOURS]
WAITING = error_body("Too many attempts. Try again in one minute.")
CHECK_FAILED = r"Automatic tunnel update check failed: .+"
ASAP = b'{"enabled":true,"schedule":"","at":"","day":0}'
DAILY = b'{"enabled":true,"schedule":"daily","at":"00:00","day":0}'
CONTACT = "Could not contact the official Cloudflare release service: "
NOT_YET_VALID = "tls: failed to verify certificate: certificate is not yet valid"
INSTALLED = "2026.8.2"  # what the simulated connector reports


def reads(when: float, clock: harness.WallClock) -> bool:
    """Whether a time the service reported is the clock's present."""
    return abs(when - clock.now()) < 60


def start_waiting(svc) -> None:
    """Five wrong PINs start the one-minute wait."""
    for _ in range(5):
        assert pin_request(svc, "unlock", OTHER_PIN).status == 401


def test_sessions_unlock_wait_and_release_cache_keep_their_own_clock(app):
    saved = seed(app)
    app.start_feed(tag=INSTALLED)
    clock = harness.WallClock(app.root / "clock")
    svc = app.start(clock=clock)
    svc.wait_status(lambda s: s["connected"])
    session = unlock(svc)
    stored = svc.get("/api/update-status").json()
    assert "error" not in stored, stored
    start_waiting(svc)

    for offset in MOVES:
        clock.move(offset)
        r = svc.get("/")
        assert reads(email.utils.parsedate_to_datetime(r.header("Date")).timestamp(), clock), (
            offset, r.header("Date"))
        # The session and the wait are where they were.
        assert svc.get("/api/pin", headers=cookie_header(session)).json() == {
            "configured": True, "unlocked": True}, offset
        assert pin_request(svc, "unlock", PIN).body == WAITING, offset
        # The cache is as young as it was: it answers without asking the feed.
        asked = len(app.feed.release_requests())
        assert svc.get("/api/update-status").json() == stored, offset
        assert len(app.feed.release_requests()) == asked, offset
        assert svc.status()["uptimeSeconds"] < 120, offset
        # A fresh check stamps the wall clock's time; moved back, it finds
        # the feed's certificate (made a moment ago) not valid yet, and says so.
        # The manual update's check is always fresh (the status page's forced
        # ones are answered from the cache within a minute of the last); the
        # feed offers the installed version, so nothing is installed.
        r = svc.request("POST", "/api/update-cloudflared", headers=cookie_header(session),
                        timeout=30)
        assert r.status == (502 if offset < 0 else 200), (offset, r.body)
        stored = svc.get("/api/update-status").json()
        checked = calendar.timegm(time.strptime(stored["checkedAt"], "%Y-%m-%dT%H:%M:%SZ"))
        assert reads(checked, clock), stored
        error = stored.get("error", "")
        if offset > 0:
            assert not error, stored
        else:
            assert error.startswith(CONTACT) and error.endswith(NOT_YET_VALID), stored
    clock.move(0)
    assert_intact(app, svc, saved)


def test_schedule_follows_the_wall_clock(app):
    """A daily check at 00:00 local, three hours away, runs at the task's next
    look once the wall clock has been moved on by three hours.

    The task looks when a save wakes it, and a save computes the next time
    from the clock as it is; so the save is made while a check hangs on the
    feed (its deadline is 12 s), the clock is moved meanwhile, and the task
    takes the save's wake-up when that check ends."""
    saved = seed(app, settings=ASAP)
    app.start_feed(release="hang")
    clock = harness.WallClock(app.root / "clock")
    svc = app.start(clock=clock, env={"TZ": utc_offset_tz(time.time() + HOURS)})
    deadline = time.monotonic() + 10
    while not app.feed.release_requests():
        assert time.monotonic() < deadline, "no check at the start"
        time.sleep(0.05)
    app.feed.configure(release_status=503)
    session = unlock(svc)
    r = svc.request("PUT", "/api/auto-update", body=DAILY,
                    headers={"Content-Type": "application/json", **cookie_header(session)})
    assert r.status == 200, r.body
    clock.move(HOURS)

    svc.wait_log(STAMP + CHECK_FAILED + "$", count=2, timeout=30)
    failed = re.findall(STAMP + CHECK_FAILED + "$", svc.log())
    assert failed[0].endswith("Invalid release response"), failed
    assert failed[1].endswith("Cloudflare release service returned HTTP 503"), failed
    # Logged at the moved clock's local time: just past midnight.
    assert re.search(r"(?m)^\d{4}/\d\d/\d\d 00:0[01]:\d\d Automatic tunnel update check failed: "
                     r"Cloudflare release service returned HTTP 503$", svc.log()), svc.log()
    assert len(app.feed.release_requests()) == 2
    clock.move(0)
    saved["auto-update.json"] = DAILY
    assert_intact(app, svc, saved)


def test_schedule_after_the_clock_is_set_back_three_days(app):
    """A daily check's next time, computed before the clock was set back by
    three days, would hold every check off for three days: the task brings it
    back to the schedule, and the check runs at 00:00 on the moved clock.

    Local midnight falls 110 s after the start, past the task's first
    60-second beat: that beat, on the moved clock, finds the next time three
    days ahead and brings it back; a later beat runs the check."""
    due = int(time.time()) + 110
    saved = seed(app, settings=DAILY)
    clock = harness.WallClock(app.root / "clock")
    svc = app.start(clock=clock, env={"TZ": utc_offset_tz(due)})
    clock.move(-3 * 86400)
    svc.wait_log(STAMP + CHECK_FAILED + "$", timeout=300)
    # Logged at the moved clock's local time: just past midnight, three days
    # before the midnight the start computed.
    day = time.strftime("%Y/%m/%d", time.gmtime(due - 3 * 86400 - due % 86400))
    assert re.search(rf"(?m)^{day} 00:0[0-2]:\d\d Automatic tunnel update check failed: ",
                     svc.log()), svc.log()
    clock.move(0)
    assert_intact(app, svc, saved)
