"""What every benchmark starts with: the black-box harness importable, the
release build as the default binary, readings of a process from /proc, and
wrk's figures for a URL."""

import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "blackbox"))
os.environ.setdefault("TUI_BINARY", str(ROOT / "build/release/tunnel-ui"))
os.environ.setdefault("TUI_BUILD_DIR", str(ROOT / "build/release"))


def proc_status(pid: int, field: str) -> int:
    """A number from /proc/PID/status, e.g. VmRSS (KiB) or Threads."""
    text = Path(f"/proc/{pid}/status").read_text()
    return int(re.search(rf"{field}:\s+(\d+)", text).group(1))


def wrk(url: str, seconds: int = 10) -> tuple[float, str]:
    """Requests per second of wrk (2 threads, 50 connections) and its errors."""
    out = subprocess.run(["wrk", "-t2", "-c50", f"-d{seconds}s", url],
                         capture_output=True, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Socket errors:.*|Non-2xx.*", out)
    return rps, (errors.group(0) if errors else "no errors")
