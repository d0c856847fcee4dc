#!/usr/bin/python3
"""Which folder of src/ may include which: every quoted #include of every
source file is read against the table below, so that an include that crosses
the layers the wrong way fails the tests even where nothing links against it
(a header-only use). The build's libraries (CMakeLists.txt) link along the
same table. A new folder must be added here before it is used.

Usage: tests/layering.py [SRC]          check the tree (default: src/ beside tests/)
       tests/layering.py --self-test     check that a stray include is caught
"""

import os
import re
import sys
import tempfile
from pathlib import Path

# Folder: the folders it may include besides its own. "." is src/ itself
# (main.cpp, the routes and the start-up order): it wires everything.
ALLOWED = {
    "base": [],
    "http": ["base"],
    "net": ["base"],
    "lock": ["base", "http"],
    "tunnel/process": ["base"],
    "tunnel/connector": ["base", "http", "net", "tunnel/process"],
    "tunnel/supervision": ["base", "http", "net", "tunnel/process", "tunnel/connector"],
    "tunnel/endpoints": ["base", "http", "tunnel/connector", "tunnel/supervision"],
    "update": ["base", "http", "net", "tunnel/connector", "tunnel/supervision"],
    "alerts": ["base", "http", "net", "tunnel/supervision"],
    ".": ["*"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(relative: str) -> str:
    d = os.path.dirname(relative)
    return d or "."


def problems(src: Path) -> list[str]:
    out = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        rel = path.relative_to(src).as_posix()
        here = folder_of(rel)
        if here not in ALLOWED:
            out.append(f"{rel}: the folder {here}/ is not in the layering table")
            continue
        allowed = ALLOWED[here]
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            if not (src / target).is_file():
                out.append(f"{rel}:{number}: includes {target}, which is not a file under src/")
                continue
            there = folder_of(target)
            if there != here and "*" not in allowed and there not in allowed:
                out.append(f"{rel}:{number}: {here}/ may not include {target} ({there}/)")
    return out


def self_test() -> int:
    with tempfile.TemporaryDirectory() as tmp:
        src = Path(tmp)
        (src / "base").mkdir()
        (src / "tunnel" / "process").mkdir(parents=True)
        (src / "base" / "a.h").write_text('#include "tunnel/process/b.h"\n')
        (src / "tunnel" / "process" / "b.h").write_text('#include "base/a.h"\n')
        (src / "odd").mkdir()
        (src / "odd" / "c.cpp").write_text("\n")
        found = problems(src)
        want = ["base/a.h:1: base/ may not include tunnel/process/b.h (tunnel/process/)",
                "odd/c.cpp: the folder odd/ is not in the layering table"]
        if found != want:
            print("layering self-test: wanted", want, "found", found)
            return 1
    return 0


def main(argv: list[str]) -> int:
    if argv[1:] == ["--self-test"]:
        return self_test()
    src = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent / "src"
    found = problems(src)
    for p in found:
        print(p)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
