#!/usr/bin/python3
"""The service idle beside a running, connected connector, against references measured in
the same run.

Run (as root, after scripts/build release):
    tests/blackbox/sandbox_run.py /usr/bin/python3 bench/connector_idle_bench.py [SECONDS] [--quick]

- writes: every file and directory under etc/ and bin/ (the stand-in connector's own records
  left out), compared before and after the spell (name, inode, size, mtime, ctime); goal none;
- wake-ups (context switches) of each of the service's threads over the spell, against the
  metrics reads due in it (one per 30 s); goal: the watchdog's reads and nothing else;
- resident memory after a spell with the page's poll (GET /api/status every 10 s), against the
  same service's resident memory idle without a connector, measured first; goal at most 5 MiB.

SECONDS is the length of each spell (default 600); --quick makes it 20.
Prints one line per figure. Never fails on a figure.
"""

import os
import sys
import threading
import time
from pathlib import Path

import benchenv  # noqa: E402,F401  (sets up the harness path)
from benchenv import proc_status
import harness  # noqa: E402

TOKEN = "eyJhIjoiMTIzNDU2Nzg5MCIsInQiOiJhYmNkZWYiLCJzIjoic2VjcmV0In0="


def files(app) -> dict:
    out = {}
    for top in (app.etc, app.bin):
        for p in [top, *top.rglob("*")]:
            if p.name.startswith("sim."):
                continue
            st = p.lstat()
            out[str(p)] = (st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
    return out


def threads(pid: int) -> dict:
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        base = f"/proc/{pid}/task/{tid}"
        try:
            name = Path(base + "/comm").read_text().strip()
            text = Path(base + "/status").read_text()
        except OSError:
            continue
        n = sum(int(line.split()[1]) for line in text.splitlines()
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        out[tid] = (name, n)
    return out


def poll(svc, stop: threading.Event) -> None:
    while not stop.wait(10):
        assert svc.get("/api/status").status == 200


def main() -> int:
    quick = "--quick" in sys.argv
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    spell = 20 if quick else float(args[0]) if args else 600

    app = harness.new_app()
    try:
        # The reference: the same service idle, no token, no connector.
        svc = app.start()
        time.sleep(2)
        ref_rss = proc_status(svc.proc.pid, "VmRSS")
        svc.end()

        app.write_token(TOKEN)
        svc = app.start(log_name="connected.log")
        svc.wait_status(lambda s: s["connected"], timeout=20)
        time.sleep(2)
        pid = svc.proc.pid

        before, t0 = files(app), threads(pid)
        started = time.monotonic()
        time.sleep(spell)
        took = time.monotonic() - started
        after, t1 = files(app), threads(pid)
        changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
        print(f"idle {took:.0f} s, connector connected: files changed under etc/ and bin/: "
              f"{len(changed)} {changed} (goal: none)")
        reads = int(took // 30)
        woke = {}
        for tid, (name, n) in t1.items():
            d = n - t0.get(tid, (name, n))[1]
            if d:
                woke[f"{name}/{tid}"] = d
        total = sum(woke.values())
        print(f"thread wake-ups in that time: {woke or 'none'}; total {total}; metrics reads due "
              f"(one per 30 s): {reads}; ratio {total / max(reads, 1):.2f}")

        stop = threading.Event()
        poller = threading.Thread(target=poll, args=(svc, stop))
        poller.start()
        time.sleep(spell)
        stop.set()
        poller.join()
        rss = proc_status(pid, "VmRSS")
        anon, mapped = proc_status(pid, "RssAnon"), proc_status(pid, "RssFile")
        print(f"resident memory after {spell:.0f} s polled every 10 s with a connector running: "
              f"{rss / 1024:.2f} MiB ({anon / 1024:.2f} MiB anonymous, {mapped / 1024:.2f} MiB "
              f"mapped from the executable); idle without one {ref_rss / 1024:.2f} MiB; ratio "
              f"{rss / ref_rss:.2f} (goal: at most 5 MiB)")
    finally:
        app.cleanup()
        harness.unmount_cert()
    return 0


if __name__ == "__main__":
    sys.exit(main())
