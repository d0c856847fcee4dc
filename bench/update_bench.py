#!/usr/bin/python3
"""Benchmarks of connector updates, each against a reference measured in the same run.

Run (as root, after scripts/build release):
    tests/blackbox/sandbox_run.py /usr/bin/python3 bench/update_bench.py

- a 150 MiB asset downloaded, hashed, checked and installed by a manual update, against
  `curl -o file` then `sha256sum file` from the same local feed (and against the same plus a
  flush to disk, which the installer does and curl does not); resident memory during it;
- a cached release check against GET / on the same kept-alive connection;
- GET / and /api/status latency while a download runs, against unloaded.

Prints one line per figure. Never fails on a figure.
"""

import os
import resource
import statistics
import subprocess
import threading
import time
from pathlib import Path

from benchenv import cpu_seconds, proc_status  # noqa: E402  (sets up the harness path)
import harness  # noqa: E402

TOKEN = "eyJhIjoiMTIzNDU2Nzg5MCIsInQiOiJhYmNkZWYiLCJzIjoic2VjcmV0In0="
BIG = 150 * 1024 * 1024
ASSET_URL = ("https://github.com/cloudflare/cloudflared/releases/download/"
             "{v}/cloudflared-linux-amd64")
LATEST_URL = "https://api.github.com/repos/cloudflare/cloudflared/releases/latest"


def median_ms(samples):
    return statistics.median(samples) * 1000


def timed_get(conn, path, n):
    out = []
    for _ in range(n):
        t0 = time.perf_counter()
        conn.request("GET", path)
        conn.getresponse().read()
        out.append(time.perf_counter() - t0)
    return out


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def reference_download(app, version, sync, nice=0):
    """curl -o, then sha256sum, over the same TLS feed (its CA trusted); wall and CPU time.
    `nice` runs them at the service's worker priority, for a like-for-like share of a busy CPU."""
    out = app.root / "curl-download"
    pre = ["nice", "-n", str(nice)] if nice else []
    c0 = children_cpu()
    t0 = time.perf_counter()
    subprocess.run(pre + ["curl", "-sSfL", "--cacert", str(app.feed.dir / "ca.crt"), "-o", str(out),
                          ASSET_URL.format(v=version)], check=True)
    subprocess.run(pre + ["sha256sum", str(out)], check=True, capture_output=True)
    if sync:
        subprocess.run(["sync", str(out)], check=True)
    took = time.perf_counter() - t0
    out.unlink()
    return took, children_cpu() - c0


def warm_feed(app, version, size):
    """Has the feed build and hash the asset of `version` now: the first request
    for a version costs the feed a second or so for 150 MiB, which is not ours."""
    app.feed.configure(version=version, pad_to=size)
    subprocess.run(["curl", "-sSf", "--cacert", str(app.feed.dir / "ca.crt"), "-o", "/dev/null",
                    LATEST_URL], check=True)


def install(app, svc, version, size=BIG):
    """One manual update to `version`: its time, the peak RSS growth (MiB) and
    the service's CPU time."""
    warm_feed(app, version, size)
    base = proc_status(svc.proc.pid, "VmRSS")
    peak = [base]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], proc_status(svc.proc.pid, "VmRSS"))
            time.sleep(0.01)

    t = threading.Thread(target=sample)
    t.start()
    c0 = cpu_seconds(svc.proc.pid)
    t0 = time.perf_counter()
    r = svc.request("POST", "/api/update-cloudflared", timeout=300)
    took = time.perf_counter() - t0
    cpu = cpu_seconds(svc.proc.pid) - c0
    done.set()
    t.join()
    assert r.status == 200 and r.json()["updated"] is True, (r.status, r.body)
    return took, (peak[0] - base) / 1024, cpu


def download(app, svc, rounds=6, size=BIG, references=("plain", "sync", "nice")):
    """Manual updates against the reference downloads of the same asset from
    the same feed, alternating: lists of seconds, CPU seconds and MiB under
    "ours_s", "ours_cpu_s", "rss_growth_mib", and per reference "<name>_s"
    (plain: curl + sha256sum, with "plain_cpu_s"; sync: with a sync of the
    file; nice: at the workers' priority)."""
    versions = ["2026.9.%d" % i for i in range(1, rounds + 1)]
    # Warm the feed's copy of the binary and the page cache.
    app.feed.configure(version=versions[0], pad_to=size)
    reference_download(app, versions[0], False)
    got = {k: [] for k in ("ours_s", "ours_cpu_s", "rss_growth_mib", "plain_cpu_s")}
    got.update({f"{name}_s": [] for name in references})
    options = {"plain": (False, 0), "sync": (True, 0), "nice": (False, 5)}
    for v in versions:
        took, grew, used = install(app, svc, v, size)
        got["ours_s"].append(took)
        got["rss_growth_mib"].append(grew)
        got["ours_cpu_s"].append(used)
        for name in references:
            sync, nice = options[name]
            wall, used = reference_download(app, v, sync, nice)
            got[f"{name}_s"].append(wall)
            if name == "plain":
                got["plain_cpu_s"].append(used)
    return got


def bench_download(app, svc):
    got = download(app, svc, size=BIG)
    m = {k: statistics.median(v) for k, v in got.items()}
    o, r, rs, rn = m["ours_s"], m["plain_s"], m["sync_s"], m["nice_s"]
    print(f"150 MiB update (check, download, SHA-256, flush, ELF check, rename, restart): "
          f"median {o:.2f} s; curl -o + sha256sum: {r:.2f} s (ratio {o / r:.2f}, goal <= 1.2); "
          f"with a sync of the file: {rs:.2f} s (ratio {o / rs:.2f})")
    print(f"  curl + sha256sum at the workers' priority (nice 5): {rn:.2f} s (ratio {o / rn:.2f}); "
          f"CPU time: service {m['ours_cpu_s']:.2f} s vs curl + sha256sum {m['plain_cpu_s']:.2f} s "
          f"(ratio {m['ours_cpu_s'] / m['plain_cpu_s']:.2f})")
    print(f"resident memory growth during the download: max {max(got['rss_growth_mib']):.2f} MiB "
          f"(median {m['rss_growth_mib']:.2f}; goal < 1 MiB)")


def bench_cached_check(svc):
    conn = svc.connection()
    timed_get(conn, "/api/update-status", 3)  # fills the cache
    page, check = [], []
    for _ in range(20):
        page += timed_get(conn, "/", 20)
        check += timed_get(conn, "/api/update-status", 20)
    conn.close()
    print(f"cached release check: median {median_ms(check):.3f} ms per request vs GET / "
          f"{median_ms(page):.3f} ms (the difference, {median_ms(check) - median_ms(page):.3f} ms, "
          f"is the worker hand-off plus the handler; goal: handler < 0.1 ms)")


def bench_latency_during_download(app, svc):
    conn = svc.connection(timeout=30)
    quiet_page = timed_get(conn, "/", 200)
    quiet_status = timed_get(conn, "/api/status", 30)
    app.feed.configure(version="2026.10.0", pad_to=BIG, asset="slow", slow_seconds=30)
    t = threading.Thread(target=lambda: svc.request("POST", "/api/update-cloudflared",
                                                    timeout=300))
    t.start()
    time.sleep(2)
    busy_page = timed_get(conn, "/", 200)
    busy_status = timed_get(conn, "/api/status", 30)
    t.join()
    conn.close()
    print(f"during a download: GET / median {median_ms(busy_page):.2f} ms vs "
          f"{median_ms(quiet_page):.2f} ms (ratio {median_ms(busy_page) / median_ms(quiet_page):.2f}); "
          f"/api/status {median_ms(busy_status):.2f} vs {median_ms(quiet_status):.2f} ms "
          f"(ratio {median_ms(busy_status) / median_ms(quiet_status):.2f}); goal <= 1.5 each")


def main():
    root = Path("/tmp/tui-update-bench")
    subprocess.run(["rm", "-rf", str(root)], check=True)
    root.mkdir()
    app = harness.new_app(root)
    app.start_feed()
    app.write_token(TOKEN)
    svc = app.start()
    app.wait_sim("start")
    try:
        bench_cached_check(svc)
        bench_download(app, svc)
        bench_latency_during_download(app, svc)
    finally:
        app.cleanup()
        harness.unmount_cert()


if __name__ == "__main__":
    main()
