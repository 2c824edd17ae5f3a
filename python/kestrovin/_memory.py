"""Embossing what a program holds: the bytes of a BMP file, a NumPy array,
a Pillow image.

The library reads and writes files by name, so each call gives it names
that lead to memory. On Linux both are named /proc/self/fd/N.

The input below 8 MiB is an anonymous memory file (memfd), kept for the
next call (see _InputFile). From 8 MiB it is a pipe, which the library
reads as it reads any FIFO, judging the rows by what arrives: what the
pipe takes is written before the call, and a thread writes the rest from
the caller's buffers while the library reads (see _InputPipe), so a large
input takes no new memory at all.

The output is a pipe: the library writes a pipe in place, as it writes
any FIFO, while a memory file would be taken for an ordinary file, whose
name it follows to put a new file beside it. An output that fits in the
pipe (up to the pipe's largest size, 1 MiB unless the system says
otherwise) is read once the call has returned, in one read that makes the
bytes; a larger one is read by a thread while the library writes it,
straight into the result: the array's rows, or on CPython a bytes object
made for it (see _new_bytes). Nothing reaches a file system. Elsewhere,
and where /proc is missing, both are files in a temporary folder that is
removed after the call.

Each call goes through the same internal call as emboss(): its lines are
captured the same way, and a failure raises the same KestrovinError with
the same reason, naming "<bytes>", "<array>" or "<image>" where emboss()
names the file.
"""
from __future__ import annotations

import errno
import os
import re
import select
import stat
import struct
import sys
import tempfile
import threading
from typing import TYPE_CHECKING, List, Optional, Sequence, Union

from ._errors import KestrovinError

if TYPE_CHECKING:  # neither is needed to import the module
    import numpy
    import PIL.Image

_HEADERS = 54  # the 14-byte file header and the 40-byte info header
_F_SETPIPE_SZ = 1031  # Linux's fcntl numbers, for a Python without them
_F_GETPIPE_SZ = 1032
_READ_SIZE = 1 << 20
# Room in the pipe beyond the output's size before the output is left to
# be read after the call: the output is the input's size, or up to 3 bytes
# more when the last row's padding is missing, and a write that can't be
# merged into the page before it starts a new one.
_PIPE_SLACK = 64 << 10

#: What emboss_bytes takes: bytes, bytearray, memoryview, or any object
#: that exposes a buffer (array.array, mmap, a NumPy array...).
BytesLike = Union[bytes, bytearray, memoryview]


def _in_memory_possible() -> bool:
    return (sys.platform.startswith("linux") and hasattr(os, "memfd_create")
            and os.path.isdir("/proc/self/fd"))


_IN_MEMORY = _in_memory_possible()


def _largest_pipe() -> int:
    """The largest pipe a process may ask for without a privilege."""
    try:
        with open("/proc/sys/fs/pipe-max-size", "rb") as limit:
            return int(limit.read())
    except (OSError, ValueError):
        return 1 << 20


_LARGEST_PIPE = _largest_pipe() if _IN_MEMORY else 0


def _library_call(source: str, target: str, name: str, verbose: bool) -> None:
    """emboss() on two paths, its failure renamed after what was embossed."""
    from . import _emboss_lines, _pass_on  # at call time: the package imports this module
    try:
        lines = _emboss_lines(source, target)
    except KestrovinError as error:
        if verbose:
            _pass_on(error.lines)
        raise _renamed(error, name) from None
    if verbose:
        _pass_on(lines)


def _renamed(error: KestrovinError, name: str) -> KestrovinError:
    """The same failure (class, reason, lines, errno) with the memory's name
    for both paths, as the program's diagnostic would give it."""
    if error.reason is None:
        message = "cannot emboss '%s'" % name
    else:
        message = "'%s': %s" % (name, error.reason)
    renamed = type(error)(name, name, error.reason, error.lines, error.errno, error.strerror,
                          name, message)
    return renamed


_IOV_MAX = 1024  # buffers a readv or writev takes at most (Linux's and the BSDs')


class _Segments:
    """A run of buffers that bytes are written from or read into in order:
    a file's headers, then each row and its padding, so that rows go
    between an array and a file without a copy of the whole image."""

    def __init__(self, buffers: Sequence[memoryview]) -> None:
        self.buffers = [buffer for buffer in buffers if len(buffer)]
        self.index = 0  # the buffer under way
        self.offset = 0  # bytes of it done
        self.done = 0  # bytes in all

    def batch(self) -> List[memoryview]:
        batch = self.buffers[self.index:self.index + _IOV_MAX]
        if self.offset:
            batch[0] = batch[0][self.offset:]
        return batch

    def advance(self, count: int) -> None:
        self.done += count
        while count:
            left = len(self.buffers[self.index]) - self.offset
            if count < left:
                self.offset += count
                return
            count -= left
            self.index += 1
            self.offset = 0

    def full(self) -> bool:
        return self.index == len(self.buffers)


def _write_segments(descriptor: int, segments: _Segments) -> None:
    """Writes every buffer from the start of the (regular) file."""
    while not segments.full():
        segments.advance(os.pwritev(descriptor, segments.batch(), segments.done)
                         if hasattr(os, "pwritev") else os.write(descriptor, segments.batch()[0]))


_MADV_HUGEPAGE = 14  # Linux's, as NumPy asks it for its large arrays
_HUGE_PAGE = 2 << 20


def _bytes_maker():
    """A function making a new bytes object of a given size, not filled yet,
    and a view to fill it through: CPython's PyBytes_FromStringAndSize(NULL,
    n) and PyBytes_AsString, with prototypes of their own (ctypes.pythonapi's
    are shared). Its pages are asked to be huge ones where they can (madvise,
    as NumPy does): a 50 MB output then takes 3 ms to fill, not 20 ms in
    page faults and clearing. None where the interpreter is not CPython."""
    import ctypes
    try:
        api = ctypes.pythonapi
        make = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p, ctypes.c_ssize_t)(
            ("PyBytes_FromStringAndSize", api))
        address_of = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object)(
            ("PyBytes_AsString", api))
    except (AttributeError, OSError):
        return None
    advise = None
    if sys.platform.startswith("linux"):
        try:
            advise = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t,
                                      ctypes.c_int)(("madvise", ctypes.CDLL(None)))
        except (AttributeError, OSError):
            pass

    def made(size: int) -> "tuple[bytes, memoryview]":
        result = make(None, size)
        address = address_of(result)
        start = -(-address // _HUGE_PAGE) * _HUGE_PAGE
        end = (address + size) // _HUGE_PAGE * _HUGE_PAGE
        if advise is not None and start < end:
            advise(start, end - start, _MADV_HUGEPAGE)  # only advice: a failure changes nothing
        return result, memoryview((ctypes.c_char * size).from_address(address)).cast("B")
    return made


_make_bytes = _bytes_maker() if sys.implementation.name == "cpython" else None


def _new_bytes(size: int) -> "tuple[Union[bytes, bytearray], memoryview]":
    """Room for size bytes read from a pipe, and a view to read them into.

    On CPython, a new bytes object that nothing else has seen yet, filled
    through the view and returned as it is: the output is not copied a
    second time. Elsewhere a bytearray, copied into bytes at the end. size
    is at least 2 (the 0- and 1-byte bytes objects are shared)."""
    if _make_bytes is not None and size > 1:
        return _make_bytes(size)
    room = bytearray(size)
    return room, memoryview(room)


class _PipeReader:
    """Reads a pipe until end of file, or until the call has returned and the
    pipe is empty (a process forked meanwhile may hold the write end open,
    so end of file alone can't be waited for).

    Into segments when given them, else into bytes: an output the pipe held
    whole is read after the call in one read, which makes the bytes; a
    larger one is read while the library writes it, into bytes of the
    expected size made for it (see _new_bytes). Whatever comes beyond is
    kept in .more (an output 1 to 3 bytes longer than its input, whose last
    row's padding was missing, costs a copy)."""

    def __init__(self, descriptor: int, expected: int,
                 segments: Optional[_Segments]) -> None:
        self.descriptor = descriptor
        self.expected = expected
        self.segments = segments
        self.result: Union[bytes, bytearray, None] = None  # what segments of ours fill
        self.more: List[bytes] = []
        self.call_returned = threading.Event()
        self.error: Optional[BaseException] = None

    def run(self) -> None:
        try:
            self._read()
        except BaseException as error:  # raised again by the calling thread
            self.error = error

    def _read(self) -> None:
        poller = select.poll()
        poller.register(self.descriptor, select.POLLIN)
        while True:
            returned = self.call_returned.is_set()
            if not poller.poll(0 if returned else 100):
                if returned:
                    return
                continue
            if self._take(returned) == 0:
                return

    def _take(self, returned: bool) -> int:
        """Reads what the pipe holds; 0 at end of file."""
        if self.segments is None and not returned:
            self.result, view = _new_bytes(self.expected)
            self.segments = _Segments([view])
        if self.segments is not None and not self.segments.full():
            count = os.readv(self.descriptor, self.segments.batch())
            self.segments.advance(count)
        else:  # all of it is in the pipe when nothing was asked: one read
            chunk = os.read(self.descriptor, self.expected + 8 if self.segments is None
                            and not self.more else _READ_SIZE)
            count = len(chunk)
            if count:
                self.more.append(chunk)
        return count

    def size(self) -> int:
        return ((self.segments.done if self.segments is not None else 0)
                + sum(len(chunk) for chunk in self.more))

    def output(self) -> bytes:
        """What was read, as bytes (when read without segments of the caller's)."""
        if self.segments is None:
            return self.more[0] if len(self.more) == 1 else b"".join(self.more)
        if isinstance(self.result, bytes) and self.segments.full() and not self.more:
            return self.result
        done = [self.segments.buffers[0][:self.segments.done]] if self.segments.buffers else []
        return b"".join(done + self.more)


class _PipeCopier(_PipeReader):
    """Copies a pipe onto a file's descriptor, at the descriptor's offset
    (at the end for one opened to append), as _PipeReader reads it: moved
    by splice where the kernel can, read and written otherwise (a file
    opened to append, a Python without os.splice). After a failed write it
    goes on reading, so the library's call ends as it would; write_errno
    says why the write failed."""

    def __init__(self, descriptor: int, target: int) -> None:
        super().__init__(descriptor, 0, None)
        self.target = target
        self.write_errno = 0
        self.splicing = hasattr(os, "splice")

    def _take(self, returned: bool) -> int:
        if self.splicing and not self.write_errno:
            try:
                return os.splice(self.descriptor, self.target, _READ_SIZE)
            except BlockingIOError:
                return -1
            except OSError as error:
                # EINVAL: not between these two; nothing was moved, and the
                # bytes are copied instead.
                if error.errno not in (errno.EINVAL, errno.ENOSYS):
                    self.write_errno = error.errno or errno.EIO
                self.splicing = False
                return -1
        chunk = os.read(self.descriptor, _READ_SIZE)
        with memoryview(chunk) as view:
            sent = 0
            while not self.write_errno and sent < len(chunk):
                try:
                    written = os.write(self.target, view[sent:])
                except OSError as error:
                    self.write_errno = error.errno or errno.EIO
                    break
                if written == 0:
                    self.write_errno = errno.EIO
                sent += written
        return len(chunk)


def _pipe(opened=os.pipe) -> "tuple[int, int, int]":
    """A pipe (read end, write end) and its capacity, as large as allowed;
    the read end doesn't block."""
    import fcntl
    read_end, write_end = opened()
    capacity = 1 << 16
    try:
        fcntl.fcntl(write_end, getattr(fcntl, "F_SETPIPE_SZ", _F_SETPIPE_SZ), _LARGEST_PIPE)
    except OSError:
        pass  # the user's pipes are over their limit: the default size stays
    try:
        capacity = fcntl.fcntl(write_end, getattr(fcntl, "F_GETPIPE_SZ", _F_GETPIPE_SZ))
    except OSError:
        pass
    os.set_blocking(read_end, False)
    return read_end, write_end, capacity


class _InputFile:
    """The memory file the inputs below _PIPED_INPUT_FROM are written to,
    kept between calls while it holds no more than _KEPT_INPUT bytes:
    writing into pages the file already has costs a sixth of what new ones
    do (each must be found and cleared first), which is most of what a
    small image's call adds to the library's own work. One thread at a time
    uses the kept file; another gets a file of its own for its call, as
    does a larger input (only when the route is forced, as the benchmark
    does)."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.descriptor = -1

    def after_fork_in_child(self) -> None:
        # The child's descriptor is the parent's file: the child lets it go.
        if self.descriptor >= 0:
            os.close(self.descriptor)
        self.lock, self.descriptor = threading.Lock(), -1

    def acquire(self, size: int) -> "tuple[int, bool]":
        """A memory file of size bytes to write; and whether it is the kept one."""
        if size <= _KEPT_INPUT and self.lock.acquire(blocking=False):
            try:
                if self.descriptor < 0:
                    self.descriptor = os.memfd_create("kestrovin-input", os.MFD_CLOEXEC)
                os.ftruncate(self.descriptor, size)
            except BaseException:
                self.lock.release()
                raise
            return self.descriptor, True
        return os.memfd_create("kestrovin-input", os.MFD_CLOEXEC), False

    def release(self, descriptor: int, kept: bool) -> None:
        if kept:
            self.lock.release()
        else:
            os.close(descriptor)


class _FeedingPipes:
    """The write ends of the input pipes open now. The library reads its
    input until end of file, which never comes while another process holds
    a write end: a child forked meanwhile closes them first thing (the
    lock keeps the set and the descriptors in step across the fork)."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.open: "set[int]" = set()

    def pipe(self) -> "tuple[int, int]":
        with self.lock:
            read_end, write_end = os.pipe()
            self.open.add(write_end)
        return read_end, write_end

    def close(self, write_end: int) -> None:
        with self.lock:
            self.open.discard(write_end)
            os.close(write_end)

    def before_fork(self) -> None:
        self.lock.acquire()

    def after_fork_in_parent(self) -> None:
        self.lock.release()

    def after_fork_in_child(self) -> None:
        for write_end in self.open:
            os.close(write_end)
        self.lock, self.open = threading.Lock(), set()


_feeding_pipes = _FeedingPipes()


class _InputPipe:
    """The input given to the library through a pipe, which it reads as a
    FIFO, judging the rows by what arrives: the caller's buffers are
    written into the pipe, and the file never takes memory of its own.
    What the pipe takes is written before the call; a thread writes the
    rest while the library reads, until it is all written (then the write
    end is closed: end of file) or the call has returned (the library
    stopped reading early, having refused the file). The read end stays
    open until the thread is joined, so no write ever meets a pipe without
    a reader (which would raise SIGPIPE where a program restored it)."""

    def __init__(self, parts: _Segments) -> None:
        self.parts = parts
        self.read_end, self.write_end, _ = _pipe(_feeding_pipes.pipe)
        self.wake_read = self.wake_write = -1
        self.thread: Optional[threading.Thread] = None
        self.error: Optional[BaseException] = None
        try:
            os.set_blocking(self.write_end, False)
            self._write()
            if not self.parts.full():
                self.wake_read, self.wake_write = os.pipe()
                thread = threading.Thread(target=self._feed, name="kestrovin-input",
                                          daemon=True)
                thread.start()
                self.thread = thread
        except BaseException:
            self.finish()
            raise

    def _write(self) -> None:
        """Writes what the pipe takes now; closes the write end after the last byte."""
        try:
            while not self.parts.full():
                self.parts.advance(os.writev(self.write_end, self.parts.batch()))
        except BlockingIOError:
            return
        _feeding_pipes.close(self.write_end)
        self.write_end = -1

    def _feed(self) -> None:
        try:
            poller = select.poll()
            poller.register(self.write_end, select.POLLOUT)
            poller.register(self.wake_read, select.POLLIN)
            while self.write_end >= 0:
                if any(ready == self.wake_read for ready, _ in poller.poll()):
                    return
                self._write()
        except BaseException as error:  # raised again by the calling thread
            self.error = error
            # End of file for the library, which would otherwise wait for
            # the rest: what it makes of a short input is not reported.
            _feeding_pipes.close(self.write_end)
            self.write_end = -1

    def finish(self) -> None:
        """After the call, on every path: the thread stopped and joined, the
        pipe closed; raises what the thread met (the library then had only
        part of the input), in place of the call's own outcome."""
        if self.thread is not None:
            os.write(self.wake_write, b"\0")
            self.thread.join()
        for descriptor in (self.wake_read, self.wake_write, self.read_end):
            if descriptor >= 0:
                os.close(descriptor)
        if self.write_end >= 0:
            _feeding_pipes.close(self.write_end)
            self.write_end = -1
        if self.error is not None:
            raise self.error


# Inputs from this size go through a pipe (_InputPipe); smaller ones
# through the kept memory file, which costs less up to about 6 MB here.
_PIPED_INPUT_FROM = 8 << 20
_KEPT_INPUT = _PIPED_INPUT_FROM
_input_file = _InputFile()
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_input_file.after_fork_in_child)
    os.register_at_fork(before=_feeding_pipes.before_fork,
                        after_in_parent=_feeding_pipes.after_fork_in_parent,
                        after_in_child=_feeding_pipes.after_fork_in_child)


def _emboss_in_memory(parts: _Segments, size: int, name: str, verbose: bool,
                      into: Optional[_Segments]):
    """Embosses the file made of parts (size bytes in all), given as a
    memory file or through a pipe, into a pipe; returns the output as
    bytes, or, reading it into the segments `into`, how many bytes it had."""
    if size < _PIPED_INPUT_FROM:
        source, kept = _input_file.acquire(size)
        try:
            _write_segments(source, parts)
            return _emboss_into_pipe(source, size, name, verbose, into)
        finally:
            _input_file.release(source, kept)
    feed = _InputPipe(parts)
    try:
        return _emboss_into_pipe(feed.read_end, size, name, verbose, into)
    finally:
        feed.finish()


def _emboss_into_pipe(source: int, size: int, name: str, verbose: bool,
                      into: Optional[_Segments]):
    """The call from the descriptor source to a pipe, read as it is written
    or once the call has returned."""
    def call(output: str) -> None:
        _library_call("/proc/self/fd/%d" % source, output, name, verbose)
    reader, _ = _call_into_pipe(lambda read_end: _PipeReader(read_end, size, into),
                                size + _PIPE_SLACK, call)
    return reader.size() if into is not None else reader.output()


def _call_into_pipe(make_reader, size: Optional[int], call):
    """call(output), output naming the write end of a new pipe, which the
    reader that make_reader(read end) makes reads: by a thread while the
    library writes when the pipe can't take size bytes (or size is None),
    once the call has returned otherwise. Returns the reader and what call
    returned."""
    read_end, write_end, capacity = _pipe()
    try:
        reader = make_reader(read_end)
        thread = None
        if size is None or size > capacity:
            thread = threading.Thread(target=reader.run, name="kestrovin-output",
                                      daemon=True)
            thread.start()
        try:
            result = call("/proc/self/fd/%d" % write_end)
        finally:
            # The library has closed its own descriptor of the pipe:
            # with ours closed, what it wrote ends in end of file.
            os.close(write_end)
            write_end = -1
            reader.call_returned.set()
            if thread is None:
                reader.run()
            else:
                thread.join()
        if reader.error is not None:
            raise reader.error
        return reader, result
    finally:
        if write_end >= 0:
            os.close(write_end)
        os.close(read_end)



# The absolute names of a descriptor of this process, spelled as the
# kernel takes them (a number without a leading zero, any run of slashes).
_DESCRIPTOR_NAME = re.compile(r"/+dev/+(?:(stdin|stdout|stderr)|fd/+(0|[1-9][0-9]*))"
                              r"|/+proc/+(self|thread-self|[1-9][0-9]*)/+fd/+(0|[1-9][0-9]*)")
_STANDARD = {"stdin": 0, "stdout": 1, "stderr": 2}
_DESCRIPTORS_NAMED = sys.platform.startswith("linux") and os.path.isdir("/proc/self/fd")


def descriptor_file(path: str) -> int:
    """A new descriptor (close-on-exec) of the file open under path when
    path names a descriptor of this process (/dev/stdout, /dev/fd/N,
    /proc/self/fd/N, /proc/PID/fd/N with this process's PID) that is a
    regular file, named or not; -1 otherwise. The library would follow
    such a name to the file's own name and replace that file (or, for an
    unlinked one, make a file named as the link reads), where the image is
    to go into the descriptor itself. A FIFO, a pipe, a terminal or a
    device the library writes in place: those are left to it."""
    if not _DESCRIPTORS_NAMED or ("fd" not in path and "std" not in path):
        return -1
    match = _DESCRIPTOR_NAME.fullmatch(path)
    if match is None:
        return -1
    standard, device, process, numbered = match.groups()
    if process is not None and process not in ("self", "thread-self") \
            and int(process) != os.getpid():
        return -1
    descriptor = _STANDARD[standard] if standard else int(device or numbered)
    try:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            return -1
        return os.dup(descriptor)
    except (OSError, OverflowError):
        return -1  # not open: the library's own failure to create it


def emboss_onto(descriptor: int, call) -> "tuple[List[str], int]":
    """call(output), output naming a pipe copied onto descriptor by a
    thread as the library writes (the input's size says nothing of how
    much a FIFO brings), then descriptor closed; returns what
    call returned (the library's lines) and the errno of a failed write
    onto descriptor (0: none)."""
    try:
        copier, lines = _call_into_pipe(lambda read_end: _PipeCopier(read_end, descriptor),
                                        None, call)
    finally:
        os.close(descriptor)
    return lines, copier.write_errno

def _emboss_in_folder(parts: _Segments, size: int, name: str, verbose: bool,
                      into: Optional[_Segments]):
    """The same through two files in a temporary folder, removed after."""
    with tempfile.TemporaryDirectory(prefix="kestrovin-") as folder:
        source = os.path.join(folder, "input.bmp")
        target = os.path.join(folder, "output.bmp")
        descriptor = os.open(source, os.O_WRONLY | os.O_CREAT | os.O_EXCL
                             | getattr(os, "O_BINARY", 0), 0o600)
        try:
            _write_segments(descriptor, parts)
        finally:
            os.close(descriptor)
        _library_call(source, target, name, verbose)
        with open(target, "rb") as output:
            data = output.read()
    if into is None:
        return data
    with memoryview(data) as view:
        while not into.full() and into.done < len(data):
            segment = into.buffers[into.index][into.offset:]
            count = min(len(segment), len(data) - into.done)
            segment[:count] = view[into.done:into.done + count]
            into.advance(count)
    return len(data)


def _emboss_parts(parts: Sequence[memoryview], name: str, verbose: bool,
                  into: Optional[_Segments] = None):
    """The output of the file made of parts: bytes, or how many bytes were
    read into the segments `into`."""
    segments = _Segments(parts)
    size = sum(len(part) for part in segments.buffers)
    if _IN_MEMORY:
        return _emboss_in_memory(segments, size, name, verbose, into)
    return _emboss_in_folder(segments, size, name, verbose, into)


def _byte_view(data: object) -> memoryview:
    """data as a flat memoryview of bytes, copied only if not contiguous."""
    view = memoryview(data)  # TypeError for what exposes no buffer, a str say
    if view.c_contiguous:
        return view.cast("B") if view.format != "B" or view.ndim != 1 else view
    return memoryview(view.tobytes())


def emboss_bytes(data: BytesLike, *, verbose: bool = False) -> bytes:
    """Embosses a whole BMP file held in memory; returns the embossed file.

    data is the file's bytes: bytes, bytearray, memoryview or any object
    with a buffer. The result is exactly what emboss() would write for the
    same file: every byte before and after the pixels as it was, the
    embossed rows between. Nothing is written to a disk (see
    kestrovin._memory for how). verbose is as for emboss().

    Raises:
        KestrovinError: the library refused the file; .reason and .lines
            are emboss()'s for the same file, and str() names '<bytes>'
            where emboss() names the file ("'<bytes>': Only 24-bit BMP
            files are supported").
        TypeError: data exposes no buffer (a str, say).
    """
    return _emboss_parts([_byte_view(data)], "<bytes>", verbose)


def _numpy():
    try:
        import numpy
    except ImportError:
        raise ImportError("kestrovin.emboss_array needs NumPy: install python3-numpy "
                          "(Debian) or numpy (pip)", name="numpy") from None
    return numpy


def _image_shape(a: "numpy.ndarray") -> "tuple[int, int]":
    numpy = _numpy()
    if a.dtype != numpy.uint8:
        raise TypeError("emboss_array takes an array of dtype uint8, not %s; "
                        "convert it with a.astype(numpy.uint8) if its values are 0-255"
                        % a.dtype)
    if a.ndim == 2:
        raise ValueError("emboss_array takes an (H, W, 3) colour array, not the grey (H, W) "
                         "array %s; pass numpy.dstack([a, a, a]) to emboss it as colour"
                         % (a.shape,))
    if a.ndim != 3 or a.shape[2] != 3:
        hint = ""
        if a.ndim == 3 and a.shape[2] == 4:
            hint = ("; pass a[:, :, :3] to emboss the colour channels (the alpha channel "
                    "is not embossed)")
        raise ValueError("emboss_array takes an (H, W, 3) array, not one of shape %s%s"
                         % (a.shape, hint))
    height, width = a.shape[:2]
    if height == 0 or width == 0:
        raise ValueError("emboss_array takes an image of at least one pixel, not one of shape %s"
                         % (a.shape,))
    if height >= 1 << 31 or width * 3 + 3 >= 1 << 31:
        raise ValueError("an image of shape %s is too large for a BMP file" % (a.shape,))
    return height, width


def _headers(height: int, width: int, stride: int) -> bytes:
    """The 54 bytes of a top-down 24-bit file: rows in the array's order."""
    pixels = height * stride
    file_size = min(_HEADERS + pixels, 0xFFFFFFFF)
    image_size = pixels if pixels <= 0xFFFFFFFF else 0
    return (struct.pack("<2sIHHI", b"BM", file_size, 0, 0, _HEADERS)
            + struct.pack("<IiiHHIIiiII", 40, width, -height, 1, 24, 0, image_size,
                          2835, 2835, 0, 0))


def _row_views(flat: memoryview, height: int, row: int, stride: int,
               padding: memoryview) -> List[memoryview]:
    """Each row of flat (rows of `row` bytes, one after another), followed
    by its padding when a file's rows are longer."""
    if stride == row:
        return [flat]
    views = []
    for start in range(0, height * row, row):
        views.append(flat[start:start + row])
        views.append(padding)
    return views


def _emboss_array(a: "numpy.ndarray", name: str, verbose: bool) -> "numpy.ndarray":
    numpy = _numpy()
    height, width = _image_shape(a)
    row = width * 3
    stride = (row + 3) // 4 * 4
    padding = memoryview(bytearray(stride - row))
    source = memoryview(numpy.ascontiguousarray(a)).cast("B")
    result = numpy.empty((height, width, 3), numpy.uint8)
    into = _Segments([memoryview(bytearray(_HEADERS))]
                     + _row_views(memoryview(result).cast("B"), height, row, stride,
                                  memoryview(bytearray(stride - row))))
    size = _emboss_parts([memoryview(_headers(height, width, stride))]
                         + _row_views(source, height, row, stride, padding),
                         name, verbose, into)
    if size != _HEADERS + height * stride:  # a successful call writes every row
        raise RuntimeError("kestrovin: the library wrote %d bytes for a file of %d"
                           % (size, _HEADERS + height * stride))
    return result


def emboss_array(a: "numpy.ndarray", *, verbose: bool = False) -> "numpy.ndarray":
    """Embosses an image held as an (H, W, 3) uint8 NumPy array.

    Returns a new C-contiguous array of the same shape: the image embossed,
    row 0 at the top as NumPy holds it, exactly as the library embosses
    that image stored as a BMP file (whichever way the file stores its
    rows). The filter works on each channel alone, so the channel order
    doesn't matter: an RGB array (Pillow, imageio) and a BGR one (OpenCV)
    give the same result channel for channel. a may be any view, C- or
    Fortran-ordered or a strided slice; it is not changed. NumPy is needed
    only by this call. verbose is as for emboss().

    Raises:
        TypeError: a is not a NumPy array of dtype uint8.
        ValueError: a is not (H, W, 3): a grey (H, W) array or one with an
            alpha channel (H, W, 4) is refused, and the message says what
            to pass instead; or it holds no pixel.
        KestrovinError: the library failed (it may not get the memory it
            needs); str() names '<array>'.
    """
    numpy = _numpy()
    if not isinstance(a, numpy.ndarray):
        raise TypeError("emboss_array takes a NumPy array, not %s; numpy.asarray() makes one"
                        % type(a).__name__)
    return _emboss_array(a, "<array>", verbose)


def emboss_image(im: "PIL.Image.Image", *, verbose: bool = False) -> "PIL.Image.Image":
    """Embosses a Pillow image in mode "RGB"; returns a new "RGB" image.

    The same as emboss_array() on numpy.asarray(im), made an image again;
    the input image is not changed. Needs Pillow and NumPy, only when
    called. verbose is as for emboss().

    Raises:
        ValueError: the image is not in mode "RGB" (the message says how to
            convert it).
        TypeError: im is not a Pillow image.
        KestrovinError: the library failed; str() names '<image>'.
    """
    try:
        from PIL import Image
    except ImportError:
        raise ImportError("kestrovin.emboss_image needs Pillow: install python3-pil (Debian) "
                          "or pillow (pip)", name="PIL") from None
    numpy = _numpy()
    if not isinstance(im, Image.Image):
        raise TypeError("emboss_image takes a PIL.Image.Image, not %s" % type(im).__name__)
    if im.mode != "RGB":
        raise ValueError("emboss_image takes an image in mode 'RGB', not %r; pass "
                         "im.convert('RGB') (an alpha channel is then dropped)" % im.mode)
    return Image.fromarray(_emboss_array(numpy.asarray(im), "<image>", verbose))


__all__ = ["emboss_bytes", "emboss_array", "emboss_image"]
