"""The command: python3 -m kestrovin.dask, and examples/dask/emboss_files.py.

    python3 -m kestrovin.dask -o OUTDIR [--scheduler ADDRESS [--timeout S]]
        [--workers N] [--threads N] [--dashboard [--dashboard-port PORT]]
        [--files-from FILE [-0]] [-r] [--keep-tree ROOT] [--skip-existing]
        [--report FILE.jsonl] [--storage-option KEY=VALUE]... [--batch N]
        [--progress | --no-progress] [FILE...]

Embosses each FILE (a path, or a URL that fsspec opens) into OUTDIR under its
own name (or its path under ROOT, with --keep-tree) on a Dask cluster. Prints
one line per file that failed, with the reason and the worker that tried it,
a line per worker lost during the run, then a summary. Exits 0 when every
file was embossed (or skipped), 1 if any failed, 2 for a usage error, a
scheduler that can't be reached or a worker that can't emboss (each said in
one line, before any file is touched), 130 on Ctrl-C, 143 on SIGTERM (the
cluster closed first; the report holds every result that came in).
"""
from __future__ import annotations

import argparse
import contextlib
import importlib.util
import json
import os
import signal
import sys
import threading
from typing import Any, Dict, List, Optional, Sequence

from . import _files


class _Usage(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # one line, not argparse's two
        raise _Usage(message)


def _parser(prog: str) -> argparse.ArgumentParser:
    parser = _Parser(prog=prog, description="Embosses BMP files on a Dask cluster, a batch "
                     "of files per task.")
    parser.add_argument("-o", "--output-dir", required=True, metavar="OUTDIR",
                        help="folder for the embossed files, a path or a URL (made if missing)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="address of an existing cluster's scheduler, e.g. tcp://host:8786")
    parser.add_argument("--timeout", type=float, default=10, metavar="SECONDS",
                        help="how long to try to reach the scheduler, and to wait for its "
                             "first worker (default 10)")
    parser.add_argument("--workers", type=int, metavar="N",
                        help="worker processes of the local cluster (default: the CPU count, "
                             "divided by --threads)")
    parser.add_argument("--threads", type=int, default=1, metavar="N",
                        help="threads in each worker of the local cluster (default: 1)")
    parser.add_argument("--dashboard", action="store_true",
                        help="serve the local cluster's dashboard on the loopback")
    parser.add_argument("--dashboard-port", type=int, default=8787, metavar="PORT",
                        help="its port (default 8787; a free one when that is taken)")
    parser.add_argument("--files-from", metavar="FILE",
                        help="read the inputs from FILE, one a line ('-': standard input)")
    parser.add_argument("-0", "--null", action="store_true",
                        help="--files-from FILE's names end with NUL, not a newline")
    parser.add_argument("-r", "--recursive", action="store_true",
                        help="walk each folder given for its .bmp files")
    parser.add_argument("--keep-tree", metavar="ROOT",
                        help="each output at its input's path under ROOT, below OUTDIR")
    parser.add_argument("--skip-existing", action="store_true",
                        help="leave an output that exists and is newer than its input")
    parser.add_argument("--report", metavar="FILE",
                        help="write one JSON object a file to FILE (JSON lines), as the "
                             "results arrive")
    parser.add_argument("--storage-option", action="append", default=[], metavar="KEY=VALUE",
                        help="an fsspec option for the URLs (repeatable); a VALUE that reads "
                             "as JSON (a number, true, a list) is taken as such")
    parser.add_argument("--batch", type=int, metavar="N",
                        help="files per task (default: sized by the files' bytes and the "
                             "workers' threads)")
    parser.add_argument("--progress", action="store_true", default=None,
                        help="show files done on standard error (default: when it is a terminal)")
    parser.add_argument("--no-progress", dest="progress", action="store_false",
                        help="show no progress")
    parser.add_argument("files", nargs="*", metavar="FILE")
    return parser


def _storage_options(pairs: Sequence[str]) -> Dict[str, Any]:
    options: Dict[str, Any] = {}
    for pair in pairs:
        key, equals, value = pair.partition("=")
        if not equals or not key:
            raise _Usage("--storage-option takes KEY=VALUE, not %r" % pair)
        try:
            options[key] = json.loads(value)
        except ValueError:
            options[key] = value
    return options


def _read_names(source: str, null: bool) -> List[str]:
    """The names in a --files-from file; empty lines are skipped."""
    try:
        if source == "-":
            data = sys.stdin.buffer.read()
        else:
            with open(source, "rb") as f:
                data = f.read()
    except OSError as error:
        raise _Usage("cannot read %s: %s" % (source, error.strerror)) from None
    parts = data.split(b"\0") if null else data.splitlines()
    return [os.fsdecode(part) for part in parts if part]


def _arguments(argv: Optional[Sequence[str]], prog: str) -> argparse.Namespace:
    parser = _parser(prog)
    args = parser.parse_args(argv)
    for option in ("workers", "threads", "batch"):
        if getattr(args, option) is not None and getattr(args, option) < 1:
            parser.error("--%s must be at least 1" % option)
    if not args.timeout > 0:
        parser.error("--timeout must be above 0")
    if args.scheduler and (args.workers is not None or args.threads != 1 or args.dashboard):
        parser.error("--workers, --threads and --dashboard are for the local cluster; "
                     "a cluster given by --scheduler has its own")
    if not 0 <= args.dashboard_port <= 65535:
        parser.error("--dashboard-port takes a port number")
    if args.null and not args.files_from:
        parser.error("-0 is for --files-from")
    args.storage_options = _storage_options(args.storage_option)
    names = list(args.files)
    if args.files_from:
        names += _read_names(args.files_from, args.null)
    # Names taken as they are: the shell has expanded any glob.
    args.inputs = names
    return args


@contextlib.contextmanager
def _client(args: argparse.Namespace, prog: str):
    distributed = _files._dask()
    if args.scheduler:
        try:
            client = distributed.Client(args.scheduler, timeout=args.timeout)
        except Exception as error:
            reason = _files._describe_error(error)
            if "Timed out" in reason:
                reason = "no answer within %g s" % args.timeout
            raise _Usage("cannot reach the scheduler at %s: %s" % (args.scheduler, reason)) \
                from None
        with client:
            yield client
        return
    dashboard = "127.0.0.1:%d" % args.dashboard_port if args.dashboard else None
    with _files.local_cluster(args.workers, args.threads, dashboard) as client:
        if dashboard:
            link = client.dashboard_link
            if importlib.util.find_spec("bokeh") is None:
                # Dask serves its plain pages without bokeh, the plots with it.
                link = "%s (the plots need bokeh, not installed; without it: %s)" % (
                    link, link.rsplit("/", 1)[0] + "/info/main/workers.html")
            print("%s: dashboard at %s" % (prog, link), file=sys.stderr)
        yield client


def _run(argv: Optional[Sequence[str]], prog: str) -> int:
    args = _arguments(argv, prog)
    _files._dask()
    run = _files.plan(args.inputs, args.output_dir, keep_tree=args.keep_tree,
                      walk=args.recursive, glob=False, storage_options=args.storage_options)
    show = args.progress if args.progress is not None else sys.stderr.isatty()
    with contextlib.ExitStack() as stack:
        report = None
        if args.report:
            try:
                report = stack.enter_context(open(args.report, "w", encoding="utf-8"))
            except OSError as error:
                raise _Usage("cannot write %s: %s" % (args.report, error.strerror)) from None
        client = stack.enter_context(_client(args, prog))
        try:
            result = _files.execute(run, client, batch=args.batch,
                                    skip_existing=args.skip_existing, report=report,
                                    progress=show,
                                    wait_for_workers=args.timeout if args.scheduler else None)
        except _files.WorkersError as error:
            for address, reason in sorted(error.workers.items()):
                print("%s: worker %s cannot emboss: %s" % (prog, address, reason),
                      file=sys.stderr)
            print("%s: %s" % (prog, error), file=sys.stderr)
            return 2
    sys.stdout.flush()
    for failure in result.failures:
        print("failed: %s" % failure)
    for lost in result.lost_workers:
        print("lost worker: %s (%d of its tasks given to another)" % (lost.address, lost.tasks))
    skipped = "skipped: %d, " % len(result.skipped) if args.skip_existing else ""
    print("files: %d, %sfailures: %d, lost workers: %d, seconds: %.3f"
          % (len(run.jobs), skipped, len(result.failures), len(result.lost_workers),
             result.seconds))
    return 1 if result.failures else 0


class _Stopped(BaseException):
    """SIGTERM or SIGHUP: the run ends as on Ctrl-C, the cluster closed."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def _stop(signum, frame):
    raise _Stopped(signum)


def main(argv: Optional[Sequence[str]] = None, prog: Optional[str] = None) -> int:
    """Runs the command; returns its exit status (see the module's text)."""
    prog = prog or os.path.basename(sys.argv[0] or "kestrovin.dask")
    if prog == "__main__.py":
        prog = "kestrovin.dask"
    if threading.current_thread() is threading.main_thread():
        for name in ("SIGTERM", "SIGHUP"):
            if hasattr(signal, name):
                signal.signal(getattr(signal, name), _stop)
    try:
        return _run(argv, prog)
    except _Stopped as stopped:  # the cluster is closed on the way out
        return 128 + stopped.signum
    except SystemExit as done:  # --help
        return done.code if isinstance(done.code, int) else 0
    except (_Usage, _files.UsageError, _files.DaskMissingError,
            _files.NoWorkersError) as error:
        print("%s: %s" % (prog, error), file=sys.stderr)
        return 2
    except OSError as error:  # the output folder can't be made, the report written
        print("%s: %s" % (prog, _files._describe_error(error)
                          + (" (%s)" % error.filename if error.filename else "")),
              file=sys.stderr)
        return 2
    except KeyboardInterrupt:  # the cluster is closed on the way out
        return 130
