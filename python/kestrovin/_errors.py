"""KestrovinError, and its forms that are also the matching OSError."""
from __future__ import annotations

import os
from typing import Dict, List, Optional, Sequence, Type

from ._diagnosis import Diagnosis


class KestrovinError(Exception):
    """A file that could not be embossed.

    str(error) is what the kestrovin program prints for the same failure
    (without its "kestrovin: "): "'in.bmp': Only 24-bit BMP files are
    supported" for a file the library refused, "cannot open 'in.bmp': No
    such file or directory" or "cannot create 'out/x.bmp': ..." for a file
    that couldn't be opened. Where the reason is the system's, the error is
    also the matching OSError (FileNotFoundError, PermissionError,
    IsADirectoryError, NotADirectoryError, or OSError itself), so
    ``except FileNotFoundError`` works.

    Attributes:
        input, output: the paths of the call, as str.
        reason: why, as the message gives it after the name: the library's
            Error line without "Error: ", or the system's reason; for a
            failed write both ("Cannot write pixel data at row 12: No space
            left on device"); None when nothing was found ("cannot create
            'OUTPUT'").
        lines: every line the library printed for the call, in order,
            without newlines (an empty list when it wasn't called).
        errno, strerror: the system's error number and message, or None.
        filename: the path the reason concerns (the input or the output).
    """
    __module__ = "kestrovin"

    def __init__(self, input: str, output: str, reason: Optional[str] = None,
                 lines: Sequence[str] = (), errno: Optional[int] = None,
                 strerror: Optional[str] = None, filename: Optional[str] = None,
                 message: Optional[str] = None) -> None:
        """The failure of emboss(input, output); message is str(error)."""
        if message is None:
            message = "cannot emboss '%s' into '%s'" % (input, output)
            if reason is not None:
                message += ": " + reason
        super().__init__(message)
        self.input = input
        self.output = output
        self.reason = reason
        self.lines: List[str] = list(lines)
        self.errno = errno
        self.strerror = strerror
        self.filename = filename
        self._message = message

    def __str__(self) -> str:
        return self._message

    def __reduce__(self):
        # Rebuilt from its own fields, so it travels from a worker process
        # as it is, whichever OSError it also is.
        return (type(self), (self.input, self.output, self.reason, self.lines, self.errno,
                             self.strerror, self.filename, self._message))


def _with_oserror(base: Type[OSError]) -> Type[KestrovinError]:
    name = "Kestrovin" + base.__name__
    cls = type(name, (KestrovinError, base), {
        "__module__": "kestrovin",
        "__doc__": "A KestrovinError that is also a %s." % base.__name__,
    })
    return cls


# KestrovinOSError, KestrovinFileNotFoundError, ...: one per OSError class
# that an errno of the table's can select.
_OS_ERRORS: Dict[type, Type[KestrovinError]] = {
    base: _with_oserror(base)
    for base in (OSError, FileNotFoundError, PermissionError, IsADirectoryError,
                 NotADirectoryError, FileExistsError, InterruptedError, BlockingIOError)
}


def error_class(code: Optional[int]) -> Type[KestrovinError]:
    """The class for an errno: KestrovinError, or the one that is also
    the OSError the system would raise for it."""
    if code is None:
        return KestrovinError
    return _OS_ERRORS.get(type(OSError(code, "")), _OS_ERRORS[OSError])


def from_diagnosis(diagnosis: Diagnosis, lines: Sequence[str]) -> KestrovinError:
    strerror = None if diagnosis.errno is None else os.strerror(diagnosis.errno)
    reason = diagnosis.line if diagnosis.line is not None else diagnosis.reason
    if diagnosis.line is not None and diagnosis.errno is not None:
        # A failed write: the library's line and the system's reason, which
        # the message gives on its second line with the output's name.
        reason = "%s: %s" % (diagnosis.line, diagnosis.reason)
    return error_class(diagnosis.errno)(
        diagnosis.input, diagnosis.output, reason, lines, diagnosis.errno, strerror,
        diagnosis.path, diagnosis.message())


def worker_lost(input: str, output: str, how: str) -> KestrovinError:
    """The file a pool worker was embossing when it ended (killed, crashed)."""
    reason = "the worker process embossing it %s" % how
    return KestrovinError(input, output, reason, (), None, None, input,
                          "'%s': %s" % (input, reason))


# What the package exports: the classes, so that they unpickle by name.
__all__ = ["KestrovinError"] + [cls.__name__ for cls in _OS_ERRORS.values()]
globals().update({cls.__name__: cls for cls in _OS_ERRORS.values()})
