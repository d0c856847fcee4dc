"""The real connector's recorded output (shared/connector/, two releases): fed
byte for byte through the service, each leads to the status, hints and
published reply that an owner of that situation must see; and the simulated
connector's lines for the same situation have the recording's shape."""

import json
import os
import re
import signal as signals
import subprocess
import time
from pathlib import Path

import pytest

import harness

TOKEN = "eyJhIjoiMTIzNDU2Nzg5MCIsInQiOiJhYmNkZWYiLCJzIjoic2VjcmV0In0="
RECORDINGS = Path(os.environ.get("TUI_RECORDINGS",
                                 harness.SOURCE_DIR.parent / "shared" / "connector"))
NEWEST = "2026.8.2"

if not RECORDINGS.is_dir():
    pytest.skip(f"no recordings at {RECORDINGS}", allow_module_level=True)


def recording(name: str, release: str = "") -> bytes:
    return (RECORDINGS / release / name).read_bytes()


def hint_ids(status: dict) -> list[str]:
    return [h["id"] for h in status.get("hints", [])]


# Situation, recording (stream, file, release), how the run ends, and what the
# owner is told. `edge=refused` keeps the listener's readiness at 0, as in
# those runs.
CASES = [
    ("edge refused", "raw", "edge-refused.stderr", "", None, ["edge-unreachable"]),
    ("edge refused, newest, with the pre-check table", "raw", "edge-refused.stderr", NEWEST, None,
     ["edge-unreachable"]),
    ("no DNS", "raw", "dns-failure.stderr", "", 1, ["dns-failed"]),
    ("no DNS, newest", "raw", "dns-failure.stderr", NEWEST, 1, ["dns-failed"]),
    ("invalid token", "raw", "invalid-token.stderr", "", 255, ["token-invalid"]),
    ("unknown argument", "raw_out", "unknown-flag.stdout", "", 0, ["connector-arguments"]),
    ("unknown argument, newest", "raw_out", "unknown-flag.stdout", NEWEST, 0,
     ["connector-arguments"]),
]


@pytest.mark.parametrize("name,stream,file,release,exit_status,want", CASES,
                         ids=[c[0] for c in CASES])
def test_recording_through_the_service(app, name, stream, file, release, exit_status, want):
    actions = [(stream, recording(file, release))]
    if exit_status is not None:
        actions.append(("exit", exit_status))
    app.sim_config(*actions, quiet=1)
    app.write_token(TOKEN)
    svc = app.start()
    st = svc.wait_status(lambda s: set(want) <= set(hint_ids(s)), timeout=15)
    # Nothing false beside it: no DNS failure from the TXT warning, no QUIC
    # advice where TCP fails too, no "online".
    assert hint_ids(st) == want, st.get("hints")
    assert st["connected"] is False and st["connections"] == 0
    assert all("action" not in h for h in st["hints"])
    if stream == "raw_out":
        # The usage line stays; the help that follows is counted, not kept.
        logs = st["logs"]
        usage = [x for x in logs if x.startswith("Incorrect Usage.")]
        assert usage and usage[0] == "Incorrect Usage. flag provided but not defined: -bogus"
        assert st["hints"][0]["detail"] == usage[0]
        assert not any(x.startswith("NAME:") or x.startswith("USAGE:") for x in logs)
        assert any(re.fullmatch(r"\(\d+ lines of cloudflared's help left out\)", x) for x in logs)


def test_retrying_run_is_connecting_not_online(app):
    """The recorded retrying run: the attempt gauge says 1, readiness 0."""
    app.sim_config(("raw", recording("edge-refused.stderr")), edge="refused", quiet=1)
    app.write_token(TOKEN)
    svc = app.start()
    app.wait_sim("metrics")
    time.sleep(0.5)
    st = svc.status()
    assert (st["processRunning"], st["connected"], st["connections"]) == (True, False, 0)


def test_published_before_any_configuration(app):
    app.write_token(TOKEN)
    app.sim_config(quiet=1)
    svc = app.start()
    app.wait_sim("metrics")
    r = svc.get("/api/published")
    assert r.status == 200
    body = r.json()
    assert (body["version"], body["source"], body["routes"]) == (-1, "connector", [])
    assert "version -1" in body["reason"]


# --- the simulated connector's shape --------------------------------------

STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (DBG|INF|WRN|ERR) ")
FIELD = re.compile(r'([A-Za-z_][A-Za-z0-9_]*)=("(?:[^"\\]|\\.)*"|\S*)')


def shape(line: str) -> tuple:
    """(level, the message's leading words before any number or field, field
    names in order): what a reader of the line relies on."""
    m = STAMP.match(line)
    level, rest = (m.group(1), line[m.end():]) if m else ("", line)
    words = []
    for w in rest.split():
        if "=" in w or any(c.isdigit() for c in w):
            break
        words.append(w)
    return level, " ".join(words), tuple(k for k, _ in FIELD.findall(rest))


def shapes(text: str) -> set:
    return {shape(x) for x in text.splitlines() if x.strip()}


def run_sim(tmp_path: Path, args: list[str], token: str = TOKEN, conf: str = "",
            term_after: float | None = None, build: str | None = None) -> tuple[int, str, str]:
    """The simulated connector alone (as the release `build`, if given), with
    the service's own arguments."""
    exe = tmp_path / "cloudflared"
    exe.write_bytes(harness.connector_build(build) if build
                    else harness.SIM_CONNECTOR.read_bytes())
    exe.chmod(0o755)
    (tmp_path / "sim.conf").write_text(conf)
    token_file = tmp_path / "token"
    token_file.write_text(token + "\n")
    argv = [str(exe), "tunnel", "--no-autoupdate", "--metrics", "127.0.0.1:38084",
            "--loglevel", "info", *args, "run", "--token-file", str(token_file)]
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if term_after is not None:
        time.sleep(term_after)
        p.send_signal(signals.SIGTERM)
    out, err = p.communicate(timeout=20)
    return p.returncode, out.decode(), err.decode()


def recorded(name: str) -> str:
    return "".join(recording(name, r).decode() for r in ("", NEWEST)
                   if (RECORDINGS / r / name).exists())


@pytest.mark.parametrize("situation,conf,args,token,term_after,want_status,file", [
    ("edge refused, then SIGTERM", "edge=refused\nedge_addresses=2\n", [], TOKEN, 4, 0,
     "edge-refused.stderr"),
    ("no DNS", "edge=nodns\n", [], TOKEN, None, 1, "dns-failure.stderr"),
    ("invalid token", "", [], "eyJhbGciOiJIUzI1NiJ9notatoken", None, 255,
     "invalid-token.stderr"),
], ids=lambda v: v if isinstance(v, str) and " " in v else None)
def test_simulated_lines_have_the_recorded_shape(tmp_path, situation, conf, args, token,
                                                 term_after, want_status, file):
    status, out, err = run_sim(tmp_path, args, token, conf, term_after)
    assert status == want_status, err
    assert out == ""
    theirs = shapes(recorded(file))
    ours = shapes(err)
    assert ours - theirs == set(), f"lines the real connector does not write in {situation}"
    # The lines that tell the situation are there.
    telling = {s for s in theirs if s[0] == "ERR" or s[0] == ""}
    assert telling & ours, f"none of the real connector's errors in {situation}"
    if file == "invalid-token.stderr":
        assert err == recording(file).decode()


@pytest.mark.parametrize("version,release", [("2026.8.2", NEWEST), ("2025.5.0", "")])
def test_simulated_unknown_argument(tmp_path, version, release):
    # Each build prints its own release's help.
    status, out, err = run_sim(tmp_path, ["--bogus"], build=version)
    assert (status, err) == (0, "")
    assert out == recording("unknown-flag.stdout", release).decode()


def test_simulated_listener_while_retrying(tmp_path):
    exe = tmp_path / "cloudflared"
    exe.write_bytes(harness.SIM_CONNECTOR.read_bytes())
    exe.chmod(0o755)
    (tmp_path / "sim.conf").write_text("edge=refused\n")
    token_file = tmp_path / "token"
    token_file.write_text(TOKEN)
    p = subprocess.Popen([str(exe), "tunnel", "--metrics", "127.0.0.1:38084", "run",
                          "--token-file", str(token_file)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        import http.client

        def get(path):
            for _ in range(100):
                try:
                    c = http.client.HTTPConnection("127.0.0.1", 38084, timeout=2)
                    c.request("GET", path)
                    r = c.getresponse()
                    return r.status, r.getheader("Content-Type"), r.read()
                except ConnectionRefusedError:
                    time.sleep(0.05)
            raise AssertionError("no listener")

        status, ctype, body = get("/ready")
        assert (status, ctype) == (503, "text/plain; charset=utf-8")
        assert json.loads(body)["readyConnections"] == 0
        assert b"cloudflared_tunnel_ha_connections 1\n" in get("/metrics")[2]
        status, _, body = get("/config")
        assert status == 200 and body == recording("config-before-configuration.json")
        assert get("/healthcheck")[0] == 200
    finally:
        p.kill()
        p.wait()
