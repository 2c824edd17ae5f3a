"""A call's standard output, captured (Linux and other POSIX systems).

The library prints with C's printf, on C's stdout, and flushes before it
returns. Two ways to capture a call's lines, the first where it can be had:

- C's stdout pointed elsewhere. Where the C library's ``stdout`` is a
  variable a program may set (glibc says so; the BSDs' and macOS's
  ``__stdoutp`` is one too), it is pointed, for the length of a call, at a
  stream on a file of this process's own (a memory file, memfd, where the
  system has them). Descriptor 1 is never touched: what other threads
  write with print() or os.write(1, ...) goes where it always goes, whole
  and at once, and nothing of the library's can reach it, however the
  other threads write. Only C code that prints with C's stdout during a
  call (rare in a Python program) has its text captured with the call's;
  every line of it that is not the library's is passed on to descriptor 1
  after the call.
- Descriptor 1 pointed elsewhere (musl, whose stdout is a constant): for
  the length of a call descriptor 1 is pointed at the file, then pointed
  back. What another thread writes to descriptor 1 meanwhile lands in the
  file too and is passed on after the call, a little late; a line another
  thread writes in pieces around the library's may come out split, and one
  that looks like the library's is taken for one.

A file rather than a pipe: nothing has to read while the library writes, so
no reader thread is needed (starting one, or waking one, costs 100-300 us,
about what a small image's whole call takes) and the call can't block,
however much is written meanwhile. A lock makes the calls of one process
take turns, because C's stdout (or descriptor 1) is the whole process's:
threads calling emboss() at once run one after another. A forked child (a
pool worker) gets its own file and a lock no thread of its holds; a fork
waits for a call under way to end.
"""
from __future__ import annotations

import atexit
import ctypes
import os
import re
import select
import sys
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


class _CStream:
    """C's stdout as a variable this module may set, and the C functions
    that make and use a stream on a descriptor; None where there is none."""

    def __init__(self, variable, fdopen, fseek, fflush, ftell, fclose) -> None:
        self.variable, self.fdopen, self.fseek, self.fflush, self.ftell, self.fclose = (
            variable, fdopen, fseek, fflush, ftell, fclose)


def _settable_c_stdout() -> Optional[_CStream]:
    """glibc documents stdout as a variable that may be set; the BSDs and
    macOS have __stdoutp. Elsewhere (musl: a constant) there is none."""
    try:
        libc = ctypes.CDLL(None)
    except OSError:
        return None
    try:
        glibc = os.confstr("CS_GNU_LIBC_VERSION")
    except (AttributeError, ValueError, OSError):
        glibc = None
    if glibc:
        name = "stdout"
    elif sys.platform == "darwin" or "bsd" in sys.platform:
        name = "__stdoutp"
    else:
        return None
    try:
        variable = ctypes.c_void_p.in_dll(libc, name)
        fdopen, fseek, fflush, ftell, fclose = (libc.fdopen, libc.fseek, libc.fflush, libc.ftell,
                                                libc.fclose)
    except (ValueError, AttributeError):
        return None
    fdopen.argtypes, fdopen.restype = [ctypes.c_int, ctypes.c_char_p], ctypes.c_void_p
    fseek.argtypes, fseek.restype = [ctypes.c_void_p, ctypes.c_long, ctypes.c_int], ctypes.c_int
    fflush.argtypes, fflush.restype = [ctypes.c_void_p], ctypes.c_int
    ftell.argtypes, ftell.restype = [ctypes.c_void_p], ctypes.c_long
    fclose.argtypes, fclose.restype = [ctypes.c_void_p], ctypes.c_int
    return _CStream(variable, fdopen, fseek, fflush, ftell, fclose)


_c_stream = _settable_c_stdout()
_stream: Optional[int] = None  # the C stream on _file, once made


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


def open_standard_descriptors() -> None:
    """Opens 0, 1 and 2 on the null device where they are closed, so that
    no file, pipe or socket of this process takes one's place (pointing
    descriptor 1 at a capture and back would close it)."""
    for descriptor in (0, 1, 2):
        try:
            os.fstat(descriptor)
            continue
        except OSError:
            pass
        try:
            opened = os.open(os.devnull, os.O_RDONLY if descriptor == 0 else os.O_WRONLY)
        except OSError:
            continue
        if opened != descriptor:
            os.dup2(opened, descriptor, inheritable=True)
            os.close(opened)
        else:
            os.set_inheritable(opened, True)


def _before_fork() -> None:
    _lock.acquire()  # no call is half done when the process is copied


def _after_fork_in_parent() -> None:
    _lock.release()


def _after_fork_in_child() -> None:
    global _lock, _file, _stream
    _lock = threading.Lock()
    # The parent's file and stream are shared with it, offset and all: the
    # child closes its copies (the stream's buffer is empty: a fork waits
    # for a call to end) and makes its own.
    if _stream is not None:
        _c_stream.fclose(_stream)
    _stream = None
    if _file is not None:
        os.close(_file)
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
    # Only descriptor 1's capture takes other threads' writes late.
    with _lock:
        if _file is not None and _c_stream is None:
            _write_all(1, _take_late_writes())


atexit.register(_pass_on_late_writes)


def _call_with_c_stdout(function: Callable[[str, str], int], input: str,
                        output: str) -> Tuple[int, bytes]:
    """Runs function(input, output) with C's stdout on the file; what it
    printed. The lock is held."""
    global _file, _stream
    stream = _c_stream
    if _stream is None:
        _file = _open_file()
        # A descriptor of the stream's own: fclose is never called on it.
        _stream = stream.fdopen(os.dup(_file), b"w")
        if not _stream:
            _stream = None
            raise OSError("cannot make a C stream for the library's lines")
    _flush_c_stdout()
    stream.fseek(_stream, 0, os.SEEK_SET)
    saved = stream.variable.value
    stream.variable.value = _stream
    try:
        status = function(input, output)
    finally:
        stream.fflush(_stream)
        stream.variable.value = saved
    end = stream.ftell(_stream)
    return status, os.pread(_file, end, 0) if end > 0 else b""


def call(function: Callable[[str, str], int], input: str, output: str) -> Tuple[int, List[str]]:
    """Runs function(input, output) with its standard output captured.

    Returns its status and the library's lines, without their newlines. An
    output named through descriptor 1 is given as the saved descriptor's
    name instead, so the image still reaches the caller's standard output.
    """
    global _file, _taken
    if _c_stream is not None:
        with _lock:
            status, data = _call_with_c_stdout(function, input, output)
        return status, _split(data, True)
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
    return status, _split(data, saved is not None)


def _split(data: bytes, pass_on: bool) -> List[str]:
    """The library's lines of what a call's capture holds; the rest (what
    other code wrote meanwhile) is passed on to descriptor 1."""
    lines, others = [], []
    for line in data.splitlines(keepends=True):
        if _LIBRARY_LINE.fullmatch(line):
            lines.append(line[:-1].decode("utf-8", "replace"))
        else:
            others.append(line)
    if others and pass_on:
        _write_all(1, b"".join(others))
    return lines
