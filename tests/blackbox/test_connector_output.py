"""What the service makes of the connector's output: cleaning (the 500-byte
cut and the token mask), the ring of the last 100 lines, the service log, and
the edge connections that registration and termination lines announce."""

import re
import time

import pytest

TOKEN = "eyJhIjoiMTIzNDU2Nzg5MCIsInQiOiJhYmNkZWYiLCJzIjoic2VjcmV0In0="
STAMP = "2025-09-01T10:00:01Z"
LOG_PREFIX = rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "

# (what the connector writes, what the service keeps: the cleaned bytes)
CLEANING = [
    (b"2025-09-01T10:00:01Z INF Starting tunnel tunnelID=5f0a3c2e\n",
     b"2025-09-01T10:00:01Z INF Starting tunnel tunnelID=5f0a3c2e"),
    (b"ends with crlf\r\n", b"ends with crlf"),
    (b"a\rb\r\r\n", b"a\rb\r"),
    (b"\n", b""),
    (b"0123456789eyJhIjoi rest of the line\n", b"0123456789[token skjult]"),
    (b"eyJhIjoiMTIzIn0\n", b"[token skjult]"),
    (b"ERR Provided Tunnel token is not valid. token=" + TOKEN.encode() + b" x=eyJ\n",
     b"ERR Provided Tunnel token is not valid. token=[token skjult]"),
    (b"a" * 500 + b"\n", b"a" * 500),
    (b"b" * 501 + b"\n", b"b" * 500),
    (b"c" * 550 + b" eyJhIjoi\n", b"c" * 500),
    (b"d" * 498 + b"eyJhIjoi\n", b"d" * 498 + b"ey"),
    (b"e" * 497 + b"eyJhIjoi\n", b"e" * 497 + b"[token skjult]"),
    (b"f" * 499 + "é".encode() + b"tail\n", b"f" * 499 + b"\xc3"),
    (b"bad \xff\xfe bytes\n", b"bad \xff\xfe bytes"),
    (b"nul\x00inside\n", b"nul\x00inside"),
    ("blåbærsyltetøy ✓\n".encode(), "blåbærsyltetøy ✓".encode()),
]


def test_lines_are_cut_masked_stored_and_logged(app):
    app.sim_config(*[("raw", raw) for raw, _ in CLEANING], quiet=1)
    app.write_token(TOKEN)
    svc = app.start()
    # The status reply is JSON: each byte that is not UTF-8 shows as U+FFFD.
    want = [kept.decode("utf-8", "replace") for _, kept in CLEANING]
    st = svc.wait_status(lambda s: len(s.get("logs", [])) >= len(want))
    assert st["logs"] == want
    assert st["lastMessage"] == want[-1]
    # The service log has each cleaned line after its time stamp.
    log = svc.log_path.read_bytes()
    for _, kept in CLEANING:
        assert re.search(LOG_PREFIX + re.escape(kept) + rb"\n", log), kept
    # The token reaches neither the status reply nor the service log.
    assert TOKEN.encode() not in svc.get("/api/status").body
    assert b"eyJ" not in log


def test_both_streams_and_a_last_line_without_line_feed(app):
    app.sim_config(("out", "on stdout"), ("line", "on stderr"),
                   ("sleep_ms", 200), ("raw", "no line feed at the end"), ("exit", 0), quiet=1)
    app.write_token(TOKEN)
    svc = app.start()
    st = svc.wait_status(lambda s: len(s.get("logs", [])) >= 3)
    assert sorted(st["logs"][:2]) == ["on stderr", "on stdout"]
    assert st["logs"][2] == "no line feed at the end"


def test_ring_keeps_the_last_100_lines(app):
    lines = [f"{STAMP} INF ring line {i:03d}" for i in range(150)]
    app.sim_config(*[("line", x) for x in lines], quiet=1)
    app.write_token(TOKEN)
    svc = app.start()
    st = svc.wait_status(lambda s: s.get("lastMessage") == lines[-1])
    assert st["logs"] == lines[50:]
    # Every line still reached the service log.
    log = svc.log()
    assert all(x in log for x in lines)


REG = f"{STAMP} INF Registered tunnel connection"
TERM = f"{STAMP} WRN Connection terminated"


def reg(index, conn, ip="198.41.200.10", location="osl01", protocol="quic"):
    return (f"{REG} connIndex={index} connection={conn} event=0 ip={ip} "
            f"location={location} protocol={protocol}")


def edge(index, conn, ip="198.41.200.10", location="osl01", protocol="quic"):
    return {"index": index, "id": conn, "ip": ip, "location": location, "protocol": protocol}


EDGE_LINES = [
    reg(3, "c3"),
    reg(0, "c0", location='"ams08"', protocol="http2"),
    reg(1, "c1"),
    reg(1, "c1-replaced", ip="198.41.192.7"),            # same index: replaced
    reg(2, "c2"),
    f'{TERM} error="timeout: no recent network activity" connIndex=2',
    f'{TERM} error="timeout: no recent network activity"',   # no index: no change
    reg("x", "bad"),                                       # malformed index
    f"{REG} connection=no-index ip=1.2.3.4",               # missing index
    f"{REG} connIndex=99999999999999999999 connection=too-big",
    f"{REG} connIndex=5",                                  # absent fields are empty
    reg("+6", "c6"),
    reg(-1, "negative"),
    f"{REG} note=eyJhIjoi connIndex=7 connection=c7",      # masked before the fields
    f"{REG} pad={'p' * 480} connIndex=8 connection=c8",    # fields past the cut
    f"connIndex=9 connection=c9 {REG}",                    # the phrase anywhere
    f"{REG} connIndex=10 connIndex=11 connection=c11",     # the later pair wins
    f"{STAMP} INF Something else connIndex=3 connection=not-a-registration",
]


def test_edges_registered_replaced_terminated_and_sorted(app):
    app.sim_config(*[("line", x) for x in EDGE_LINES], quiet=1)
    app.write_token(TOKEN)
    svc = app.start()
    st = svc.wait_status(lambda s: len(s.get("logs", [])) >= len(EDGE_LINES))
    assert st["edgeConnections"] == [
        edge(-1, "negative"),
        edge(0, "c0", location="ams08", protocol="http2"),
        edge(1, "c1-replaced", ip="198.41.192.7"),
        edge(3, "c3"),
        {"index": 5, "id": "", "ip": "", "location": "", "protocol": ""},
        edge(6, "c6"),
        {"index": 9, "id": "c9", "ip": "", "location": "", "protocol": ""},
        {"index": 11, "id": "c11", "ip": "", "location": "", "protocol": ""},
    ]


def test_connection_dropped_by_the_connector(app):
    app.sim_config(("sleep_ms", 500), ("drop", 1))
    app.write_token(TOKEN)
    svc = app.start()
    st = svc.wait_status(lambda s: s["connections"] == 3 and len(s.get("edgeConnections", [])) == 3)
    assert [e["index"] for e in st["edgeConnections"]] == [0, 2, 3]
    assert st["connected"] is True


@pytest.mark.parametrize("stream", ["stderr", "stdout"])
def test_any_output_never_crashes_or_blocks_the_service(app, stream):
    every_byte = bytes(b for b in range(256) if b != 0x0A)
    app.sim_config(("raw", every_byte + b"\n"), ("long", 300_000), ("long", 1_000_000),
                   ("raw", b"\r" * 70_000 + b"\x00" * 70_000 + b"\n"),
                   ("flood", 100_000), ("out" if stream == "stdout" else "line", "after the storm"),
                   quiet=1, flood_stream=stream)
    app.write_token(TOKEN)
    svc = app.start()
    # The service answers while the connector floods it.
    for _ in range(3):
        assert svc.get("/api/status", timeout=10).status == 200
        assert svc.get("/").status == 200
    st = svc.wait_status(lambda s: s.get("lastMessage") == "after the storm", timeout=120,
                         interval=0.5)
    assert st["processRunning"] is True
    assert all(len(x.encode()) <= 500 * 3 for x in st["logs"])
    assert st["logs"][-2].startswith("20") and "flood line 0100000 of 100000" in st["logs"][-2]
    svc.wait_log(LOG_PREFIX.decode() + "after the storm\n", timeout=10)
    assert svc.proc.poll() is None
    assert app.sim_events("exit") == []
