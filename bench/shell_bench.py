#!/usr/bin/python3
"""Benchmarks of the HTTPS shell, each against a reference measured in the same run.

Run (as root, after scripts/build release and scripts/deps --bench):
    tests/blackbox/sandbox_run.py /usr/bin/python3 bench/shell_bench.py

Prints one line per figure. Never fails on a figure: benchmarks inform, CI does not gate on them.
"""

import contextlib
import gzip
import re
import select
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from benchenv import ROOT, children, handshakes, median, proc_status, wrk  # noqa: E402  (sets up the harness path)
import harness  # noqa: E402

PORT = harness.DEFAULT_PORT


def rss_kib(pid):
    return proc_status(pid, "VmRSS")


def ctx_switches(pid):
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        text = (task / "status").read_text()
        total += sum(int(x) for x in re.findall(r"ctxt_switches:\s+(\d+)", text))
    return total


def get_latency(svc, n=200):
    """Median and p95 of GET / over one keep-alive connection, in ms."""
    conn = svc.connection()
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        conn.request("GET", "/")
        conn.getresponse().read()
        times.append((time.perf_counter() - t0) * 1000)
    conn.close()
    times.sort()
    return median(times), times[int(len(times) * 0.95)]


def bench_start(app):
    samples = []
    for _ in range(15):
        t0 = time.perf_counter()
        svc = app.start(wait=False)
        while True:
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                break
            except OSError:
                time.sleep(0.0005)
        samples.append((time.perf_counter() - t0) * 1000)
        svc.stop()
    print(f"start to accepting connections: median {median(samples):.1f} ms "
          f"(max {max(samples):.1f} ms, goal < 50 ms)")


def idle_rss_kib(svc):
    """Resident memory one second after start."""
    time.sleep(1.0)
    return rss_kib(svc.proc.pid)


def wakeups(svc, seconds):
    """Context switches of all threads over a quiet spell."""
    c0 = ctx_switches(svc.proc.pid)
    time.sleep(seconds)
    return ctx_switches(svc.proc.pid) - c0


def bench_idle(svc):
    print(f"idle resident memory after start: {idle_rss_kib(svc) / 1024:.2f} MiB (goal <= 5 MiB)")
    print(f"idle wake-ups over 5 s (context switches, all threads): {wakeups(svc, 5)} (goal 0)")


NGINX_CONF = """
user root;
worker_processes 2;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  server {{
    listen {port} ssl;
    ssl_certificate {cert}/ssl.crt;
    ssl_certificate_key {cert}/ssl.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root {dir}/www;
    # Our headers, and as few of its own as it allows (Last-Modified stays).
    server_tokens off;
    etag off;
    max_ranges 0;
    location = / {{
      types {{ }}
      default_type "text/html; charset=utf-8";
      add_header X-Content-Type-Options nosniff;
      add_header X-Frame-Options SAMEORIGIN;
      add_header Referrer-Policy no-referrer;
      add_header Cache-Control no-store;
      add_header Content-Security-Policy "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; connect-src 'self'; frame-ancestors 'self'";
      # The build's own compressed page, to a client that accepts gzip (as we send it).
      gzip_static on;
      gzip_vary on;
      try_files /index.html =404;
    }}
  }}
}}
"""


NGINX_PORT = 8443


def have_wrk_and_nginx():
    return Path("/usr/sbin/nginx").exists() and Path("/usr/bin/wrk").exists()


@contextlib.contextmanager
def nginx(app):
    """nginx with 2 workers serving the page with our headers and certificate;
    yields its processes (master first)."""
    d = Path(tempfile.mkdtemp(prefix="nginx-"))
    (d / "www").mkdir()
    (d / "www" / "index.html").write_bytes((ROOT / "web" / "index.html").read_bytes())
    (d / "www" / "index.html.gz").write_bytes(compressed_page().read_bytes())
    (d / "nginx.conf").write_text(NGINX_CONF.format(dir=d, cert=app.cert_dir, port=NGINX_PORT))
    subprocess.run(["nginx", "-c", str(d / "nginx.conf")], check=True)
    try:
        master = int((d / "nginx.pid").read_text())
        # The workers are forked after the pid file is written.
        deadline = time.monotonic() + 5
        while len(children(master)) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        yield (master, *children(master))
    finally:
        subprocess.run(["nginx", "-c", str(d / "nginx.conf"), "-s", "stop"])
        shutil.rmtree(d, ignore_errors=True)


def pss_kib(pid):
    """Proportional set size: each shared page counted once among its sharers."""
    return proc_status(pid, "Pss", f"/proc/{pid}/smaps_rollup")


def alternate(sides, rounds, measure):
    """measure(port, pids) for each side (name, port, pids), alternating round
    by round (and which goes first), so drift on a shared machine hits both
    alike: {name: [results]}."""
    got = {name: [] for name, _, _ in sides}
    for i in range(rounds):
        for name, port, pids in sides if i % 2 == 0 else reversed(sides):
            got[name].append(measure(port, pids))
    return got


GZIP = ("Accept-Encoding: gzip",)


def wrk_measure(seconds, headers=()):
    return lambda port, pids: wrk(f"https://127.0.0.1:{port}/", seconds, pids, headers)


def compressed_page() -> Path:
    """The page as the build compressed it (what the service sends to gzip)."""
    return harness.BUILD_DIR / "generated" / "index.html.gz"


def serving(app, svc, rounds=5, seconds=6, headers=()):
    """GET / over TLS from wrk against us and against nginx (for GZIP, its
    gzip_static serving the build's compressed page): {"ours": [WrkRun],
    "nginx": [WrkRun], "nginx_pss_kib": the idle nginx's processes together}."""
    with nginx(app) as pids:
        nginx_pss = sum(pss_kib(p) for p in pids)
        got = alternate([("ours", svc.port, (svc.proc.pid,)), ("nginx", NGINX_PORT, pids)],
                        rounds, wrk_measure(seconds, headers))
    got["nginx_pss_kib"] = nginx_pss
    return got


def reply_bytes(svc, headers=None):
    """(head, body) bytes of one GET / as sent, and the body decoded."""
    s = harness.client_context().wrap_socket(socket.create_connection(("127.0.0.1", svc.port), timeout=10))
    try:
        extra = "".join(f"{k}: {v}\r\n" for k, v in (headers or {}).items())
        s.sendall(f"GET / HTTP/1.1\r\nHost: x\r\n{extra}\r\n".encode())
        data = b""
        while b"\r\n\r\n" not in data or len(data.partition(b"\r\n\r\n")[2]) < int(
                re.search(rb"Content-Length: (\d+)", data).group(1)):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    decoded = gzip.decompress(body) if b"Content-Encoding: gzip" in head else body
    return len(head) + 4, len(body), decoded


# GET / before the page was compressed: the page alone, as the goal counts it.
PAGE_BYTES_BEFORE = 45_275


def bench_page_bytes(svc):
    stored = (ROOT / "web" / "index.html").read_bytes()
    for name, headers in (("without Accept-Encoding", None), ("with Accept-Encoding: gzip", {"Accept-Encoding": "gzip"})):
        head, body, decoded = reply_bytes(svc, headers)
        print(f"GET / {name}: {body:,} bytes of page + {head} of head = {head + body:,} "
              f"({body / PAGE_BYTES_BEFORE:.3f} x {PAGE_BYTES_BEFORE:,} for the page, "
              f"{(head + body) / PAGE_BYTES_BEFORE:.3f} x with the head; goal <= 0.35 x); "
              f"decodes to the stored page: {decoded == stored}")


BASE_PORT = 38093


@contextlib.contextmanager
def base_service(app, binary):
    """The build before (TUI_BASE_BINARY) as a second app beside `app`,
    listening on BASE_PORT with the same certificate."""
    base = harness.App(app.root, app.cert_dir, name="base")
    base.install()
    shutil.copy2(binary, base.exe)
    svc = base.start(env={"BRIMVALE_TUNNEL_UI_PORT": str(BASE_PORT)}, port=BASE_PORT)
    try:
        yield svc
    finally:
        svc.stop()


def against_base(app, svc, binary, rounds=5, seconds=6):
    """GET / from wrk (as serving() measures it) and new-connection TLS
    handshakes (openssl s_time -new), this build against the build before:
    {"serving": {"ours"|"base": [WrkRun]}, "handshakes": {...: [per CPU-s]}}."""
    with base_service(app, binary) as base:
        sides = [("ours", svc.port, (svc.proc.pid,)), ("base", base.port, (base.proc.pid,))]
        return {"serving": alternate(sides, rounds, wrk_measure(seconds)),
                "handshakes": alternate(sides, rounds,
                                        lambda port, pids: handshakes(port, seconds, pids))}


def bench_wrk(app, svc, rounds=5):
    if not have_wrk_and_nginx():
        print("wrk/nginx not installed (scripts/deps --bench): skipped throughput")
        return
    for what, headers, ref in (("", (), "nginx 2 workers"),
                               (" with Accept-Encoding: gzip", GZIP, "nginx 2 workers, gzip_static")):
        got = serving(app, svc, rounds, headers=headers)
        for name, label in (("ours", "ours"), ("nginx", ref)):
            runs = got[name]
            print(f"GET /{what} over TLS, keep-alive, 50 connections, median of {rounds} x 6 s, {label}: "
                  f"{median(r.rps for r in runs):.0f} req/s, "
                  f"{median(r.per_cpu_second for r in runs):.0f} req per CPU-second, "
                  f"p99 {median(r.p99_ms for r in runs):.2f} ms "
                  f"({'; '.join(sorted({r.errors for r in runs}))})")
        ratio = median(r.per_cpu_second for r in got["ours"]) / median(r.per_cpu_second for r in got["nginx"])
        print(f"GET /{what}: requests per CPU-second, ours / nginx: {ratio:.2f} x"
              + (" (goal >= 1.5 x)" if headers else ""))


def idle_connections(svc, count=1000):
    """count kept-alive TLS connections, each after one GET /, held open:
    resident memory each (KiB), and the median GET / latency (ms) of another
    client with them held and without."""
    base_lat = get_latency(svc)
    rss0 = rss_kib(svc.proc.pid)
    ctx = harness.client_context()
    held = []
    try:
        for _ in range(count):
            # At most 32 connections from one client address.
            raw = socket.create_connection(("127.0.0.1", svc.port), timeout=10,
                                           source_address=(f"127.0.3.{1 + len(held) // 30}", 0))
            s = ctx.wrap_socket(raw)
            held.append(s)
            s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
            data = b""
            while b"</html>" not in data:
                data += s.recv(65536)
        time.sleep(0.5)
        rss1 = rss_kib(svc.proc.pid)
        lat = get_latency(svc)
    finally:
        for s in held:
            s.close()
    return (rss1 - rss0) / count, lat[0], base_lat[0]


def bench_idle_connections(svc, count=1000):
    per, lat, base = idle_connections(svc, count)
    print(f"{count} idle keep-alive TLS connections: {per:.1f} KiB each (goal < 64 KiB); "
          f"GET / median {lat:.2f} ms vs {base:.2f} ms without them "
          f"(ratio {lat / base:.2f}, goal <= 2)")


def bench_slow_clients(svc, count=200):
    ctx = harness.client_context()
    cut_after = []
    lock = threading.Lock()

    def slow(source):
        try:
            s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", PORT), timeout=30,
                                                         source_address=(source, 0)))
        except OSError:
            return
        t0 = time.monotonic()
        try:
            for ch in b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + b"a" * 60:
                s.send(bytes([ch]))
                # Wait a second, but notice at once when the server closes.
                if select.select([s], [], [], 1.0)[0] and not s.recv(1024):
                    break
        except OSError:
            pass
        with lock:
            cut_after.append(time.monotonic() - t0)
        s.close()

    # At most 32 connections from one client address.
    threads = [threading.Thread(target=slow, args=(f"127.0.4.{1 + i // 30}",))
               for i in range(count)]
    for t in threads:
        t.start()
    served = []
    t_end = time.monotonic() + 7
    while time.monotonic() < t_end:
        t0 = time.perf_counter()
        ok = svc.get("/").status == 200
        served.append((ok, (time.perf_counter() - t0) * 1000))
        time.sleep(0.2)
    for t in threads:
        t.join()
    print(f"{count} clients sending one byte a second: cut after {min(cut_after):.1f}–{max(cut_after):.1f} s "
          f"(goal 5 s); another client served {sum(ok for ok, _ in served)}/{len(served)} times meanwhile, "
          f"max latency {max(ms for _, ms in served):.1f} ms")


def main():
    app = harness.new_app()
    try:
        bench_start(app)
        svc = app.start()
        bench_idle(svc)
        bench_page_bytes(svc)
        bench_wrk(app, svc)
        bench_idle_connections(svc)
        bench_slow_clients(svc)
        svc.stop()
    finally:
        app.cleanup()
        harness.unmount_cert()


if __name__ == "__main__":
    main()
