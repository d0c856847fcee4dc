"""The app package: scripts/package builds the tarball, which is installed into
an empty directory and run through its start-stop.sh by an ordinary user, as
the appliance does; the launcher passes everything through to the connector;
a broken app directory gives its documented error, never a crash or a busy
loop. (Only the shipped build is packaged; sanitizer builds skip this file.)"""

from __future__ import annotations

import fcntl
import hashlib
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import harness
from lock_client import PIN, pin_request

TOKEN = "eyJhIjoiMTIzNDU2Nzg5MCIsInQiOiJhYmNkZWYiLCJzIjoic2VjcmV0In0="
APP_USER = 65534  # nobody: the package needs no root
AS_APP_USER = ["setpriv", f"--reuid={APP_USER}", f"--regid={APP_USER}", "--clear-groups", "--"]
LOG_LIMIT = 1 << 20
# The simulated connector's own records beside it are no part of the package.
SIM_RECORDS = re.compile(r"bin/sim\.")

# Only the fully static release build is packaged.
pytestmark = pytest.mark.skipif(not harness.is_static(harness.BINARY),
                                reason="not the shipped (static) binary")


@pytest.fixture(scope="module")
def tarball(tmp_path_factory) -> Path:
    out = tmp_path_factory.mktemp("dist")
    subprocess.run([str(harness.SOURCE_DIR / "scripts" / "package"), "--arch", harness.ARCH,
                    "--binary", str(harness.BINARY), "--cloudflared", str(harness.SIM_CONNECTOR),
                    "--out", str(out)], check=True, capture_output=True)
    [path] = out.glob(f"tunnel-ui-*-{harness.ARCH}.tar.gz")
    return path


class Installed(harness.App):
    """The unpacked app directory tunnel-ui/, owned and run by the app user."""

    # The app user's PATH (without_flock changes it).
    path: str = os.environ["PATH"]

    def sh(self, *args: str, check: bool = False) -> subprocess.CompletedProcess:
        return subprocess.run([*AS_APP_USER, *args], env={"PATH": self.path},
                              capture_output=True, text=True, timeout=120, check=check)

    def ctl(self, action: str) -> subprocess.CompletedProcess:
        return self.sh(str(self.dir / "start-stop.sh"), action)

    def service(self, port: int = harness.DEFAULT_PORT) -> harness.Service:
        """The running service, for its HTTP interface."""
        svc = harness.Service(self, None, port, self.dir / "tunnel-ui.log")
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                return svc
            except OSError:
                if time.monotonic() > deadline:
                    raise AssertionError(f"nothing listens on {port}:\n{svc.log()}")
                time.sleep(0.05)

    def pid(self) -> int:
        return int((self.dir / "tunnel-ui.pid").read_text())

    def tree(self) -> dict[str, tuple]:
        """Every path under the app directory with its kind, mode and content."""
        out = {}
        for path in sorted(self.dir.rglob("*")):
            rel = str(path.relative_to(self.dir))
            if SIM_RECORDS.match(rel):
                continue
            st = path.lstat()
            digest = hashlib.sha256(path.read_bytes()).hexdigest() if path.is_file() else ""
            out[rel] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), digest)
        return out


@pytest.fixture
def pkg(tarball):
    root = Path(tempfile.mkdtemp(prefix="tui-pkg-"))  # the app user must reach it
    os.chown(root, APP_USER, APP_USER)
    # A certificate the app user can read, at the appliance's path.
    cert_dir = root / "cert"
    harness.make_cert(cert_dir)
    for p in (cert_dir, *cert_dir.iterdir()):
        p.chmod(0o755 if p.is_dir() else 0o644)
    harness.mount_cert(cert_dir)
    app = Installed(root, cert_dir, name="tunnel-ui")
    with open(tarball, "rb") as f:
        subprocess.run([*AS_APP_USER, "tar", "-xzf", "-", "-C", str(root)], stdin=f, check=True)
    # Another machine's programs run through the emulator, called in place. The
    # simulated connector keeps its records beside the file it runs from, so
    # its copy stays in bin/ (under a name of its own records).
    emulated = {app.exe: root / f"tunnel-ui.{harness.ARCH}",
                app.bin / harness.CONNECTOR: app.bin / f"sim.{harness.CONNECTOR}"}
    if not harness.EMULATOR:
        emulated = {}
    for path, keep in emulated.items():
        harness.emulate_in_place(path, keep)
    yield app
    app.ctl("stop")
    app.kill_sims()
    for path in emulated:
        subprocess.run(["umount", str(path)], check=False)
    harness.unmount_cert()
    shutil.rmtree(root, ignore_errors=True)


def uids(pid: int) -> list[int]:
    """Real, effective, saved and file-system user of a process."""
    line = next(x for x in Path(f"/proc/{pid}/status").read_text().splitlines()
                if x.startswith("Uid:"))
    return [int(u) for u in line.split()[1:]]


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def assert_calm(pid: int, seconds: float = 2.0) -> None:
    """The process lives and spends next to no CPU time: no crash, no busy loop."""
    before = cpu_seconds(pid)
    time.sleep(seconds)
    assert cpu_seconds(pid) - before < 0.25 * seconds
    assert Path(f"/proc/{pid}/cmdline").read_bytes(), "the service has ended"


@pytest.mark.emulated
def test_install_start_save_stop_changes_only_etc_and_the_log(pkg):
    assert sorted(pkg.tree()) == ["README.txt", "bin", "bin/cloudflared",
                                  f"bin/{harness.CONNECTOR}", "start-stop.sh", "tunnel-ui",
                                  "tunnel-ui.conf"]
    before = pkg.tree()
    assert pkg.ctl("status").returncode == 3

    r = pkg.ctl("start")
    assert r.returncode == 0, r.stdout + r.stderr
    pid = pkg.pid()
    assert f"started (pid {pid})" in r.stdout
    assert Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[0] == bytes(pkg.exe)
    assert uids(pid) == [APP_USER] * 4
    # Not dumpable (a core_pattern that pipes ignores the core limit): the
    # kernel gives its /proc entries to root, and another process of the app
    # user cannot read its memory or environment.
    assert os.stat(f"/proc/{pid}/environ").st_uid == 0
    r = pkg.sh("cat", f"/proc/{pid}/environ")
    assert r.returncode != 0 and "Permission denied" in r.stderr, r
    svc = pkg.service()
    assert svc.status()["configured"] is False

    assert svc.post_token(TOKEN).status == 200
    sim = pkg.wait_sim("start")[0]
    svc.wait_status(lambda s: s["connected"])
    r = pkg.ctl("status")
    assert (r.returncode, r.stdout) == (0, f"tunnel-ui: running (pid {pid})\n")

    r = pkg.ctl("stop")
    assert (r.returncode, r.stdout) == (0, "tunnel-ui: stopped\n"), r.stderr
    assert not Path(f"/proc/{pid}/cmdline").exists() or not Path(
        f"/proc/{pid}/cmdline").read_bytes()
    assert [(e.pid, e.detail) for e in pkg.sim_events("term")] == [(sim.pid, "SIGTERM")]
    assert pkg.ctl("status").returncode == 3

    log = svc.log()
    assert "management UI listening on 0.0.0.0:38083\n" in log
    assert "INF Registered tunnel connection connIndex=0" in log
    after = pkg.tree()
    changed = {p for p in before.keys() | after.keys() if before.get(p) != after.get(p)}
    assert {p for p in changed if not p.startswith("etc")} == {"tunnel-ui.log",
                                                               ".start-stop.flock"}
    assert after[".start-stop.flock"][2] == hashlib.sha256(b"").hexdigest()
    assert after["etc"][1] == 0o700 and after["etc/tunnel-token"][1] == 0o600
    assert (pkg.etc / "tunnel-token").stat().st_uid == APP_USER


def test_second_start_stale_pid_file_and_stop_when_stopped(pkg):
    r = pkg.ctl("stop")
    assert (r.returncode, r.stdout) == (0, "tunnel-ui: not running\n")
    assert pkg.ctl("start").returncode == 0
    pid = pkg.pid()
    r = pkg.ctl("start")
    assert (r.returncode, r.stdout) == (0, f"tunnel-ui: already running (pid {pid})\n")
    assert pkg.ctl("stop").returncode == 0

    # A pid file left behind names a process that is not ours: never touched.
    other = subprocess.Popen([*AS_APP_USER, "sleep", "60"])
    try:
        (pkg.dir / "tunnel-ui.pid").write_text(f"{other.pid}\n")
        assert pkg.ctl("status").returncode == 3
        assert pkg.ctl("stop").stdout == "tunnel-ui: not running\n"
        r = pkg.ctl("restart")
        assert r.returncode == 0 and pkg.pid() != other.pid, r.stdout + r.stderr
        pkg.service()
        assert pkg.ctl("stop").returncode == 0
        assert other.poll() is None
    finally:
        other.kill()
        other.wait()


@pytest.mark.parametrize("conf,env,port,note", [
    ("PORT=8443\n", {}, 8443, ""),
    ("PORT = 9443  \n# PORT=1\n", {"BRIMVALE_TUNNEL_UI_PORT": "8443"}, 9443, ""),
    ("# no port here\n", {"BRIMVALE_TUNNEL_UI_PORT": "8443"}, 8443, ""),
    ("PORT=80\n", {}, 38083, "PORT=80 in {conf} is outside 1025-65535; tunnel-ui uses 38083"),
    ("PORT=84x3\n", {}, 38083, "PORT=84x3 in {conf} is not a number; tunnel-ui uses 38083"),
])
def test_port_from_the_settings_file(pkg, conf, env, port, note):
    (pkg.dir / "tunnel-ui.conf").write_text(conf)
    r = subprocess.run(["env", *(f"{k}={v}" for k, v in env.items()), *AS_APP_USER,
                        str(pkg.dir / "start-stop.sh"), "start"],
                       capture_output=True, text=True, timeout=90)
    assert r.returncode == 0, r.stderr
    if note:
        assert note.format(conf=pkg.dir / "tunnel-ui.conf") in r.stdout
    pkg.service(port)
    assert f"management UI listening on 0.0.0.0:{port}\n" in (pkg.dir / "tunnel-ui.log").read_text()


def test_hosts_from_the_settings_file(pkg):
    (pkg.dir / "tunnel-ui.conf").write_text("PORT=38083\nHOSTS=nas.example.com,files.home.arpa\n")
    assert pkg.ctl("start").returncode == 0
    svc = pkg.service()
    for host, status in (("files.home.arpa", 200), ("nas.example.com:38083", 200),
                         ("other.example", 421)):
        assert svc.get("/", headers={"Host": host}).status == status, host


def test_log_moves_aside_past_one_mib_without_losing_lines(pkg):
    lines = 8000  # about 1.5 MiB of log
    pkg.sim_config(("flood", lines), quiet=1)
    pkg.write_token(TOKEN)
    os.chown(pkg.etc, APP_USER, APP_USER)
    os.chown(pkg.etc / "tunnel-token", APP_USER, APP_USER)
    assert pkg.ctl("start").returncode == 0
    log, old = pkg.dir / "tunnel-ui.log", pkg.dir / "tunnel-ui.log.1"

    def flood_lines() -> int:
        text = (old.read_text() if old.exists() else "") + log.read_text()
        return len(re.findall(r" DBG flood line \d+ of ", text))

    deadline = time.monotonic() + 30
    while flood_lines() < lines and time.monotonic() < deadline:
        time.sleep(0.2)
    assert flood_lines() == lines
    assert LOG_LIMIT <= old.stat().st_size < LOG_LIMIT + 1024
    assert log.stat().st_size < LOG_LIMIT
    assert "management UI listening on" in old.read_text()


def test_stop_also_ends_a_connector_that_ignores_sigterm(pkg):
    pkg.sim_config(ignore_term=1)
    pkg.write_token(TOKEN)
    os.chown(pkg.etc, APP_USER, APP_USER)
    os.chown(pkg.etc / "tunnel-token", APP_USER, APP_USER)
    assert pkg.ctl("start").returncode == 0
    sim = pkg.wait_sim("start")[0]
    t0 = time.monotonic()
    r = pkg.ctl("stop")
    assert r.returncode == 0
    assert "connector still running after 6 s; killed it" in r.stdout
    # The script counts its waits in ticks; on a busy machine each tick's look
    # through /proc adds to them. Well short of also waiting out tunnel-ui's
    # own 15 s, which it must not.
    assert time.monotonic() - t0 < 20
    assert [e.pid for e in pkg.sim_events("term")] == [sim.pid]
    cmdline = Path(f"/proc/{sim.pid}/cmdline")
    assert not cmdline.exists() or not cmdline.read_bytes()


@pytest.mark.emulated
def test_launcher_passes_arguments_output_status_and_signals(pkg):
    launcher = str(pkg.bin / "cloudflared")
    pkg.sim_config(version_text="cloudflared version 2026.9.1", version_err="to stderr",
                   version_exit=3)
    r = pkg.sh(launcher, "--version")
    assert (r.returncode, r.stdout, r.stderr) == (3, "cloudflared version 2026.9.1",
                                                  "to stderr")

    pkg.sim_config(quiet=1)
    token_file = pkg.root / "token"
    token_file.write_text(TOKEN + "\n")
    proc = subprocess.Popen([*AS_APP_USER, launcher, "tunnel", "--metrics", "127.0.0.1:0",
                             "run", "--token-file", str(token_file), "a b"])
    try:
        start = pkg.wait_sim("start")[0]
        # setpriv and the launcher exec in place: one process all along.
        assert start.pid == proc.pid
        assert pkg.sim_run()["args"] == ["tunnel", "--metrics", "127.0.0.1:0", "run",
                                         "--token-file", str(token_file), "a b"]
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=5) == 0
        assert [e.pid for e in pkg.sim_events("term")] == [proc.pid]
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("breakage,message", [
    ("missing", "fork/exec {app}/bin/cloudflared: No such file or directory"),
    ("not executable", "fork/exec {app}/bin/cloudflared: Permission denied"),
    ("a directory", "fork/exec {app}/bin/cloudflared: Permission denied"),
])
def test_broken_launcher_is_a_supervisor_error(pkg, breakage, message):
    launcher = pkg.bin / "cloudflared"
    if breakage == "not executable":
        launcher.chmod(0o644)
    else:
        launcher.unlink()
        if breakage == "a directory":
            launcher.mkdir()
            os.chown(launcher, APP_USER, APP_USER)
    pkg.write_token(TOKEN)
    os.chown(pkg.etc, APP_USER, APP_USER)
    assert pkg.ctl("start").returncode == 0
    svc = pkg.service()
    want = message.format(app=pkg.dir)
    st = svc.wait_status(lambda s: s.get("lastMessage") == want)
    assert (st["configured"], st["processRunning"], st["cloudflaredVersion"]) == (
        True, False, "ukjent")
    assert_calm(pkg.pid())


def test_read_only_app_directory(pkg):
    pkg.dir.chmod(0o555)
    r = pkg.ctl("start")
    assert r.returncode == 1
    assert r.stderr == (f"tunnel-ui: cannot write {pkg.dir}/tunnel-ui.log: "
                        "is the app directory writable?\n")
    assert not (pkg.dir / "tunnel-ui.pid").exists()
    # Started without the script, the service cannot make etc/: fatal at once.
    r = pkg.sh(str(pkg.exe))
    assert r.returncode == 1
    assert r.stderr.endswith(f" mkdir {pkg.etc}: Permission denied\n")
    assert not pkg.etc.exists()


def test_unwritable_etc(pkg):
    pkg.etc.mkdir(mode=0o500)
    os.chown(pkg.etc, APP_USER, APP_USER)
    assert pkg.ctl("start").returncode == 0
    svc = pkg.service()
    r = svc.post_token(TOKEN)
    assert (r.status, r.json()) == (500, {"error": "Kunne ikke lagre token"})
    r = pin_request(svc, "set", PIN)
    assert (r.status, r.json()) == (500, {"error": "Could not save PIN"})
    assert svc.status()["configured"] is False
    assert_calm(pkg.pid())


def running_services(pkg) -> list[int]:
    """The processes started by this app directory's tunnel-ui path."""
    found = []
    for proc in Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            argv0 = (proc / "cmdline").read_bytes().split(b"\0")[0]
        except OSError:
            continue
        if argv0 == bytes(pkg.exe):
            found.append(int(proc.name))
    return found


def without_flock(pkg) -> None:
    """Gives the app user a PATH of every program it had but flock, as on a
    system without one."""
    directory = pkg.root / "path"
    directory.mkdir()
    for d in pkg.path.split(":"):
        if not os.path.isdir(d):
            continue
        for name in os.listdir(d):
            if name != "flock" and not (directory / name).exists():
                (directory / name).symlink_to(Path(d) / name)
    pkg.path = str(directory)
    assert pkg.sh("sh", "-c", "command -v flock").returncode != 0


@pytest.mark.parametrize("kind", ["flock", "lock directory"])
def test_three_starts_at_once_start_one_service(pkg, kind):
    """Each waits for the one before and finds it running: two services
    would fight over the port, and the second's start-up sweep would delete
    the first's update in progress. With flock the three wait for a holder
    first, and none of what a start leaves running holds the lock after it."""
    holder = None
    if kind == "flock":
        holder = os.open(pkg.dir / ".start-stop.flock", os.O_RDONLY | os.O_CREAT, 0o644)
        fcntl.flock(holder, fcntl.LOCK_EX)
    else:
        without_flock(pkg)
    script = str(pkg.dir / "start-stop.sh")
    starts = [subprocess.Popen([*AS_APP_USER, script, "start"], env={"PATH": pkg.path},
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
              for _ in range(3)]
    if holder is not None:
        time.sleep(1)
        assert [p.poll() for p in starts] == [None] * 3
        os.close(holder)
    outs = [p.communicate(timeout=120) for p in starts]
    assert [p.returncode for p in starts] == [0, 0, 0], outs
    pid = pkg.pid()
    assert sorted(out for out, _ in outs) == [
        f"tunnel-ui: already running (pid {pid})\n"] * 2 + [
        f"tunnel-ui: started (pid {pid}), log in {pkg.dir}/tunnel-ui.log\n"], outs
    pkg.service()
    assert running_services(pkg) == [pid]
    assert (pkg.dir / "tunnel-ui.log").read_text().count("management UI listening on") == 1
    assert not (pkg.dir / ".start-stop.lock").exists()
    # The service and its log's reader have the lock's descriptor closed.
    r = pkg.ctl("stop")
    assert (r.returncode, r.stdout) == (0, "tunnel-ui: stopped\n"), r.stderr


def identity(pid: int) -> tuple[str, str]:
    """A process's start time and the boot's id, as the script records them."""
    start = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[19]
    return start, Path("/proc/sys/kernel/random/boot_id").read_text().strip()


@pytest.mark.parametrize("holder", ["ended", "number taken since", "before a reboot"])
def test_lock_whose_holder_is_gone_is_taken_over(pkg, holder):
    """Without flock: the lock directory."""
    without_flock(pkg)
    other = subprocess.Popen(["sleep", "60"])
    try:
        start, boot = identity(other.pid)
        if holder == "ended":
            other.kill()
            other.wait()
        elif holder == "number taken since":
            start = str(int(start) - 1)
        else:
            boot = "0" * 8 + boot[8:]
        lock = pkg.dir / ".start-stop.lock"
        lock.mkdir()
        (lock / "pid").write_text(f"{other.pid} {start} {boot}\n")
        for path in (lock, lock / "pid"):
            os.chown(path, APP_USER, APP_USER)
        r = pkg.ctl("start")
        assert r.returncode == 0, r.stdout + r.stderr
        assert r.stdout.startswith("tunnel-ui: started (pid "), r.stdout
        assert not lock.exists()
        assert [p.name for p in pkg.dir.iterdir() if p.name.startswith(".start-stop")] == []
    finally:
        other.kill()
        other.wait()
