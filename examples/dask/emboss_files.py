#!/usr/bin/env python3
"""Embosses BMP files on a Dask cluster, a batch of files per task.

Usage: emboss_files.py -o OUTDIR [--scheduler ADDRESS | --workers N --threads N
                                  --dashboard --dashboard-port PORT] [--batch N]
                                 [--progress] FILE...

Each FILE is embossed into OUTDIR under its own name. With --scheduler (for
example tcp://host:8786) the tasks run on that cluster; without it, on a
local cluster on the loopback that lives as long as the run. Prints one line
per file that failed, with the reason and the worker that tried it, a line
per worker lost during the run, then a summary. Exits 0 when every file was
embossed, 1 if any failed, 2 for a usage error or a worker that cannot
emboss (checked before any file is touched).

Every worker imports the kestrovin module and loads the library as the module
does (KESTROVIN_LIBRARY, the source tree's build directories, the prefix it
is installed in, the system). The module is looked for first in this
repository's python/ directory, at the path the client sees, then wherever
the worker's Python finds it.
"""
import argparse
import contextlib
import importlib.util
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

# A task holds well over the scheduler's cost of about a millisecond a task:
# two batches a worker thread (measured: 21 % faster than four on 1,000
# small files, as fast as one) still even out uneven files, and a lost
# worker takes at most its batch in flight with it. No batch is smaller
# than about 8 MB of files (a dozen 512 x 512 files, some 20 ms of work), nor
# larger than about 64 MB, so that big files still come in enough pieces to
# even out the workers' ends. Each file also counts as 64 kB, what opening,
# creating and renaming cost, so a batch of tiny files stays whole.
BATCHES_PER_THREAD = 2
MIN_BATCH_BYTES = 8 << 20
MAX_BATCH_BYTES = 64 << 20
FILE_COST_BYTES = 64 << 10
# A file that fails with an operating-system error (a shared file system's
# hiccup) is tried this many more times, as a task of its own that Dask runs
# again (retries=) while it fails so; a file the library refuses is not.
RETRIES = 2


# The functions below run on the workers. They are defined in this script,
# so Dask sends them by value and the workers need only the kestrovin module.

def import_kestrovin(module_dir):
    import sys
    sys.dont_write_bytecode = True
    if os.path.isdir(module_dir) and module_dir not in sys.path:
        sys.path.insert(0, module_dir)
    import kestrovin
    return kestrovin


def one_line(text):
    """An ImportError lists the places tried on several lines: one line here."""
    return " ".join(line.strip() for line in str(text).splitlines() if line.strip())


def check_worker(module_dir):
    """None when this worker can emboss, else why not."""
    try:
        import_kestrovin(module_dir)
    except Exception as error:
        return one_line("%s: %s" % (type(error).__name__, error))
    return None


def failure_reason(error):
    # The library's Error line or the system's reason when the module gives
    # it, otherwise the module's whole message.
    return one_line(getattr(error, "reason", None) or error)


def emboss_batch(batch, module_dir):
    """Embosses each (index, input, output) in turn.

    Returns this worker's address and the failures as (index, reason,
    retryable), retryable when the failure was the operating system's. A
    failure never stops the batch, and nothing is raised, so the batch is
    never run again for one bad file.
    """
    from distributed import get_worker
    address = get_worker().address
    try:
        kestrovin = import_kestrovin(module_dir)
    except Exception as error:  # a worker that joined after the check
        reason = "cannot import kestrovin: " + one_line("%s: %s" % (type(error).__name__, error))
        return address, [(index, reason, False) for index, _, _ in batch]
    failures = []
    for index, source, target in batch:
        try:
            kestrovin.emboss(source, target)
        except kestrovin.KestrovinError as error:
            failures.append((index, failure_reason(error),
                             getattr(error, "errno", None) is not None))
        except Exception as error:
            failures.append((index, one_line("%s: %s" % (type(error).__name__, error)),
                             isinstance(error, OSError)))
    return address, failures


def emboss_again(source, target, module_dir):
    """A retry of one file: None, or the library's refusal; raises OSError
    for the system's, so that Dask runs it again (retries=)."""
    from distributed import get_worker
    address = get_worker().address
    kestrovin = import_kestrovin(module_dir)
    try:
        kestrovin.emboss(source, target)
    except kestrovin.KestrovinError as error:
        reason = failure_reason(error)
        if getattr(error, "errno", None) is None:
            return address, reason
        raise OSError(error.errno, "%s (on %s)" % (reason, address)) from None
    return address, None


# The client.

def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-o", "--output-dir", required=True, metavar="OUTDIR",
                        help="directory for the embossed files (created if missing)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="address of an existing cluster's scheduler, e.g. tcp://host:8786")
    parser.add_argument("--workers", type=int, metavar="N",
                        help="worker processes of the local cluster (default: the CPU count, "
                             "divided by --threads)")
    parser.add_argument("--threads", type=int, default=1, metavar="N",
                        help="threads in each worker of the local cluster (default: 1)")
    parser.add_argument("--dashboard", action="store_true",
                        help="serve the local cluster's dashboard on the loopback")
    parser.add_argument("--dashboard-port", type=int, default=8787, metavar="PORT",
                        help="its port (default 8787; a free one when that is taken)")
    parser.add_argument("--batch", type=int, metavar="N",
                        help="files per task (default: sized by the files' bytes and the "
                             "workers' threads)")
    parser.add_argument("--progress", action=argparse.BooleanOptionalAction,
                        help="show files done on standard error (default: when it is a terminal)")
    parser.add_argument("files", nargs="+", metavar="FILE")
    args = parser.parse_args(argv)
    for option in ("workers", "threads", "batch"):
        if getattr(args, option) is not None and getattr(args, option) < 1:
            parser.error("--%s must be at least 1" % option)
    if args.scheduler and (args.workers is not None or args.threads != 1 or args.dashboard):
        parser.error("--workers, --threads and --dashboard are for the local cluster; "
                     "a cluster given by --scheduler has its own")
    if not 0 <= args.dashboard_port <= 65535:
        parser.error("--dashboard-port takes a port number")
    if args.workers is None:
        args.workers = max(1, (os.cpu_count() or 1) // args.threads)
    names = {}
    for path in args.files:
        name = os.path.basename(path)
        if name in names:
            parser.error("%s and %s would both be written to %s"
                         % (names[name], path, os.path.join(args.output_dir, name)))
        names[name] = path
    return args


def make_batches(jobs, threads, batch_files):
    """Splits the jobs, in order, into batches of batch_files files, or, by
    default, of about equal bytes: BATCHES_PER_THREAD a thread or more, a
    multiple of the threads (so that every thread gets as many), each within
    MIN_BATCH_BYTES and MAX_BATCH_BYTES where the files allow."""
    if batch_files is not None:
        return [jobs[start:start + batch_files] for start in range(0, len(jobs), batch_files)]
    weights = []
    for _, source, _ in jobs:
        try:
            size = os.stat(source).st_size
        except OSError:  # the worker will say why
            size = 0
        weights.append(size + FILE_COST_BYTES)
    total = sum(weights)
    count = max(BATCHES_PER_THREAD * threads, -(-total // MAX_BATCH_BYTES))
    count = -(-count // threads) * threads
    count = max(1, min(count, total // MIN_BATCH_BYTES, len(jobs)))
    # Each file goes to the batch its middle byte falls in.
    batches = [[] for _ in range(count)]
    held = 0
    for job, weight in zip(jobs, weights):
        batches[min(count - 1, int((held + weight / 2) * count / total))].append(job)
        held += weight
    return [batch for batch in batches if batch]


class Counter:
    """Files done on standard error, for when tqdm is not installed."""

    def __init__(self, total):
        self.total, self.done, self.shown = total, 0, 0.0
        self.terminal = sys.stderr.isatty()
        self.update(0)

    def update(self, count):
        self.done += count
        now = time.monotonic()
        if now - self.shown >= 0.2 or self.done == self.total:
            self.shown = now
            text = "%d/%d files" % (self.done, self.total)
            sys.stderr.write("\r%s\033[K" % text if self.terminal else text + "\n")
            sys.stderr.flush()

    def close(self):
        if self.terminal:
            sys.stderr.write("\n")
            sys.stderr.flush()


def progress_bar(total):
    try:
        from tqdm import tqdm
    except ImportError:
        return Counter(total)
    return tqdm(total=total, unit="file", file=sys.stderr, dynamic_ncols=True)


def check_workers(client, waiting):
    """Every worker imports the module once. Returns the workers' addresses
    and threads, or None after naming each worker that cannot emboss."""
    if waiting:
        try:
            client.wait_for_workers(1, timeout=waiting)
        except Exception:
            print("emboss_files.py: no worker joined the scheduler within %d s" % waiting,
                  file=sys.stderr)
            return None
    answers = client.run(check_worker, MODULE_DIR, on_error="return")
    bad = {address: answer if isinstance(answer, str) else
           one_line("%s: %s" % (type(answer).__name__, answer))
           for address, answer in answers.items() if answer is not None}
    for address, reason in sorted(bad.items()):
        print("emboss_files.py: worker %s cannot emboss: %s" % (address, reason), file=sys.stderr)
    if bad:
        print("emboss_files.py: %d of %d workers cannot emboss; no file was touched"
              % (len(bad), len(answers)), file=sys.stderr)
        return None
    threads = client.nthreads()
    return {address: threads.get(address, 1) for address in answers}


def describe(result):
    """Why a task gave no result: what it raised (an OSError after its
    retries, KilledWorker when the workers that ran it kept dying)."""
    error = result[1] if isinstance(result, tuple) and len(result) == 3 else result
    if isinstance(error, OSError) and error.strerror:
        return "%s, %d attempts" % (error.strerror, RETRIES + 1)
    return one_line("%s: %s" % (type(error).__name__, error))


def run(client, jobs, batches, bar):
    """Embosses every batch; returns the failures as {index: message}, and
    the keys of the tasks.

    Results are taken as they complete and each future is released at once,
    so the scheduler forgets a finished batch: a worker lost later takes
    nothing with it that must be done again.
    """
    from distributed import as_completed
    futures = client.map(emboss_batch, batches, module_dir=MODULE_DIR, pure=False)
    batch_of = {future.key: batch for future, batch in zip(futures, batches)}
    keys = set(batch_of)
    # with_results: the results are fetched as they come, in the
    # background, not one round trip at a time from this loop.
    pending = as_completed(futures, with_results=True, raise_errors=False)
    del futures
    failures, again = {}, []
    for future, result in pending:
        batch = batch_of.pop(future.key)
        if future.status == "finished":
            address, batch_failures = result
        else:  # its workers kept dying (KilledWorker)
            message = describe(result)
            batch_failures = [(index, message, False) for index, _, _ in batch]
            address = "no worker"
        future.release()
        for index, reason, retryable in batch_failures:
            if retryable:
                again.append(jobs[index])
            else:
                failures[index] = "%s (on %s)" % (reason, address)
        if bar is not None:
            bar.update(len(batch))

    # One task a file, so a retry runs no file twice that succeeded.
    retries = client.map(emboss_again, [source for _, source, _ in again],
                         [target for _, _, target in again], module_dir=MODULE_DIR,
                         retries=RETRIES - 1, pure=False)
    index_of = {future.key: index for future, (index, _, _) in zip(retries, again)}
    keys.update(index_of)
    for future, result in as_completed(retries, with_results=True, raise_errors=False):
        index = index_of.pop(future.key)
        if future.status == "finished":
            address, reason = result
            if reason is not None:
                failures[index] = "%s (on %s)" % (reason, address)
        else:
            failures[index] = describe(result)
        future.release()
    return failures, keys


def lost_workers(client, known, keys):
    """The workers removed from the cluster during the run, each with the
    number of this run's tasks that the scheduler handed to another."""
    lost = {}
    for _, event in client.get_events("all"):
        if isinstance(event, dict) and event.get("action") == "remove-worker" \
                and event.get("worker") in known:
            moved = sum(1 for key in event.get("processing-tasks", ()) if key in keys)
            lost[event["worker"]] = lost.get(event["worker"], 0) + moved
    return lost


def main(argv=None):
    args = parse_arguments(argv)
    try:
        from dask.distributed import Client, LocalCluster
    except ImportError as error:
        print("emboss_files.py: Dask is missing (Debian: python3-dask python3-distributed): %s"
              % error, file=sys.stderr)
        return 2

    output_dir = os.path.abspath(args.output_dir)
    # Absolute paths: a worker's working directory is not the client's.
    jobs = [(index, os.path.abspath(path), os.path.join(output_dir, os.path.basename(path)))
            for index, path in enumerate(args.files)]
    show = args.progress if args.progress is not None else sys.stderr.isatty()

    # Whatever happens, the client closes, then the local cluster, then its
    # scratch directory goes.
    with contextlib.ExitStack() as stack:
        if args.scheduler:
            client = stack.enter_context(Client(args.scheduler, timeout=30))
        else:
            scratch = stack.enter_context(tempfile.TemporaryDirectory(prefix="emboss-files-dask-"))
            # Every server on the loopback: the scheduler, the nannies, the
            # workers and their HTTP servers (health checks), which would
            # otherwise listen on every interface. Errors only in the logs,
            # scratch space outside the tree.
            dashboard = "127.0.0.1:%d" % args.dashboard_port if args.dashboard else None
            cluster = stack.enter_context(LocalCluster(
                n_workers=args.workers, threads_per_worker=args.threads, processes=True,
                host="127.0.0.1", dashboard_address=dashboard,
                worker_dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR,
                scheduler_kwargs={} if dashboard else {"dashboard_address": "127.0.0.1:0"},
                local_directory=scratch))
            client = stack.enter_context(Client(cluster, timeout=30))
            if dashboard:
                link = client.dashboard_link
                if importlib.util.find_spec("bokeh") is None:
                    # Dask serves its plain pages without bokeh, the plots with it.
                    link = "%s (the plots need bokeh, not installed; without it: %s)" % (
                        link, link.rsplit("/", 1)[0] + "/info/main/workers.html")
                print("emboss_files.py: dashboard at %s" % link, file=sys.stderr)
        workers = check_workers(client, waiting=30 if args.scheduler else None)
        if workers is None:
            return 2

        os.makedirs(output_dir, exist_ok=True)
        batches = make_batches(jobs, sum(workers.values()), args.batch)
        start = time.monotonic()
        bar = progress_bar(len(jobs)) if show else None
        try:
            failures, keys = run(client, jobs, batches, bar)
        finally:
            if bar is not None:
                bar.close()
        seconds = time.monotonic() - start
        lost = lost_workers(client, set(workers), keys)

    sys.stdout.flush()
    for index in sorted(failures):
        print("failed: %s: %s" % (jobs[index][1], failures[index]))
    for address, moved in sorted(lost.items()):
        print("lost worker: %s (%d of its tasks given to another)" % (address, moved))
    print("files: %d, failures: %d, lost workers: %d, seconds: %.2f"
          % (len(jobs), len(failures), len(lost), seconds))
    return 1 if failures else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:  # the cluster is closed on the way out
        sys.exit(130)
