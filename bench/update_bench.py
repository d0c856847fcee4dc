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

from benchenv import proc_status  # noqa: E402  (sets up the harness path)
import harness  # noqa: E402

TOKEN = "eyJhIjoiMTIzNDU2Nzg5MCIsInQiOiJhYmNkZWYiLCJzIjoic2VjcmV0In0="
BIG = 150 * 1024 * 1024
ASSET_URL = ("https://github.com/cloudflare/cloudflared/releases/download/"
             "{v}/cloudflared-linux-amd64")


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


def cpu_seconds(pid):
    """User plus system CPU time of a process so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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


def install(app, svc, version):
    """One manual update to `version`; returns its time and the peak RSS growth."""
    app.feed.configure(version=version, pad_to=BIG)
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


def bench_download(app, svc):
    # Warm the feed's copy of each binary and the page cache, then alternate.
    versions = ["2026.9.%d" % i for i in range(1, 7)]
    for v in versions[:1]:
        app.feed.configure(version=v, pad_to=BIG)
        reference_download(app, v, False)
    ours, rss, cpu, ref, ref_cpu, ref_sync, ref_nice = [], [], [], [], [], [], []
    for v in versions:
        took, grew, used = install(app, svc, v)
        ours.append(took)
        rss.append(grew)
        cpu.append(used)
        wall, used = reference_download(app, v, False)
        ref.append(wall)
        ref_cpu.append(used)
        ref_sync.append(reference_download(app, v, True)[0])
        ref_nice.append(reference_download(app, v, False, nice=5)[0])
    o, r, rs = statistics.median(ours), statistics.median(ref), statistics.median(ref_sync)
    oc, rc = statistics.median(cpu), statistics.median(ref_cpu)
    print(f"150 MiB update (check, download, SHA-256, flush, ELF check, rename, restart): "
          f"median {o:.2f} s; curl -o + sha256sum: {r:.2f} s (ratio {o / r:.2f}, goal <= 1.2); "
          f"with a sync of the file: {rs:.2f} s (ratio {o / rs:.2f})")
    rn = statistics.median(ref_nice)
    print(f"  curl + sha256sum at the workers' priority (nice 5): {rn:.2f} s (ratio {o / rn:.2f}); "
          f"CPU time: service {oc:.2f} s vs curl + sha256sum {rc:.2f} s (ratio {oc / rc:.2f})")
    print(f"resident memory growth during the download: max {max(rss):.2f} MiB "
          f"(median {statistics.median(rss):.2f}; goal < 1 MiB)")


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
