#!/usr/bin/env python3
"""Embosses BMP files on a Dask cluster, one task per file.

Usage: emboss_files.py -o OUTDIR [--scheduler ADDRESS] [--workers N] FILE...

Each FILE is embossed into OUTDIR under its own name. With --scheduler (for
example tcp://host:8786) the tasks run on that cluster; without it, on a
local cluster of N worker processes (by default one per CPU) that lives as
long as the run. Prints one line per file that failed, then a summary, and
exits 1 if any file failed (2 for a usage error).

Every worker imports the kestrovin module and loads the library as the module
does (KESTROVIN_LIBRARY, the source tree's build directories, the prefix it
is installed in, the system). The module is looked for first in this
repository's python/ directory, at the path the client sees, then wherever
the worker's Python finds it.
"""
import argparse
import contextlib
import logging
import os
import sys
import tempfile
import time

# The module, and the cache of compiled code that Python would write next to
# it: workers write nothing into the source tree but the outputs.
sys.dont_write_bytecode = True
MODULE_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "python")


def emboss_task(source, target, module_dir):
    """Runs on a worker: embosses one file; returns None, or why it failed.

    Defined in this script, so Dask sends the function itself (by value) and
    the workers need only the kestrovin module, not this file. It returns
    its failures rather than raising them, so the client gathers every
    result in one exchange.
    """
    import sys
    sys.dont_write_bytecode = True
    if os.path.isdir(module_dir) and module_dir not in sys.path:
        sys.path.insert(0, module_dir)
    try:
        import kestrovin
    except ImportError as error:  # a worker without the module or the library
        return "on worker: %s" % error
    try:
        kestrovin.emboss(source, target)
    except kestrovin.KestrovinError as error:
        # The operating system's reason, or the library's own: its Error line
        # is on the worker's standard output.
        return error.reason or "refused by the library (its Error line is in the worker's output)"
    except Exception as error:
        return "%s: %s" % (type(error).__name__, error)
    return None


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-o", "--output-dir", required=True, metavar="OUTDIR",
                        help="directory for the embossed files (created if missing)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="address of an existing cluster's scheduler, e.g. tcp://host:8786")
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1, metavar="N",
                        help="worker processes of the local cluster (default: the CPU count)")
    parser.add_argument("files", nargs="+", metavar="FILE")
    args = parser.parse_args(argv)
    if args.workers < 1:
        parser.error("--workers must be at least 1")
    names = {}
    for path in args.files:
        name = os.path.basename(path)
        if name in names:
            parser.error("%s and %s would both be written to %s"
                         % (names[name], path, os.path.join(args.output_dir, name)))
        names[name] = path
    return args


def run(client, pairs):
    """One task per pair; returns the failures as (input, message), in order."""
    futures = client.map(emboss_task, [source for source, _ in pairs],
                         [target for _, target in pairs], module_dir=MODULE_DIR, pure=False)
    try:
        messages = client.gather(futures)
    except Exception:
        # A task that did not return (its worker died, say): ask each one.
        messages = []
        for future in futures:
            try:
                messages.append(future.result())
            except Exception as error:
                messages.append("%s: %s" % (type(error).__name__, error))
    # One line per file, whatever the message (an ImportError has several).
    return [(source, " ".join(line.strip() for line in message.splitlines()))
            for (source, _), message in zip(pairs, messages) if message is not None]


def main(argv=None):
    args = parse_arguments(argv)
    try:
        from dask.distributed import Client, LocalCluster
    except ImportError as error:
        print("emboss_files.py: Dask is missing (Debian: python3-dask python3-distributed): %s"
              % error, file=sys.stderr)
        return 2

    output_dir = os.path.abspath(args.output_dir)
    os.makedirs(output_dir, exist_ok=True)
    # Absolute paths: a worker's working directory is not the client's.
    pairs = [(os.path.abspath(path), os.path.join(output_dir, os.path.basename(path)))
             for path in args.files]

    # Whatever happens, the client closes, then the local cluster, then its
    # scratch directory goes.
    with contextlib.ExitStack() as stack:
        if args.scheduler:
            client = stack.enter_context(Client(args.scheduler, timeout=30))
        else:
            scratch = stack.enter_context(tempfile.TemporaryDirectory(prefix="emboss-files-dask-"))
            # Worker processes, one thread each. No dashboard, errors only,
            # scratch space outside the tree. The scheduler's HTTP server
            # (health checks) takes a free port on the loopback rather than
            # 8787, which another cluster may hold.
            cluster = stack.enter_context(LocalCluster(
                n_workers=args.workers, threads_per_worker=1, processes=True,
                dashboard_address=None, silence_logs=logging.ERROR,
                scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                local_directory=scratch))
            client = stack.enter_context(Client(cluster, timeout=30))
        start = time.monotonic()
        failures = run(client, pairs)
        seconds = time.monotonic() - start

    sys.stdout.flush()
    for source, message in failures:
        print("failed: %s: %s" % (source, message))
    print("files: %d, failures: %d, seconds: %.2f" % (len(pairs), len(failures), seconds))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
