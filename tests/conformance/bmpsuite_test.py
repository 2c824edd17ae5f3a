"""The public BMP suite through the kestrovin program, checked by Pillow.

Each file's header is read here, apart from the library: an uncompressed
24-bit file that holds all its rows must be embossed, and Pillow must decode
the output as its own decoding of the input, embossed by numpy; the bytes
before and after the pixels must be kept. Every other file must be refused
with exactly one error line (on stderr, after the file's name) and no
output. b/reallybig.bmp must fail with the row message.

Usage: bmpsuite_test.py PATH/TO/kestrovin [SUITE_DIR]
The suite's folder comes from the environment variable KESTROVIN_BMPSUITE_DIR,
else SUITE_DIR (the CMake cache variable), else tests/data/bmpsuite beside this
script. The suite ships with the sources, so a missing one fails the test.
"""
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

from emboss_oracle import emboss


def layout(data):
    """(offset, stride, rows, pixel bytes end) of an uncompressed 24-bit file
    that holds every row, else None."""
    if len(data) < 54 or data[:2] != b"BM":
        return None
    offset, = struct.unpack_from("<I", data, 10)
    size, width, height, _, bits, compression = struct.unpack_from("<IiiHHI", data, 14)
    if bits != 24 or compression != 0 or size < 40 or width <= 0 or height in (0, -2**31):
        return None
    if offset < 14 + size:
        return None
    stride = (width * 3 + 3) // 4 * 4
    rows = abs(height)
    if offset + (rows - 1) * stride + width * 3 > len(data):
        return None
    return offset, stride, rows, min(offset + rows * stride, len(data))


def main():
    program = sys.argv[1]
    root = (os.environ.get("KESTROVIN_BMPSUITE_DIR") or (sys.argv[2] if len(sys.argv) > 2 else "")
            or os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "data", "bmpsuite"))
    if not os.path.isdir(os.path.join(root, "g")):
        print(f"FAIL the public BMP suite is not at '{root}'; "
              "KESTROVIN_BMPSUITE_DIR names its folder")
        return 1
    failures = []
    embossed = refused = 0
    names = sorted(os.path.join(folder, name) for folder in ("g", "q", "b", "x")
                   if os.path.isdir(os.path.join(root, folder))
                   for name in os.listdir(os.path.join(root, folder)) if name.endswith(".bmp"))
    with tempfile.TemporaryDirectory() as scratch:
        for name in names:
            path = os.path.join(root, name)
            out = os.path.join(scratch, "out.bmp")
            with open(path, "rb") as f:
                data = f.read()
            run = subprocess.run([program, path, out], capture_output=True, text=True)
            # The library's error line comes on stderr after the file's name;
            # stdout holds the progress lines.
            lines = run.stdout.splitlines()
            prefix = f"kestrovin: '{path}': "
            diagnostics = run.stderr.splitlines()
            errors = ["Error: " + line[len(prefix):] for line in diagnostics if line.startswith(prefix)]
            expected = layout(data)
            if run.returncode not in (0, 1):
                failures.append(f"{name}: exit status {run.returncode}: {run.stderr[-500:]}")
            elif expected is None:
                refused += 1
                if (run.returncode != 1 or len(errors) != 1 or diagnostics != [prefix + errors[0][7:]]
                        or any(line.startswith("Error: ") for line in lines)):
                    failures.append(f"{name}: not refused with one line: {lines} {diagnostics}")
                if os.path.exists(out):
                    failures.append(f"{name}: refused, yet an output was written")
                if name == "b/reallybig.bmp" and errors != [
                        "Error: Cannot read pixel data at row 1999999"]:
                    failures.append(f"{name}: {errors}")
            else:
                embossed += 1
                if run.returncode != 0 or errors or diagnostics:
                    failures.append(f"{name}: not embossed: {lines} {diagnostics}")
                    continue
                with open(out, "rb") as f:
                    written = f.read()
                offset, _, _, end = expected
                if written[:offset] != data[:offset] or written[len(written) - (len(data) - end):] != data[end:]:
                    failures.append(f"{name}: the bytes around the pixels changed")
                source = np.asarray(Image.open(path).convert("RGB"))
                result = np.asarray(Image.open(out).convert("RGB"))
                if not np.array_equal(result, emboss(source)):
                    diff = np.argwhere(result != emboss(source))
                    failures.append(f"{name}: Pillow decodes other pixels, first at {diff[0]}")
            if os.path.exists(out):
                os.unlink(out)
    print(f"{len(names)} suite files: {embossed} embossed and matched, {refused} refused")
    for failure in failures:
        print("FAIL", failure)
    if embossed < 4:
        print("FAIL the suite's four 24-bit uncompressed files were not all found")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
