"""How many connections the service holds: at most 32 from one client
address, and at the overall cap (set from the descriptor limit) the
kept-alive connection idle longest makes room for a new one."""

import resource
import socket
import ssl
import time

import pytest

import harness

PER_ADDRESS = 32


def kept_alive(port, source="127.0.0.1"):
    """A TLS connection from `source` that has had one reply and stays open
    waiting for its next request."""
    ctx = harness.client_context()
    raw = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
    s = ctx.wrap_socket(raw)
    s.sendall(b"GET /icon.png HTTP/1.1\r\nHost: localhost\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        assert chunk, "closed before the reply"
        data += chunk
    assert data.startswith(b"HTTP/1.1 200 "), data[:100]
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(next(line.split(b":")[1] for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:")))
    while len(body) < length:
        body += s.recv(65536)
    return s


def refused(port, source):
    """True when the service closes a new connection from `source` without a
    handshake."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
    try:
        harness.client_context().wrap_socket(raw).close()
        return False
    except (ssl.SSLError, ConnectionError):
        return True
    finally:
        raw.close()


def still_open(s):
    """True while the service has not closed the connection."""
    s.settimeout(0)
    try:
        return s.recv(1) != b""
    except ssl.SSLWantReadError:
        return True
    except (ssl.SSLError, ConnectionError, OSError):
        return False
    finally:
        s.settimeout(10)


def close_all(conns):
    for s in conns:
        s.close()


def test_per_address_cap(app):
    svc = app.start()
    held = []
    try:
        # 40 from one address: 32 are served and kept, the rest closed at once.
        for _ in range(PER_ADDRESS):
            held.append(kept_alive(svc.port))
        for _ in range(40 - PER_ADDRESS):
            assert refused(svc.port, "127.0.0.1")
        # Another address is served meanwhile, and the first address's
        # connections stay open.
        other = kept_alive(svc.port, "127.0.0.2")
        other.close()
        assert all(still_open(s) for s in held)
        # A closed connection frees its place once the service has read its
        # end (the wait only bounds a hang); until then it counts.
        held.pop().close()
        deadline = time.monotonic() + 10
        while refused(svc.port, "127.0.0.1"):
            assert time.monotonic() < deadline, "the closed connection's place never came free"
            time.sleep(0.1)
    finally:
        close_all(held)


def lower_descriptor_limit(limit):
    def setup():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    return setup


def test_overall_cap_closes_the_longest_idle(app):
    # 128 descriptors are left for everything but connections: 40 connections.
    svc = app.start(preexec_fn=lower_descriptor_limit(128 + 40))
    held = []
    try:
        for i in range(40):
            held.append(kept_alive(svc.port, f"127.0.1.{1 + i // 20}"))
        assert all(still_open(s) for s in held)
        # Each new connection closes the one idle longest, oldest first.
        newer = [kept_alive(svc.port, "127.0.2.1") for _ in range(3)]
        deadline = time.monotonic() + 10
        while still_open(held[2]) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert [still_open(s) for s in held[:4]] == [False, False, False, True]
        assert all(still_open(s) for s in held[3:] + newer)
        close_all(newer)
    finally:
        close_all(held)
