"""/api/connector-settings: the owner's protocol choice. Every reply with its
bytes, the file it leaves, the arguments the connector gets for each value,
and a restart only when the value changes."""

import stat

import pytest

from lock_client import error_body
from test_status import TOKEN

PATH = "/api/connector-settings"
INVALID = error_body("Invalid connector settings")


def put(svc, body, content_type="application/json"):
    headers = {"Content-Type": content_type} if content_type else {}
    return svc.request("PUT", PATH, body=body, headers=headers)


def settings_file(app):
    return app.etc / "connector-settings.json"


def tunnel_args(app, protocol):
    extra = [] if protocol == "auto" else ["--protocol", protocol]
    return ["tunnel", "--no-autoupdate", "--metrics", "127.0.0.1:38084", "--loglevel", "info",
            *extra, "run", "--token-file", str(app.etc / "tunnel-token")]


AUTO = b'{"protocol":"auto"}\n'
QUIC = b'{"protocol":"quic"}\n'

# (content type, body, status, reply), each sent with "auto" in force; a
# refusal leaves it so.
PUTS = [
    ("application/json", b'{"protocol":"quic"}', 200, QUIC),
    ("application/json", b'{"PROTOCOL":"auto"} trailing', 200, AUTO),
    ("text/plain", b'{"protocol":"http2"}', 415, b""),
    ("application/json; charset=utf-8", b'{"protocol":"http2"}', 415, b""),
    (None, b'{"protocol":"http2"}', 415, b""),
    ("application/json", b'{"protocol":"HTTP2"}', 400, INVALID),
    ("application/json", b'{"protocol":"h2mux"}', 400, INVALID),
    ("application/json", b'{"protocol":2}', 400, INVALID),
    ("application/json", b"{}", 400, INVALID),
    ("application/json", b"null", 400, INVALID),
    ("application/json", b"not json", 400, INVALID),
    ("application/json", b'{"protocol":"' + b"x" * 5000 + b'"}', 400, INVALID),
]


def test_replies_arguments_and_restarts(app):
    app.write_token(TOKEN)
    svc = app.start()
    app.wait_sim("start")
    assert app.sim_run()["args"] == tunnel_args(app, "auto")
    r = svc.get(PATH)
    assert (r.status, r.body, r.header("Content-Type")) == (200, AUTO, "application/json")
    assert not settings_file(app).exists()

    # Each change restarts the connector with its flag.
    starts = 1
    for protocol in ("http2", "quic", "auto"):
        r = put(svc, ('{"protocol":"%s"}' % protocol).encode())
        assert (r.status, r.body) == (200, b'{"protocol":"%s"}\n' % protocol.encode())
        starts += 1
        app.wait_sim("start", count=starts)
        assert app.sim_run()["args"] == tunnel_args(app, protocol)
        assert settings_file(app).read_bytes() == b'{"protocol":"%s"}' % protocol.encode()
        assert stat.S_IMODE(settings_file(app).stat().st_mode) == 0o600
    assert not (app.etc / "connector-settings.json.new").exists()

    for content_type, body, status, reply in PUTS:
        r = put(svc, body, content_type)
        case = (content_type, body[:40])
        assert (r.status, r.body) == (status, reply), case
        assert r.header("Content-Type") == ("application/json" if reply else None), case
        if reply == QUIC:
            starts += 1
            app.wait_sim("start", count=starts)
            assert put(svc, b'{"protocol":"auto"}').status == 200
            starts += 1
            app.wait_sim("start", count=starts)
        assert svc.get(PATH).body == AUTO, case
        assert settings_file(app).read_bytes() == AUTO[:-1], case
    # The value in force saved again (the second row) restarted nothing.
    svc.wait_status(lambda s: s["connected"])
    assert len(app.sim_events("start")) == starts

    # Behind the guard: a change from another site is refused before anything.
    r = svc.request("PUT", PATH, body=b'{"protocol":"http2"}',
                    headers={"Content-Type": "application/json", "Sec-Fetch-Site": "cross-site"})
    assert (r.status, r.body) == (403, error_body("Same-origin request required"))
    assert svc.get(PATH, headers={"Sec-Fetch-Site": "cross-site"}).body == AUTO

    for method in ("POST", "DELETE", "HEAD"):
        r = svc.request(method, PATH, body=None if method == "HEAD" else b"{}",
                        headers={"Content-Type": "application/json"})
        assert (r.status, r.body, r.header("Content-Type")) == (405, b"", None), method

    # A failed save changes nothing, in the file or in force.
    (app.etc / "connector-settings.json.new").mkdir()
    r = put(svc, b'{"protocol":"http2"}')
    assert (r.status, r.body) == (500, error_body("Could not save connector settings"))
    assert svc.get(PATH).body == AUTO
    assert settings_file(app).read_bytes() == AUTO[:-1]

    # What a save stored is what the next start of the service uses.
    (app.etc / "connector-settings.json.new").rmdir()
    assert put(svc, b'{"protocol":"http2"}').status == 200
    app.wait_sim("start", count=starts + 1)
    assert svc.stop() == 0
    svc = app.start()
    assert svc.get(PATH).body == b'{"protocol":"http2"}\n'
    app.wait_sim("start", count=starts + 2)
    assert app.sim_run()["args"] == tunnel_args(app, "http2")
    assert len(app.sim_events("start")) == starts + 2


@pytest.mark.parametrize("content", [b"", b'{"protocol":"tcp"}', b'{"protocol":"http2"}{}', None])
def test_bad_file_at_start_means_auto(app, content):
    app.etc.mkdir(mode=0o700)
    if content is None:
        settings_file(app).mkdir()
    else:
        settings_file(app).write_bytes(content)
    app.write_token(TOKEN)
    svc = app.start()
    assert svc.get(PATH).body == b'{"protocol":"auto"}\n'
    line = "Could not read connector settings" if content is None else "Invalid connector settings"
    assert svc.log().count(line) == 1, svc.log()
    app.wait_sim("start")
    assert app.sim_run()["args"] == tunnel_args(app, "auto")
