"""The shipped binary needs nothing of the system's libraries: it starts and
serves the page in a mount namespace where /lib, /lib64 and /usr/lib are
empty. (Sanitizer builds link their runtimes dynamically; only the release
build is the shipped binary.)"""

import ctypes
import os

import pytest

import harness

CLONE_NEWNS = 0x00020000

pytestmark = pytest.mark.skipif(not harness.is_static(harness.BINARY),
                                reason="not the shipped (static) binary")


def hide_libraries():
    """Runs in the service's process before exec: a mount namespace of its own
    with empty library directories (/lib and /lib64 may be links into /usr)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare")
    for d in (b"/lib", b"/lib64", b"/usr/lib"):
        if os.path.exists(d) and libc.mount(b"none", d, b"tmpfs", 0, b"mode=755") != 0:
            raise OSError(ctypes.get_errno(), f"mount {d.decode()}")


def test_serves_the_page_without_system_libraries(app):
    svc = app.start(preexec_fn=hide_libraries)
    root = f"/proc/{svc.proc.pid}/root"
    assert [os.listdir(root + d) for d in ("/lib", "/lib64", "/usr/lib")] == [[], [], []]
    r = svc.get("/")
    assert (r.status, r.body) == (200, (harness.SOURCE_DIR / "web" / "index.html").read_bytes())
    assert svc.stop() == 0
