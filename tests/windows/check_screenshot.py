#!/usr/bin/env python3
"""Checks self-check screenshots: a BMP with a 54-byte header (a 40-byte
BITMAPINFOHEADER), 32 bits a pixel, no compression, top-down rows, a file
size that matches its width and height, a window-sized picture, and more than
a few colours (a blank or black capture has one or two)."""
import struct
import sys


def check(path):
    data = open(path, "rb").read()
    if data[:2] != b"BM":
        return "not a BMP"
    size, _, offset = struct.unpack_from("<IIi", data, 2)
    header, width, height, planes, bits, compression, image_size = struct.unpack_from("<IiiHHII", data, 14)
    if size != len(data) or offset != 54 or header != 40 or planes != 1:
        return f"header fields: size {size}/{len(data)}, offset {offset}, header {header}, planes {planes}"
    if bits != 32 or compression != 0:
        return f"{bits} bits, compression {compression}"
    if height >= 0:
        return f"height {height}: rows are not top-down"
    if not (400 <= width <= 4000 and 300 <= -height <= 4000):
        return f"size {width}x{-height}"
    if len(data) != 54 + width * -height * 4 or image_size not in (0, width * -height * 4):
        return f"pixel data of {len(data) - 54} bytes for {width}x{-height}"
    colours = set()
    for i in range(54, len(data), 4 * 97):
        colours.add(data[i : i + 3])
    if len(colours) < 4:
        return f"only {len(colours)} colours: blank"
    return None


problems = [(path, check(path)) for path in sys.argv[1:]]
for path, problem in problems:
    if problem:
        print(f"{path}: {problem}", file=sys.stderr)
sys.exit(1 if any(problem for _, problem in problems) else 0)
