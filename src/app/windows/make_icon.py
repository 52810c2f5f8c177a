#!/usr/bin/env python3
"""Draws the program's icon (a white V on a violet disc, as on the cards'
accent) and writes it as velgora.ico: 16, 24, 32, 48 and 256 pixels, each a
32-bit image with alpha. Run by hand when the drawing changes:
    python3 src/app/windows/make_icon.py src/app/windows/velgora.ico
"""
import math
import struct
import sys

VIOLET = (0x5B, 0x2A, 0x86)
WHITE = (0xFF, 0xFF, 0xFF)


def coverage(inside, x, y, samples=4):
    hits = 0
    for i in range(samples):
        for j in range(samples):
            if inside(x + (i + 0.5) / samples, y + (j + 0.5) / samples):
                hits += 1
    return hits / (samples * samples)


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def pixels(size):
    c = size / 2
    radius = size * 0.47
    stroke = size * 0.085
    left, right, bottom = (size * 0.28, size * 0.27), (size * 0.72, size * 0.27), (size * 0.5, size * 0.75)

    def disc(x, y):
        return math.hypot(x - c, y - c) <= radius

    def vee(x, y):
        return min(segment_distance(x, y, *left, *bottom), segment_distance(x, y, *right, *bottom)) <= stroke

    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            a = coverage(disc, x, y)
            v = coverage(vee, x, y) if a else 0.0
            rgb = tuple(round(VIOLET[k] * (1 - v) + WHITE[k] * v) for k in range(3))
            row.append((*rgb, round(255 * a)))
        rows.append(row)
    return rows


def dib(size):
    # A BITMAPINFOHEADER of twice the height (colour and mask), rows bottom up
    # in BGRA, then an AND mask of zeros (alpha decides).
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    body = bytearray()
    for row in reversed(pixels(size)):
        for r, g, b, a in row:
            body += bytes((b, g, r, a))
    mask_row = ((size + 31) // 32) * 4
    body += bytes(mask_row * size)
    return header + bytes(body)


def main(path):
    sizes = [16, 24, 32, 48, 256]
    images = [dib(s) for s in sizes]
    out = bytearray(struct.pack("<HHH", 0, 1, len(sizes)))
    offset = 6 + 16 * len(sizes)
    for s, image in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    for image in images:
        out += image
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main(sys.argv[1])
