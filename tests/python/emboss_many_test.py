"""kestrovin.emboss_many as a caller uses it, and as a user stops it.

- Chunks of several files with failures first, in the middle and last of a
  chunk (and two in a row): every good output exact, every failure reported
  once, in the order of the pairs, with its own file's reason;
- str, bytes and os.PathLike paths, through emboss() and emboss_many();
- nothing printed unless asked; verbose=True prints each file's lines
  prefixed by its name, a file's lines together;
- Ctrl-C (SIGINT to the whole process group, as a terminal sends it) at
  several moments, the pool's start-up included: KeyboardInterrupt in the
  caller, never swallowed, no process left, no temporary file, every output
  absent or exact;
- a worker killed mid-run: at most its one file reported, with the signal,
  every other output exact; killed while it waits on a file in the middle of
  its chunk, that file is the one reported.

Usage: emboss_many_test.py PATH/TO/libkestrovin.so
"""
import errno
import os
import pathlib
import select
import signal
import subprocess
import sys
import tempfile
import time

from processes import Processes
from python_support import SHORT_FILE, Checks, read, write_image

ROOT = pathlib.Path(__file__).resolve().parents[2]
LIBRARY = os.path.abspath(sys.argv[1])
os.environ["KESTROVIN_LIBRARY"] = LIBRARY
sys.path.insert(0, str(ROOT / "python"))
import kestrovin  # noqa: E402
from kestrovin import _pool  # noqa: E402

checks = Checks()
check = checks.check
# The test's processes, each in a session of its own, all ended when main's
# block is left, however it is left (see support/processes.py).
processes = None


def leftovers(directory):
    return [path.name for path in pathlib.Path(directory).rglob(".kestrovin-*")]


def child_environment():
    environment = dict(os.environ, KESTROVIN_LIBRARY=LIBRARY, PYTHONDONTWRITEBYTECODE="1",
                       PYTHONPATH=os.pathsep.join([str(ROOT / "python"),
                                                   str(ROOT / "tests" / "support")]))
    environment.pop("PYTHONUNBUFFERED", None)
    return environment


def make_bad(path, kind):
    """A file the call refuses, and the reason it must give."""
    if kind == "short":
        path.write_bytes(SHORT_FILE)
        return "Cannot read BMP file header"
    if kind == "32-bit":
        write_image(path, seed=99)
        data = bytearray(read(path))
        data[28:30] = (32).to_bytes(2, "little")
        path.write_bytes(bytes(data))
        return "Only 24-bit BMP files are supported"
    return os.strerror(errno.ENOENT)  # "missing": never written


def test_chunks(directory):
    workers = 2
    files = 96
    size = _pool.chunk_size(files, workers)
    check(size >= 4, "the chunks hold %d files: too few to place failures in" % size)
    # Failures at: the first of chunk 0; the middle of chunk 1; the last of
    # chunk 2; the first two of chunk 3; the very last pair.
    bad = {0: "short", size + size // 2: "32-bit", 3 * size - 1: "missing",
           3 * size: "short", 3 * size + 1: "32-bit", files - 1: "short"}
    inputs, outputs = directory / "in", directory / "out"
    inputs.mkdir()
    outputs.mkdir()
    pairs, expected, reasons = [], {}, {}
    for number in range(files):
        source = inputs / ("%02d.bmp" % number)
        if number in bad:
            reasons[number] = make_bad(source, bad[number])
        else:
            expected[number] = write_image(source, seed=number, height=3 + number % 7,
                                           width=5 + number % 5)
        pairs.append((source, outputs / source.name))
    failures = kestrovin.emboss_many(pairs, workers=workers, progress=False)
    reported = [pairs.index((pathlib.Path(f.input), pathlib.Path(f.output))) for f in failures]
    check(reported == sorted(bad), "failures reported for %s, not %s" % (reported, sorted(bad)))
    for failure, number in zip(failures, reported):
        check(failure.reason == reasons[number],
              "pair %d: the reason %r, not its own file's %r" % (number, failure.reason,
                                                                 reasons[number]))
    for number, data in expected.items():
        check(pairs[number][1].exists() and read(pairs[number][1]) == data,
              "pair %d: the output differs or is missing" % number)
    made = sorted(os.listdir(outputs))
    check(made == sorted(pairs[n][1].name for n in expected),
          "the outputs are not exactly the good files' (%d files)" % len(made))


def test_paths(directory):
    sources = [directory / ("p%d.bmp" % n) for n in range(4)]
    expected = [write_image(source, seed=50 + n) for n, source in enumerate(sources)]
    # emboss(): bytes, and PathLike on one side with str or bytes on the other.
    for number, (source, target) in enumerate([
            (os.fsencode(sources[0]), os.fsencode(directory / "b0.bmp")),
            (sources[1], os.fsencode(directory / "b1.bmp")),
            (os.fsencode(sources[2]), directory / "b2.bmp")]):
        check(kestrovin.emboss(source, target) is None and os.path.exists(target)
              and read(target) == expected[number],
              "emboss(%s, %s): the output differs" % (type(source).__name__,
                                                     type(target).__name__))
    try:
        kestrovin.emboss(os.fsencode(directory / "missing.bmp"), b"x.bmp")
    except FileNotFoundError as error:
        check(error.input == str(directory / "missing.bmp"),
              "a bytes path's failure names %r" % (error.input,))
    else:
        check(False, "a missing bytes path: no FileNotFoundError")
    pairs = [(os.fsencode(sources[0]), os.fsencode(directory / "m0.bmp")),
             (sources[1], directory / "m1.bmp"),
             (str(sources[2]), os.fsencode(directory / "m2.bmp")),
             (os.fsencode(sources[3]), directory / "m3.bmp"),
             (os.fsencode(directory / "missing.bmp"), directory / "m4.bmp")]
    failures = kestrovin.emboss_many(pairs, workers=2, progress=False)
    check(len(failures) == 1 and isinstance(failures[0], FileNotFoundError)
          and failures[0].input == str(directory / "missing.bmp"),
          "emboss_many with bytes and PathLike: failures %r" % (failures,))
    for number in range(4):
        target = os.fsdecode(pairs[number][1])
        check(os.path.exists(target) and read(target) == expected[number],
              "emboss_many: pair %d (%s) differs" % (number, type(pairs[number][0]).__name__))


PRINTING = """
import sys, kestrovin
pairs = [line.split("\\t") for line in open(sys.argv[1]).read().splitlines()]
failures = kestrovin.emboss_many(pairs, workers=3, progress=False, verbose=sys.argv[2] == "-v")
sys.stderr.write("".join(str(failure) + "\\n" for failure in failures))
"""


def test_printing(directory):
    pairs = []
    for number in range(12):
        source = directory / ("%d.bmp" % number)
        if number == 5:
            source.write_bytes(SHORT_FILE)
        else:
            write_image(source, seed=number, height=4 + number)
        pairs.append((source, directory / ("out%d.bmp" % number)))
    listing = directory / "pairs"
    listing.write_text("".join("%s\t%s\n" % pair for pair in pairs))
    for verbose in (False, True):
        done = processes.run([sys.executable, "-c", PRINTING, str(listing),
                              "-v" if verbose else "-"], text=True,
                             env=child_environment(), timeout=120)
        check(done.returncode == 0 and done.stderr == "'%s': Cannot read BMP file header\n"
              % pairs[5][0], "verbose=%s: the failure printed %r" % (verbose, done.stderr))
        if not verbose:
            check(done.stdout == "", "nothing asked, yet printed %r" % done.stdout[:200])
            continue
        blocks = {}
        lines = done.stdout.splitlines()
        for line in lines:
            name, _, text = line.partition(": ")
            blocks.setdefault(name, []).append(text)
        for number, (source, _) in enumerate(pairs):
            want = (["Error: Cannot read BMP file header"] if number == 5 else
                    ["Input image: 13x%d pixels" % (4 + number), "Input image loaded successfully",
                     "Applying emboss filter..."])
            check(blocks.get(str(source)) == want,
                  "verbose: %s printed %r" % (source.name, blocks.get(str(source))))
        # A file's lines together: each name's lines are consecutive.
        names = [line.partition(": ")[0] for line in lines]
        runs = [name for n, name in enumerate(names) if n == 0 or names[n - 1] != name]
        check(len(runs) == len(set(runs)), "verbose: a file's lines were split up")


# The caller, in its own session: embosses PAIRS with WORKERS workers and
# sends itself (its whole process group, as a terminal does) SIGINT at
# MOMENT: "start:K" as the K-th worker is being started, "at:0" as the call
# begins, "files:N" once N outputs exist, "done" once emboss_many has
# returned.
INTERRUPTED = """
import os, signal, sys, threading, time, kestrovin
from kestrovin import _pool
pairs = [line.split("\\t") for line in open(sys.argv[1]).read().splitlines()]
moment, workers = sys.argv[2], int(sys.argv[3])
sent = []

def interrupt():
    sent.append(time.monotonic())
    os.killpg(os.getpgrp(), signal.SIGINT)

if moment.startswith("start:"):
    starting = _pool._start_worker
    started = [0]
    def start_worker(*args):
        started[0] += 1
        if started[0] == int(moment[6:]):
            interrupt()
        return starting(*args)
    _pool._start_worker = start_worker
elif moment.startswith("files:"):
    def watch():
        directory = os.path.dirname(pairs[0][1])
        while len([name for name in os.listdir(directory)
                   if not name.startswith(".")]) < int(moment[6:]):
            time.sleep(0.0005)
        interrupt()
    threading.Thread(target=watch, daemon=True).start()

phase = "before"
try:
    phase = "emboss_many"
    if moment == "at:0":
        interrupt()
    kestrovin.emboss_many(pairs, workers=workers, progress=False)
    phase = "returned"
    if moment == "done":
        interrupt()
    time.sleep(20)
    print("no KeyboardInterrupt", flush=True)
    sys.exit(1)
except KeyboardInterrupt:
    late = time.monotonic() - sent[0] if sent else -1
    children = []
    for name in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % name) as stat:
                if int(stat.read().rsplit(")", 1)[1].split()[1]) == os.getpid():
                    children.append(int(name))
        except (OSError, ValueError, IndexError):
            pass
    print("KeyboardInterrupt", phase, "%.3f" % late, children, flush=True)
    sys.exit(130)
"""


def group_alive(group):
    try:
        os.killpg(group, 0)
    except ProcessLookupError:
        return False
    return True


def first_line(process, seconds):
    """The process's first line of output, or None when none came within
    `seconds`."""
    ready, _, _ = select.select([process.stdout], [], [], seconds)
    return process.stdout.readline() if ready else None


def group_lingers(group, seconds):
    """True when a process of the group is still there after `seconds`
    (its members may take a moment to exit once the caller has)."""
    deadline = time.monotonic() + seconds
    while group_alive(group):
        if time.monotonic() > deadline:
            return True
        time.sleep(0.01)
    return False


def test_interrupts(directory):
    source = directory / "in.bmp"
    expected = write_image(source, seed=7, height=400, width=401)
    moments = ["start:1", "start:2", "start:4", "at:0", "files:1", "files:40", "files:150", "done"]
    slowest = 0.0
    for number, moment in enumerate(moments):
        outputs = directory / ("out%d" % number)
        outputs.mkdir()
        listing = directory / ("pairs%d" % number)
        listing.write_text("".join("%s\t%s\n" % (source, outputs / ("%d.bmp" % n))
                                   for n in range(300 if moment != "done" else 8)))
        process = processes.start([sys.executable, "-c", INTERRUPTED, str(listing), moment, "4"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  env=child_environment())
        # The caller's line is waited for, not its end nor its pipes': a
        # worker left running holds the pipes open and keeps the caller
        # from exiting (multiprocessing joins its children at exit), so it
        # must fail the case as soon as the line says so, not at a timeout.
        line = first_line(process, 60)
        hung = line is None
        if not hung and line.split()[-1:] != ["[]"]:
            os.killpg(process.pid, signal.SIGKILL)  # workers left: the caller can't end
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            hung = True
        left = group_lingers(process.pid, 2)
        if hung or left:
            os.killpg(process.pid, signal.SIGKILL)
        rest, err = process.communicate()
        out = (line or "") + rest
        if hung and line is None:
            check(False, "%s: hung (killed after 60 s)" % moment)
            continue
        words = out.split()
        check(process.returncode == 130 and words[:1] == ["KeyboardInterrupt"],
              "%s: exit %s, printed %r %r" % (moment, process.returncode, out, err[-800:]))
        if len(words) >= 4:
            want = "returned" if moment == "done" else "emboss_many"
            check(words[1] == want, "%s: interrupted in %s, not %s" % (moment, words[1], want))
            check(out.strip().endswith("[]"), "%s: children still running: %s" % (moment, out))
            slowest = max(slowest, float(words[2]))
            # Bounds a hang, not a speed: the caller should hear within about a second.
            check(float(words[2]) < 5, "%s: KeyboardInterrupt %s s after the Ctrl-C"
                  % (moment, words[2]))
        check(not left, "%s: a process of the group was still running" % moment)
        check(not leftovers(outputs), "%s: temporary files left: %s" % (moment, leftovers(outputs)))
        wrong = [name for name in os.listdir(outputs) if read(outputs / name) != expected]
        check(not wrong, "%s: outputs that differ: %s" % (moment, wrong[:5]))
        check("Traceback" not in err or moment == "done",
              "%s: a traceback on stderr: %s" % (moment, err[-800:]))
    print("the slowest KeyboardInterrupt came %.3f s after its Ctrl-C" % slowest)


LOSES_A_WORKER = """
import os, signal, sys, threading, time, kestrovin
pairs = [line.split("\\t") for line in open(sys.argv[1]).read().splitlines()]

def kill_a_worker():
    for name in sorted(os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % name) as stat:
                if int(stat.read().rsplit(")", 1)[1].split()[1]) == os.getpid():
                    os.kill(int(name), signal.SIGKILL)
                    return
        except (OSError, ValueError, IndexError):
            pass

threading.Timer(0.15, kill_a_worker).start()
failures = kestrovin.emboss_many(pairs, workers=3, progress=False)
print("\\n".join("%s|%s" % (failure.output, failure) for failure in failures))
"""


def test_lost_worker(directory):
    source = directory / "in.bmp"
    expected = write_image(source, seed=8, height=400, width=401)
    outputs = directory / "out"
    outputs.mkdir()
    pairs = [(source, outputs / ("%d.bmp" % n)) for n in range(400)]
    listing = directory / "pairs"
    listing.write_text("".join("%s\t%s\n" % pair for pair in pairs))
    done = processes.run([sys.executable, "-c", LOSES_A_WORKER, str(listing)],
                         text=True, env=child_environment(), timeout=120)
    lines = [line for line in done.stdout.splitlines() if line]
    check(done.returncode == 0 and len(lines) <= 1
          and all(line.endswith(": the worker process embossing it was killed by SIGKILL")
                  for line in lines),
          "a killed worker: exit %d, failures %r %r" % (done.returncode, lines, done.stderr[-500:]))
    lost = {line.split("|")[0] for line in lines}
    for source, target in pairs:
        if str(target) in lost and not target.exists():
            continue
        check(target.exists() and read(target) == expected,
              "a killed worker: %s differs or is missing" % target.name)


# A worker killed while it waits in the middle of its chunk: the file it
# was on is reported, not another file of the chunk. With one worker the
# chunk holds several files; the fourth is a FIFO nobody writes, so the
# worker is on it, blocked, once the first three outputs are there.
LOSES_ITS_FILE = """
import os, signal, sys, threading, time, kestrovin
pairs = [line.split("\\t") for line in open(sys.argv[1]).read().splitlines()]

def kill_the_worker():
    while not all(os.path.exists(target) for _, target in pairs[:3]):
        time.sleep(0.005)
    time.sleep(0.3)
    for name in sorted(os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % name) as stat:
                if int(stat.read().rsplit(")", 1)[1].split()[1]) == os.getpid():
                    os.kill(int(name), signal.SIGKILL)
        except (OSError, ValueError, IndexError):
            pass

threading.Thread(target=kill_the_worker, daemon=True).start()
failures = kestrovin.emboss_many(pairs, workers=1, progress=False)
print("\\n".join("%s|%s" % (failure.input, failure) for failure in failures))
"""


def test_worker_lost_mid_chunk(directory):
    source = directory / "in.bmp"
    expected = write_image(source, seed=9, height=20, width=21)
    fifo = directory / "waits.bmp"
    os.mkfifo(fifo)
    outputs = directory / "out"
    outputs.mkdir()
    files = 64
    check(_pool.chunk_size(files, 1) >= 5, "one worker's chunk is too small to test in")
    pairs = [(fifo if n == 3 else source, outputs / ("%d.bmp" % n)) for n in range(files)]
    listing = directory / "pairs"
    listing.write_text("".join("%s\t%s\n" % pair for pair in pairs))
    process = processes.start([sys.executable, "-c", LOSES_ITS_FILE, str(listing)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=child_environment())
    try:
        out, err = process.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        out, err = "", "hung"
    finally:
        if group_alive(process.pid):
            os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
    lines = [line for line in out.splitlines() if line]
    check(process.returncode == 0 and lines == [
        "%s|'%s': the worker process embossing it was killed by SIGKILL" % (fifo, fifo)],
        "a worker killed on the fourth file of its chunk: exit %s, failures %r %r"
        % (process.returncode, lines, err[-500:]))
    for number, (_, target) in enumerate(pairs):
        if number != 3:
            check(target.exists() and read(target) == expected,
                  "a worker killed mid-chunk: %s differs or is missing" % target.name)


def main():
    global processes
    # SIGTERM or SIGHUP raises Stopped in here, which ends the pools of the
    # calls made in this process as any exception does.
    with tempfile.TemporaryDirectory() as name, Processes() as processes:
        directory = pathlib.Path(name)
        for test in (test_chunks, test_paths, test_printing, test_interrupts, test_lost_worker,
                     test_worker_lost_mid_chunk):
            scratch = directory / test.__name__
            scratch.mkdir()
            started = time.monotonic()
            test(scratch)
            print("%s: %.1f s" % (test.__name__, time.monotonic() - started))
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
