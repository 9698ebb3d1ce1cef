#!/usr/bin/env python3
"""Writes the small BMP seeds of the bmp fuzz target into fuzz/corpus/bmp (run from the source root)."""
import os
import struct

out = os.path.join(os.path.dirname(__file__), "..", "corpus", "bmp")
os.makedirs(out, exist_ok=True)


def bmp(bits, w, h, colours=0, core=False, top_down=False, compression=0, file_header=True):
    stride = ((w * bits + 31) // 32) * 4
    entries = colours or ((1 << bits) if bits <= 8 else 0)
    if core:
        header = struct.pack("<IHHHH", 12, w, h, 1, bits)
        table = b"".join(bytes([i, 255 - i, i // 2]) for i in range(entries))
    else:
        header = struct.pack("<IiiHHIIiiII", 40, w, -h if top_down else h, 1, bits, compression,
                             stride * h, 2835, 2835, colours, 0)
        table = b"".join(bytes([i, 255 - i, i // 2, 0]) for i in range(entries))
    pixels = bytes((x * 37 + y * 11) & 255 for y in range(h) for x in range(stride))
    body = header + table + pixels
    if not file_header:
        return body
    return b"BM" + struct.pack("<IHHI", 14 + len(body), 0, 0, 14 + len(header) + len(table)) + body


seeds = {
    "rgb24-3x2.bmp": bmp(24, 3, 2),
    "bgrx32-topdown.bmp": bmp(32, 4, 3, top_down=True),
    "pal8-3colours.bmp": bmp(8, 5, 2, colours=3),
    "mono1-topdown.bmp": bmp(1, 13, 3, colours=2, top_down=True),
    "core8.dib": bmp(8, 2, 2, core=True, file_header=False),
    "rle8.bmp": bmp(8, 4, 2, colours=2, compression=1),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
