"""Embossing what a program holds: the bytes of a BMP file, a NumPy array,
a Pillow image.

The library reads and writes files by name, so each call gives it names
that lead to memory. On Linux the input is an anonymous memory file
(memfd), named /proc/self/fd/N, and the output is a pipe, named the same
way: the library writes a pipe in place, as it writes any FIFO, while a
memory file would be taken for an ordinary file, whose name it follows to
put a new file beside it. An output that fits in the pipe (up to the pipe's
largest size, 1 MiB unless the system says otherwise) is read once the call
has returned; a larger one is read by a thread while the library writes it.
The input's memory file is kept for the next call while it holds no more
than 16 MiB (see _InputFile). Nothing reaches a file system. Elsewhere,
and where /proc is missing, both are files in a temporary folder that is
removed after the call.

Each call goes through the same internal call as emboss(): its lines are
captured the same way, and a failure raises the same KestrovinError with
the same reason, naming "<bytes>", "<array>" or "<image>" where emboss()
names the file.
"""
from __future__ import annotations

import os
import select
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


class _PipeReader:
    """Reads a pipe until end of file, or until the call has returned and the
    pipe is empty (a process forked meanwhile may hold the write end open,
    so end of file alone can't be waited for).

    Into segments when given them, else into bytes of about expected size:
    an output the pipe held whole is read as one bytes object, with no
    copy. Whatever comes beyond (there should be nothing) is kept in .more."""

    def __init__(self, descriptor: int, expected: int,
                 segments: Optional[_Segments]) -> None:
        self.descriptor = descriptor
        self.expected = expected + 8
        self.segments = segments
        self.whole: Optional[bytes] = None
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
            if self.segments is None:
                if returned:  # all of it is in the pipe
                    chunk = os.read(self.descriptor,
                                    self.expected if self.whole is None else _READ_SIZE)
                    if self.whole is None:
                        self.whole = chunk
                    else:
                        self.more.append(chunk)
                    if not chunk:
                        return
                    continue
                self.segments = _Segments([memoryview(bytearray(self.expected))])
            if not self.segments.full():
                count = os.readv(self.descriptor, self.segments.batch())
                self.segments.advance(count)
            else:
                chunk = os.read(self.descriptor, _READ_SIZE)
                count = len(chunk)
                self.more.append(chunk)
            if count == 0:
                return

    def size(self) -> int:
        return ((len(self.whole) if self.whole is not None else 0)
                + (self.segments.done if self.segments is not None else 0)
                + sum(len(chunk) for chunk in self.more))

    def output(self) -> bytes:
        """What was read, as bytes (when read without segments of the caller's)."""
        if self.whole is not None and self.segments is None and not self.more:
            return self.whole
        parts = [self.whole or b""]
        if self.segments is not None:
            parts.append(self.segments.buffers[0][:self.segments.done]
                         if self.segments.buffers else b"")
        return b"".join(parts + self.more)


def _pipe() -> "tuple[int, int, int]":
    """A pipe (read end, write end) and its capacity, as large as allowed."""
    import fcntl
    read_end, write_end = os.pipe()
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
    """The memory file the inputs are written to, kept between calls while
    it holds no more than _KEPT_INPUT bytes: writing into pages the file
    already has costs a sixth of what new ones do (each must be found and
    cleared first), which is most of what a small image's call adds to the
    library's own work. One thread at a time uses the kept file; another
    gets a file of its own for its call, as does a larger input."""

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


_KEPT_INPUT = 16 << 20
_input_file = _InputFile()
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_input_file.after_fork_in_child)


def _emboss_in_memory(parts: _Segments, size: int, name: str, verbose: bool,
                      into: Optional[_Segments]):
    """Embosses the file made of parts (size bytes in all) through a memory
    file and a pipe; returns the output as bytes, or, reading it into the
    segments `into`, how many bytes it had."""
    source, kept = _input_file.acquire(size)
    try:
        _write_segments(source, parts)
        read_end, write_end, capacity = _pipe()
        try:
            reader = _PipeReader(read_end, size, into)
            thread = None
            if size + _PIPE_SLACK > capacity:
                thread = threading.Thread(target=reader.run, name="kestrovin-output",
                                          daemon=True)
                thread.start()
            try:
                _library_call("/proc/self/fd/%d" % source, "/proc/self/fd/%d" % write_end,
                              name, verbose)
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
            return reader.size() if into is not None else reader.output()
        finally:
            if write_end >= 0:
                os.close(write_end)
            os.close(read_end)
    finally:
        _input_file.release(source, kept)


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
