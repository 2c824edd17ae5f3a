"""Where a file lies: a local path, or a URL that fsspec opens.

Used by the client (to expand folders and globs and check the output) and
by the workers (to stage a remote file through local scratch). A string
holding "://" (or fsspec's "::" chains) is a URL; "file://" and "local://"
URLs are local paths. fsspec is imported only when a URL is given.

sftp:// URLs are opened with the server's host key checked against the
known_hosts file (the user's ~/.ssh/known_hosts, or the file the
``known_hosts`` storage option names): fsspec's own sftp filesystem accepts
any key, which would hand a password or a file to whoever answers.
"""
from __future__ import annotations

import contextlib
import datetime
import os
import posixpath
import random
import socket
import threading
import time
from typing import Any, Dict, Optional, Tuple

LOCAL_PROTOCOLS = ("file", "local")
_SFTP_PROTOCOLS = ("sftp", "ssh")


def is_url(location: str) -> bool:
    return "://" in location or "::" in location


def protocol_of(location: str) -> Optional[str]:
    """The URL's protocol ("sftp", "s3", ...); None for a local path."""
    if not is_url(location):
        return None
    head = location.split("::", 1)[0]
    protocol = head.split("://", 1)[0] if "://" in head else head
    return None if protocol in LOCAL_PROTOCOLS and "::" not in location else protocol


def local_path(location: str) -> str:
    """A local location as a plain path ("file:///a/b.bmp" -> "/a/b.bmp")."""
    if "://" in location:
        return location.split("://", 1)[1]
    return location


def package_hint(protocol: str) -> str:
    """What to install for a protocol, for an import error's message."""
    return {"sftp": "paramiko (Debian: python3-paramiko)",
            "ssh": "paramiko (Debian: python3-paramiko)",
            "s3": "s3fs", "gs": "gcsfs", "gcs": "gcsfs", "az": "adlfs",
            "abfs": "adlfs", "http": "aiohttp", "https": "aiohttp"}.get(protocol, "")


# Seconds before each new try of an SSH connection that failed on the way
# (before either side's key was refused), each stretched by up to twice at
# random so that workers that failed together don't come back together.
CONNECT_RETRY_DELAYS = (0.1, 0.4, 1.6)

_checked_sftp_class = None


class UnknownHostKey(Exception):
    """An SSH server whose host key is not in the known_hosts file."""


def _RejectUnknown():
    import paramiko

    class RejectUnknown(paramiko.MissingHostKeyPolicy):
        def missing_host_key(self, client, hostname, key):
            raise UnknownHostKey("the host key of %s is not in known_hosts" % hostname)

    return RejectUnknown()


def _checked_sftp():
    """fsspec's sftp filesystem, with the server's host key checked."""
    global _checked_sftp_class
    if _checked_sftp_class is None:
        from fsspec.implementations.sftp import SFTPFileSystem

        class CheckedSFTPFileSystem(SFTPFileSystem):
            def __init__(self, host, known_hosts=None, **options):
                if self._cached:
                    return
                self.known_hosts = known_hosts
                super().__init__(host, **options)

            def _connect(self):
                import paramiko
                # A server drops connections that arrive together beyond
                # its limit (OpenSSH's MaxStartups: 10 by default), as many
                # workers starting at once do: such a failure is tried
                # again; a refused key or host key is not.
                for delay in CONNECT_RETRY_DELAYS + (None,):
                    self.client = paramiko.SSHClient()
                    if self.known_hosts:
                        self.client.load_host_keys(os.path.expanduser(self.known_hosts))
                    else:
                        self.client.load_system_host_keys()
                    self.client.set_missing_host_key_policy(_RejectUnknown())
                    try:
                        self.client.connect(self.host, **self.ssh_kwargs)
                        break
                    except (paramiko.AuthenticationException, paramiko.BadHostKeyException,
                            UnknownHostKey):
                        raise
                    except (paramiko.SSHException, EOFError, ConnectionError):
                        self.client.close()
                        if delay is None:
                            raise
                        time.sleep(delay * (1 + random.random()))
                # Each SFTP request is a small write that waits for its
                # answer: without TCP_NODELAY, Nagle's algorithm holds it
                # back (measured: 2.7 times the time on 512 x 512 files).
                transport = self.client.get_transport()
                with contextlib.suppress(OSError, AttributeError):
                    transport.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                self.ftp = self.client.open_sftp()

        _checked_sftp_class = CheckedSFTPFileSystem
    return _checked_sftp_class


# One filesystem object per thread and place: paramiko's connections are not
# to be shared between threads, and a worker's batches reuse its connection.
_cache = threading.local()


def filesystem(url: str, options: Optional[Dict[str, Any]] = None) -> Tuple[Any, str]:
    """(an fsspec filesystem, the path on it) for a URL. Raises ImportError
    when the protocol's package is missing, ValueError for one fsspec does
    not know."""
    import fsspec
    import fsspec.core
    options = dict(options or {})
    protocol = protocol_of(url)
    if "::" in url:  # a chain (simplecache::s3://...): fsspec's own way
        return fsspec.core.url_to_fs(url, **options)
    cls = _checked_sftp() if protocol in _SFTP_PROTOCOLS else fsspec.get_filesystem_class(protocol)
    arguments = cls._get_kwargs_from_urls(url)
    arguments.update(options)
    path = cls._strip_protocol(url)
    key = (cls, repr(sorted(arguments.items())))
    held = getattr(_cache, "filesystems", None)
    if held is None:
        held = _cache.filesystems = {}
    fs = held.get(key)
    if fs is None:
        fs = held[key] = cls(skip_instance_cache=True, **arguments)
    return fs, path


def forget(url: str, options: Optional[Dict[str, Any]] = None) -> None:
    """Drops this thread's filesystems (after a failure that may have broken
    a connection), so that the next file connects again."""
    held = getattr(_cache, "filesystems", None)
    if held:
        held.clear()


def join(location: str, relative: str) -> str:
    """location / relative, for a local path or a URL ("/" separated)."""
    if is_url(location):
        return location.rstrip("/") + "/" + relative.replace(os.sep, "/")
    return os.path.join(location, relative)


def basename(location: str) -> str:
    return posixpath.basename(location.rstrip("/")) if is_url(location) \
        else os.path.basename(location)


def modified(fs: Any, path: str) -> Optional[float]:
    """A remote file's modification time as a POSIX timestamp, None when
    the filesystem doesn't say (then an output is never taken as newer)."""
    try:
        value = fs.modified(path)
    except NotImplementedError:
        info = fs.info(path)
        value = next((info[key] for key in ("mtime", "LastModified", "updated", "last_modified",
                                            "modified", "created") if info.get(key)), None)
    if value is None:
        return None
    if isinstance(value, datetime.datetime):
        if value.tzinfo is None:  # fsspec's naive times are UTC
            value = value.replace(tzinfo=datetime.timezone.utc)
        return value.timestamp()
    if isinstance(value, str):
        try:
            return modified_from_text(value)
        except ValueError:
            return None
    return float(value)


def modified_from_text(text: str) -> float:
    value = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    if value.tzinfo is None:
        value = value.replace(tzinfo=datetime.timezone.utc)
    return value.timestamp()
