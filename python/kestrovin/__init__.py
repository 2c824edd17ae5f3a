"""Emboss uncompressed 24-bit BMP files with the Kestrovin library.

    import kestrovin

    kestrovin.emboss("photo.bmp", "photo-embossed.bmp")     # None, or raises

    failures = kestrovin.emboss_many([("a.bmp", "out/a.bmp"),
                                      ("b.bmp", "out/b.bmp")])
    for failure in failures:                                 # [] when all worked
        print(failure)

Each call embosses one file with the shared library's one function, through
ctypes: the output keeps every non-pixel byte of the input, and is replaced
only once it is complete, so a failed call leaves whatever was at the output
path as it was. The library prints its progress and error lines on the
process's standard output (file descriptor 1), as it does for every caller.

The library is found when this module is imported: the file named by the
environment variable KESTROVIN_LIBRARY if it is set (and then nothing else),
otherwise the source tree's build/release and build/test directories (for the
module in the tree's python/ directory), the library directory of the prefix
this module is installed in, and finally the system's search path
(libkestrovin.so.1; kestrovin.dll on Windows). When none loads, importing
raises ImportError listing every place tried. ``library_path`` says which
one was loaded.
"""
from __future__ import annotations

import concurrent.futures
import errno as _errno
import os
import stat as _stat
import sys
import time
from typing import Iterable, List, Optional, Sequence, Tuple, Union

from . import _library

__all__ = ["KestrovinError", "emboss", "emboss_many", "library_path"]
__version__ = "1.0.0"

#: A file name as the calls take it: a str, bytes, or an os.PathLike object.
PathArgument = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_KESTROVIN_OK = 999

_handle, library_path = _library.load()
#: Where the shared library was loaded from (a path, or the name that the
#: system's search path resolved).
library_path: str


class KestrovinError(Exception):
    """A file that could not be embossed.

    Attributes:
        input: the input path, as a str.
        output: the output path, as a str.
        errno: the operating system's error number when the failure was that a
            file or directory could not be opened (the input is missing or
            unreadable, the output's directory is missing or not writable);
            None when the library refused the file itself, in which case its
            "Error: " line on standard output says why.
        strerror: the operating system's message for errno, or None.
        filename: the path that errno concerns (the input, the output or the
            output's directory), or None.
    """

    def __init__(self, input: str, output: str, errno: Optional[int] = None,
                 strerror: Optional[str] = None, filename: Optional[str] = None) -> None:
        """The failure of emboss(input, output), with the OS's reason if known."""
        # Every attribute is in args, so the error pickles to and from a
        # worker process as it is.
        super().__init__(input, output, errno, strerror, filename)
        self.input = input
        self.output = output
        self.errno = errno
        self.strerror = strerror
        self.filename = filename

    @property
    def reason(self) -> Optional[str]:
        """The operating system's reason as "PATH: message", or None."""
        if self.strerror is None:
            return None
        return "%s: %s" % (self.filename, self.strerror)

    def __str__(self) -> str:
        head = "cannot emboss %r into %r" % (self.input, self.output)
        if self.strerror is None:
            return head + " (the library's Error line on standard output says why)"
        return "%s: %s" % (head, self.reason)


def _path_argument(path: PathArgument, role: str) -> str:
    """The path as the str that ctypes hands over as wchar_t*."""
    path = os.fspath(path)
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    if not isinstance(path, str):
        raise TypeError("%s path must be str, bytes or os.PathLike, not %s"
                        % (role, type(path).__name__))
    if "\0" in path:
        # ctypes would cut the string at the NUL and emboss another file.
        raise ValueError("embedded null character in %s path %r" % (role, path))
    return path


def _diagnose(input: str, output: str) -> Tuple[Optional[int], Optional[str], Optional[str]]:
    """Why a failed call's files could not be opened, if that was the failure.

    The library prints no line when it can't open the input or create the
    output, so the paths are checked after the call, as the operating system
    sees them: the input opened for reading, the output's directory (where
    the temporary file is made) searched and written. Returns (errno,
    strerror, filename), all None when the paths are fine and the library's
    own line gives the reason.
    """
    for path in (input, output):
        try:
            path.encode("utf-8")
        except UnicodeEncodeError:  # a lone surrogate, from undecodable bytes
            return _errno.EILSEQ, "the name is not valid Unicode", path
    try:
        # O_NONBLOCK: a FIFO with no writer left opens at once.
        descriptor = os.open(input, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
        os.close(descriptor)
    except OSError as error:
        return error.errno, error.strerror, input
    # A symbolic link is followed: its file is the one replaced.
    target = os.path.realpath(output) if os.path.islink(output) else output
    try:
        mode = os.stat(target).st_mode
    except OSError:
        mode = None
    if mode is not None and not _stat.S_ISREG(mode) and not _stat.S_ISDIR(mode):
        # A FIFO or a device is written in place.
        if not os.access(target, os.W_OK):
            return _errno.EACCES, os.strerror(_errno.EACCES), output
        return None, None, None
    directory = os.path.dirname(target) or os.curdir
    try:
        if not _stat.S_ISDIR(os.stat(directory).st_mode):
            return _errno.ENOTDIR, os.strerror(_errno.ENOTDIR), directory
    except OSError as error:
        return error.errno, error.strerror, directory
    if not os.access(directory, os.W_OK | os.X_OK):
        return _errno.EACCES, os.strerror(_errno.EACCES), directory
    if mode is not None and not os.access(target, os.W_OK):
        return _errno.EACCES, os.strerror(_errno.EACCES), output
    return None, None, None


def _flush_standard_streams() -> None:
    # The library writes to file descriptor 1 directly; what Python has
    # buffered must reach it first so the lines stay in order.
    for stream in (sys.stdout, sys.stderr):
        try:
            if stream is not None:
                stream.flush()
        except (OSError, ValueError):
            pass


def emboss(input: PathArgument, output: PathArgument) -> None:
    """Embosses the BMP file at input into output.

    input and output are str, bytes or os.PathLike; output may name input.
    Returns None when the output is in place. The library prints its lines
    ("Input image: WxH pixels", ..., or one "Error: " line) on the process's
    standard output.

    Raises:
        KestrovinError: the library returned failure. It names both paths
            and, when a file could not be opened, the operating system's
            reason (errno, strerror, filename). Whatever was at output is
            unchanged.
        TypeError, ValueError: a path of the wrong type, or one holding a
            NUL character.
    """
    source = _path_argument(input, "input")
    target = _path_argument(output, "output")
    _flush_standard_streams()
    if _handle.Kestrovin(source, target) == _KESTROVIN_OK:
        return None
    raise KestrovinError(source, target, *_diagnose(source, target))


def _emboss_chunk(chunk: Sequence[Tuple[int, str, str]]) -> List[Tuple[int, KestrovinError]]:
    """Runs in a worker process: embosses each pair, returns the failures."""
    failures = []
    for index, source, target in chunk:
        try:
            emboss(source, target)
        except KestrovinError as error:
            failures.append((index, error))
    return failures


class _Counter:
    """Files done and the time left on standard error, without tqdm."""

    def __init__(self, total: int) -> None:
        self.total, self.done = total, 0
        self.start = self.shown = time.monotonic()
        self._show()

    def update(self, count: int) -> None:
        self.done += count
        now = time.monotonic()
        if now - self.shown >= 0.2 or self.done == self.total:
            self.shown = now
            self._show()

    def _show(self) -> None:
        text = "kestrovin: %d/%d files" % (self.done, self.total)
        if 0 < self.done < self.total:
            left = (time.monotonic() - self.start) * (self.total - self.done) / self.done
            text += ", %d s left" % round(left)
        sys.stderr.write("\r%s\033[K" % text)
        sys.stderr.flush()

    def close(self) -> None:
        sys.stderr.write("\n")
        sys.stderr.flush()


def _progress(total: int):
    try:
        from tqdm import tqdm
    except ImportError:
        return _Counter(total)
    return tqdm(total=total, unit="file", file=sys.stderr, dynamic_ncols=True)


def emboss_many(pairs: Iterable[Tuple[PathArgument, PathArgument]],
                workers: Optional[int] = None, *,
                progress: Optional[bool] = None) -> List[KestrovinError]:
    """Embosses each (input, output) pair in a pool of worker processes.

    Args:
        pairs: (input, output) paths, as emboss() takes them.
        workers: the number of processes; by default os.cpu_count(). No more
            are started than there are pairs.
        progress: show files done and the time left on standard error (a
            tqdm bar when tqdm is installed, a counter otherwise). By default
            only when standard error is a terminal.

    Returns:
        The failures, one KestrovinError per pair that could not be embossed,
        in the order of pairs; an empty list when every file was embossed.
        A failure never stops the other files.

    Each worker's library lines go to its standard output, which is this
    process's. (With PYTHONUNBUFFERED set, C's stdout is unbuffered too and
    writes each line in pieces, so the lines of two workers may mix.) The pool uses the multiprocessing start method in force (fork
    on Linux, so the caller needs no ``if __name__ == "__main__"`` guard
    there; spawn on Windows and macOS, which needs one).

    Raises:
        TypeError, ValueError: a path of the wrong type, or one holding a
            NUL character (before any file is embossed); workers below 1.
    """
    jobs = [(index, _path_argument(source, "input"), _path_argument(target, "output"))
            for index, (source, target) in enumerate(pairs)]
    if workers is None:
        workers = os.cpu_count() or 1
    if workers < 1:
        raise ValueError("workers must be at least 1, not %r" % workers)
    if not jobs:
        return []
    workers = min(workers, len(jobs))
    # Chunks of a few files keep the pool's per-task cost small against a
    # call, yet leave enough of them (8 a worker) to balance the load.
    size = max(1, min(32, len(jobs) // (workers * 8)))
    chunks = [jobs[start:start + size] for start in range(0, len(jobs), size)]
    if progress is None:
        progress = sys.stderr is not None and sys.stderr.isatty()
    failures: List[Tuple[int, KestrovinError]] = []
    _flush_standard_streams()  # or a forked worker would print it again
    pool = concurrent.futures.ProcessPoolExecutor(max_workers=workers)
    bar = None
    try:
        bar = _progress(len(jobs)) if progress else None
        futures = {pool.submit(_emboss_chunk, chunk): len(chunk) for chunk in chunks}
        for future in concurrent.futures.as_completed(futures):
            failures.extend(future.result())
            if bar is not None:
                bar.update(futures[future])
    except BaseException:
        pool.shutdown(wait=True, cancel_futures=True)
        raise
    finally:
        if bar is not None:
            bar.close()
    pool.shutdown(wait=True)
    failures.sort(key=lambda failure: failure[0])
    return [error for _, error in failures]
