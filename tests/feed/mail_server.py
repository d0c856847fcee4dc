#!/usr/bin/python3
"""A real mail server for the e-mail alerts: Debian's aiosmtpd, with TLS from
a CA of its own (ca.crt in its directory, which the sandbox binds over the
system's CA bundle) for the name mail.example, on these ports:

  587   STARTTLS offered and required before AUTH (PLAIN and LOGIN) and mail
  465   implicit TLS, AUTH LOGIN only
  2587  STARTTLS, no 8BITMIME
  25    no STARTTLS at all (so no AUTH either)
  2465  implicit TLS with a certificate for another name

AUTH takes one user and password (--user, --password). Every EHLO (name,
whether TLS was on) and every message accepted (envelope, AUTH mechanism and
user, TLS, the message's bytes as received) is appended to events.jsonl.

Usage: mail_server.py --dir DIR --user USER --password PASSWORD
Prints "ready" on standard output once every port listens.
"""

from __future__ import annotations

import argparse
import json
import ssl
import sys
import threading
from pathlib import Path

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

from release_feed import make_ca, sign_cert

HOST = "mail.example"


class Recorder:
    def __init__(self, directory: Path, port: int, implicit_tls: bool = False):
        self.path = directory / "events.jsonl"
        self.port = port
        self.implicit_tls = implicit_tls
        self.lock = threading.Lock()

    def write(self, entry: dict) -> None:
        entry["port"] = self.port
        with self.lock, open(self.path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def tls(self, session) -> bool:
        # aiosmtpd sets session.ssl only for STARTTLS.
        return self.implicit_tls or session.ssl is not None

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        self.write({"event": "ehlo", "name": hostname, "tls": self.tls(session),
                    "offered": responses})
        session.host_name = hostname
        return responses

    async def handle_DATA(self, server, session, envelope):
        content = envelope.content
        if isinstance(content, str):
            content = content.encode()
        self.write({"event": "mail", "from": envelope.mail_from, "to": envelope.rcpt_tos,
                    "options": envelope.mail_options, "tls": self.tls(session),
                    "auth": getattr(session, "auth_mechanism", None),
                    "user": getattr(session, "auth_user", None),
                    "content": content.decode("utf-8", errors="replace")})
        return "250 2.0.0 Message accepted"


def authenticator(user: str, password: str):
    def check(server, session, envelope, mechanism, auth_data):
        ok = (auth_data.login.decode() == user and auth_data.password.decode() == password)
        if ok:
            session.auth_mechanism = mechanism
            session.auth_user = user
        return AuthResult(success=ok, handled=False)
    return check


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True, type=Path)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--bind", default="127.0.0.1")
    a = ap.parse_args()
    if not (a.dir / "ca.crt").exists():
        make_ca(a.dir, "Test Mail CA")
        sign_cert(a.dir, "server", [HOST])
        sign_cert(a.dir, "other", ["other.example"])

    def tls(name: str) -> ssl.SSLContext:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.dir / f"{name}.crt", a.dir / f"{name}.key")
        return ctx

    check = authenticator(a.user, a.password)
    common = dict(hostname=a.bind, server_hostname=HOST, authenticator=check)
    servers = [
        Controller(Recorder(a.dir, 587), port=587, tls_context=tls("server"),
                   require_starttls=True, auth_require_tls=True, **common),
        # aiosmtpd counts only STARTTLS as TLS for AUTH; this port has no other way.
        Controller(Recorder(a.dir, 465, True), port=465, ssl_context=tls("server"),
                   auth_require_tls=False, auth_exclude_mechanism=["PLAIN"], **common),
        Controller(Recorder(a.dir, 2587), port=2587, tls_context=tls("server"),
                   require_starttls=True, auth_require_tls=True, decode_data=True, **common),
        Controller(Recorder(a.dir, 25), port=25, auth_require_tls=True, **common),
        Controller(Recorder(a.dir, 2465, True), port=2465, ssl_context=tls("other"),
                   auth_require_tls=False, **common),
    ]
    for s in servers:
        s.start()
    print("ready", flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    for s in servers:
        s.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
