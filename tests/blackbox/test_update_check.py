"""The release check through /api/update-status, against the local release
feed: every outcome with its exact text, the JSON form, the request the feed
receives, the redirect policy and the 15-minute cache."""

import json
import os
import re
import threading

import pytest

INSTALLED = "2026.8.2"  # what the simulated connector reports
CONTACT = "Could not contact the official Cloudflare release service: "
RFC3339_Z = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z")


def status(svc, force=True):
    r = svc.get("/api/update-status" + ("?force=1" if force else ""), timeout=30)
    assert r.status == 200, (r.status, r.body)
    assert r.header("Content-Type") == "application/json"
    return r.json()


@pytest.fixture
def svc(app):
    app.start_feed()
    return app.start()


@pytest.mark.parametrize("config, error", [
    ({"release_status": 403}, "Cloudflare release service returned HTTP 403"),
    ({"release_status": 500}, "Cloudflare release service returned HTTP 500"),
    ({"release": "broken-json"}, "Invalid release response"),
    ({"release": "wrong-type"}, "Invalid release response"),
    ({"release": "deep"}, "Invalid release response"),
    ({"release": "huge"}, "Invalid release response"),
    ({"release_body": "[1, 2, 3]"}, "Invalid release response"),
    ({"release_body": '{"tag_name": 2026}'}, "Invalid release response"),
    ({"release_body": ""}, "Invalid release response"),
    ({"release": "reset"}, "Invalid release response"),
    ({"release": "no-version"}, "The release service returned an invalid version"),
    ({"tag": "v2026.9"}, "The release service returned an invalid version"),
    ({"release_body": "null"}, "The release service returned an invalid version"),
    ({"release": "no-asset"}, "No official binary was found for amd64"),
    ({"release_body": '{"tag_name":"2026.9.0","assets":[{"name":"Cloudflared-Linux-Amd64"},'
                      '{"name":"cloudflared-linux-amd64.tar.gz"}]}'},
     "No official binary was found for amd64"),
    ({"release": "untrusted-url"}, "The release download address is not trusted"),
])
def test_failed_checks(app, svc, config, error):
    app.feed.configure(**config)
    info = status(svc)
    assert info["error"] == error
    assert list(info) == ["currentVersion", "updateAvailable", "checkedAt", "error"]
    assert info["currentVersion"] == INSTALLED and info["updateAvailable"] is False
    assert RFC3339_Z.fullmatch(info["checkedAt"])


ASSET = "cloudflared-linux-amd64"


@pytest.mark.parametrize("url, trusted", [
    (f"https://github.com/cloudflare/cloudflared/releases/download/2026.9.0/{ASSET}", True),
    (f"http://github.com/cloudflare/cloudflared/releases/download/2026.9.0/{ASSET}", False),
    (f"https://GITHUB.COM/cloudflare/cloudflared/releases/download/2026.9.0/{ASSET}", False),
    (f"https://github.com/cloudflare/cloudflared/releases/tag/2026.9.0/{ASSET}", False),
    (f"https://github.com.evil.example/cloudflare/cloudflared/releases/download/{ASSET}", False),
    # Bound to the release: its own tag and the asset's own name, nothing between.
    (f"https://github.com/cloudflare/cloudflared/releases/download/2026.8.0/{ASSET}", False),
    ("https://github.com/cloudflare/cloudflared/releases/download/2026.9.0/x", False),
    (f"https://github.com/cloudflare/cloudflared/releases/download/2026.9.0/../2026.9.0/{ASSET}",
     False),
    (f"https://github.com/cloudflare/cloudflared/releases/download/2026%2E9.0/{ASSET}", False),
])
def test_download_address_must_be_official(app, svc, url, trusted):
    body = ('{"tag_name":"2026.9.0","assets":[{"name":"cloudflared-linux-amd64",'
            f'"browser_download_url":"{url}","size":5}}]}}')
    app.feed.configure(release_body=body)
    info = status(svc)
    if trusted:
        assert "error" not in info and info["latestVersion"] == "2026.9.0"
    else:
        assert info["error"] == "The release download address is not trusted"
        assert "latestVersion" not in info


@pytest.mark.parametrize("tag, latest, available", [
    ("2026.9.0", "2026.9.0", True),
    ("v2026.10.1-rc", "2026.10.1", True),
    ("release-2026.08.2-final", "2026.08.2", False),
    ("2026.8.2", "2026.8.2", False),
    ("2025.12.999", "2025.12.999", False),
])
def test_success_and_versions(app, svc, tag, latest, available):
    app.feed.configure(tag=tag)
    info = status(svc)
    assert info == {"currentVersion": INSTALLED, "latestVersion": latest,
                    "updateAvailable": available, "checkedAt": info["checkedAt"]}
    assert RFC3339_Z.fullmatch(info["checkedAt"])


def test_unreadable_installed_version_offers_the_release(app, svc):
    # Another launcher (the version in place is asked again only of another
    # file), whose version command fails.
    launcher = app.bin / "cloudflared"
    launcher.with_suffix(".new").write_text("#!/bin/sh\nexit 3\n")
    launcher.with_suffix(".new").chmod(0o755)
    os.replace(launcher.with_suffix(".new"), launcher)
    info = status(svc)
    assert info["currentVersion"] == "0.0.0"
    assert info["latestVersion"] == "2026.9.0" and info["updateAvailable"] is True


def test_request_the_feed_receives(app, svc):
    status(svc)
    (req,) = app.feed.release_requests()
    assert req["path"] == "/repos/cloudflare/cloudflared/releases/latest"
    headers = {k.lower(): v for k, v in req["headers"]}
    assert headers["accept"] == "application/vnd.github+json"
    assert headers["x-github-api-version"] == "2022-11-28"
    assert headers["user-agent"] == "brimvale-cloudflare-tunnel/1.3.0"
    assert headers["host"] == "api.github.com"
    assert "authorization" not in headers and "cookie" not in headers


def test_cache_unforced_within_15_minutes_and_forced(app, svc):
    first = status(svc, force=False)
    assert len(app.feed.release_requests()) == 1
    # A failure is cached like a success; unforced checks return the stored
    # record unchanged, however the feed changes meanwhile.
    app.feed.configure(release_status=503)
    for query in ("", "?force=0", "?force=true", "?force=", "?force=01", "?Force=1",
                  "?force=2&force=1"):
        r = svc.get("/api/update-status" + query)
        assert r.json() == first
    assert len(app.feed.release_requests()) == 1
    forced = status(svc, force=True)
    assert forced["error"] == "Cloudflare release service returned HTTP 503"
    assert len(app.feed.release_requests()) == 2
    assert status(svc, force=False) == forced
    assert len(app.feed.release_requests()) == 2


@pytest.mark.parametrize("config, cause", [
    ({"release_redirects": 1, "release_redirect_host": "api.github.com"},
     "untrusted download redirect"),
    ({"release_redirects": 10}, None),
    ({"release_redirects": 11}, "too many redirects"),
    ({"release_redirects": 1, "release_redirect_scheme": "http"}, "untrusted download redirect"),
    ({"release_redirect_loop": True}, "too many redirects"),
    ({"cert": "wrong-host"}, "tls: failed to verify certificate"),
    ({"cert": "untrusted"}, "tls: failed to verify certificate"),
])
def test_redirects_and_tls(app, svc, config, cause):
    app.feed.configure(**config)
    info = status(svc)
    if cause is None:
        assert "error" not in info and info["latestVersion"] == "2026.9.0"
    else:
        assert info["error"].startswith(CONTACT), info
        assert cause in info["error"], info


def test_unreachable_feed(app):
    svc = app.start()  # no feed: the hosts are not known in the sandbox
    info = status(svc)
    assert info["error"].startswith(CONTACT), info
    r = svc.request("POST", "/api/update-cloudflared", timeout=30)
    assert r.status == 502
    assert r.json()["error"].startswith(CONTACT)


def test_methods(app, svc):
    for method in ("HEAD", "POST", "PUT"):
        r = svc.request(method, "/api/update-status")
        assert r.status == 405, method
        if method != "HEAD":
            assert r.body == b"Method not allowed\n"
    r = svc.get("/api/update-cloudflared")
    assert (r.status, r.body) == (405, b"Method not allowed\n")
    assert app.feed.release_requests() == []


def test_hanging_feed_ends_within_the_deadline_and_others_are_served(app, svc):
    import threading
    import time
    app.feed.configure(release="hang")
    result = {}

    def check():
        t0 = time.monotonic()
        result["info"] = status(svc)
        result["took"] = time.monotonic() - t0

    t = threading.Thread(target=check)
    t.start()
    time.sleep(1)
    assert svc.get("/").status == 200
    assert svc.get("/api/status").status == 200
    t.join(30)
    # The head came; the body stopped half way until the deadline.
    assert result["info"]["error"] == "Invalid release response", result
    # Its 12 s deadline, with room for a slow build: without one it hangs.
    assert 11 < result["took"] < 24, result


def test_forced_checks_in_parallel_make_one_feed_request(app, svc):
    """Anyone may force a check, as often as they like: those that come while
    one runs share it (one waits for it, the others are refused at once, so
    the rest of the page keeps a worker), and for a minute after it the cache
    answers them."""
    app.feed.configure(release="slow", slow_seconds=8)
    replies = []

    def force():
        r = svc.get("/api/update-status?force=1", timeout=30)
        replies.append((r.status, r.body))

    threads = [threading.Thread(target=force) for _ in range(4)]
    for t in threads:
        t.start()
    assert svc.get("/api/status", timeout=30).status == 200
    assert not any(status == 200 for status, _ in replies), "the page waited for the check"
    for t in threads:
        t.join(30)
    assert sorted(status for status, _ in replies) == [200, 200, 503, 503], replies
    (checked,) = {body for status, body in replies if status == 200}
    assert {body for status, body in replies if status == 503} == {b"Service Unavailable\n"}
    assert len(app.feed.release_requests()) == 1
    assert "error" not in json.loads(checked), checked

    app.feed.configure(release_status=503)
    assert svc.get("/api/update-status?force=1").body == checked
    assert len(app.feed.release_requests()) == 1
