#!/usr/bin/python3
"""Draws web/icon.png: an orange cloud on black with a dark grey two-bay
storage enclosure in front (two drive trays, a blue and a green light).

Standard library only, so the icon can be redrawn anywhere:
    /usr/bin/python3 web/draw_icon.py [output.png]
Edges are smoothed by sampling each pixel on a 4 x 4 grid. The output is a
256 x 256, 8-bit RGB PNG without alpha (colour type 2).
"""

import struct
import sys
import zlib
from pathlib import Path

SIZE = 256
GRID = 4  # samples per pixel along each axis

BLACK = (0, 0, 0)
ORANGE = (243, 128, 32)
ORANGE_LIGHT = (250, 174, 64)
CASE = (58, 61, 66)
CASE_EDGE = (34, 36, 40)
TRAY = (84, 88, 95)
TRAY_DARK = (44, 47, 52)
BLUE = (54, 163, 255)
GREEN = (57, 217, 138)


def in_circle(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_round_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


# The cloud: overlapping puffs over a flat, rounded base.
PUFFS = [(78, 118, 40), (124, 86, 56), (178, 104, 44), (210, 134, 28)]
BASE = (40, 112, 236, 166, 27)
# The lighter rim along the cloud's upper left edge, where the cloud shifted by this much is not.
HIGHLIGHT_SHIFT = 10

# The enclosure in front, lower middle.
CASE_BOX = (66, 118, 190, 236, 16)
CASE_INNER = (72, 124, 184, 230, 12)
LIGHTS = [(88, 138, 5.5, BLUE), (104, 138, 5.5, GREEN)]
TRAYS = [(82, 152, 124, 222, 6), (132, 152, 174, 222, 6)]


def in_cloud(x, y):
    return in_round_rect(x, y, *BASE) or any(in_circle(x, y, *p) for p in PUFFS)


def colour_at(x, y):
    """The colour of one sample point, drawn back to front."""
    if in_round_rect(x, y, *CASE_BOX):
        if not in_round_rect(x, y, *CASE_INNER):
            return CASE_EDGE
        for cx, cy, r, c in LIGHTS:
            if in_circle(x, y, cx, cy, r + 2.5):
                return c if in_circle(x, y, cx, cy, r) else CASE_EDGE
        for x0, y0, x1, y1, r in TRAYS:
            if in_round_rect(x, y, x0, y0, x1, y1, r):
                # A handle slot near the bottom and ridges across the tray face.
                if in_round_rect(x, y, x0 + 8, y1 - 16, x1 - 8, y1 - 9, 3):
                    return TRAY_DARK
                if y < y1 - 24 and (y - y0) % 10 < 2.2 and x0 + 6 < x < x1 - 6 and y > y0 + 6:
                    return TRAY_DARK
                return TRAY
        return CASE
    if in_cloud(x, y):
        if not in_cloud(x - HIGHLIGHT_SHIFT / 2, y - HIGHLIGHT_SHIFT):
            return ORANGE_LIGHT
        return ORANGE
    return BLACK


def render():
    rows = []
    step = 1.0 / GRID
    offsets = [(i + 0.5) * step for i in range(GRID)]
    n = GRID * GRID
    for py in range(SIZE):
        row = bytearray([0])  # filter type: none
        for px in range(SIZE):
            r = g = b = 0
            for oy in offsets:
                for ox in offsets:
                    c = colour_at(px + ox, py + oy)
                    r += c[0]
                    g += c[1]
                    b += c[2]
            row += bytes((round(r / n), round(g / n), round(b / n)))
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(raw):
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("icon.png")
    out.write_bytes(png(render()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
