"""emboss_bytes, emboss_array and emboss_image against the library on files.

- emboss_bytes() gives exactly emboss()'s output file for each layout the
  library accepts, at widths 1 to 7, and for every file of the BMP suite,
  with the input as a memory file and through a pipe; for outputs on both
  sides of what the pipe holds and inputs on both sides of the size from
  which they are piped; a refused file raises what emboss() raises, with
  its reason and lines, naming '<bytes>', by either input, a large one
  refused while it is still being fed too (the call ends, and leaves no
  thread or descriptor); a failed write feeding the input is raised; it
  writes no file (the temporary folder is unusable meanwhile), and the
  folder it uses where memory files can't be had is removed, after a
  failure too; threads at once and a forked child get their own results,
  and a child forked while an input is fed lets go of the pipe;
- emboss_array() equals the library's output for the same pixels stored as
  a bottom-up and as a top-down file, whatever the array's shape, order or
  strides, channel by channel; refused shapes and dtypes say what to pass;
- emboss_image() is emboss_array() on the image's pixels; other modes are
  refused; the module imports and emboss_bytes works without NumPy.

Usage: memory_test.py PATH/TO/libkestrovin.so [BMP_SUITE_DIR]
"""
import contextlib
import io
import os
import pathlib
import sys
import tempfile
import threading

import numpy as np
from PIL import Image

from processes import Processes, die_with_parent
from python_support import SHORT_FILE, Checks, decode, encode, image, read

ROOT = pathlib.Path(__file__).resolve().parents[2]
LIBRARY = os.path.abspath(sys.argv[1])
SUITE = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else ROOT / "tests" / "data" / "bmpsuite")
os.environ["KESTROVIN_LIBRARY"] = LIBRARY
sys.path.insert(0, str(ROOT / "python"))
import kestrovin  # noqa: E402
from kestrovin import _memory  # noqa: E402

checks = Checks()
check = checks.check
# The test's processes, each in a session of its own, all ended when main's
# block is left, however it is left (see support/processes.py).
processes = None


def v5_fields():
    """A V5 header's 84 bytes past its first 40: sRGB, an intent."""
    fields = bytearray(84)
    fields[16:20] = b"BGRs"
    fields[68:72] = (4).to_bytes(4, "little")
    return bytes(fields)


# The layouts the library accepts, each at widths 1 to 7.
LAYOUTS = {
    "plain": {},
    "top-down": {"top_down": True},
    "V4 header": {"info_size": 108, "extra": bytes(68)},
    "V5 header, top-down": {"info_size": 124, "extra": v5_fields(), "top_down": True},
    "a gap before the pixels": {"extra": b"\x01\x02\x03\x04\x05\x06\x07"},
    "trailing bytes": {"trailer": b"profile data after the pixels"},
    "last row's padding missing": {"drop_last_padding": True},
}


def through_file(directory, data):
    """What emboss() writes for data, or the KestrovinError it raises."""
    source, target = directory / "in.bmp", directory / "out.bmp"
    source.write_bytes(data)
    try:
        kestrovin.emboss(source, target)
    except kestrovin.KestrovinError as error:
        return error
    output = read(target)
    target.unlink()
    return output


def through_memory(data):
    try:
        return kestrovin.emboss_bytes(data)
    except kestrovin.KestrovinError as error:
        return error


def same_outcome(name, by_file, by_memory):
    """Both wrote the same bytes, or both failed the same way."""
    if isinstance(by_file, bytes):
        return check(by_memory == by_file, "%s: emboss_bytes differs from emboss" % name)
    if not check(isinstance(by_memory, kestrovin.KestrovinError),
                 "%s: emboss refused it (%s), emboss_bytes did not" % (name, by_file)):
        return False
    return check((type(by_memory), by_memory.reason, by_memory.lines, str(by_memory))
                 == (type(by_file), by_file.reason, by_file.lines,
                     "'<bytes>': %s" % by_file.reason),
                 "%s: emboss_bytes raised %r %r, emboss %r %r"
                 % (name, by_memory, by_memory.lines, by_file, by_file.lines))


@contextlib.contextmanager
def input_route(route):
    """Every input given as a memory file, or every one through a pipe."""
    saved = _memory._PIPED_INPUT_FROM
    _memory._PIPED_INPUT_FROM = 1 << 62 if route == "memory file" else 0
    try:
        yield
    finally:
        _memory._PIPED_INPUT_FROM = saved


ROUTES = ("memory file", "pipe")


def test_layouts(directory):
    for route in ROUTES:
        with input_route(route):
            for name, layout in LAYOUTS.items():
                for width in range(1, 8):
                    data = encode(image(width, height=5, width=width), **layout)
                    same_outcome("%s, width %d, input by %s" % (name, width, route),
                                 through_file(directory, data), through_memory(data))
    # Any object with a buffer, contiguous or not, and the file shared with
    # a larger buffer.
    data = encode(image(8, height=6, width=5))
    expected = through_file(directory, data)
    spread = bytearray(2 * len(data))
    spread[::2] = data
    for name, buffer in [("bytearray", bytearray(data)), ("memoryview", memoryview(data)),
                         ("a NumPy array of the bytes", np.frombuffer(data, np.uint8)),
                         ("a 2-D NumPy array", np.frombuffer(data[:len(data) // 2 * 2],
                                                             np.uint8).reshape(-1, 2)),
                         ("a strided memoryview", memoryview(spread)[::2]),
                         ("a slice of a larger buffer", memoryview(b"xx" + data + b"yy")[2:-2])]:
        if name == "a 2-D NumPy array" and len(data) % 2:
            continue
        check(kestrovin.emboss_bytes(buffer) == expected, "emboss_bytes of %s differs" % name)
    try:
        kestrovin.emboss_bytes("BM not bytes")
        check(False, "emboss_bytes took a str")
    except TypeError:
        pass


def trailer_to_size(size):
    """A valid file of exactly size bytes: a 1 x 1 image and a trailer."""
    head = encode(image(3, height=1, width=1))
    return encode(image(3, height=1, width=1), trailer=bytes(size - len(head)))


def test_pipe_sizes(directory):
    """Outputs that the pipe holds whole, that just miss, and far larger
    ones that are read while the library writes them; inputs on both sides
    of the size from which they go through a pipe, and far larger ones
    that a thread writes while the library reads them."""
    largest = _memory._LARGEST_PIPE
    edge = largest - _memory._PIPE_SLACK
    piped = _memory._PIPED_INPUT_FROM
    for size in (edge - 1, edge, edge + 1, largest + 1, 3 * largest + 7, piped - 1, piped,
                 piped + 3 * largest + 5):
        data = trailer_to_size(size)
        check(through_memory(data) == through_file(directory, data),
              "an output of %d bytes (the pipe holds %d, inputs from %d are piped): "
              "emboss_bytes differs" % (size, largest, piped))
    big = encode(image(4, height=700, width=701))
    expected = through_file(directory, big)
    result = through_memory(big)
    check(type(result) is bytes and hash(result) == hash(bytes(bytearray(result))),
          "a large output read into new bytes: %s" % type(result).__name__)
    saved, _memory._make_bytes = _memory._make_bytes, None  # as where it isn't CPython
    try:
        result = through_memory(big)
        check(type(result) is bytes and result == expected, "read into a bytearray: differs")
    finally:
        _memory._make_bytes = saved
    for route in ROUTES:
        with input_route(route):
            check(through_memory(big) == through_file(directory, big),
                  "700 x 701, input by %s: emboss_bytes differs" % route)
            missing = encode(image(5, height=701, width=702), drop_last_padding=True)
            check(through_memory(missing) == through_file(directory, missing),
                  "701 x 702, the last row's padding missing, input by %s: emboss_bytes differs"
                  % route)


def open_descriptors():
    return sorted(os.listdir("/proc/self/fd"))


def test_large_refused(directory):
    """A large input refused while a thread still writes it: the call
    returns with emboss()'s failure, the thread ends, no descriptor stays
    open; the same for rows that never come and bytes that don't end."""
    size = _memory._PIPED_INPUT_FROM + 3 * _memory._LARGEST_PIPE
    good = trailer_to_size(size)
    rows = encode(image(14, height=size // 3900, width=1300))
    cases = [
        ("no signature", b"XY" + good[2:]),
        ("32-bit", with_field(good, 28, 32, 2)),
        ("a header claiming more rows than there are", with_field(good, 22, size)),
        ("rows cut short", rows[:len(rows) - 20000]),
    ]
    threads_before, descriptors_before = threading.active_count(), open_descriptors()
    for name, data in cases:
        outcome = []
        call = threading.Thread(target=lambda: outcome.append(through_memory(data)), daemon=True)
        call.start()
        call.join(120)
        if not check(not call.is_alive(), "%s: emboss_bytes still runs after 120 s" % name):
            return
        same_outcome("%s, %d bytes" % (name, len(data)), through_file(directory, data),
                     outcome[0])
    check(threading.active_count() == threads_before, "threads left: %s" % threading.enumerate())
    check(open_descriptors() == descriptors_before,
          "descriptors left open: %s, were %s" % (open_descriptors(), descriptors_before))


def test_feeding_fails(directory):
    """A write that fails in the thread feeding the input: the call raises
    that error, not what the library made of the part it got, and ends."""
    data = trailer_to_size(_memory._PIPED_INPUT_FROM + 3 * _memory._LARGEST_PIPE)
    writev = os.writev

    def failing(descriptor, buffers):
        if threading.current_thread().name == "kestrovin-input":
            raise OSError(5, "Input/output error")
        return writev(descriptor, buffers)

    outcome = []

    def call():
        try:
            kestrovin.emboss_bytes(data)
            outcome.append("no error")
        except Exception as error:  # noqa: BLE001  reported below
            outcome.append(error)

    os.writev = failing
    try:
        caller = threading.Thread(target=call, daemon=True)
        caller.start()
        caller.join(120)
    finally:
        os.writev = writev
    check(not caller.is_alive() and type(outcome[0]) is OSError and outcome[0].errno == 5,
          "a failed write feeding the input: %r" % outcome)
    check(through_memory(data) == through_file(directory, data), "the next call differs")


def test_feeding_and_fork():
    """A child forked while an input is being fed closes its copy of the
    pipe's write end (the library would wait for end of file as long as the
    child lived), and a feed nobody reads stops when it is finished."""
    data = bytes(4 * _memory._LARGEST_PIPE)
    feed = _memory._InputPipe(_memory._Segments([memoryview(data)]))
    try:
        child = os.fork()
        if child == 0:
            try:
                os.fstat(feed.write_end)
                code = 1
            except OSError:
                code = 0
            os._exit(code)
        _, status = os.waitpid(child, 0)
        check(status == 0, "a forked child kept the input pipe's write end")
    finally:
        finisher = threading.Thread(target=feed.finish, daemon=True)
        finisher.start()
        finisher.join(60)
    check(not finisher.is_alive() and not feed.thread.is_alive(),
          "a feed nobody read did not stop")


def test_bmp_suite(directory):
    names = sorted(SUITE.glob("*/*.bmp"))
    check(len(names) > 80, "the BMP suite is not at %s" % SUITE)
    embossed = 0
    for path in names:
        data = read(path)
        by_file = through_file(directory, data)
        for route in ROUTES:
            with input_route(route):
                same_outcome("%s, input by %s" % (path.relative_to(SUITE), route), by_file,
                             through_memory(data))
        embossed += isinstance(by_file, bytes)
    check(embossed >= 3, "only %d files of the BMP suite were embossed" % embossed)


def with_field(data, offset, value, size=4):
    changed = bytearray(data)
    changed[offset:offset + size] = value.to_bytes(size, "little", signed=True)
    return bytes(changed)


def test_refused(directory):
    good = encode(image(5, height=4, width=3))
    refused = [
        ("shorter than the file header", SHORT_FILE, "Cannot read BMP file header"),
        ("empty", b"", "Cannot read BMP file header"),
        ("no signature", b"XY" + good[2:], "Not a valid BMP file (invalid signature)"),
        ("no info header", good[:20], "Cannot read BMP info header"),
        ("32-bit", with_field(good, 28, 32, 2), "Only 24-bit BMP files are supported"),
        ("an OS/2 header", with_field(good, 14, 12), "Unsupported BMP info header"),
        ("compressed", with_field(good, 30, 1), "Only uncompressed BMP files are supported"),
        ("width 0", with_field(good, 18, 0), "Invalid image dimensions 0x4"),
        ("offset inside the headers", with_field(good, 10, 20), "Invalid pixel data offset"),
        ("a missing row", good[:54 + 12 * 2], "Cannot read pixel data at row 1"),
    ]
    for route in ROUTES:
        with input_route(route):
            for name, data, reason in refused:
                name = "%s, input by %s" % (name, route)
                by_file, by_memory = through_file(directory, data), through_memory(data)
                if same_outcome(name, by_file, by_memory):
                    check(by_memory.reason == reason and by_memory.input == "<bytes>",
                          "%s: reason %r, input %r" % (name, by_memory.reason, by_memory.input))


def test_no_file_written(directory):
    """On Linux nothing reaches a file system: with the temporary folder
    gone, the calls work as before. Where memory files can't be had, the
    temporary folder is removed after each call, a failed one too."""
    data = encode(image(6, height=3, width=4))
    expected = through_file(directory, data)
    saved = tempfile.tempdir
    tempfile.tempdir = str(directory / "no such folder")
    try:
        check(through_memory(data) == expected, "emboss_bytes wrote a temporary file")
        check(isinstance(through_memory(SHORT_FILE), kestrovin.KestrovinError),
              "a refused file without a temporary folder")
        scratch = directory / "scratch"
        scratch.mkdir()
        tempfile.tempdir = str(scratch)
        _memory._IN_MEMORY = False
        check(through_memory(data) == expected, "through a temporary folder: output differs")
        check(same_outcome("through a temporary folder, a short file",
                           through_file(directory, SHORT_FILE), through_memory(SHORT_FILE)),
              "through a temporary folder: the failure differs")
        rgb = image(7, height=5, width=3)
        check((kestrovin.emboss_array(rgb) == decode(through_file(directory, encode(rgb)), 5, 3))
              .all(), "emboss_array through a temporary folder differs")
        check(os.listdir(scratch) == [], "left in the temporary folder: %s" % os.listdir(scratch))
    finally:
        _memory._IN_MEMORY = _memory._in_memory_possible()
        tempfile.tempdir = saved


def test_threads_and_fork(directory):
    """Threads at once, some sharing the kept input file and some with
    their own, some with inputs through pipes and fed by threads, each get
    their own output; so does a forked child."""
    inputs = [encode(image(seed, height=40 + seed, width=30 + seed)) for seed in range(12)]
    inputs += [encode(image(seed, height=900 + seed, width=800)) for seed in range(2)]
    expected = [through_file(directory, data) for data in inputs]
    for route in ROUTES:
        results = [None] * len(inputs)

        def work(index):
            for _ in range(5):
                results[index] = kestrovin.emboss_bytes(inputs[index])
                if results[index] != expected[index]:
                    return

        with input_route(route):
            threads = [threading.Thread(target=work, args=(index,))
                       for index in range(len(inputs))]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        check(results == expected, "threads at once, inputs by %s: an output differs" % route)
    kestrovin.emboss_bytes(inputs[0])  # the parent has a kept file before the fork
    child = os.fork()
    if child == 0:
        code = 1
        try:
            die_with_parent()  # a test that is stopped meanwhile takes it along
            code = 0 if kestrovin.emboss_bytes(inputs[1]) == expected[1] else 1
        finally:
            os._exit(code)
    child_ok = kestrovin.emboss_bytes(inputs[2]) == expected[2]
    _, status = os.waitpid(child, 0)
    check(child_ok and status == 0, "after a fork: parent %s, child status %d" % (child_ok, status))


def test_verbose(directory):
    captured = io.StringIO()
    with contextlib.redirect_stdout(captured):
        kestrovin.emboss_bytes(encode(image(9, height=2, width=3)), verbose=True)
        try:
            kestrovin.emboss_bytes(SHORT_FILE, verbose=True)
        except kestrovin.KestrovinError:
            pass
    check(captured.getvalue() == "Input image: 3x2 pixels\nInput image loaded successfully\n"
          "Applying emboss filter...\nError: Cannot read BMP file header\n",
          "verbose: printed %r" % captured.getvalue())
    quiet = io.StringIO()
    with contextlib.redirect_stdout(quiet):
        kestrovin.emboss_bytes(encode(image(9, height=2, width=3)))
    check(quiet.getvalue() == "", "printed without verbose: %r" % quiet.getvalue())


def library_result(directory, rgb, top_down):
    """The library's embossed pixels for rgb stored as a file."""
    height, width = rgb.shape[:2]
    output = through_file(directory, encode(np.ascontiguousarray(rgb), top_down=top_down))
    return decode(output, height, width)


def test_arrays(directory):
    base = image(11, height=40, width=50)
    arrays = [("%d x %d" % (h, w), image(h * 100 + w, height=h, width=w))
              for h, w in [(1, 1), (1, 9), (9, 1), (2, 2), (5, 3), (4, 5), (6, 7), (3, 13),
                           (17, 31)]]
    arrays += [
        ("a strided slice", base[3:30:2, 5:44:3]),
        ("a reversed slice", base[::-1, ::-2]),
        ("a Fortran-order array", np.asfortranarray(base[:21, :33])),
        ("channels reversed", base[:, :, ::-1]),
        ("a transposed view", base.transpose(1, 0, 2)),
    ]
    for name, rgb in arrays:
        before = rgb.copy()
        result = kestrovin.emboss_array(rgb)
        check(result.shape == rgb.shape and result.dtype == np.uint8
              and result.flags.c_contiguous and result.flags.writeable,
              "%s: the result is %s %s %s" % (name, result.shape, result.dtype, result.flags))
        for top_down in (False, True):
            expected = library_result(directory, rgb, top_down)
            check((result == expected).all(), "%s, %s: emboss_array differs from the library"
                  % (name, "top-down" if top_down else "bottom-up"))
        check((rgb == before).all(), "%s: emboss_array changed its input" % name)
    # Each channel alone: BGR in, the same channels out reversed.
    check((kestrovin.emboss_array(base[:, :, ::-1]) == kestrovin.emboss_array(base)[:, :, ::-1])
          .all(), "the channel order changed the result")


def refusal(call, argument, kind, *words):
    try:
        call(argument)
    except kind as error:
        return all(word in str(error) for word in words) or str(error)
    except Exception as error:  # noqa: BLE001  reported as the wrong kind
        return "%s: %s" % (type(error).__name__, error)
    return "accepted"


def test_refused_arrays():
    cases = [
        ("grey (H, W)", np.zeros((4, 5), np.uint8), ValueError, "(H, W, 3)", "dstack"),
        ("(H, W, 4) with alpha", np.zeros((4, 5, 4), np.uint8), ValueError, "[:, :, :3]"),
        ("(H, W, 1)", np.zeros((4, 5, 1), np.uint8), ValueError, "(H, W, 3)"),
        ("4-D", np.zeros((2, 4, 5, 3), np.uint8), ValueError, "(H, W, 3)"),
        ("no rows", np.zeros((0, 5, 3), np.uint8), ValueError, "at least one pixel"),
        ("uint16", np.zeros((4, 5, 3), np.uint16), TypeError, "uint8", "uint16"),
        ("float", np.zeros((4, 5, 3), np.float32), TypeError, "uint8", "float32"),
        ("bool", np.zeros((4, 5, 3), bool), TypeError, "uint8"),
        ("a list", [[[0, 0, 0]]], TypeError, "NumPy array"),
    ]
    for name, argument, kind, *words in cases:
        outcome = refusal(kestrovin.emboss_array, argument, kind, *words)
        check(outcome is True, "emboss_array of %s: %s" % (name, outcome))


def test_images():
    rgb = image(12, height=23, width=17)
    im = Image.fromarray(rgb)
    result = kestrovin.emboss_image(im)
    check(isinstance(result, Image.Image) and result.mode == "RGB" and result.size == (17, 23),
          "emboss_image gave %r" % result)
    check((np.asarray(result) == kestrovin.emboss_array(rgb)).all(),
          "emboss_image differs from emboss_array")
    check((np.asarray(im) == rgb).all(), "emboss_image changed its input")
    for mode in ("L", "RGBA", "P", "I;16"):
        outcome = refusal(kestrovin.emboss_image, im.convert(mode) if mode != "I;16"
                          else Image.new(mode, (3, 3)), ValueError, repr(mode), "convert('RGB')")
        check(outcome is True, "emboss_image of mode %s: %s" % (mode, outcome))
    outcome = refusal(kestrovin.emboss_image, rgb, TypeError, "PIL.Image.Image")
    check(outcome is True, "emboss_image of an array: %s" % outcome)


def test_without_numpy(directory):
    """NumPy is needed by emboss_array only, when it is called."""
    data = encode(image(13, height=3, width=3))
    (directory / "in.bmp").write_bytes(data)
    code = ("import sys; sys.modules['numpy'] = None\n"
            "import kestrovin\n"
            "out = kestrovin.emboss_bytes(open(sys.argv[1], 'rb').read())\n"
            "try:\n"
            "    kestrovin.emboss_array(None)\n"
            "except ImportError as error:\n"
            "    print(error.name, error)\n"
            "sys.stdout.buffer.write(out)\n")
    environment = dict(os.environ, PYTHONPATH=str(ROOT / "python"), PYTHONDONTWRITEBYTECODE="1")
    done = processes.run([sys.executable, "-c", code, str(directory / "in.bmp")],
                         env=environment, timeout=60)
    first, _, output = done.stdout.partition(b"\n")
    check(done.returncode == 0 and first.startswith(b"numpy ") and b"install" in first
          and output == through_file(directory, data),
          "without NumPy: exit %d, %r, %s" % (done.returncode, first, done.stderr[-300:]))


def main():
    global processes
    with Processes() as processes:
        with tempfile.TemporaryDirectory() as name:
            directory = pathlib.Path(name)
            for test in (test_layouts, test_pipe_sizes, test_large_refused, test_feeding_fails,
                         test_bmp_suite, test_refused, test_no_file_written,
                         test_threads_and_fork, test_verbose, test_arrays, test_without_numpy):
                test(directory)
        test_feeding_and_fork()
        test_refused_arrays()
        test_images()
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
