"""What the Python module's tests share: BMP files of known pixels, and the
bytes the library must write for them (by the numpy oracle)."""
import struct

import numpy as np

from emboss_oracle import emboss


def encode(rgb, top_down=False, info_size=40, extra=b"", trailer=b"", drop_last_padding=False):
    """A 24-bit file of rgb's pixels; by default bottom-up with the common
    54-byte headers. info_size is biSize: the info header's bytes past its
    first 40 (a V4 or V5 header's fields) and any gap before the pixels are
    `extra`; `trailer` follows the pixels; drop_last_padding leaves the
    last stored row's padding out."""
    height, width = rgb.shape[:2]
    stride = (width * 3 + 3) // 4 * 4
    rows = rgb[:, :, ::-1]  # stored blue, green, red
    order = range(height) if top_down else range(height - 1, -1, -1)
    pixels = b"".join(rows[y].tobytes() + bytes(stride - width * 3) for y in order)
    if drop_last_padding:
        pixels = pixels[:len(pixels) - (stride - width * 3)]
    info = struct.pack("<IiiHHIIiiII", info_size, width, -height if top_down else height,
                       1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    offset = 54 + len(extra)
    return (struct.pack("<2sIHHI", b"BM", offset + len(pixels) + len(trailer), 0, 0, offset)
            + info + extra + pixels + trailer)


def decode(data, height, width):
    """The (height, width, 3) pixels of a file encode() made with its
    default layout or top-down, channels in rgb's order."""
    offset = int.from_bytes(data[10:14], "little")
    top_down = int.from_bytes(data[22:26], "little", signed=True) < 0
    stride = (width * 3 + 3) // 4 * 4
    rows = np.frombuffer(data, np.uint8, height * stride, offset).reshape(height, stride)
    rows = rows if top_down else rows[::-1]
    return rows[:, :width * 3].reshape(height, width, 3)[:, :, ::-1]


def image(seed, height=9, width=13):
    """Random pixels; odd, asymmetric sizes so rows have padding."""
    return np.random.default_rng(seed).integers(0, 256, size=(height, width, 3), dtype=np.uint8)


def write_image(path, seed, **size):
    """Writes a test image at path; returns the bytes its embossed file must hold."""
    rgb = image(seed, **size)
    with open(path, "wb") as f:
        f.write(encode(rgb))
    return encode(emboss(rgb))


# A file the library refuses: shorter than the 14-byte file header.
SHORT_FILE = b"BM\x00\x00\x00"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def outputs_disagree(inputs, outs, sample=10):
    """Why the files written into the directories `outs` for `inputs` are not
    all the same, or the first's sample of `sample` files not the oracle's
    bytes; None when they are."""
    import os
    for number, path in enumerate(inputs):
        name = os.path.basename(path)
        data = [read(os.path.join(out, name)) for out in outs]
        if any(d != data[0] for d in data):
            return "%s: the ways wrote different files" % name
        if sample and number % max(1, len(inputs) // sample) == 0:
            raw = read(path)
            width = int.from_bytes(raw[18:22], "little")
            height = int.from_bytes(raw[22:26], "little")
            stride = (width * 3 + 3) // 4 * 4
            rows = np.frombuffer(raw[54:54 + stride * height], np.uint8).reshape(height, stride)
            rgb = rows[::-1, :width * 3].reshape(height, width, 3)[:, :, ::-1]
            if encode(emboss(rgb)) != data[0]:
                return "%s: the output differs from the oracle" % name
    return None


class Checks:
    """Collects failed checks; report() prints them and gives the exit status."""

    def __init__(self):
        self.passed, self.failed = 0, []

    def check(self, condition, what):
        if condition:
            self.passed += 1
        else:
            self.failed.append(what)
        return condition

    def report(self):
        for what in self.failed:
            print("FAIL", what)
        print("%d passed, %d failed" % (self.passed, len(self.failed)))
        return 1 if self.failed else 0
