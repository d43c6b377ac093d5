#!/usr/bin/env python3
"""Golden card pictures: 24-bit BMP files kept as small PNG files.

  golden_picture.py png BMP PNG       writes the PNG of a BMP (to review by eye)
  golden_picture.py compare BMP PNG   exit 0 when they agree within a small
                                      allowance for glyph rasterisation
"""
import struct
import sys
import zlib


def read_bmp(path):
    data = open(path, "rb").read()
    if data[:2] != b"BM":
        raise ValueError("not a BMP")
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height = struct.unpack_from("<ii", data, 18)
    bits = struct.unpack_from("<H", data, 28)[0]
    if bits != 24:
        raise ValueError("not 24 bits")
    row = (width * 3 + 3) // 4 * 4
    rows = []
    for y in range(abs(height)):
        stored = abs(height) - 1 - y if height > 0 else y
        line = data[offset + stored * row: offset + stored * row + width * 3]
        # BGR to RGB
        rgb = bytearray(len(line))
        rgb[0::3], rgb[1::3], rgb[2::3] = line[2::3], line[1::3], line[0::3]
        rows.append(bytes(rgb))
    return width, abs(height), rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        c = kind + body
        return struct.pack(">I", len(body)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + r for r in rows)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    open(path, "wb").write(png)


def read_png(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat = 8, b""
    while at < len(data):
        n = struct.unpack_from(">I", data, at)[0]
        kind = data[at + 4: at + 8]
        body = data[at + 8: at + 8 + n]
        if kind == b"IHDR":
            width, height = struct.unpack_from(">II", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + n
    raw = zlib.decompress(idat)
    stride = width * 3 + 1
    rows = []
    for y in range(height):
        line = raw[y * stride: (y + 1) * stride]
        assert line[0] == 0, "only unfiltered rows are written here"
        rows.append(line[1:])
    return width, height, rows


def main():
    cmd, bmp, png = sys.argv[1:4]
    w, h, rows = read_bmp(bmp)
    if cmd == "png":
        write_png(png, w, h, rows)
        return 0
    gw, gh, grows = read_png(png)
    if (w, h) != (gw, gh):
        print(f"size {w}x{h}, golden {gw}x{gh}")
        return 1
    # Pixels that differ clearly; a few may, where another FreeType version
    # rounds a glyph edge differently.
    far = sum(1 for a, b in zip(b"".join(rows), b"".join(grows)) if abs(a - b) > 96)
    allowed = w * h * 3 // 200
    if far > allowed:
        print(f"{far} channel values differ from the golden picture (allowed {allowed})")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
