"""The shared helpers that end a test's processes (support/processes.py,
.sh and .mjs), each in a small test of its own that starts what real tests
start: a server listening on a free port, a process that ignores SIGTERM,
and one that leaves for a session of its own. Each such test then ends as a
test can: at its end, by a failure, by SIGTERM, SIGINT or SIGHUP, killed
outright, or its parent killed. Afterwards no process of its own is left
and its server's port no longer listens.

All the cases run at once, each with a marker of its own in its
environment, which everything it starts inherits; that is how its
leftovers are found, apart from every other process on the machine.

Usage: helpers_test.py SUPPORT_DIR
"""
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

from processes import Processes, listening, owned_by_each, still_listening
from python_support import Checks
from watched import command_of

SUPPORT = os.path.abspath(sys.argv[1])
# A process that ignores SIGTERM (so only the SIGKILL that follows ends it),
# with a child in a session of its own, as a browser's crash handler is.
STUBBORN = "trap '' TERM; sleep 300 & setsid sleep 300 & wait"
SERVER = ["/usr/bin/python3", "-m", "http.server", "0", "--bind", "127.0.0.1"]

# Each test waits for the file "go", then does what its argument says: "end"
# (its normal end), "fail" (a failure), or "wait" (for a signal).
PYTHON = '''
import os, subprocess, sys, time
from processes import Processes
with Processes() as processes:
    processes.start(["sh", "-c", %r])
    processes.start(%r, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not os.path.exists("go"):
        time.sleep(0.02)
    if sys.argv[1] == "fail":
        raise AssertionError("a check failed")
    if sys.argv[1] == "wait":
        time.sleep(300)
''' % (STUBBORN, SERVER)

SHELL = '''
. "$SUPPORT/processes.sh"
processes_init "$SUPPORT" "$0" "$@"
processes_start sh -c %s
processes_start %s >/dev/null 2>&1
while [ ! -e go ]; do sleep 0.02; done
case $1 in
  fail) echo "a check failed"; exit 1 ;;
  wait) processes_run sleep 300 ;;
esac
''' % ("'%s'" % STUBBORN.replace("'", "'\\''"), " ".join(SERVER))

NODE = '''
import { existsSync } from 'node:fs';
import { EndAll, Start } from '%s/processes.mjs';
Start('sh', ['-c', %r]);
Start(%r, %r, { stdio: 'ignore' });
while (!existsSync('go')) await new Promise((resolve) => setTimeout(resolve, 20));
if (process.argv[2] === 'fail') throw new Error('a check failed');
if (process.argv[2] === 'wait') await new Promise((resolve) => setTimeout(resolve, 300000));
await EndAll();
''' % (SUPPORT, STUBBORN, SERVER[0], SERVER[1:])

HELPERS = {
    "python": ("test.py", PYTHON, ["/usr/bin/python3", "test.py"]),
    "shell": ("test.sh", SHELL, ["sh", "test.sh"]),
    "node": ("test.mjs", NODE, ["node", "test.mjs"]),
}

# How the test ends: its argument, then what is done to it once its server
# listens ("go": the go file; a signal: sent to it; "parent": its parent
# SIGKILLed); whether it exits 0.
ENDINGS = [
    ("its end", "end", "go", True),
    ("a failure", "fail", "go", False),
    ("SIGTERM", "wait", signal.SIGTERM, False),
    ("SIGINT", "wait", signal.SIGINT, False),
    ("SIGHUP", "wait", signal.SIGHUP, False),
    ("SIGKILL", "wait", signal.SIGKILL, False),
    ("its parent killed", "wait", "parent", False),
]
# node can't ask to be told of its parent's death; under ctest, its
# parent (run.sh) ends it.
SKIPPED = {("node", "its parent killed")}


def main():
    checks = Checks()
    have_node = subprocess.run(["sh", "-c", "command -v node"], stdout=subprocess.DEVNULL).returncode == 0
    if not have_node:
        print("the node helper is not tested: node is not installed")
    with tempfile.TemporaryDirectory() as name, Processes() as harness:
        cases = []
        for helper, (script, text, command) in HELPERS.items():
            if helper == "node" and not have_node:
                continue
            for ending, argument, action, success in ENDINGS:
                if (helper, ending) in SKIPPED:
                    continue
                directory = pathlib.Path(name) / ("%s %s" % (helper, ending))
                directory.mkdir()
                (directory / script).write_text(text)
                marker = "KESTROVIN_CASE_%d" % len(cases)
                environment = dict(os.environ, SUPPORT=SUPPORT, PYTHONPATH=SUPPORT, **{marker: "1"})
                full = command + [argument]
                if action == "parent":
                    full = ["sh", "-c", '"$@" & wait', "sh"] + full
                with open(directory / "log", "w") as log:
                    child = harness.start(full, cwd=directory, env=environment, stdout=log,
                                          stderr=subprocess.STDOUT)
                cases.append(dict(what="%s helper, %s" % (helper, ending), directory=directory,
                                  marker=marker, action=action, success=success, child=child))

        # Once each case's server listens, it is ended its way.
        deadline = time.monotonic() + 60
        waiting = list(cases)
        while waiting and time.monotonic() < deadline:
            owned = owned_by_each(case["marker"] for case in waiting)
            for case in list(waiting):
                sockets = listening(owned[case["marker"]])
                if sockets:
                    case["sockets"] = sockets
                    if case["action"] == "go":
                        (case["directory"] / "go").touch()
                    elif case["action"] == "parent":
                        os.kill(case["child"].pid, signal.SIGKILL)
                    else:
                        os.kill(case["child"].pid, case["action"])
                    waiting.remove(case)
            time.sleep(0.1)
        for case in waiting:
            checks.check(False, "%s: its server never listened:\n%s"
                         % (case["what"], (case["directory"] / "log").read_text()))

        # Then nothing of its own is left, within its helper's grace and
        # the SIGKILL after it.
        ended = [case for case in cases if case not in waiting]
        deadline = time.monotonic() + 30
        owned = owned_by_each(case["marker"] for case in ended)
        while any(owned.values()) and time.monotonic() < deadline:
            time.sleep(0.1)
            owned = owned_by_each(case["marker"] for case in ended)
        for case in ended:
            left = owned[case["marker"]]
            status = case["child"].wait(timeout=max(1, deadline - time.monotonic()))
            log = (case["directory"] / "log").read_text()
            commands = [command_of(pid) for pid in left]
            checks.check(not left, "%s: left %s\n%s" % (case["what"], commands, log))
            checks.check(not still_listening(case["sockets"]),
                         "%s: its server's port still listens" % case["what"])
            checks.check((status == 0) == case["success"],
                         "%s: exit status %s\n%s" % (case["what"], status, log))
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
