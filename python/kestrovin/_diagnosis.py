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
  7    after   the output's directory can't be written           its own, output
  8    after   the output exists and can't be written            EACCES, output
  11   after   "Cannot write" and the write's own errno          that one, output
  9    after   "Cannot write" and less space left than the file  ENOSPC, output
  10   after   "Cannot write" and RLIMIT_FSIZE below its size    EFBIG, output
  -    after   an Error line: its text is the reason             none, input
  -    after   nothing found: "cannot create", no reason         none, output

"before" rows are checked before the call (the library is not called when
one matches) and again, with rows 3-8, once it has failed without an Error
line (a path can change under us); rows 11, 9 and 10 only after a "Cannot
write" line. Row 11 is the errno the library leaves after a failed write,
whatever the output is (a file, a device, a FIFO), or of a failed copy
onto a descriptor's file (see copy_failed); rows 9 and 10 stand in where
it left none, and not for a FIFO or a device, which is written in place,
as rows 6 and 7 aren't (row 8 is). Rows 6 and 7 look at the directory of
the file the output's symbolic links lead to. Row 7 probes the directory by
creating a file in it, as a read-only file system shows no other way. Row
9 compares the free space with the output's size (the input's), because
the failed call's own partial file is gone by the time it is checked.
"""
from __future__ import annotations

import errno as _errno
import os
import stat as _stat
import tempfile
from typing import List, NamedTuple, Optional

try:
    import resource as _resource
except ImportError:  # Windows has no RLIMIT_FSIZE
    _resource = None

ERROR_PREFIX = "Error: "
_CANNOT_WRITE = ERROR_PREFIX + "Cannot write "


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


class _Subject:
    """What the checks look at, found once for a call."""

    def __init__(self, input: str, output: str, write_error: bool,
                 write_errno: int = 0) -> None:
        self.input, self.output, self.write_error = input, output, write_error
        self.write_errno = write_errno  # the errno the failed call left
        self.output_mode: Optional[int] = None  # what the output names; None: nothing
        self.directory = ""  # where a new output file is made
        if _valid_name(output) and output:
            self.output_mode = _mode(output)
            self.directory = _directory_name(_follow_links(output))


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


def _follow_links(output: str) -> str:
    """The output as the library writes it: a symbolic link is followed (a
    relative target from the link's own directory), as often as the kernel
    would."""
    current = output
    for _ in range(40):
        if not os.path.islink(current):
            break
        try:
            target = os.readlink(current)
        except OSError:
            break
        current = target if os.path.isabs(target) else os.path.join(os.path.dirname(current),
                                                                    target)
    return current


def _directory_name(path: str) -> str:
    stripped = path.rstrip(os.sep) or path
    return os.path.dirname(stripped) or os.curdir


def _written_in_place(s: _Subject) -> bool:
    """A FIFO or a device: written in place, not replaced by a new file."""
    return (s.output_mode is not None and not _stat.S_ISREG(s.output_mode)
            and not _stat.S_ISDIR(s.output_mode))


def _input_name_is_not_utf8(s: _Subject) -> int:
    return 0 if _valid_name(s.input) else _errno.EILSEQ


def _output_name_is_not_utf8(s: _Subject) -> int:
    return 0 if _valid_name(s.output) else _errno.EILSEQ


def _input_is_directory(s: _Subject) -> int:
    mode = _mode(s.input) if s.input else None
    return _errno.EISDIR if mode is not None and _stat.S_ISDIR(mode) else 0


def _input_cannot_be_opened(s: _Subject) -> int:
    try:
        # O_NONBLOCK: a FIFO with no writer opens at once.
        os.close(os.open(s.input, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0)))
    except OSError as error:
        return error.errno or _errno.ENOENT
    return 0


def _output_is_directory(s: _Subject) -> int:
    return _errno.EISDIR if s.output_mode is not None and _stat.S_ISDIR(s.output_mode) else 0


def _output_name_is_empty(s: _Subject) -> int:
    return _errno.ENOENT if s.output == "" else 0


def _output_directory_is_missing(s: _Subject) -> int:
    if _written_in_place(s):
        return 0
    try:
        mode = os.stat(s.directory).st_mode
    except OSError as error:
        return error.errno
    return 0 if _stat.S_ISDIR(mode) else _errno.ENOTDIR


def _output_directory_is_not_writable(s: _Subject) -> int:
    if _written_in_place(s):
        return 0
    if not os.access(s.directory, os.W_OK | os.X_OK):
        return _errno.EACCES
    try:  # what the permissions don't tell: a read-only file system, say
        descriptor, probe = tempfile.mkstemp(prefix=".kestrovin-probe-", dir=s.directory)
    except OSError as error:
        return error.errno
    os.close(descriptor)
    os.unlink(probe)
    return 0


def _output_cannot_be_written(s: _Subject) -> int:
    if s.output_mode is None:
        return 0
    return 0 if os.access(s.output, os.W_OK) else _errno.EACCES


def _output_size(s: _Subject) -> int:
    """The output is the input's size: every byte that is not a pixel is
    kept, and the pixels are as many."""
    try:
        return os.stat(s.input).st_size
    except OSError:
        return 0


def _write_failed_with_errno(s: _Subject) -> int:
    return s.write_errno if s.write_error else 0


def _disk_is_full(s: _Subject) -> int:
    if not s.write_error or _written_in_place(s):
        return 0
    try:
        info = os.statvfs(s.directory)
    except (OSError, AttributeError):
        return 0
    return _errno.ENOSPC if info.f_bavail * info.f_frsize < _output_size(s) else 0


def _file_size_limit_is_below_output(s: _Subject) -> int:
    if not s.write_error or _written_in_place(s) or _resource is None:
        return 0
    soft = _resource.getrlimit(_resource.RLIMIT_FSIZE)[0]
    return _errno.EFBIG if soft != _resource.RLIM_INFINITY and soft < _output_size(s) else 0


def _system_reason(s: _Subject, code: int) -> str:
    return os.strerror(code)


def _not_utf8_reason(s: _Subject, code: int) -> str:
    return "the name is not valid UTF-8"


def _directory_reason(s: _Subject, code: int) -> str:
    directory = "'%s'" % printable(s.directory)
    return ("%s (the output is written to a new file in %s and renamed into place, so %s "
            "must be writable)" % (os.strerror(code), directory, directory))


_BEFORE_CALL, _SILENT_FAILURE, _WRITE_ERROR = "before the call", "no Error line", "Cannot write"

# The table, in the order its cases are checked: (row, stage, names the
# output, check, reason). A check returns the errno it found, 0 when its
# case doesn't apply.
_CASES = (
    (1, _BEFORE_CALL, False, _input_name_is_not_utf8, _not_utf8_reason),
    (1, _BEFORE_CALL, True, _output_name_is_not_utf8, _not_utf8_reason),
    (2, _BEFORE_CALL, False, _input_is_directory, _system_reason),
    (3, _SILENT_FAILURE, False, _input_cannot_be_opened, _system_reason),
    (4, _BEFORE_CALL, True, _output_is_directory, _system_reason),
    (5, _SILENT_FAILURE, True, _output_name_is_empty, _system_reason),
    (6, _SILENT_FAILURE, True, _output_directory_is_missing, _system_reason),
    (7, _SILENT_FAILURE, True, _output_directory_is_not_writable, _directory_reason),
    (8, _SILENT_FAILURE, True, _output_cannot_be_written, _system_reason),
    (11, _WRITE_ERROR, True, _write_failed_with_errno, _system_reason),
    (9, _WRITE_ERROR, True, _disk_is_full, _system_reason),
    (10, _WRITE_ERROR, True, _file_size_limit_is_below_output, _system_reason),
)


def _match(s: _Subject, stages, line: Optional[str] = None) -> Optional[Diagnosis]:
    for row, stage, names_output, check, reason in _CASES:
        if stage not in stages:
            continue
        code = check(s)
        if code:
            role = "output" if names_output else "input"
            return Diagnosis(row, code, role, s.output if names_output else s.input,
                             reason(s, code), line, s.input, s.output)
    return None


def before_call(input: str, output: str) -> Optional[Diagnosis]:
    """Rows 1, 2 and 4: a failure known before the library is called, or None."""
    return _match(_Subject(input, output, False), (_BEFORE_CALL,))


def after_call(input: str, output: str, lines: List[str], write_errno: int = 0) -> Diagnosis:
    """Why a call failed, from the lines it printed and the errno it left
    (why a write failed, after a "Cannot write" line)."""
    errors = [line for line in lines if line.startswith(ERROR_PREFIX)]
    if not errors:
        # The cases checked before the call too: a path can change under us.
        found = _match(_Subject(input, output, False), (_BEFORE_CALL, _SILENT_FAILURE))
        return found or Diagnosis(None, None, "output", output, None, None, input, output)
    line = errors[-1][len(ERROR_PREFIX):]
    found = None
    if errors[-1].startswith(_CANNOT_WRITE):
        found = _match(_Subject(input, output, True, write_errno), (_WRITE_ERROR,), line)
    return found or Diagnosis(None, None, "input", input, line, line, input, output)


def copy_failed(input: str, output: str, write_errno: int) -> Diagnosis:
    """Row 11 for an image the library wrote whole into a pipe that could
    not be copied onto the descriptor output names (a full disk, say)."""
    line = _CANNOT_WRITE[len(ERROR_PREFIX):] + "output file"
    return Diagnosis(11, write_errno, "output", output, os.strerror(write_errno), line,
                     input, output)
