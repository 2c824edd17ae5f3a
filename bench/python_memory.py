#!/usr/bin/python3
"""Images held in memory: emboss_bytes and emboss_array against emboss() on
two files in /dev/shm, and OpenCV's filter2D on the same array.

    /usr/bin/python3 bench/python_memory.py [--sizes 512 4096] [--rounds 11]
                                            [--library PATH]

For each SIZE x SIZE random image, in one process, each way is timed in
interleaved rounds (the order rotates each round) and the medians printed,
with each way's median ratio to emboss() between two files in /dev/shm in
the same round:

- emboss(): the input file in /dev/shm, a new output file beside it;
- emboss_bytes(): the file's bytes in, the embossed file's bytes out (on
  Linux the input a memory file below 8 MiB, a pipe from there, and the
  output a pipe); and the same with the input as a memory file and through
  a pipe whatever its size, the two routes the size chooses between;
- emboss_bytes() through a temporary folder (the way taken where memory
  files can't be had), the folder in /dev/shm and in the default one;
- emboss_array(): the (H, W, 3) array in, the embossed array out;
- cv2.filter2D on the same array, the kernel with delta 128 and edges
  repeated (it rounds and saturates its own way: its time only).

Every way's output is checked against emboss()'s before any time is taken.
The library defaults to the release build (build/release, built here first,
as ./run does). Needs python3-numpy and python3-opencv.
"""
import argparse
import os
import platform
import statistics
import sys
import tempfile
import time

from bench_support import cpu_model, release_library

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "python"))


def machine():
    model = cpu_model()
    import cv2
    import numpy
    return "%s, %d CPUs, Linux %s, Python %s, NumPy %s, OpenCV %s; load %s" % (
        model, os.cpu_count(), platform.release(), platform.python_version(),
        numpy.__version__, cv2.__version__, " ".join("%.1f" % x for x in os.getloadavg()))


def ways(size, scratch):
    """(name, function returning the output) for one image of size x size."""
    import cv2
    import numpy as np
    import kestrovin
    from kestrovin import _memory
    from emboss_oracle import KERNEL
    from python_support import encode

    rgb = np.random.default_rng(size).integers(0, 256, size=(size, size, 3), dtype=np.uint8)
    data = encode(rgb)
    source = os.path.join(scratch, "in-%d.bmp" % size)
    with open(source, "wb") as f:
        f.write(data)
    target = os.path.join(scratch, "out-%d.bmp" % size)
    kernel = KERNEL.astype(np.float32)

    def files():
        kestrovin.emboss(source, target)
        os.unlink(target)  # each call writes a new file, as the first did

    def folder(directory):
        def run():
            saved, tempfile.tempdir = tempfile.tempdir, directory
            try:
                return _memory._emboss_in_folder(_memory._Segments([memoryview(data)]),
                                                 len(data), "<bytes>", False, None)
            finally:
                tempfile.tempdir = saved
        return run

    def route(piped_from):
        def run():
            saved, _memory._PIPED_INPUT_FROM = _memory._PIPED_INPUT_FROM, piped_from
            try:
                return kestrovin.emboss_bytes(data)
            finally:
                _memory._PIPED_INPUT_FROM = saved
        return run

    def checked_files():
        kestrovin.emboss(source, target)
        with open(target, "rb") as f:
            output = f.read()
        os.unlink(target)
        return output

    return data, checked_files, [
        ("emboss(), file to file in /dev/shm", files),
        ("emboss_bytes()", lambda: kestrovin.emboss_bytes(data)),
        ("emboss_bytes(), input as a memory file", route(1 << 62)),
        ("emboss_bytes(), input through a pipe", route(0)),
        ("emboss_bytes(), temporary folder in /dev/shm", folder(scratch)),
        ("emboss_bytes(), temporary folder in %s" % tempfile.gettempdir(),
         folder(tempfile.gettempdir())),
        ("emboss_array()", lambda: kestrovin.emboss_array(rgb)),
        ("cv2.filter2D on the array", lambda: cv2.filter2D(
            rgb, -1, kernel, delta=128, borderType=cv2.BORDER_REPLICATE)),
    ]


def check(size, data, reference, named):
    """Every way gives emboss()'s output (filter2D aside)."""
    import numpy as np
    expected = reference()
    for name, run in named:
        output = run()
        if name.startswith("emboss_bytes") and output != expected:
            sys.exit("%s: %s differs from emboss()'s output" % (size, name))
        if name.startswith("emboss_array"):
            stride = (size * 3 + 3) // 4 * 4
            rows = np.frombuffer(expected, np.uint8, size * stride, 54).reshape(size, stride)
            if not (output == rows[::-1, :size * 3].reshape(size, size, 3)[:, :, ::-1]).all():
                sys.exit("%s: %s differs from emboss()'s output" % (size, name))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[512, 4096])
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--library", help="the library (default: the release build's)")
    arguments = parser.parse_args()
    os.environ["KESTROVIN_LIBRARY"] = release_library(arguments.library)
    print(machine())
    with tempfile.TemporaryDirectory(prefix="kestrovin-bench-", dir="/dev/shm") as scratch:
        for size in arguments.sizes:
            data, reference, named = ways(size, scratch)
            check(size, data, reference, named)
            repeat = max(1, int(2e8 // len(data) // 10))  # a sample of about 20 ms or more
            times = {name: [] for name, _ in named}
            ratios = {name: [] for name, _ in named}
            for round_number in range(arguments.rounds):
                shift = round_number % len(named)
                seconds = {}
                for name, run in named[shift:] + named[:shift]:
                    start = time.perf_counter()
                    for _ in range(repeat):
                        run()
                    seconds[name] = (time.perf_counter() - start) / repeat
                for name, _ in named:
                    times[name].append(seconds[name])
                    ratios[name].append(seconds[name] / seconds[named[0][0]])
            print("\n%d x %d (%.1f MB), %d rounds of %d calls; medians"
                  % (size, size, len(data) / 1e6, arguments.rounds, repeat))
            print("| way | ms | / emboss() file to file |")
            print("|---|---:|---:|")
            for name, _ in named:
                print("| %s | %.3f | %.2f x |" % (name, statistics.median(times[name]) * 1e3,
                                                 statistics.median(ratios[name])))


if __name__ == "__main__":
    main()
