"""What a browser does with /api/pin, and the PIN file as python's hashlib
describes it, for the lock's black-box tests and its benchmark."""

from __future__ import annotations

import hashlib
import json
import os
import re

COOKIE = "__Host-tunnel-admin"
PIN = "123456"
OTHER_PIN = "654321"
ITERATIONS = 600000
SET_COOKIE = re.compile(
    r"__Host-tunnel-admin=([0-9a-f]{64}); Path=/; Secure; HttpOnly; SameSite=Strict")


def error_body(text: str) -> bytes:
    return json.dumps({"error": text}, separators=(",", ":")).encode() + b"\n"


OK = b'{"ok":true}\n'


def cookie_header(token: str | None) -> dict[str, str]:
    return {"Cookie": f"{COOKIE}={token}"} if token else {}


def pin_request(svc, action: str, pin: str, token: str | None = None,
                headers: dict[str, str] | None = None, **kw):
    h = cookie_header(token)
    h.update(headers or {})
    # The key derivation is slow by design, and slower still in a sanitizer
    # build on a busy machine: wait for it rather than time the test out.
    kw.setdefault("timeout", 60)
    return svc.post_json("/api/pin", json.dumps({"action": action, "pin": pin}), headers=h, **kw)


def unlock(svc, pin: str = PIN) -> str:
    """Unlocks and returns the session token from the cookie."""
    r = pin_request(svc, "unlock", pin)
    assert r.status == 200, (r.status, r.body)
    m = SET_COOKIE.fullmatch(r.header("Set-Cookie") or "")
    assert m, r.headers
    return m.group(1)


def state(svc, token: str | None = None) -> dict:
    r = svc.get("/api/pin", headers=cookie_header(token))
    assert r.status == 200, (r.status, r.body)
    return r.json()


def pin_record(pin: str, salt: bytes | None = None) -> bytes:
    """The 48 bytes of a PIN file: salt, then PBKDF2-HMAC-SHA-256 of the PIN."""
    salt = os.urandom(16) if salt is None else salt
    return salt + hashlib.pbkdf2_hmac("sha256", pin.encode(), salt, ITERATIONS, 32)
