"""The owner's alerts, without waiting out the tunnel: the settings endpoint
(refusals, secrets written and never read back, the PIN in front of its
reads), the test button against the local receivers (each body as its
receiver expects it, each result, a receiver that refuses or is gone), and
nothing at all without settings."""

import json
import re

from lock_client import PIN, cookie_header, pin_record, unlock
from test_status import TOKEN

NTFY_TOKEN = "tk_s3cr3tntfy"
BOT_TOKEN = "123456:s3cr3tB0t"
SECRETS = ("s3cr3t", NTFY_TOKEN, BOT_TOKEN)

SETTINGS = {
    "enabled": True, "after": 2, "language": "en",
    "events": ["down", "recovered", "update"],
    "targets": [
        {"type": "ntfy", "url": "https://ntfy.example/s3cr3t-topic", "token": NTFY_TOKEN},
        {"type": "telegram", "botToken": BOT_TOKEN, "chatId": "-100200"},
        {"type": "webhook", "url": "https://hooks.example/s3cr3t?k=s3cr3t", "format": "discord"},
        {"type": "heartbeat", "url": "https://push.example/api/push/s3cr3t?status=up", "every": 5},
    ],
}

SHOWN = [
    {"type": "ntfy", "url": "https://ntfy.example", "urlSet": True, "tokenSet": True,
     "last": None},
    {"type": "telegram", "botTokenSet": True, "chatId": "-100200", "last": None},
    {"type": "webhook", "url": "https://hooks.example", "urlSet": True, "format": "discord",
     "last": None},
    {"type": "heartbeat", "url": "https://push.example", "urlSet": True, "every": 5,
     "last": None},
]

TEST_TEXT = "Test message from the tunnel's management page: alerts get through."


def put(svc, body, headers=None):
    h = {"Content-Type": "application/json"}
    h.update(headers or {})
    data = body if isinstance(body, (bytes, str)) else json.dumps(body)
    return svc.request("PUT", "/api/alerts", body=data, headers=h)


def assert_no_secret(*texts):
    for text in texts:
        if isinstance(text, bytes):
            text = text.decode(errors="replace")
        for s in SECRETS:
            assert s not in text, f"{s!r} in {text[:2000]!r}"


def test_without_settings_nothing_is_written_or_sent(app, receiver):
    svc = app.start()
    r = svc.get("/api/alerts")
    assert r.status == 200
    assert r.json() == {"enabled": False, "after": 3, "language": "en",
                        "events": ["down", "recovered"], "targets": []}
    assert svc.post_token(TOKEN).status == 200
    svc.wait_status(lambda s: s.get("edgeConnections"))
    r = svc.post_json("/api/alerts/test", "")
    assert (r.status, r.json()) == (200, {"targets": []})
    assert not [p.name for p in app.etc.iterdir() if p.name.startswith("alerts")]
    assert receiver.requests() == []


def test_settings_refusals_and_secrets(app, receiver):
    svc = app.start()
    cases = [
        ({"after": 0}, "after must be from 1 to 60 minutes"),
        ({"language": "sv"}, "language must be no or en"),
        ({"targets": [{"type": "ntfy", "url": "http://ntfy.example/x"}]},
         "target 1: url must start with https:// (plain http only to a local address)"),
        ({"targets": [{"type": "telegram", "botToken": "x", "chatId": "1"}]},
         "target 1: botToken is not a bot token"),
        ({"targets": [SETTINGS["targets"][0]] * 6}, "at most 5 targets"),
    ]
    for body, error in cases:
        r = put(svc, body)
        assert (r.status, r.json()) == (400, {"error": "Invalid alert settings: " + error}), body
    r = put(svc, SETTINGS, headers={"Content-Type": "application/json; charset=utf-8"})
    assert (r.status, r.body) == (415, b"")
    r = svc.request("POST", "/api/alerts", body=json.dumps(SETTINGS),
                    headers={"Content-Type": "application/json"})
    assert (r.status, r.body) == (405, b"")
    # A body past the 16 KiB limit is not read to its end.
    r = put(svc, '{"enabled":true,"pad":"' + "x" * 17000 + '"}')
    assert r.status == 400
    assert not (app.etc / "alerts.json").exists()

    r = put(svc, SETTINGS)
    assert r.status == 200, r.body
    assert r.json()["targets"] == SHOWN
    stored = app.etc / "alerts.json"
    assert oct(stored.stat().st_mode & 0o777) == "0o600"
    assert json.loads(stored.read_text())["targets"][1]["botToken"] == BOT_TOKEN
    got = svc.get("/api/alerts")
    assert got.json() == {**{k: SETTINGS[k] for k in ("enabled", "after", "language", "events")},
                          "targets": SHOWN}

    # A change that leaves the secrets out keeps them.
    changed = {**SETTINGS, "language": "no",
               "targets": [{"type": "ntfy"}, {"type": "telegram", "chatId": "42"}]}
    r = put(svc, changed)
    assert r.status == 200 and r.json()["language"] == "no"
    on_disk = json.loads(stored.read_text())["targets"]
    assert on_disk[0]["url"] == SETTINGS["targets"][0]["url"]
    assert on_disk[0]["token"] == NTFY_TOKEN and on_disk[1]["botToken"] == BOT_TOKEN

    # Kept across a restart, and still never shown.
    svc.end()
    svc = app.start(log_name="second.log")
    again = svc.get("/api/alerts")
    assert again.json()["language"] == "no"
    assert_no_secret(r.body, got.body, again.body, svc.log(), app.services[0].log())


def test_reads_need_the_unlocked_session_when_a_pin_is_set(app, receiver):
    app.etc.mkdir(mode=0o700, exist_ok=True)
    (app.etc / "admin-pin").write_bytes(pin_record(PIN))
    svc = app.start()
    for method in ("GET", "PUT"):
        r = svc.request(method, "/api/alerts", body=json.dumps(SETTINGS),
                        headers={"Content-Type": "application/json"})
        assert (r.status, r.json()) == (401, {"error": "Unlock administration first"}), method
    r = svc.post_json("/api/alerts/test", "")
    assert r.status == 401
    session = unlock(svc)
    assert put(svc, SETTINGS, headers=cookie_header(session)).status == 200
    r = svc.get("/api/alerts", headers=cookie_header(session))
    assert r.status == 200 and r.json()["targets"] == SHOWN
    assert svc.get("/api/alerts").status == 401


def test_the_test_button(app, receiver):
    svc = app.start()
    assert put(svc, SETTINGS).status == 200
    r = svc.post_json("/api/alerts/test", "")
    assert r.status == 200, r.body
    assert r.json() == {"targets": [{"type": t["type"], "result": "sent"}
                                    for t in SETTINGS["targets"]]}
    ntfy, = receiver.requests("ntfy.example")
    assert (ntfy["method"], ntfy["path"], ntfy["body"]) == ("POST", "/s3cr3t-topic", TEST_TEXT)
    assert ntfy["headers"]["Authorization"] == "Bearer " + NTFY_TOKEN
    assert ntfy["headers"]["Title"] == "Cloudflare Tunnel"
    telegram, = receiver.requests("api.telegram.org")
    assert telegram["path"] == f"/bot{BOT_TOKEN}/sendMessage"
    assert json.loads(telegram["body"]) == {"chat_id": "-100200",
                                            "text": "Cloudflare Tunnel\n" + TEST_TEXT}
    hook, = receiver.requests("hooks.example")
    assert hook["path"] == "/s3cr3t?k=s3cr3t"
    assert json.loads(hook["body"]) == {"content": "Cloudflare Tunnel: " + TEST_TEXT}
    ping, = receiver.requests("push.example")
    assert (ping["method"], ping["path"], ping["body"]) == \
        ("GET", "/api/push/s3cr3t?status=up", "")

    shown = svc.get("/api/alerts").json()["targets"]
    stamp = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")
    for t in shown:
        assert t["last"]["result"] == "sent" and stamp.fullmatch(t["last"]["at"]), t

    # A receiver that refuses, then one that is gone: each target's own words.
    receiver.refuse("api.telegram.org")
    r = svc.post_json("/api/alerts/test", "")
    results = r.json()["targets"]
    assert results[1] == {"type": "telegram", "result": "failed", "error": "HTTP 503"}
    assert all(x["result"] == "sent" for i, x in enumerate(results) if i != 1)
    receiver.halt()
    r = svc.post_json("/api/alerts/test", "")
    for x in r.json()["targets"]:
        assert x["result"] == "failed" and "connection refused" in x["error"].lower(), x
    shown = svc.get("/api/alerts")
    assert all(t["last"]["result"] == "failed" for t in shown.json()["targets"])
    assert_no_secret(r.body, shown.body, svc.log())
    assert "alerts: telegram: HTTP 503" in svc.log()
