#!/usr/bin/python3
"""A refused token undone: from the run that refused it to the connector
started again from the previous token, against the save that caused it
plus one connector start, measured in the same rounds.

Run (as root, after scripts/build release):
    tests/blackbox/sandbox_run.py /usr/bin/python3 bench/probation_bench.py [--rounds N]
"""

import argparse
import time

import benchenv  # noqa: F401  (sets up the harness path)
import harness

TOKEN = "eyJhIjoiMTIzNDU2Nzg5MCIsInQiOiJhYmNkZWYiLCJzIjoic2VjcmV0In0="
REFUSED = "eyJ" + "x" * 60  # our check passes it; the connector cannot read it
RESTORED = "Restored the previous tunnel token: Cloudflare refused the new one"


def undo(app, svc, rounds):
    """Per round: the save's round trip, the start of the refused run after
    the reply, and the time from that run's start (it refuses at once) to the
    start of the run from the restored token."""
    out = {"save_s": [], "start_s": [], "undo_s": []}
    for i in range(rounds):
        svc.wait_status(lambda s: s.get("edgeConnections"), timeout=20)
        starts = len(app.sim_events("start"))
        t0 = time.monotonic()
        assert svc.post_token(REFUSED).status == 200
        t1 = time.monotonic()
        refused = app.wait_sim("start", count=starts + 1)[starts].t
        restored = app.wait_sim("start", count=starts + 2, timeout=20)[starts + 1].t
        svc.wait_log(RESTORED, count=i + 1, timeout=20)
        out["save_s"].append(t1 - t0)
        out["start_s"].append(refused - t1)
        out["undo_s"].append(restored - refused)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()
    app = harness.new_app()
    try:
        app.write_token(TOKEN)
        svc = app.start()
        got = undo(app, svc, args.rounds)
        svc.stop()
        app.kill_sims()
    finally:
        app.cleanup()
        harness.unmount_cert()
    med = {k: sorted(v)[len(v) // 2] for k, v in got.items()}
    ref = med["save_s"] + med["start_s"]
    print(f"refused token undone: {med['undo_s'] * 1000:.1f} ms vs save + one start "
          f"{ref * 1000:.1f} ms: {med['undo_s'] / ref:.2f} x")


if __name__ == "__main__":
    main()
