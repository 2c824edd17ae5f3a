"""The processes a test starts (servers, clusters, workers), ended on every
path: success, failure, an exception, a time limit, SIGTERM, SIGHUP or
SIGINT to the test, and the test itself killed.

    from processes import Processes

    with Processes() as processes:
        server = processes.start([...], cwd=..., stdout=...)   # a Popen
        result = processes.run([...], timeout=60)             # a CompletedProcess
        ...
    # every process started above, and all their descendants, are gone here

Each process starts in a session of its own, so that its whole process group
is ended with it, with PR_SET_PDEATHSIG (SIGKILL when the thread that started
it ends: start processes from the main thread, or from a thread that lives
as long as they do), and with the block's marker in its environment, which
its descendants inherit (the marker is KESTROVIN_TEST_PROCESSES_<token>=1).

Leaving the block, however it is left, ends everything: each group and
each process carrying the marker is sent SIGTERM, given `grace` seconds,
then SIGKILL, and waited for. While the block is open in the main thread,
SIGTERM and SIGHUP raise Stopped, as SIGINT raises KeyboardInterrupt, so the
cleanup runs; the test also receives SIGTERM if its own parent (ctest, a
shell) dies. If the test is killed outright (SIGKILL, a ctest time limit),
a watchdog process that holds the other end of a pipe from it sees the pipe
close and ends whatever is left.

The marker also answers "did anything of this test's survive?":
processes.owned() lists the live processes that carry it; a process started
through start() or run() that starts its own Processes (a test run by a
test) passes it on to everything below. listening(pids) and
still_listening(sockets) say which sockets such processes listen on, and
which of them still listen.
"""
import contextlib
import os
import secrets
import signal
import subprocess
import sys
import threading
import time

PR_SET_PDEATHSIG = 1
# The signals that end a test, besides SIGINT (no SIGHUP on Windows).
_ENDING = tuple(getattr(signal, name) for name in ("SIGTERM", "SIGHUP") if hasattr(signal, name))


class Stopped(BaseException):
    """The test was sent SIGTERM or SIGHUP while processes were open.
    Like KeyboardInterrupt, it is no Exception, so `except Exception`
    doesn't swallow it."""

    def __init__(self, signum):
        super().__init__("stopped by %s" % signal.Signals(signum).name)
        self.signum = signum


def _raise_stopped(signum, frame):
    raise Stopped(signum)


_prctl = None


def _prctl_function():
    """libc's prctl through ctypes, loaded before any fork: the child, between
    fork and exec, only calls it."""
    global _prctl
    if _prctl is None and sys.platform.startswith("linux"):
        import ctypes
        _prctl = ctypes.CDLL(None, use_errno=True).prctl
        _prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                           ctypes.c_ulong]
    return _prctl


def die_with_parent(signum=signal.SIGTERM):
    """Asks the kernel to send this process `signum` when its parent dies
    (Linux; elsewhere nothing). Returns False if the parent is already gone."""
    prctl = _prctl_function()
    if prctl is None:
        return True
    parent = os.getppid()
    prctl(PR_SET_PDEATHSIG, signum, 0, 0, 0)
    return os.getppid() == parent


def free_port(host="127.0.0.1"):
    """A TCP port that was free a moment ago. Another process may take it
    before the caller binds it: a server that can listen on port 0 and say
    which port it took is always better."""
    import socket
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


def _scan(marker, more=()):
    """{pid: (process group, whether its environment holds marker)} of every
    live process (zombies left out) that can be read; with more (further
    markers), the second is the set of those of marker and more it holds."""
    needles = [(name, name.encode() + b"=") for name in (marker, *more) if name is not None]
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
            if fields[0] in (b"Z", b"X"):
                continue
            held = set()
            if needles:
                with open("/proc/%s/environ" % name, "rb") as f:
                    environment = b"\0" + f.read()
                held = {name for name, needle in needles if b"\0" + needle in environment}
            found[int(name)] = (int(fields[2]), held if more else marker in held)
        except (OSError, IndexError, ValueError):
            continue  # gone, or not ours to read
    return found


def owned_by(marker):
    """The pids of the live processes whose environment holds marker."""
    return sorted(pid for pid, (_, marked) in _scan(marker).items() if marked)


def owned_by_each(markers):
    """{marker: the pids of the live processes whose environment holds it},
    for each of markers, from one look at every process."""
    markers = list(markers)
    found = {marker: [] for marker in markers}
    for pid, (_, held) in sorted(_scan(None, markers).items()):
        for marker in held:
            found[marker].append(pid)
    return found


def end(marker, children=(), groups=(), grace=3.0):
    """Ends the processes carrying marker (None: no marker), the groups of
    children (Popen objects, each started in a session of its own) and
    groups (process group ids): SIGTERM, up to grace seconds, SIGKILL, then
    waits (10 seconds at most) until none is left, and reaps children.
    Returns the pids still alive after all that (normally none).

    A child's group is ended only while the child is unreaped: until then
    its pid, and so its group's id, can't be another process's. A child
    that exits is left a zombie until the rest of its group is gone."""
    def exited(child):
        if child.returncode is not None:
            return True
        with contextlib.suppress(ChildProcessError):
            return os.waitid(os.P_PID, child.pid,
                             os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
        return True

    def live_groups():
        return {child.pid for child in children if child.returncode is None} | set(groups)

    def targets():
        ours = live_groups()
        return {pid for pid, (group, marked) in _scan(marker).items()
                if marked or group in ours} - {os.getpid()}

    def send(signum, pids):
        for group in live_groups():
            with contextlib.suppress(OSError):
                os.killpg(group, signum)
        for pid in pids:
            with contextlib.suppress(OSError):
                os.kill(pid, signum)

    def wait(seconds):
        deadline = time.monotonic() + seconds
        while True:
            left = targets()
            if not left or time.monotonic() >= deadline:
                return left
            time.sleep(0.05)

    left = targets()
    if left:
        send(signal.SIGTERM, left)
        left = wait(grace)
    if left:
        send(signal.SIGKILL, left)
        left = wait(10)
    for child in children:
        if exited(child):
            child.wait()
    return sorted(left)


def listening(pids):
    """The TCP sockets in the LISTEN state that the processes pids hold, as
    a set of (socket inode, port)."""
    inodes = set()
    for pid in pids:
        with contextlib.suppress(OSError):
            for fd in os.listdir("/proc/%d/fd" % pid):
                with contextlib.suppress(OSError):
                    target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                    if target.startswith("socket:["):
                        inodes.add(int(target[8:-1]))
    return {(inode, port) for inode, port in _listening() if inode in inodes}


def still_listening(sockets):
    """Those of sockets (as listening gives them) that still listen: a
    listening socket lives as long as a process holds it."""
    return set(sockets) & _listening()


def _listening():
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with contextlib.suppress(OSError), open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A":  # LISTEN
                    found.add((int(fields[9]), int(fields[1].rsplit(":", 1)[1], 16)))
    return found


@contextlib.contextmanager
def _signals_held():
    """Holds SIGTERM, SIGHUP and SIGINT back (in this thread) while the
    cleanup runs, so that a second signal doesn't cut it short; they are
    delivered after it."""
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, {*_ENDING, signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


class Processes:
    """The processes a test starts, ended together when the block is left
    (see the module's documentation). `grace` is how long each may take to
    end on SIGTERM before it is killed."""

    def __init__(self, grace=3.0):
        self.grace = grace
        self.marker = "KESTROVIN_TEST_PROCESSES_" + secrets.token_hex(8)
        self.children = []
        self._watchdog = None
        self._handlers = {}

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():
            for signum in _ENDING:
                self._handlers[signum] = signal.signal(signum, _raise_stopped)
            if not die_with_parent():
                self._restore()
                raise Stopped(signal.SIGTERM)
        return self

    def __exit__(self, *exception):
        self.end_all()
        self._restore()
        return False

    def _restore(self):
        for signum, handler in self._handlers.items():
            signal.signal(signum, handler)
        self._handlers.clear()

    def environment(self, env=None):
        """env (os.environ by default) with the marker added: for a process
        that is started some other way and should count as this block's."""
        return dict(os.environ if env is None else env, **{self.marker: "1"})

    def start(self, command, *, env=None, stdin=subprocess.DEVNULL, **options):
        """Starts command as subprocess.Popen does, with the same options
        (cwd, stdout, stderr, text, ...); stdin is /dev/null unless given.
        Returns the Popen."""
        for forbidden in ("start_new_session", "preexec_fn", "process_group"):
            if forbidden in options:
                raise TypeError("Processes.start sets %s itself" % forbidden)
        self._watch()
        prctl, parent = _prctl_function(), os.getpid()

        def tie():  # in the child, between fork and exec
            if prctl is not None:
                prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
                if os.getppid() != parent:
                    os._exit(127)

        child = subprocess.Popen(command, env=self.environment(env), stdin=stdin,
                                 start_new_session=True, preexec_fn=tie, **options)
        self.children.append(child)
        self._tell_watchdog("%d\n" % child.pid)
        return child

    def run(self, command, *, timeout, input=None, **options):
        """Runs command to its end, as subprocess.run does with
        capture_output unless stdout or stderr are given; after timeout
        seconds it is ended and subprocess.TimeoutExpired raised. Its whole
        group is ended when it returns, whatever happens."""
        if input is not None:
            options["stdin"] = subprocess.PIPE
        options.setdefault("stdout", subprocess.PIPE)
        options.setdefault("stderr", subprocess.PIPE)
        child = self.start(command, **options)
        try:
            stdout, stderr = child.communicate(input, timeout=timeout)
        finally:
            self.stop(child)
        return subprocess.CompletedProcess(child.args, child.returncode, stdout, stderr)

    def stop(self, child):
        """Ends one process started here, with its group, now."""
        with _signals_held():
            end(None, [child], grace=self.grace)
            child.wait()

    def end_all(self):
        """Ends every process of this block and waits for them; returns the
        pids that could not be ended (normally none)."""
        with _signals_held():
            left = end(self.marker, self.children, grace=self.grace)
            if self._watchdog is not None:
                self._tell_watchdog("done\n")
                with contextlib.suppress(OSError):
                    self._watchdog.close()
                self._watchdog = None
        return left

    def owned(self):
        """The pids of the live processes that carry this block's marker: its
        processes, their descendants, and what they left behind."""
        return owned_by(self.marker)

    def _watch(self):
        """Starts the watchdog once: a process outside this one's tree (it
        forks and its parent exits, so a kill of this process's tree, as
        ctest does at its time limit, misses it) that reads pgids from a
        pipe and, when the pipe closes without "done", ends them and every
        process carrying the marker."""
        if self._watchdog is not None or not sys.platform.startswith("linux"):
            return
        reader, writer = os.pipe()
        starter = subprocess.Popen(
            [sys.executable, "-S", os.path.abspath(__file__), "--watch", self.marker,
             str(self.grace)],
            stdin=reader, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True, cwd="/")
        os.close(reader)
        starter.wait()
        self._watchdog = os.fdopen(writer, "w", buffering=1)

    def _tell_watchdog(self, line):
        if self._watchdog is not None:
            with contextlib.suppress(OSError):
                self._watchdog.write(line)


def _watchdog(marker, grace, stay):
    """The watchdog's body (see Processes._watch); with stay, it doesn't
    fork (for a parent that closes the pipe when its child exits)."""
    if not stay and os.fork():
        os._exit(0)
    for signum in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
        signal.signal(signum, signal.SIG_IGN)
    groups, done = set(), False
    for line in sys.stdin:
        if line.strip() == "done":
            done = True
        elif line.strip().isdigit():
            groups.add(int(line))
    if not done:
        # A group whose processes are all gone may be another's by now: only
        # groups that still hold a process carrying the marker are ended.
        held = {group for group, marked in _scan(marker).values() if marked}
        end(marker, groups=groups & held, grace=grace)


if __name__ == "__main__" and sys.argv[1:2] == ["--watch"]:
    _watchdog(sys.argv[2], float(sys.argv[3]), sys.argv[4:5] == ["--stay"])
