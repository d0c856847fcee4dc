"""E-mail alerts through a real mail server (Debian's aiosmtpd, the test's
own CA, mail.example in the hosts file): STARTTLS with AUTH PLAIN, implicit
TLS with AUTH LOGIN, a server without 8BITMIME, and the refusals: no
STARTTLS offered, a wrong password, a certificate for another name. The
password is written and never read back, nor logged. The proxy settings
do not apply to mail."""

import email
import email.policy
import json
from email.utils import parsedate_to_datetime

import pytest

from mail import PASSWORD, USER

TEST_SUBJECT = "Cloudflare Tunnel: Test message"
TEST_TEXT = "Test message from the tunnel's management page: alerts get through."


def target(port, security="starttls", password=PASSWORD, **extra):
    t = {"type": "email", "host": "mail.example", "port": port, "security": security,
         "username": USER, "password": password, "from": "nas@example.com",
         "to": ["owner@example.com", "second@example.org"]}
    t.update(extra)
    return t


def body(msg):
    # The parser keeps the message's CRLFs in a quoted-printable body.
    return msg.get_content().replace("\r\n", "\n")


def configure(svc, *targets, language="en"):
    r = svc.request("PUT", "/api/alerts", headers={"Content-Type": "application/json"},
                    body=json.dumps({"enabled": True, "language": language,
                                     "targets": list(targets)}))
    assert r.status == 200, r.body
    return r


def test_mail_through_starttls_and_auth(app, mail_server):
    svc = app.start()
    r = configure(svc, target(587), target(465, "tls"), target(2587))
    shown = r.json()["targets"][0]
    assert shown == {"type": "email", "host": "mail.example", "port": 587,
                     "security": "starttls", "username": USER, "passwordSet": True,
                     "from": "nas@example.com", "to": ["owner@example.com", "second@example.org"],
                     "last": None}
    r = svc.post_json("/api/alerts/test", "")
    assert r.json() == {"targets": [{"type": "email", "result": "sent"}] * 3}, r.body

    # STARTTLS: EHLO in the clear offers no AUTH; after TLS, EHLO again.
    ehlos = mail_server.events("ehlo", 587)
    assert [e["tls"] for e in ehlos] == [False, True]
    assert ehlos[0]["name"] == ehlos[1]["name"] and ehlos[0]["name"]
    assert any("STARTTLS" in line for line in ehlos[0]["offered"])
    assert not any("AUTH" in line for line in ehlos[0]["offered"])
    by_port = {m["port"]: m for m in mail_server.events("mail")}
    assert sorted(by_port) == [465, 587, 2587]
    for port, auth in ((587, "PLAIN"), (465, "LOGIN"), (2587, "PLAIN")):
        m = by_port[port]
        assert (m["tls"], m["auth"], m["user"]) == (True, auth, USER), m
        assert m["from"] == "nas@example.com"
        assert m["to"] == ["owner@example.com", "second@example.org"]

    # The message, read by Python's own parser.
    for port, encoding in ((587, "8bit"), (2587, "quoted-printable")):
        raw = by_port[port]["content"].encode()
        assert b"\n" not in raw.replace(b"\r\n", b""), "CRLF line ends only"
        assert max(len(line) for line in raw.split(b"\r\n")) <= 998
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        assert msg["Subject"] == TEST_SUBJECT
        assert msg["From"] == "Cloudflare Tunnel <nas@example.com>"
        assert msg["To"] == "owner@example.com, second@example.org"
        assert msg["MIME-Version"] == "1.0"
        assert msg["Content-Transfer-Encoding"] == encoding
        assert msg.get_content_type() == "text/plain"
        assert msg.get_content_charset() == "utf-8"
        assert msg["Message-ID"].endswith("@example.com>")
        assert parsedate_to_datetime(msg["Date"]).tzinfo is not None
        assert body(msg) == TEST_TEXT + "\n"
    assert by_port[587]["content"] != by_port[2587]["content"]

    shown = svc.get("/api/alerts")
    assert all(t["last"]["result"] == "sent" for t in shown.json()["targets"])
    assert PASSWORD not in shown.body.decode() + svc.log()


def test_norwegian_subject_and_body_and_no_proxy(app, mail_server):
    # The proxy settings are for HTTPS: mail goes straight to its server.
    svc = app.start(env={"HTTPS_PROXY": "http://127.0.0.1:9", "ALL_PROXY": "http://127.0.0.1:9"})
    configure(svc, target(2587), language="no")
    r = svc.post_json("/api/alerts/test", "")
    assert r.json()["targets"][0]["result"] == "sent", r.body
    m, = mail_server.events("mail")
    msg = email.message_from_bytes(m["content"].encode(), policy=email.policy.default)
    assert msg["Subject"] == "Cloudflare Tunnel: Testmelding"
    assert body(msg) == \
        "Testmelding fra tunnelens administrasjonsside: varslene kommer fram.\n"


@pytest.mark.parametrize("port, security, password, error", [
    (25, "starttls", PASSWORD, "the server does not offer STARTTLS"),
    (587, "starttls", "wrong-password",
     "the server refused the user name or password: 535 5.7.8 Authentication credentials invalid"),
    (2465, "tls", PASSWORD,
     "tls: failed to verify certificate: hostname mismatch"),
])
def test_refusals(app, mail_server, port, security, password, error):
    svc = app.start()
    configure(svc, target(port, security, password))
    r = svc.post_json("/api/alerts/test", "")
    assert r.json() == {"targets": [{"type": "email", "result": "failed", "error": error}]}
    assert mail_server.events("mail") == []
    if port == 25:
        # Nothing but EHLO was said in the clear.
        assert [e["tls"] for e in mail_server.events("ehlo")] == [False]
    shown = svc.get("/api/alerts").json()["targets"][0]
    assert shown["last"]["result"] == "failed" and shown["last"]["error"] == error
    assert "alerts: email: " + error in svc.log()
    assert PASSWORD not in svc.log() and "wrong-password" not in svc.log() + r.body.decode()
