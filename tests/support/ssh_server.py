"""An OpenSSH server of a test's or a benchmark's own, on 127.0.0.1 at a
free port, with a host key and a client key made for it, and the
known_hosts line that checks the host key.

    with ssh_server(folder, start) as server:   # start(command, log) -> Popen
        url = server.url("/some/path")           # sftp://USER@127.0.0.1:PORT/some/path
        fs_options = server.storage_options()    # the key, the known_hosts file

start runs the server's process in a session of its own (a test's through
processes.Processes); the server's group is ended when the block is left,
and with the test's processes whatever happens.
"""
import contextlib
import getpass
import os
import signal
import socket
import subprocess
import time

SSHD = "/usr/sbin/sshd"

CONFIG = """\
ListenAddress 127.0.0.1
Port {port}
HostKey {folder}/host_key
PidFile none
AuthorizedKeysFile {folder}/authorized_keys
AuthenticationMethods publickey
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowUsers {user}
UsePAM no
StrictModes no
X11Forwarding no
AllowTcpForwarding no
MaxStartups {max_startups}
Subsystem sftp internal-sftp
"""


def _keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "kestrovin-test",
                    "-f", str(path)], check=True, stdin=subprocess.DEVNULL)


def _free_port():
    # sshd can't take port 0 and say which it got: a port taken in between
    # is tried again.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Server:
    def __init__(self, folder, port):
        self.folder, self.port, self.user = folder, port, getpass.getuser()

    def url(self, path):
        return "sftp://%s@127.0.0.1:%d%s" % (self.user, self.port, path)

    def known_hosts(self, key="host_key"):
        """A known_hosts file naming `key` (host_key, or other_host_key:
        one the server doesn't have) for the server."""
        path = os.path.join(self.folder, "known_hosts-" + key)
        with open(os.path.join(self.folder, key + ".pub")) as f:
            algorithm, blob = f.read().split()[:2]
        with open(path, "w") as f:
            f.write("[127.0.0.1]:%d %s %s\n" % (self.port, algorithm, blob))
        return path

    def storage_options(self, key="host_key"):
        return {"key_filename": os.path.join(self.folder, "client_key"), "look_for_keys": False,
                "allow_agent": False, "known_hosts": self.known_hosts(key)}


@contextlib.contextmanager
def ssh_server(folder, start, max_startups=100):
    """max_startups: how many connections may be on their way in at once
    (OpenSSH drops the others; its own default is 10)."""
    folder = str(folder)
    for key in ("host_key", "client_key", "other_host_key"):
        _keygen(os.path.join(folder, key))
    authorized = os.path.join(folder, "authorized_keys")
    with open(os.path.join(folder, "client_key.pub")) as source, open(authorized, "w") as f:
        f.write(source.read())
    os.chmod(authorized, 0o600)
    if os.geteuid() == 0 and not os.path.isdir("/run/sshd"):
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # its privilege separation
    server = log = None
    for attempt in range(5):
        port = _free_port()
        config = os.path.join(folder, "sshd_config")
        with open(config, "w") as f:
            f.write(CONFIG.format(port=port, folder=folder, user=getpass.getuser(),
                                  max_startups=max_startups))
        log = os.path.join(folder, "sshd-%d.log" % attempt)
        server = start([SSHD, "-D", "-e", "-f", config], log)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and server.poll() is None \
                and "Server listening" not in open(log).read():
            time.sleep(0.05)
        if "Server listening" in open(log).read():
            break
        with contextlib.suppress(ProcessLookupError):
            os.killpg(server.pid, signal.SIGKILL)
        server.wait()
        server = None
    if server is None:
        raise RuntimeError("sshd did not start: %s" % open(log).read())
    try:
        yield Server(folder, port)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(server.pid, signal.SIGKILL)
        server.wait()
