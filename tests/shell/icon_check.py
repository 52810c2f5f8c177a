#!/usr/bin/env python3
"""Checks the program's icon in an installed hicolor theme: a PNG of its own
size in every size folder, the SVG beside them, each PNG the drawing of the
SVG (rendered again with rsvg-convert), and the same artwork as the Windows
icon (.ico) at every size both have.
    icon_check.py <hicolor folder> <velgora.ico>
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

NAME = "velgora-cards"
SIZES = [16, 22, 24, 32, 48, 64, 128, 256]


def read_png(path):
    """(width, height, rows of RGBA bytes) of an 8-bit RGBA PNG."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos : pos + 4])
        kind, body = data[pos + 4 : pos + 8], data[pos + 8 : pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    width, height, depth, colour, _, _, interlace = header
    if (depth, colour, interlace) != (8, 6, 0):
        raise ValueError(f"{path}: not 8-bit RGBA without interlace")
    raw, stride, rows, prev, i = zlib.decompress(idat), width * 4, [], bytearray(width * 4), 0
    for _ in range(height):
        kind, line = raw[i], bytearray(raw[i + 1 : i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - 4] if x >= 4 else 0
            b = prev[x]
            c = prev[x - 4] if x >= 4 else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, rows


def read_ico(path):
    """{size: rows of RGBA bytes} of a .ico of 32-bit images."""
    data = open(path, "rb").read()
    (count,) = struct.unpack("<H", data[4:6])
    images = {}
    for k in range(count):
        _, _, _, _, _, bits, _, offset = struct.unpack("<BBBBHHII", data[6 + 16 * k : 22 + 16 * k])
        _, width, height2 = struct.unpack("<Iii", data[offset : offset + 12])
        if bits != 32:
            raise ValueError(f"{path}: image {k} is not 32-bit")
        start, rows = offset + 40, []
        for y in range(height2 // 2):
            row = data[start + y * width * 4 : start + (y + 1) * width * 4]
            rows.append(bytes(v for x in range(width) for v in (row[4 * x + 2], row[4 * x + 1], row[4 * x], row[4 * x + 3])))
        images[width] = list(reversed(rows))
    return images


def difference(first, second):
    """Mean difference per channel of two same-sized images, colours weighted
    by their opacity (a transparent pixel's colour does not show)."""
    total, count = 0.0, 0
    for row_a, row_b in zip(first, second):
        for x in range(0, len(row_a), 4):
            a, b = row_a[x : x + 4], row_b[x : x + 4]
            for c in range(3):
                total += abs(a[c] * a[3] - b[c] * b[3]) / 255
            total += abs(a[3] - b[3])
            count += 4
    return total / count


def main(hicolor, ico):
    faults = []
    svg = os.path.join(hicolor, "scalable", "apps", NAME + ".svg")
    if not os.path.isfile(svg):
        faults.append(f"no {svg}")
    windows = read_ico(ico)
    with tempfile.TemporaryDirectory() as scratch:
        for size in SIZES:
            png = os.path.join(hicolor, f"{size}x{size}", "apps", NAME + ".png")
            if not os.path.isfile(png):
                faults.append(f"no {png}")
                continue
            width, height, rows = read_png(png)
            if (width, height) != (size, size):
                faults.append(f"{png} is {width}x{height}")
                continue
            if os.path.isfile(svg):
                again = os.path.join(scratch, f"{size}.png")
                subprocess.run(["rsvg-convert", "--width", str(size), "--height", str(size), svg, "--output", again],
                               check=True)
                d = difference(rows, read_png(again)[2])
                if d > 1.0:
                    faults.append(f"{png} is not the SVG's drawing (difference {d:.2f})")
            if size in windows:
                d = difference(rows, windows[size])
                # Two renderings of one drawing differ at the edges only: about
                # 1.3 at 16 pixels and less above; another drawing is tens.
                if d > 3.0:
                    faults.append(f"{png} is not the Windows icon's artwork (difference {d:.2f})")
    missing = set(windows) - set(SIZES)
    if missing:
        faults.append(f"the Windows icon has sizes the theme lacks: {sorted(missing)}")
    for fault in faults:
        print("icon_check:", fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
