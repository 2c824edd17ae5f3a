"""The kestrovin Python module (python/kestrovin) as a caller uses it.

- emboss() writes the oracle's bytes, for os.PathLike paths with names that
  are not ASCII, and returns None;
- a refused file, a missing input and a missing output directory raise
  KestrovinError naming both paths, with the operating system's reason where
  the library prints none, and leave no output;
- the library is found in the order documented, and when it can't be, the
  ImportError lists every place tried and names KESTROVIN_LIBRARY;
- emboss_many() with one bad file among good ones returns exactly that
  failure, and every good output is exact.

Usage: python_module_test.py PATH/TO/libkestrovin.so [PATH/TO/kestrovin]
(with the program, each failure's diagnostic is checked to be the error's)
"""
import errno
import os
import pathlib
import pickle
import shutil
import subprocess
import sys
import tempfile

from processes import Processes
from python_support import SHORT_FILE, Checks, read, write_image

ROOT = pathlib.Path(__file__).resolve().parents[2]
LIBRARY = os.path.abspath(sys.argv[1])
PROGRAM = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
os.environ["KESTROVIN_LIBRARY"] = LIBRARY
sys.path.insert(0, str(ROOT / "python"))
import kestrovin  # noqa: E402

checks = Checks()
check = checks.check
# The test's processes, each in a session of its own, all ended when main's
# block is left, however it is left (see support/processes.py).
processes = None


def leftovers(directory):
    return [name for name in os.listdir(directory) if name.startswith(".kestrovin-")]


def test_emboss(directory):
    source = directory / "r\u00e9sum\u00e9-\u65e5\u672c.bmp"
    target = directory / "\U0001F600 embossed.bmp"
    expected = write_image(source, seed=1)
    result = kestrovin.emboss(source, target)
    check(result is None, "emboss returned %r" % (result,))
    check(target.exists() and read(target) == expected, "emboss: output differs from the oracle")
    # str paths, and the output over the input itself.
    kestrovin.emboss(str(target), str(target))
    check(read(target) != expected and len(read(target)) == len(expected),
          "emboss onto its input: the file was not embossed again")


def run_python(code, *args, root=ROOT, library=LIBRARY, settings=(), **options):
    """Runs code in a child /usr/bin/python3 that imports the module of the
    tree at root (this one), with settings added to its environment;
    returns the CompletedProcess (stdout as bytes)."""
    environment = dict(os.environ, KESTROVIN_LIBRARY=library, PYTHONDONTWRITEBYTECODE="1",
                       PYTHONPATH=os.pathsep.join([str(root / "python"),
                                                   str(root / "tests" / "support")]),
                       **dict(settings))
    # C's stdout buffered, as usual: with PYTHONUNBUFFERED it writes a line
    # in pieces, between which another thread's writes may land.
    environment.pop("PYTHONUNBUFFERED", None)
    options.setdefault("stdout", subprocess.PIPE)
    return processes.run([sys.executable, "-c", code, *map(str, args)], stderr=subprocess.PIPE,
                         env=environment, timeout=120, **options)


def set_bit_count(path, bits):
    data = bytearray(read(path))
    data[28:30] = bits.to_bytes(2, "little")
    path.write_bytes(bytes(data))


# A failure through emboss(): (what, input, output, the OSError class or None,
# errno, str(error), reason). {D} is the case's directory. The rows of the
# shared diagnosis table, in its order, then the library's own lines.
FAILURES = [
    ("row 1: an input name that isn't UTF-8", b"{D}/\xff.bmp", "{D}/out.bmp", OSError,
     errno.EILSEQ, "cannot open '{D}/\\xff.bmp': the name is not valid UTF-8",
     "the name is not valid UTF-8"),
    ("row 1: an output name that isn't UTF-8", "{D}/good.bmp", b"{D}/\xfe.bmp", OSError,
     errno.EILSEQ, "cannot create '{D}/\\xfe.bmp': the name is not valid UTF-8",
     "the name is not valid UTF-8"),
    ("row 2: a directory as input", "{D}", "{D}/out.bmp", IsADirectoryError, errno.EISDIR,
     "cannot open '{D}': Is a directory", "Is a directory"),
    ("row 3: a missing input", "{D}/missing.bmp", "{D}/out.bmp", FileNotFoundError, errno.ENOENT,
     "cannot open '{D}/missing.bmp': No such file or directory", "No such file or directory"),
    ("row 3: an empty input name", "", "{D}/out.bmp", FileNotFoundError, errno.ENOENT,
     "cannot open '': No such file or directory", "No such file or directory"),
    ("row 4: a directory as output", "{D}/good.bmp", "{D}", IsADirectoryError, errno.EISDIR,
     "cannot create '{D}': Is a directory", "Is a directory"),
    ("row 5: an empty output name", "{D}/good.bmp", "", FileNotFoundError, errno.ENOENT,
     "cannot create '': No such file or directory", "No such file or directory"),
    ("row 6: a missing output directory", "{D}/good.bmp", "{D}/no such dir/out.bmp",
     FileNotFoundError, errno.ENOENT,
     "cannot create '{D}/no such dir/out.bmp': No such file or directory",
     "No such file or directory"),
    ("row 6: a file as the output's directory", "{D}/good.bmp", "{D}/short.bmp/out.bmp",
     NotADirectoryError, errno.ENOTDIR, "cannot create '{D}/short.bmp/out.bmp': Not a directory",
     "Not a directory"),
    ("an Error line: a short file", "{D}/short.bmp", "{D}/out.bmp", None, None,
     "'{D}/short.bmp': Cannot read BMP file header", "Cannot read BMP file header"),
    ("an Error line: a 32-bit file", "{D}/p32.bmp", "{D}/out.bmp", None, None,
     "'{D}/p32.bmp': Only 24-bit BMP files are supported", "Only 24-bit BMP files are supported"),
]


def fill(template, directory):
    if isinstance(template, bytes):
        return template.replace(b"{D}", os.fsencode(directory))
    return template.replace("{D}", str(directory))


def check_failure(name, source, target, kind, code, message, reason, call=None):
    """Runs one failing call; checks the error and that no output appeared."""
    try:
        (call or kestrovin.emboss)(source, target)
    except kestrovin.KestrovinError as error:
        paths = (os.fsdecode(source), os.fsdecode(target))
        check((error.input, error.output) == paths,
              "%s: the error names %r, %r" % (name, error.input, error.output))
        check(str(error) == message, "%s: the message is %r, not %r" % (name, str(error), message))
        check(error.reason == reason, "%s: the reason is %r" % (name, error.reason))
        if kind is None:
            check(not isinstance(error, OSError) and error.errno is None,
                  "%s: an OSError (%r) for the library's own line" % (name, error.errno))
            check(error.lines and error.lines[-1] == "Error: " + reason,
                  "%s: the lines are %r" % (name, error.lines))
        else:
            check(type(error).__mro__[1:3] == (kestrovin.KestrovinError, kind)
                  and error.errno == code and error.strerror == os.strerror(code),
                  "%s: %s, errno %r, not %s" % (name, type(error).__name__, error.errno,
                                                kind.__name__))
        copy = pickle.loads(pickle.dumps(error))
        check(type(copy) is type(error) and str(copy) == str(error) and copy.lines == error.lines
              and copy.errno == error.errno, "%s: the error does not pickle whole" % name)
        return error
    check(False, "%s: no KestrovinError" % name)
    return None


def test_failures(directory):
    short = directory / "short.bmp"
    short.write_bytes(SHORT_FILE)
    write_image(directory / "good.bmp", seed=2)
    write_image(directory / "p32.bmp", seed=3)
    set_bit_count(directory / "p32.bmp", 32)
    before = sorted(os.listdir(directory))
    for name, source, target, kind, code, message, reason in FAILURES:
        check_failure(name, fill(source, directory), fill(target, directory), kind, code,
                      fill(message, directory), reason)
    check(sorted(os.listdir(directory)) == before,
          "failures changed the directory: %s" % sorted(os.listdir(directory)))
    check(read(short) == SHORT_FILE, "a refused input was changed")
    check_program(FAILURES, directory)


def check_program(cases, directory):
    """The program decides by the same table: its diagnostic is the error's."""
    if PROGRAM is None:
        return
    # It brings its own sanitizer runtime, if any: none is preloaded for it.
    environment = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    for name, source, target, kind, code, message, reason in cases:
        done = processes.run([PROGRAM, fill(source, directory), fill(target, directory)],
                             timeout=60, env=environment)
        said = done.stderr.decode("utf-8", "backslashreplace")
        check(done.returncode == 1 and said == "kestrovin: %s\n" % fill(message, directory),
              "%s: the program says %r" % (name, said))


# Rows that need a process without the power to ignore permissions: run by
# the test itself in a child, as nobody when the test runs as root.
UNPRIVILEGED = """
import os, sys, pathlib
directory = pathlib.Path(sys.argv[1])
sys.argv = [sys.argv[0]] + sys.argv[2:]
__file__ = %r
exec(open(__file__).read().split("# -- " + "main --")[0])
with Processes() as processes:
    for name, source, target, kind, code, message, reason in PERMISSION_FAILURES:
        check_failure(name, fill(source, directory), fill(target, directory), kind, code,
                      fill(message, directory), fill(reason, directory))
    check_program(PERMISSION_FAILURES, directory)
sys.exit(checks.report())
"""

PERMISSION_FAILURES = [
    ("row 3: an unreadable input", "{D}/unreadable.bmp", "{D}/out.bmp", PermissionError,
     errno.EACCES, "cannot open '{D}/unreadable.bmp': Permission denied", "Permission denied"),
    ("row 7: an unwritable output directory", "{D}/good.bmp", "{D}/ro/out.bmp", PermissionError,
     errno.EACCES, "cannot create '{D}/ro/out.bmp': Permission denied (the output is written to "
     "a new file in '{D}/ro' and renamed into place, so '{D}/ro' must be writable)",
     "Permission denied (the output is written to a new file in '{D}/ro' and renamed into "
     "place, so '{D}/ro' must be writable)"),
    ("row 7: a writable file in an unwritable directory", "{D}/good.bmp", "{D}/ro/w.bmp",
     PermissionError, errno.EACCES, "cannot create '{D}/ro/w.bmp': Permission denied (the output "
     "is written to a new file in '{D}/ro' and renamed into place, so '{D}/ro' must be writable)",
     "Permission denied (the output is written to a new file in '{D}/ro' and renamed into "
     "place, so '{D}/ro' must be writable)"),
    ("row 8: a read-only output", "{D}/good.bmp", "{D}/readonly.bmp", PermissionError,
     errno.EACCES, "cannot create '{D}/readonly.bmp': Permission denied", "Permission denied"),
]


def copy_for_nobody(place):
    """Copies what the unprivileged child reads (this test, its helpers, the
    module, the library and the program) to place, readable by all: the
    tree may lie in a folder nobody can't enter, under any umask. Returns
    the copy's root, library and program."""
    name = pathlib.Path(__file__).name
    for source, target in ((pathlib.Path(__file__), "tests/python/" + name),
                           (ROOT / "tests" / "support", "tests/support"),
                           (ROOT / "python" / "kestrovin", "python/kestrovin"),
                           (LIBRARY, "bin/libkestrovin.so.1"), (PROGRAM, "bin/kestrovin")):
        if source is None:
            continue
        source, target = pathlib.Path(source), place / target
        if source.is_dir():
            shutil.copytree(source, target, ignore=shutil.ignore_patterns("__pycache__"))
        else:
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(source, target)
    for path in [place, *place.rglob("*")]:
        path.chmod(0o755 if path.is_dir() or os.access(path, os.X_OK) else 0o644)
    return place, str(place / "bin" / "libkestrovin.so.1"), PROGRAM and str(place / "bin" / "kestrovin")


def test_permission_failures(directory):
    write_image(directory / "good.bmp", seed=4)
    (directory / "good.bmp").chmod(0o644)  # under any umask
    write_image(directory / "unreadable.bmp", seed=5)
    (directory / "unreadable.bmp").chmod(0)
    (directory / "ro").mkdir()
    (directory / "ro" / "w.bmp").write_bytes(SHORT_FILE)
    (directory / "ro" / "w.bmp").chmod(0o666)
    (directory / "ro").chmod(0o555)
    (directory / "readonly.bmp").write_bytes(SHORT_FILE)
    (directory / "readonly.bmp").chmod(0o444)
    options = {}
    tree, library, program, settings = ROOT, LIBRARY, PROGRAM, {}
    if os.geteuid() == 0:
        options = dict(user=65534, group=65534, extra_groups=[], cwd=directory)
        directory.chmod(0o777)
        for place in directory.parents[:2]:
            place.chmod(place.stat().st_mode | 0o755)
        tree, library, program = copy_for_nobody(directory.parent / "for-nobody")
        # The program's copy finds the library's beside it.
        settings = dict(LD_LIBRARY_PATH=os.path.dirname(library))
    done = run_python(UNPRIVILEGED % str(tree / "tests" / "python" / pathlib.Path(__file__).name),
                      directory, library, *([program] if program else []),
                      root=tree, library=library, settings=settings, **options)
    print("as an unprivileged user: %s" % done.stdout.decode().strip()[-40:].split("\n")[-1])
    check(done.returncode == 0, "permission failures:\n%s%s"
          % (done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")))
    check(read(directory / "ro" / "w.bmp") == SHORT_FILE, "row 7: the old output was changed")
    (directory / "ro").chmod(0o755)


# Rows 9 and 10: the library's "Cannot write" line, and the system's reason.
WRITE_FAILURE = """
import resource, sys, kestrovin
if sys.argv[3] != "-":
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[3]), resource.RLIM_INFINITY))
try:
    kestrovin.emboss(sys.argv[1], sys.argv[2])
except kestrovin.KestrovinError as error:
    print(type(error).__name__, error.errno, error.reason, sep="|")
    print(str(error))
"""


def on_full_file_system(what, mount, command, environment, stdout_into=None):
    """Runs command where mount is a full 64 KiB file system of its own (in
    a user and mount namespace), its standard output into the file
    stdout_into there if given; None, once said why, where none can be
    mounted."""
    if shutil.which("unshare") is None:
        print("%s not tried: no unshare" % what)
        return None
    mount.mkdir()
    redirect = ' > "$1/%s"' % stdout_into if stdout_into else ""
    script = ('mount -t tmpfs -o size=64k tmpfs "$1" || exit 1; cat /dev/zero > "$1/filler"'
              ' 2>/dev/null; exec%s; shift; exec "$@"' % redirect)
    done = processes.run(["unshare", "-rm", "sh", "-c", script, "sh", str(mount)] + command,
                         timeout=120, env=environment)
    if done.returncode != 0 and b"mount" in done.stderr:
        print("%s not tried: a small file system can't be mounted here" % what)
        return None
    return done


def test_write_failures(directory):
    source = directory / "big.bmp"
    write_image(source, seed=6, height=300, width=301)
    size = source.stat().st_size
    # Row 10: a file-size limit (Python ignores SIGXFSZ) below the output's size.
    target = directory / "limited.bmp"
    done = run_python(WRITE_FAILURE, source, target, size // 2)
    first = "'%s': Cannot write pixel data at row " % source
    lines = done.stdout.decode().splitlines()
    check(len(lines) == 3 and lines[0].startswith("KestrovinOSError|%d|Cannot write " % errno.EFBIG)
          and lines[1].startswith(first)
          and lines[2] == "cannot write '%s': File too large" % target,
          "row 10: %r %r" % (lines, done.stderr))
    # Row 11: the write's own errno, for a device and for a FIFO whose
    # reader goes away (Python ignores SIGPIPE: the write fails with EPIPE).
    import threading
    fifo = directory / "fifo.bmp"
    os.mkfifo(fifo)

    def read_a_little():
        with open(fifo, "rb") as reader:
            reader.read(100)

    reader = threading.Thread(target=read_a_little, daemon=True)
    reader.start()
    for target, code in (("/dev/full", errno.ENOSPC), (str(fifo), errno.EPIPE)):
        try:
            kestrovin.emboss(source, target)
            error = None
        except kestrovin.KestrovinError as failure:
            error = failure
        reason = os.strerror(code)
        check(error is not None and error.errno == code and isinstance(error, OSError)
              and str(error).startswith(first)
              and str(error).endswith("\ncannot write '%s': %s" % (target, reason))
              and error.reason.startswith("Cannot write ") and error.reason.endswith(": " + reason),
              "row 11, %s: %r" % (target, error))
    reader.join(timeout=30)
    # Row 9: a full file system, where a small one can be mounted.
    mount = directory / "full"
    done = on_full_file_system(
        "row 9", mount, [sys.executable, "-c", WRITE_FAILURE, str(source),
                         str(mount / "out.bmp"), "-"],
        dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "python"),
                                                     str(ROOT / "tests" / "support")])))
    if done is None:
        return
    lines = done.stdout.decode().splitlines()
    check(len(lines) == 3 and lines[0].startswith("KestrovinOSError|%d|Cannot write "
                                                  % errno.ENOSPC)
          and lines[1].startswith("'%s': Cannot write " % source)
          and lines[2] == "cannot write '%s': No space left on device" % (mount / "out.bmp"),
          "row 9: %r %r" % (lines, done.stderr))


# The lines on descriptor 1: captured, never printed unless asked; what
# another thread writes there meanwhile is passed on; an output through
# /dev/stdout still gets the image.
STANDARD_OUTPUT = """
import contextlib, io, os, sys, threading, time, kestrovin
source, target, case = sys.argv[1:4]
if case == "quiet":
    kestrovin.emboss(source, target)
    try:
        kestrovin.emboss(source + ".missing", target)
    except FileNotFoundError:
        pass
elif case == "verbose":
    text = io.StringIO()
    with contextlib.redirect_stdout(text):
        kestrovin.emboss(source, target, verbose=True)
        try:
            kestrovin.emboss(source + ".short", target, verbose=True)
        except kestrovin.KestrovinError:
            pass
    sys.stderr.write(text.getvalue())
elif case == "thread":
    stop = threading.Event()
    def tick():
        number = 0
        while not stop.is_set():
            os.write(1, b"tick %d\\n" % number)
            number += 1
            if number % 64 == 0:
                time.sleep(0.001)  # a bounded output, however slow the calls
        os.write(1, b"ticks %d\\n" % number)
    thread = threading.Thread(target=tick, daemon=True)
    thread.start()
    try:
        for _ in range(200):
            kestrovin.emboss(source, target)
    finally:
        stop.set()
        thread.join()
elif case == "stdout":
    kestrovin.emboss(source, "/dev/stdout")
elif case in ("lines", "pieces"):
    # Another thread prints while this one calls emboss 1,000 times: whole
    # lines, or lines in pieces, never flushed on purpose. Each thread pauses
    # a millisecond every 64 lines, so that what the parent collects stays
    # small even where the calls are slow (a debug build took gigabytes).
    stop = threading.Event()
    def printer():
        number = 0
        while not stop.is_set():
            if case == "lines":
                print("LOG tick %d" % number)
            else:
                sys.stdout.write("LOG ")
                sys.stdout.write("tick ")
                sys.stdout.write("%d\\n" % number)
            number += 1
            if number % 64 == 0:
                time.sleep(0.001)  # a bounded output, however slow the calls
    thread = threading.Thread(target=printer, daemon=True)
    thread.start()
    try:
        for _ in range(1000):
            kestrovin.emboss(source, target)
    finally:
        stop.set()
        thread.join()
"""


def test_standard_output(directory):
    source, target = directory / "in.bmp", directory / "out.bmp"
    expected = write_image(source, seed=7)
    lines = ("Input image: 13x9 pixels\nInput image loaded successfully\n"
             "Applying emboss filter...\n")
    done = run_python(STANDARD_OUTPUT, source, target, "quiet")
    check(done.returncode == 0 and done.stdout == b"" and done.stderr == b"",
          "quiet: printed %r %r" % (done.stdout, done.stderr))
    (directory / "in.bmp.short").write_bytes(SHORT_FILE)
    done = run_python(STANDARD_OUTPUT, source, target, "verbose")
    check(done.returncode == 0 and done.stdout == b""
          and done.stderr.decode() == lines + "Error: Cannot read BMP file header\n",
          "verbose: the lines did not reach sys.stdout: %r %r" % (done.stdout, done.stderr))
    done = run_python(STANDARD_OUTPUT, source, target, "thread")
    out = done.stdout.decode().splitlines()
    count = int(out[-1].split()[1]) if out and out[-1].startswith("ticks ") else -1
    check(done.returncode == 0 and sorted(out[:-1], key=lambda line: int(line.split()[-1]))
          == ["tick %d" % n for n in range(count)],
          "another thread's writes to descriptor 1: lost or mixed (%d ticks, %d lines) %r"
          % (count, len(out), done.stderr[-500:]))
    check(read(target) == expected, "thread: the output differs")
    # Nothing of the library's reaches the real standard output, however
    # another thread prints, buffered or not.
    for case in ("lines", "pieces"):
        for unbuffered in (False, True):
            settings = {"env": dict(os.environ, KESTROVIN_LIBRARY=LIBRARY,
                                    PYTHONDONTWRITEBYTECODE="1", PYTHONUNBUFFERED="1",
                                    PYTHONPATH=str(ROOT / "python"))} if unbuffered else {}
            if unbuffered:
                done = processes.run([sys.executable, "-c", STANDARD_OUTPUT, str(source),
                                      str(target), case], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, timeout=120, **settings)
            else:
                done = run_python(STANDARD_OUTPUT, source, target, case)
            text = done.stdout.decode(errors="replace")
            leaked = [word for word in ("Input image", "Applying emboss", "Error:") if word in text]
            printed = text.splitlines()
            check(done.returncode == 0 and not leaked and printed
                  and all(line.startswith("LOG tick ") for line in printed),
                  "a thread printing %s%s: the library's lines reached stdout (%s) %r"
                  % (case, " unbuffered" if unbuffered else "", leaked, done.stderr[-300:]))
    for way in ("pipe", "file"):
        if way == "pipe":
            done = run_python(STANDARD_OUTPUT, source, target, "stdout")
            data = done.stdout
        else:
            with open(directory / "stdout.bmp", "wb") as out_file:
                done = run_python(STANDARD_OUTPUT, source, target, "stdout", stdout=out_file)
            data = read(directory / "stdout.bmp")
        check(done.returncode == 0 and data == expected,
              "/dev/stdout as output (%s): %d bytes, exit %d %r"
              % (way, len(data), done.returncode, done.stderr[-300:]))


# emboss() into a name of one of its own descriptors: the image goes into
# the descriptor, at its offset, whatever file it is.
DESCRIPTOR_OUTPUT = """
import os, sys, kestrovin
source, target, how, calls = sys.argv[1], sys.argv[2].replace("PID", str(os.getpid())), \\
    sys.argv[3], int(sys.argv[4])
try:
    for _ in range(calls):
        if how == "many":
            failures = kestrovin.emboss_many([(source, target)], workers=1, progress=False)
            if failures:
                raise failures[0]
        else:
            kestrovin.emboss(source, target)
except kestrovin.KestrovinError as error:
    sys.stderr.write("%s|%s|%s\\n" % (type(error).__name__, error.errno, error))
    sys.exit(1)
"""


def run_onto(source, target, how="emboss", calls=1, **options):
    """DESCRIPTOR_OUTPUT in a child /usr/bin/python3."""
    environment = dict(os.environ, KESTROVIN_LIBRARY=LIBRARY, PYTHONDONTWRITEBYTECODE="1",
                       PYTHONPATH=str(ROOT / "python"))
    options.setdefault("stdout", subprocess.PIPE)
    return processes.run(["/usr/bin/python3", "-c", DESCRIPTOR_OUTPUT, str(source), target, how,
                          str(calls)], stderr=subprocess.PIPE, env=environment, timeout=120,
                         **options)


def test_descriptor_outputs(directory):
    """/dev/stdout, /dev/fd/1, /proc/self/fd/1 and /proc/PID/fd/1 as the
    output: the image goes into standard output itself (a file truncated
    or opened to append, an unlinked file, a pipe, the null device), at its
    offset; no file is replaced and none is made beside it."""
    source, short = directory / "in.bmp", directory / "short.bmp"
    expected = write_image(source, seed=41, height=120, width=97)
    short.write_bytes(SHORT_FILE)
    refused = "KestrovinError|None|'%s': Cannot read BMP file header\n" % short
    # (stdout, output name, source, how, calls, what the file holds after,
    #  what the child says on stderr)
    cases = (
        ("truncated", "/dev/stdout", source, "emboss", 1, expected, ""),
        ("truncated", "/dev/fd/1", source, "emboss", 2, expected * 2, ""),
        ("append", "/proc/self/fd/1", source, "emboss", 1, b"head\n" + expected, ""),
        ("append", "/dev/stdout", source, "many", 2, b"head\n" + expected * 2, ""),
        ("truncated", "/dev/stdout", short, "emboss", 1, b"", refused),
        ("unlinked", "/proc/PID/fd/1", source, "emboss", 1, expected, ""),
        ("unlinked", "/dev/stdout", source, "many", 1, expected, ""),
        ("pipe", "/dev/stdout", source, "emboss", 1, expected, ""),
        ("pipe", "/proc/self/fd/1", source, "many", 1, expected, ""),
        ("null", "/dev/stdout", source, "emboss", 1, None, ""),
    )
    for number, (stdout, target, input, how, calls, after, said) in enumerate(cases):
        folder = directory / ("case%d" % number)
        folder.mkdir()
        out, link = folder / "out.bmp", folder / "link.bmp"
        if stdout == "null":
            done = run_onto(input, target, how, calls, stdout=subprocess.DEVNULL)
            data = None
        elif stdout == "pipe":
            done = run_onto(input, target, how, calls)
            data = done.stdout
        else:
            out.write_bytes(b"head\n")
            with open(out, "ab" if stdout == "append" else "w+b") as handle:
                if stdout == "unlinked":
                    out.unlink()
                else:
                    os.link(out, link)
                inode = os.fstat(handle.fileno()).st_ino
                done = run_onto(input, target, how, calls, stdout=handle)
                with open("/proc/self/fd/%d" % handle.fileno(), "rb") as again:
                    data = again.read()
            if stdout != "unlinked":
                same = out.stat().st_ino == inode and read(link) == data
                check(same, "%s stdout, %s: the file was replaced" % (stdout, target))
        made = sorted(os.listdir(folder))
        check(done.returncode == (1 if said else 0) and done.stderr.decode() == said
              and data == after
              and made == ([] if stdout in ("null", "pipe", "unlinked") else ["link.bmp",
                                                                              "out.bmp"]),
              "%s stdout, %s, %s x%d: exit %d, %r, %s bytes (%s expected), folder %s"
              % (stdout, target, how, calls, done.returncode, done.stderr[-300:],
                 None if data is None else len(data), None if after is None else len(after),
                 made))
    # A failed write: a full file system, where a small one can be mounted.
    done = on_full_file_system(
        "a full file system as standard output", directory / "full",
        ["/usr/bin/python3", "-c", DESCRIPTOR_OUTPUT, str(source), "/dev/stdout", "emboss", "1"],
        dict(os.environ, KESTROVIN_LIBRARY=LIBRARY, PYTHONDONTWRITEBYTECODE="1",
             PYTHONPATH=str(ROOT / "python")), stdout_into="out.bmp")
    if done is None:
        return
    check(done.returncode == 1 and done.stderr.decode()
          == "KestrovinOSError|%d|'%s': Cannot write output file\ncannot write '/dev/stdout': "
          "No space left on device\n" % (errno.ENOSPC, source),
          "a full file system as standard output: exit %d, %r" % (done.returncode, done.stderr))


def import_module(module_root, **settings):
    """Imports a copy of the module in a child, with only the given settings
    of the search's variables; returns (status, stdout, stderr)."""
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("KESTROVIN_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    environment.update(settings, PYTHONPATH=str(module_root))
    done = processes.run([sys.executable, "-c", "import kestrovin; print(kestrovin.library_path)"],
                         text=True, env=environment, timeout=60)
    return done.returncode, done.stdout.strip(), done.stderr


def looked_in(stderr):
    """The places an ImportError lists, one per indented line after "Looked in:"."""
    lines = stderr.split("Looked in:\n", 1)[-1].splitlines()
    places = []
    for line in lines:
        if not line.startswith("  "):
            break
        places.append(line.strip())
    return places


def test_library_search(directory):
    # A copy of the source tree's layout: ROOT/python/kestrovin, ROOT/build/...
    tree = directory / "tree"
    shutil.copytree(ROOT / "python" / "kestrovin", tree / "python" / "kestrovin")
    beside = tree / "python" / "kestrovin" / "libkestrovin.so.1"
    release = tree / "build" / "release" / "libkestrovin.so.1"
    test = tree / "build" / "test" / "libkestrovin.so.1"

    status, out, err = import_module(tree / "python")
    if status == 0:
        # The system has a library installed: the search fell through to it.
        check(out == "libkestrovin.so.1", "nothing in the tree, yet it loaded %r" % out)
    else:
        places = looked_in(err)
        check("ImportError" in err and "KESTROVIN_LIBRARY" in err and len(places) == 4
              and places[0] == "%s: not found" % beside
              and places[1] == "%s: not found" % release and places[2] == "%s: not found" % test
              and places[3].startswith("libkestrovin.so.1 (the system"),
              "nothing found: the error does not list every place:\n" + err)

    test.parent.mkdir(parents=True)
    os.symlink(LIBRARY, test)
    status, out, err = import_module(tree / "python")
    check(status == 0 and out == str(test), "build/test only: loaded %r\n%s" % (out, err))
    release.parent.mkdir(parents=True)
    os.symlink(LIBRARY, release)
    status, out, err = import_module(tree / "python")
    check(status == 0 and out == str(release), "build/release first: loaded %r\n%s" % (out, err))
    # The copy beside the module, as a wheel carries it, comes before the tree's.
    shutil.copy(LIBRARY, beside)
    status, out, err = import_module(tree / "python")
    check(status == 0 and out == str(beside), "the copy beside the module: loaded %r\n%s"
          % (out, err))

    # KESTROVIN_LIBRARY wins, and when it is wrong nothing else is tried.
    named = directory / "elsewhere.so"
    os.symlink(LIBRARY, named)
    status, out, err = import_module(tree / "python", KESTROVIN_LIBRARY=str(named))
    check(status == 0 and out == str(named), "KESTROVIN_LIBRARY set: loaded %r\n%s" % (out, err))
    not_a_library = directory / "not-a-library.so"
    not_a_library.write_bytes(SHORT_FILE)
    for wrong in (directory / "missing.so", not_a_library):
        status, out, err = import_module(tree / "python", KESTROVIN_LIBRARY=str(wrong))
        places = looked_in(err)
        check(status != 0 and "ImportError" in err and len(places) == 1
              and places[0].startswith("KESTROVIN_LIBRARY=%s: " % wrong),
              "wrong KESTROVIN_LIBRARY %s: status %d, loaded %r\n%s" % (wrong, status, out, err))


def test_emboss_many(directory):
    inputs = directory / "in"
    outputs = directory / "out"
    inputs.mkdir()
    outputs.mkdir()
    pairs, expected = [], {}
    for number in range(7):
        source = inputs / ("%d.bmp" % number)
        if number == 4:
            source.write_bytes(SHORT_FILE)
        else:
            expected[number] = write_image(source, seed=10 + number, height=5 + number)
        pairs.append((source, outputs / source.name))
    failures = kestrovin.emboss_many(pairs, workers=3)
    check(len(failures) == 1 and isinstance(failures[0], kestrovin.KestrovinError)
          and failures[0].input == str(pairs[4][0]) and failures[0].errno is None,
          "emboss_many: failures %r" % (failures,))
    for number, data in expected.items():
        check(read(pairs[number][1]) == data, "emboss_many: output %d differs" % number)
    check(sorted(os.listdir(outputs)) == sorted("%d.bmp" % n for n in expected),
          "emboss_many: the outputs are %s" % sorted(os.listdir(outputs)))
    good = [pair for number, pair in enumerate(pairs) if number != 4]
    check(kestrovin.emboss_many(good) == [], "emboss_many: good files gave failures")
    check(kestrovin.emboss_many([]) == [], "emboss_many: no files gave failures")
    # workers=1: the whole batch in one worker process, started once.
    pool = sys.modules["kestrovin._pool"]
    started = []
    original = pool._start_worker

    def counting(context, current, slot):
        worker = original(context, current, slot)
        started.append(worker.process.pid)
        return worker

    pool._start_worker = counting
    try:
        failures = kestrovin.emboss_many(good, workers=1)
    finally:
        pool._start_worker = original
    check(failures == [] and len(started) == 1,
          "emboss_many(workers=1): %d worker processes, %r" % (len(started), failures))
    # Two pairs with one output, however it is spelled, are refused before
    # any file is touched, naming both inputs.
    first, second = str(directory / "0.bmp"), str(directory / "1.bmp")
    linked = directory / "linked.bmp"
    os.link(outputs / "0.bmp", linked)
    before = read(outputs / "0.bmp")
    for what, other in (("the same string", str(outputs / "0.bmp")),
                        ("another spelling", str(outputs / "." / "0.bmp")),
                        ("a hard link", str(linked)),
                        ("a new name, twice", str(outputs / "sub" / ".." / "new.bmp"))):
        target = str(outputs / "0.bmp") if what != "a new name, twice" else str(outputs / "new.bmp")
        try:
            kestrovin.emboss_many([(first, target), (second, other)])
            error = None
        except ValueError as refused:
            error = str(refused)
        check(error is not None and first in error and second in error,
              "emboss_many, two pairs with one output (%s): %r" % (what, error))
    check(read(outputs / "0.bmp") == before and not (outputs / "new.bmp").exists(),
          "emboss_many: a refused batch touched a file")
    for item in (first, pathlib.Path(first), (first,), (first, "a", "b")):
        try:
            kestrovin.emboss_many([item])
            error = None
        except TypeError as refused:
            error = str(refused)
        check(error is not None and "(input, output) pairs" in error,
              "emboss_many([%r]): %r" % (item, error))
    # The namespace: the public names, and no module the package uses.
    names = [name for name in dir(kestrovin) if not name.startswith("_")]
    check(not set(names) & {"os", "sys", "time", "typing", "annotations", "Iterable", "List",
                            "Optional", "Sequence", "Tuple", "Union"}
          and set(kestrovin.__all__) >= {"emboss", "emboss_many", "KestrovinError"}
          and all(hasattr(kestrovin, name) for name in kestrovin.__all__),
          "kestrovin's namespace: %s; __all__ %s" % (names, kestrovin.__all__))


CLOSED_DESCRIPTORS = """
import os, sys, kestrovin
source, directory = sys.argv[1:3]
kestrovin.emboss(source, os.path.join(directory, "one.bmp"))
failures = kestrovin.emboss_many([(source, os.path.join(directory, "%d.bmp" % n))
                                  for n in range(6)], workers=2, progress=False)
# Opened on the null device at import: no file of the module's took them.
os.write(2, b"%d %s\\n" % (len(failures), b" ".join(os.readlink("/proc/self/fd/%d" % fd).encode()
                                                     for fd in (0, 1))))
"""


def test_closed_descriptors(directory):
    """0 or 1 closed when Python starts: emboss and emboss_many's workers
    work, in time, and the descriptors are the null device."""
    source = directory / "in.bmp"
    expected = write_image(source, seed=31)
    environment = dict(os.environ, KESTROVIN_LIBRARY=LIBRARY, PYTHONDONTWRITEBYTECODE="1",
                       PYTHONPATH=str(ROOT / "python"))
    for fd in (0, 1):
        outputs = directory / ("closed%d" % fd)
        outputs.mkdir()
        try:
            done = processes.run(["sh", "-c", 'exec "$@" %d>&-' % fd, "sh", sys.executable, "-c",
                                  CLOSED_DESCRIPTORS, str(source), str(outputs)],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, timeout=60, env=environment)
            said = done.stderr.decode(errors="replace")
            ok = done.returncode == 0 and said == "0 /dev/null /dev/null\n"
        except subprocess.TimeoutExpired:
            ok, said = False, "hung"
        made = sorted(os.listdir(outputs))
        check(ok and made == sorted(["one.bmp"] + ["%d.bmp" % n for n in range(6)])
              and all(read(outputs / name) == expected for name in made),
              "descriptor %d closed: %r, outputs %s" % (fd, said, made))


def test_threads(directory):
    """emboss() from many threads at once: every call its own outcome, its
    own lines and its own reason."""
    import threading
    good, short = directory / "good.bmp", directory / "short.bmp"
    expected = write_image(good, seed=21, height=17, width=19)
    short.write_bytes(SHORT_FILE)
    problems = []

    def work(number):
        for call in range(40):
            target = directory / ("t%d-%d.bmp" % (number, call))
            try:
                kestrovin.emboss(short if call % 3 == 0 else good, target)
            except kestrovin.KestrovinError as error:
                if call % 3 != 0 or error.reason != "Cannot read BMP file header" \
                        or error.lines != ["Error: Cannot read BMP file header"]:
                    problems.append((number, call, str(error), error.lines))
            else:
                if call % 3 == 0 or read(target) != expected:
                    problems.append((number, call, "wrong outcome"))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    check(not problems, "emboss from 8 threads at once: %r" % problems[:3])


# -- main --
def main():
    global processes
    # SIGTERM or SIGHUP raises Stopped in here, which ends the pools of the
    # calls made in this process as any exception does.
    with tempfile.TemporaryDirectory() as name, Processes() as processes:
        directory = pathlib.Path(name)
        for test in (test_emboss, test_failures, test_permission_failures, test_write_failures,
                     test_standard_output, test_descriptor_outputs, test_library_search,
                     test_emboss_many, test_threads, test_closed_descriptors):
            scratch = directory / test.__name__
            scratch.mkdir()
            test(scratch)
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
