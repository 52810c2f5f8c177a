"""An X window dump (xwd, 24 or 32 bits per pixel, ZPixmap) as a PNG, cut to a
rectangle: the screenshots of the Windows program under Wine.
   xwd_png.py IN.xwd OUT.png [X Y WIDTH HEIGHT]"""
import struct
import sys
import zlib


def main():
    data = open(sys.argv[1], "rb").read()
    fields = struct.unpack(">25I", data[:100])
    header, width, height, bits, line, colors = fields[0], fields[4], fields[5], fields[11], fields[12], fields[19]
    if bits not in (24, 32) or fields[2] != 2:
        sys.exit("xwd_png: only ZPixmap dumps of 24 or 32 bits per pixel")
    step = bits // 8
    x0, y0, w, h = (int(v) for v in sys.argv[3:7]) if len(sys.argv) >= 7 else (0, 0, width, height)
    w, h = min(w, width - x0), min(h, height - y0)
    pixels = data[header + colors * 12:]
    rows = []
    for y in range(y0, y0 + h):
        row = pixels[y * line + x0 * step:y * line + (x0 + w) * step]
        # Blue, green, red in memory (least significant byte first).
        rgb = bytearray(w * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = row[2::step], row[1::step], row[0::step]
        rows.append(b"\0" + bytes(rgb))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(sys.argv[2], "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                  chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b""))


main()
