"""The guard in front of the state-changing routes, seen on /api/token: the
same-origin rule, the session a PIN demands, and how sessions end."""

import json

import pytest

from lock_client import OTHER_PIN, PIN, cookie_header, error_body, pin_request, unlock

TOKEN = "eyJhIjoiMTIzNDU2Nzg5MCIsInQiOiJhYmNkZWYiLCJzIjoic2VjcmV0In0="
OK = b'{"ok":true}\n'
LOCKED = error_body("Unlock administration first")
CROSS = error_body("Same-origin request required")


def post_token(svc, token=None, site=None, method="POST"):
    headers = {"Content-Type": "application/json", **cookie_header(token)}
    if site is not None:
        headers["Sec-Fetch-Site"] = site
    return svc.request(method, "/api/token", body=json.dumps({"token": TOKEN}), headers=headers)


def saved(app) -> bool:
    return (app.etc / "tunnel-token").exists()


@pytest.mark.parametrize("pin_state", ["none", "locked", "unlocked"])
@pytest.mark.parametrize("site", [None, "", "same-origin", "same-site", "cross-site", "none",
                                  "Same-Origin"])
def test_same_origin_and_session(app, pin_state, site):
    svc = app.start()
    token = None
    if pin_state != "none":
        assert pin_request(svc, "set", PIN).status == 200
    if pin_state == "unlocked":
        token = unlock(svc)
    r = post_token(svc, token, site)
    if site not in (None, "", "same-origin"):
        assert (r.status, r.body) == (403, CROSS)
        assert not saved(app)
    elif pin_state == "locked":
        assert (r.status, r.body) == (401, LOCKED)
        assert not saved(app)
    else:
        assert (r.status, r.body) == (200, OK)
        assert saved(app)


# Browsers that send no Sec-Fetch-Site still send Origin: a page from anywhere
# but this address over https is refused as a cross-site request is.
@pytest.mark.parametrize("origin,site,passes", [
    ("https://127.0.0.1:{port}", None, True),
    ("https://evil.example", None, False),
    ("http://127.0.0.1:{port}", None, False),
    ("null", None, False),
    ("https://evil.example", "same-origin", True),
])
def test_origin_without_sec_fetch_site(app, origin, site, passes):
    svc = app.start()
    headers = {"Content-Type": "application/json", "Origin": origin.format(port=svc.port)}
    if site is not None:
        headers["Sec-Fetch-Site"] = site
    r = svc.request("POST", "/api/token", body=json.dumps({"token": TOKEN}), headers=headers)
    if passes:
        assert (r.status, r.body) == (200, OK)
    else:
        assert (r.status, r.body) == (403, CROSS)
    assert saved(app) == passes


@pytest.mark.parametrize("method", ["GET", "HEAD"])
def test_reads_pass_untouched(app, method):
    svc = app.start()
    pin_request(svc, "set", PIN)
    # Whatever the route itself answers, not the guard's refusals.
    r = post_token(svc, site="cross-site", method=method)
    assert r.status not in (401, 403), r.body


def test_session_ends_with_lock_set_and_another_unlock(app):
    svc = app.start()
    pin_request(svc, "set", PIN)
    assert post_token(svc).body == LOCKED

    first = unlock(svc)
    assert post_token(svc, first).body == OK
    second = unlock(svc)
    assert (post_token(svc, first).status, post_token(svc, second).status) == (401, 200)

    assert pin_request(svc, "lock", "", second).status == 200
    assert post_token(svc, second).body == LOCKED

    third = unlock(svc)
    assert pin_request(svc, "set", OTHER_PIN, third).status == 200
    assert post_token(svc, third).body == LOCKED
    assert pin_request(svc, "unlock", PIN).body == error_body("Incorrect PIN")
    assert post_token(svc, unlock(svc, OTHER_PIN)).body == OK


def test_upper_case_token_does_not_unlock(app):
    svc = app.start()
    pin_request(svc, "set", PIN)
    token = unlock(svc)
    assert post_token(svc, token.upper()).body == LOCKED
    assert post_token(svc, token).body == OK
