"""A test run as a process of a test: started with a marker of its own in
its environment, which all it starts inherits, and watched while it runs
for the processes and listening sockets that carry the marker; afterwards,
what of it is left."""
import os
import secrets
import time

from processes import listening, owned_by


def command_of(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return " ".join(part.decode(errors="replace") for part in f.read().split(b"\0") if part)
    except OSError:
        return "(pid %d, gone)" % pid


class Watched:
    def __init__(self, harness, command, env=None, **options):
        self.marker = "KESTROVIN_WATCHED_" + secrets.token_hex(6)
        self.child = harness.start(command, env=dict(os.environ if env is None else env,
                                                     **{self.marker: "1"}), **options)
        self.sockets, self.commands = set(), set()

    def look(self):
        """Notes the processes and listening sockets of the run now."""
        pids = owned_by(self.marker)
        self.sockets |= listening(pids)
        self.commands |= {command_of(pid) for pid in pids}
        return pids

    def seen(self, word):
        return any(word in command for command in self.commands)

    def wait(self, seconds, until=None):
        """Looks every 50 ms until the run ends (its status), or until(self)
        is true or seconds have passed (None)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.look()
            status = self.child.poll()
            if status is not None:
                return status
            if until is not None and until(self):
                return None
            time.sleep(0.05)
        return None

    def left(self, seconds=30):
        """The command lines of what carries the marker once the run is over
        and up to seconds more have passed (normally none)."""
        deadline = time.monotonic() + seconds
        pids = owned_by(self.marker)
        while pids and time.monotonic() < deadline:
            time.sleep(0.1)
            pids = owned_by(self.marker)
        return [command_of(pid) for pid in pids]
