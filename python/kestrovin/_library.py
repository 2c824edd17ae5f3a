"""Finding and loading the shared library.

The places, in order:

1. ``KESTROVIN_LIBRARY``, when set: that file and nothing else, so that a
   library named on purpose is never silently replaced by another one.
2. The copy beside this module, as the wheel carries it.
3. The source tree's build directories, when this module is the one in the
   tree's ``python/`` directory: ``build/release``, then ``build/test``.
4. The library installed with this module: ``PREFIX/lib/python3/
   dist-packages/kestrovin`` looks in ``PREFIX``'s library directories
   (``lib/<multiarch>``, ``lib64``, ``lib``; ``bin`` on Windows).
5. The system's search path, by the library's name: ``libkestrovin.so.1``
   (``kestrovin.dll`` on Windows).
"""
from __future__ import annotations

import ctypes
import os
import sys
import sysconfig
from pathlib import Path
from typing import List, Optional, Tuple

ENVIRONMENT_VARIABLE = "KESTROVIN_LIBRARY"
LIBRARY_NAME = "kestrovin.dll" if sys.platform == "win32" else "libkestrovin.so.1"


def _places(module_dir: Path) -> List[Path]:
    """The files to try, after the environment variable and before the system."""
    places = [module_dir / LIBRARY_NAME]
    if module_dir.parent.name == "python":  # ROOT/python/kestrovin
        root = module_dir.parent.parent
        places += [root / "build" / "release" / LIBRARY_NAME, root / "build" / "test" / LIBRARY_NAME]
    # PREFIX/lib/python3/dist-packages/kestrovin, or .../lib/python3.11/site-packages/...
    up = module_dir.parents
    if (len(up) > 3 and up[0].name in ("dist-packages", "site-packages")
            and up[1].name.startswith("python") and up[2].name.startswith("lib")):
        prefix = up[3]
        if sys.platform == "win32":
            places.append(prefix / "bin" / LIBRARY_NAME)
        else:
            multiarch = sysconfig.get_config_var("MULTIARCH")
            libdirs = ([Path("lib") / multiarch] if multiarch else []) + [Path("lib64"), Path("lib")]
            places += [prefix / libdir / LIBRARY_NAME for libdir in libdirs]
    return places


def _open(name: str) -> ctypes.CDLL:
    library = ctypes.CDLL(name)
    function = library.Kestrovin  # AttributeError when the file lacks the symbol
    # c_wchar_p is the platform's wchar_t: UTF-32 on Linux, UTF-16 on
    # Windows, as the library expects on each.
    function.argtypes = [ctypes.c_wchar_p, ctypes.c_wchar_p]
    function.restype = ctypes.c_int
    return library


def load(module_dir: Optional[Path] = None) -> Tuple[ctypes.CDLL, str]:
    """Loads the library from the first place that has it.

    Returns the library and the path (or name) it was loaded from. Raises
    ImportError listing every place tried, and why each one failed.
    """
    if module_dir is None:
        module_dir = Path(__file__).resolve().parent
    tried: List[str] = []
    named = os.environ.get(ENVIRONMENT_VARIABLE)
    if named:
        candidates = [(named, "%s=%s" % (ENVIRONMENT_VARIABLE, named))]
    else:
        candidates = [(str(path), str(path)) for path in _places(module_dir)]
        candidates.append((LIBRARY_NAME, "%s (the system's library search path)" % LIBRARY_NAME))
    for index, (name, place) in enumerate(candidates):
        system = not named and index == len(candidates) - 1
        if not named and not system and not os.path.exists(name):
            tried.append("%s: not found" % place)
            continue
        try:
            return _open(name), name
        except (OSError, AttributeError) as error:
            tried.append("%s: %s" % (place, error))
    if named:
        advice = ("%s is set, so no other place was searched; correct it, or unset it "
                  "to search the build tree and the system." % ENVIRONMENT_VARIABLE)
    else:
        advice = ("Build the library (./run or ./test in the source tree), install it, "
                  "or set %s to its path." % ENVIRONMENT_VARIABLE)
    raise ImportError("kestrovin: cannot load the Kestrovin library (%s). Looked in:\n  %s\n%s"
                      % (LIBRARY_NAME, "\n  ".join(tried), advice), name="kestrovin")
