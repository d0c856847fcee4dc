#!/usr/bin/python3
"""Benchmarks of the administration lock, each against a reference measured in the same run.

Run (as root, after building tunnel-ui and cloudflared_sim in release):
    TUI_BINARY=build/<dir>/tunnel-ui TUI_BUILD_DIR=build/<dir> \\
        tests/blackbox/sandbox_run.py /usr/bin/python3 bench/lock_bench.py

Prints one line per figure. Never fails on a figure: benchmarks inform, CI does not gate on them.
"""

import hashlib
import json
import os
import statistics
import sys
import threading
import time
from pathlib import Path

import benchenv  # noqa: E402,F401  (sets up the harness path)
import harness  # noqa: E402
from lock_client import COOKIE, ITERATIONS, PIN, pin_request, unlock  # noqa: E402

JSON = {"Content-Type": "application/json"}
UNLOCK = json.dumps({"action": "unlock", "pin": PIN})


def timed(conn, method, path, body=None, headers=None):
    """One request on a keep-alive connection: (status, ms)."""
    t0 = time.perf_counter()
    conn.request(method, path, body=body, headers=headers or {})
    r = conn.getresponse()
    r.read()
    return r.status, (time.perf_counter() - t0) * 1000


def summary(ms):
    ms = sorted(ms)
    return f"median {statistics.median(ms):.2f} ms, p95 {ms[int(len(ms) * 0.95)]:.2f}, max {ms[-1]:.2f}"


def derivation(svc, rounds=15):
    """An unlock (one derivation) less a GET /api/pin, against hashlib with the
    same parameters, interleaved: {"ours_ms", "ref_ms"} medians and, since the
    machine is shared and the fastest round is the least disturbed one,
    {"ours_fastest_ms", "ref_fastest_ms"}, plus the unlock's and the GET's own
    medians."""
    conn = svc.connection(timeout=30)
    ours, base, ref = [], [], []
    for _ in range(rounds):
        status, ms = timed(conn, "POST", "/api/pin", UNLOCK, JSON)
        assert status == 200, status
        ours.append(ms)
        base.append(timed(conn, "GET", "/api/pin")[1])
        t0 = time.perf_counter()
        hashlib.pbkdf2_hmac("sha256", PIN.encode(), os.urandom(16), ITERATIONS, 32)
        ref.append((time.perf_counter() - t0) * 1000)
    conn.close()
    return {"ours_ms": statistics.median(ours) - statistics.median(base),
            "ref_ms": statistics.median(ref),
            "ours_fastest_ms": min(ours) - min(base), "ref_fastest_ms": min(ref),
            "unlock_ms": statistics.median(ours), "get_ms": statistics.median(base)}


def bench_derivation(svc):
    d = derivation(svc)
    print(f"one derivation ({ITERATIONS} rounds): median {d['ours_ms']:.1f} ms (unlock "
          f"{d['unlock_ms']:.1f} ms less GET /api/pin {d['get_ms']:.2f} ms), "
          f"fastest {d['ours_fastest_ms']:.1f} ms; {sys.executable} hashlib median "
          f"{d['ref_ms']:.1f} ms, fastest {d['ref_fastest_ms']:.1f} ms; ratio "
          f"{d['ours_ms'] / d['ref_ms']:.2f} median, "
          f"{d['ours_fastest_ms'] / d['ref_fastest_ms']:.2f} fastest (goal <= 1.1)")
    return d["ours_ms"]


def probe(svc, seconds):
    """Latencies of GET / and GET /api/status from another client, each on its own connection."""
    out = {"/": [], "/api/status": []}
    conns = {p: svc.connection(timeout=30) for p in out}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for path, conn in conns.items():
            status, ms = timed(conn, "GET", path)
            assert status == 200, (path, status)
            out[path].append(ms)
        time.sleep(0.02)
    for c in conns.values():
        c.close()
    return out


def bench_pages_during_unlocks(svc, derive_ms):
    base = probe(svc, 4)
    for path, ms in base.items():
        print(f"GET {path} alone: {summary(ms)}")
    for streams in (1, 6):
        stop = threading.Event()
        counts = {}
        lock = threading.Lock()

        def attempts():
            conn = svc.connection(timeout=60)
            while not stop.is_set():
                status, _ = timed(conn, "POST", "/api/pin", UNLOCK, JSON)
                with lock:
                    counts[status] = counts.get(status, 0) + 1
            conn.close()

        threads = [threading.Thread(target=attempts) for _ in range(streams)]
        for t in threads:
            t.start()
        time.sleep(0.5)
        during = probe(svc, 8)
        stop.set()
        for t in threads:
            t.join()
        replies = ", ".join(f"{n}x{s}" for s, n in sorted(counts.items()))
        for path, ms in during.items():
            print(f"GET {path} during {streams} unlock stream(s) ({replies}): {summary(ms)}; "
                  f"median ratio to alone {statistics.median(ms) / statistics.median(base[path]):.2f} "
                  f"(one derivation {derive_ms:.0f} ms)")


def bench_guard(svc, derive_ms, n=400):
    """A guarded request that passes against one the guard lets through unchecked."""
    token = unlock(svc)
    cookie = {"Cookie": f"{COOKIE}={token}"}
    conn = svc.connection()
    cases = [
        ("GET /api/token (guard passes it unchecked)", "GET", None, {}, 405),
        ("POST /api/token, live session (one SHA-256, passes)", "POST", "{", {**JSON, **cookie}, 400),
        ("POST /api/token, wrong cookie (one SHA-256, 401)", "POST", "{",
         {**JSON, "Cookie": f"{COOKIE}={'0' * 64}"}, 401),
        ("POST /api/token, no cookie (401)", "POST", "{", JSON, 401),
    ]
    results = {}
    for _ in range(3):  # interleaved rounds, so drift hits every case alike
        for name, method, body, headers, want in cases:
            for _ in range(n // 3):
                status, ms = timed(conn, method, "/api/token", body, headers)
                assert status == want, (name, status)
                results.setdefault(name, []).append(ms)
    conn.close()
    ref = statistics.median(results[cases[0][0]])
    for name, ms in results.items():
        med = statistics.median(ms)
        print(f"{name}: {summary(ms)}; {med - ref:+.3f} ms against the unchecked GET; "
              f"{med / derive_ms * 100:.2f}% of one derivation")


def main():
    app = harness.new_app()
    try:
        svc = app.start()
        assert pin_request(svc, "set", PIN).status == 200
        derive = bench_derivation(svc)
        bench_pages_during_unlocks(svc, derive)
        bench_guard(svc, derive)
        svc.stop()
    finally:
        app.cleanup()
        harness.unmount_cert()


if __name__ == "__main__":
    main()
