"""The owner hears of an outage in real time (after = 1 minute, the least):
a tunnel that loses every edge is told `down` at the minute, a receiver that
refuses then gets it on its retry 30 s later, the heartbeat pings only while
the tunnel is up, and the `recovered` message that meets every receiver gone
waits in the queue across a restart of the service and goes out once they
are back."""

import json
import re
import time

from test_status import TOKEN

NTFY_TOKEN = "tk_s3cr3tntfy"
SETTINGS = {
    "enabled": True, "after": 1, "language": "en",
    "targets": [
        {"type": "ntfy", "url": "https://ntfy.example/s3cr3t-topic", "token": NTFY_TOKEN},
        {"type": "webhook", "url": "https://hooks.example/ha/s3cr3t", "format": "json"},
        {"type": "heartbeat", "url": "https://push.example/push/s3cr3t", "every": 1},
    ],
}
DOWN_TEXT = ("The tunnel is down: no connection to Cloudflare for 1 min. "
             "The cause is not known.")
STAMP = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")


def connected(s):
    return bool(s.get("edgeConnections"))


def test_down_retry_heartbeat_and_recovered_across_a_restart(app, receiver):
    app.sim_config(*[("register", i) for i in range(4)], ("sleep_ms", 3000),
                   *[("drop", i) for i in range(4)], ("sleep_ms", 600000), quiet=1)
    svc = app.start()
    r = svc.request("PUT", "/api/alerts", body=json.dumps(SETTINGS),
                    headers={"Content-Type": "application/json"})
    assert r.status == 200, r.body
    receiver.refuse("ntfy.example")
    assert svc.post_token(TOKEN).status == 200
    svc.wait_status(connected)
    receiver.wait("push.example", 1, timeout=60)
    svc.wait_status(lambda s: not connected(s), timeout=60)
    dropped = time.monotonic()

    # `down` at the minute, to the receiver that answers.
    hook, = receiver.wait("hooks.example", 1, timeout=90)
    assert 58 <= hook["mono"] - dropped <= 100, hook["mono"] - dropped
    body = json.loads(hook["body"])
    assert list(body) == ["event", "text", "at", "state", "cause"]
    assert (body["event"], body["text"], body["state"], body["cause"]) == \
        ("down", DOWN_TEXT, "down", "")
    assert STAMP.fullmatch(body["at"])

    # The refusing one has it on its retry, 30 s after the refusal.
    refused, = receiver.wait("ntfy.example", 1, timeout=60, refused=True)
    receiver.refuse()
    ntfy, = receiver.wait("ntfy.example", 1, timeout=90)
    assert 29 <= ntfy["mono"] - refused["mono"] <= 55, ntfy["mono"] - refused["mono"]
    assert ntfy["body"] == DOWN_TEXT
    assert ntfy["headers"]["Authorization"] == "Bearer " + NTFY_TOKEN
    assert ntfy["headers"]["Priority"] == "high"

    # No heartbeat while the tunnel is down.
    pings = receiver.requests("push.example")
    assert len(pings) == 1 and pings[0]["mono"] < dropped

    # The tunnel comes back; the heartbeat pings at once.
    app.sim_config(*[("register", i) for i in range(4)], ("sleep_ms", 600000), quiet=1)
    assert svc.post_token(TOKEN).status == 200
    svc.wait_status(connected, timeout=60)
    up = time.monotonic()
    receiver.wait("push.example", 2, timeout=60)

    # Every receiver is gone when `recovered` is due (the webhook's minute
    # after its `down`): it waits in the queue, also across a restart.
    receiver.halt()
    svc.wait_log(r"alerts: webhook: .*[Cc]onnection refused", timeout=60)
    svc.end()
    queued = [json.loads(x) for x in (app.etc / "alerts-queue.jsonl").read_text().splitlines()]
    assert [q["event"] for q in queued] == ["recovered", "recovered"]
    assert oct((app.etc / "alerts-queue.jsonl").stat().st_mode & 0o777) == "0o600"
    receiver.start()
    svc = app.start(log_name="second.log")
    hooks = receiver.wait("hooks.example", 2, timeout=60)
    body = json.loads(hooks[1]["body"])
    assert list(body) == ["event", "text", "at", "state", "cause", "downSeconds"]
    # Told at the first edge back: one of four may be all it has by then.
    assert body["event"] == "recovered" and body["state"] in ("degraded", "healthy")
    assert abs(body["downSeconds"] - (up - dropped)) <= 15, (body, up - dropped)
    assert body["text"] == ("The tunnel is up again after 1 min down. "
                            "Cause: The cause is not known.")
    ntfys = receiver.wait("ntfy.example", 2, timeout=60)
    assert ntfys[1]["body"] == body["text"]
    deadline = time.monotonic() + 120
    while (app.etc / "alerts-queue.jsonl").exists():
        assert time.monotonic() < deadline, "the queue stays after its messages went"
        time.sleep(0.1)

    for log in (app.services[0].log(), svc.log()):
        assert "s3cr3t" not in log and NTFY_TOKEN not in log
