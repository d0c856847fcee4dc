"""The real mail server (tests/feed/mail_server.py, Debian's aiosmtpd) as a
process of the test's sandbox, with the hosts file and its CA bound in
place: the service reaches mail.example with verified TLS."""

from __future__ import annotations

import json
import subprocess
from pathlib import Path

import harness

SCRIPT = harness.SOURCE_DIR / "tests" / "feed" / "mail_server.py"
USER = "nas@example.com"
PASSWORD = "s3cr3t-mail-pw"


class MailServer:
    def __init__(self, directory: Path):
        self.dir = directory
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "events.jsonl").write_text("")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(SCRIPT), "--dir", str(self.dir), "--user", USER,
             "--password", PASSWORD],
            stdout=subprocess.PIPE, stderr=open(self.dir / "server.log", "ab"), text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise AssertionError(f"mail server did not start: {(self.dir / 'server.log').read_text()}")
        hosts = self.dir / "hosts"
        hosts.write_text("127.0.0.1 localhost mail.example other.example\n::1 localhost\n")
        self.mounts = [Path("/etc/hosts"), harness.SYSTEM_CA_BUNDLE]
        subprocess.run(["mount", "--bind", str(hosts), "/etc/hosts"], check=True)
        subprocess.run(["mount", "--bind", str(self.dir / "ca.crt"),
                        str(harness.SYSTEM_CA_BUNDLE)], check=True)

    def events(self, event: str | None = None, port: int | None = None) -> list[dict]:
        out = []
        for line in (self.dir / "events.jsonl").read_text().splitlines():
            e = json.loads(line)
            if (event is None or e["event"] == event) and (port is None or e["port"] == port):
                out.append(e)
        return out

    def stop(self) -> None:
        self.mounts = harness.stop_stand_in(self.proc, self.mounts)
