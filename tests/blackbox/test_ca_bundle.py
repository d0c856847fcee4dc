"""Where outbound TLS finds its CA certificates. The service runs in a mount
namespace of its own whose /etc holds only the hosts file and the release
feed's CA at one probed place (or in a directory named by SSL_CERT_FILE /
SSL_CERT_DIR); with none of them it falls back to the bundle compiled in,
which does not know the test CA, so the check then fails on verification
rather than for want of certificates."""

import shutil
import subprocess

import pytest

import harness

LATEST = "2026.9.0"
CONTACT = "Could not contact the official Cloudflare release service: "


def hashed_dir(directory, ca):
    """A CA directory as OpenSSL looks one up: the file under its subject hash."""
    directory.mkdir(parents=True)
    shutil.copy(ca, directory / "feed-ca.pem")
    subprocess.run(["openssl", "rehash", str(directory)], check=True, capture_output=True)


@pytest.mark.parametrize("place", [
    "SSL_CERT_FILE", "SSL_CERT_DIR",
    "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem", "/etc/ssl/cert.pem",
    "/etc/ssl/certs/", None,
])
def test_each_probed_place_and_the_compiled_in_bundle(app, place):
    feed = app.start_feed()
    ca = feed.dir / "ca.crt"
    etc, elsewhere = app.root / "etc", app.root / "elsewhere"
    etc.mkdir()
    shutil.copy("/etc/hosts", etc / "hosts")  # the feed's, naming GitHub's hosts
    env = {}
    if place == "SSL_CERT_FILE":
        elsewhere.mkdir()
        shutil.copy(ca, elsewhere / "bundle.pem")
        env[place] = str(elsewhere / "bundle.pem")
    elif place == "SSL_CERT_DIR":
        hashed_dir(elsewhere, ca)
        env[place] = str(elsewhere)
    elif place == "/etc/ssl/certs/":
        hashed_dir(etc / "ssl" / "certs", ca)
    elif place is not None:
        target = etc / place.removeprefix("/etc/")
        target.parent.mkdir(parents=True)
        shutil.copy(ca, target)

    svc = app.start(env=env, preexec_fn=harness.own_mounts((str(etc), "/etc")))
    r = svc.get("/api/update-status?force=1", timeout=30)
    assert r.status == 200, r.body
    info = r.json()
    if place is None:
        assert info["error"].startswith(CONTACT), info
        assert info["error"].endswith(
            ": tls: failed to verify certificate: unable to get local issuer certificate"), info
    else:
        assert "error" not in info and info["latestVersion"] == LATEST, info
