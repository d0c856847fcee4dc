"""The Host check: a page under a name of its own (DNS rebinding) is refused
before anything is routed; the machine's names, the owner's HOSTS list and
the tunnel's public name of this page are served."""

import json
import socket
import time

from harness import DEFAULT_PORT
from test_published import edge_config

TOKEN = "eyJhIjoiMTIzNDU2Nzg5MCIsInQiOiJhYmNkZWYiLCJzIjoic2VjcmV0In0="
OTHER_TOKEN = "eyJhIjoiOTk5OTk5OTk5OSIsInQiOiJ6enp6enoiLCJzIjoib3RoZXIifQ=="


def get_as(svc, host):
    return svc.get("/", headers={"Host": host})


def test_rebound_page_cannot_replace_the_token(app):
    app.write_token(TOKEN)
    before = (app.etc / "tunnel-token").read_bytes()
    svc = app.start()
    name = f"rebind.attacker.example:{svc.port}"
    r = svc.post_json("/api/token", json.dumps({"token": OTHER_TOKEN}),
                      headers={"Host": name, "Origin": f"https://{name}",
                               "Sec-Fetch-Site": "same-origin"})
    assert r.status == 421
    assert r.header("Content-Type") == "text/plain; charset=utf-8"
    text = r.body.decode()
    assert f'"{name}"' in text and "HOSTS=" in text and "Denne siden" in text
    assert (app.etc / "tunnel-token").read_bytes() == before
    # Reads are refused as well: the page under that name learns nothing.
    assert svc.get("/api/status", headers={"Host": name}).status == 421


def test_names_the_page_answers_to(app):
    rules = [("admin.example.com", "", f"https://localhost:{DEFAULT_PORT}"),
             ("files.example.com", "", "http://localhost:8080"),
             ("", "", "http_status:404")]
    app.sim_config(config=edge_config(rules))
    app.write_token(TOKEN)
    svc = app.start(env={"BRIMVALE_TUNNEL_UI_HOSTS": "nas.example.org, Other.Example"})
    svc.wait_status(lambda s: s["connected"])
    # The name is learnt from the configuration line, logged after the
    # registrations.
    deadline = time.monotonic() + 5
    while get_as(svc, "admin.example.com").status != 200 and time.monotonic() < deadline:
        time.sleep(0.05)
    hosts = {
        "localhost": 200,                       # the test certificate's name
        socket.gethostname(): 200,
        f"{socket.gethostname()}.local": 200,
        "nas.example.org": 200,
        f"other.example.:{svc.port}": 200,
        "admin.example.com": 200,               # the tunnel's name of this page
        "files.example.com": 421,               # the tunnel's name of another service
        "evil.example": 421,
    }
    for host, status in hosts.items():
        assert get_as(svc, host).status == status, host
