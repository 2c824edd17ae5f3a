"""The tests that start servers, each run once with a fault at start, fail,
and leave nothing: no process of their own, no port of their own still
listening.

- The Dask example's test, with a library that can't be loaded: its
  scheduler and workers are up when the first call fails; and with one
  that ends the test outright as it loads (as an AddressSanitizer library
  does in a Python without its runtime), so that only what ties its
  processes to its life can end them.
- The diagnosis agreement's test, whose Dask run's worker never comes up
  (a preload that hangs): sent SIGTERM while its Dask example's scheduler
  listens and waits for that worker.
- The page's test, with a browser that starts its helpers (one in a
  session of its own, as Chromium's crash handler is, and a server) and
  then fails to start: the static server is up, the browser's launch fails.
  Skipped where the web tests are (no module built, no node or
  puppeteer-core), saying so.

Usage: fault_at_start_test.py SOURCE_DIR EXAMPLE DYING_LIBRARY PROGRAM LIBRARY WASM_BUILD_DIR
       [NATIVE_HOST]
(no NATIVE_HOST: the build has no web tests)
"""
import os
import pathlib
import signal
import subprocess
import sys
import tempfile

from processes import Processes, still_listening
from python_support import Checks
from watched import Watched

SOURCE = pathlib.Path(sys.argv[1]).resolve()
EXAMPLE, DYING, PROGRAM, LIBRARY, WASM = sys.argv[2:7]
HOST = sys.argv[7] if len(sys.argv) > 7 else None

FAKE_BROWSER = """#!/bin/sh
setsid /usr/bin/python3 -m http.server 0 --bind 127.0.0.1 >/dev/null 2>&1 &
sleep 300 &
sleep 2
echo "this browser cannot start" >&2
exit 1
"""

# A Dask worker's preload: says it has started, then never lets the worker
# come up.
HANGING_PRELOAD = """import os, time
open(os.environ["FAULT_WORKER_STARTED"], "w").close()
time.sleep(300)
"""


def check_run(checks, what, run, status, started, output):
    """A run that failed as it should, with started (a word of a command
    line) among its processes, and left nothing."""
    checks.check(status is not None and status != 0,
                 "%s: exit status %s, not a failure\n%s" % (what, status, output[-3000:]))
    checks.check(run.seen(started), "%s: no %s was started (exit status %s): %s\n%s"
                 % (what, started, status, sorted(run.commands), output[-3000:]))
    checks.check(run.sockets, "%s: nothing listened" % what)
    left = run.left()
    checks.check(not left, "%s: left %s" % (what, left))
    checks.check(not still_listening(run.sockets),
                 "%s: still listening: %s" % (what, sorted(still_listening(run.sockets))))


def main():
    checks = Checks()
    with tempfile.TemporaryDirectory() as name, Processes() as harness:
        work = pathlib.Path(name)
        for number, (what, library) in enumerate((
                ("the library missing", str(work / "missing" / "libkestrovin.so.1")),
                ("the library ending it as it loads", DYING))):
            # A test that is ended outright leaves its temporary folder: here,
            # in this one's.
            temporary = work / ("tmp%d" % number)
            temporary.mkdir()
            with open(work / "dask.log", "w") as log:
                run = Watched(harness, ["/usr/bin/python3",
                                        str(SOURCE / "tests/python/dask_example_test.py"),
                                        EXAMPLE, library],
                              env=dict(os.environ, PYTHONUNBUFFERED="1", TMPDIR=str(temporary)),
                              stdout=log, stderr=subprocess.STDOUT, cwd=work)
            status = run.wait(150)
            # Its workers may live only a moment; its scheduler lives from
            # the start to the end.
            check_run(checks, "the Dask example's test, %s" % what, run, status,
                      "dask scheduler", (work / "dask.log").read_text())

        preload = work / "hanging_preload.py"
        preload.write_text(HANGING_PRELOAD)
        started = work / "worker-started"
        temporary = work / "tmp-diagnosis"
        temporary.mkdir()
        with open(work / "diagnosis.log", "w") as log:
            run = Watched(harness, ["/usr/bin/python3",
                                    str(SOURCE / "tests/python/diagnosis_agreement_test.py"),
                                    PROGRAM, LIBRARY, EXAMPLE],
                          env=dict(os.environ, PYTHONUNBUFFERED="1", TMPDIR=str(temporary),
                                   DASK_DISTRIBUTED__WORKER__PRELOAD=repr([str(preload)]),
                                   FAULT_WORKER_STARTED=str(started)),
                          stdout=log, stderr=subprocess.STDOUT, cwd=work)
        status = run.wait(150, until=lambda run: started.exists() and run.sockets)
        checks.check(status is None, "the diagnosis agreement's test ended (exit status %s) "
                     "before its Dask run's worker started\n%s"
                     % (status, (work / "diagnosis.log").read_text()[-3000:]))
        if status is None:
            run.child.send_signal(signal.SIGTERM)
            status = run.wait(60)
        check_run(checks, "the diagnosis agreement's test, sent SIGTERM while its Dask run "
                  "waits for a worker", run, status, "emboss_files.py",
                  (work / "diagnosis.log").read_text())

        if HOST is None:
            print("the page's test with a failing browser is skipped: this build has no web tests")
            return checks.report()
        if not (pathlib.Path(WASM) / "site" / "module" / "kestrovin-simd.wasm").exists():
            print("the page's test with a failing browser is skipped: no WebAssembly module "
                  "was built (emscripten is not installed)")
            return checks.report()
        fake = work / "chromium"
        fake.write_text(FAKE_BROWSER)
        fake.chmod(0o755)
        with open(work / "page.log", "w") as log:
            run = Watched(harness, ["sh", str(SOURCE / "tests/web/run.sh"), "page", HOST, str(SOURCE),
                                    WASM, str(work / "artifacts")],
                          env=dict(os.environ, KESTROVIN_CHROMIUM=str(fake), TMPDIR=name),
                          stdout=log, stderr=subprocess.STDOUT, cwd=work)
        status = run.wait(150)
        output = (work / "page.log").read_text()
        if status == 77:
            print("the page's test with a failing browser is skipped: %s" % output.strip())
        else:
            check_run(checks, "the page's test, the browser failing at start", run, status,
                      "http.server", output)
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
