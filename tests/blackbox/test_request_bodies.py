"""How request bodies reach a handler: Content-Length or chunked, with or
without Expect: 100-continue, and only up to the route's own limit."""

import json

import pytest

from test_bad_input import read_until_closed, tls_socket

BAD_TOKEN = "Tokenet ser ikke gyldig ut. Lim inn tunnel-tokenet eller hele installasjonskommandoen."


def chunked(data: bytes, size: int = 7) -> bytes:
    out = b""
    for i in range(0, len(data), size):
        part = data[i:i + size]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return out + b"0\r\n\r\n"


def post(port, body: bytes, headers: str) -> bytes:
    with tls_socket(port) as s:
        s.sendall(b"POST /api/token HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                  + headers.encode() + b"Connection: close\r\n\r\n" + body)
        return read_until_closed(s)


def body_of(reply: bytes) -> dict:
    return json.loads(reply.split(b"\r\n\r\n", 1)[1])


@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_body_framings_reach_the_handler(app, framing):
    svc = app.start()
    body = json.dumps({"token": "short"}).encode()
    if framing == "length":
        reply = post(svc.port, body, f"Content-Length: {len(body)}\r\n")
    else:
        reply = post(svc.port, chunked(body), "Transfer-Encoding: chunked\r\n")
    assert reply.startswith(b"HTTP/1.1 400 ")
    assert body_of(reply) == {"error": BAD_TOKEN}


def test_expect_100_continue(app):
    svc = app.start()
    body = json.dumps({"token": "short"}).encode()
    with tls_socket(svc.port) as s:
        s.sendall(b"POST /api/token HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                  b"Expect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body))
        interim = s.recv(4096)
        assert interim == b"HTTP/1.1 100 Continue\r\n\r\n"
        s.sendall(body)
        head = s.recv(65536)
    assert head.startswith(b"HTTP/1.1 400 ")


@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_body_past_the_route_limit(app, framing):
    svc = app.start()
    body = json.dumps({"token": "eyJ" + "a" * 20000}).encode()
    if framing == "length":
        reply = post(svc.port, body, f"Content-Length: {len(body)}\r\n")
    else:
        reply = post(svc.port, chunked(body, 4096), "Transfer-Encoding: chunked\r\n")
    assert reply.startswith(b"HTTP/1.1 400 ")
    assert body_of(reply) == {"error": "Ugyldig forespørsel"}
    assert b"\r\nConnection: close\r\n" in reply
    assert svc.get("/").status == 200
