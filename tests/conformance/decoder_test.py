"""An independent decoder (Pillow) reads what the library writes.

For each layout the library accepts - the common 54-byte file, a V5 info
header, a palette before 24-bit pixels, a top-down file, and trailing bytes
after the pixels - the output must decode as the input image embossed, with
the embossing computed here by numpy rather than by the library.

Usage: decoder_test.py PATH/TO/libkestrovin.so
"""
import ctypes
import io
import os
import struct
import sys
import tempfile

import numpy as np
from PIL import Image

from emboss_oracle import emboss


def encode(rgb, info_size=40, extra=b"", top_down=False, trailer=b"", colours_used=0):
    """A 24-bit BMP: headers, `extra` bytes up to the pixels, rows, trailer."""
    height, width = rgb.shape[:2]
    stride = (width * 3 + 3) // 4 * 4
    rows = rgb[:, :, ::-1]  # stored blue, green, red
    order = range(height) if top_down else range(height - 1, -1, -1)
    pixels = b"".join(rows[y].tobytes() + bytes(stride - width * 3) for y in order)
    info = struct.pack("<IiiHHIIiiII", info_size, width, -height if top_down else height,
                       1, 24, 0, len(pixels), 2835, 2835, colours_used, 0)
    offset = 14 + 40 + len(extra)
    size = offset + len(pixels) + len(trailer)
    return struct.pack("<2sIHHI", b"BM", size, 0, 0, offset) + info + extra + pixels + trailer


def v5_fields():
    """The 84 bytes of a V5 header after its first 40: no masks, sRGB, intent."""
    fields = bytearray(84)
    fields[16:20] = b"BGRs"   # bV5CSType LCS_sRGB, little-endian "sRGB"
    struct.pack_into("<I", fields, 68, 4)  # bV5Intent LCS_GM_IMAGES
    return bytes(fields)


def main():
    library = ctypes.CDLL(sys.argv[1])
    library.Kestrovin.argtypes = [ctypes.c_wchar_p, ctypes.c_wchar_p]
    library.Kestrovin.restype = ctypes.c_int

    rng = np.random.default_rng(7)
    image = rng.integers(0, 256, size=(9, 13, 3), dtype=np.uint8)  # odd, asymmetric
    palette = bytes(rng.integers(0, 256, size=16, dtype=np.uint8))
    cases = {
        "plain": encode(image),
        "V5 header": encode(image, info_size=124, extra=v5_fields()),
        "palette before pixels": encode(image, extra=palette, colours_used=4),
        "top-down": encode(image, top_down=True),
        "trailing bytes": encode(image, trailer=b"profile data"),
    }
    expected = emboss(image)
    failures = 0
    with tempfile.TemporaryDirectory() as directory:
        for name, data in cases.items():
            source = os.path.join(directory, "in.bmp")
            target = os.path.join(directory, "out.bmp")
            with open(source, "wb") as f:
                f.write(data)
            status = library.Kestrovin(source, target)
            with open(target, "rb") as f:
                output = f.read()
            decoded = np.asarray(Image.open(io.BytesIO(output)).convert("RGB"))
            ok = status == 999 and decoded.shape == expected.shape and (decoded == expected).all()
            print(("ok  " if ok else "FAIL"), name)
            failures += not ok
    print(f"{len(cases) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
