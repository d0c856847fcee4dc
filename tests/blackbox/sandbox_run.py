#!/usr/bin/python3
"""Runs a command in fresh Linux namespaces for one black-box test file.

Usage: sandbox_run.py COMMAND...

Re-executes itself under `unshare --mount --net --pid --fork --kill-child`,
then, inside: makes mounts private (so nothing reaches the host), brings up
the private loopback, and runs COMMAND. Every process it starts dies with it.
"""

import os
import subprocess
import sys

CERT_MOUNT = "/usr/builtin/etc/certificate"


def main() -> int:
    args = sys.argv[1:]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    if os.environ.get("TUI_SANDBOX") != "1":
        os.makedirs(CERT_MOUNT, exist_ok=True)  # mount point only; never written
        env = dict(os.environ, TUI_SANDBOX="1")
        cmd = ["unshare", "--mount", "--net", "--pid", "--fork", "--kill-child", "--mount-proc",
               sys.executable, os.path.abspath(__file__), *args]
        return subprocess.run(cmd, env=env).returncode
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    return subprocess.run(args).returncode


if __name__ == "__main__":
    sys.exit(main())
