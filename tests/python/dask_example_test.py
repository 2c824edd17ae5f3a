"""The Dask example (examples/dask/emboss_files.py) on a real cluster: a
`dask scheduler` and three `dask worker` processes on 127.0.0.1, each in its
own directory and process session; then on its own local cluster.

1. Good files, a refused one and a missing one: exact outputs, each bad file
   named once with the module's reason and the worker that tried it, the
   missing one tried three times and the refused one once, exit 1.
2. One worker SIGKILLed mid-run: the run finishes, every output is exact,
   no temporary file is left, the lost worker is reported, and no file whose
   batch had come back is embossed again.
3. A worker added without the library: exit 2 before any file is touched,
   that worker named with its import error.
4. The local cluster, one process of two threads: exact outputs, exit 1,
   and every server it starts listening on the loopback only.

Every call is seen through a stand-in kestrovin module, beside a copy of the
example, that logs the calls and then hands them to the real one. Every
process the test starts is ended with its session whatever happens (see
support/processes.py), and the whole test has a time limit.

Usage: dask_example_test.py PATH/TO/emboss_files.py PATH/TO/libkestrovin.so
"""
import contextlib
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter

from processes import Processes
from python_support import SHORT_FILE, Checks, read, write_image

ROOT = pathlib.Path(__file__).resolve().parents[2]
TIME_LIMIT = 120  # seconds, for the whole test
BATCH = 3         # files per task, so that each worker runs several batches

# The stand-in module: waits DASK_TEST_DELAY seconds, logs "pid<TAB>input",
# then calls the real module, loaded under another name from the tree.
STAND_IN = '''
import importlib.util, os, sys, time
_real_dir = os.environ["DASK_TEST_REAL_MODULE"]
_spec = importlib.util.spec_from_file_location(
    "_kestrovin_real", os.path.join(_real_dir, "__init__.py"),
    submodule_search_locations=[_real_dir])
_real = importlib.util.module_from_spec(_spec)
sys.modules["_kestrovin_real"] = _real
_spec.loader.exec_module(_real)
KestrovinError = _real.KestrovinError
library_path = _real.library_path


def __getattr__(name):
    return getattr(_real, name)


def emboss(input, output, *args, **options):
    time.sleep(float(os.environ.get("DASK_TEST_DELAY", "0")))
    fd = os.open(os.environ["DASK_TEST_CALLS"], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    os.write(fd, ("%d\\t%s\\n" % (os.getpid(), os.fspath(input))).encode())
    os.close(fd)
    return _real.emboss(input, output, *args, **options)
'''


class TimeLimit(Exception):
    pass


def on_alarm(signum, frame):
    raise TimeLimit("the test ran past its %d s" % TIME_LIMIT)


# The test's processes: each in a session of its own, all ended when main's
# block is left, however it is left.
processes = None


def start(base, name, command, environment, **variables):
    """Starts command in a directory of its own under base, its output in
    the directory's log."""
    directory = base / name
    directory.mkdir()
    with open(directory / "log", "w") as log:
        return processes.start(command, cwd=directory, stdout=log, stderr=subprocess.STDOUT,
                               env=dict(environment, **variables))


def run_example(command, directory, environment, watch=None):
    """Runs the example and returns (status, stdout, stderr), ending it and
    its group after 60 s at most; while it runs, watch(its pid) is called
    every 10 ms."""
    child = processes.start(command, cwd=directory, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=environment)
    output = []
    reader = threading.Thread(target=lambda: output.extend(child.communicate()))
    try:
        reader.start()
        deadline = time.monotonic() + 60
        while reader.is_alive() and time.monotonic() < deadline:
            if watch is not None:
                watch(child.pid)
            reader.join(0.01)
    finally:
        processes.stop(child)
        reader.join()
    return child.returncode, output[0], output[1]


def calls(log):
    """The logged calls, in order, as (pid, input)."""
    if not log.exists():
        return []
    return [tuple(line.split("\t", 1)) for line in log.read_text().splitlines()]


def expected_reason(input, output):
    """What the module itself says for a file it can't emboss, in the
    example's one-line form: the library's or the system's reason when the
    module gives it, its whole message otherwise."""
    sys.path.insert(0, str(ROOT / "python"))
    import kestrovin
    saved = os.dup(1)  # the library's lines, while it still prints them
    try:
        with open(os.devnull, "w") as null:
            os.dup2(null.fileno(), 1)
            kestrovin.emboss(input, output)
    except kestrovin.KestrovinError as error:
        text = getattr(error, "reason", None) or str(error)
        return " ".join(line.strip() for line in text.splitlines() if line.strip())
    finally:
        os.dup2(saved, 1)
        os.close(saved)
    raise AssertionError("%s was embossed" % input)


def make_inputs(directory, count, seed, **size):
    """count good images; returns {name: expected bytes}."""
    directory.mkdir()
    return {("scan %02d.bmp" % n): write_image(directory / ("scan %02d.bmp" % n),
                                               seed=seed + n, **size)
            for n in range(count)}


def check_outputs(checks, out, expected, what):
    if not checks.check(out.is_dir(), "%s: no OUTDIR" % what):
        return
    names = sorted(os.listdir(out))
    checks.check(names == sorted(expected), "%s: OUTDIR holds %s" % (what, names))
    wrong = [name for name, data in expected.items()
             if not (out / name).exists() or read(out / name) != data]
    checks.check(not wrong, "%s: these outputs differ from the oracle: %s" % (what, wrong))


def good_and_bad(checks, work, address, environment, log):
    inputs = work / "mixed"
    expected = make_inputs(inputs, 8, seed=10, height=7, width=11)
    (inputs / "short.bmp").write_bytes(SHORT_FILE)
    out = work / "mixed-out"
    out.mkdir()
    reasons = {name: expected_reason(str(inputs / name), str(out / name))
               for name in ("short.bmp", "missing.bmp")}
    checks.check(not os.listdir(out), "the module's own call left %s" % os.listdir(out))
    before = len(calls(log))
    files = sorted(expected) + ["short.bmp", "missing.bmp"]
    status, stdout, stderr = run_example(
        [sys.executable, str(work / "tree" / "examples" / "dask" / "emboss_files.py"),
         "--scheduler", address, "--batch", str(BATCH), "-o", str(out), *files],
        inputs, environment)
    report = "\nstdout:\n%s\nstderr:\n%s" % (stdout, stderr)
    checks.check(status == 1, "good and bad: exit status %s, not 1%s" % (status, report))
    failed = [line for line in stdout.splitlines() if line.startswith("failed: ")]
    worker = r" \(on tcp://127\.0\.0\.1:\d+\)"
    patterns = [re.escape("failed: %s: %s" % (inputs / "short.bmp", reasons["short.bmp"]))
                + worker + "$",
                re.escape("failed: %s: %s" % (inputs / "missing.bmp", reasons["missing.bmp"]))
                + worker + re.escape(", 3 attempts") + "$"]
    checks.check(len(failed) == 2 and all(re.match(pattern, line) for pattern, line
                                          in zip(patterns, sorted(failed, reverse=True))),
                 "good and bad: the failure lines are %r, not %r%s" % (failed, patterns, report))
    checks.check("files: 10, failures: 2, lost workers: 0, seconds: " in stdout,
                 "good and bad: no summary of 10 files, 2 failures%s" % report)
    check_outputs(checks, out, expected, "good and bad")
    made = [os.path.basename(input) for _, input in calls(log)[before:]]
    counts = {name: made.count(name) for name in files}
    checks.check(counts == dict({name: 1 for name in files}, **{"missing.bmp": 3}),
                 "good and bad: calls per file %s (the missing file tried 3 times, "
                 "the refused one and each good one once)" % counts)
    checks.check(read(inputs / "short.bmp") == SHORT_FILE, "the refused input was changed")


def lost_worker(checks, work, address, environment, log, victim_pid, victim_address):
    inputs = work / "many"
    expected = make_inputs(inputs, 90, seed=100, height=3, width=5)
    out = work / "many-out"
    before = len(calls(log))
    killed_after = []

    def kill_when_busy(_):
        # The victim has run four batches: the first results are surely in.
        victim_calls = [pid for pid, _ in calls(log)[before:] if pid == str(victim_pid)]
        if not killed_after and len(victim_calls) >= 4 * BATCH:
            os.killpg(victim_pid, signal.SIGKILL)
            killed_after.append(len(victim_calls))

    status, stdout, stderr = run_example(
        [sys.executable, str(work / "tree" / "examples" / "dask" / "emboss_files.py"),
         "--scheduler", address, "--batch", str(BATCH), "--progress", "-o", str(out),
         *sorted(expected)],
        inputs, environment, watch=kill_when_busy)
    report = "\nstdout:\n%s\nstderr:\n%s" % (stdout, stderr)
    if not checks.check(killed_after, "lost worker: the run ended before the victim "
                        "had run four batches%s" % report):
        return
    checks.check(status == 0, "lost worker: exit status %s, not 0%s" % (status, report))
    check_outputs(checks, out, expected, "lost worker")  # no .kestrovin-*.tmp either
    checks.check("lost worker: %s (" % victim_address in stdout
                 and "files: 90, failures: 0, lost workers: 1, seconds: " in stdout,
                 "lost worker: %s not reported%s" % (victim_address, report))
    made = calls(log)[before:]
    victim = [input for pid, input in made if pid == str(victim_pid)]
    again = sorted(input for input, count in Counter(i for _, i in made).items() if count > 1)
    # Only what was in flight on the victim (its last batch, or the one it
    # had just finished) may run again; before, every result it held ran again.
    checks.check(set(again) <= set(victim[-2 * BATCH:]),
                 "lost worker: embossed again after their results came in: %s (the victim "
                 "ran %d files)" % (sorted(set(again) - set(victim[-2 * BATCH:])), len(victim)))
    checks.check(sorted({input for _, input in made}) == sorted(str(inputs / name)
                                                                 for name in expected),
                 "lost worker: not every file was embossed")


def worker_without_library(checks, work, address, environment, log, client):
    start(work / "processes", "worker-nolib", worker_command(work, "nolib"), environment,
          KESTROVIN_LIBRARY="/nonexistent/libkestrovin.so.1")
    deadline = time.monotonic() + 60
    nolib = None
    while nolib is None and time.monotonic() < deadline:
        nolib = next((worker for worker, info in client.scheduler_info()["workers"].items()
                      if info.get("name") == "nolib"), None)
        time.sleep(0.1)
    if not checks.check(nolib is not None, "the worker without the library did not join"):
        return
    inputs = work / "few"
    expected = make_inputs(inputs, 4, seed=200)
    snapshot = {name: (inputs / name).stat().st_mtime_ns for name in expected}
    out = work / "few-out"
    before = len(calls(log))
    status, stdout, stderr = run_example(
        [sys.executable, str(work / "tree" / "examples" / "dask" / "emboss_files.py"),
         "--scheduler", address, "-o", str(out), *sorted(expected)],
        inputs, environment)
    report = "\nstdout:\n%s\nstderr:\n%s" % (stdout, stderr)
    checks.check(status == 2, "no library: exit status %s, not 2%s" % (status, report))
    named = [line for line in stderr.splitlines() if "worker %s cannot emboss: " % nolib in line]
    checks.check(len(named) == 1 and "/nonexistent/libkestrovin.so.1" in named[0]
                 and "ImportError" in named[0],
                 "no library: the worker %s is not named with its import error%s" % (nolib, report))
    checks.check(stderr.count("cannot emboss: ") == 1,
                 "no library: a worker with the library was named%s" % report)
    checks.check(not out.exists(), "no library: OUTDIR was made")
    checks.check(len(calls(log)) == before, "no library: a file was embossed")
    checks.check({name: (inputs / name).stat().st_mtime_ns for name in expected} == snapshot,
                 "no library: an input was touched")


def listening(session):
    """The sockets that the processes of a session listen on, as
    (address:port in hex as /proc/net shows them, IPv6 or not)."""
    inodes = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        with contextlib.suppress(OSError):
            if os.getsid(int(pid)) != session:
                continue
            for fd in os.listdir("/proc/%s/fd" % pid):
                with contextlib.suppress(OSError):
                    target = os.readlink("/proc/%s/fd/%s" % (pid, fd))
                    if target.startswith("socket:["):
                        inodes.add(target[8:-1])
    found = set()
    for table, six in (("/proc/net/tcp", False), ("/proc/net/tcp6", True)):
        with contextlib.suppress(OSError), open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                    found.add((fields[1], six))
    return found


def is_loopback(socket, six):
    address = socket.split(":")[0]
    if not six:
        return address.endswith("7F")  # 127.x.x.x, stored little-endian
    return (address == "00000000000000000000000001000000"  # ::1
            or address.startswith("0000000000000000FFFF0000") and address.endswith("7F"))


def local_cluster(checks, work, environment):
    inputs = work / "local"
    expected = make_inputs(inputs, 5, seed=300, height=6, width=9)
    (inputs / "short.bmp").write_bytes(SHORT_FILE)
    out = work / "local-out"
    sockets = set()
    status, stdout, stderr = run_example(
        [sys.executable, str(work / "tree" / "examples" / "dask" / "emboss_files.py"),
         "--workers", "1", "--threads", "2", "--batch", "2", "-o", str(out),
         *sorted(expected), "short.bmp"], inputs, environment,
        watch=lambda pid: sockets.update(listening(pid)))
    report = "\nstdout:\n%s\nstderr:\n%s" % (stdout, stderr)
    checks.check(status == 1, "local cluster: exit status %s, not 1%s" % (status, report))
    failed = [line for line in stdout.splitlines() if line.startswith("failed: ")]
    checks.check(len(failed) == 1 and failed[0].startswith("failed: %s: " % (inputs / "short.bmp")),
                 "local cluster: the failure lines are %r%s" % (failed, report))
    checks.check("files: 6, failures: 1, lost workers: 0, seconds: " in stdout,
                 "local cluster: no summary of 6 files, 1 failure%s" % report)
    check_outputs(checks, out, expected, "local cluster")
    # The scheduler, the nanny, the worker and their HTTP servers: none of
    # them on any interface but the loopback.
    checks.check(len(sockets) >= 3 and all(is_loopback(*socket) for socket in sockets),
                 "local cluster: listening on %s, not only the loopback" % sorted(sockets))
    checks.check(sorted(os.listdir(inputs)) == sorted(list(expected) + ["short.bmp"]),
                 "local cluster: the inputs' directory holds %s" % os.listdir(inputs))


def scheduler_address(path):
    """The address in the scheduler's file, once it is written whole."""
    while True:
        with contextlib.suppress(OSError, ValueError, KeyError):
            return json.loads(path.read_text())["address"]
        time.sleep(0.05)


def worker_command(work, name):
    return [sys.executable, "-m", "dask", "worker", "--scheduler-file",
            str(work / "scheduler.json"), "--host", "127.0.0.1", "--dashboard-address",
            "127.0.0.1:0", "--nthreads", "1", "--no-nanny", "--death-timeout", "60",
            "--local-directory", ".", "--name", name]


def main():
    example, library = pathlib.Path(sys.argv[1]).resolve(), os.path.abspath(sys.argv[2])
    os.environ["KESTROVIN_LIBRARY"] = library  # for the module's own answers, here
    try:
        from distributed import Client
    except ImportError as error:
        print("FAIL Dask is not installed (Debian: python3-dask python3-distributed): %s" % error)
        return 1
    checks = Checks()
    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(TIME_LIMIT)
    before = {str(path): path.stat().st_mtime_ns for path in (ROOT / "python").rglob("*")}
    with tempfile.TemporaryDirectory() as name:
        work = pathlib.Path(name)
        # A copy of the example beside the stand-in module, which it finds
        # as it finds the tree's python/ directory.
        (work / "tree" / "examples" / "dask").mkdir(parents=True)
        shutil.copy(example, work / "tree" / "examples" / "dask")
        (work / "tree" / "python" / "kestrovin").mkdir(parents=True)
        (work / "tree" / "python" / "kestrovin" / "__init__.py").write_text(STAND_IN)
        # kestrovin.dask itself, which the example is a command over.
        shutil.copytree(ROOT / "python" / "kestrovin" / "dask",
                        work / "tree" / "python" / "kestrovin" / "dask",
                        ignore=shutil.ignore_patterns("__pycache__"))
        log = work / "calls"
        environment = dict(os.environ, KESTROVIN_LIBRARY=library, DASK_TEST_CALLS=str(log),
                           DASK_TEST_REAL_MODULE=str(ROOT / "python" / "kestrovin"),
                           DASK_TEST_DELAY="0.05")
        # The example and its workers must keep compiled code out of the tree.
        environment.pop("PYTHONDONTWRITEBYTECODE", None)
        base = work / "processes"
        base.mkdir()
        global processes
        # Every process ends with the block, however it is left (a failed
        # check, an exception, the time limit, SIGTERM), before its
        # directory goes.
        with Processes() as processes:
            try:
                # A scheduler without a client ends itself after a while, and
                # a worker a minute after its scheduler.
                start(base, "scheduler", [
                    sys.executable, "-m", "dask", "scheduler", "--host", "127.0.0.1", "--port",
                    "0", "--dashboard-address", "127.0.0.1:0", "--idle-timeout", "300",
                    "--scheduler-file", str(work / "scheduler.json")], environment)
                address = scheduler_address(work / "scheduler.json")
                for number in range(3):
                    start(base, "worker-%d" % number, worker_command(work, "worker-%d" % number),
                          environment)
                with Client(address, timeout=60) as client:
                    client.wait_for_workers(3, timeout=90)
                    pids = client.run(os.getpid)
                    victim_address = sorted(pids)[0]
                    good_and_bad(checks, work, address, environment, log)
                    lost_worker(checks, work, address, environment, log, pids[victim_address],
                                victim_address)
                    worker_without_library(checks, work, address, environment, log, client)
                local_cluster(checks, work, dict(environment, DASK_TEST_DELAY="0"))
            except TimeLimit as error:
                checks.check(False, str(error))
            finally:
                signal.alarm(0)
    after = {str(path): path.stat().st_mtime_ns for path in (ROOT / "python").rglob("*")}
    checks.check(after == before, "the run wrote into python/: %s"
                 % sorted(set(after.items()) ^ set(before.items())))
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
