#!/usr/bin/env python3
"""Draws the product icon: an #FF5F00 disc with the letter P cut out of it.

Writes desktop/icons/icon.png (256 x 256 RGBA; the build turns it into the windows' default icon),
desktop/icons/tray.png (64 x 64 RGBA; compiled in as the tray icon), web/public/favicon.ico (16 x 16, PNG inside ICO)
and the launcher's icon at the usual sizes, desktop/icons/hicolor/<N>x<N>/apps/com.pellix.io.png (installed into the
hicolor theme). Run by hand after changing the drawing; the outputs are committed. Standard library only.
"""
import math
import pathlib
import struct
import zlib

ORANGE = (0xFF, 0x5F, 0x00)
ROOT = pathlib.Path(__file__).resolve().parents[2]
# The hicolor theme's usual application sizes.
THEME_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)


def coverage(x, y):
    """1 where the glyph is opaque at (x, y) in a 1 x 1 square, else 0."""
    cx, cy = x - 0.5, y - 0.5
    if math.hypot(cx, cy) > 0.47:
        return 0
    # The P: a stem and a ring-shaped bowl on its upper right, both transparent.
    stem = -0.17 <= cx <= -0.07 and -0.27 <= cy <= 0.28
    bx, by = cx + 0.02, cy + 0.09
    bowl = 0.08 <= math.hypot(bx, by) <= 0.18 and bx >= -0.09
    bar = -0.17 <= cx <= -0.02 and (-0.27 <= cy <= -0.17 or 0.0 <= cy <= 0.09)
    return 0 if (stem or bowl or bar) else 1


def render(size, samples=4):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            hit = sum(coverage((px + (i + 0.5) / samples) / size, (py + (j + 0.5) / samples) / size)
                      for i in range(samples) for j in range(samples))
            alpha = round(255 * hit / (samples * samples))
            row += bytes(ORANGE + (alpha,)) if alpha else b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def png(size):
    rows = render(size)
    raw = b"".join(b"\0" + r for r in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(png_bytes, size):
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(png_bytes), 6 + 16)
    return header + entry + png_bytes


if __name__ == "__main__":
    (ROOT / "desktop/icons/icon.png").write_bytes(png(256))
    (ROOT / "desktop/icons/tray.png").write_bytes(png(64))
    (ROOT / "web/public/favicon.ico").write_bytes(ico(png(16), 16))
    for size in THEME_SIZES:
        path = ROOT / f"desktop/icons/hicolor/{size}x{size}/apps/com.pellix.io.png"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(png(size))
