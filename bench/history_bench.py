#!/usr/bin/python3
"""The tunnel's history: what /api/history costs for 90 days of a flapping
tunnel (5,000 changes), against a status request in the same run, and what
the history writes while the state holds.

Run (as root, after scripts/build release):
    tests/blackbox/sandbox_run.py /usr/bin/python3 bench/history_bench.py
"""

import datetime
import json
import os
import time

from benchenv import proc_status  # noqa: E402  (sets up the harness path)
import connector_bench
import harness
import shell_bench

TOKEN = connector_bench.TOKEN
EVENTS = 5000


def flapping_history(path, events=EVENTS, days=90):
    """`events` changes over `days`, between healthy and down, with a start
    line first and an hourly alive line."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    start = now - datetime.timedelta(days=days)
    step = (now - start) / events
    stamp = lambda t: t.strftime("%Y-%m-%dT%H:%M:%SZ")
    lines = [json.dumps({"at": stamp(start), "service": "start"}, separators=(",", ":"))]
    for i in range(events - 1):
        state = "healthy" if i % 2 == 0 else "down"
        lines.append(json.dumps({"at": stamp(start + step * i), "state": state,
                                 "cause": "" if state == "healthy" else "edge-unreachable"},
                                separators=(",", ":")))
    path.write_text("\n".join(lines) + "\n")
    os.chmod(path, 0o600)


def history_cost(app, rounds=5, per_round=10, days=90):
    """Medians in ms of GET /api/history?days=90 and of GET /api/status,
    interleaved, and the service's resident memory growth (KiB) over them,
    measured once their connection has closed."""
    app.etc.mkdir(mode=0o700, exist_ok=True)
    flapping_history(app.etc / "tunnel-history.jsonl")
    app.write_token(TOKEN)
    svc = app.start()
    svc.wait_status(lambda s: s["connected"])
    conn = svc.connection()

    def get(path):
        def once():
            conn.request("GET", path)
            r = conn.getresponse()
            r.read()
            assert r.status == 200, r.status
        return once

    get(f"/api/history?days={days}")()
    get("/api/status")()
    rss0 = shell_bench.rss_kib(svc.proc.pid)
    ours, ref = [], []
    for _ in range(rounds):
        ours += connector_bench.timed(get(f"/api/history?days={days}"), per_round)
        ref += connector_bench.timed(get("/api/status"), per_round)
    conn.close()
    # The last reply (its bytes) goes with its connection.
    time.sleep(0.5)
    rss1 = shell_bench.rss_kib(svc.proc.pid)
    svc.stop()
    app.kill_sims()
    os.unlink(app.etc / "tunnel-token")
    os.unlink(app.etc / "tunnel-history.jsonl")
    return connector_bench.median_ms(ours), connector_bench.median_ms(ref), rss1 - rss0


def writes_while_holding(app, seconds=60, poll=10):
    """Connected, with a status request every `poll` seconds as the page
    makes them: the data directory's writes after the first state was
    written (the history's bytes, and any other file changed)."""
    app.write_token(TOKEN)
    svc = app.start()
    svc.wait_status(lambda s: s["connected"])
    history = app.etc / "tunnel-history.jsonl"
    deadline = time.monotonic() + 20
    while '"state"' not in (history.read_text() if history.exists() else ""):
        assert time.monotonic() < deadline, "no state written"
        time.sleep(0.2)
    before = {p.name: (p.stat().st_size, p.stat().st_mtime_ns) for p in app.etc.iterdir()}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        svc.get("/api/status")
        time.sleep(min(poll, max(0.0, end - time.monotonic())))
    after = {p.name: (p.stat().st_size, p.stat().st_mtime_ns) for p in app.etc.iterdir()}
    svc.stop()
    app.kill_sims()
    os.unlink(app.etc / "tunnel-token")
    changed = sorted(n for n in after if before.get(n) != after[n])
    return changed, after[history.name][0] - before[history.name][0]


def main():
    app = harness.new_app()
    try:
        for days in (7, 90):
            ours, ref, grew = history_cost(app, days=days)
            print(f"GET /api/history?days={days} ({EVENTS} changes in 90 days): median "
                  f"{ours:.2f} ms; GET /api/status: {ref:.2f} ms; {ours / ref:.2f} x (goal <= 1.0); "
                  f"resident memory growth {grew} KiB (goal <= 256)")
        changed, grew = writes_while_holding(app)
        print(f"data directory while connected for 60 s: files changed {changed}, history "
              f"{grew} bytes more (goal: none until the hourly alive line)")
    finally:
        app.cleanup()


if __name__ == "__main__":
    main()
