"""A call's standard output, captured (Linux and other POSIX systems).

The library prints with C's printf, on file descriptor 1, and flushes
before it returns. For the length of a call, descriptor 1 is pointed at a
file of this process's own (a memory file, memfd, where the system has
them), then pointed back; what the file then holds is the call's lines.

A file rather than a pipe: nothing has to read while the library writes, so
no reader thread is needed (starting one, or waking one, costs 100-300 us,
about what a small image's whole call takes) and the call can't block,
however much is written meanwhile; a pipe with no reader would, once full.
A lock makes the calls of one process take turns, because descriptor 1 is
the whole process's: threads calling emboss() at once run one after
another. A forked child (a pool worker) gets its own file and a lock no
thread of its holds; a fork waits for a call under way to end.

What another thread writes to descriptor 1 during a call (os.write(1, ...),
or a print() that flushes) lands in the file too. It is not lost: after the
call, every line that is not one of the library's is written on to
descriptor 1, a little late. A write under way at the moment descriptor 1
is pointed back lands in the file after the call's lines were taken; it is
passed on at the start of the next call, or at exit, after what the thread
wrote since. A line another thread writes in several pieces around the
library's lines may come out split, and one that looks like the library's
is taken for one. C's stdout normally writes the call's lines at once; with
PYTHONUNBUFFERED set (python -u) it is unbuffered and writes each line in
pieces, so another thread's write may land inside one of them.
"""
from __future__ import annotations

import atexit
import ctypes
import os
import re
import select
import tempfile
import threading
from typing import Callable, List, Optional, Tuple

# What the library prints: three progress lines and at most one Error line.
_LIBRARY_LINE = re.compile(rb"(Input image: -?\d+x-?\d+ pixels|Input image loaded successfully"
                           rb"|Applying emboss filter\.\.\.|Error: [^\n]*)\n")

_lock = threading.Lock()
_file: Optional[int] = None
_taken = 0  # how far the file has been read
_RESET_AT = 1 << 20  # the file starts again from empty past this size
_PIPE_BUF = getattr(select, "PIPE_BUF", 512)


def _c_stdout_flusher() -> Callable[[], None]:
    """Flushes C's stdout, so what other C code left in its buffer is
    written where descriptor 1 pointed when it was printed."""
    try:
        libc = ctypes.CDLL(None)
        for name in ("stdout", "__stdoutp"):  # glibc and musl; the BSDs and macOS
            try:
                stream = ctypes.c_void_p.in_dll(libc, name)
                break
            except ValueError:
                continue
        else:
            stream = None
        flush = libc.fflush
        flush.argtypes = [ctypes.c_void_p]
        flush.restype = ctypes.c_int
    except (OSError, AttributeError):
        return lambda: None
    if stream is None:
        return lambda: flush(None)
    return lambda: flush(stream.value)


_flush_c_stdout = _c_stdout_flusher()


def _open_file() -> int:
    descriptor = None
    if hasattr(os, "memfd_create"):
        # Opened again by name: a memory file's own descriptor doesn't keep
        # its offset under a lock, and two threads writing through one at
        # once (the library and another thread) would overwrite each other.
        memory = os.memfd_create("kestrovin-lines", os.MFD_CLOEXEC)
        try:
            descriptor = os.open("/proc/self/fd/%d" % memory, os.O_RDWR | os.O_CLOEXEC)
        except OSError:
            pass
        os.close(memory)
    if descriptor is None:
        with tempfile.TemporaryFile() as unnamed:
            descriptor = os.dup(unnamed.fileno())
    # Never 0, 1 or 2 (free when the process closed them): pointing 1 at it
    # and back must not close it.
    if descriptor <= 2:
        higher = os.dup(descriptor)
        while higher <= 2:
            higher = os.dup(descriptor)
        os.close(descriptor)
        descriptor = higher
    return descriptor


def _before_fork() -> None:
    _lock.acquire()  # no call is half done when the process is copied


def _after_fork_in_parent() -> None:
    _lock.release()


def _after_fork_in_child() -> None:
    global _lock, _file
    _lock = threading.Lock()
    if _file is not None:
        os.close(_file)  # shared with the parent, offset and all
        _file = None


if hasattr(os, "register_at_fork"):
    os.register_at_fork(before=_before_fork, after_in_parent=_after_fork_in_parent,
                        after_in_child=_after_fork_in_child)


def _write_all(descriptor: int, data: bytes) -> None:
    """Writes whole lines, a few at a time: on a pipe a write of up to
    PIPE_BUF bytes is never split by another thread's, so each line stays
    whole among what others write meanwhile."""
    while data:
        end = data.rfind(b"\n", 0, _PIPE_BUF) + 1 or min(len(data), _PIPE_BUF)
        if len(data) <= _PIPE_BUF:
            end = len(data)
        try:
            written = os.write(descriptor, data[:end])
        except OSError:
            return  # standard output is gone; the lines were only passed on
        data = data[written:]


def _through_descriptor_1(path: str) -> bool:
    """True when path reaches its file through descriptor 1, which a call
    points elsewhere: /dev/stdout, /dev/fd/1, /proc/self/fd/1."""
    names = ("/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "/proc/%d/fd/1" % os.getpid())
    return os.path.normpath(os.path.abspath(path)) in names


def _take_late_writes() -> bytes:
    """What reached the file after the last call was read: another thread's
    write that was under way when descriptor 1 was pointed back."""
    global _taken
    end = os.lseek(_file, 0, os.SEEK_CUR)
    late = os.pread(_file, end - _taken, _taken) if end > _taken else b""
    if end >= _RESET_AT:
        os.ftruncate(_file, 0)
        os.lseek(_file, 0, os.SEEK_SET)
        end = 0
    _taken = end
    return late


def _pass_on_late_writes() -> None:
    with _lock:
        if _file is not None:
            _write_all(1, _take_late_writes())


atexit.register(_pass_on_late_writes)


def call(function: Callable[[str, str], int], input: str, output: str) -> Tuple[int, List[str]]:
    """Runs function(input, output) with descriptor 1 captured.

    Returns its status and the library's lines, without their newlines. An
    output named through descriptor 1 is given as the saved descriptor's
    name instead, so the image still reaches the caller's standard output.
    """
    global _file, _taken
    with _lock:
        if _file is None:
            _file, _taken = _open_file(), 0
        _flush_c_stdout()
        late = _take_late_writes()
        try:
            saved: Optional[int] = os.dup(1)
        except OSError:
            saved = None  # descriptor 1 is closed, and is closed again after
        if late and saved is not None:
            _write_all(saved, late)
        if saved is not None and output and _through_descriptor_1(output):
            output = "/dev/fd/%d" % saved
        start = _taken
        os.dup2(_file, 1)
        try:
            status = function(input, output)
        finally:
            if saved is None:
                os.close(1)
            else:
                os.dup2(saved, 1)
                os.close(saved)
        _taken = os.lseek(_file, 0, os.SEEK_CUR)
        data = os.pread(_file, _taken - start, start) if _taken > start else b""
    lines, others = [], []
    for line in data.splitlines(keepends=True):
        if _LIBRARY_LINE.fullmatch(line):
            lines.append(line[:-1].decode("utf-8", "replace"))
        else:
            others.append(line)
    if others and saved is not None:
        _write_all(1, b"".join(others))
    return status, lines
