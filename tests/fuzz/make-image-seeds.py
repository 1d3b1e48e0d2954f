#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the image_load fuzz target's seeds into corpus/image_load: small
valid files of every supported variant (PNG ones built here with zlib,
including interlaced, 16-bit, paletted and transparent ones; JPEG, BMP and
PNM ones saved by the host's own writers through ENGINE), each also cut short,
headers that declare 18000 x 18000 pixels, and bad or unsupported headers.
Usage: make-image-seeds.py ENGINE"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus", "image_load")


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
         (0, 1, 1, 2)]


def png(width, height, depth, colour, rows, interlace=0, extra=b""):
    """rows: the image's rows as bytes; interlaced files need whole-byte pixels."""
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace)
    if interlace:
        size = len(rows[0]) // width
        passes = []
        for x0, y0, dx, dy in ADAM7:
            for y in range(y0, height, dy):
                line = b"".join(rows[y][x * size:(x + 1) * size] for x in range(x0, width, dx))
                if line:
                    passes.append(line)
        rows = passes
    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def write(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def with_cuts(name, data):
    write(name, data)
    write(name + "-cut-half", data[: len(data) // 2])
    write(name + "-cut-last-byte", data[:-1])


seeds = {
    "png-gray8": png(4, 2, 8, 0, [bytes([0, 50, 100, 150]), bytes([200, 250, 1, 2])]),
    "png-gray16": png(2, 2, 16, 0, [b"\x12\x34\xff\xff", b"\x00\x01\x80\x00"]),
    "png-gray1": png(9, 1, 1, 0, [b"\xaa\x80"]),
    "png-rgb8": png(2, 1, 8, 2, [bytes([1, 2, 3, 4, 5, 6])]),
    "png-rgba8": png(1, 2, 8, 6, [bytes([1, 2, 3, 4]), bytes([5, 6, 7, 8])]),
    "png-gray-alpha": png(2, 1, 8, 4, [bytes([10, 200, 90, 255])]),
    "png-palette-trns": png(2, 1, 8, 3, [bytes([0, 1])],
                            extra=chunk(b"PLTE", bytes([255, 0, 0, 0, 0, 255])) +
                            chunk(b"tRNS", bytes([128]))),
    "png-gray-trns": png(2, 1, 8, 0, [bytes([7, 9])], extra=chunk(b"tRNS", b"\x00\x07")),
    "png-interlaced": png(5, 5, 8, 2, [bytes(range(i * 15, i * 15 + 15)) for i in range(5)],
                          interlace=1),
}
side = struct.pack(">H", 18000)
bombs = {
    "bomb-png": b"\x89PNG\r\n\x1a\n" +
    chunk(b"IHDR", struct.pack(">IIBBBBB", 18000, 18000, 8, 2, 0, 0, 0)),
    "bomb-jpeg": b"\xff\xd8\xff\xc0\x00\x0b\x08" + side + side + b"\x01\x01\x11\x00" +
    b"\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00",
    "bomb-ppm": b"P6\n18000 18000\n255\n",
    "bomb-pgm-text": b"P2 18000 18000 255 ",
    "bomb-bmp": b"BM" + struct.pack("<IIIIiiHHIIiiII", 54, 0, 54, 40, 18000, 18000, 1, 24, 0, 0,
                                    2835, 2835, 0, 0),
    "bomb-tga": bytes([0, 0, 2] + [0] * 9) + struct.pack("<HH", 18000, 18000) + bytes([24, 0]),
    "bomb-png-in-limit-no-data": b"\x89PNG\r\n\x1a\n" +
    chunk(b"IHDR", struct.pack(">IIBBBBB", 2048, 2048, 8, 0, 0, 0, 0)),
}
bad = {
    "bad-gif": b"GIF89a\x01\x00\x01\x00\x00\x00\x00",
    "bad-psd": b"8BPS\x00\x01" + b"\0" * 20,
    "bad-hdr": b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n\0\0\0\0",
    "bad-pbm": b"P1 2 2 0 1 1 0",
    "bad-pam": b"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n\0",
    "bad-pgm-maxval-0": b"P5 1 1 0\n\0",
    "bad-pgm-sample-over-max": b"P2 1 1 7 8",
    "bad-pgm-maxval-16bit": b"P5 1 1 65535\n\x12",
    "bad-bmp-16bit": b"BM" + struct.pack("<IIIIiiHHIIiiII", 58, 0, 54, 40, 1, 1, 1, 16, 0, 4,
                                         0, 0, 0, 0) + b"\0\0\0\0",
    "bad-bmp-rle8": b"BM" + struct.pack("<IIIIiiHHIIiiII", 58, 0, 54, 40, 1, 1, 1, 8, 1, 4,
                                        0, 0, 0, 0) + b"\0\0\0\0",
    "bad-bmp-palette-index": b"BM" + struct.pack("<IIIIiiHHIIiiII", 62, 0, 58, 40, 1, 1, 1, 8, 0,
                                                 4, 0, 0, 1, 0) + b"\1\1\1\0" + b"\5\0\0\0",
    "bad-bmp-negative-width": b"BM" + struct.pack("<IIIIiiHHIIiiII", 58, 0, 54, 40, -1, 1, 1, 24,
                                                  0, 4, 0, 0, 0, 0) + b"\0\0\0\0",
    "bad-png-crc": png(1, 1, 8, 0, [b"\0"])[:29] + b"\0\0\0\0" + png(1, 1, 8, 0, [b"\0"])[33:],
    "bad-jpeg-header": b"\xff\xd8\xff\xe0\x00\x10JFIF\0 not really",
}
for name, data in seeds.items():
    with_cuts(name, data)
for name, data in list(bombs.items()) + list(bad.items()):
    write(name, data)

# JPEG, BMP and PNM files from the host's own writers.
script = """
local dir = ...
for _, f in ipairs({ {3, 'rgb'}, {5, 'gray'} }) do
  local b = Bitmap.new(17, 9, f[1])
  for y = 0, 8 do for x = 0, 16 do
    local v = { b:get(x, y) }
    for c = 1, #v do v[c] = (x * 13 + y * 7 + c * 50) % 256 end
    b:set(x, y, unpack(v))
  end end
  b:save(dir .. '/jpeg-' .. f[2] .. '.jpg')
  b:save(dir .. '/bmp-' .. f[2] .. '.bmp')
  b:save(dir .. '/pnm-' .. f[2] .. (f[1] == 3 and '.ppm' or '.pgm'))
end
"""
with tempfile.TemporaryDirectory() as tmp:
    with open(os.path.join(tmp, "make.lua"), "w") as f:
        f.write(script)
    subprocess.run([sys.argv[1], os.path.join(tmp, "make.lua"), tmp], check=True,
                   stdout=subprocess.DEVNULL)
    for name in sorted(os.listdir(tmp)):
        if name.endswith(".lua"):
            continue
        with open(os.path.join(tmp, name), "rb") as f:
            with_cuts(name.replace(".", "-"), f.read())
with_cuts("pnm-text-gray", b"P2\n# comment\n3 2\n15\n0 7 15\n1 2 3\n")
with_cuts("pnm-text-rgb", b"P3 2 1 255 1 2 3 4 5 6\n")
