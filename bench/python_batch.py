#!/usr/bin/python3
"""Batches from Python: many files, one process against a pool against Dask.

    /usr/bin/python3 bench/python_batch.py [--files 1000] [--size 512] [--rounds 5]
                                           [--workers N] [--library PATH]

Embosses FILES images of SIZE x SIZE three ways, each run in a fresh Python
process: a loop of kestrovin.emboss in one process; kestrovin.emboss_many at
N workers (default: the CPU count); and examples/dask/emboss_files.py on a
LocalCluster of N worker processes. The rounds are interleaved (the order
rotates each round), every run writes into an emptied directory after a
sync, and the library's lines go to /dev/null. Before any time is taken the
three ways' outputs are compared with each other, file by file, and a sample
of them with the numpy oracle.

Two times are kept per run: the embossing itself (from the first call to the
last result, as the child measures it) and the child's whole life (Python
start, imports, the pool or cluster started and stopped). The table gives
medians and the medians of the per-round ratios. The library defaults to the
release build (build/release, built here first, as ./run does). Needs
python3-dask, python3-distributed and python3-numpy, and FILES x SIZE^2 x 3 x 4
bytes of disk under build/bench/python-batch (3 GiB at the defaults).
"""
import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "python"))

# The children: each prints the seconds its embossing took.
ONE_PROCESS = """
import sys, time, kestrovin
pairs = [line.split("\\t") for line in open(sys.argv[1]).read().splitlines()]
start = time.perf_counter()
for source, target in pairs:
    kestrovin.emboss(source, target)
print(time.perf_counter() - start, file=sys.stderr)
"""
POOL = """
import sys, time, kestrovin
pairs = [line.split("\\t") for line in open(sys.argv[1]).read().splitlines()]
start = time.perf_counter()
failures = kestrovin.emboss_many(pairs, workers=int(sys.argv[2]), progress=False)
print(time.perf_counter() - start, file=sys.stderr)
sys.exit(1 if failures else 0)
"""


def machine(workers):
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    import dask
    import distributed
    import numpy
    return ("%s, %d CPUs (nproc %s), Linux %s, Python %s, Dask %s, distributed %s, numpy %s; "
            "%d workers" % (model, os.cpu_count(), subprocess.run(
                ["nproc"], capture_output=True, text=True).stdout.strip(), platform.release(),
                platform.python_version(), dask.__version__, distributed.__version__,
                numpy.__version__, workers))


def make_inputs(directory, files, size):
    """FILES random SIZE x SIZE images; kept between runs when they match."""
    from python_support import encode
    import numpy as np
    stamp = os.path.join(directory, "inputs-%d-%d" % (files, size))
    paths = [os.path.join(directory, "in", "%04d.bmp" % n) for n in range(files)]
    if os.path.exists(stamp):
        return paths
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(os.path.join(directory, "in"))
    rng = np.random.default_rng(1)
    for path in paths:
        with open(path, "wb") as f:
            f.write(encode(rng.integers(0, 256, size=(size, size, 3), dtype=np.uint8)))
    open(stamp, "w").close()
    return paths


def run(way, inputs, out, workers, library):
    """One run of one way into an emptied out; returns (work s, whole s)."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    pairs = os.path.join(out + ".pairs")
    with open(pairs, "w") as f:
        f.write("".join("%s\t%s\n" % (path, os.path.join(out, os.path.basename(path)))
                        for path in inputs))
    environment = dict(os.environ, KESTROVIN_LIBRARY=library, PYTHONPATH=os.path.join(ROOT, "python"),
                       PYTHONDONTWRITEBYTECODE="1")
    environment.pop("PYTHONUNBUFFERED", None)  # C's stdout buffered, as usual
    if way == "one process":
        command = [sys.executable, "-c", ONE_PROCESS, pairs]
    elif way == "emboss_many":
        command = [sys.executable, "-c", POOL, pairs, str(workers)]
    else:
        command = [sys.executable, os.path.join(ROOT, "examples", "dask", "emboss_files.py"),
                   "-o", out, "--workers", str(workers), *inputs]
    os.sync()
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.PIPE if way == "Dask" else subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, env=environment)
    whole = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("%s failed (exit %d): %s" % (way, done.returncode, done.stderr))
    if way == "Dask":
        summary = [line for line in done.stdout.splitlines() if line.startswith("files: ")][-1]
        work = float(summary.rsplit("seconds: ", 1)[1])
    else:
        work = float(done.stderr.strip().splitlines()[-1])
    return work, whole


def check(inputs, outs, sample):
    """Every way wrote the same files; a sample of them equals the oracle."""
    from python_support import encode
    from emboss_oracle import emboss
    import numpy as np
    for number, path in enumerate(inputs):
        name = os.path.basename(path)
        data = [open(os.path.join(out, name), "rb").read() for out in outs]
        if any(d != data[0] for d in data):
            sys.exit("%s: the ways wrote different files" % name)
        if number % max(1, len(inputs) // sample) == 0:
            raw = open(path, "rb").read()
            width = int.from_bytes(raw[18:22], "little")
            height = int.from_bytes(raw[22:26], "little")
            stride = (width * 3 + 3) // 4 * 4
            rows = np.frombuffer(raw[54:54 + stride * height], np.uint8).reshape(height, stride)
            rgb = rows[::-1, :width * 3].reshape(height, width, 3)[:, :, ::-1]
            if encode(emboss(rgb)) != data[0]:
                sys.exit("%s: the output differs from the oracle" % name)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--size", type=int, default=512)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--workers", type=int, default=os.cpu_count())
    parser.add_argument("--library")
    args = parser.parse_args()
    library = args.library
    if library is None:
        build = os.path.join(ROOT, "build", "release")
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DKESTROVIN_BUILD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build], check=True, stdout=subprocess.DEVNULL)
        library = os.path.join(build, "libkestrovin.so.1")
    library = os.path.abspath(library)

    work_dir = os.path.join(ROOT, "build", "bench", "python-batch")
    inputs = make_inputs(work_dir, args.files, args.size)
    ways = ["one process", "emboss_many", "Dask"]
    outs = {way: os.path.join(work_dir, "out-" + way.replace(" ", "-")) for way in ways}

    # A first round, untimed: outputs checked, caches warm.
    for way in ways:
        run(way, inputs, outs[way], args.workers, library)
    check(inputs, [outs[way] for way in ways], sample=20)

    times = {way: [] for way in ways}
    for round_number in range(args.rounds):
        order = ways[round_number % 3:] + ways[:round_number % 3]
        for way in order:
            times[way].append(run(way, inputs, outs[way], args.workers, library))
        print("round %d: %s" % (round_number + 1, ", ".join(
            "%s %.2f s" % (way, times[way][-1][0]) for way in ways)), file=sys.stderr)

    def median(way, which):
        return statistics.median(t[which] for t in times[way])

    def ratio(a, b, which):
        return statistics.median(x[which] / y[which] for x, y in zip(times[a], times[b]))

    megabytes = sum(os.path.getsize(path) for path in inputs) / 1e6
    print("Machine: " + machine(args.workers))
    print()
    print("%d files of %d x %d (%.0f MB), median of %d interleaved rounds; ratios are "
          "medians of the per-round ratios:" % (args.files, args.size, args.size, megabytes,
                                                args.rounds))
    print()
    print("| way | embossing s | files/s | speed-up over one process | whole process s "
          "| speed-up, whole process |")
    print("|---|---:|---:|---:|---:|---:|")
    for way, label in zip(ways, ["one process, a loop of kestrovin.emboss",
                                 "kestrovin.emboss_many, %d workers" % args.workers,
                                 "Dask example, LocalCluster of %d workers" % args.workers]):
        print("| %s | %.2f | %.0f | %.2fx | %.2f | %.2fx |" % (
            label, median(way, 0), args.files / median(way, 0), ratio("one process", way, 0),
            median(way, 1), ratio("one process", way, 1)))
    print()
    print("Dask over emboss_many: %.2fx the embossing time, %.2fx the whole process's." % (
        ratio("Dask", "emboss_many", 0), ratio("Dask", "emboss_many", 1)))
    print("Checked: the three ways wrote the same %d files; %d of them equal the numpy oracle."
          % (args.files, len(range(0, args.files, max(1, args.files // 20)))))


if __name__ == "__main__":
    main()
