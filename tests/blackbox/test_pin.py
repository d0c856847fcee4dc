"""/api/pin and the PIN file: start-up with and without a file, set, unlock,
lock, the attempt limit, request rules and what reaches the log."""

import hashlib
import json
import re
import stat

import pytest

from lock_client import (OK, OTHER_PIN, PIN, SET_COOKIE, error_body, pin_record, pin_request,
                         state, unlock)

FATAL_LINE = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)")


def start_fails(app):
    svc = app.start(wait=False)
    assert svc.wait_exit() == 1
    lines = svc.log().splitlines()
    assert not any("listening" in line for line in lines), lines
    m = FATAL_LINE.fullmatch(lines[-1])
    assert m, lines
    return m.group(1), lines


@pytest.mark.parametrize("size", [0, 1, 47, 49, 96])
def test_pin_file_of_wrong_length_is_fatal(app, size):
    app.etc.mkdir(mode=0o700)
    (app.etc / "admin-pin").write_bytes(b"\x01" * size)
    text, lines = start_fails(app)
    assert text == "invalid PIN file; reinstall the app to reset"
    assert sum("invalid PIN file" in line for line in lines) == 1


def test_unreadable_pin_file_is_fatal_with_the_read_error(app):
    (app.etc / "admin-pin").mkdir(parents=True)
    text, _ = start_fails(app)
    assert text == f"read {app.etc / 'admin-pin'}: Is a directory"


def test_no_pin_file(app):
    svc = app.start()
    assert state(svc) == {"configured": False, "unlocked": False}
    r = pin_request(svc, "unlock", PIN)
    assert (r.status, r.body) == (400, error_body("Set a PIN first"))
    assert not (app.etc / "admin-pin").exists()


def test_pin_file_written_by_another_implementation(app):
    # A record made by hashlib alone is read as the same PIN.
    app.etc.mkdir(mode=0o700)
    (app.etc / "admin-pin").write_bytes(pin_record(PIN))
    svc = app.start()
    assert state(svc) == {"configured": True, "unlocked": False}
    assert pin_request(svc, "unlock", OTHER_PIN).body == error_body("Incorrect PIN")
    token = unlock(svc)
    assert state(svc, token) == {"configured": True, "unlocked": True}


@pytest.mark.mainpath
def test_set_writes_the_pin_file(app):
    svc = app.start()
    r = pin_request(svc, "set", PIN)
    assert (r.status, r.body) == (200, OK)
    assert r.header("Content-Type") == "application/json"
    assert r.header("Set-Cookie") is None
    assert state(svc) == {"configured": True, "unlocked": False}

    path = app.etc / "admin-pin"
    data = path.read_bytes()
    assert len(data) == 48
    assert data[16:] == hashlib.pbkdf2_hmac("sha256", PIN.encode(), data[:16], 600000, 32)
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert sorted(p.name for p in app.etc.iterdir() if "admin-pin" in p.name) == ["admin-pin"]

    # The next start is locked, with the same PIN.
    svc.stop()
    svc = app.start()
    assert state(svc) == {"configured": True, "unlocked": False}
    unlock(svc)


@pytest.mark.mainpath
def test_unlock_cookie(app):
    svc = app.start()
    pin_request(svc, "set", PIN)
    r = pin_request(svc, "unlock", PIN)
    assert (r.status, r.body) == (200, OK)
    cookies = [v for k, v in r.headers if k.lower() == "set-cookie"]
    assert len(cookies) == 1
    assert SET_COOKIE.fullmatch(cookies[0]), cookies[0]
    token = SET_COOKIE.fullmatch(cookies[0]).group(1)
    assert state(svc, token) == {"configured": True, "unlocked": True}
    assert state(svc, token.upper()) == {"configured": True, "unlocked": False}
    assert state(svc) == {"configured": True, "unlocked": False}


@pytest.mark.parametrize("site,passes", [
    (None, True), ("", True), ("same-origin", True),
    ("same-site", False), ("cross-site", False), ("none", False), ("Same-Origin", False),
])
def test_sec_fetch_site(app, site, passes):
    svc = app.start()
    headers = {} if site is None else {"Sec-Fetch-Site": site}
    r = pin_request(svc, "set", PIN, headers=headers)
    if passes:
        assert (r.status, r.body) == (200, OK)
        assert (app.etc / "admin-pin").exists()
    else:
        assert (r.status, r.body) == (403, error_body("Same-origin request required"))
        assert not (app.etc / "admin-pin").exists()
    # Reading the state is never refused.
    assert svc.get("/api/pin", headers=headers).status == 200


@pytest.mark.parametrize("method,content_type", [
    ("POST", "application/json; charset=utf-8"),
    ("POST", "text/plain"),
    ("POST", None),
    ("DELETE", "application/json"),
    ("PUT", "application/json"),
    ("HEAD", "application/json"),
])
def test_json_post_required(app, method, content_type):
    svc = app.start()
    headers = {"Sec-Fetch-Site": "cross-site"}  # this rule comes first
    if content_type:
        headers["Content-Type"] = content_type
    r = svc.request(method, "/api/pin", body=json.dumps({"action": "set", "pin": PIN}),
                    headers=headers)
    assert r.status == 400
    assert r.body == (b"" if method == "HEAD" else error_body("JSON POST required"))
    assert not (app.etc / "admin-pin").exists()


def test_body_limit(app):
    svc = app.start()
    head = '{"action":"set","pin":"123456","pad":"'
    late = head + "x" * (1024 - len(head)) + '"}'
    r = svc.post_json("/api/pin", late)
    assert (r.status, r.body) == (400, error_body("Invalid request"))
    exact = head + "x" * (1024 - len(head) - 2) + '"}'
    assert len(exact) == 1024
    r = svc.post_json("/api/pin", exact + " " * 5000, timeout=60)  # a key derivation
    assert (r.status, r.body) == (200, OK)


@pytest.mark.parametrize("body", [
    "", "{", '{"action":"set","pin":123456}', '["set","123456"]', '"set"',
])
def test_invalid_request(app, body):
    svc = app.start()
    r = svc.post_json("/api/pin", body)
    assert (r.status, r.body) == (400, error_body("Invalid request"))


@pytest.mark.parametrize("body", [
    '{"action":"set","pin":"123456"}',
    '{"ACTION":"set","PIN":"123456"}',
    '{"Action":"set","Pin":"123456"}',
])
def test_member_names_in_any_case(app, body):
    svc = app.start()
    assert svc.post_json("/api/pin", body, timeout=60).body == OK  # a key derivation
    unlock(svc)


@pytest.mark.parametrize("pin", ["12345", "1234567890123", "123456\n", " 123456", "+123456", ""])
def test_pin_pattern(app, pin):
    svc = app.start()
    for action in ("set", "unlock"):
        r = pin_request(svc, action, pin)
        assert (r.status, r.body) == (400, error_body("Use 6 to 12 digits"))
    assert not (app.etc / "admin-pin").exists()


def test_invalid_action(app):
    svc = app.start()
    pin_request(svc, "set", PIN)
    for action in ("Unlock", "", "lock"):
        r = pin_request(svc, action, PIN)
        assert (r.status, r.body) == (400, error_body("Invalid action"))


def test_five_wrong_pins_start_a_wait(app):
    svc = app.start()
    pin_request(svc, "set", PIN)
    for _ in range(5):
        r = pin_request(svc, "unlock", OTHER_PIN)
        assert (r.status, r.body) == (401, error_body("Incorrect PIN"))
    for pin in (PIN, OTHER_PIN):
        r = pin_request(svc, "unlock", pin)
        assert (r.status, r.body) == (429, error_body("Too many attempts. Try again in one minute."))
        assert r.header("Set-Cookie") is None
    # A malformed PIN is refused for its form, not for the wait.
    assert pin_request(svc, "unlock", "1").body == error_body("Use 6 to 12 digits")
    assert state(svc) == {"configured": True, "unlocked": False}
    # Logged once, with the address of the client that guessed.
    locked = re.findall(r"(?m) PIN locked for 60 s after 5 failed attempts from "
                        r"127\.0\.0\.1:\d+$", svc.log())
    assert len(locked) == 1, svc.log()
    # The wait is that client's only: another address, and a visitor that the
    # connector brings from the tunnel, unlock.
    conn = svc.connection(timeout=60, source="127.0.0.2")
    try:
        conn.request("POST", "/api/pin", body=json.dumps({"action": "unlock", "pin": PIN}),
                     headers={"Content-Type": "application/json"})
        assert conn.getresponse().status == 200
    finally:
        conn.close()
    r = pin_request(svc, "unlock", PIN, headers={"Cf-Connecting-IP": "203.0.113.9"})
    assert r.status == 200
    assert pin_request(svc, "unlock", PIN).status == 429


def test_right_pin_resets_the_count(app):
    svc = app.start()
    pin_request(svc, "set", PIN)
    for _ in range(4):
        assert pin_request(svc, "unlock", OTHER_PIN).status == 401
    unlock(svc)
    for _ in range(4):
        assert pin_request(svc, "unlock", OTHER_PIN).status == 401
    unlock(svc)


def test_lock_with_empty_pin(app):
    svc = app.start()
    pin_request(svc, "set", PIN)
    token = unlock(svc)
    r = pin_request(svc, "lock", "", token)
    assert (r.status, r.body) == (200, OK)
    assert r.header("Set-Cookie") is None
    assert state(svc, token) == {"configured": True, "unlocked": False}
    r = pin_request(svc, "lock", "", token)
    assert (r.status, r.body) == (400, error_body("Use 6 to 12 digits"))


def test_set_while_unlocked(app):
    svc = app.start()
    pin_request(svc, "set", PIN)
    r = pin_request(svc, "set", OTHER_PIN)
    assert (r.status, r.body) == (401, error_body("Unlock administration first"))

    token = unlock(svc)
    assert pin_request(svc, "set", OTHER_PIN, token).body == OK
    assert state(svc, token) == {"configured": True, "unlocked": False}
    assert pin_request(svc, "unlock", PIN).body == error_body("Incorrect PIN")
    unlock(svc, OTHER_PIN)
    data = (app.etc / "admin-pin").read_bytes()
    assert data[16:] == hashlib.pbkdf2_hmac("sha256", OTHER_PIN.encode(), data[:16], 600000, 32)


def test_second_unlock_ends_the_first_session(app):
    svc = app.start()
    pin_request(svc, "set", PIN)
    first = unlock(svc)
    second = unlock(svc)
    assert state(svc, first)["unlocked"] is False
    assert state(svc, second)["unlocked"] is True


def test_secrets_never_reach_the_log(app):
    svc = app.start()
    pin_request(svc, "set", PIN)
    token = unlock(svc)
    pin_request(svc, "set", OTHER_PIN, token)
    pin_request(svc, "unlock", PIN)
    token = unlock(svc, OTHER_PIN)
    pin_request(svc, "lock", "", token)
    record = (app.etc / "admin-pin").read_bytes()
    svc.stop()
    log = svc.log()
    for secret in (PIN, OTHER_PIN, token, token.upper(), record[16:].hex(), record[:16].hex()):
        assert secret not in log
