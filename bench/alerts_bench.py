#!/usr/bin/python3
"""The owner's alerts against references measured in the same run.

Run (as root, after scripts/build release):
    tests/blackbox/sandbox_run.py /usr/bin/python3 bench/alerts_bench.py [SECONDS] [--quick]

- idle with alerts on and nothing to tell (five targets, one of them a heartbeat every minute,
  the tunnel connected): the requests the receivers get over the spell against the pings due,
  the wake-ups of the `alerts` thread between two pings (a ping itself is a request's several
  waits), and every file under etc/ before and after; goal: the pings only, no wake-up between
  them, no write;
- latency: from the `after` deadline (the loss of the last edge, as the connector recorded it,
  plus one minute)
  to the `down` message at the local receiver, against one request of the outbound client to
  the same receiver (the test button's message, from the request to its arrival, less the
  button's own exchange with the service, a GET of the same route; medians of 5);
  goal at most 1.2 x. This one waits out a real minute, --quick too;
- resident memory of the service connected and idle with five targets configured against the
  same without alerts.json, alternating starts, median of 3; goal at most 64 KiB more.

SECONDS is the length of the idle spell (default 300); --quick makes it 20 and measures the
memory once. Prints one line per figure. Never fails on a figure.
"""

import json
import statistics
import sys
import time

import benchenv  # noqa: F401  (sets up the harness path)
from benchenv import proc_status
from connector_idle_bench import TOKEN, files, threads
import harness
from receiver import Receiver

NTFY = {"type": "ntfy", "url": "https://ntfy.example/bench-topic", "token": "tk_bench"}
FIVE = [NTFY,
        {"type": "telegram", "botToken": "123456:bench", "chatId": "-1001"},
        {"type": "webhook", "url": "https://hooks.example/ha", "format": "json"},
        {"type": "webhook", "url": "https://hooks.example/discord", "format": "discord"},
        {"type": "webhook", "url": "https://hooks.example/slack", "format": "slack"}]
HEARTBEAT = {"type": "heartbeat", "url": "https://push.example/push/bench", "every": 1}


def settings(targets, after=3) -> str:
    return json.dumps({"enabled": True, "after": after, "language": "en", "targets": targets})


def connected(app, log_name):
    svc = app.start(log_name=log_name)
    svc.wait_status(lambda s: s["connected"], timeout=20)
    return svc


def memory(app, rounds: int) -> None:
    without, with_five = [], []
    for i in range(rounds):
        for kind in ("without", "five"):
            path = app.etc / "alerts.json"
            if kind == "five":
                path.write_text(settings(FIVE))
            else:
                path.unlink(missing_ok=True)
            svc = connected(app, f"memory-{kind}-{i}.log")
            time.sleep(3)
            (with_five if kind == "five" else without).append(proc_status(svc.proc.pid, "VmRSS"))
            svc.end()
    a, b = statistics.median(without), statistics.median(with_five)
    print(f"resident memory connected and idle with 5 targets: {b} KiB; without alerts.json "
          f"{a} KiB; {b - a:+d} KiB (goal: at most +64 KiB)")
    (app.etc / "alerts.json").unlink(missing_ok=True)


def idle(app, receiver, spell: float) -> None:
    (app.etc / "alerts.json").write_text(settings(FIVE[:4] + [HEARTBEAT]))
    earlier = len(receiver.requests("push.example"))
    svc = connected(app, "idle.log")
    receiver.wait("push.example", earlier + 1, timeout=10)
    # Past the health history's 10 s hold, whose write is not the alerts'.
    time.sleep(12)
    pid = svc.proc.pid

    def alerts_switches() -> int:
        return sum(n for name, n in threads(pid).values() if name == "alerts")

    before = files(app)
    pings0, others0 = len(receiver.requests("push.example")), len(receiver.requests())
    started = time.monotonic()
    # Between two pings (from 12 s after one to 3 s before the next) the thread sleeps.
    quiet_from = alerts_switches()
    time.sleep(min(spell, 45))
    between = alerts_switches() - quiet_from
    time.sleep(max(spell - 45, 0))
    took = time.monotonic() - started
    after = files(app)
    pings = len(receiver.requests("push.example")) - pings0
    others = len(receiver.requests()) - others0 - pings
    changed = sorted(k for k in set(before) | set(after)
                     if k.startswith(str(app.etc)) and before.get(k) != after.get(k))
    print(f"idle {took:.0f} s with alerts on (5 targets, a heartbeat every minute): heartbeat "
          f"pings {pings} (due {took / 60:.1f}), other requests {others}; wake-ups of the "
          f"alerts thread in a spell between two pings {between} (goal: 0); files changed "
          f"under etc/: {len(changed)} {changed} (goal: none)")
    svc.end()


def latency(app, receiver) -> None:
    (app.etc / "alerts.json").write_text(settings([NTFY], after=1))
    drops = len(app.sim_events("drop"))
    app.sim_config(*[("register", i) for i in range(4)], ("sleep_ms", 3000),
                   *[("drop", i) for i in range(4)], ("sleep_ms", 600000), quiet=1)
    svc = connected(app, "latency.log")
    # The count starts as the last edge goes (the connector's own record of it).
    ended = app.wait_sim("drop", drops + 4, timeout=20)[drops + 3].t
    # The references within the minute the rule waits, each after 9 s of
    # quiet as the deadline's send comes after a quiet minute: the button's
    # send, and its own exchange with the service without it (the same
    # route's GET on a new connection).
    refs, rounds = [], []
    for _ in range(5):
        time.sleep(9)
        t = time.monotonic()
        assert svc.get("/api/alerts").status == 200
        rounds.append(time.monotonic() - t)
        time.sleep(1)
        n = len(receiver.requests("ntfy.example"))
        t = time.monotonic()
        assert svc.post_json("/api/alerts/test", "").status == 200
        refs.append(receiver.wait("ntfy.example", n + 1)[n]["mono"] - t)
    ref, own = statistics.median(refs), statistics.median(rounds)
    assert time.monotonic() < ended + 58, "the references ran past the deadline"

    deadline = time.monotonic() + 120
    while True:
        down = [r for r in receiver.requests("ntfy.example")
                if r["body"].startswith("The tunnel is down")]
        if down:
            break
        assert time.monotonic() < deadline, "no down message"
        time.sleep(0.05)
    late = down[0]["mono"] - (ended + 60)
    send = max(ref - own, 1e-6)
    print(f"after deadline to the down message at the receiver: {late * 1000:.2f} ms; one "
          f"request of the outbound client to it (the test button less its own exchange with "
          f"the service, medians of 5: {ref * 1000:.2f} - {own * 1000:.2f} ms) "
          f"{send * 1000:.2f} ms; ratio {late / send:.2f} (goal: at most 1.2 x)")
    svc.end()


def main() -> int:
    quick = "--quick" in sys.argv
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    spell = 20 if quick else float(args[0]) if args else 300
    app = harness.new_app()
    receiver = Receiver(app.root / "receiver")
    try:
        app.write_token(TOKEN)
        memory(app, 1 if quick else 3)
        idle(app, receiver, spell)
        latency(app, receiver)
    finally:
        receiver.stop()
        app.cleanup()
        harness.unmount_cert()
    return 0


if __name__ == "__main__":
    sys.exit(main())
