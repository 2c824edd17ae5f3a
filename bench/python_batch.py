#!/usr/bin/python3
"""Batches from Python: emboss_many against a loop of emboss() and the program.

    /usr/bin/python3 bench/python_batch.py [--files 1000] [--size 512] [--rounds 5]
                                           [--workers N] [--dask] [--library PATH]

Embosses FILES images of SIZE x SIZE, each way run as a fresh process: a loop
of kestrovin.emboss in one Python process; kestrovin.emboss_many at 1 worker
and at N (default: the CPU count); the kestrovin program's batch,
`kestrovin -o DIR -j 1` and `-j N`; with --dask, examples/dask/emboss_files.py
on a LocalCluster of N workers too. The rounds are interleaved (the order
rotates each round), every run writes into an emptied directory after a
sync, and the library's lines go nowhere (captured, or /dev/null). Before
any time is taken the ways' outputs are compared with each other, file by
file, and a sample of them with the numpy oracle.

Two times are kept per run: the embossing itself (from the first call to the
last result, as a Python child measures it; the program's whole run) and the
child's whole life (Python start, imports, the pool started and stopped).
The table gives medians and the medians of the per-round ratios, and
emboss_many's cost per file over the loop at one worker. The library and the
program default to the release build (build/release, built here first, as
./run does). Needs python3-numpy (and python3-dask, python3-distributed for
--dask), and FILES x SIZE^2 x 3 x (ways + 1) bytes of disk under
build/bench/python-batch (4.7 GB at the defaults).
"""
import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

from bench_support import cpu_model, release_library

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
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
work = time.perf_counter() - start
# A pool's fixed cost: started, one file, stopped; less that file's call.
# Both write new files (a replaced one would add an fdatasync).
source, target = pairs[0]
start = time.perf_counter()
kestrovin.emboss_many([(source, target + ".a.bmp")], workers=1, progress=False)
middle = time.perf_counter()
kestrovin.emboss(source, target + ".b.bmp")
fixed = (middle - start) - (time.perf_counter() - middle)
print(fixed, file=sys.stderr)
print(work, file=sys.stderr)
sys.exit(1 if failures else 0)
"""


def machine(workers, dask_too):
    model = cpu_model()
    versions = ""
    if dask_too:
        import dask
        import distributed
        versions = ", Dask %s, distributed %s" % (dask.__version__, distributed.__version__)
    return ("%s, %d CPUs (nproc %s), Linux %s, Python %s%s; %d workers" % (
        model, os.cpu_count(), subprocess.run(["nproc"], capture_output=True, text=True)
        .stdout.strip(), platform.release(), platform.python_version(), versions, workers))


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


def run(way, inputs, out, workers, library, program, module):
    """One run of one way into an emptied out; returns (work s, whole s,
    the pool's fixed cost s or None)."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    pairs = os.path.join(out + ".pairs")
    with open(pairs, "w") as f:
        f.write("".join("%s\t%s\n" % (path, os.path.join(out, os.path.basename(path)))
                        for path in inputs))
    environment = dict(os.environ, KESTROVIN_LIBRARY=library, PYTHONPATH=module,
                       PYTHONDONTWRITEBYTECODE="1", LD_LIBRARY_PATH=os.path.dirname(library))
    environment.pop("PYTHONUNBUFFERED", None)  # C's stdout buffered, as usual
    name, jobs = way.rsplit(" -j", 1) if " -j" in way else (way, "1")
    jobs = str(workers) if jobs == "N" else jobs
    if name == "one process":
        command = [sys.executable, "-c", ONE_PROCESS, pairs]
    elif name == "emboss_many":
        command = [sys.executable, "-c", POOL, pairs, jobs]
    elif name == "program":
        command = [program, "-o", out, "-j", jobs, *inputs]
    else:
        command = [sys.executable, os.path.join(ROOT, "examples", "dask", "emboss_files.py"),
                   "-o", out, "--workers", jobs, *inputs]
    os.sync()
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.PIPE if name == "Dask" else subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, env=environment)
    whole = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("%s failed (exit %d): %s" % (way, done.returncode, done.stderr))
    fixed = None
    if name == "Dask":
        summary = [line for line in done.stdout.splitlines() if line.startswith("files: ")][-1]
        work = float(summary.rsplit("seconds: ", 1)[1])
    elif name == "program":
        work = whole  # the program's whole life is its batch
    else:
        printed = done.stderr.strip().splitlines()
        work = float(printed[-1])
        if name == "emboss_many":
            fixed = float(printed[-2])
    return work, whole, fixed


def check(inputs, outs, sample=10):
    """Every way wrote the same files; a sample of them equals the oracle."""
    from python_support import outputs_disagree
    problem = outputs_disagree(inputs, outs, sample)
    if problem:
        sys.exit(problem)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--size", type=int, default=512)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--workers", type=int, default=os.cpu_count())
    parser.add_argument("--dask", action="store_true", help="the Dask example too")
    parser.add_argument("--library")
    parser.add_argument("--module", default=os.path.join(ROOT, "python"),
                        help="the directory holding the kestrovin module to measure")
    args = parser.parse_args()
    library = release_library(args.library)
    program = os.path.join(os.path.dirname(library), "kestrovin")

    work_dir = os.path.join(ROOT, "build", "bench", "python-batch")
    inputs = make_inputs(work_dir, args.files, args.size)
    ways = ["one process", "emboss_many -j1", "program -j1", "emboss_many -jN", "program -jN"]
    if args.dask:
        ways.append("Dask -jN")
    outs = {way: os.path.join(work_dir, "out-" + way.replace(" ", "")) for way in ways}

    # A first round, untimed: outputs checked, caches warm.
    for way in ways:
        run(way, inputs, outs[way], args.workers, library, program, args.module)
    check(inputs, [outs[way] for way in ways], sample=20)

    times = {way: [] for way in ways}
    for round_number in range(args.rounds):
        shift = round_number % len(ways)
        for way in ways[shift:] + ways[:shift]:
            times[way].append(run(way, inputs, outs[way], args.workers, library, program, args.module))
        print("round %d: %s" % (round_number + 1, ", ".join(
            "%s %.2f s" % (way, times[way][-1][1]) for way in ways)), file=sys.stderr)

    def median(way, which):
        return statistics.median(t[which] for t in times[way])

    def ratio(a, b, which):
        return statistics.median(x[which] / y[which] for x, y in zip(times[a], times[b]))

    megabytes = sum(os.path.getsize(path) for path in inputs) / 1e6
    label = {"one process": "a loop of kestrovin.emboss, one process",
             "emboss_many -j1": "kestrovin.emboss_many, 1 worker",
             "program -j1": "kestrovin -o DIR -j 1",
             "emboss_many -jN": "kestrovin.emboss_many, %d workers" % args.workers,
             "program -jN": "kestrovin -o DIR -j %d" % args.workers,
             "Dask -jN": "Dask example, LocalCluster of %d workers" % args.workers}
    peer = {"emboss_many -j1": "program -j1", "emboss_many -jN": "program -jN",
            "Dask -jN": "program -jN"}
    print("Machine: " + machine(args.workers, args.dask))
    print()
    print("%d files of %d x %d (%.0f MB), median of %d interleaved rounds; ratios are "
          "medians of the per-round ratios:" % (args.files, args.size, args.size, megabytes,
                                                args.rounds))
    print()
    print("| way | embossing s | whole process s | files/s (whole) | whole / loop's "
          "| whole / the program's at the same -j |")
    print("|---|---:|---:|---:|---:|---:|")
    for way in ways:
        print("| %s | %.3f | %.3f | %.0f | %.2fx | %s |" % (
            label[way], median(way, 0), median(way, 1), args.files / median(way, 1),
            ratio(way, "one process", 1),
            "%.2fx" % ratio(way, peer[way], 1) if way in peer else ""))
    print()
    many, loop = times["emboss_many -j1"], times["one process"]
    fixed = statistics.median(t[2] for t in many)
    per_file = statistics.median((m[0] - m[2] - l[0]) / args.files * 1e6 for m, l in zip(many, loop))
    print("emboss_many at 1 worker against the loop: a pool's fixed cost (start, stop) %.1f ms; "
          "beyond it, %+.0f us a file, %+.1f%% of the loop's %.0f us a file (medians over the "
          "rounds)." % (fixed * 1e3, per_file, per_file / (statistics.median(l[0] for l in loop)
                                                             / args.files * 1e6) * 100,
                        statistics.median(l[0] for l in loop) / args.files * 1e6))
    print("Checked: every way wrote the same %d files; %d of them equal the numpy oracle."
          % (args.files, len(range(0, args.files, max(1, args.files // 20)))))


if __name__ == "__main__":
    main()
