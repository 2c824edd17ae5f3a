"""ctest stopped by SIGTERM halfway through the tests that start processes
(the Dask example's cluster, the page's browser and servers, the batch's
workers, emboss_many's pool): ctest itself dies of it at once, and the
tests it leaves running are told (their parent died) and end what they
started. Soon after, nothing of the run is left and no port of its own
listens. The same for a terminal's Ctrl-C, which reaches ctest and the tests
at once. Then tests killed by ctest at their time limit: nothing of theirs
is left either, not even what had left their process tree.

The run is this build's own tests, from a folder of its own (whose
CTestTestfile.cmake names this build's), so that its records don't mix
with those of the ctest that runs this test; beside them, two tests (one
through each of the Python and shell helpers) that start a server and a
process that leaves their tree at once, then would wait five minutes, so
that a test not told of ctest's death shows. Those two alone, with a time
limit of 3 s, are the second run.

Usage: ctest_stopped_test.py CTEST TESTS_BINARY_DIR WASM_BUILD_DIR SUPPORT_DIR
"""
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile

from processes import Processes, still_listening
from python_support import Checks
from watched import Watched

CTEST, TESTS, WASM, SUPPORT = sys.argv[1:5]
NAMES = ["dask_example", "web_page", "web_module", "cli_workers_and_signals",
         "python_emboss_many", "waits_in_python", "waits_in_shell"]
SERVER = ["/usr/bin/python3", "-m", "http.server", "0", "--bind", "127.0.0.1"]
WAITS_IN_PYTHON = """import subprocess, sys, time
sys.path.insert(0, %r)
from processes import Processes
with Processes() as processes:
    processes.start(%r, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    processes.start(["sh", "-c", %r])
    time.sleep(300)
"""
WAITS_IN_SHELL = """. %s/processes.sh
processes_init %s "$0"
processes_start %s >/dev/null 2>&1
processes_start sh -c '%s'
processes_run sleep 300
"""
ORPHAN = "sleep 300 >/dev/null 2>&1 &"  # its parent exits at once


def page_runs():
    """Whether the page's test runs here rather than skipping."""
    return ((pathlib.Path(WASM) / "site" / "module" / "kestrovin-simd.wasm").exists()
            and shutil.which("node") is not None and os.access("/usr/bin/chromium", os.X_OK))


def check_nothing_left(checks, what, run, output):
    left = run.left(30)
    checks.check(not left, "%s: left %s\n%s" % (what, left, output()))
    listening = still_listening(run.sockets)
    checks.check(not listening, "%s: still listening: %s" % (what, sorted(listening)))
    checks.check(run.sockets, "%s: nothing listened" % what)


def main():
    checks = Checks()
    browser = page_runs()
    with tempfile.TemporaryDirectory() as name, Processes() as harness:
        work = pathlib.Path(name)
        waits = work / "waits.py", work / "waits.sh"
        waits[0].write_text(WAITS_IN_PYTHON % (SUPPORT, SERVER, ORPHAN))
        waits[1].write_text(WAITS_IN_SHELL % (SUPPORT, SUPPORT, " ".join(SERVER), ORPHAN))
        sentinels = ('add_test(waits_in_python /usr/bin/python3 "%s")\n'
                     'add_test(waits_in_shell /bin/sh "%s")\n' % waits)
        for run_name, text in (("stopped", 'subdirs("%s")\n%s' % (TESTS, sentinels)),
                               ("timed", sentinels + "set_tests_properties(waits_in_python "
                                "waits_in_shell PROPERTIES TIMEOUT 3)\n")):
            (work / run_name).mkdir()
            (work / run_name / "CTestTestfile.cmake").write_text(text)

        # What the stopped tests leave in their temporary folders goes with
        # this one's.
        temporary = dict(os.environ, TMPDIR=str(work))
        # ctest alone is sent SIGTERM; a terminal's Ctrl-C goes to its whole
        # process group, the tests with it.
        for what, stop in (("SIGTERM to ctest", lambda pid: os.kill(pid, signal.SIGTERM)),
                           ("Ctrl-C", lambda pid: os.killpg(pid, signal.SIGINT))):
            with open(work / "stopped.log", "w") as log:
                run = Watched(harness, [CTEST, "--test-dir", str(work / "stopped"), "-j",
                                        str(len(NAMES)), "-R", "^(%s)$" % "|".join(NAMES)],
                              env=temporary, stdout=log, stderr=subprocess.STDOUT)
            # Halfway: the two waiting tests' servers, the cluster and the
            # browser where it runs are up (or a minute has passed).
            status = run.wait(60, until=lambda run: run.seen("dask scheduler")
                              and sum("http.server" in c for c in run.commands) >= 2
                              and (run.seen("chromium") or not browser))
            output = (work / "stopped.log").read_text
            if not checks.check(status is None, "%s: ctest ended (%s) before it was halfway: "
                                "seen %s\n%s" % (what, status, sorted(run.commands), output())):
                continue
            run.look()
            stop(run.child.pid)
            status = run.wait(30)
            checks.check(status is not None, "%s: ctest still runs" % what)
            check_nothing_left(checks, what, run, output)
            checks.check(run.seen("dask scheduler"), "%s: the run started no cluster: %s"
                         % (what, sorted(run.commands)))

        with open(work / "timed.log", "w") as log:
            run = Watched(harness, [CTEST, "--test-dir", str(work / "timed"), "-j", "2"],
                          env=temporary, stdout=log, stderr=subprocess.STDOUT)
        status = run.wait(60)
        output = (work / "timed.log").read_text
        checks.check(status == 8 and output().count("***Timeout") == 2,
                     "the tests did not reach their time limit (ctest's status %s)\n%s"
                     % (status, output()))
        check_nothing_left(checks, "tests at their time limit", run, output)
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
