"""/api/token: picking the token out of what the owner pastes, its limits,
the request body rules, and what a save does to the token file and the
connector."""

import json
import os
import stat

import pytest

BAD_TOKEN = ("Tokenet ser ikke gyldig ut. Lim inn tunnel-tokenet eller hele "
             "installasjonskommandoen.")
BAD_REQUEST = "Ugyldig forespørsel"

T40 = "eyJ" + "A" * 37
T4096 = "eyJ" + "b" * 4093
TOKEN = "eyJhIjoiMTIzNDU2Nzg5MCIsInQiOiJhYmNkZWYiLCJzIjoic2VjcmV0In0="
OTHER = "eyJhIjoiOTg3NjU0MzIxMCIsInQiOiJmZWRjYmEiLCJzIjoib3RoZXIifQ=="
PLAIN = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-.=+/"


def error_body(text):
    return json.dumps({"error": text}, ensure_ascii=False, separators=(",", ":")).encode() + b"\n"


# (pasted text, token stored)
ACCEPTED = [
    (T40, T40),
    (T4096, T4096),
    (f"  {TOKEN}\n\t ", TOKEN),
    (f"'{TOKEN}'", TOKEN),
    (f'"{TOKEN}"', TOKEN),
    (f"\"'{TOKEN}'\"", TOKEN),
    (f"docker run cloudflare/cloudflared:latest tunnel --no-autoupdate run --token {TOKEN}",
     TOKEN),
    (f"cloudflared.exe service install {TOKEN}", TOKEN),
    (f"sudo cloudflared service install '{TOKEN}'", TOKEN),
    (f'cloudflared.exe service install "{TOKEN}"', TOKEN),
    (f"docker run cloudflare/cloudflared:latest tunnel run --token {TOKEN}\n", TOKEN),
    (f"{OTHER} {TOKEN}", TOKEN),                  # the last eyJ word wins
    (f"--token {TOKEN} --loglevel debug", TOKEN),  # wherever it stands
    (PLAIN, PLAIN),                               # one pattern word without eyJ
    (f"'{PLAIN}\"", PLAIN),
]

# pasted text refused with the token message
REFUSED = [
    "",
    "eyJ" + "A" * 36,                          # 39 bytes
    "eyJ" + "b" * 4094,                        # 4097 bytes
    f"{PLAIN} {PLAIN}",                        # several words, none eyJ
    "run the installer with token abcdef",
    f"{TOKEN[:20]}!{TOKEN[21:]}",              # a byte outside the pattern
    f"{TOKEN[:20]}é{TOKEN[21:]}",
    f"cloudflared service install {T40[:-2]}",  # the eyJ word is too short
    "''",
]


@pytest.mark.parametrize("pasted,stored", ACCEPTED)
def test_accepted_tokens_are_saved(app, pasted, stored):
    svc = app.start()
    r = svc.post_token(pasted)
    assert (r.status, r.body) == (200, b'{"ok":true}\n'), r.body
    token_file = app.etc / "tunnel-token"
    assert token_file.read_bytes() == (stored + "\n").encode()
    assert stat.S_IMODE(token_file.stat().st_mode) == 0o600
    assert not (app.etc / "tunnel-token.new").exists()


@pytest.mark.parametrize("body", [json.dumps({"token": t}) for t in REFUSED] + [
    "{}", '{"token":null}', "null", '{"other":"' + TOKEN + '"}', '{"tokens":"' + TOKEN + '"}',
])
def test_refused_tokens(app, body):
    svc = app.start()
    r = svc.post_json("/api/token", body)
    assert (r.status, r.body) == (400, error_body(BAD_TOKEN))
    assert r.header("Content-Type") == "application/json"
    assert not (app.etc / "tunnel-token").exists()


@pytest.mark.parametrize("body,stored", [
    ('{"TOKEN":"' + TOKEN + '"}', TOKEN),
    ('{"Token":"' + TOKEN + '"}', TOKEN),
    ('{"token":"bad","ToKeN":"' + TOKEN + '"}', TOKEN),     # the later member wins
    ('{"token":"' + TOKEN + '","extra":[1,{"a":null}]}', TOKEN),
    ('{"token":"' + TOKEN + '"} trailing words', TOKEN),     # only the first value counts
    ('{"token":"' + TOKEN + '"}' + " " * 20_000, TOKEN),     # it ends within the limit
    ('{"token":"' + "\\u0065yJ" + "A" * 37 + '"}', T40),     # escapes are decoded
])
def test_body_member_matching(app, body, stored):
    svc = app.start()
    r = svc.post_json("/api/token", body)
    assert (r.status, r.body) == (200, b'{"ok":true}\n'), r.body
    assert (app.etc / "tunnel-token").read_bytes() == (stored + "\n").encode()


@pytest.mark.parametrize("body,headers", [
    ("token=" + TOKEN, None),
    ('{"token":' + "1" * 45 + "}", None),
    ('{"token":["' + TOKEN + '"]}', None),
    ('{"token":true}', None),
    ('["' + TOKEN + '"]', None),
    ('"' + TOKEN + '"', None),
    ("", None),
    ('{"token":"' + TOKEN, None),                             # cut short
    ('{"token":"' + "eyJ" + "a" * 16_400 + '"}', None),       # value runs past 16,384
    ('{"pad":"' + "x" * 16_380 + '","token":"' + TOKEN + '"}', None),
    ('{"token":"' + TOKEN + '"}', {"Content-Type": "application/json; charset=utf-8"}),
    ('{"token":"' + TOKEN + '"}', {"Content-Type": "text/plain"}),
    ('{"token":"' + TOKEN + '"}', {"Content-Type": "Application/JSON"}),
    ('{"token":"' + TOKEN + '"}', {"Content-Type": ""}),
])
def test_bad_requests(app, body, headers):
    svc = app.start()
    r = svc.post_json("/api/token", body, headers=headers)
    assert (r.status, r.body) == (400, error_body(BAD_REQUEST)), r.body
    assert not (app.etc / "tunnel-token").exists()


def test_post_without_content_type_is_a_bad_request(app):
    svc = app.start()
    r = svc.request("POST", "/api/token", body='{"token":"' + TOKEN + '"}')
    assert (r.status, r.body) == (400, error_body(BAD_REQUEST))


@pytest.mark.parametrize("method", ["GET", "HEAD", "PUT", "DELETE"])
def test_methods_other_than_post_are_refused(app, method):
    svc = app.start()
    r = svc.request(method, "/api/token")
    assert r.status == 405
    assert r.header("Content-Type") == "text/plain; charset=utf-8"
    assert r.body == (b"" if method == "HEAD" else b"Method not allowed\n")


def test_failed_save_keeps_the_old_token_and_the_connector(app):
    app.write_token(TOKEN)
    svc = app.start()
    app.wait_sim("start")
    svc.wait_status(lambda s: s["processRunning"])
    for body in ['{"token":"short"}', "not json", '{"token":12}']:
        assert svc.post_json("/api/token", body).status == 400
    assert (app.etc / "tunnel-token").read_bytes() == (TOKEN + "\n").encode()
    assert app.sim_events("term") == []
    assert len(app.sim_events("start")) == 1


@pytest.mark.parametrize("planted", ["file open to all", "link to another file"])
def test_stale_temporary_file_is_replaced_never_followed(app, planted):
    app.etc.mkdir(mode=0o700)
    stale = app.etc / "tunnel-token.new"
    other = app.root / "other-file"
    other.write_text("x" * 5000)
    if planted == "file open to all":
        stale.write_text("x" * 5000)
        stale.chmod(0o666)
    else:
        stale.symlink_to(other)
    svc = app.start()
    assert svc.post_token(T40).status == 200
    token_file = app.etc / "tunnel-token"
    assert token_file.read_bytes() == (T40 + "\n").encode()
    st = token_file.lstat()
    assert stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600
    assert not os.path.lexists(stale)
    assert other.read_text() == "x" * 5000


def test_unwritable_temporary_file(app):
    (app.etc / "tunnel-token.new").mkdir(parents=True)
    svc = app.start()
    r = svc.post_token(TOKEN)
    assert (r.status, r.body) == (500, error_body("Kunne ikke lagre token"))
    assert not (app.etc / "tunnel-token").exists()
    assert app.sim_events() == []


def test_failed_rename_removes_the_temporary_file(app):
    # A directory in the token file's place cannot be replaced by a file.
    (app.etc / "tunnel-token" / "inside").mkdir(parents=True)
    app.sim_config(quiet=1)
    svc = app.start()
    r = svc.post_token(TOKEN)
    assert (r.status, r.body) == (500, error_body("Kunne ikke aktivere token"))
    assert not (app.etc / "tunnel-token.new").exists()
    assert (app.etc / "tunnel-token").is_dir()
