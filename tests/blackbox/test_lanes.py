"""The owner's requests (the PIN endpoint, the guarded token save) run on
threads of their own: status requests in flight, each holding a thread while
the connector's metrics listener hangs, never queue them."""

import threading
import time

import pytest

import lock_client

TOKEN = "eyJhIjoiMTIzNDU2Nzg5MCIsInQiOiJhYmNkZWYiLCJzIjoic2VjcmV0In0="
# Well over all worker threads together, so that one queue shared with them
# would hold the owner's request until all of them had been answered.
IN_FLIGHT = 30


def save_token(svc):
    r = svc.post_token(TOKEN)
    assert (r.status, r.body) == (200, b'{"ok":true}\n')


def unlock(svc):
    lock_client.unlock(svc)


@pytest.mark.parametrize("owner_request", [save_token, unlock])
def test_owner_request_passes_hanging_status_requests(app, owner_request):
    # Every metrics read hits its 750 ms deadline. (The version command's
    # text is kept, so it holds a thread only when the executable changed.)
    app.sim_config(metrics_delay_ms=60000)
    app.write_token(TOKEN)
    svc = app.start()
    app.wait_sim("metrics")
    if owner_request is unlock:
        # The first key derivation is slow in sanitizer builds.
        r = lock_client.pin_request(svc, "set", lock_client.PIN, timeout=60)
        assert r.status == 200, r.body

    answered = []
    lock = threading.Lock()

    def status():
        r = svc.get("/api/status", timeout=90)
        with lock:
            answered.append((time.monotonic(), r.status))

    threads = [threading.Thread(target=status) for _ in range(IN_FLIGHT)]
    for t in threads:
        t.start()
    time.sleep(0.3)  # all of them sent and taken by the service

    owner_request(svc)
    done = time.monotonic()
    for t in threads:
        t.join()
    # Ordered, not timed: the status requests are answered three at a time,
    # each after its metrics read's 750 ms deadline, so the 21st about 5 s
    # in. Queued behind them all (4 shared workers: 6 s) the owner's request
    # would come after it; on its own lane only a key derivation in a
    # sanitizer build on a loaded machine takes seconds, never that long.
    assert [status for _, status in answered] == [200] * IN_FLIGHT
    replied = sorted(t for t, _ in answered)
    assert done < replied[20], "the owner's request waited behind status work"
