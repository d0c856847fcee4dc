"""Start-up, routing, replies and shutdown of the service shell."""

import errno
import fcntl
import os
import re
import resource
import signal
import socket
import ssl
import subprocess
import termios
import time

import pytest

import harness
from saved_state import TOKEN

SECURITY_HEADERS = [
    ("X-Content-Type-Options", "nosniff"),
    ("X-Frame-Options", "SAMEORIGIN"),
    ("Referrer-Policy", "no-referrer"),
    ("Cache-Control", "no-store"),
    ("Content-Security-Policy",
     "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; "
     "connect-src 'self'; frame-ancestors 'self'"),
]


def assert_security_headers(reply):
    for name, value in SECURITY_HEADERS:
        assert reply.header(name) == value, (name, reply.headers)


@pytest.mark.parametrize("value,port", [
    (None, 38083), ("", 38083), ("abc", 38083), (" 8443", 38083), ("1024", 38083),
    ("65536", 38083), ("0", 38083), ("-443", 38083), ("1025", 1025), ("65535", 65535),
    ("+8443", 8443), ("08443", 8443),
])
def test_port_variable(app, value, port):
    env = {} if value is None else {"BRIMVALE_TUNNEL_UI_PORT": value}
    svc = app.start(env=env, port=port)
    svc.wait_log(rf"management UI listening on 0\.0\.0\.0:{port}\n")
    assert svc.get("/").status == 200


@pytest.mark.parametrize("method,path,status,body", [
    ("GET", "/index.html", 404, b"404 page not found\n"),
    ("GET", "/api/other", 404, b"404 page not found\n"),
    ("GET", "/api/status/", 404, b"404 page not found\n"),
    ("POST", "/icon.png", 404, b"404 page not found\n"),
    ("HEAD", "/", 405, b""),
    ("POST", "/", 405, b"Method not allowed\n"),
])
def test_plain_error_replies(app, method, path, status, body):
    svc = app.start()
    r = svc.request(method, path)
    assert r.status == status
    assert r.body == body
    assert r.header("Content-Type") == "text/plain; charset=utf-8"
    assert r.header("Allow") is None
    assert_security_headers(r)


@pytest.mark.parametrize("target,location", [
    ("//api/status", "/api/status"),
    ("/api/./status", "/api/status"),
    ("/api/../api/status?x=1", "/api/status?x=1"),
])
def test_unclean_paths_redirect(app, target, location):
    svc = app.start()
    r = svc.get(target)
    assert r.status == 301
    assert r.header("Location") == location
    assert_security_headers(r)


@pytest.mark.mainpath
def test_page_and_icon(app):
    svc = app.start()
    for target in ("/", "/?x=1"):
        r = svc.get(target)
        assert r.status == 200
        assert r.header("Content-Type") == "text/html; charset=utf-8"
        assert r.body == (harness.SOURCE_DIR / "web" / "index.html").read_bytes()
        assert r.header("Date")
        assert_security_headers(r)
    icon = (harness.SOURCE_DIR / "web" / "icon.png").read_bytes()
    r = svc.get("/icon.png")
    assert (r.status, r.header("Content-Type"), r.body) == (200, "image/png", icon)
    assert_security_headers(r)
    r = svc.request("HEAD", "/icon.png")
    assert (r.status, r.header("Content-Type"), r.body) == (200, "image/png", b"")
    assert_security_headers(r)


@pytest.mark.parametrize("accept,compressed", [
    (None, False),
    ("gzip, deflate, br", True),
    ("br;q=1.0, gzip;q=0.5", True),
    ("*", True),
    ("gzip;q=0", False),
    ("gzip;q=0, *", False),
    ("deflate, br", False),
    ("identity", False),
])
def test_page_and_icon_compressed(app, accept, compressed):
    """The page and the icon go out gzip-compressed only where the request
    accepts it, decoding to exactly the stored bytes; any other request gets
    the reply it got before there was a compressed form."""
    import gzip
    svc = app.start()

    def plain_head(r):
        return [(k, v) for k, v in r.headers if k.lower() != "date"]

    for path, file in (("/", "index.html"), ("/icon.png", "icon.png")):
        stored = (harness.SOURCE_DIR / "web" / file).read_bytes()
        before = svc.get(path)
        assert before.body == stored
        r = svc.get(path, headers={"Accept-Encoding": accept} if accept else {})
        assert r.status == 200
        assert_security_headers(r)
        if compressed:
            assert (r.header("Content-Encoding"), r.header("Vary")) == ("gzip", "Accept-Encoding")
            assert int(r.header("Content-Length")) == len(r.body) < len(stored)
            assert gzip.decompress(r.body) == stored
        else:
            assert (plain_head(r), r.body) == (plain_head(before), stored)
    # HEAD keeps the stored length, compressed or not.
    icon = (harness.SOURCE_DIR / "web" / "icon.png").read_bytes()
    r = svc.request("HEAD", "/icon.png", headers={"Accept-Encoding": accept} if accept else {})
    assert (r.status, r.header("Content-Length"), r.header("Content-Encoding"), r.body) == \
        (200, str(len(icon)), None, b"")


def test_certificate_replaced_while_running(app):
    svc = app.start()
    assert harness.peer_cert_cn() == "localhost"
    harness.make_cert(app.cert_dir, cn="replaced.example")
    assert harness.peer_cert_cn() == "replaced.example"


def test_missing_key_fails_handshake_and_recovers(app):
    svc = app.start()
    key = app.cert_dir / "ssl.key"
    saved = key.read_bytes()
    key.unlink()
    for _ in range(2):
        with pytest.raises((ssl.SSLError, ConnectionError)):
            svc.get("/")
    svc.wait_log(r"TLS handshake error from 127\.0\.0\.1:\d+: .*ssl\.key", count=2)
    key.write_bytes(saved)
    assert svc.get("/").status == 200
    assert svc.proc.poll() is None


def test_tls11_refused(app):
    svc = app.start()
    ctx = harness.client_context()
    ctx.minimum_version = ssl.TLSVersion.TLSv1_1
    ctx.maximum_version = ssl.TLSVersion.TLSv1_1
    ctx.set_ciphers("ALL:@SECLEVEL=0")
    with socket.create_connection(("127.0.0.1", svc.port), timeout=5) as raw:
        with pytest.raises((ssl.SSLError, ConnectionError)):
            ctx.wrap_socket(raw).do_handshake()
    assert svc.get("/").status == 200


def s_client(port, *args):
    """The cipher `openssl s_client` agreed on with the service, or None when
    the handshake failed. @SECLEVEL=0: the client takes any key size."""
    out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", *args],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    m = re.search(r"Cipher is (\S+)", out.stdout)
    return m.group(1) if out.returncode == 0 and m and m.group(1) != "(NONE)" else None


# TLS 1.2 offers ECDHE with AEAD ciphers only, in the server's order; TLS 1.3
# as OpenSSL has it. The appliance's certificate may be RSA-1024.
@pytest.mark.parametrize("offered,agreed", [
    ("ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"),
    ("ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"),
    ("ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"),
    ("ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256",
     "ECDHE-RSA-AES128-GCM-SHA256"),
    ("ECDHE-RSA-AES128-SHA256", None),
    ("ECDHE-RSA-AES256-SHA", None),
    ("AES128-GCM-SHA256", None),
    ("DHE-RSA-AES128-GCM-SHA256", None),
    ("ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"),
])
def test_tls12_ciphers(app, offered, agreed):
    harness.make_cert(app.cert_dir, key_type="rsa:1024")
    svc = app.start()
    assert s_client(svc.port, "-tls1_2", "-cipher", offered + ":@SECLEVEL=0") == agreed
    assert svc.get("/").status == 200


@pytest.mark.parametrize("key_type", ["rsa:1024", "rsa:2048", "ec"])
def test_tls13_with_the_appliance_keys(app, key_type):
    harness.make_cert(app.cert_dir, key_type=key_type)
    svc = app.start()
    assert s_client(svc.port, "-tls1_3", "-cipher", "DEFAULT:@SECLEVEL=0") == "TLS_AES_256_GCM_SHA384"


def test_port_taken_is_fatal(app):
    with socket.socket() as blocker:
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("0.0.0.0", 38083))
        blocker.listen()
        svc = app.start(wait=False)
        assert svc.wait_exit() == 1
    lines = svc.log().splitlines()
    assert len(lines) == 2, lines
    assert lines[0].endswith("management UI listening on 0.0.0.0:38083")
    assert "address already in use" in lines[1].lower()


@pytest.mark.mainpath
def test_sigterm_exits_zero_and_second_signal_changes_nothing(app):
    svc = app.start()
    t0 = time.monotonic()
    svc.signal(signal.SIGTERM)
    svc.signal(signal.SIGTERM)
    assert svc.wait_exit(timeout=6) == 0
    # Nothing is connected: no wait for the 5 s limit of a graceful shutdown.
    assert time.monotonic() - t0 < harness.soon(3)


def test_plain_http_to_tls_port(app):
    svc = app.start()
    with socket.create_connection(("127.0.0.1", svc.port), timeout=5) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
        data = s.recv(4096)
    assert data.startswith(b"HTTP/1.0 400 Bad Request")
    assert svc.get("/").status == 200


@pytest.mark.parametrize("relative", [False, True])
def test_removed_working_directory(app, tmp_path, relative):
    """The working directory matters only for a relative start path: one that
    was removed under the service stops it only then."""
    gone = tmp_path / "gone"
    gone.mkdir()
    argv0 = os.path.relpath(app.exe, gone) if relative else str(app.exe)
    svc = app.start(cwd=gone, argv0=argv0, preexec_fn=lambda: os.rmdir(gone), wait=not relative)
    if relative:
        assert svc.wait_exit() == 1
        assert svc.log().splitlines()[-1].endswith("getwd: No such file or directory")
    else:
        assert svc.get("/").status == 200
        assert (app.etc).is_dir()


def test_out_of_descriptors_backs_off_and_logs_once(app):
    """Accept errors (here EMFILE) are retried after waits that double up to a
    second, with one log line per run of errors, and serving resumes once
    descriptors are free again. A limit this low still allows 32 connections,
    more than the descriptors left beside the service's own; they come from
    several addresses (32 at most from one)."""
    limit = 36
    svc = app.start(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
    held = [socket.create_connection(("127.0.0.1", svc.port),
                                     source_address=(f"127.0.0.{1 + i // 16}", 0))
            for i in range(limit + 16)]
    time.sleep(3)  # under the 5 s handshake deadline of the connections held
    errors = re.findall(r"http: Accept error: .*", svc.log())
    assert len(errors) == 1, errors
    assert errors[0] == "http: Accept error: Too many open files; retrying in 5ms"
    for s in held:
        s.close()
    deadline = time.monotonic() + 10
    while True:
        try:
            assert svc.get("/", timeout=2).status == 200
            break
        except (OSError, ssl.SSLError):
            assert time.monotonic() < deadline, svc.log()
            time.sleep(0.2)


def test_encrypted_key_fails_the_handshake_without_a_prompt(app):
    """With a terminal at hand, OpenSSL's default would ask it for the key's
    passphrase and block the I/O thread; the handshake fails instead."""
    key = app.cert_dir / "ssl.key"
    plain = key.read_bytes()
    encrypted = subprocess.run(["openssl", "pkey", "-in", str(key), "-aes256",
                                "-passout", "pass:secret"], check=True, capture_output=True).stdout
    assert b"ENCRYPTED" in encrypted
    key.write_bytes(encrypted)
    master, slave = os.openpty()

    def with_terminal():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    try:
        svc = app.start(preexec_fn=with_terminal)
        os.close(slave)
        for _ in range(2):
            with pytest.raises((ssl.SSLError, ConnectionError)):
                svc.get("/", timeout=5)
        svc.wait_log(r"TLS handshake error from 127\.0\.0\.1:\d+: tls: failed to find any PEM "
                     r"data in key input", count=2)
        # Nothing was asked on the terminal: nothing to read (EAGAIN), or not
        # even opened since the service started (EIO).
        os.set_blocking(master, False)
        with pytest.raises(OSError) as nothing:
            os.read(master, 1024)
        assert nothing.value.errno in (errno.EAGAIN, errno.EIO)
        key.write_bytes(plain)
        assert svc.get("/").status == 200
    finally:
        os.close(master)


def asan_build() -> bool:
    return b"libasan.so" in harness.BINARY.read_bytes()


LEAK = r"""
#include <stdlib.h>
#include <string.h>
/* Lost on purpose: the service's leak check must report it at the end. The
   stack it was made on is written over before main runs, so that no stale
   copy of the address in a later frame (main's own locals) keeps it reachable. */
__attribute__((noinline)) static void lose(void) {
    void *volatile p = malloc(4321);
    memset(p, 1, 4321);
    p = 0;
}
__attribute__((noinline)) static void scrub(void) {
    volatile char stack[64 * 1024];
    for (size_t i = 0; i < sizeof stack; i++) stack[i] = 0;
}
__attribute__((constructor)) static void plant(void) {
    lose();
    scrub();
}
"""


@pytest.mark.skipif(not asan_build(), reason="the leak check is part of the ASan build")
def test_leak_check_runs_when_the_service_ends(app, tmp_path):
    """The service ends with _exit, which skips LeakSanitizer's own check at
    exit; the ASan build runs it itself, so a leak fails the run."""
    src = tmp_path / "leak.c"
    src.write_text(LEAK)
    lib = tmp_path / "leak.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(lib), str(src)], check=True)
    asan = subprocess.run(["cc", "-print-file-name=libasan.so"], capture_output=True,
                          text=True, check=True).stdout.strip()
    # The sanitizer's runtime must come first.
    svc = app.start(env={"LD_PRELOAD": f"{asan} {lib}"}, log_name="leaky.log")
    assert svc.get("/").status == 200
    svc.signal(signal.SIGTERM)
    assert svc.wait_exit() != 0
    log = svc.log()
    assert "ERROR: LeakSanitizer: detected memory leaks" in log
    assert "Direct leak of 4321 byte(s) in 1 object(s)" in log
    app.services.remove(svc)  # its report is the point here, not a fault


def test_no_core_files(app):
    """The token and the PIN session live in memory: neither the service nor
    the connector it runs (which holds the token too) may dump core."""
    app.write_token(TOKEN)
    svc = app.start()
    sim = app.wait_sim("start")[0]
    for pid in (svc.proc.pid, sim.pid):
        with open(f"/proc/{pid}/limits") as f:
            limits = f.read()
        assert re.search(r"(?m)^Max core file size +0 +0 +bytes *$", limits), limits
