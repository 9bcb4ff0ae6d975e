#!/usr/bin/env python3
"""Writes the two 16x16 icons of the resource module: a green check mark
(trusted, icon 104) and a red cross (not trusted, icon 105)."""
import struct
import sys


def icon(pixels):
    size = 16
    xor = bytearray()
    for y in range(size - 1, -1, -1):  # bottom-up rows
        for x in range(size):
            r, g, b, a = pixels(x, y)
            xor += bytes((b, g, r, a))
    mask = bytes(size * 4)  # alpha carries transparency; the AND mask stays clear
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    image = header + bytes(xor) + mask
    directory = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), 22)
    return directory + image


def near(px, py, x0, y0, x1, y1, width):
    dx, dy = x1 - x0, y1 - y0
    t = max(0.0, min(1.0, ((px - x0) * dx + (py - y0) * dy) / float(dx * dx + dy * dy)))
    cx, cy = x0 + t * dx, y0 + t * dy
    return (px - cx) ** 2 + (py - cy) ** 2 <= width * width


def check(x, y):
    if near(x, y, 3, 8, 6, 12, 1.3) or near(x, y, 6, 12, 13, 3, 1.3):
        return (0x1E, 0x9E, 0x3A, 0xFF)
    return (0, 0, 0, 0)


def cross(x, y):
    if near(x, y, 3, 3, 12, 12, 1.3) or near(x, y, 12, 3, 3, 12, 1.3):
        return (0xD0, 0x22, 0x22, 0xFF)
    return (0, 0, 0, 0)


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    with open(out + "/trusted.ico", "wb") as f:
        f.write(icon(check))
    with open(out + "/not_trusted.ico", "wb") as f:
        f.write(icon(cross))
