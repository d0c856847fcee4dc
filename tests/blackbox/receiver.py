"""The local alert receiver (tests/feed/alert_receiver.py) as a process of the
test's sandbox, with the hosts file and its CA bound in place: the service
reaches it under the receivers' names with verified TLS."""

from __future__ import annotations

import json
import os
import subprocess
import time
from pathlib import Path

import harness

SCRIPT = harness.SOURCE_DIR / "tests" / "feed" / "alert_receiver.py"
HOSTS = ("ntfy.example", "api.telegram.org", "hooks.example", "push.example")


class Receiver:
    def __init__(self, directory: Path):
        self.dir = directory
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "requests.jsonl").write_text("")
        self.proc = None
        self.start()
        hosts = self.dir / "hosts"
        hosts.write_text("127.0.0.1 localhost\n::1 localhost\n" +
                         "".join(f"127.0.0.1 {h}\n" for h in HOSTS))
        self.mounts = [Path("/etc/hosts"), harness.SYSTEM_CA_BUNDLE]
        subprocess.run(["mount", "--bind", str(hosts), "/etc/hosts"], check=True)
        subprocess.run(["mount", "--bind", str(self.dir / "ca.crt"),
                        str(harness.SYSTEM_CA_BUNDLE)], check=True)

    def start(self) -> None:
        """Starts (again) listening: the end of an outage."""
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(SCRIPT), "--dir", str(self.dir)],
            stdout=subprocess.PIPE, stderr=open(self.dir / "receiver.log", "ab"), text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise AssertionError(f"receiver did not start: {(self.dir / 'receiver.log').read_text()}")

    def halt(self) -> None:
        """Stops listening: every receiver is out of reach."""
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def refuse(self, *hosts: str) -> None:
        """These hosts answer 503 from now on (none: all answer)."""
        (self.dir / "control.json.new").write_text(json.dumps({"refuse": list(hosts)}))
        os.replace(self.dir / "control.json.new", self.dir / "control.json")

    def requests(self, host: str | None = None, refused: bool = False) -> list[dict]:
        out = []
        for line in (self.dir / "requests.jsonl").read_text().splitlines():
            r = json.loads(line)
            if (host is None or r["host"] == host) and r["refused"] == refused:
                out.append(r)
        return out

    def wait(self, host: str, count: int = 1, timeout: float = 60.0,
             refused: bool = False) -> list[dict]:
        deadline = time.monotonic() + timeout
        while True:
            got = self.requests(host, refused)
            if len(got) >= count:
                return got
            assert time.monotonic() < deadline, \
                f"{host} got {len(got)} requests, wanted {count}: {self.requests()}"
            time.sleep(0.05)

    def stop(self) -> None:
        self.halt()
        for m in reversed(self.mounts):
            subprocess.run(["umount", str(m)], check=False, capture_output=True)
        self.mounts = []
