#!/usr/bin/python3
"""Benchmarks of the automatic updater, each against a reference measured in the same run.

Run (as root, after scripts/build release):
    tests/blackbox/sandbox_run.py /usr/bin/python3 bench/auto_update_bench.py [--quick]

- wake-ups (context switches) of the task's thread "auto-update" over a quiet spell, with
  automatic updates off and on, against the beats of its 60-second ticker in that spell;
- a save of the settings (PUT) against a read (GET) of the same route on the same kept-alive
  connection, and against Python replacing a file of the same size the same way (write, fsync,
  rename, fsync of the directory) in the same directory;
- the same save while an automatic update downloads a slow 100 MiB asset from the local feed.

--quick shortens the quiet spells from 130 s and 190 s to 10 s and 65 s.
Prints one line per figure. Never fails on a figure.
"""

import math
import os
import statistics
import sys
import time
from pathlib import Path

import benchenv  # noqa: E402,F401  (sets up the harness path)
import harness  # noqa: E402

PATH = "/api/auto-update"
JSON = {"Content-Type": "application/json"}
# As soon as possible: a check (and here a download) starts at once.
ASAP = b'{"enabled":true,"schedule":"","at":"","day":0}'


def past_daily(minutes_ago: int) -> bytes:
    """Daily at a time that has just passed: nothing is due until tomorrow."""
    t = time.localtime(time.time() - minutes_ago * 60)
    return b'{"enabled":true,"schedule":"daily","at":"%02d:%02d","day":0}' % (t.tm_hour, t.tm_min)


def task_thread(pid: int) -> int:
    for tid in os.listdir(f"/proc/{pid}/task"):
        if Path(f"/proc/{pid}/task/{tid}/comm").read_text().strip() == "auto-update":
            return int(tid)
    raise AssertionError("no thread named auto-update")


def switches(pid: int, tid: int) -> int:
    text = Path(f"/proc/{pid}/task/{tid}/status").read_text()
    return sum(int(line.split()[1]) for line in text.splitlines()
               if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))


def count_wakeups(pid: int, tid: int, seconds: float):
    before = switches(pid, tid)
    t0 = time.monotonic()
    time.sleep(seconds)
    return switches(pid, tid) - before, time.monotonic() - t0


def bench_wakeups(svc, off_s: float, on_s: float):
    pid = svc.proc.pid
    tid = task_thread(pid)
    time.sleep(1)
    n, took = count_wakeups(pid, tid, off_s)
    print(f"task wake-ups while off: {n} in {took:.0f} s (goal: none)")
    r = svc.request("PUT", PATH, body=past_daily(1), headers=JSON)
    assert r.status == 200, r.body
    time.sleep(0.5)  # the save's own wake-up
    n, took = count_wakeups(pid, tid, on_s)
    beats = math.ceil(took / 60)
    print(f"task wake-ups while on (daily, not due): {n} in {took:.0f} s; ticker beats in that "
          f"time: at most {beats}; ratio {n / beats:.2f} (goal <= 1)")


def timed(conn, method, body=None):
    t0 = time.perf_counter()
    conn.request(method, PATH, body=body, headers=JSON if body is not None else {})
    r = conn.getresponse()
    r.read()
    assert r.status == 200, r.status
    return (time.perf_counter() - t0) * 1000


def python_replace(directory: Path, content: bytes) -> float:
    """The same replacement as the service's, in Python: ms."""
    path = directory / "reference.json"
    tmp = directory / "reference.json.new"
    t0 = time.perf_counter()
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
    try:
        os.write(fd, content)
        os.fsync(fd)
        os.fchmod(fd, 0o600)
    finally:
        os.close(fd)
    os.rename(tmp, path)
    dfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)
    return (time.perf_counter() - t0) * 1000


def summary(ms):
    ms = sorted(ms)
    return f"median {statistics.median(ms):.2f} ms, p95 {ms[int(len(ms) * 0.95)]:.2f} ms"


def saves(app, svc, rounds: int):
    """PUT and GET of the settings on one kept-alive connection, and Python's
    same replacement in the same directory, rotated round by round: three
    lists of ms."""
    conn = svc.connection(timeout=30)
    bodies = [past_daily(2), past_daily(3)]
    puts, gets, ref = [], [], []
    steps = [lambda i: puts.append(timed(conn, "PUT", bodies[i % 2])),
             lambda i: gets.append(timed(conn, "GET")),
             lambda i: ref.append(python_replace(app.etc, bodies[i % 2]))]
    for i in range(rounds):
        # Rotated, so that none always follows another's journal commit.
        for k in range(3):
            steps[(i + k) % 3](i)
    conn.close()
    return puts, gets, ref


def bench_saves(app, svc, rounds: int, label: str):
    puts, gets, ref = saves(app, svc, rounds)
    save = statistics.median(puts) - statistics.median(gets)
    py = statistics.median(ref)
    print(f"settings save {label}: PUT {summary(puts)}; GET {summary(gets)}; save's own time "
          f"(PUT less GET) {save:.2f} ms (goal < 10 ms); Python's same replacement {summary(ref)}; "
          f"ratio {save / py:.2f}")


def bench_saves_during_download(app, svc, rounds: int):
    app.start_feed(asset="slow", slow_seconds=60, pad_to=100 * 1024 * 1024)
    r = svc.request("PUT", PATH, body=ASAP, headers=JSON)
    assert r.status == 200, r.body
    deadline = time.monotonic() + 30
    while not app.update_leftovers():
        assert time.monotonic() < deadline, "the automatic download never started"
        time.sleep(0.05)
    bench_saves(app, svc, rounds, "while an automatic update downloads")
    assert app.update_leftovers(), "the download ended before the measurement did"


def main() -> int:
    quick = "--quick" in sys.argv
    app = harness.new_app()
    try:
        svc = app.start()
        bench_wakeups(svc, 10 if quick else 130, 65 if quick else 190)
        bench_saves(app, svc, 300, "idle")
        bench_saves_during_download(app, svc, 300)
    finally:
        app.cleanup()
        harness.unmount_cert()
    return 0


if __name__ == "__main__":
    sys.exit(main())
