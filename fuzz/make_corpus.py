#!/usr/bin/python3
"""Writes the fuzz seed corpus: small valid 24-bit files in every layout the
library reads, and broken ones that stop at each of its tests.

Usage: make_corpus.py DIRECTORY   (the committed corpus is fuzz/corpus)
"""
import os
import struct
import sys


def bmp(width, height, info_size=40, gap=b"", trailer=b"", bits=24, compression=0,
        offset=None, drop_last_padding=False, seed=1):
    rows = abs(height)
    stride = (width * 3 + 3) // 4 * 4 if width > 0 else 0
    state = seed
    pixels = bytearray()
    for k in range(rows):
        for _ in range(max(width, 0) * 3):
            state = (state * 1103515245 + 12345) & 0x7FFFFFFF
            pixels.append(state >> 23)
        if not (drop_last_padding and k == rows - 1):
            pixels += bytes(stride - width * 3)
    extra = bytes(max(info_size - 40, 0)) + gap
    off = 14 + 40 + len(extra) if offset is None else offset
    info = struct.pack("<IiiHHIIiiII", info_size, width, height, 1, bits, compression,
                       stride * rows, 2835, 2835, 0, 0)
    body = info + extra + bytes(pixels) + trailer
    return b"BM" + struct.pack("<IHHI", 14 + len(body), 0, 0, off) + body


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    good = bmp(5, 3)
    seeds = {
        "valid-5x3": good,
        "valid-1x1": bmp(1, 1),
        "valid-4x2-no-padding": bmp(4, 2),
        "valid-7x5-top-down": bmp(7, -5),
        "valid-3x3-v4-header": bmp(3, 3, info_size=108),
        "valid-3x2-v5-header-trailer": bmp(3, 2, info_size=124, trailer=b"profile\0"),
        "valid-2x2-palette-gap": bmp(2, 2, gap=bytes(range(16))),
        "valid-5x3-last-padding-missing": bmp(5, 3, drop_last_padding=True),
        "valid-9x1-wide": bmp(9, 1),
        "broken-empty": b"",
        "broken-10-bytes": good[:10],
        "broken-signature": b"PK" + good[2:],
        "broken-headers-cut": good[:40],
        "broken-8-bit": bmp(4, 2, bits=8),
        "broken-32-bit": bmp(2, 2, bits=32),
        "broken-os2-header": bmp(3, 2, info_size=12),
        "broken-rle": bmp(3, 2, compression=1),
        "broken-bitfields": bmp(3, 2, compression=3),
        "broken-zero-width": bmp(0, 3),
        "broken-negative-width": bmp(-3, 2),
        "broken-zero-height": bmp(3, 0),
        "broken-offset-in-headers": bmp(3, 2, offset=20),
        "broken-offset-past-end": bmp(3, 2, offset=0x7FFFFFF0),
        "broken-rows-cut": good[:70],
        "broken-huge-claim": bmp(3, 2)[:18] + struct.pack("<ii", 3000000, 2000000) + bmp(3, 2)[26:],
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name + ".bmp"), "wb") as f:
            f.write(data)
    print(f"wrote {len(seeds)} files to {out}")


if __name__ == "__main__":
    main()
