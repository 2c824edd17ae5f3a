"""emboss_files: BMP files embossed on a Dask cluster, a batch of files a task.

The client expands the inputs (folders, globs), checks the output and plans
the batches before any cluster is touched; then checks every worker once,
submits the batches, takes their results as they complete (releasing each
at once, so that a worker lost later takes no finished work with it), runs
each file that the storage failed again as a task of its own, and says what
happened.
"""
from __future__ import annotations

import contextlib
import glob as _glob
import json
import logging
import os
import sys
import tempfile
import time
import uuid
from dataclasses import dataclass, field
from typing import (IO, Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple,
                    Union)

from . import _remote, _storage

#: An input or output as emboss_files takes it: a str (a path, a URL, a
#: glob), bytes or an os.PathLike object.
Location = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# A task holds well over the scheduler's cost of about a millisecond a task:
# two batches a worker thread (measured: 21 % faster than four on 1,000
# small files, as fast as one) still even out uneven files, and a lost
# worker takes at most its batch in flight with it. No batch is smaller
# than about 8 MB of files (a dozen 512 x 512 files, some 20 ms of work), nor
# larger than about 64 MB, so that big files still come in enough pieces to
# even out the workers' ends. Each file also counts as 64 kB, what opening,
# creating and renaming cost, so a batch of tiny files stays whole. A
# remote file whose size the client does not know counts as 1 MB.
BATCHES_PER_THREAD = 2
MIN_BATCH_BYTES = 8 << 20
MAX_BATCH_BYTES = 64 << 20
FILE_COST_BYTES = 64 << 10
UNKNOWN_SIZE = 1 << 20
# A file that fails with an operating-system error (a shared file system's
# hiccup) is tried this many more times, as a task of its own that Dask runs
# again (retries=) while it fails so; a file the library refuses is not.
RETRIES = 2
# What a folder is walked for.
IMAGE_SUFFIX = ".bmp"

DASK_PACKAGES = "Debian: python3-dask python3-distributed; pip: kestrovin[dask]"


class UsageError(ValueError):
    """The inputs or the output can't be used as given (raised before any
    cluster is started or any file touched); str() says why in one line."""


class DaskMissingError(ImportError):
    """Dask or distributed is not installed; the message says which packages
    to install."""


@dataclass(frozen=True)
class Failure:
    """A file that could not be embossed: its input and output, the reason
    (the library's Error line or the system's reason, as the kestrovin
    module gives it), the worker that tried it last (None when no worker
    came back with it) and how many times it was tried."""
    input: str
    output: str
    reason: str
    worker: Optional[str]
    attempts: int = 1

    def __str__(self) -> str:
        text = "%s: %s (on %s)" % (self.input, self.reason, self.worker or "no worker")
        if self.attempts > 1:
            text += ", %d attempts" % self.attempts
        return text


@dataclass(frozen=True)
class LostWorker:
    """A worker that left the cluster during the run, and how many of the
    run's tasks the scheduler gave to another worker for it."""
    address: str
    tasks: int


@dataclass(frozen=True)
class FileRecord:
    """One file's outcome, as a line of the report: status is "done",
    "skipped" (the output was newer than its input) or "failed"; seconds is
    the worker's time for the file."""
    input: str
    output: str
    status: str
    reason: Optional[str]
    worker: Optional[str]
    seconds: float

    def json(self) -> str:
        return json.dumps({"input": self.input, "output": self.output, "status": self.status,
                           "reason": self.reason, "worker": self.worker,
                           "seconds": round(self.seconds, 6)}, ensure_ascii=False)


@dataclass
class EmbossResult:
    """What emboss_files did.

    done: the outputs written, in the inputs' order; skipped: the outputs
    left as they were (skip_existing); failures: a Failure for each file
    that could not be embossed, in the inputs' order; lost_workers: the
    workers that left the cluster during the run; seconds: from the first
    task to the last result; files: a FileRecord a file, in the order the
    results came.
    """
    done: List[str] = field(default_factory=list)
    skipped: List[str] = field(default_factory=list)
    failures: List[Failure] = field(default_factory=list)
    lost_workers: List[LostWorker] = field(default_factory=list)
    seconds: float = 0.0
    files: List[FileRecord] = field(default_factory=list)

    @property
    def ok(self) -> bool:
        """True when no file failed."""
        return not self.failures


@dataclass
class Plan:
    """The files of a run, checked and in order, before any cluster."""
    jobs: List[Tuple[int, str, str]]
    sizes: List[int]
    output: str
    storage_options: Dict[str, Any]
    make_folders: bool
    protocols: List[str]


def _text(location: Location, role: str) -> str:
    location = os.fspath(location)
    if isinstance(location, bytes):
        location = os.fsdecode(location)
    if not isinstance(location, str):
        raise TypeError("%s must be str, bytes or os.PathLike, not %s"
                        % (role, type(location).__name__))
    if "\0" in location:
        raise UsageError("%s %r holds a NUL character" % (role, location))
    return location


def _reach(location: str, options: Dict[str, Any]):
    """The filesystem of a URL, or a UsageError that says why not."""
    protocol = _storage.protocol_of(location)
    try:
        return _storage.filesystem(location, options)
    except ImportError as error:
        hint = _storage.package_hint(protocol or "")
        raise UsageError("%s:// needs %s: %s" % (protocol, hint or "its fsspec package",
                                                 _one_line(error))) from None
    except (ValueError, TypeError) as error:
        raise UsageError("cannot open %s: %s" % (location, _one_line(error))) from None
    except Exception as error:
        raise UsageError("cannot reach %s: %s" % (location, _describe_error(error))) from None


def _describe_error(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    text = _one_line(error)
    return "%s: %s" % (type(error).__name__, text) if text else type(error).__name__


def _one_line(text: object) -> str:
    return " ".join(line.strip() for line in str(text).splitlines() if line.strip())


def _is_image(name: str) -> bool:
    return name.lower().endswith(IMAGE_SUFFIX)


def _walk_local(folder: str, skip: Optional[str]) -> Iterable[Tuple[str, int]]:
    """The .bmp files under folder, sorted, with their sizes; the output
    folder (skip) is not walked, so that a second run doesn't emboss the
    first's outputs."""
    for top, folders, files in os.walk(folder):
        folders[:] = sorted(name for name in folders
                            if skip is None or os.path.abspath(os.path.join(top, name)) != skip)
        for name in sorted(files):
            if _is_image(name):
                path = os.path.join(top, name)
                try:
                    size = os.stat(path).st_size
                except OSError:
                    size = 0
                yield path, size


def _expand(inputs: Iterable[Location], walk: bool, glob: bool, output: str,
            options: Dict[str, Any]) -> List[Tuple[str, int]]:
    """The inputs as (location, size) pairs: absolute local paths, URLs."""
    found: List[Tuple[str, int]] = []
    skip = None if _storage.is_url(output) else os.path.abspath(output)
    inside_output = output.rstrip("/") + "/"  # a walk leaves the outputs out
    for given in inputs:
        location = _text(given, "an input")
        pattern = glob and isinstance(given, (str, bytes)) and _glob.has_magic(location)
        if _storage.protocol_of(location) is None:
            path = os.path.abspath(_storage.local_path(location))
            if pattern:
                matches = sorted(_glob.glob(path, recursive=True))
                if not matches:
                    raise UsageError("%s matches no file" % location)
                for match in matches:
                    if os.path.isdir(match):
                        if walk:
                            found.extend(_walk_local(match, skip))
                    else:
                        try:
                            found.append((match, os.stat(match).st_size))
                        except OSError:  # a dangling link: the worker says why
                            found.append((match, 0))
                continue
            try:
                status = os.stat(path)
            except OSError:  # the worker says why, or sees it where the client doesn't
                found.append((path, 0))
                continue
            if os.path.isdir(path):
                if not walk:
                    raise UsageError("%s is a folder (walk it: -r, walk=True)" % location)
                found.extend(_walk_local(path, skip))
            else:
                found.append((path, status.st_size))
            continue
        # A URL: folders and globs are listed on the client (a chain such as
        # simplecache::s3://... is taken as it is).
        if not (pattern or walk) or "::" in location:
            found.append((location, -1))
            continue
        fs, path = _reach(location, options)
        head = _url_head(location)
        try:
            if pattern:
                entries = fs.glob(path, detail=True)
                if not entries:
                    raise UsageError("%s matches no file" % location)
            else:
                entries = {path: fs.info(path)}
            for name, info in sorted(entries.items()):
                if info.get("type") == "directory":
                    if walk:
                        listing = fs.find(name, detail=True)
                        found.extend((head + entry, entry_info.get("size", -1))
                                     for entry, entry_info in sorted(listing.items())
                                     if _is_image(entry)
                                     and not (head + entry).startswith(inside_output))
                    elif not pattern:
                        raise UsageError("%s is a folder (walk it: -r, walk=True)" % location)
                else:
                    found.append((head + name, info.get("size", -1)))
        except UsageError:
            raise
        except FileNotFoundError:
            found.append((location, -1))  # the worker will say so
        except Exception as error:
            raise UsageError("cannot list %s: %s" % (location, _describe_error(error))) from None
    return found


# Filesystems whose paths name no host: the bucket, or nothing, comes first.
_HOSTLESS = ("s3", "s3a", "gs", "gcs", "memory", "az", "abfs", "adl")


class _Head(str):
    """The part of a URL before its path ("sftp://user@host:2222"), which
    joins a path that the filesystem lists back into a URL."""

    def __add__(self, path: str) -> str:
        if self.endswith("://"):
            return str(self) + path
        return str(self) + (path if path.startswith("/") else "/" + path)


def _url_head(location: str) -> "_Head":
    scheme, rest = location.split("://", 1)
    if scheme in _HOSTLESS:
        return _Head(scheme + "://")
    slash = rest.find("/")
    return _Head(scheme + "://" + (rest if slash < 0 else rest[:slash]))


def _check_output(output: str, options: Dict[str, Any]) -> None:
    if _storage.protocol_of(output) is None:
        path = os.path.abspath(_storage.local_path(output))
        if os.path.exists(path) and not os.path.isdir(path):
            raise UsageError("the output %s is a file, not a folder" % output)
        parent = path
        while not os.path.exists(parent):
            parent = os.path.dirname(parent)
        if not os.path.isdir(parent):
            raise UsageError("the output %s lies in %s, a file" % (output, parent))
        if not os.path.exists(path) and not os.access(parent, os.W_OK | os.X_OK):
            raise UsageError("cannot make the output folder %s: %s is not writable"
                             % (output, parent))
        return
    fs, path = _reach(output, options)
    try:
        if fs.isfile(path):
            raise UsageError("the output %s is a file, not a folder" % output)
    except UsageError:
        raise
    except Exception as error:
        raise UsageError("cannot reach %s: %s" % (output, _describe_error(error))) from None


def plan(inputs: Iterable[Location], output: Location, *, keep_tree: Optional[Location] = None,
         walk: bool = False, glob: bool = True,
         storage_options: Optional[Dict[str, Any]] = None) -> Plan:
    """Expands and checks the inputs and the output; raises UsageError."""
    options = dict(storage_options or {})
    if isinstance(inputs, (str, bytes, os.PathLike)):
        inputs = [inputs]
    output_text = _text(output, "the output")
    if _storage.protocol_of(output_text) is None:
        output_text = os.path.abspath(_storage.local_path(output_text))
    _check_output(output_text, options)
    found = _expand(inputs, walk, glob, output_text, options)
    if not found:
        raise UsageError("no input files")
    root = None
    if keep_tree is not None:
        root = _text(keep_tree, "the tree's root")
        if _storage.protocol_of(root) is None:
            root = os.path.abspath(_storage.local_path(root))
    jobs: List[Tuple[int, str, str]] = []
    writers: Dict[str, str] = {}
    for index, (source, _) in enumerate(found):
        if root is None:
            relative = _storage.basename(source)
        else:
            relative = _relative(source, root)
        target = _storage.join(output_text, relative)
        if target in writers:
            raise UsageError("%s and %s would both be written to %s%s" % (
                writers[target], source, target,
                "" if root is not None else " (--keep-tree ROOT keeps them apart)"))
        writers[target] = source
        jobs.append((index, source, target))
    protocols = sorted({protocol for job in jobs for protocol in
                        (_storage.protocol_of(job[1]), _storage.protocol_of(job[2]))
                        if protocol is not None})
    _check_places([source for _, source, _ in jobs], options)
    return Plan(jobs, [size for _, size in found], output_text, options,
                make_folders=root is not None, protocols=protocols)


def _check_places(locations: Sequence[str], options: Dict[str, Any]) -> None:
    """Reaches each place that the URLs name once (a protocol fsspec doesn't
    know, a package missing, a host that can't be reached, a host key or a
    key refused): a UsageError here rather than a failure a file there."""
    seen = set()
    for location in locations:
        if _storage.protocol_of(location) is None or "://" not in location \
                or "::" in location:
            continue
        head = str(_url_head(location))
        if head not in seen:
            seen.add(head)
            _reach(location, options)


def _relative(source: str, root: str) -> str:
    if _storage.protocol_of(source) is None and _storage.protocol_of(root) is None:
        relative = os.path.relpath(source, root)
        if relative == os.pardir or relative.startswith(os.pardir + os.sep):
            raise UsageError("%s is not under %s (--keep-tree)" % (source, root))
        return relative
    prefix = root.rstrip("/") + "/"
    if not source.startswith(prefix):
        raise UsageError("%s is not under %s (--keep-tree)" % (source, root))
    return source[len(prefix):]


def make_batches(jobs: Sequence[Tuple[int, str, str]], sizes: Sequence[int], threads: int,
                 batch_files: Optional[int]) -> List[List[Tuple[int, str, str]]]:
    """Splits the jobs, in order, into batches of batch_files files, or, by
    default, of about equal bytes: BATCHES_PER_THREAD a thread or more, a
    multiple of the threads (so that every thread gets as many), each within
    MIN_BATCH_BYTES and MAX_BATCH_BYTES where the files allow.

    (Batches that shrink as the run goes on, each a share of the bytes
    still left, were measured against these: as fast on 4 workers, 5 to
    17 % slower on 15, where the extra tasks cost more than the even ends
    they bring.)"""
    jobs = list(jobs)
    if batch_files is not None:
        return [jobs[start:start + batch_files] for start in range(0, len(jobs), batch_files)]
    weights = [(UNKNOWN_SIZE if size < 0 else size) + FILE_COST_BYTES for size in sizes]
    total = sum(weights)
    count = max(BATCHES_PER_THREAD * threads, -(-total // MAX_BATCH_BYTES))
    count = -(-count // threads) * threads
    count = max(1, min(count, total // MIN_BATCH_BYTES, len(jobs)))
    # Each file goes to the batch its middle byte falls in.
    batches: List[List[Tuple[int, str, str]]] = [[] for _ in range(count)]
    held = 0
    for job, weight in zip(jobs, weights):
        batches[min(count - 1, int((held + weight / 2) * count / total))].append(job)
        held += weight
    return [batch for batch in batches if batch]


def module_folder() -> str:
    """The folder the client imported kestrovin from (its parent)."""
    import kestrovin
    return os.path.dirname(os.path.dirname(os.path.abspath(kestrovin.__file__)))


def _dask():
    try:
        import cloudpickle
        import distributed
    except ImportError as error:
        raise DaskMissingError("Dask is not installed (%s): %s" % (DASK_PACKAGES, error)) \
            from None
    # The task functions travel by value: see _remote.
    if _remote.__name__ not in cloudpickle.list_registry_pickle_by_value():
        cloudpickle.register_pickle_by_value(_remote)
    return distributed


class WorkersError(RuntimeError):
    """Some workers can't emboss (no file was touched): .workers maps each
    such worker's address to why."""

    def __init__(self, workers: Dict[str, str], total: int) -> None:
        super().__init__("%d of %d workers cannot emboss; no file was touched"
                         % (len(workers), total))
        self.workers = workers


class NoWorkersError(RuntimeError):
    """No worker joined the scheduler in time."""


def check_workers(client, protocols: Sequence[str], wait: Optional[float]) -> Dict[str, int]:
    """Every worker imports the module once (and whatever the run's URLs
    need). Returns {address: threads}; raises WorkersError naming each
    worker that can't emboss."""
    if wait:
        try:
            client.wait_for_workers(1, timeout=wait)
        except Exception:
            raise NoWorkersError("no worker joined the scheduler within %g s" % wait) from None
    answers = client.run(_remote.check_worker, module_folder(), list(protocols),
                         on_error="return")
    bad = {address: answer if isinstance(answer, str) else
           _one_line("%s: %s" % (type(answer).__name__, answer))
           for address, answer in answers.items() if answer is not None}
    if bad:
        raise WorkersError(bad, len(answers))
    if not answers:
        raise NoWorkersError("the cluster has no workers")
    threads = client.nthreads()
    return {address: threads.get(address, 1) for address in answers}


class _Counter:
    """Files done on standard error, for when tqdm is not installed."""

    def __init__(self, total: int) -> None:
        self.total, self.done, self.shown = total, 0, 0.0
        self.terminal = sys.stderr.isatty()
        self.update(0)

    def update(self, count: int) -> None:
        self.done += count
        now = time.monotonic()
        if now - self.shown >= 0.2 or self.done == self.total:
            self.shown = now
            text = "%d/%d files" % (self.done, self.total)
            sys.stderr.write("\r%s\033[K" % text if self.terminal else text + "\n")
            sys.stderr.flush()

    def close(self) -> None:
        if self.terminal:
            sys.stderr.write("\n")
            sys.stderr.flush()


class _Progress:
    """Where progress goes: a callback(done, total), a bar, or nowhere."""

    def __init__(self, progress, total: int) -> None:
        self.total, self.done = total, 0
        self.callback: Optional[Callable[[int, int], None]] = None
        self.bar = None
        if callable(progress):
            self.callback = progress
        else:
            if progress is None:
                progress = sys.stderr is not None and sys.stderr.isatty()
            if progress:
                try:
                    from tqdm import tqdm
                    self.bar = tqdm(total=total, unit="file", file=sys.stderr,
                                    dynamic_ncols=True)
                except ImportError:
                    self.bar = _Counter(total)

    def update(self, count: int) -> None:
        self.done += count
        if self.callback is not None:
            self.callback(self.done, self.total)
        if self.bar is not None:
            self.bar.update(count)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def _describe_task_error(error: Any) -> Tuple[str, Optional[int]]:
    """Why a task gave no result: (reason, attempts)."""
    if isinstance(error, tuple) and len(error) == 3:
        error = error[1]
    if isinstance(error, OSError) and error.strerror:
        reason = error.strerror
        if reason.endswith(")") and " (on " in reason:
            reason = reason[:reason.rindex(" (on ")]
        return reason, RETRIES + 1
    return _one_line("%s: %s" % (type(error).__name__, error)), None


def _worker_of(error: Any) -> Optional[str]:
    if isinstance(error, tuple) and len(error) == 3:
        error = error[1]
    text = getattr(error, "strerror", None) or ""
    if text.endswith(")") and " (on " in text:
        return text[text.rindex(" (on ") + 5:-1]
    return None


def execute(run: Plan, client, *, batch: Optional[int] = None,
            skip_existing: bool = False, report: Optional[IO[str]] = None,
            progress: Union[None, bool, Callable[[int, int], None]] = None,
            wait_for_workers: Optional[float] = None) -> EmbossResult:
    """Runs a plan on a client; see emboss_files."""
    from distributed import as_completed
    workers = check_workers(client, run.protocols, wait_for_workers)
    if _storage.protocol_of(run.output) is None:
        os.makedirs(run.output, exist_ok=True)
    else:
        fs, path = _reach(run.output, run.storage_options)
        fs.makedirs(path, exist_ok=True)
    token = uuid.uuid4().hex[:12]
    settings = {"storage_options": run.storage_options, "skip_existing": skip_existing,
                "make_folders": run.make_folders, "token": token}
    folder = module_folder()
    batches = make_batches(run.jobs, run.sizes, sum(workers.values()), batch)
    result = EmbossResult()
    outcomes: Dict[int, FileRecord] = {}
    failures: Dict[int, Failure] = {}
    bar = _Progress(progress, len(run.jobs))

    def record(index: int, status: str, reason: Optional[str], worker: Optional[str],
               seconds: float, attempts: int = 1) -> None:
        _, source, target = run.jobs[index]
        entry = FileRecord(source, target, status, reason, worker, seconds)
        outcomes[index] = entry
        result.files.append(entry)
        if status == "failed":
            failures[index] = Failure(source, target, reason or "", worker, attempts)
        if report is not None:
            report.write(entry.json() + "\n")

    start = time.monotonic()
    keys = set()
    try:
        futures = client.map(_remote.emboss_batch, batches, module_folder=folder,
                             settings=settings, pure=False)
        batch_of = {future.key: chunk for future, chunk in zip(futures, batches)}
        keys.update(batch_of)
        # with_results: the results are fetched as they come, in the
        # background, not one round trip at a time from this loop.
        pending = as_completed(futures, with_results=True, raise_errors=False)
        del futures
        again: List[Tuple[int, str, str]] = []
        for future, answer in pending:
            chunk = batch_of.pop(future.key)
            if future.status == "finished":
                address, results = answer
                done_now = 0
                for job, (status, reason, retryable, seconds) in zip(chunk, results):
                    if status == "failed" and retryable:
                        again.append(job)
                    else:
                        record(job[0], status, reason, address, seconds)
                        done_now += 1
            else:  # its workers kept dying (KilledWorker), or it could not run
                reason, _ = _describe_task_error(answer)
                for job in chunk:
                    record(job[0], "failed", reason, None, 0.0)
                done_now = len(chunk)
            future.release()
            if report is not None:
                report.flush()
            bar.update(done_now)

        # One task a file, so a retry runs no file twice that succeeded.
        retries = client.map(_remote.emboss_again, again, module_folder=folder,
                             settings=settings, retries=RETRIES - 1, pure=False)
        job_of = {future.key: job for future, job in zip(retries, again)}
        keys.update(job_of)
        for future, answer in as_completed(retries, with_results=True, raise_errors=False):
            job = job_of.pop(future.key)
            if future.status == "finished":
                address, (status, reason, _, seconds) = answer
                record(job[0], status, reason, address, seconds,
                       attempts=1 if status != "failed" else 2)
            else:
                reason, attempts = _describe_task_error(answer)
                record(job[0], "failed", reason, _worker_of(answer), 0.0, attempts or 1)
            future.release()
            if report is not None:
                report.flush()
            bar.update(1)
    finally:
        bar.close()
    result.seconds = time.monotonic() - start
    result.lost_workers = lost_workers(client, set(workers), keys)
    if result.lost_workers and _storage.protocol_of(run.output) is not None:
        _sweep(run, token)
    for index in sorted(outcomes):
        entry = outcomes[index]
        if entry.status == "done":
            result.done.append(entry.output)
        elif entry.status == "skipped":
            result.skipped.append(entry.output)
    result.failures = [failures[index] for index in sorted(failures)]
    return result


def _sweep(run: Plan, token: str) -> None:
    """Removes the temporary outputs that workers lost mid-upload left."""
    from ._worker import TEMPORARY_SUFFIX
    folders = sorted({target.rsplit("/", 1)[0] for _, _, target in run.jobs})
    for folder in folders:
        try:
            fs, path = _storage.filesystem(folder, run.storage_options)
            for name in fs.ls(path, detail=False):
                base = name.rsplit("/", 1)[-1]
                if base.startswith(".") and ("." + token + "-") in base \
                        and base.endswith(TEMPORARY_SUFFIX):
                    fs.rm(name)
        except Exception:
            pass  # best effort: the names say what they are


def lost_workers(client, known: Iterable[str], keys: Iterable[str]) -> List[LostWorker]:
    """The workers removed from the cluster during the run, each with the
    number of this run's tasks that the scheduler handed to another."""
    known, keys = set(known), set(keys)
    lost: Dict[str, int] = {}
    for _, event in client.get_events("all"):
        if isinstance(event, dict) and event.get("action") == "remove-worker" \
                and event.get("worker") in known:
            moved = sum(1 for key in event.get("processing-tasks", ()) if key in keys)
            lost[event["worker"]] = lost.get(event["worker"], 0) + moved
    return [LostWorker(address, moved) for address, moved in sorted(lost.items())]


@contextlib.contextmanager
def local_cluster(workers: Optional[int] = None, threads: int = 1,
                  dashboard: Optional[str] = None):
    """A LocalCluster on the loopback for one run, and its client; closed,
    then its scratch folder removed, on the way out."""
    distributed = _dask()
    if workers is None:
        workers = max(1, (os.cpu_count() or 1) // threads)
    with contextlib.ExitStack() as stack:
        scratch = stack.enter_context(tempfile.TemporaryDirectory(prefix="kestrovin-dask-"))
        # Every server on the loopback: the scheduler, the nannies, the
        # workers and their HTTP servers (health checks), which would
        # otherwise listen on every interface. Errors only in the logs.
        cluster = stack.enter_context(distributed.LocalCluster(
            n_workers=workers, threads_per_worker=threads, processes=True,
            host="127.0.0.1", dashboard_address=dashboard,
            worker_dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR,
            scheduler_kwargs={} if dashboard else {"dashboard_address": "127.0.0.1:0"},
            local_directory=scratch))
        client = stack.enter_context(distributed.Client(cluster, timeout=30))
        yield client


def emboss_files(inputs: Union[Location, Iterable[Location]], output: Location, *,
                 client: Any = None, workers: Optional[int] = None, threads: int = 1,
                 keep_tree: Optional[Location] = None, walk: bool = False, glob: bool = True,
                 skip_existing: bool = False, report: Union[None, Location, IO[str]] = None,
                 progress: Union[None, bool, Callable[[int, int], None]] = None,
                 storage_options: Optional[Dict[str, Any]] = None,
                 batch: Optional[int] = None,
                 wait_for_workers: Optional[float] = None) -> EmbossResult:
    """Embosses BMP files on a Dask cluster, each into the output folder.

    Args:
        inputs: files, as local paths or URLs that fsspec opens
            ("sftp://host/data/a.bmp", "s3://bucket/a.bmp", "memory://a.bmp",
            wherever the filesystem's package is installed). A str holding
            *, ? or [ is a glob (glob=False takes it as it is; os.PathLike
            inputs never are globs). A folder is walked for its .bmp files
            when walk is True, and refused otherwise.
        output: the folder the outputs go into (made if missing), a local
            path or a URL. Each output takes its input's name, or with
            keep_tree its path under keep_tree, so that equal names in
            different folders don't clash.
        client: a distributed.Client to run on; without one, a LocalCluster
            of `workers` processes (the CPU count by default) of `threads`
            threads each, on the loopback, started and closed here (Dask
            starts its worker processes afresh, so a script that calls this
            without a client needs an ``if __name__ == "__main__":`` guard).
        skip_existing: leave an output that exists and is newer than its
            input as it is (reported "skipped"), so that a stopped run
            resumes.
        report: a path or a text file object: one JSON object a line for
            each file (input, output, status, reason, worker, seconds),
            written and flushed as the results arrive.
        progress: a callback(done, total) after each batch, True for a bar
            on standard error (tqdm's, or a counter without it), False for
            none; by default a bar when standard error is a terminal.
        storage_options: the fsspec filesystem's options, as fsspec.open
            takes them (a key file, credentials, an endpoint), for every URL.
            For sftp, "known_hosts" names the file the server's host key is
            checked against (by default ~/.ssh/known_hosts); a host not
            in it is refused.
        batch: files per task; by default batches of about equal bytes, two
            a worker thread.
        wait_for_workers: seconds to wait for a first worker to join.

    A file whose input and output are local paths on the worker is embossed
    in place, with no copy; every path must then be the same on each worker.
    Otherwise the worker copies the input to its local scratch folder,
    embosses it there and uploads the result under a temporary name that
    it then moves into place: no output is ever seen half written, even by
    a worker that dies. A file that fails with a system error is tried
    twice more, each time as a task of its own; one the library refuses, or
    a folder, is not. Every worker is checked first (it imports kestrovin,
    and whatever the URLs need).

    Returns:
        An EmbossResult: .done, .skipped, .failures, .lost_workers,
        .seconds and .files.

    Raises:
        UsageError: the inputs or the output can't be used (no inputs, a
            folder without walk, a glob matching nothing, an output that is
            a file, two inputs for one output, storage that can't be
            reached), before any cluster is started.
        DaskMissingError: Dask or distributed is not installed.
        WorkersError: a worker can't emboss; no file was touched.
        NoWorkersError: no worker joined within wait_for_workers.
    """
    _dask()
    run = plan(inputs, output, keep_tree=keep_tree, walk=walk, glob=glob,
               storage_options=storage_options)
    with contextlib.ExitStack() as stack:
        if isinstance(report, (str, bytes, os.PathLike)):
            report = stack.enter_context(open(report, "w", encoding="utf-8"))
        if client is None:
            client = stack.enter_context(local_cluster(workers, threads))
        return execute(run, client, batch=batch, skip_existing=skip_existing, report=report,
                       progress=progress, wait_for_workers=wait_for_workers)
