#!/usr/bin/env python3
"""Draws the Jarvolt application icon (256 x 256, RGBA) and writes it as
Jarvolt.png and as Jarvolt.ico, an icon file whose single entry holds the PNG.
Run once by hand when the image changes; the build uses the committed files."""
import math
import struct
import zlib

SIZE = 256


def pixel(x, y):
    cx = cy = (SIZE - 1) / 2
    dx, dy = x - cx, y - cy
    r = math.hypot(dx, dy)
    if r > 120:
        return (0, 0, 0, 0)
    if r > 112:
        return (20, 40, 90, 255)
    # A lightning bolt over a blue disc.
    u, v = x / SIZE, y / SIZE
    in_upper = 0.30 <= v <= 0.55 and (0.62 - 0.5 * (v - 0.30)) >= u >= (0.40 - 0.5 * (v - 0.30))
    in_lower = 0.45 <= v <= 0.80 and (0.60 - 0.5 * (v - 0.45)) >= u >= (0.40 - 0.5 * (v - 0.45))
    if in_upper or in_lower:
        return (255, 210, 40, 255)
    shade = int(150 + 80 * (1 - r / 112))
    return (30, 80, shade, 255)


def png_bytes():
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)
        for x in range(SIZE):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")


def ico_bytes(png):
    header = struct.pack("<HHH", 0, 1, 1)
    # Width and height 0 mean 256; one plane, 32 bits per pixel.
    entry = struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(png), 6 + 16)
    return header + entry + png


if __name__ == "__main__":
    png = png_bytes()
    with open("Jarvolt.png", "wb") as f:
        f.write(png)
    with open("Jarvolt.ico", "wb") as f:
        f.write(ico_bytes(png))
