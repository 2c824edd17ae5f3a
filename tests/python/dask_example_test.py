"""The Dask example (examples/dask/emboss_files.py) on a local cluster of two
worker processes, over five files of which one is refused.

Every good output must hold the oracle's bytes, the bad file must be
reported on one line and get no output, the summary must count five files
and one failure, and the exit status must be 1. The run must leave nothing
in its working directory but the inputs and OUTDIR, and write nothing into
the source tree's python/ directory (no compiled-code cache).

Usage: dask_example_test.py PATH/TO/emboss_files.py PATH/TO/libkestrovin.so
"""
import os
import pathlib
import signal
import subprocess
import sys
import tempfile

from python_support import SHORT_FILE, Checks, read, write_image

ROOT = pathlib.Path(__file__).resolve().parents[2]


def snapshot(directory):
    return {str(path): path.stat().st_mtime_ns for path in directory.rglob("*")}


def run(command, **options):
    """Runs the example in its own session; on a timeout the whole session,
    the cluster's processes with it, is killed, so no worker outlives the test."""
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True, **options)
    try:
        stdout, stderr = child.communicate(timeout=150)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        stdout, stderr = child.communicate()
        stderr += "\n(killed after 150 s)"
    return subprocess.CompletedProcess(command, child.returncode, stdout, stderr)


def main():
    example, library = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    try:
        import distributed  # noqa: F401  (the example's own import, checked first)
    except ImportError as error:
        print("FAIL Dask is not installed (Debian: python3-dask python3-distributed): %s" % error)
        return 1
    checks = Checks()
    with tempfile.TemporaryDirectory() as name:
        directory = pathlib.Path(name)
        inputs, expected = [], {}
        for number in range(5):
            path = directory / ("scan %d.bmp" % number)
            if number == 2:
                path.write_bytes(SHORT_FILE)
                bad = path
            else:
                expected[path.name] = write_image(path, seed=20 + number, height=6 + number)
            inputs.append(path.name)
        environment = dict(os.environ, KESTROVIN_LIBRARY=library)
        # The example itself must keep compiled code out of the tree.
        environment.pop("PYTHONDONTWRITEBYTECODE", None)
        before = snapshot(ROOT / "python")
        done = run([sys.executable, example, "-o", "embossed", "--workers", "2", *inputs],
                   cwd=directory, env=environment)
        report = "\nstdout:\n%s\nstderr:\n%s" % (done.stdout, done.stderr)

        checks.check(done.returncode == 1, "exit status %d, not 1%s" % (done.returncode, report))
        failed = [line for line in done.stdout.splitlines() if line.startswith("failed: ")]
        checks.check(len(failed) == 1 and failed[0].startswith("failed: %s: " % bad),
                     "the failure lines are %r%s" % (failed, report))
        checks.check("files: 5, failures: 1, seconds: " in done.stdout,
                     "no summary of 5 files, 1 failure%s" % report)
        out = directory / "embossed"
        if not checks.check(out.is_dir(), "no OUTDIR%s" % report):
            return checks.report()
        for file_name, data in expected.items():
            checks.check((out / file_name).exists() and read(out / file_name) == data,
                         "%s: the output differs from the oracle" % file_name)
        checks.check(sorted(os.listdir(out)) == sorted(expected),
                     "OUTDIR holds %s" % sorted(os.listdir(out)))
        checks.check(sorted(os.listdir(directory)) == sorted(inputs + ["embossed"]),
                     "the working directory holds %s" % sorted(os.listdir(directory)))
        checks.check(read(bad) == SHORT_FILE, "the refused input was changed")
        after = snapshot(ROOT / "python")
        checks.check(after == before, "the run wrote into python/: %s"
                     % sorted(set(after.items()) ^ set(before.items())))
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
