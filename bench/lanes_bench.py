#!/usr/bin/python3
"""The owner's requests while status requests pile up, and what the worker lanes
cost, each against a reference measured in the same run: the same requests
unloaded, and the previous build of the service.

Run (as root, after scripts/deps --bench, scripts/build release, and a release
build of the previous commit, e.g. from `git archive <commit>` in /tmp):
    TUI_BASE_BINARY=/tmp/base/build/release/tunnel-ui \\
        tests/blackbox/sandbox_run.py /usr/bin/python3 bench/lanes_bench.py

Prints one line per figure. Never fails on a figure: benchmarks inform, CI does not gate on them.
"""

import http.client
import json
import os
import re
import shutil
import statistics
import threading
import time
from pathlib import Path

from benchenv import proc_status, wrk  # noqa: E402  (sets up the harness path)
import harness  # noqa: E402
from lock_client import COOKIE, PIN, pin_request  # noqa: E402

JSON = {"Content-Type": "application/json"}
UNLOCK = json.dumps({"action": "unlock", "pin": PIN})
TOKEN = json.dumps({"token": "eyJhIjoiMTIzNDU2Nzg5MCIsInQiOiJhYmNkZWYiLCJzIjoic2VjcmV0In0="})
IN_FLIGHT = 50


def timed(conn, method, path, body=None, headers=None):
    """One request on a keep-alive connection: (status, ms, reply headers)."""
    t0 = time.perf_counter()
    conn.request(method, path, body=body, headers=headers or {})
    r = conn.getresponse()
    r.read()
    return r.status, (time.perf_counter() - t0) * 1000, r


def owner_requests(svc, samples, page_samples):
    """Times (ms) of unlocks, guarded token saves and GET /, and the statuses
    seen: the owner's requests on one kept-alive connection, GET / on another."""
    conn = svc.connection(timeout=180)
    got = {"unlock": [], "token save": [], "GET /": []}
    statuses = {}
    for _ in range(samples):
        status, ms, r = timed(conn, "POST", "/api/pin", UNLOCK, JSON)
        statuses[status] = statuses.get(status, 0) + 1
        got["unlock"].append(ms)
        m = re.match(rf"{COOKIE}=([0-9a-f]+)", r.getheader("Set-Cookie") or "")
        if not m:
            continue
        status, ms, _ = timed(conn, "POST", "/api/token", TOKEN,
                              {**JSON, "Cookie": f"{COOKIE}={m.group(1)}"})
        statuses[status] = statuses.get(status, 0) + 1
        got["token save"].append(ms)
    conn.close()
    page = svc.connection(timeout=30)
    for _ in range(page_samples):
        got["GET /"].append(timed(page, "GET", "/")[1])
        time.sleep(0.01)
    page.close()
    return got, statuses


class StatusLoad:
    """IN_FLIGHT clients, each keeping one GET /api/status in flight, until
    the service ends with the block."""

    def __init__(self, svc):
        self.svc = svc
        self.stop = threading.Event()
        self.replies = {}
        self.lock = threading.Lock()
        # From several addresses: the service takes at most 32 from one.
        self.threads = [threading.Thread(target=self.client, args=(f"127.0.5.{1 + i // 25}",))
                        for i in range(IN_FLIGHT)]

    def client(self, source):
        conn = None
        while not self.stop.is_set():
            try:
                conn = conn or self.svc.connection(timeout=180, source=source)
                status = timed(conn, "GET", "/api/status")[0]
            except (OSError, http.client.HTTPException):
                # A reply cut short (the write deadline runs from the end
                # of the request's header, and these queue for long).
                conn, status = None, "cut"
            with self.lock:
                self.replies[status] = self.replies.get(status, 0) + 1
        if conn:
            conn.close()

    def __enter__(self):
        for t in self.threads:
            t.start()
        time.sleep(1.0)  # every client has its request in
        return self

    def __exit__(self, *exc):
        # Ends the service too: its requests in flight then end at once
        # instead of after the queue ahead of them.
        self.stop.set()
        self.svc.stop()
        for t in self.threads:
            t.join()


def install(app, binary):
    shutil.copy2(binary, app.exe)


def bench_owner_under_status_load(app, builds, rounds=2):
    # Every metrics read hangs until its 750 ms deadline: each status
    # request holds a worker for it. (The version command's text is kept,
    # so a hanging one would hold workers only until its first run ends.)
    app.sim_config(metrics_delay_ms=600000)
    app.write_token(json.loads(TOKEN)["token"])
    goals = {"unlock": 1.5, "token save": 1.5, "GET /": 2}
    alone = {name: {k: [] for k in goals} for name, _, _ in builds}
    loaded = {name: {k: [] for k in goals} for name, _, _ in builds}
    seen = {name: ({}, {}) for name, _, _ in builds}

    def add(counts, more):
        for k, n in more.items():
            counts[k] = counts.get(k, 0) + n

    for _ in range(rounds):  # alternate, so drift hits every build alike
        for name, binary, loaded_samples in builds:
            install(app, binary)
            svc = app.start()
            if not (app.etc / "admin-pin").exists():
                assert pin_request(svc, "set", PIN).status == 200
            got, _ = owner_requests(svc, 5, 100)
            for k, v in got.items():
                alone[name][k] += v
            with StatusLoad(svc) as load:
                got, statuses = owner_requests(svc, loaded_samples, 100)
                add(seen[name][0], load.replies)
            add(seen[name][1], statuses)
            for k, v in got.items():
                loaded[name][k] += v
    app.sim_config()
    for name, _, _ in builds:
        print(f"{name}: with {IN_FLIGHT} status requests in flight and hanging metrics "
              f"(status replies meanwhile: {seen[name][0]}; owner replies {seen[name][1]}), "
              f"medians of {rounds} alternating rounds:")
        for k, goal in goals.items():
            a, b = statistics.median(loaded[name][k]), statistics.median(alone[name][k])
            print(f"  {k} {a:.2f} ms vs {b:.2f} ms unloaded: {a / b:.2f} x (goal <= {goal})")


def alternate(app, builds, rounds, measure):
    """measure(svc) for each build, builds alternating round by round so that
    drift on a shared machine hits them alike: {name: [results]}."""
    out = {name: [] for name, _, _ in builds}
    for _ in range(rounds):
        for name, binary, _ in builds:
            install(app, binary)
            svc = app.start()
            out[name].append(measure(svc))
            svc.stop()
    return out


def bench_idle_memory(app, builds, rounds=5):
    def measure(svc):
        time.sleep(1.0)
        return proc_status(svc.proc.pid, "VmRSS"), proc_status(svc.proc.pid, "Threads")

    got = alternate(app, builds, rounds, measure)
    (new, _, _), (old, _, _) = builds
    a, b = (statistics.median(r for r, _ in got[n]) for n in (new, old))
    print(f"idle resident memory, median of {rounds} starts: {new} {a / 1024:.2f} MiB "
          f"({got[new][0][1]} threads), {old} {b / 1024:.2f} MiB ({got[old][0][1]} threads): "
          f"{a / b:.3f} x (goal <= 1)")


def bench_throughput(app, builds, rounds=3):
    if not Path("/usr/bin/wrk").exists():
        print("wrk not installed (scripts/deps --bench): skipped throughput")
        return
    got = alternate(app, builds, rounds, lambda svc: wrk(f"https://127.0.0.1:{svc.port}/", 6))
    (new, _, _), (old, _, _) = builds
    a, b = (statistics.median(r.rps for r in got[n]) for n in (new, old))
    errs = {n: "; ".join(sorted({r.errors for r in got[n]})) for n in (new, old)}
    print(f"GET / over TLS, keep-alive, 50 connections, median of {rounds} x 6 s: {new} {a:.0f} "
          f"req/s ({errs[new]}), {old} {b:.0f} req/s ({errs[old]}): {a / b:.3f} x (goal >= 1)")


def main():
    base = os.environ.get("TUI_BASE_BINARY")
    builds = [("this build", harness.BINARY, 5)]
    if base:
        # The previous build answers the owner only after the status queue
        # ahead of it: few samples.
        builds.append(("previous build", Path(base).resolve(), 2))
    else:
        print("TUI_BASE_BINARY not set: no comparison with the previous build")
    print(f"load average at the start: {os.getloadavg()[0]:.1f}")
    app = harness.new_app()
    try:
        bench_owner_under_status_load(app, builds)
        if base:
            bench_idle_memory(app, builds)
            bench_throughput(app, builds)
        print(f"load average at the end: {os.getloadavg()[0]:.1f}")
    finally:
        app.cleanup()
        harness.unmount_cert()


if __name__ == "__main__":
    main()
