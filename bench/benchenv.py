"""What every benchmark starts with: the black-box harness importable, the
release build as the default binary, and readings of a process from /proc."""

import os
import re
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
