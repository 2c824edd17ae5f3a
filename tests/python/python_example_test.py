"""The example script (examples/python/emboss.py, over the kestrovin module)
run as a caller runs it.

It must emboss a file whose names are not ASCII, print the library's three
lines, exit 0 and write the bytes computed here; a missing input exits 1
and creates nothing.

Usage: python_example_test.py PATH/TO/emboss.py PATH/TO/libkestrovin.so
"""
import os
import struct
import sys
import tempfile

from processes import Processes

# The test's processes, each in a session of its own, all ended when main's
# block is left, however it is left (see support/processes.py).
processes = None

KERNEL = ((-2, -1, 0), (-1, 1, 1), (0, 1, 2))


def encode_bmp(width, height, rows):
    """A bottom-up 54-byte-header file; rows[y] is the top-first row y."""
    stride = (width * 3 + 3) // 4 * 4
    pixels = b"".join(bytes(rows[y]) + bytes(stride - width * 3)
                      for y in reversed(range(height)))
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0,
                       len(pixels), 2835, 2835, 0, 0)
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    return header + info + pixels


def emboss(width, height, rows):
    out = []
    for y in range(height):
        row = []
        for x in range(width):
            for channel in range(3):
                total = 128
                for r in range(3):
                    for c in range(3):
                        yy = min(max(y + r - 1, 0), height - 1)
                        xx = min(max(x + c - 1, 0), width - 1)
                        total += KERNEL[r][c] * rows[yy][3 * xx + channel]
                row.append(min(max(total, 0), 255))
        out.append(row)
    return out


def run(example, library, *paths):
    return processes.run([sys.executable, example, "--library", library, *paths],
                         text=True, env={**os.environ, "LC_ALL": "C"}, timeout=60)


def main():
    global processes
    example, library = sys.argv[1], sys.argv[2]
    width, height = 5, 3
    rows = [[(7 * y + 31 * i + 3 * i * i) % 256 for i in range(width * 3)]
            for y in range(height)]
    failures = []
    with tempfile.TemporaryDirectory() as directory, Processes() as processes:
        source = os.path.join(directory, "r\u00e9sum\u00e9-\u65e5\u672c.bmp")
        target = os.path.join(directory, "\U0001F600 embossed.bmp")
        with open(source, "wb") as f:
            f.write(encode_bmp(width, height, rows))

        done = run(example, library, source, target)
        lines = ("Input image: 5x3 pixels\nInput image loaded successfully\n"
                 "Applying emboss filter...\n")
        if done.returncode != 0 or done.stdout != lines:
            failures.append("embossing: exit %d, printed %r, stderr %r"
                            % (done.returncode, done.stdout, done.stderr))
        elif open(target, "rb").read() != encode_bmp(width, height, emboss(width, height, rows)):
            failures.append("embossing: the output differs from the expected bytes")

        missing = run(example, library, os.path.join(directory, "missing.bmp"),
                      os.path.join(directory, "never.bmp"))
        if missing.returncode != 1 or missing.stdout != "" \
                or os.path.exists(os.path.join(directory, "never.bmp")):
            failures.append("missing input: exit %d, printed %r"
                            % (missing.returncode, missing.stdout))
    for failure in failures:
        print("FAIL", failure)
    print("%d passed, %d failed" % (2 - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
