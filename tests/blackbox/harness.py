"""Black-box harness: runs the real tunnel-ui binary as the appliance would.

Every test file runs in its own Linux namespaces (see sandbox_run.py, which
ctest uses as the command): a private mount namespace where a test
certificate is bind-mounted at the appliance's certificate path, a private
network namespace with its own loopback (so the fixed ports 38083 and 38084
are free), and a private PID namespace so every process dies with the test.

Within a file each test gets a fresh app directory and a fresh service.
The product has no test-only flags, variables or code paths: the harness only
arranges files, the environment and signals, as the appliance does.

The browser tests and scripts/demo start the service through this module's
command line (`harness.py serve`, `harness.py feed`; see main below), so the
app directory, the test certificate and the wait until the service listens
are made in one place.
"""

from __future__ import annotations

import ctypes
import http.client
import json
import math
import os
import re
import shutil
import signal as signals
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

BINARY = Path(os.environ.get("TUI_BINARY", "build/release/tunnel-ui")).resolve()
BUILD_DIR = Path(os.environ.get("TUI_BUILD_DIR", "build/release")).resolve()
SOURCE_DIR = Path(os.environ.get("TUI_SOURCE_DIR", Path(__file__).resolve().parents[2]))
CERT_MOUNT = Path("/usr/builtin/etc/certificate")
SIM_CONNECTOR = BUILD_DIR / "tests" / "cloudflared_sim"
FEED_SCRIPT = SOURCE_DIR / "tests" / "feed" / "release_feed.py"
DEFAULT_PORT = 38083
# Where the sandbox puts the release feed's CA: the first CA bundle the
# service probes on Debian.
SYSTEM_CA_BUNDLE = Path("/etc/ssl/certs/ca-certificates.crt")
FEED_HOSTS = ("api.github.com", "github.com", "release-assets.githubusercontent.com",
              "objects.githubusercontent.com")
# The old-kernel runs: the service starts under tests/oldkernel/old_kernel,
# which refuses every system call from this number on (314: as on Linux 3.10,
# 424: as on 5.0) and makes uname report a 2.6 release.
OLD_KERNEL = os.environ.get("TUI_OLD_KERNEL", "")
OLD_KERNEL_TOOL = BUILD_DIR / "tests" / "old_kernel"
# Runs a program with its wall clock moved (tests/clock/clock_shift.c).
CLOCK_SHIFT_TOOL = BUILD_DIR / "tests" / "clock_shift"

# The app package's launcher: runs the connector executable beside it.
LAUNCHER = SOURCE_DIR / "packaging" / "bin" / "cloudflared"
# The machine of the build under test, by the connector's release names (the
# cross build's ctest sets it), and the connector executable's name for it.
# An arm64 build runs through qemu-aarch64-static, called by path: the service
# by App.start, the connector by the launcher App.install writes, so no
# binfmt handler is needed. The simulated connector is built for arm64 too,
# and the release feed serves it as the arm64 asset.
ARCH = os.environ.get("TUI_ARCH", "amd64")
CONNECTOR = f"cloudflared-{ARCH}"
EMULATOR = {"arm64": "/usr/bin/qemu-aarch64-static"}.get(ARCH)


def soon(seconds: float) -> float:
    """An upper bound on how soon the service acts, for the tests' asserts.
    Under emulation the emulator's start-up and pace (twice over for the
    connector) stand between the service and what a test sees, so how soon
    is judged natively only; what must not happen too early is judged on
    every machine."""
    return math.inf if EMULATOR else seconds


def in_sandbox() -> bool:
    return os.environ.get("TUI_SANDBOX") == "1"


def is_static(path: Path) -> bool:
    """True when the ELF file asks for no dynamic loader (no PT_INTERP header):
    the shipped build. Sanitizer builds link their runtimes dynamically."""
    pt_interp = 3
    with open(path, "rb") as f:
        head = f.read(64)
        phoff, = struct.unpack_from("<Q", head, 0x20)
        phentsize, phnum = struct.unpack_from("<HH", head, 0x36)
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    return all(struct.unpack_from("<I", table, i * phentsize)[0] != pt_interp
               for i in range(phnum))


def own_mounts(*mounts: tuple[str, str]):
    """A preexec_fn for App.start: the service gets a mount namespace of its
    own, in which each (source, target) pair is mounted in order: "tmpfs" as
    the source mounts an empty tmpfs, any other source is bound."""
    clone_newns, ms_bind = 0x00020000, 0x1000

    def setup():
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(clone_newns) != 0:
            raise OSError(ctypes.get_errno(), "unshare")
        for source, target in mounts:
            if source == "tmpfs":
                rc = libc.mount(b"none", target.encode(), b"tmpfs", 0, b"mode=755")
            else:
                rc = libc.mount(source.encode(), target.encode(), None, ms_bind, None)
            if rc != 0:
                raise OSError(ctypes.get_errno(), f"mount {source} on {target}")
    return setup


def make_cert(directory: Path, cn: str = "localhost", key_type: str = "ec") -> None:
    """Writes ssl.crt and ssl.key (self-signed) into directory. key_type is
    "ec" (P-256), "rsa:BITS", or any other word for RSA-2048."""
    directory.mkdir(parents=True, exist_ok=True)
    if key_type == "ec":
        newkey = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]
    else:
        newkey = ["-newkey", key_type if key_type.startswith("rsa:") else "rsa:2048"]
    subprocess.run(
        ["openssl", "req", "-x509", *newkey, "-nodes", "-days", "30",
         "-subj", f"/CN={cn}", "-addext", f"subjectAltName=DNS:{cn},IP:127.0.0.1",
         "-keyout", str(directory / "ssl.key"), "-out", str(directory / "ssl.crt")],
        check=True, capture_output=True)


def peer_cert_cn(port: int = DEFAULT_PORT) -> str:
    """The subject CN of the certificate the service presents now."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with ctx.wrap_socket(raw) as s:
            der = s.getpeercert(binary_form=True)
    pem = ssl.DER_cert_to_PEM_cert(der)
    out = subprocess.run(["openssl", "x509", "-noout", "-subject"], input=pem,
                         capture_output=True, text=True, check=True).stdout
    m = re.search(r"CN\s*=\s*([^,/\n]+)", out)
    return m.group(1).strip() if m else ""


@dataclass
class Reply:
    status: int
    headers: list[tuple[str, str]]
    body: bytes

    def header(self, name: str) -> str | None:
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        import json
        return json.loads(self.body)


def client_context() -> ssl.SSLContext:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class WallClock:
    """The wall clock of a service started with it (App.start(clock=...)):
    the system's clock moved by an offset that the test sets while the
    service runs. Nothing else on the machine sees the move."""

    def __init__(self, path: Path):
        self.path = path
        self.offset = 0
        self.move(0)

    def move(self, seconds: int) -> None:
        """Sets the offset from the system's clock, in whole seconds."""
        self.offset = int(seconds)
        self.path.with_suffix(".new").write_text(str(self.offset))
        os.replace(self.path.with_suffix(".new"), self.path)

    def now(self) -> float:
        return time.time() + self.offset


class Service:
    """One running tunnel-ui process."""

    def __init__(self, app: "App", proc: subprocess.Popen, port: int, log_path: Path):
        self.app = app
        self.proc = proc
        self.port = port
        self.log_path = log_path

    # --- log -------------------------------------------------------------
    def log(self) -> str:
        return self.log_path.read_text(errors="replace")

    def wait_log(self, pattern: str, timeout: float = 10.0, count: int = 1) -> re.Match:
        """Waits until the log holds `count` matches of the regex; returns the last."""
        deadline = time.monotonic() + timeout
        while True:
            matches = list(re.finditer(pattern, self.log()))
            if len(matches) >= count:
                return matches[count - 1]
            if time.monotonic() > deadline:
                raise AssertionError(f"log never matched {pattern!r}:\n{self.log()}")
            time.sleep(0.05)

    # --- HTTP --------------------------------------------------------------
    def connection(self, timeout: float = 10.0,
                   source: str | None = None) -> http.client.HTTPSConnection:
        """A connection from `source` (any 127.x.y.z; the service takes at
        most 32 connections from one address), by default 127.0.0.1."""
        return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout,
                                           context=client_context(),
                                           source_address=(source, 0) if source else None)

    def request(self, method: str, path: str, body: bytes | str | None = None,
                headers: dict[str, str] | None = None, timeout: float = 10.0) -> Reply:
        conn = self.connection(timeout)
        try:
            if isinstance(body, str):
                body = body.encode()
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            data = r.read()
            return Reply(r.status, r.getheaders(), data)
        finally:
            conn.close()

    def get(self, path: str, **kw) -> Reply:
        return self.request("GET", path, **kw)

    def post_json(self, path: str, body: bytes | str, headers: dict[str, str] | None = None,
                  **kw) -> Reply:
        h = {"Content-Type": "application/json"}
        h.update(headers or {})
        return self.request("POST", path, body=body, headers=h, **kw)

    # --- lifecycle ---------------------------------------------------------
    def wait_ready(self, timeout: float = 10.0) -> None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"service exited with {self.proc.returncode}:\n{self.log()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.02)
        raise AssertionError(f"service never listened on {self.port}:\n{self.log()}")

    def signal(self, sig: int = signals.SIGTERM) -> None:
        self.proc.send_signal(sig)

    def stop(self, sig: int = signals.SIGTERM, timeout: float = 10.0) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.proc.wait(timeout)

    def wait_exit(self, timeout: float = 10.0) -> int:
        return self.proc.wait(timeout)

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def end(self, timeout: float = 10.0) -> None:
        """Stops the service as the appliance does (SIGTERM), so that a
        sanitizer build runs its checks at the end (a leak is reported in the
        log); kills it if it has not ended within timeout."""
        if self.proc.poll() is not None:
            return
        self.proc.send_signal(signals.SIGCONT)  # a test may have stopped it
        self.proc.send_signal(signals.SIGTERM)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()

    # --- connector ---------------------------------------------------------
    def status(self) -> dict:
        r = self.get("/api/status")
        assert r.status == 200, (r.status, r.body)
        return r.json()

    def wait_status(self, condition, timeout: float = 10.0, interval: float = 0.1) -> dict:
        """Polls /api/status until condition(reply) holds; returns that reply."""
        deadline = time.monotonic() + timeout
        last = None
        while True:
            last = self.status()
            if condition(last):
                return last
            if time.monotonic() > deadline:
                raise AssertionError(f"status never matched; last reply: {last}\n{self.log()}")
            time.sleep(interval)

    def post_token(self, token, **kw) -> Reply:
        import json
        return self.post_json("/api/token", json.dumps({"token": token}), **kw)


@dataclass
class SimEvent:
    """One record of the simulated connector: kind is start, metrics (its
    listener is up), term or exit;
    t is CLOCK_MONOTONIC in seconds (comparable with time.monotonic())."""
    kind: str
    t: float
    pid: int
    detail: str


def sim_escape(value: object) -> str:
    """A value for sim.conf: bytes or text, with LF, CR, NUL, backslash and
    every byte outside printable ASCII written as an escape."""
    if isinstance(value, bool):
        value = int(value)
    if isinstance(value, int):
        return str(value)
    data = value.encode() if isinstance(value, str) else bytes(value)
    return re.sub(rb"[^\x20-\x5b\x5d-\x7e]", lambda m: b"\\x%02x" % m.group()[0],
                  data).decode("ascii")


@dataclass
class App:
    """A sandboxed app directory: tunnel-ui, bin/cloudflared (launcher) and
    bin/cloudflared-<arch> (the simulated connector), with etc/ created by the
    service itself."""

    root: Path
    cert_dir: Path
    services: list[Service] = field(default_factory=list)
    feed: "ReleaseFeed | None" = None
    name: str = "app"  # of the app directory under root

    @property
    def dir(self) -> Path:
        return self.root / self.name

    @property
    def etc(self) -> Path:
        return self.dir / "etc"

    @property
    def bin(self) -> Path:
        return self.dir / "bin"

    @property
    def exe(self) -> Path:
        return self.dir / "tunnel-ui"

    def install(self, connector: bool = True) -> None:
        self.bin.mkdir(parents=True, exist_ok=True)
        shutil.copy2(BINARY, self.exe)
        if connector and SIM_CONNECTOR.exists():
            if EMULATOR:
                # The package's launcher, with the emulator in front.
                (self.bin / "cloudflared").write_text(
                    f'#!/bin/sh\nc="$(dirname "$0")/{CONNECTOR}"\n'
                    f'exec {EMULATOR} -0 "$c" "$c" "$@"\n')
            else:
                shutil.copy(LAUNCHER, self.bin / "cloudflared")
            (self.bin / "cloudflared").chmod(0o755)
            shutil.copy2(SIM_CONNECTOR, self.bin / CONNECTOR)

    def write_token(self, token: str) -> None:
        self.etc.mkdir(mode=0o700, exist_ok=True)
        (self.etc / "tunnel-token").write_text(token + "\n")

    def start(self, env: dict[str, str] | None = None, argv0: str | None = None,
              cwd: Path | None = None, port: int = DEFAULT_PORT, wait: bool = True,
              log_name: str = "service.log", preexec_fn=None,
              clock: WallClock | None = None) -> Service:
        """Starts the service as the appliance would. preexec_fn runs in the
        new process before the exec: the state a parent may hand down
        (signal dispositions, limits, a terminal). With a clock, the
        service's wall clock is that clock."""
        e = {k: v for k, v in os.environ.items() if not k.startswith("TUI_")}
        e.pop("BRIMVALE_TUNNEL_UI_PORT", None)
        # The sandbox's network has no proxy: a proxy of the machine's own
        # would only be unreachable from it. Tests that want one pass it.
        for name in ("HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"):
            e.pop(name, None)
        if env:
            e.update(env)
        log_path = self.root / log_name
        log = open(log_path, "wb")
        argv, exe = [argv0 or str(self.exe)], str(self.exe)
        if EMULATOR:
            argv, exe = [argv[0], "-0", argv[0], exe], EMULATOR
        if OLD_KERNEL:
            argv, exe = [str(OLD_KERNEL_TOOL), OLD_KERNEL, exe, *argv], str(OLD_KERNEL_TOOL)
        if clock is not None:
            argv, exe = [str(CLOCK_SHIFT_TOOL), str(clock.path), exe, *argv], str(CLOCK_SHIFT_TOOL)
        proc = subprocess.Popen(argv, executable=exe,
                                cwd=str(cwd or self.dir), env=e, stdin=subprocess.DEVNULL,
                                stdout=log, stderr=log, preexec_fn=preexec_fn)
        log.close()
        svc = Service(self, proc, port, log_path)
        self.services.append(svc)
        if wait:
            svc.wait_ready()
        return svc

    # --- simulated connector ---------------------------------------------------
    def sim_config(self, *actions: tuple[str, object], **settings: object) -> None:
        """Writes bin/sim.conf, read by the simulated connector at its next start.

        settings are plain switches (quiet=1, ignore_term=1, metrics_body=b"..."),
        actions are (name, value) pairs run in order ("line", b"text"), ("exit", 3).
        See tests/sim/cloudflared_sim.cpp for the names."""
        lines = [f"{k}={sim_escape(v)}" for k, v in settings.items()]
        lines += [f"{k}={sim_escape(v)}" for k, v in actions]
        (self.bin / "sim.conf").write_text("".join(x + "\n" for x in lines))

    def sim_events(self, kind: str | None = None) -> list[SimEvent]:
        """The connector's recorded starts, SIGTERMs and exits, oldest first."""
        path = self.bin / "sim.events"
        if not path.exists():
            return []
        out = []
        for line in path.read_text().splitlines():
            parts = line.split(" ", 3)
            if len(parts) < 3:
                continue
            ev = SimEvent(parts[0], int(parts[1]) / 1e9, int(parts[2]),
                          parts[3] if len(parts) > 3 else "")
            if kind is None or ev.kind == kind:
                out.append(ev)
        return out

    def wait_sim(self, kind: str, count: int = 1, timeout: float = 10.0) -> list[SimEvent]:
        """Waits until the connector has recorded `count` events of `kind`."""
        deadline = time.monotonic() + timeout
        while True:
            events = self.sim_events(kind)
            if len(events) >= count:
                return events
            if time.monotonic() > deadline:
                raise AssertionError(f"connector recorded {len(events)} {kind!r} events, "
                                     f"wanted {count}: {self.sim_events()}")
            time.sleep(0.05)

    def sim_run(self) -> dict:
        """The last tunnel run as the connector saw it: pid, cwd, stdin, args."""
        run: dict = {"args": []}
        for line in (self.bin / "sim.run").read_text().splitlines():
            key, _, value = line.partition("=")
            if key == "arg":
                run["args"].append(value)
            else:
                run[key] = value
        return run

    def sim_token(self) -> bytes:
        """The token file's bytes as the connector's last run read them."""
        return (self.bin / "sim.token").read_bytes()

    def kill_sims(self) -> None:
        """Kills simulated connectors still alive (a service killed without
        stopping its child leaves one holding the metrics port)."""
        exe = str((self.bin / CONNECTOR).resolve())

        def ours(pid: int) -> bool:
            # An updated connector's predecessor runs from a deleted file.
            link = os.readlink(f"/proc/{pid}/exe")
            if link == EMULATOR:
                return exe in Path(f"/proc/{pid}/cmdline").read_bytes().decode().split("\0")
            return link == exe or link == exe + " (deleted)"

        for ev in self.sim_events("start"):
            try:
                if ours(ev.pid):
                    os.kill(ev.pid, signals.SIGKILL)
            except OSError:
                pass
        deadline = time.monotonic() + 5
        for ev in self.sim_events("start"):
            while time.monotonic() < deadline:
                try:
                    if not ours(ev.pid):
                        break
                except OSError:
                    break
                time.sleep(0.02)

    def cleanup(self) -> None:
        for s in self.services:
            s.end()
        self.kill_sims()
        if self.feed is not None:
            self.feed.stop()

    # --- release feed --------------------------------------------------------
    def start_feed(self, bind: str = "127.0.0.1", **config) -> "ReleaseFeed":
        """Starts the local release feed under GitHub's host names (sandbox
        only: binds a hosts file and the feed's CA over the system's)."""
        self.feed = ReleaseFeed(self.root / "feed", bind)
        self.feed.configure(**config)
        return self.feed

    def connector_bytes(self) -> bytes:
        return (self.bin / CONNECTOR).read_bytes()

    def update_leftovers(self) -> list[str]:
        return sorted(p.name for p in self.bin.iterdir()
                      if p.name.startswith(".cloudflared-update-"))


class ReleaseFeed:
    """The local release feed (tests/feed/release_feed.py) as a process of
    the test's sandbox, with the hosts file and CA bundle bound in place."""

    def __init__(self, directory: Path, bind: str = "127.0.0.1"):
        self.dir = directory
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "requests.jsonl").write_text("")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(FEED_SCRIPT), "--dir", str(self.dir),
             "--sim", str(SIM_CONNECTOR), "--bind", bind],
            stdout=subprocess.PIPE, stderr=open(self.dir / "feed.log", "wb"), text=True)
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            raise AssertionError(f"release feed did not start: {(self.dir / 'feed.log').read_text()}")
        hosts = self.dir / "hosts"
        hosts.write_text("127.0.0.1 localhost\n::1 localhost\n" +
                         "".join(f"{bind} {h}\n" for h in FEED_HOSTS))
        self.mounts = [Path("/etc/hosts"), SYSTEM_CA_BUNDLE]
        subprocess.run(["mount", "--bind", str(hosts), "/etc/hosts"], check=True)
        subprocess.run(["mount", "--bind", str(self.dir / "ca.crt"), str(SYSTEM_CA_BUNDLE)],
                       check=True)

    def configure(self, **config) -> None:
        """Replaces the feed's switches (see DEFAULTS in release_feed.py)."""
        (self.dir / "feed.json.new").write_text(json.dumps(config))
        os.replace(self.dir / "feed.json.new", self.dir / "feed.json")

    def requests(self, host: str | None = None) -> list[dict]:
        out = []
        for line in (self.dir / "requests.jsonl").read_text().splitlines():
            r = json.loads(line)
            if host is None or r["host"] == host:
                out.append(r)
        return out

    def release_requests(self) -> list[dict]:
        return self.requests("api.github.com")

    def binary(self, version: str) -> bytes:
        return connector_build(version)

    def stop(self) -> None:
        self.mounts = stop_stand_in(self.proc, self.mounts)


def stop_stand_in(proc: subprocess.Popen, mounts: list[Path]) -> list[Path]:
    """Kills a stand-in's process and undoes its bind mounts, the last
    first; returns the mounts left (none)."""
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    for m in reversed(mounts):
        subprocess.run(["umount", str(m)], check=False, capture_output=True)
    return []


def connector_build(version: str) -> bytes:
    """The simulated connector's executable as a release of `version`: the
    bytes the release feed serves for it."""
    sys.path.insert(0, str(FEED_SCRIPT.parent))
    import release_feed
    return release_feed.connector_binary(SIM_CONNECTOR, version)


def emulate_in_place(path: Path, keep: Path) -> None:
    """(Emulated builds, sandbox only.) Copies the ELF file at `path` to
    `keep` and binds over `path` a script that runs the copy through the
    emulator with the same argv[0], so that what execs `path` as it is (the
    package's start-stop.sh and launcher) works without a binfmt handler.
    Undone with umount(path)."""
    shutil.copy2(path, keep)
    script = keep.with_name(keep.name + ".run")
    script.write_text(f'#!/bin/bash\nexec -a "$0" {EMULATOR} -0 "$0" {keep} "$@"\n')
    script.chmod(0o755)
    subprocess.run(["mount", "--bind", str(script), str(path)], check=True)


def mount_cert(cert_dir: Path) -> None:
    """Binds cert_dir over the appliance's certificate directory (sandbox only)."""
    subprocess.run(["mount", "--bind", str(cert_dir), str(CERT_MOUNT)], check=True)


def unmount_cert() -> None:
    subprocess.run(["umount", str(CERT_MOUNT)], check=False, capture_output=True)


def new_app(tmp: Path | None = None) -> App:
    root = Path(tmp or tempfile.mkdtemp(prefix="tui-"))
    cert_dir = root / "cert"
    make_cert(cert_dir)
    mount_cert(cert_dir)
    app = App(root, cert_dir)
    app.install()
    return app


# --- command line: the browser tests and the demo ------------------------------

def _until_signalled(cleanup, wait) -> int:
    """Runs wait() until it returns; SIGTERM, SIGINT and SIGHUP end it early.
    cleanup() runs either way; the exit code is wait()'s or 0."""
    def stop(signum, frame):
        raise KeyboardInterrupt
    for sig in (signals.SIGTERM, signals.SIGINT, signals.SIGHUP):
        signals.signal(sig, stop)
    code = 0
    try:
        code = wait()
    except KeyboardInterrupt:
        pass
    finally:
        cleanup()
    return code


def _serve(args) -> int:
    root = Path(args.root).resolve()
    cert_dir = root / "cert"
    if not (cert_dir / "ssl.crt").exists():
        make_cert(cert_dir, cn=args.cn)
    mount_cert(cert_dir)
    app = App(root, cert_dir)
    app.install()
    if args.token:
        app.write_token(args.token)
    if args.sim is not None:
        (app.bin / "sim.conf").write_text("".join(x + "\n" for x in args.sim))
    if args.feed:
        app.start_feed(bind=args.feed_bind)
    env = {"BRIMVALE_TUNNEL_UI_PORT": str(args.port)} if args.port != DEFAULT_PORT else None
    log_name = "service.log"
    try:
        svc = app.start(env=env, port=args.port, log_name=log_name)
    except AssertionError as e:
        print(e, file=sys.stderr)
        app.cleanup()
        unmount_cert()
        return 1
    print(json.dumps({"ready": True, "root": str(root), "dir": str(app.dir),
                      "log": str(root / log_name), "port": args.port}), flush=True)
    if args.follow:
        tail = subprocess.Popen(["tail", "-n", "+1", "-f", str(root / log_name)])

    def cleanup():
        app.cleanup()
        unmount_cert()
        if args.follow:
            tail.kill()
    return _until_signalled(cleanup, lambda: svc.proc.wait())


def _feed(args) -> int:
    feed = ReleaseFeed(Path(args.root).resolve() / "feed", args.bind)
    if args.config:
        feed.configure(**json.loads(args.config))
    print(json.dumps({"ready": True, "dir": str(feed.dir)}), flush=True)
    return _until_signalled(feed.stop, lambda: feed.proc.wait())


def main(argv: list[str] | None = None) -> int:
    """harness.py serve: makes (or reuses) an app directory under --root with
    the release build, the launcher and the simulated connector, a test
    certificate bound over the appliance's certificate path, starts the
    service and, once it listens, prints one JSON line ({"ready": true, ...}).
    It runs until the service ends or it is signalled; then it stops the
    service (SIGTERM), the connector and the feed, and undoes its mounts.

    harness.py feed: the local release feed under GitHub's host names, the
    same way, until signalled.

    Both change mounts: only inside sandbox_run.py's namespaces or a mount
    namespace of their own (scripts/demo)."""
    import argparse
    ap = argparse.ArgumentParser(prog="harness.py")
    sub = ap.add_subparsers(dest="command", required=True)
    s = sub.add_parser("serve", help="an app directory and the service in it")
    s.add_argument("--root", required=True, help="directory for app/, cert/, feed/ and the log")
    s.add_argument("--token", help="written to etc/tunnel-token before the start")
    s.add_argument("--sim", action="append", help="a line of bin/sim.conf (repeatable)")
    s.add_argument("--port", type=int, default=DEFAULT_PORT)
    s.add_argument("--cn", default="localhost", help="the test certificate's name")
    s.add_argument("--feed", action="store_true", help="start the release feed too")
    s.add_argument("--feed-bind", default="127.0.0.1", help="the feed's loopback address")
    s.add_argument("--follow", action="store_true", help="copy the service's log to stdout")
    s.set_defaults(run=_serve)
    f = sub.add_parser("feed", help="the release feed alone")
    f.add_argument("--root", required=True)
    f.add_argument("--bind", default="127.0.0.1")
    f.add_argument("--config", help="the feed's switches, as JSON")
    f.set_defaults(run=_feed)
    args = ap.parse_args(argv)
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
