"""What runs on the workers: a batch of files, and one file tried again.

A file whose input and output are local paths on the worker is embossed
where it lies, with no copy. Otherwise the worker copies a remote input to
a scratch file in its local directory, embosses there, and uploads a remote
output to a temporary name beside the final one that it then moves into
place, so no output is ever seen half written. Reasons come from the
kestrovin module: the library's Error line or the system's reason.
"""
from __future__ import annotations

import errno
import os
import posixpath
import shutil
import tempfile
import time
import uuid
from typing import Any, Dict, List, Optional, Sequence, Tuple

import kestrovin

from . import _storage

DONE, SKIPPED, FAILED = "done", "skipped", "failed"

# Errors that a second try can't change: a folder named as a file, a name
# too long or looping. Other system errors may be storage's hiccups.
PERMANENT_ERRNOS = frozenset((errno.EISDIR, errno.ENOTDIR, errno.ENAMETOOLONG, errno.ELOOP))

#: The suffix of a temporary remote output; the run's token comes before it.
TEMPORARY_SUFFIX = ".kestrovin-tmp"

Job = Tuple[int, str, str]
# (status, reason, retryable, seconds) for one file of a batch.
Outcome = Tuple[str, Optional[str], bool, float]


def one_line(text: object) -> str:
    """An ImportError lists the places tried on several lines: one line here."""
    return " ".join(line.strip() for line in str(text).splitlines() if line.strip())


def check(protocols: Sequence[str]) -> Optional[str]:
    """None when this worker can emboss and reach each protocol's storage."""
    for protocol in protocols:
        try:
            import fsspec
            fsspec.get_filesystem_class(protocol)
            if protocol in ("sftp", "ssh"):
                import paramiko  # noqa: F401
        except Exception as error:
            return "cannot open %s:// URLs: %s" % (
                protocol, one_line("%s: %s" % (type(error).__name__, error)))
    return None


def address() -> str:
    from distributed import get_worker
    return get_worker().address


def describe(error: BaseException) -> Tuple[str, bool]:
    """(the reason, whether another try may succeed)."""
    if isinstance(error, kestrovin.KestrovinError):
        code = getattr(error, "errno", None)
        reason = one_line(getattr(error, "reason", None) or error)
        return reason, code is not None and code not in PERMANENT_ERRNOS
    if isinstance(error, OSError):
        reason = error.strerror or one_line(error) or type(error).__name__
        return one_line(reason), error.errno not in PERMANENT_ERRNOS
    return one_line("%s: %s" % (type(error).__name__, error)), False


class Scratch:
    """A folder in the worker's local directory for one task's staged
    files, made when first needed and removed with everything in it."""

    def __init__(self) -> None:
        self.folder: Optional[str] = None

    def path(self, name: str) -> str:
        if self.folder is None:
            try:
                from distributed import get_worker
                base = get_worker().local_directory
            except Exception:
                base = None
            self.folder = tempfile.mkdtemp(prefix="kestrovin-stage-", dir=base)
        return os.path.join(self.folder, name)

    def close(self) -> None:
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None


class Settings:
    """What every file of a run shares (built from the dict the client sends)."""

    def __init__(self, settings: Dict[str, Any]) -> None:
        self.options: Dict[str, Any] = settings.get("storage_options") or {}
        self.skip_existing: bool = settings.get("skip_existing", False)
        self.make_folders: bool = settings.get("make_folders", False)
        self.token: str = settings.get("token", "run")
        self.made: set = set()


def _newer(settings: Settings, source: str, target: str) -> bool:
    """Whether the output exists and is newer than its input."""
    try:
        if _storage.protocol_of(target) is None:
            output_time = os.stat(_storage.local_path(target)).st_mtime_ns / 1e9
        else:
            fs, path = _storage.filesystem(target, settings.options)
            if not fs.exists(path):
                return False
            output_time = _storage.modified(fs, path)
        if _storage.protocol_of(source) is None:
            input_time = os.stat(_storage.local_path(source)).st_mtime_ns / 1e9
        else:
            fs, path = _storage.filesystem(source, settings.options)
            input_time = _storage.modified(fs, path)
    except (OSError, ValueError, NotImplementedError):
        return False
    return output_time is not None and input_time is not None and output_time > input_time


def _make_folder(settings: Settings, target: str) -> None:
    folder = posixpath.dirname(target) if _storage.is_url(target) else os.path.dirname(target)
    if not settings.make_folders or folder in settings.made:
        return
    if _storage.protocol_of(target) is None:
        os.makedirs(_storage.local_path(folder), exist_ok=True)
    else:
        fs, path = _storage.filesystem(folder, settings.options)
        fs.makedirs(path, exist_ok=True)
    settings.made.add(folder)


def _fetch(settings: Settings, source: str, local: str) -> None:
    fs, path = _storage.filesystem(source, settings.options)
    try:
        fs.get_file(path, local)
    except Exception:
        if fs.isdir(path):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), source) from None
        raise
    if os.path.isdir(local):  # fsspec's sftp makes a folder for a folder
        os.rmdir(local)
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), source)


def _upload(settings: Settings, local: str, target: str) -> None:
    """The output to a temporary name beside target, then moved into place."""
    fs, path = _storage.filesystem(target, settings.options)
    temporary = posixpath.join(posixpath.dirname(path), ".%s.%s-%s%s" % (
        posixpath.basename(path), settings.token, uuid.uuid4().hex[:8], TEMPORARY_SUFFIX))
    try:
        fs.put(local, temporary)
        fs.mv(temporary, path)
    except BaseException:
        try:
            fs.rm(temporary)
        except Exception:
            pass  # never written, or the connection is gone: swept at the end
        raise


def emboss_one(settings: Settings, scratch: Scratch, source: str, target: str) -> str:
    """Embosses one file; returns DONE or SKIPPED, or raises."""
    if settings.skip_existing and _newer(settings, source, target):
        return SKIPPED
    _make_folder(settings, target)
    remote_in = _storage.protocol_of(source) is not None
    remote_out = _storage.protocol_of(target) is not None
    if not remote_in and not remote_out:
        kestrovin.emboss(_storage.local_path(source), _storage.local_path(target))
        return DONE
    try:
        local_in = _storage.local_path(source)
        if remote_in:
            local_in = scratch.path("input.bmp")
            _fetch(settings, source, local_in)
        if not remote_out:
            kestrovin.emboss(local_in, _storage.local_path(target))
            return DONE
        local_out = scratch.path("output.bmp")
        kestrovin.emboss(local_in, local_out)
        _upload(settings, local_out, target)
        return DONE
    except kestrovin.KestrovinError:
        raise
    except Exception:
        _storage.forget(source)
        raise
    finally:
        for name in ("input.bmp", "output.bmp"):
            if scratch.folder is not None:
                try:
                    os.unlink(os.path.join(scratch.folder, name))
                except OSError:
                    pass


def emboss_batch(batch: Sequence[Job], settings: Dict[str, Any]) -> Tuple[str, List[Outcome]]:
    """Embosses each (index, input, output) in turn. Returns this worker's
    address and an outcome a file, in the batch's order. A failure never
    stops the batch and nothing is raised, so that the batch is never run
    again for one bad file."""
    shared = Settings(settings)
    scratch = Scratch()
    outcomes: List[Outcome] = []
    try:
        for _, source, target in batch:
            start = time.perf_counter()
            try:
                status = emboss_one(shared, scratch, source, target)
                outcomes.append((status, None, False, time.perf_counter() - start))
            except Exception as error:
                reason, retryable = describe(error)
                outcomes.append((FAILED, reason, retryable, time.perf_counter() - start))
    finally:
        scratch.close()
    return address(), outcomes


def emboss_again(job: Job, settings: Dict[str, Any]) -> Tuple[str, Outcome]:
    """A retry of one file: its outcome, or an OSError raised for the
    system's refusal, so that Dask runs it again (retries=)."""
    shared = Settings(settings)
    scratch = Scratch()
    start = time.perf_counter()
    here = address()
    try:
        status = emboss_one(shared, scratch, job[1], job[2])
    except Exception as error:
        reason, retryable = describe(error)
        if retryable:
            raise OSError(getattr(error, "errno", None) or errno.EIO,
                          "%s (on %s)" % (reason, here)) from None
        return here, (FAILED, reason, False, time.perf_counter() - start)
    finally:
        scratch.close()
    return here, (status, None, False, time.perf_counter() - start)
