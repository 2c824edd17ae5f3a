"""kestrovin.dask.emboss_files and its command, on local clusters.

1. On a client the test made (a LocalCluster of two worker processes on
   127.0.0.1): globs, a walked folder (the output folder inside it not
   walked), --keep-tree's mirrored paths, a refused file and a missing one
   (the module's reasons, the worker, the attempts), the report's lines,
   the progress callback, --skip-existing (a newer output kept, an older one
   redone), and a folder that appears after the inputs were checked,
   refused on the worker with the module's reason and not retried.
2. memory:// inputs and outputs, staged through the worker's scratch, on a
   cluster of threads (memory:// is one process's).
3. With no client: the local cluster it starts, and closes.
4. The command (python3 -m kestrovin.dask): --files-from from standard
   input, NUL-separated names (one holding a newline), --report; a run
   stopped halfway by SIGTERM (exit 143), whose report holds whole lines,
   resumed with --skip-existing (what was made is skipped, the rest done);
   and the
   edges, each one line on standard error and exit 2, with no scheduler
   contacted (--scheduler names a socket the test listens on and watches).

The command runs through support/processes.py, ended with its group
however the test ends; the local clusters close with their blocks.

Usage: dask_files_test.py PATH/TO/libkestrovin.so
"""
import contextlib
import io
import json
import logging
import os
import pathlib
import signal
import socket
import subprocess
import sys
import tempfile
import time

from processes import Processes
from python_support import SHORT_FILE, Checks, read, write_image

ROOT = pathlib.Path(__file__).resolve().parents[2]
TIME_LIMIT = 240  # seconds, for the whole test
KILLED_FILES = 1500  # tiny files, one a task: a run long enough to stop halfway

checks = Checks()
check = checks.check


# The test's processes (support/processes.py), set while main's block is open.
processes = None


def command_environment():
    return dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "python"),
                                                        os.environ.get("PYTHONPATH", "")]))


def run_command(arguments, cwd, stdin=b"", timeout=90, python=("-m", "kestrovin.dask")):
    """python3 -m kestrovin.dask, ended with its group when it returns."""
    done = processes.run([sys.executable, *python, *arguments], cwd=cwd, input=stdin,
                         timeout=timeout, env=command_environment())
    return (done.returncode, done.stdout.decode(errors="replace"),
            done.stderr.decode(errors="replace"))


def images(folder, names, seed):
    """Writes an image for each name; returns {name: expected bytes}."""
    expected = {}
    for number, name in enumerate(names):
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        expected[name] = write_image(path, seed=seed + number, height=5 + number % 3,
                                     width=7 + number % 4)
    return expected


def module_reason(kestrovin, source, target):
    try:
        kestrovin.emboss(source, target)
    except kestrovin.KestrovinError as error:
        return error.reason
    raise AssertionError("%s was embossed" % source)


def on_a_client(kestrovin, emboss_files, client, work):
    from kestrovin.dask import _files
    data = work / "data"
    expected = images(data, ["a.bmp", "b.bmp", "deep/c.bmp", "deep/er/d.BMP"], seed=1)
    (data / "notes.txt").write_text("not an image")
    (data / "short.bmp").write_bytes(SHORT_FILE)
    out = data / "out"  # inside the walked folder: not walked itself
    reasons = {"short.bmp": module_reason(kestrovin, str(data / "short.bmp"), str(work / "x")),
               "gone.bmp": module_reason(kestrovin, str(data / "gone.bmp"), str(work / "x"))}
    seen = []
    report = io.StringIO()
    result = emboss_files([str(data / "*.bmp"), data / "deep", data / "gone.bmp"], out,
                          client=client, walk=True, keep_tree=data, report=report,
                          progress=lambda done, total: seen.append((done, total)), batch=2)
    names = sorted(str(path.relative_to(out)) for path in out.rglob("*") if path.is_file())
    check(names == sorted(expected), "client: the outputs are %s" % names)
    check(all(read(out / name) == data for name, data in expected.items() if (out / name).exists()),
          "client: an output differs from the oracle")
    check(sorted(result.done) == sorted(str(out / name) for name in expected),
          "client: .done is %s" % result.done)
    failures = {pathlib.Path(failure.input).name: failure for failure in result.failures}
    check(sorted(failures) == ["gone.bmp", "short.bmp"], "client: failures %s" % failures)
    for name, failure in failures.items():
        check(failure.reason == reasons[name] and failure.worker in client.nthreads()
              and failure.output == str(out / name)
              and failure.attempts == (3 if name == "gone.bmp" else 1),
              "client: %s failed as %r, not for %r on a worker" % (name, failure, reasons[name]))
    lines = [json.loads(line) for line in report.getvalue().splitlines()]
    check(sorted(pathlib.Path(line["input"]).name for line in lines)
          == sorted(["a.bmp", "b.bmp", "c.bmp", "d.BMP", "short.bmp", "gone.bmp"])
          and all(set(line) == {"input", "output", "status", "reason", "worker", "seconds"}
                  for line in lines)
          and {line["status"] for line in lines} == {"done", "failed"}
          and all((line["reason"] is None) == (line["status"] == "done") for line in lines),
          "client: the report holds %s" % lines)
    check(seen and seen[-1] == (6, 6) and all(a[0] <= b[0] for a, b in zip(seen, seen[1:])),
          "client: progress was called with %s" % seen)
    check(result.lost_workers == [] and result.seconds > 0, "client: %s" % result)

    # --skip-existing: a's output made newer than its input is kept, b's
    # made older is redone; each is said in the report.
    os.utime(out / "a.bmp", ns=(0, (data / "a.bmp").stat().st_mtime_ns + 10 ** 9))
    (out / "b.bmp").write_bytes(b"stale")
    os.utime(out / "b.bmp", ns=(0, (data / "b.bmp").stat().st_mtime_ns - 10 ** 9))
    (out / "a.bmp").chmod(0o444)
    report = io.StringIO()
    again = emboss_files([data / "a.bmp", data / "b.bmp"], out, client=client,
                         skip_existing=True, report=report, progress=False)
    check(again.skipped == [str(out / "a.bmp")] and again.done == [str(out / "b.bmp")]
          and read(out / "b.bmp") == expected["b.bmp"] and not again.failures,
          "skip existing: skipped %s, done %s" % (again.skipped, again.done))
    statuses = {pathlib.Path(json.loads(line)["input"]).name: json.loads(line)["status"]
                for line in report.getvalue().splitlines()}
    check(statuses == {"a.bmp": "skipped", "b.bmp": "done"}, "skip existing: %s" % statuses)

    # A folder where a file was when the inputs were checked: refused on the
    # worker, with the module's reason, once.
    late = work / "late.bmp"
    write_image(late, seed=50)
    planned = _files.plan([late], work / "late-out")
    late.unlink()
    late.mkdir()
    reason = module_reason(kestrovin, str(late), str(work / "x"))
    refused = _files.execute(planned, client, progress=False)
    check([(f.reason, f.attempts) for f in refused.failures] == [(reason, 1)],
          "a late folder: %s, not refused once for %r" % (refused.failures, reason))


def in_memory(emboss_files, work):
    """memory:// files, staged: the cluster's workers are threads of this process."""
    import fsspec
    from distributed import Client, LocalCluster
    memory = fsspec.filesystem("memory")
    expected = images(work / "mem", ["m1.bmp", "m2.bmp", "m3.bmp"], seed=70)
    for name in expected:
        memory.pipe("/in/" + name, read(work / "mem" / name))
    with LocalCluster(n_workers=1, threads_per_worker=2, processes=False, host="127.0.0.1", protocol="tcp://",
                      dashboard_address=None, silence_logs=logging.ERROR) as cluster, \
            Client(cluster) as client:
        result = emboss_files("memory://in/*.bmp", "memory://out", client=client, progress=False)
        local = emboss_files(["memory://in/m1.bmp"], work / "mem-out", client=client,
                             progress=False)
    check(not result.failures and sorted(memory.ls("/out", detail=False))
          == ["/out/" + name for name in sorted(expected)],
          "memory: %s; the output folder holds %s" % (result.failures, memory.ls("/out")))
    check(all(memory.cat("/out/" + name) == data for name, data in expected.items()),
          "memory: an output differs from the oracle")
    check(not local.failures and read(work / "mem-out" / "m1.bmp") == expected["m1.bmp"],
          "memory to a local folder: %s" % local.failures)


def without_client(emboss_files, work):
    expected = images(work / "own", ["o1.bmp", "o2.bmp"], seed=90)
    result = emboss_files(sorted((work / "own").glob("*.bmp")), work / "own-out", workers=1,
                          progress=False)
    check(not result.failures and all(read(work / "own-out" / n) == d for n, d in expected.items()),
          "no client: %s" % result)


def command(work):
    folder = work / "cmd"
    expected = images(folder, ["p one.bmp", "p\ntwo.bmp", "p3.bmp"], seed=110)
    out = work / "cmd-out"
    names = b"\0".join(os.fsencode(folder / name) for name in expected) + b"\0"
    status, stdout, stderr = run_command(["--workers", "1", "--files-from", "-", "-0",
                                          "--report", str(work / "r.jsonl"), "-o", str(out)],
                                         work, stdin=names)
    check(status == 0 and "files: 3, failures: 0, lost workers: 0" in stdout,
          "command: exit %d\n%s%s" % (status, stdout, stderr))
    check(all(read(out / name) == data for name, data in expected.items()
              if (out / name).exists()) and sorted(os.listdir(out)) == sorted(expected),
          "command: the outputs are %s" % sorted(os.listdir(out) if out.exists() else []))
    lines = (work / "r.jsonl").read_text().splitlines()
    check(sorted(json.loads(line)["input"] for line in lines)
          == sorted(str(folder / name) for name in expected),
          "command: the report holds %s" % lines)

    # Killed halfway: the report holds whole lines for what was done; run
    # again with --skip-existing, only the rest is embossed.
    many = work / "many"
    many.mkdir()
    wanted = {}
    for number in range(KILLED_FILES):
        name = "k%04d.bmp" % number
        wanted[name] = write_image(many / name, seed=number % 7, height=2, width=3)
    out = work / "many-out"
    report = work / "killed.jsonl"
    child = processes.start([sys.executable, "-m", "kestrovin.dask", "--workers", "1",
                             "--batch", "1", "--report", str(report), "-o", str(out), "-r",
                             str(many)], cwd=work, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=command_environment())
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and child.poll() is None and not (
            report.exists() and report.read_text().count("\n") >= 20):
        time.sleep(0.005)
    still_running = child.poll() is None
    processes.stop(child)  # SIGTERM to its group (then SIGKILL, if it lingers)
    lines = report.read_text().splitlines() if report.exists() else []
    check(still_running and 20 <= len(lines) < KILLED_FILES,
          "killed halfway: the run was not stopped mid-way (%d lines)" % len(lines))
    check(child.returncode == 128 + signal.SIGTERM,
          "stopped by SIGTERM: exit status %s, not 143" % child.returncode)
    check(all(json.loads(line)["status"] == "done" for line in lines),
          "killed halfway: the report's lines are %s" % lines[-3:])
    made = set(os.listdir(out)) & set(wanted)
    status, stdout, stderr = run_command(["--workers", "1", "--skip-existing", "--report",
                                          str(work / "resumed.jsonl"), "-o", str(out), "-r",
                                          str(many)], work)
    statuses = {}
    for line in (work / "resumed.jsonl").read_text().splitlines():
        entry = json.loads(line)
        statuses[os.path.basename(entry["input"])] = entry["status"]
    check(status == 0 and statuses == {name: "skipped" if name in made else "done"
                                       for name in wanted},
          "resumed: exit %d, %d skipped of the %d made before%s" % (
              status, list(statuses.values()).count("skipped"), len(made), stderr))
    check(all(read(out / name) == data for name, data in wanted.items()),
          "resumed: an output differs from the oracle")

    # The edges: each one line and exit 2, before any scheduler is contacted.
    (work / "a-file").write_text("")
    (folder / "sub").mkdir()
    write_image(folder / "sub" / "p3.bmp", seed=1)
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        listener.setblocking(False)
        scheduler = "tcp://127.0.0.1:%d" % listener.getsockname()[1]
        given = str(folder / "p3.bmp")
        edges = [
            # arguments, what the one line holds
            ([], "no input files"),
            (["-o", str(work / "a-file"), given], "is a file, not a folder"),
            (["-o", str(work / "a-file" / "x"), given], "a file"),
            ([str(folder)], "is a folder"),
            ([given, str(folder / "sub" / "p3.bmp")], "would both be written to"),
            (["--keep-tree", str(folder / "sub"), given], "is not under"),
            (["--files-from", str(work / "missing.txt")], "cannot read"),
            (["-0", given], "-0 is for --files-from"),
            (["--storage-option", "novalue", given], "KEY=VALUE"),
            (["--report", str(work / "missing" / "r.jsonl"), given], "cannot write"),
            (["nosuch://x/y.bmp"], "nosuch"),
            (["--batch", "0", given], "--batch must be at least 1"),
            (["--workers", "2", given], "for the local cluster"),
            (["--timeout", "0", given], "--timeout"),
            (["--bogus", given], "--bogus"),
        ]
        for arguments, said in edges:
            if "-o" not in arguments:
                arguments = ["-o", str(work / "edge-out")] + arguments
            status, stdout, stderr = run_command(["--scheduler", scheduler] + arguments, work)
            check(status == 2 and stderr.count("\n") == 1 and said in stderr
                  and stderr.startswith("kestrovin.dask: ") and not stdout,
                  "edge %s: exit %d, %r" % (arguments, status, stderr))
        with contextlib.suppress(BlockingIOError):
            listener.accept()
            check(False, "an edge contacted the scheduler")
        check(not (work / "edge-out").exists(), "an edge made the output folder")

    # Without Dask: what to install, in one line.
    status, stdout, stderr = run_command(["-o", str(work / "edge-out"), given], work, python=(
        "-c", "import sys; sys.modules['distributed'] = None; "
              "from kestrovin.dask._command import main; "
              "sys.exit(main(sys.argv[1:], prog='kestrovin.dask'))"))
    check(status == 2 and stderr.count("\n") == 1 and "python3-distributed" in stderr,
          "without Dask: exit %d, %r" % (status, stderr))

    # A scheduler that answers nothing: one line with its address, exit 2.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        address = "tcp://127.0.0.1:%d" % silent.getsockname()[1]  # bound, not listening
        status, stdout, stderr = run_command(["--scheduler", address, "--timeout", "1", "-o",
                                              str(work / "edge-out"), given], work)
    check(status == 2 and stderr.count("\n") == 1 and address in stderr
          and "cannot reach the scheduler" in stderr,
          "unreachable scheduler: exit %d, %r" % (status, stderr))


def main():
    library = os.path.abspath(sys.argv[1])
    os.environ["KESTROVIN_LIBRARY"] = library
    sys.path.insert(0, str(ROOT / "python"))
    import kestrovin
    from kestrovin.dask import emboss_files
    from distributed import Client, LocalCluster

    def on_alarm(signum, frame):
        raise TimeoutError("the test ran past its %d s" % TIME_LIMIT)

    global processes
    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(TIME_LIMIT)
    try:
        with tempfile.TemporaryDirectory() as name, Processes() as processes:
            work = pathlib.Path(name)
            (work / "scratch").mkdir()
            with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                              host="127.0.0.1", dashboard_address=None,
                              worker_dashboard_address="127.0.0.1:0",
                              silence_logs=logging.ERROR,
                              local_directory=str(work / "scratch")) as cluster, \
                    Client(cluster) as client:
                on_a_client(kestrovin, emboss_files, client, work)
            in_memory(emboss_files, work)
            without_client(emboss_files, work)
            command(work)
    except TimeoutError as error:
        check(False, str(error))
    finally:
        signal.alarm(0)
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
