"""/api/connector-settings: the owner's protocol and network choices. Every
reply with its bytes, the file it leaves, the arguments the connector gets
for each value, a PUT that names one member keeping the others, a restart
only when something changes, and post-quantum over HTTP/2 refused by a
connector before 2026.5.0 as the real one refuses it."""

import stat

import pytest

import harness
from lock_client import error_body
from test_status import TOKEN

PATH = "/api/connector-settings"
INVALID = error_body("Invalid connector settings")


def put(svc, body, content_type="application/json"):
    headers = {"Content-Type": content_type} if content_type else {}
    return svc.request("PUT", PATH, body=body, headers=headers)


def settings_file(app):
    return app.etc / "connector-settings.json"


def tunnel_args(app, protocol, *flags):
    extra = [] if protocol == "auto" else ["--protocol", protocol]
    return ["tunnel", "--no-autoupdate", "--metrics", "127.0.0.1:38084", "--loglevel", "info",
            *extra, *flags, "run", "--token-file", str(app.etc / "tunnel-token")]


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


# (body, reply, the flags before "run"), in this order: each names one member.
STEPS = [
    (b'{"edgeIpVersion":"6"}', b'{"protocol":"auto","edgeIpVersion":"6"}',
     ["--edge-ip-version", "6"]),
    (b'{"region":"us"}', b'{"protocol":"auto","edgeIpVersion":"6","region":"us"}',
     ["--edge-ip-version", "6", "--region", "us"]),
    (b'{"postQuantum":true}', b'{"protocol":"auto","edgeIpVersion":"6","region":"us",'
     b'"postQuantum":true}', ["--edge-ip-version", "6", "--region", "us", "--post-quantum"]),
    (b'{"protocol":"quic"}', b'{"protocol":"quic","edgeIpVersion":"6","region":"us",'
     b'"postQuantum":true}',
     ["--protocol", "quic", "--edge-ip-version", "6", "--region", "us", "--post-quantum"]),
    (b'{"edgeIpVersion":"auto","region":""}', b'{"protocol":"quic","edgeIpVersion":"auto",'
     b'"postQuantum":true}', ["--protocol", "quic", "--edge-ip-version", "auto", "--post-quantum"]),
]
KEPT = b'{"protocol":"quic","edgeIpVersion":"auto","postQuantum":true}'

# Bad values: each refused with its words, nothing changed.
REFUSALS = [
    (b'{"edgeIpVersion":"ipv6"}', "Invalid connector settings: edgeIpVersion must be empty, auto, "
     "4 or 6"),
    (b'{"edgeIpVersion":4}', "Invalid connector settings: edgeIpVersion must be empty, auto, 4 or 6"),
    (b'{"region":"eu"}', "Invalid connector settings: region must be empty or us"),
    (b'{"postQuantum":"yes"}', "Invalid connector settings: postQuantum must be true or false"),
    (b'{"protocol":"tcp","region":"us"}', "Invalid connector settings"),
    (b'{"protocol":null}', "Invalid connector settings"),
]


def test_a_put_naming_one_member_keeps_the_others(app):
    app.write_token(TOKEN)
    svc = app.start()
    app.wait_sim("start")
    starts = 1
    for body, reply, flags in STEPS:
        r = put(svc, body)
        assert (r.status, r.body) == (200, reply + b"\n"), body
        starts += 1
        app.wait_sim("start", count=starts)
        assert app.sim_run()["args"] == tunnel_args(app, "auto", *flags), body
        assert settings_file(app).read_bytes() == reply
        assert svc.get(PATH).body == reply + b"\n"

    for body, message in REFUSALS:
        r = put(svc, body)
        assert (r.status, r.body) == (400, error_body(message)), body
        assert svc.get(PATH).body == KEPT + b"\n"
        assert settings_file(app).read_bytes() == KEPT
    # The values in force named again change nothing.
    assert put(svc, b'{"postQuantum":true,"protocol":"quic"}').body == KEPT + b"\n"
    svc.wait_status(lambda s: s["connected"])
    assert len(app.sim_events("start")) == starts

    # The next start of the service runs with them all.
    assert svc.stop() == 0
    svc = app.start()
    assert svc.get(PATH).body == KEPT + b"\n"
    app.wait_sim("start", count=starts + 1)
    assert app.sim_run()["args"] == tunnel_args(app, "auto", *STEPS[-1][2])


@pytest.mark.parametrize("version,refused", [("2026.3.0", True), ("2026.8.2", False)])
def test_post_quantum_over_http2(app, version, refused):
    """Before 2026.5.0 the connector takes post-quantum over QUIC only: it
    refuses the pair at start, status 1, and the owner is told why."""
    (app.bin / harness.CONNECTOR).write_bytes(harness.connector_build(version))
    app.etc.mkdir(mode=0o700)
    settings_file(app).write_bytes(b'{"protocol":"http2","postQuantum":true}')
    app.write_token(TOKEN)
    svc = app.start()
    if not refused:
        st = svc.wait_status(lambda s: s["connected"])
        assert "hints" not in st
        assert app.sim_run()["args"] == tunnel_args(app, "http2", "--post-quantum")
        return
    # Three failed starts (the fourth comes after the third was recorded): the
    # refusal explains them, so no "cannot start" hint.
    app.wait_sim("start", count=4, timeout=20)
    assert [e.detail for e in app.sim_events("exit")][:3] == ["1"] * 3
    st = svc.status()
    assert [h["id"] for h in st["hints"]] == ["post-quantum-http2"]
    assert not st["connected"]
    assert 'Couldn\'t start tunnel error="post-quantum is only supported with the quic transport"' \
        in "\n".join(st["logs"])
    # Back to QUIC, the next start connects and the hint is gone.
    assert put(svc, b'{"protocol":"quic"}').status == 200
    st = svc.wait_status(lambda s: s["connected"] and "hints" not in s)
    assert app.sim_run()["args"] == tunnel_args(app, "quic", "--post-quantum")


@pytest.mark.parametrize("content", [b"", b'{"protocol":"tcp"}', b'{"protocol":"http2"}{}', None,
                                     b'{"protocol":"http2","region":"eu"}',
                                     b'{"edgeIpVersion":"6"}'])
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
