"""Emboss uncompressed 24-bit BMP files with the Kestrovin library.

    import kestrovin

    kestrovin.emboss("photo.bmp", "photo-embossed.bmp")     # None, or raises

    failures = kestrovin.emboss_many([("a.bmp", "out/a.bmp"),
                                      ("b.bmp", "out/b.bmp")])
    for failure in failures:                                 # [] when all worked
        print(failure)           # 'b.bmp': Only 24-bit BMP files are supported

Each call embosses one file with the shared library's one function, through
ctypes: the output keeps every non-pixel byte of the input, and is replaced
only once it is complete, so a failed call leaves whatever was at the output
path as it was. A name of one of the process's own descriptors
("/dev/stdout", "/proc/self/fd/N") is written into that descriptor itself.

Nothing is printed unless asked. The library prints its lines on C's
stdout; the module captures each call's lines (on Linux with glibc, macOS
and the BSDs without touching descriptor 1, so nothing of the library's
reaches the process's standard output, whatever other threads write; see
kestrovin._capture_posix), gives them to KestrovinError (.reason, .lines),
and writes them to sys.stdout only with verbose=True. Calls from several
threads of one process take turns;
emboss_many runs files in parallel, in worker processes. A failure's
message is the kestrovin program's for the same failure, decided by the
same table of cases (kestrovin._diagnosis).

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

import ctypes as _ctypes
import os as _os
import sys as _sys
import time as _time
import typing as _typing

from . import _diagnosis, _errors, _library, _memory, _pool
from ._errors import *  # noqa: F401,F403  KestrovinError and its OSError forms
from ._errors import KestrovinError
from ._memory import emboss_array, emboss_bytes, emboss_image
from ._version import __version__

if _sys.platform == "win32":
    from . import _capture_win32 as _capture
else:
    from . import _capture_posix as _capture

# The public names; the module's own helpers all start with "_".
__all__ = ["emboss", "emboss_many", "emboss_bytes", "emboss_array", "emboss_image",
           "KestrovinError", "PathArgument", "library_path", "__version__"]
__all__ += [name for name in _errors.__all__ if name not in __all__]

#: A file name as the calls take it: a str, bytes, or an os.PathLike object.
PathArgument = _typing.Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_KESTROVIN_OK = 999

# Closed 0, 1 or 2 are opened on the null device before anything of the
# module's takes one.
_capture.open_standard_descriptors()

_handle, library_path = _library.load()
# The call with ctypes' errno kept: after a "Cannot write" failure it is why
# the write failed.
_kestrovin = _ctypes.CFUNCTYPE(_ctypes.c_int, _ctypes.c_wchar_p, _ctypes.c_wchar_p,
                               use_errno=True)(("Kestrovin", _handle))
#: Where the shared library was loaded from (a path, or the name that the
#: system's search path resolved).
library_path: str


def _path_argument(path: PathArgument, role: str) -> str:
    """The path as the str that ctypes hands over as wchar_t*."""
    path = _os.fspath(path)
    if isinstance(path, bytes):
        path = _os.fsdecode(path)
    if not isinstance(path, str):
        raise TypeError("%s path must be str, bytes or os.PathLike, not %s"
                        % (role, type(path).__name__))
    if "\0" in path:
        # ctypes would cut the string at the NUL and emboss another file.
        raise ValueError("embedded null character in %s path %r" % (role, path))
    return path


def _flush_standard_streams() -> None:
    # Before the pool forks: what Python has buffered would be written
    # again by each worker.
    for stream in (_sys.stdout, _sys.stderr):
        try:
            if stream is not None:
                stream.flush()
        except (OSError, ValueError):
            pass


def emboss(input: PathArgument, output: PathArgument, *, verbose: bool = False) -> None:
    """Embosses the BMP file at input into output.

    input and output are str, bytes or os.PathLike; output may name input.
    Returns None when the output is in place. An output naming one of this
    process's descriptors on Linux (/dev/stdout, /dev/stderr, /dev/fd/N,
    /proc/self/fd/N, /proc/PID/fd/N) gets the image in that descriptor
    itself, at its offset (at the end if it was opened to append), whatever
    it is open on: a file, named or unlinked, a pipe, a device; none of the
    file's names is replaced. A failed call may have written the first part
    of the image there, as into a FIFO; a call that returns wrote it all.
    The library's lines ("Input image: WxH pixels", ..., or an "Error: "
    line) are captured, not printed; with verbose=True they are written to
    sys.stdout after the call (a failed one too), as the library printed
    them.

    Raises:
        KestrovinError: the file could not be embossed; str() says why, as
            the kestrovin program does ("'in.bmp': Only 24-bit BMP files
            are supported", "cannot open 'in.bmp': No such file or
            directory"), .reason holds the reason and .lines every line of
            the call. Where the reason is the system's it is also the
            matching OSError (FileNotFoundError, PermissionError, ...).
            Whatever was at output is unchanged (but for a FIFO or a
            descriptor's name, see above). A failed write into a
            descriptor's file says so as any failed write does ("Cannot
            write output file: No space left on device").
        TypeError, ValueError: a path of the wrong type, or one holding a
            NUL character.
    """
    source = _path_argument(input, "input")
    target = _path_argument(output, "output")
    try:
        lines = _emboss_lines(source, target)
    except KestrovinError as error:
        if verbose:
            _pass_on(error.lines)
        raise
    if verbose:
        _pass_on(lines)


def _call(source: str, target: str) -> int:
    _ctypes.set_errno(0)
    return _kestrovin(source, target)


def _emboss_lines(source: str, target: str) -> _typing.List[str]:
    """One call; returns its lines, or raises KestrovinError."""
    diagnosis = _diagnosis.before_call(source, target)
    if diagnosis is not None:
        raise _errors.from_diagnosis(diagnosis, [])
    descriptor = _memory.descriptor_file(target)
    if descriptor < 0:
        return _library_lines(source, target, target)
    # A descriptor's file: the image goes into the descriptor itself,
    # through a pipe, after what Python holds for standard output.
    _flush_standard_streams()
    lines, write_errno = _memory.emboss_onto(
        descriptor, lambda output: _library_lines(source, output, target))
    if write_errno:
        raise _errors.from_diagnosis(_diagnosis.copy_failed(source, target, write_errno), lines)
    return lines


def _library_lines(source: str, output: str, target: str) -> _typing.List[str]:
    """The library's call from source into output, which stands for target:
    its lines, or KestrovinError naming target."""
    status, lines = _capture.call(_call, source, output)
    if status == _KESTROVIN_OK:
        return lines
    # ctypes keeps each thread's errno of its last call apart.
    write_errno = _ctypes.get_errno()
    raise _errors.from_diagnosis(_diagnosis.after_call(source, target, lines, write_errno), lines)


def _pass_on(lines: _typing.Sequence[str], prefix: str = "") -> None:
    if lines:
        _sys.stdout.write("".join("%s%s\n" % (prefix, line) for line in lines))
        _sys.stdout.flush()


class _Counter:
    """Files done and the time left on standard error, without tqdm."""

    def __init__(self, total: int) -> None:
        self.total, self.done = total, 0
        self.start = self.shown = _time.monotonic()
        self._show()

    def update(self, count: int) -> None:
        self.done += count
        now = _time.monotonic()
        if now - self.shown >= 0.2 or self.done == self.total:
            self.shown = now
            self._show()

    def _show(self) -> None:
        text = "kestrovin: %d/%d files" % (self.done, self.total)
        if 0 < self.done < self.total:
            left = (_time.monotonic() - self.start) * (self.total - self.done) / self.done
            text += ", %d s left" % round(left)
        _sys.stderr.write("\r%s\033[K" % text)
        _sys.stderr.flush()

    def close(self) -> None:
        _sys.stderr.write("\n")
        _sys.stderr.flush()


def _progress(total: int):
    try:
        from tqdm import tqdm
    except ImportError:
        return _Counter(total)
    return tqdm(total=total, unit="file", file=_sys.stderr, dynamic_ncols=True)


def _pair(item, index: int) -> _typing.Tuple[str, str]:
    """One (input, output) item of emboss_many's pairs, as str paths."""
    if isinstance(item, (str, bytes, _os.PathLike)) or not isinstance(item, _typing.Sequence) \
            or len(item) != 2:
        raise TypeError("emboss_many takes (input, output) pairs, each a tuple or list of two "
                        "paths; item %d is %r" % (index, item))
    return _path_argument(item[0], "input"), _path_argument(item[1], "output")


def _output_identity(target: str):
    """What makes two outputs the same file: an existing file's device and
    inode, else the absolute path with its directory's links resolved."""
    try:
        info = _os.stat(target)
        return ("file", info.st_dev, info.st_ino)
    except (OSError, ValueError):
        pass
    directory, name = _os.path.split(_os.path.abspath(target))
    return ("name", _os.path.normcase(_os.path.join(_os.path.realpath(directory), name)))


def _refuse_shared_outputs(jobs) -> None:
    """A ValueError when two pairs have the same output, however spelled:
    the second file would silently replace the first."""
    owners = {}
    for index, source, target in jobs:
        identity = _output_identity(target)
        if identity in owners:
            first, first_target = owners[identity]
            raise ValueError("emboss_many: '%s' and '%s' have the same output ('%s' and '%s'); "
                             "the second would replace the first"
                             % (_diagnosis.printable(first), _diagnosis.printable(source),
                                _diagnosis.printable(first_target),
                                _diagnosis.printable(target)))
        owners[identity] = (source, target)


def emboss_many(pairs: _typing.Iterable[_typing.Tuple[PathArgument, PathArgument]],
                workers: _typing.Optional[int] = None, *,
                progress: _typing.Optional[bool] = None,
                verbose: bool = False) -> _typing.List[KestrovinError]:
    """Embosses each (input, output) pair in a pool of worker processes.

    Args:
        pairs: (input, output) paths, as emboss() takes them.
        workers: the number of processes; by default os.cpu_count(). No more
            are started than there are pairs.
        progress: show files done and the time left on standard error (a
            tqdm bar when tqdm is installed, a counter otherwise). By default
            only when standard error is a terminal.
        verbose: write each file's library lines to sys.stdout, each line
            prefixed by the input's name and ": ", a file's lines together,
            as files finish (as the kestrovin program's -v does). By default
            nothing is printed; a failure's lines are in its .lines.

    Returns:
        The failures, one KestrovinError per pair that could not be embossed,
        in the order of pairs; an empty list when every file was embossed.
        A failure never stops the other files.

    The workers are started once and take chunks of several files at a
    time. Ctrl-C raises KeyboardInterrupt here within about a second (when
    this runs on the main thread, where Python raises it): the workers
    ignore SIGINT, are ended (each between two files, so no output is left
    half written; one still busy after 0.8 s is killed) and waited for
    before it is raised. Any other exception ends them the same way. A worker
    that dies is replaced, and the file it was embossing is reported as
    failed. The pool uses the multiprocessing start method in force (fork
    on Linux, so the caller needs no ``if __name__ == "__main__"`` guard
    there; spawn on Windows and macOS, which needs one).

    Raises (each before any file is touched):
        TypeError: an item that is not an (input, output) pair (a bare
            path, say), or a path of the wrong type.
        ValueError: a path holding a NUL character; two pairs with the same
            output file, however it is spelled (the message names both
            inputs); workers below 1.
    """
    jobs = [(index,) + _pair(item, index) for index, item in enumerate(pairs)]
    _refuse_shared_outputs(jobs)
    if workers is None:
        workers = _os.cpu_count() or 1
    if workers < 1:
        raise ValueError("workers must be at least 1, not %r" % workers)
    if not jobs:
        return []
    workers = min(workers, len(jobs))
    if progress is None:
        progress = _sys.stderr is not None and _sys.stderr.isatty()
    names = {index: source for index, source, _ in jobs}
    _flush_standard_streams()  # or a forked worker would print it again
    bar = _progress(len(jobs)) if progress else None

    def show(index: int, lines: _typing.List[str]) -> None:
        text = "".join("%s: %s\n" % (_diagnosis.printable(names[index]), line)
                       for line in lines)
        if bar is not None:
            bar.write(text)
        else:
            _sys.stdout.write(text)
            _sys.stdout.flush()

    try:
        failures = _pool.run(jobs, workers, verbose, bar, show)
    finally:
        if bar is not None:
            bar.close()
    failures.sort(key=lambda failure: failure[0])
    return [error for _, error in failures]

del annotations  # from __future__: not a name of the module's
