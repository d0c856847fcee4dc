#!/usr/bin/python3
"""The shipped binary against the link it replaced: fully static (-static-pie)
vs the same objects linked static but for glibc (the reference, linked here
in the same run). Stripped size, idle resident memory after start (median of
several starts), and the same with a connector running on a new kernel and
as on Linux 3.10 and 5.0 (tests/oldkernel/old_kernel).

Run (as root, after scripts/build release):
    tests/blackbox/sandbox_run.py /usr/bin/python3 bench/static_bench.py

Prints one line per figure. Never fails on a figure.
"""

import os
import re
import shlex
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

from benchenv import proc_status  # sets up the harness path
import harness

BUILD = harness.BUILD_DIR
TOKEN = "eyJhIjoiMTIzNDU2Nzg5MCIsInQiOiJhYmNkZWYiLCJzIjoic2VjcmV0In0="
STARTS = 5


def link_reference(out: Path) -> None:
    """The release link line with the old options: glibc shared, the rest static."""
    line = subprocess.run(["ninja", "-C", str(BUILD), "-t", "commands", "tunnel-ui"],
                          capture_output=True, text=True, check=True).stdout.splitlines()[-1]
    link = line.split(" && ")[1]
    args = [a for a in shlex.split(link) if a != "-static-pie" and not a.startswith("-Wl,--wrap")]
    args = [str(out) if prev == "-o" else a for prev, a in zip([""] + args, args)]
    args[1:1] = ["-static-libstdc++", "-static-libgcc"]
    subprocess.run(args, cwd=BUILD, check=True, capture_output=True)


def stripped_size(binary: Path) -> int:
    with tempfile.NamedTemporaryFile() as f:
        subprocess.run(["strip", "-o", f.name, str(binary)], check=True)
        return os.path.getsize(f.name)


def idle_rss_mib(binary: Path, old_kernel: str = "", connector: bool = False) -> float:
    """Median VmRSS one second after the service listens (and its connector is up)."""
    os.environ["TUI_BINARY"] = str(binary)
    harness.BINARY = binary
    harness.OLD_KERNEL = old_kernel
    samples = []
    for _ in range(STARTS):
        app = harness.new_app()
        try:
            if connector:
                app.write_token(TOKEN)
            svc = app.start()
            if connector:
                svc.wait_status(lambda s: s["connected"])
            time.sleep(1.0)
            samples.append(proc_status(svc.proc.pid, "VmRSS") / 1024)
            svc.stop()
        finally:
            app.cleanup()
            harness.unmount_cert()
    return statistics.median(samples)


def main():
    shipped = harness.BINARY
    with tempfile.TemporaryDirectory() as tmp:
        ref = Path(tmp) / "tunnel-ui-glibc"
        link_reference(ref)
        for name, b in (("static-pie", shipped), ("reference", ref)):
            verdict = subprocess.run(["file", "-b", str(b)], capture_output=True,
                                     text=True).stdout
            print(f"{name}: file: {re.sub(r', BuildID.*?,', ',', verdict.strip())}")
            ldd = subprocess.run(["ldd", str(b)], capture_output=True, text=True)
            print(f"{name}: ldd: {' '.join((ldd.stdout + ldd.stderr).split())}")

        s, r = stripped_size(shipped), stripped_size(ref)
        print(f"stripped size: {s / 2**20:.2f} MiB vs {r / 2**20:.2f} MiB reference "
              f"({s / r:.2f} x; goal <= 8 MiB)")

        rows = [("idle, no connector", "", False), ("idle, connector running", "", True),
                ("idle, connector running, as Linux 5.0", "424", True),
                ("idle, connector running, as Linux 3.10", "314", True)]
        for label, kernel, connector in rows:
            a = idle_rss_mib(shipped, kernel, connector)
            b = idle_rss_mib(ref, kernel, connector)
            print(f"{label}: resident {a:.2f} MiB vs {b:.2f} MiB reference ({a / b:.2f} x; "
                  f"goal <= 5 MiB), median of {STARTS} starts")


if __name__ == "__main__":
    main()
