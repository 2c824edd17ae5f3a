"""kestrovin.dask.emboss_files against a real remote: Debian's OpenSSH server,
started here on 127.0.0.1 at a free port with its own configuration, a host
key and a client key made for the test, reached through fsspec's sftp, on a
`dask scheduler` and three `dask worker` processes.

1. A server that lets one connection in at a time (MaxStartups 1) and
   drops the others: the three workers, connecting together, try again,
   and every file is embossed.
2. 300 small files read from the server and written back, exactly, while
   one worker is SIGKILLed mid-run: the run finishes, the lost worker is
   reported, and the output folder on the server holds the 300 outputs and
   nothing else (no temporary or half-written file).
3. One large file, whose worker is SIGKILLed while its temporary output is
   on the server: another worker writes it, and the dead worker's
   temporary file is removed at the end of the run.
4. The server's host key is checked: a known_hosts file that names another
   key for the server refuses it before any cluster is asked for anything.

Every process the test starts runs in its own session and is ended with it
whatever happens (support/processes.py); the workers end on their own
(--death-timeout) if the scheduler is gone.

Usage: dask_sftp_test.py PATH/TO/libkestrovin.so
"""
import contextlib
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import threading
import time

from processes import Processes
from python_support import Checks, read, write_image
from ssh_server import ssh_server

ROOT = pathlib.Path(__file__).resolve().parents[2]
FILES = 300
TIME_LIMIT = 200  # seconds, for the whole test

checks = Checks()
check = checks.check

class Sessions:
    """The test's processes through the shared helper: each in a session of
    its own, its output in a log file, all ended however the test ends."""

    def __init__(self, processes):
        self.processes = processes

    def start(self, command, log, **options):
        with open(log, "w") as out:
            return self.processes.start(command, stdout=out, stderr=subprocess.STDOUT, **options)


def start_cluster(work, sessions, environment):
    """A scheduler and three workers without nannies; returns its address."""
    scheduler_file = work / "scheduler.json"
    sessions.start([sys.executable, "-m", "dask", "scheduler", "--host", "127.0.0.1",
                    "--port", "0", "--dashboard-address", "127.0.0.1:0", "--scheduler-file",
                    str(scheduler_file)], work / "scheduler.log", cwd=work, env=environment)
    deadline = time.monotonic() + 60
    address = None
    while address is None and time.monotonic() < deadline:
        with contextlib.suppress(OSError, ValueError, KeyError):
            address = json.loads(scheduler_file.read_text())["address"]
        time.sleep(0.05)
    for number in range(3):
        folder = work / ("worker-%d" % number)
        folder.mkdir()
        sessions.start([sys.executable, "-m", "dask", "worker", "--scheduler-file",
                        str(scheduler_file), "--host", "127.0.0.1", "--dashboard-address",
                        "127.0.0.1:0", "--nthreads", "1", "--no-nanny", "--death-timeout", "30",
                        "--local-directory", str(folder), "--name", "worker-%d" % number],
                       folder / "log", cwd=folder, env=environment)
    return address


def main():
    library = os.path.abspath(sys.argv[1])
    os.environ["KESTROVIN_LIBRARY"] = library
    sys.path.insert(0, str(ROOT / "python"))
    from distributed import Client
    from kestrovin.dask import UsageError, emboss_files

    def on_alarm(signum, frame):
        raise TimeoutError("the test ran past its %d s" % TIME_LIMIT)

    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(TIME_LIMIT)
    try:
        with contextlib.ExitStack() as stack:
            name = stack.enter_context(tempfile.TemporaryDirectory())
            # Entered after the folder, so left before it goes.
            sessions = Sessions(stack.enter_context(Processes()))
            work = pathlib.Path(name)
            (work / "ssh").mkdir()
            server = stack.enter_context(ssh_server(work / "ssh", sessions.start))
            remote = work / "remote"
            (remote / "in").mkdir(parents=True)
            expected = {("f%03d.bmp" % n): write_image(remote / "in" / ("f%03d.bmp" % n),
                                                       seed=n, height=3 + n % 4, width=4 + n % 5)
                        for n in range(FILES)}
            url = server.url(str(remote))
            options = server.storage_options()
            environment = dict(os.environ, KESTROVIN_LIBRARY=library)
            address = start_cluster(work, sessions, environment)
            with Client(address, timeout=60) as client:
                client.wait_for_workers(3, timeout=90)
                pids = client.run(os.getpid)
                victim = sorted(pids)[0]

                # Connections dropped on the way in are tried again.
                (work / "ssh-one").mkdir()
                with ssh_server(work / "ssh-one", sessions.start, max_startups=1) as narrow:
                    few = remote / "few"
                    few.mkdir()
                    wanted = {("g%02d.bmp" % n): write_image(few / ("g%02d.bmp" % n), seed=n)
                              for n in range(12)}
                    result = emboss_files(narrow.url(str(few)), narrow.url(str(remote / "few-out")),
                                          client=client, walk=True, batch=1, progress=False,
                                          storage_options=narrow.storage_options())
                check(not result.failures and all(read(remote / "few-out" / name) == data
                                                  for name, data in wanted.items()),
                      "one connection at a time: %s" % result.failures[:3])

                killed = []

                def kill_mid_run(done, total):
                    if not killed and done >= total // 5:
                        os.kill(pids[victim], signal.SIGKILL)
                        killed.append(done)

                result = emboss_files(url + "/in", url + "/out", client=client, walk=True,
                                      storage_options=options, batch=3, progress=kill_mid_run)
                check(killed and killed[0] < FILES, "the victim was not killed mid-run")
                check([lost.address for lost in result.lost_workers] == [victim],
                      "lost workers %s, not %s" % (result.lost_workers, victim))
                check(not result.failures, "failures: %s" % result.failures[:5])
                check(len(result.done) == FILES, "%d outputs done, not %d"
                      % (len(result.done), FILES))
                names = sorted(os.listdir(remote / "out"))
                check(names == sorted(expected),
                      "the remote output folder holds %s" % sorted(set(names) - set(expected)))
                wrong = [name for name, data in expected.items()
                         if (remote / "out" / name).exists() and read(remote / "out" / name) != data]
                check(not wrong, "outputs differ from the oracle: %s" % wrong[:5])

                # A kill mid-upload: when a temporary output appears, the
                # worker with the one task goes.
                big = write_image(remote / "big.bmp", seed=7, height=1500, width=1500)
                seen, stop = [], threading.Event()

                def kill_mid_upload():
                    while not stop.is_set() and not seen:
                        with contextlib.suppress(OSError):
                            if any(name.endswith(".kestrovin-tmp")
                                   for name in os.listdir(remote / "big-out")):
                                busy = [worker for worker, keys in client.processing().items()
                                        if keys]
                                seen.append(busy)
                                for worker in busy:
                                    os.kill(pids[worker], signal.SIGKILL)
                        time.sleep(0.001)

                (remote / "big-out").mkdir()
                watcher = threading.Thread(target=kill_mid_upload)
                watcher.start()
                try:
                    result = emboss_files([url + "/big.bmp"], url + "/big-out", client=client,
                                          storage_options=options, progress=False)
                finally:
                    stop.set()
                    watcher.join()
                check(len(seen) == 1 and len(seen[0]) == 1,
                      "no worker was killed mid-upload (%s)" % seen)
                check(not result.failures and [lost.address for lost in result.lost_workers]
                      == seen[0], "mid-upload: %s" % result)
                check(os.listdir(remote / "big-out") == ["big.bmp"]
                      and read(remote / "big-out" / "big.bmp") == big,
                      "mid-upload: the output folder holds %s" % os.listdir(remote / "big-out"))

                # Another key for the server: refused before anything runs.
                refused = None
                try:
                    emboss_files(url + "/in", url + "/refused", client=client, walk=True,
                                 storage_options=server.storage_options("other_host_key"),
                                 progress=False)
                except UsageError as error:
                    refused = str(error)
                check(refused is not None and url in refused,
                      "a server with another host key was not refused: %r" % refused)
                check(not (remote / "refused").exists(), "the refused run wrote on the server")
    except TimeoutError as error:
        check(False, str(error))
    finally:
        signal.alarm(0)
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
