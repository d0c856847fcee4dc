"""The shipped binary needs nothing of the system's libraries: it starts,
serves the page and checks the release feed in a mount namespace where /lib,
/lib64 and /usr/lib are empty. (Sanitizer builds link their runtimes dynamically; only the release
build is the shipped binary.)"""

import os

import pytest

import harness

pytestmark = pytest.mark.skipif(not harness.is_static(harness.BINARY),
                                reason="not the shipped (static) binary")

# /lib and /lib64 may be links into /usr: mounted in this order, all end empty.
NO_LIBRARIES = harness.own_mounts(*(("tmpfs", d) for d in ("/lib", "/lib64", "/usr/lib")
                                    if os.path.exists(d)))


def test_serves_and_checks_for_updates_without_system_libraries(app):
    app.start_feed()
    svc = app.start(preexec_fn=NO_LIBRARIES)
    root = f"/proc/{svc.proc.pid}/root"
    assert [os.listdir(root + d) for d in ("/lib", "/lib64", "/usr/lib")] == [[], [], []]
    r = svc.get("/")
    assert (r.status, r.body) == (200, (harness.SOURCE_DIR / "web" / "index.html").read_bytes())
    # Names from the hosts file, TLS to the feed: no NSS module, nothing loaded.
    info = svc.get("/api/update-status?force=1", timeout=30).json()
    assert "error" not in info and info["latestVersion"] == "2026.9.0", info
    assert svc.stop() == 0
