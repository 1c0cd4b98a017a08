#!/usr/bin/env python3
"""Draws the tray's two icons, tray-on.ico and tray-off.ico: a monitor outline with an upward
chevron on its screen, on a rounded square; seven 32-bit PNG images each (16 to 64 pixels).
Run it again after changing the artwork; the .ico files are kept in the repository."""
import math
import os
import struct
import zlib

SIZES = [16, 20, 24, 32, 40, 48, 64]
SS = 4  # samples per pixel along each axis

# (background, foreground) as RGB.
STYLES = {
    "on": ((0x1E, 0x29, 0x3B), (0xFF, 0xFF, 0xFF)),
    "off": ((0x9C, 0xA3, 0xAF), (0xE5, 0xE7, 0xEB)),
}


def rounded_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def segment_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def shade(u, v, size):
    """Coverage of (background, foreground) at unit coordinates u, v."""
    if not rounded_rect(u, v, 0, 0, 1, 1, 0.2):
        return 0.0, 0.0
    # Line width in units: at least about one pixel.
    w = max(0.075, 1.1 / size)
    fg = False
    # Monitor: outline of the screen, and a stand below it.
    sx0, sy0, sx1, sy1 = 0.17, 0.2, 0.83, 0.66
    outer = rounded_rect(u, v, sx0, sy0, sx1, sy1, 0.06)
    inner = rounded_rect(u, v, sx0 + w, sy0 + w, sx1 - w, sy1 - w, 0.03)
    if outer and not inner:
        fg = True
    if abs(u - 0.5) <= w / 2 and sy1 <= v <= 0.76:
        fg = True
    if 0.33 <= u <= 0.67 and 0.76 - w / 2 <= v <= 0.76 + w / 2:
        fg = True
    # Upward chevron on the screen.
    cy = (sy0 + sy1) / 2
    d = min(segment_dist(u, v, 0.37, cy + 0.07, 0.5, cy - 0.06), segment_dist(u, v, 0.5, cy - 0.06, 0.63, cy + 0.07))
    if d <= w / 2:
        fg = True
    return 1.0, 1.0 if fg else 0.0


def image(size, bg, fg):
    rows = []
    for y in range(size):
        row = bytearray([0])  # filter: none
        for x in range(size):
            a = f = 0.0
            for j in range(SS):
                for i in range(SS):
                    u = (x + (i + 0.5) / SS) / size
                    v = (y + (j + 0.5) / SS) / size
                    ca, cf = shade(u, v, size)
                    a += ca
                    f += cf
            n = SS * SS
            a /= n
            f = f / n / a if a else 0.0
            rgb = [round(b + (c - b) * f) for b, c in zip(bg, fg)]
            row += bytes(rgb + [round(a * 255)])
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(bg, fg):
    pngs = [image(s, bg, fg) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(pngs))
    offset = 6 + 16 * len(pngs)
    for s, p in zip(SIZES, pngs):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(p), offset)
        offset += len(p)
    return out + b"".join(pngs)


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    for name, (bg, fg) in STYLES.items():
        with open(os.path.join(here, f"tray-{name}.ico"), "wb") as f:
            f.write(ico(bg, fg))
