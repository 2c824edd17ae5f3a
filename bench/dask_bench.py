#!/usr/bin/python3
"""The Dask example against emboss_many, and a cluster of 1 to 8 workers.

    /usr/bin/python3 bench/dask_bench.py [--rounds 5] [--workers N] [--library PATH]
                                         [--parts local,cluster,batch] [--batches 1,4,16]
                                         [--sets 1000x512,200x2048] [--sftp-set 100x1024]

Sets of random images, by default 1,000 of 512 x 512 and 200 of 2048 x 2048.

local: on each set, kestrovin.emboss_many at N workers (default: the CPU
  count) against examples/dask/emboss_files.py on its local cluster of N
  worker processes of one thread, and on one worker process of N threads.
cluster: `dask scheduler` and 1, 2, 4 and 8 `dask worker` processes of one
  thread (each with its nanny), all on 127.0.0.1, started once and kept idle
  while another runs; the example runs with --scheduler on each set, and
  each cluster's speed-up is over the cluster of one worker. emboss_many at
  1 and 4 processes runs beside them, to show what four processes get from
  the machine without Dask.
batch: the local cluster at 1,000 x 512 x 512 with --batch B for each B of
  --batches, against the example's default batches.
sftp: an OpenSSH server of the benchmark's own on 127.0.0.1 (Debian's
  openssh-server, with keys made for the run), serving the same files: the
  example on its local cluster of 1 and of N workers reads the inputs and
  writes the outputs through sftp:// URLs (staged through each worker's
  scratch), against the same cluster on the local paths; the staging cost
  is the difference, per MB of input.

Each run is a fresh Python process writing into an empty directory on a
tmpfs (/dev/shm, or --outputs DIR), after a sync, so that the disk's
writeback, which every other job on the machine shares, sets no pace; the
inputs stay in the page cache. The library's lines go to a pipe. The rounds are interleaved (the
order rotates each round). "Embossing" is the time from the first task to
the last result, as the example prints it (for emboss_many, as its child
measures it); the cluster's start and the workers' check are not in it.
Before any time is taken, an untimed round checks that every way wrote the
same files and that a sample of them equals the numpy oracle. The table
gives medians and the medians of the per-round ratios. Needs 3.3 GB of disk
under build/bench/dask for the inputs and 2.5 GB of memory for one run's
outputs.
"""
import argparse
import atexit
import contextlib
import json
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from bench_support import cpu_model, release_library

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
EXAMPLE = os.path.join(ROOT, "examples", "dask", "emboss_files.py")

POOL = """
import sys, time, kestrovin
pairs = [line.split("\\t") for line in open(sys.argv[1]).read().splitlines()]
start = time.perf_counter()
failures = kestrovin.emboss_many(pairs, workers=int(sys.argv[2]), progress=False)
print("seconds: %f" % (time.perf_counter() - start))
sys.exit(1 if failures else 0)
"""


def make_inputs(directory, files, size):
    """FILES random SIZE x SIZE images; kept between runs when they match."""
    from python_support import encode
    import numpy as np
    folder = os.path.join(directory, "in-%d-%d" % (files, size))
    stamp = folder + ".done"
    paths = [os.path.join(folder, "%04d.bmp" % n) for n in range(files)]
    if not os.path.exists(stamp):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        rng = np.random.default_rng(size)
        for path in paths:
            with open(path, "wb") as f:
                f.write(encode(rng.integers(0, 256, size=(size, size, 3), dtype=np.uint8)))
        open(stamp, "w").close()
    return paths


def environment(library):
    variables = dict(os.environ, KESTROVIN_LIBRARY=library, PYTHONDONTWRITEBYTECODE="1",
                     PYTHONPATH=os.path.join(ROOT, "python"))
    variables.pop("PYTHONUNBUFFERED", None)  # C's stdout buffered, as usual
    return variables


def run(command, inputs, out, library):
    """One run into an emptied out; returns the seconds it printed."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    if command[0] == "emboss_many":
        pairs = out + ".pairs"
        with open(pairs, "w") as f:
            f.write("".join("%s\t%s\n" % (path, os.path.join(out, os.path.basename(path)))
                            for path in inputs))
        command = [sys.executable, "-c", POOL, pairs, command[1]]
    elif command[0] == "sftp":
        # The same files and the same output folder, through the server.
        server, options = command[1], command[2]
        command = [sys.executable, EXAMPLE, "-o", server.url(out), "--no-progress",
                   *options, *command[3:], *[server.url(path) for path in inputs]]
    else:
        command = [sys.executable, EXAMPLE, "-o", out, "--no-progress", *command, *inputs]
    os.sync()
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          env=environment(library))
    if done.returncode != 0:
        sys.exit("%s failed (exit %d): %s" % (command[:4], done.returncode, done.stderr))
    summary = [line for line in done.stdout.splitlines() if line.startswith(("files: ", "seconds: "))]
    return float(summary[-1].rsplit("seconds: ", 1)[1])


def check(inputs, outs, sample=10):
    """Every way wrote the same files; a sample of them equals the oracle."""
    from python_support import outputs_disagree
    problem = outputs_disagree(inputs, outs, sample)
    if problem:
        sys.exit(problem)


def measure(ways, inputs, out_dir, rounds, library):
    """ways: {label: command}. Returns {label: [seconds per round]}."""
    outs = {label: os.path.join(out_dir, "out-%d" % number) for number, label in enumerate(ways)}
    # Each way's files against the first's, then gone: no more than two
    # ways' outputs at once, so the inputs stay in the page cache.
    labels = list(ways)
    for label in labels:
        run(ways[label], inputs, outs[label], library)
        check(inputs, [outs[labels[0]], outs[label]], sample=10 if label == labels[0] else 0)
        if label != labels[0]:
            shutil.rmtree(outs[label], ignore_errors=True)
    shutil.rmtree(outs[labels[0]], ignore_errors=True)
    times = {label: [] for label in labels}
    for round_number in range(rounds):
        shift = round_number % len(labels)
        for label in labels[shift:] + labels[:shift]:
            times[label].append(run(ways[label], inputs, outs[label], library))
            shutil.rmtree(outs[label], ignore_errors=True)
        print("  round %d: %s" % (round_number + 1, ", ".join(
            "%s %.2f s" % (label, times[label][-1]) for label in labels)), file=sys.stderr)
    return times


def ratio(times, a, b):
    return statistics.median(x / y for x, y in zip(times[a], times[b]))


def table(title, times, base, files):
    print(title)
    print()
    print("| way | embossing s | files/s | time over %s | speed-up over %s |" % (base, base))
    print("|---|---:|---:|---:|---:|")
    for label, seconds in times.items():
        median = statistics.median(seconds)
        print("| %s | %.3f | %.0f | %.2fx | %.2fx |" % (
            label, median, files / median, ratio(times, label, base), ratio(times, base, label)))
    print()


@contextlib.contextmanager
def clusters(sizes, library, work_dir):
    """A scheduler and `size` workers for each size, all on the loopback, each
    process in its own session and directory; yields {size: address}."""
    sessions, homes = [], []
    try:
        addresses = {}
        for size in sizes:
            home = tempfile.mkdtemp(prefix="cluster-%d-" % size, dir=work_dir)
            homes.append(home)
            scheduler_file = os.path.join(home, "scheduler.json")

            def start(command, name):
                directory = os.path.join(home, name)
                os.makedirs(directory)
                log = open(os.path.join(directory, "log"), "w")
                sessions.append(subprocess.Popen(
                    command, cwd=directory, stdout=log, stderr=subprocess.STDOUT,
                    stdin=subprocess.DEVNULL, env=environment(library), start_new_session=True))
                log.close()

            start(["dask", "scheduler", "--host", "127.0.0.1", "--port", "0",
                   "--dashboard-address", "127.0.0.1:0", "--scheduler-file", scheduler_file],
                  "scheduler")
            deadline = time.monotonic() + 60
            while not os.path.exists(scheduler_file) and time.monotonic() < deadline:
                time.sleep(0.1)
            for number in range(size):
                start(["dask", "worker", "--scheduler-file", scheduler_file, "--host", "127.0.0.1",
                       "--dashboard-address", "127.0.0.1:0", "--nthreads", "1",
                       "--local-directory", "."], "worker-%d" % number)
            with open(scheduler_file) as f:
                addresses[size] = json.load(f)["address"]
        from distributed import Client
        for size, address in addresses.items():
            with Client(address, timeout=60) as client:
                client.wait_for_workers(size, timeout=120)
        yield addresses
    finally:
        for session in sessions:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(session.pid, signal.SIGTERM)
        for session in sessions:
            try:
                session.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(session.pid, signal.SIGKILL)
                session.wait()
        for home in homes:
            shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--workers", type=int, default=os.cpu_count())
    parser.add_argument("--library")
    parser.add_argument("--outputs", default="/dev/shm" if os.path.isdir("/dev/shm") else None,
                        help="where the outputs go (default: /dev/shm, a tmpfs, so that the "
                             "disk's writeback, shared with every other job, sets no pace)")
    parser.add_argument("--parts", default="local,cluster")
    parser.add_argument("--batches", default="1,4,16,64")
    parser.add_argument("--sets", default="1000x512,200x2048",
                        help="FILESxSIZE sets of images for local and cluster")
    parser.add_argument("--sftp-set", default="100x1024",
                        help="the FILESxSIZE set for sftp")
    args = parser.parse_args()
    library = release_library(args.library)
    parts = args.parts.split(",")
    work_dir = os.path.join(ROOT, "build", "bench", "dask")
    os.makedirs(work_dir, exist_ok=True)
    out_dir = tempfile.mkdtemp(prefix="kestrovin-dask-bench-", dir=args.outputs or work_dir)
    atexit.register(shutil.rmtree, out_dir, ignore_errors=True)
    sets = [tuple(int(n) for n in text.split("x")) for text in args.sets.split(",")]
    sftp_set = tuple(int(n) for n in args.sftp_set.split("x"))
    inputs = {(files, size): make_inputs(work_dir, files, size)
              for files, size in sets + ([sftp_set] if "sftp" in parts else [])}
    n = args.workers

    import dask
    import distributed
    model = cpu_model()
    print("Machine: %s, %d CPUs, Linux %s, Python %s, Dask %s, distributed %s; "
          "median of %d interleaved rounds, ratios the medians of the per-round ratios."
          % (model, os.cpu_count(), platform.release(), platform.python_version(),
             dask.__version__, distributed.__version__, args.rounds))
    print()

    if "batch" in parts:
        files, size = sets[0]
        ways = {"default batches": ["--workers", str(n)]}
        for batch in args.batches.split(","):
            ways["--batch %s" % batch] = ["--workers", str(n), "--batch", batch]
        print("batch: %d x %d^2" % (files, size), file=sys.stderr)
        times = measure(ways, inputs[(files, size)], out_dir, args.rounds, library)
        table("Local cluster of %d workers, %d files of %d x %d, by files per task:"
              % (n, files, size, size), times, "default batches", files)

    if "local" in parts:
        for files, size in sets:
            ways = {"emboss_many, %d processes" % n: ["emboss_many", str(n)],
                    "Dask, local cluster of %d processes" % n: ["--workers", str(n)],
                    "Dask, local cluster of 1 process, %d threads" % n:
                        ["--workers", "1", "--threads", str(n)]}
            print("local: %d x %d^2" % (files, size), file=sys.stderr)
            times = measure(ways, inputs[(files, size)], out_dir, args.rounds, library)
            table("%d files of %d x %d, on this machine:" % (files, size, size), times,
                  "emboss_many, %d processes" % n, files)

    if "cluster" in parts:
        sizes = [1, 2, 4, 8]
        with clusters(sizes, library, work_dir) as addresses:
            for files, size in sets:
                ways = {"%d worker%s" % (workers, "" if workers == 1 else "s"):
                        ["--scheduler", addresses[workers]] for workers in sizes}
                # What the machine itself gives four processes, for comparison.
                ways["emboss_many, 1 process"] = ["emboss_many", "1"]
                ways["emboss_many, 4 processes"] = ["emboss_many", "4"]
                print("cluster: %d x %d^2" % (files, size), file=sys.stderr)
                times = measure(ways, inputs[(files, size)], out_dir, args.rounds, library)
                table("%d files of %d x %d, `dask scheduler` and `dask worker` processes "
                      "of one thread on 127.0.0.1:" % (files, size, size), times, "1 worker", files)
                print("4 workers over 1: %.2fx; emboss_many, 4 processes over 1: %.2fx.\n" % (
                    ratio(times, "1 worker", "4 workers"),
                    ratio(times, "emboss_many, 1 process", "emboss_many, 4 processes")))

    if "sftp" in parts:
        from ssh_server import ssh_server
        files, size = sftp_set
        megabytes = sum(os.path.getsize(path) for path in inputs[sftp_set]) / 1e6
        with sessions() as start, tempfile.TemporaryDirectory(dir=work_dir) as folder, \
                ssh_server(folder, start) as server:
            options = []
            for key, value in server.storage_options().items():
                options += ["--storage-option", "%s=%s" % (key, json.dumps(value))]
            ways = {}
            for workers in (1, n):
                ways["local paths, %d worker%s" % (workers, "" if workers == 1 else "s")] = \
                    ["--workers", str(workers)]
                ways["sftp, %d worker%s" % (workers, "" if workers == 1 else "s")] = \
                    ["sftp", server, options, "--workers", str(workers)]
            print("sftp: %d x %d^2" % (files, size), file=sys.stderr)
            times = measure(ways, inputs[sftp_set], out_dir, args.rounds, library)
        table("%d files of %d x %d (%.0f MB), read and written through sftp on 127.0.0.1 "
              "against local paths, on the local cluster:" % (files, size, size, megabytes),
              times, "local paths, 1 worker", files)
        for workers in (1, n):
            suffix = "" if workers == 1 else "s"
            extra = statistics.median(times["sftp, %d worker%s" % (workers, suffix)]) \
                - statistics.median(times["local paths, %d worker%s" % (workers, suffix)])
            print("Staging through sftp, %d worker%s: %.2f ms a MB of input beyond the local "
                  "paths (%.0f MB/s staged, both ways, by the cluster).\n" % (
                      workers, suffix, 1000 * extra / megabytes, megabytes / extra
                      if extra > 0 else float("inf")))


@contextlib.contextmanager
def sessions():
    """start(command, log) runs a process in a session of its own; every one
    is killed with its group on the way out."""
    started = []

    def start(command, log):
        with open(log, "w") as out:
            child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        started.append(child)
        return child

    try:
        yield start
    finally:
        for child in started:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(child.pid, signal.SIGKILL)
            child.wait()


if __name__ == "__main__":
    main()
