#!/usr/bin/python3
"""What /api/published costs, against a reference measured in the same run:
one `curl` of the connector's /config plus the same 20 connects made in
parallel by a short script. And whether asking for it leaves anything awake.

Run (as root, after scripts/build release):
    tests/blackbox/sandbox_run.py /usr/bin/python3 bench/published_bench.py

Prints one line per figure. Never fails on a figure: benchmarks inform, CI does not gate on them.
"""

import contextlib
import http.client
import json
import select
import socket
import subprocess
import time

from benchenv import median  # noqa: E402  (sets up the harness path)
import harness  # noqa: E402
import shell_bench  # noqa: E402

TOKEN = "eyJhIjoiMTIzNDU2Nzg5MCIsInQiOiJhYmNkZWYiLCJzIjoic2VjcmV0In0="
RULES = 20
REUSE_S = 5.0  # the service hands out the same reply for this long


@contextlib.contextmanager
def listening(n):
    """n loopback ports that accept connections."""
    socks = []
    try:
        for _ in range(n):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            s.listen(256)
            s.setblocking(False)
            socks.append(s)
        yield socks
    finally:
        for s in socks:
            s.close()


def drain(socks):
    """Accepts and closes what the connects left queued."""
    for s in socks:
        with contextlib.suppress(BlockingIOError):
            while True:
                s.accept()[0].close()


def config(ports) -> str:
    ingress = [{"hostname": f"app{i}.example.com", "service": f"http://127.0.0.1:{p}",
                "originRequest": {}} for i, p in enumerate(ports)]
    ingress.append({"service": "http_status:404"})
    return json.dumps({"ingress": ingress, "warp-routing": {"enabled": False}},
                      separators=(",", ":"))


def reference(ports, curl=True):
    """One curl of /config (or, without a process start, one GET from this
    script), then the same connects, all in flight at once."""
    if curl:
        subprocess.run(["curl", "-s", "-o", "/dev/null", "-m", "1",
                        "http://127.0.0.1:38084/config"], check=True)
    else:
        c = http.client.HTTPConnection("127.0.0.1", 38084, timeout=1)
        c.request("GET", "/config")
        c.getresponse().read()
        c.close()
    pending = []
    for p in ports:
        c = socket.socket()
        c.setblocking(False)
        c.connect_ex(("127.0.0.1", p))
        pending.append(c)
    deadline = time.monotonic() + 1
    while pending and time.monotonic() < deadline:
        _, ready, _ = select.select([], pending, [], deadline - time.monotonic())
        for c in ready:
            c.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            c.close()
            pending.remove(c)
    for c in pending:
        c.close()


def published_cost(svc, socks, rounds):
    """Medians in ms: a request that does the work (the last reply has aged
    past its reuse), the reference, the reference without curl's process
    start, and a request answered from the reuse."""
    ports = [s.getsockname()[1] for s in socks]
    conn = svc.connection()

    def ask():
        conn.request("GET", "/api/published")
        r = conn.getresponse()
        body = r.read()
        assert r.status == 200, body
        return json.loads(body)

    def timed(fn):
        t0 = time.perf_counter()
        fn()
        return (time.perf_counter() - t0) * 1000

    got = ask()
    assert [r["reachable"] for r in got["routes"]] == [True] * RULES + [None], got
    ours, ref, script, reused = [], [], [], []
    last = time.monotonic()
    for _ in range(rounds):
        ref.append(timed(lambda: reference(ports)))
        drain(socks)
        script.append(timed(lambda: reference(ports, curl=False)))
        drain(socks)
        time.sleep(max(0.0, last + REUSE_S + 0.05 - time.monotonic()))
        last = time.monotonic()
        ours.append(timed(ask))
        reused.append(timed(ask))
        drain(socks)
    conn.close()
    return median(ours), median(ref), median(script), median(reused)


def idle_wakeups(svc, seconds):
    """Context switches of the service's threads over a quiet spell that
    follows a status request (the reference: what any request leaves behind),
    and over the same spell after a request for the routes. Each spell starts
    past the reuse, so a reply kept for reuse would have had its chance to
    wake something."""
    spells = {}
    for path in ("/api/status", "/api/published"):
        svc.get(path)
        time.sleep(REUSE_S)
        spells[path] = shell_bench.wakeups(svc, seconds)
    return spells["/api/status"], spells["/api/published"]


def start(app, socks):
    app.sim_config(config=config([s.getsockname()[1] for s in socks]))
    app.write_token(TOKEN)
    svc = app.start()
    svc.wait_status(lambda s: s["connected"])
    return svc


def main():
    app = harness.new_app()
    try:
        with listening(RULES) as socks:
            svc = start(app, socks)
            before, after = idle_wakeups(svc, 10)
            print(f"wake-ups over 10 s with the connector up: {after} after GET /api/published, "
                  f"{before} after GET /api/status (goal: no more)")
            ours, ref, script, reused = published_cost(svc, socks, 5)
            print(f"GET /api/published, {RULES} rules that answer: median {ours:.2f} ms; curl of "
                  f"/config + {RULES} parallel connects: {ref:.2f} ms; ratio {ours / ref:.2f} "
                  f"(goal <= 1.2); the same without curl's process start: {script:.2f} ms, ratio "
                  f"{ours / script:.2f}; within the reuse: {reused:.2f} ms")
            svc.stop()
    finally:
        app.cleanup()
        harness.unmount_cert()


if __name__ == "__main__":
    main()
