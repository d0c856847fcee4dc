#!/usr/bin/python3
"""Connection hints: what recognising every connector line costs the capture,
and what hints cost a status reply, each against a reference measured in the
same run.

Run (as root, after scripts/build release):
    tests/blackbox/sandbox_run.py /usr/bin/python3 bench/hints_bench.py [--before BINARY]

--before names a build without the recogniser (same flood, same machine, same
run) for a third reference. Prints one line per figure; never fails on one.
"""

import argparse
import statistics
import time
from pathlib import Path

from benchenv import cpu_seconds  # noqa: E402  (sets up the harness path)
import connector_bench
import harness

TOKEN = connector_bench.TOKEN
# Lines the service recognises, said after the edge registers, so that the
# status reply carries hints while the connector stays connected.
SAYINGS = ["quic-blocked", "origin-unreachable", "udp-buffer"]


def capture(binary=None, again=True):
    saved = harness.BINARY
    if binary:
        harness.BINARY = Path(binary).resolve()
    app = harness.new_app()
    try:
        return connector_bench.capture(app, connector_bench.FLOOD_LINES, again=again)
    finally:
        harness.BINARY = saved
        app.cleanup()
        harness.unmount_cert()


def capture_cpu(binary=None):
    """The service's CPU seconds (all threads) to capture one flood: far less
    at the mercy of a loaded machine than the wall time."""
    saved = harness.BINARY
    if binary:
        harness.BINARY = Path(binary).resolve()
    app = harness.new_app()
    try:
        lines = connector_bench.FLOOD_LINES
        marker = f"flood line {lines:07d} of {lines}".encode()
        app.sim_config(("flood", lines), quiet=1, metrics=0)
        svc = app.start()
        cpu0 = cpu_seconds(svc.proc.pid)
        assert svc.post_token(TOKEN).status == 200
        connector_bench.last_line_logged(svc.log_path, marker, timeout=300)
        cpu = cpu_seconds(svc.proc.pid) - cpu0
        svc.stop()
        app.kill_sims()
        return cpu
    finally:
        harness.BINARY = saved
        app.cleanup()
        harness.unmount_cert()


def status_with_and_without(rounds=6, per_round=40):
    """Medians of GET /api/status on one kept-alive connection, in alternating
    rounds: the connector connected with no hint, then connected and printing
    lines the service recognises, so both see the same machine and differ
    only in the hints."""
    app = harness.new_app()
    try:
        app.write_token(TOKEN)
        app.sim_config(("register", 0), quiet=1)
        svc = app.start()
        svc.wait_status(lambda s: s.get("edgeConnections"))
        samples = {False: [], True: []}
        for i in range(rounds * 2):
            with_hints = i % 2 == 1
            if with_hints:
                app.sim_config(("register", 0), *[("say", s) for s in SAYINGS], quiet=1)
            else:
                app.sim_config(("register", 0), quiet=1)
            assert svc.post_token(TOKEN).status == 200
            svc.wait_status(lambda s: len(s.get("hints", [])) == (len(SAYINGS) if with_hints else 0)
                            and s.get("edgeConnections"), timeout=20)
            conn = svc.connection()
            for _ in range(per_round):
                t0 = time.perf_counter()
                conn.request("GET", "/api/status")
                body = conn.getresponse().read()
                samples[with_hints].append(time.perf_counter() - t0)
            assert (b'"hints"' in body) == with_hints
            conn.close()
        svc.stop()
        return (statistics.median(samples[True]) * 1000, statistics.median(samples[False]) * 1000)
    finally:
        app.cleanup()
        harness.unmount_cert()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", help="a release build without the recogniser")
    ap.add_argument("--rounds", type=int, default=3, help="capture rounds (with --before)")
    args = ap.parse_args()
    lines = connector_bench.FLOOD_LINES

    got = capture()
    ours, ref = got["ours_s"], got["ref_s"]
    rss0, rss1, rss2 = got["rss_kib"]
    print(f"capture with the recogniser: {lines / ours:,.0f} lines/s ({ours:.2f} s); "
          f"grep --line-buffered: {lines / ref:,.0f} lines/s ({ref:.2f} s); "
          f"ratio {ref / ours:.2f} x (goal >= 0.5)")
    print(f"  service RSS {rss0 / 1024:.2f} MiB before, {rss1 / 1024:.2f} after 1M lines, "
          f"{rss2 / 1024:.2f} after 2M")
    if args.before:
        cpu = {"with": [], "without": []}
        for _ in range(args.rounds):
            cpu["without"].append(capture_cpu(args.before))
            cpu["with"].append(capture_cpu())
        w, wo = statistics.median(cpu["with"]), statistics.median(cpu["without"])
        print(f"capture CPU of the service for {lines:,} lines, median of {args.rounds}: with the "
              f"recogniser {w:.2f} s, without {wo:.2f} s: {w / wo:.2f} x "
              f"({cpu['with']} / {cpu['without']})")
        # Alternating, so that both builds see the same machine.
        for r in range(args.rounds):
            for name, binary in (("without", args.before), ("with", None)):
                g = capture(binary, again=False)
                print(f"  round {r + 1} {name:7}: {lines / g['ours_s']:,.0f} lines/s, grep "
                      f"{lines / g['ref_s']:,.0f} lines/s, ratio {g['ref_s'] / g['ours_s']:.2f} x, "
                      f"RSS {g['rss_kib'][0] / 1024:.2f} -> {g['rss_kib'][1] / 1024:.2f} MiB")

    with_hints, without = status_with_and_without()
    print(f"GET /api/status with hints: median {with_hints:.2f} ms; without: {without:.2f} ms; "
          f"{with_hints / without:.2f} x (goal <= 1.05)")


if __name__ == "__main__":
    main()
