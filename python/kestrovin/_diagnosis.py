"""Why a call failed: the one table of cases, shared with the program.

The library prints no line when it can't open the input or create the
output, and its "Cannot write" lines don't say why the system refused. The
kestrovin program decides those reasons with the same table, in the same
order and with the same texts, so the program, this module and the Dask
example built on it never disagree. The first row that matches gives the
errno, the path it names and the reason:

  row  when    the case                                          errno, path
  1    before  a name is not valid UTF-8 (a lone surrogate)      EILSEQ, that one
  2    before  the input is a directory                          EISDIR, input
  3    after   the input can't be opened for reading             its own, input
  4    before  the output is an existing directory               EISDIR, output
  5    after   the output name is empty                          ENOENT, output
  6    after   the output's directory is missing or no directory its own, output
  7    after   the output's directory can't be written           EACCES, output
  8    after   the output exists and can't be written            EACCES, output
  9    after   "Cannot write" and no space left (f_bavail 0)     ENOSPC, output
  10   after   "Cannot write" and RLIMIT_FSIZE below its size    EFBIG, output
  -    after   an Error line: its text is the reason             none, input
  -    after   nothing found: "cannot create", no reason         none, output

"before" rows are checked before the call (the library is not called when
one matches); "after" rows once it has failed, rows 3-8 only when it printed
no Error line. Rows 6 and 7 look at the directory of the file a symbolic
link names; they don't apply to a FIFO or a device, which is written in
place (row 8 does).
"""
from __future__ import annotations

import errno as _errno
import os
import stat as _stat
from typing import List, NamedTuple, Optional

try:
    import resource as _resource
except ImportError:  # Windows has no RLIMIT_FSIZE
    _resource = None

ERROR_PREFIX = "Error: "
_CANNOT_WRITE = ERROR_PREFIX + "Cannot write"


class Diagnosis(NamedTuple):
    """A failed call's reason, as the program prints it.

    row is the table's row (None for the last two cases); errno is None
    when there is no system reason; role is "input" or "output" and path
    the file the reason concerns; reason is the text after the name (None
    for a bare "cannot create"); line is the library's Error line without
    "Error: " (None when it printed none).
    """
    row: Optional[int]
    errno: Optional[int]
    role: str
    path: str
    reason: Optional[str]
    line: Optional[str]
    input: str
    output: str

    def message(self) -> str:
        """The program's diagnostic for this failure, without "kestrovin: "."""
        if self.line is not None:
            head = "'%s': %s" % (printable(self.input), self.line)
            if self.errno is None:
                return head
            return "%s\ncannot write '%s': %s" % (head, printable(self.output), self.reason)
        verb = "cannot open" if self.role == "input" else "cannot create"
        if self.reason is None:
            return "%s '%s'" % (verb, printable(self.path))
        return "%s '%s': %s" % (verb, printable(self.path), self.reason)


def printable(path: str) -> str:
    """The name with undecodable bytes shown as \\xNN, never raising on print."""
    return path.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")


def _valid_name(path: str) -> bool:
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:  # a lone surrogate, from bytes that aren't UTF-8
        return False
    return True


def _mode(path: str) -> Optional[int]:
    try:
        return os.stat(path).st_mode
    except (OSError, ValueError):
        return None


def _written_file(output: str) -> str:
    """The file the output names: a symbolic link's target is the one written."""
    return os.path.realpath(output) if os.path.islink(output) else output


def _in_place(mode: Optional[int]) -> bool:
    """A FIFO or a device: written in place, not replaced."""
    return mode is not None and not _stat.S_ISREG(mode) and not _stat.S_ISDIR(mode)


def _directory(target: str) -> str:
    return os.path.dirname(target) or os.curdir


def _file_size_limit() -> Optional[int]:
    if _resource is None:
        return None
    soft = _resource.getrlimit(_resource.RLIMIT_FSIZE)[0]
    return None if soft == _resource.RLIM_INFINITY else soft


def _fail(row: int, code: int, role: str, input: str, output: str,
          reason: Optional[str] = None, line: Optional[str] = None) -> Diagnosis:
    path = input if role == "input" else output
    return Diagnosis(row, code, role, path, os.strerror(code) if reason is None else reason,
                     line, input, output)


def before_call(input: str, output: str) -> Optional[Diagnosis]:
    """Rows 1, 2 and 4: a failure known before the library is called, or None."""
    for role, path in (("input", input), ("output", output)):
        if not _valid_name(path):
            return _fail(1, _errno.EILSEQ, role, input, output, "the name is not valid UTF-8")
    mode = _mode(input)
    if mode is not None and _stat.S_ISDIR(mode):
        return _fail(2, _errno.EISDIR, "input", input, output)
    mode = _mode(output) if output else None
    if mode is not None and _stat.S_ISDIR(mode):
        return _fail(4, _errno.EISDIR, "output", input, output)
    return None


def after_call(input: str, output: str, lines: List[str]) -> Diagnosis:
    """Rows 3 and 5-10 and the two last cases, for a call that failed."""
    errors = [line for line in lines if line.startswith(ERROR_PREFIX)]
    if errors:
        return _library_line(input, output, errors[-1])
    try:
        # O_NONBLOCK: a FIFO with no writer opens at once.
        os.close(os.open(input, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0)))
    except OSError as error:
        return _fail(3, error.errno, "input", input, output)
    if output == "":
        return _fail(5, _errno.ENOENT, "output", input, output)
    target = _written_file(output)
    mode = _mode(target)
    if not _in_place(mode):
        directory = _directory(target)
        try:
            directory_mode = os.stat(directory).st_mode
        except OSError as error:
            return _fail(6, error.errno, "output", input, output)
        if not _stat.S_ISDIR(directory_mode):
            return _fail(6, _errno.ENOTDIR, "output", input, output)
        if not os.access(directory, os.W_OK | os.X_OK):
            return _fail(7, _errno.EACCES, "output", input, output,
                         "%s (the output is written to a new file in '%s' and renamed into "
                         "place, so '%s' must be writable)"
                         % (os.strerror(_errno.EACCES), printable(directory),
                            printable(directory)))
    if mode is not None and not os.access(target, os.W_OK):
        return _fail(8, _errno.EACCES, "output", input, output)
    return Diagnosis(None, None, "output", output, None, None, input, output)


def _library_line(input: str, output: str, error_line: str) -> Diagnosis:
    """An Error line; rows 9 and 10 add the system's reason to a "Cannot write"."""
    line = error_line[len(ERROR_PREFIX):]
    if error_line.startswith(_CANNOT_WRITE):
        target = _written_file(output)
        where = target if _in_place(_mode(target)) else _directory(target)
        try:
            full = os.statvfs(where).f_bavail == 0
        except (OSError, AttributeError):
            full = False
        if full:
            return _fail(9, _errno.ENOSPC, "output", input, output, None, line)
        limit = _file_size_limit()
        try:
            size = os.stat(input).st_size
        except OSError:
            size = None
        if limit is not None and size is not None and limit < size:
            return _fail(10, _errno.EFBIG, "output", input, output, None, line)
    return Diagnosis(None, None, "input", input, line, line, input, output)
