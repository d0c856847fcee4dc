"""What every benchmark starts with: the black-box harness importable, the
release build as the default binary, readings of processes from /proc, and
wrk's figures for a URL."""

import os
import re
import statistics
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "blackbox"))
os.environ.setdefault("TUI_BINARY", str(ROOT / "build/release/tunnel-ui"))
os.environ.setdefault("TUI_BUILD_DIR", str(ROOT / "build/release"))


def proc_status(pid: int, field: str, path: str = "") -> int:
    """A number from /proc/PID/status (or another file of that form), e.g.
    VmRSS (KiB) or Threads."""
    text = Path(path or f"/proc/{pid}/status").read_text()
    return int(re.search(rf"^{field}:\s+(\d+)", text, re.M).group(1))


def cpu_seconds(*pids: int) -> float:
    """User plus system CPU time so far of the processes (all their threads)."""
    total = 0
    for pid in pids:
        # The command name may hold blanks or parentheses: count from the last ")".
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def children(pid: int) -> list[int]:
    """The direct children of a process (nginx's workers under its master)."""
    text = Path(f"/proc/{pid}/task/{pid}/children").read_text()
    return [int(p) for p in text.split()]


def load_average() -> float:
    return os.getloadavg()[0]


def median(values) -> float:
    return statistics.median(list(values))


@dataclass
class WrkRun:
    """One wrk run: its throughput, 99th-percentile latency, errors, and the
    CPU time the server's processes used meanwhile."""
    rps: float
    requests: int
    p99_ms: float
    errors: str
    cpu: float

    @property
    def per_cpu_second(self) -> float:
        return self.requests / self.cpu if self.cpu > 0 else float("inf")


_UNIT_MS = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}


# The service takes at most 32 connections from one client address; wrk's 50
# come from two. Inside the sandbox's own network namespace, a local route
# with its own source address makes the kernel send from 127.0.0.2 what goes
# to 127.0.0.2.
SECOND_SOURCE = "127.0.0.2"


def second_source() -> str:
    subprocess.run(["ip", "route", "replace", "local", f"{SECOND_SOURCE}/32", "dev", "lo", "src",
                    SECOND_SOURCE, "table", "local"], check=True)
    return SECOND_SOURCE


def wrk(url: str, seconds: int = 10, server_pids: tuple[int, ...] = (),
        headers: tuple[str, ...] = ()) -> WrkRun:
    """wrk with 2 threads and 50 kept-alive connections, half of them from a
    second client address (two wrk processes, one thread and 25 connections
    each, the server listening on all addresses), each request with the
    given header lines; the run is charged with the CPU time the server_pids
    used from its start to its end. p99 is the higher of the two."""
    urls = [url, url.replace("//127.0.0.1:", f"//{second_source()}:", 1)]
    before = cpu_seconds(*server_pids)
    extra = [arg for h in headers for arg in ("-H", h)]
    procs = [subprocess.Popen(["wrk", "-t1", "-c25", f"-d{seconds}s", "--latency", *extra, u],
                              stdout=subprocess.PIPE, text=True) for u in urls]
    outs = [p.communicate()[0] for p in procs]
    cpu = cpu_seconds(*server_pids) - before
    for p in procs:
        if p.returncode != 0:
            raise subprocess.CalledProcessError(p.returncode, p.args)
    rps = requests = 0
    p99, errors = 0.0, []
    for out in outs:
        rps += float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        requests += int(re.search(r"(\d+) requests in", out).group(1))
        value, unit = re.search(r"99%\s+([\d.]+)(us|ms|s|m)\b", out).groups()
        p99 = max(p99, float(value) * _UNIT_MS[unit])
        errors += re.findall(r"Socket errors:.*|Non-2xx.*", out)
    return WrkRun(rps, requests, p99, "; ".join(errors) or "no errors", cpu)


def handshakes(port: int, seconds: int, server_pids: tuple[int, ...]) -> float:
    """New TLS connections (full handshakes, no resumption) from `openssl
    s_time -new` for `seconds`: handshakes per CPU-second of the server."""
    before = cpu_seconds(*server_pids)
    out = subprocess.run(["openssl", "s_time", "-connect", f"127.0.0.1:{port}", "-new",
                          "-time", str(seconds)], capture_output=True, text=True,
                         check=True).stdout
    cpu = cpu_seconds(*server_pids) - before
    done = int(re.search(r"(\d+) connections in [\d.]+ real seconds", out).group(1))
    return done / cpu if cpu > 0 else float("inf")
