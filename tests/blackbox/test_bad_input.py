"""Clients that send garbage, too much, or too little: each gets a clean
refusal or a closed connection within its deadline, and the service goes on
serving others."""

import socket
import ssl
import time

import pytest

import harness


def tls_socket(port, timeout=10):
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return harness.client_context().wrap_socket(raw)


def read_until_closed(sock, limit=1 << 20):
    data = b""
    while len(data) < limit:
        try:
            chunk = sock.recv(65536)
        except (ConnectionError, ssl.SSLError, socket.timeout):
            break
        if not chunk:
            break
        data += chunk
    return data


@pytest.mark.parametrize("request_bytes,status", [
    (b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n", b"431"),
    (b"NOT A REQUEST\r\n\r\n", b"400"),
    (b"GET /%zz HTTP/1.1\r\nHost: localhost\r\n\r\n", b"400"),
    (b"GET * HTTP/1.1\r\nHost: localhost\r\n\r\n", b"400"),
])
def test_malformed_requests_refused_and_closed(app, request_bytes, status):
    svc = app.start()
    with tls_socket(svc.port) as s:
        s.sendall(request_bytes)
        reply = read_until_closed(s)
    assert reply.startswith(b"HTTP/1.1 " + status), reply[:200]
    assert b"\r\nConnection: close\r\n" in reply
    assert b"\r\nX-Frame-Options: SAMEORIGIN\r\n" in reply
    assert svc.get("/").status == 200


@pytest.mark.parametrize("first_bytes", [
    b"\x00\x01\x02garbage" * 10,
    b"\x16\x03\x01\x00\x05hello",  # a TLS record header with a broken handshake
])
def test_garbage_to_tls_port(app, first_bytes):
    svc = app.start()
    with socket.create_connection(("127.0.0.1", svc.port), timeout=10) as s:
        s.sendall(first_bytes)
        read_until_closed(s)
    assert svc.get("/").status == 200
    svc.wait_log(r"TLS handshake error from 127\.0\.0\.1")


def test_stalled_clients_are_cut_while_others_are_served(app):
    """A handshake that never starts, one that stops halfway, and a request
    head that stalls: each is closed after its 5 s deadline."""
    svc = app.start()
    silent = socket.create_connection(("127.0.0.1", svc.port), timeout=15)
    half = socket.create_connection(("127.0.0.1", svc.port), timeout=15)
    half.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")  # start of a ClientHello
    head = tls_socket(svc.port, timeout=15)
    head.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n")
    t0 = time.monotonic()
    # Others are served normally meanwhile.
    for _ in range(3):
        assert svc.get("/").status == 200
    for s in (silent, half):
        assert s.recv(1024) == b""
    reply = read_until_closed(head)
    elapsed = time.monotonic() - t0
    assert reply == b""
    assert 4 < elapsed < 9, elapsed
    for s in (silent, half, head):
        s.close()
    assert svc.get("/").status == 200


def test_keep_alive_and_head(app):
    svc = app.start()
    conn = svc.connection()
    try:
        for method in ("GET", "HEAD", "GET"):
            conn.request(method, "/icon.png")
            r = conn.getresponse()
            body = r.read()
            assert r.status == 200
            assert r.getheader("Content-Length") == str(len((harness.SOURCE_DIR / "web" / "icon.png").read_bytes()))
            assert (body == b"") == (method == "HEAD")
            assert r.getheader("Connection") is None
    finally:
        conn.close()


def test_unread_body_closes_connection_after_reply(app):
    svc = app.start()
    with tls_socket(svc.port) as s:
        s.sendall(b"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nabcde")
        reply = read_until_closed(s)
    assert reply.startswith(b"HTTP/1.1 405 ")
    assert reply.endswith(b"\r\n\r\nMethod not allowed\n")
    assert b"\r\nConnection: close\r\n" in reply
