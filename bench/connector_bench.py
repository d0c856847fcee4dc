#!/usr/bin/python3
"""Benchmarks of connector supervision, each against a reference measured in the same run.

Run (as root, after scripts/build release):
    tests/blackbox/sandbox_run.py /usr/bin/python3 bench/connector_bench.py

Prints one line per figure. Never fails on a figure: benchmarks inform, CI does not gate on them.
"""

import http.client
import os
import re
import statistics
import subprocess
import threading
import time
from pathlib import Path

from benchenv import proc_status  # noqa: E402  (sets up the harness path)
import harness  # noqa: E402

TOKEN = "eyJhIjoiMTIzNDU2Nzg5MCIsInQiOiJhYmNkZWYiLCJzIjoic2VjcmV0In0="
FLOOD_LINES = 1_000_000


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def median_ms(samples):
    return statistics.median(samples) * 1000


def timed(fn, n):
    out = []
    for _ in range(n):
        t0 = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t0)
    return out


def status_cost(app, svc, rounds=10, per_round=10):
    """One status request against what it must do anyway: one version run of
    the launcher and one GET of the connector's readiness; medians in ms,
    interleaved in rounds so that both see the same machine."""
    conn = svc.connection()

    def status():
        conn.request("GET", "/api/status")
        conn.getresponse().read()

    def reference():
        subprocess.run([str(app.bin / "cloudflared"), "--version"], capture_output=True,
                       check=True)
        c = http.client.HTTPConnection("127.0.0.1", 38084, timeout=1)
        c.request("GET", "/ready")
        c.getresponse().read()
        c.close()

    status()
    ours, ref = [], []
    for _ in range(rounds):
        ours += timed(status, per_round)
        ref += timed(reference, per_round)
    conn.close()
    return median_ms(ours), median_ms(ref)


def status_against_base(app, base_binary, rounds=5, per_round=20):
    """Status requests of this build against the build before (a copy of its
    binary put in the same app), one service at a time in alternating rounds,
    each connected to the same simulated connector: medians in ms."""
    ours_binary = app.exe.read_bytes()
    base = Path(base_binary).read_bytes()
    got = {"ours": [], "base": []}
    app.write_token(TOKEN)
    try:
        for _ in range(rounds):
            for side, binary in (("ours", ours_binary), ("base", base)):
                app.exe.write_bytes(binary)
                svc = app.start()
                svc.wait_status(lambda s: s["connected"])
                conn = svc.connection()

                def status():
                    conn.request("GET", "/api/status")
                    conn.getresponse().read()

                status()
                got[side] += timed(status, per_round)
                conn.close()
                svc.stop()
                app.kill_sims()
    finally:
        app.exe.write_bytes(ours_binary)
        os.unlink(app.etc / "tunnel-token")
    return median_ms(got["ours"]), median_ms(got["base"])


def counting_launcher(app):
    """Puts a launcher in place that notes each version run; returns the count."""
    runs = app.dir / "version-runs"
    (app.bin / "cloudflared").write_text(
        '#!/bin/sh\n[ "$1" = --version ] && echo run >> ' + str(runs) + "\n"
        f'exec "$(dirname "$0")/cloudflared-{harness.ARCH}" "$@"\n')
    return lambda: len(runs.read_text().splitlines()) if runs.exists() else 0


def cpu_with_children(pid):
    """CPU-seconds of a process and of its children it has reaped."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return sum(int(f) for f in fields[11:15]) / os.sysconf("SC_CLK_TCK")


def status_runs(app, svc, runs, n=100):
    """n status requests on one kept-alive connection after a first one:
    (version runs started by them, CPU-seconds of the service and its
    children per request)."""
    conn = svc.connection()

    def status():
        conn.request("GET", "/api/status")
        conn.getresponse().read()

    status()
    runs0, cpu0 = runs(), cpu_with_children(svc.proc.pid)
    for _ in range(n):
        status()
    started, cpu = runs() - runs0, cpu_with_children(svc.proc.pid) - cpu0
    conn.close()
    return started, cpu / n


def bench_status_cost(app, svc):
    ours, ref = status_cost(app, svc)
    print(f"status request: median {ours:.2f} ms; launcher --version + readiness GET: "
          f"{ref:.2f} ms; ratio {ours / ref:.2f} (goal <= 1.2)")


def page_latency(svc, n):
    conn = svc.connection()

    def page():
        conn.request("GET", "/")
        conn.getresponse().read()

    page()
    samples = timed(page, n)
    conn.close()
    return samples


def bench_status_load(svc):
    """GET / for one client while 20 others each keep a status request going."""
    unloaded = page_latency(svc, 100)
    stop = threading.Event()
    done = [0]

    def poller():
        conn = svc.connection(timeout=30)
        while not stop.is_set():
            conn.request("GET", "/api/status")
            conn.getresponse().read()
            done[0] += 1
        conn.close()

    threads = [threading.Thread(target=poller) for _ in range(20)]
    for t in threads:
        t.start()
    time.sleep(0.5)
    loaded = page_latency(svc, 100)
    stop.set()
    for t in threads:
        t.join()
    print(f"GET / with 20 status requests at once: median {median_ms(loaded):.2f} ms "
          f"(p95 {sorted(loaded)[94] * 1000:.2f}) vs {median_ms(unloaded):.2f} ms unloaded; "
          f"ratio {median_ms(loaded) / median_ms(unloaded):.2f} (goal <= 2); "
          f"{done[0]} status replies meanwhile")


def last_line_logged(log_path, marker, timeout, after=0):
    """Waits until the log's tail, past byte `after`, holds marker; returns
    the time and the log's size then."""
    deadline = time.monotonic() + timeout
    with open(log_path, "rb") as f:
        while time.monotonic() < deadline:
            f.seek(0, os.SEEK_END)
            size = f.tell()
            f.seek(max(after, size - 4096))
            if marker in f.read():
                return time.monotonic(), size
            time.sleep(0.005)
    raise RuntimeError("the flood's last line never reached the log")


def capture(app, lines=FLOOD_LINES, again=True):
    """The service capturing a flood of console lines against grep copying the
    same lines from a pipe into a file: {"ours_s", "ref_s", "rss_kib": before,
    after the flood and (again) after a second flood through a restarted
    connector}. The token is left saved."""
    marker = f"flood line {lines:07d} of {lines}".encode()
    token_file = app.root / "bench-token"
    token_file.write_text(TOKEN + "\n")
    app.sim_config(("flood", lines), ("exit", 0), quiet=1, metrics=0)
    out = app.root / "grep-copy.txt"
    args = [str(app.bin / "cloudflared"), "tunnel", "--no-autoupdate", "--metrics",
            "127.0.0.1:38084", "--loglevel", "info", "run", "--token-file", str(token_file)]
    t0 = time.monotonic()
    with open(out, "wb") as sink:
        producer = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        grep = subprocess.run(["grep", "--line-buffered", ""], stdin=producer.stderr,
                              stdout=sink)
        producer.stderr.close()
        producer.wait()
    ref_seconds = time.monotonic() - t0
    assert grep.returncode == 0 and marker in out.read_bytes()[-4096:]
    out.unlink()

    # The service: the connector floods and then stays up.
    app.sim_config(("flood", lines), quiet=1, metrics=0)
    svc = app.start()
    rss0 = proc_status(svc.proc.pid, "VmRSS")
    t0 = time.monotonic()
    assert svc.post_token(TOKEN).status == 200
    t1, size = last_line_logged(svc.log_path, marker, timeout=300)
    ours_seconds = t1 - t0
    time.sleep(0.5)
    rss = [rss0, proc_status(svc.proc.pid, "VmRSS")]

    if again:  # a second flood through a restarted connector
        assert svc.post_token(TOKEN).status == 200
        last_line_logged(svc.log_path, marker, timeout=300, after=size)
        time.sleep(0.5)
        rss.append(proc_status(svc.proc.pid, "VmRSS"))
    svc.stop()
    app.kill_sims()
    return {"ours_s": ours_seconds, "ref_s": ref_seconds, "rss_kib": rss}


def bench_capture(app):
    got = capture(app, FLOOD_LINES)
    ours, ref = got["ours_s"], got["ref_s"]
    rss0, rss1, rss2 = got["rss_kib"]
    print(f"capture of {FLOOD_LINES} lines: {FLOOD_LINES / ours:,.0f} lines/s "
          f"({ours:.2f} s); grep --line-buffered pipe to file: "
          f"{FLOOD_LINES / ref:,.0f} lines/s ({ref:.2f} s); "
          f"ratio {ref / ours:.2f} (goal >= 0.5)")
    print(f"service RSS: {rss0 / 1024:.2f} MiB before, {rss1 / 1024:.2f} MiB after 1M lines, "
          f"{rss2 / 1024:.2f} MiB after 2M lines (goal: flat)")


def bench_restarts(app, count=1000):
    """A connector that ends at once, restarted through the token endpoint
    (which skips the back-off): descriptors, threads and memory before/after."""
    app.sim_config(("exit", 1), quiet=1, metrics=0)
    events = app.bin / "sim.events"
    if events.exists():
        events.unlink()
    svc = app.start()
    assert svc.post_token(TOKEN).status == 200
    app.wait_sim("exit")
    time.sleep(0.5)
    pid = svc.proc.pid
    before = (fd_count(pid), proc_status(pid, "Threads"), proc_status(pid, "VmRSS"))
    conn = svc.connection()
    body = ('{"token":"' + TOKEN + '"}').encode()
    t0 = time.monotonic()
    for i in range(count):
        conn.request("POST", "/api/token", body=body, headers={"Content-Type": "application/json"})
        conn.getresponse().read()
        # One start per request: wait until this one has been started.
        deadline = time.monotonic() + 10
        while events.read_bytes().count(b"start ") < i + 2 and time.monotonic() < deadline:
            time.sleep(0.001)
    seconds = time.monotonic() - t0
    conn.close()
    # Each stop arms a kill 4 s later that holds the child's pidfd until then.
    soon = fd_count(pid)
    time.sleep(5)
    after = (fd_count(pid), proc_status(pid, "Threads"), proc_status(pid, "VmRSS"))
    starts = events.read_bytes().count(b"start ") - 1
    print(f"{starts} connector restarts in {seconds:.1f} s: descriptors {before[0]} -> {after[0]} "
          f"({soon} while the last kills were pending), threads {before[1]} -> {after[1]}, "
          f"RSS {before[2] / 1024:.2f} -> {after[2] / 1024:.2f} MiB (goal: unchanged)")
    svc.stop()


def main():
    app = harness.new_app()
    try:
        app.write_token(TOKEN)
        svc = app.start()
        svc.wait_status(lambda s: s["connected"])
        bench_status_cost(app, svc)
        bench_status_load(svc)
        svc.stop()
        app.kill_sims()
        os.unlink(app.etc / "tunnel-token")
        bench_capture(app)
        os.unlink(app.etc / "tunnel-token")
        bench_restarts(app)
    finally:
        app.cleanup()
        harness.unmount_cert()


if __name__ == "__main__":
    main()
