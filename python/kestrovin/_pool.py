"""emboss_many's pool: worker processes that each take chunks of files.

The parent starts the workers once, hands each a chunk of files at a time
(two outstanding, so a worker never waits for its next one) and reads back
only what it needs: a message per failure (per file with verbose) and one
per chunk done. So a file costs the pool a few microseconds, not a task.

Stopping, whatever happens:
- Workers ignore SIGINT: a Ctrl-C, sent by the terminal to the whole
  process group, reaches the caller alone, as KeyboardInterrupt.
- While workers start and while they are ended, SIGINT is held (blocked,
  and on the main thread caught and remembered) and delivered after, so
  it can't land inside multiprocessing's own bookkeeping, where a pool
  could lose track of a process and hang.
- On any exception in the caller (KeyboardInterrupt included) every
  worker gets SIGTERM. A worker acts on it between two files (Python runs
  a signal handler only once the library's call has returned), so no call
  is cut off half way; one still running after a grace period is killed.
  Every worker is waited for before the exception goes on to the caller.
- A worker whose parent dies gets SIGTERM too (Linux).
- A worker that dies (killed, crashed) is replaced: the file it was
  embossing is reported as failed, and the rest of its chunk goes on.
"""
from __future__ import annotations

import collections
import ctypes
import multiprocessing
import multiprocessing.connection
import os
import signal
import sys
import threading
import time
from typing import Callable, Deque, List, Optional, Sequence, Tuple

Job = Tuple[int, str, str]  # (index in pairs, input, output)

# How long ended workers get to finish their current file before SIGKILL.
_GRACE_SECONDS = 0.8
_IDLE = -1


def chunk_size(files: int, workers: int) -> int:
    """Files per chunk: enough that a worker's round trip with the parent
    is small against its files, few enough (8 chunks a worker) to balance
    the load at the end."""
    return max(1, min(32, files // (workers * 8)))


# -- the worker ---------------------------------------------------------------

def _stop_worker(signum, frame):
    raise SystemExit(128 + signum)


def _end_with_parent() -> None:
    """Linux: SIGTERM when the parent dies, so no worker outlives it."""
    if not sys.platform.startswith("linux"):
        return
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGTERM, 0, 0, 0)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        return
    if os.getppid() == 1:  # the parent died before the request was made
        raise SystemExit(128 + signal.SIGTERM)


def _worker_main(connection, current, slot: int) -> None:
    from . import _capture
    _capture.open_standard_descriptors()
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, _stop_worker)
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT, signal.SIGTERM})
    _end_with_parent()
    from . import KestrovinError, _emboss_lines
    while True:
        try:
            task = connection.recv()
        except EOFError:
            return
        if task is None:
            return
        chunk, verbose = task
        for index, source, target in chunk:
            current[slot] = index
            try:
                lines = _emboss_lines(source, target)
            except KestrovinError as error:
                connection.send((index, error, error.lines if verbose else None))
            else:
                if verbose:
                    connection.send((index, None, lines))
        current[slot] = _IDLE
        connection.send(None)


# -- holding SIGINT -------------------------------------------------------------

class _HeldInterrupts:
    """SIGINT held for a block: blocked on this thread (and so in the
    processes it starts), and on the main thread caught and delivered when
    the block ends, as the handler in force would have."""

    def __enter__(self):
        self.caught = False
        self.previous = None
        # Not where a handler can't be set (another thread) or put back (one
        # installed other than from Python): there the mask alone holds it.
        if (threading.current_thread() is threading.main_thread()
                and signal.getsignal(signal.SIGINT) is not None):
            self.previous = signal.signal(signal.SIGINT, self._catch)
        self.blocked = hasattr(signal, "pthread_sigmask")
        if self.blocked:
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        return self

    def _catch(self, signum, frame):
        self.caught = True

    def __exit__(self, *exception):
        if self.blocked:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})  # pending: caught now
        if self.previous is None:
            return False
        signal.signal(signal.SIGINT, self.previous)
        if self.caught:
            if callable(self.previous):
                self.previous(signal.SIGINT, None)  # KeyboardInterrupt, by default
            elif self.previous == signal.SIG_DFL:
                os.kill(os.getpid(), signal.SIGINT)
        return False


# -- the parent -----------------------------------------------------------------

class _Worker:
    def __init__(self, process, connection, slot: int) -> None:
        self.process = process
        self.connection = connection
        self.slot = slot
        self.chunks: Deque[List[Job]] = collections.deque()


def _start_worker(context, current, slot: int) -> _Worker:
    ours, theirs = context.Pipe()
    process = context.Process(target=_worker_main, args=(theirs, current, slot),
                              name="kestrovin-worker-%d" % slot)
    process.start()
    theirs.close()
    return _Worker(process, ours, slot)


def _signal_name(exitcode: Optional[int]) -> str:
    if exitcode is not None and exitcode < 0:
        try:
            return "was killed by %s" % signal.Signals(-exitcode).name
        except ValueError:
            return "was killed by signal %d" % -exitcode
    return "ended with status %s" % exitcode


def _end_workers(workers: Sequence[_Worker], now: bool) -> None:
    """Ends every worker and waits for it: at once (SIGTERM, then SIGKILL
    after the grace period), or when it has finished (its connection told
    to stop)."""
    for worker in workers:
        if now:
            if worker.process.is_alive():
                worker.process.terminate()
        else:
            try:
                worker.connection.send(None)
            except OSError:
                pass
    deadline = time.monotonic() + _GRACE_SECONDS
    for worker in workers:
        worker.process.join(max(0.0, deadline - time.monotonic()) if now else None)
        if worker.process.is_alive():
            worker.process.kill()
            worker.process.join()
        worker.connection.close()
        worker.process.close()


def run(jobs: Sequence[Job], workers: int, verbose: bool, bar,
        show: Callable[[int, List[str]], None]) -> List[Tuple[int, object]]:
    """Embosses jobs in `workers` processes; returns (index, KestrovinError)
    per failure. show(index, lines) is called with each file's lines when
    verbose; bar (or None) is told of the files done."""
    from ._errors import worker_lost
    size = chunk_size(len(jobs), workers)
    pending: Deque[List[Job]] = collections.deque(
        list(jobs[start:start + size]) for start in range(0, len(jobs), size))
    context = multiprocessing.get_context()
    current = context.RawArray("q", workers)
    failures: List[Tuple[int, object]] = []
    pool: List[_Worker] = []

    def feed(worker: _Worker) -> None:
        while pending and len(worker.chunks) < 2:
            chunk = pending.popleft()
            worker.chunks.append(chunk)
            try:
                worker.connection.send((chunk, verbose))
            except OSError:
                return  # it has died: its chunks go to its replacement

    # Workers that died with no file under way, since one last did any work:
    # past a few, they die of something else than a file (and would forever).
    fruitless = [0]

    def receive(worker: _Worker, message) -> None:
        fruitless[0] = 0
        if message is None:
            done = worker.chunks.popleft()
            if bar is not None:
                bar.update(len(done))
            feed(worker)
            return
        index, error, lines = message
        if error is not None:
            failures.append((index, error))
        if lines is not None:
            show(index, lines)

    def lost(worker: _Worker) -> _Worker:
        """A worker that died: its file fails, the rest goes to a new one."""
        while True:
            try:
                if not worker.connection.poll():
                    break
                receive(worker, worker.connection.recv())
            except (EOFError, OSError):
                break
        worker.connection.close()
        worker.process.join()
        status = _signal_name(worker.process.exitcode)
        worker.process.close()
        if worker.chunks:
            chunk = worker.chunks.popleft()
            indexes = [index for index, _, _ in chunk]
            busy = current[worker.slot]
            if busy in indexes:
                at = indexes.index(busy)
                _, source, target = chunk[at]
                failures.append((busy, worker_lost(source, target, status)))
                if bar is not None:
                    bar.update(at + 1)
                chunk = chunk[at + 1:]
            else:
                fruitless[0] += 1
            requeued = ([chunk] if chunk else []) + list(worker.chunks)
            pending.extendleft(reversed(requeued))
        pool.remove(worker)
        if fruitless[0] > 2 * workers:
            raise ChildProcessError("kestrovin: the worker processes end before embossing "
                                    "anything (the last %s)" % status)
        with _HeldInterrupts():
            replacement = _start_worker(context, current, worker.slot)
            pool.append(replacement)
        feed(replacement)
        return replacement

    try:
        with _HeldInterrupts():
            for slot in range(workers):
                current[slot] = _IDLE
                pool.append(_start_worker(context, current, slot))
                feed(pool[-1])  # at work while the next one starts
        while any(worker.chunks for worker in pool):
            owners = {}
            for worker in pool:
                owners[worker.connection] = worker
                owners[worker.process.sentinel] = worker
            for ready in multiprocessing.connection.wait(list(owners)):
                worker = owners[ready]
                if worker not in pool:
                    continue  # replaced while handling another ready object
                if ready is worker.connection:
                    try:
                        message = worker.connection.recv()
                    except (EOFError, OSError):
                        lost(worker)
                        continue
                    receive(worker, message)
                elif not worker.process.is_alive():
                    lost(worker)
    except BaseException:
        with _HeldInterrupts():
            _end_workers(pool, now=True)
        raise
    with _HeldInterrupts():
        _end_workers(pool, now=False)
    return failures
