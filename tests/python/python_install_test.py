"""The module as installed, both ways:

- `cmake --install` into a new prefix, then, with PREFIX/lib/python3/
  dist-packages on PYTHONPATH and no KESTROVIN_LIBRARY, `import kestrovin`
  must load the library installed next to it (not the build tree's, not the
  system's) and emboss a file to the oracle's bytes. No compiled-code cache
  is installed.
- `pip install --no-build-isolation ./python` into a new virtual environment
  of Debian's python3 (no network), then the venv's python imports the
  installed module, reports the project's version, and embosses with the
  library KESTROVIN_LIBRARY names and with the one the system's search path
  finds;
- the wheel the build made (BUILD_DIR/dist), installed with `pip install
  --no-index` into a bare virtual environment of Debian's python3 and of
  the other python3 first on PATH, if any: the import loads the library
  inside it, with no variable set, embosses exactly, and `pip uninstall`
  leaves nothing behind;
- with that other python3, whose venv has no wheel package (and may have no
  setuptools), `pip install ./python` and the sdist install offline, with
  build isolation, and emboss with the system's library.

Usage: python_install_test.py PATH/TO/cmake BUILD_DIR PATH/TO/libkestrovin.so VERSION
"""
import os
import pathlib
import platform
import shutil
import sys
import sysconfig
import tempfile

from processes import Processes
from python_support import Checks, read, write_image

PROGRAM = """
import sys, kestrovin
print(kestrovin.library_path)
print(kestrovin.__file__)
print(kestrovin.__version__)
kestrovin.emboss(sys.argv[1], sys.argv[2])
"""
ROOT = pathlib.Path(__file__).resolve().parents[2]
# The test's processes (venvs, pip, the installed module), each in a session
# of its own, all ended when main's block is left, however it is left (see
# support/processes.py).
processes = None


def test_pip_install(checks, directory, library, version):
    # A copy, so that the build leaves nothing in the source tree.
    source_tree = directory / "source"
    shutil.copytree(ROOT / "python", source_tree,
                    ignore=shutil.ignore_patterns("__pycache__", "*.egg-info", "build"))
    venv = directory / "venv"
    # --system-site-packages and --no-build-isolation, as the older recipe had
    # it: the build needs neither, but must work with them.
    done = processes.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)],
                         text=True, timeout=300)
    if not checks.check(done.returncode == 0, "python3 -m venv: %s" % done.stderr):
        return
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("KESTROVIN_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    environment.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_CACHE_DIR="1")
    python = str(venv / "bin" / "python")
    done = processes.run([python, "-m", "pip", "install", "--no-build-isolation", str(source_tree)],
                         cwd=directory, env=environment, text=True, timeout=300)
    if not checks.check(done.returncode == 0, "pip install --no-build-isolation ./python: %s%s"
                        % (done.stdout, done.stderr)):
        return
    # The dynamic linker's own search, as for the system's library: a
    # directory on LD_LIBRARY_PATH holding libkestrovin.so.1.
    system = directory / "system-lib"
    system.mkdir()
    os.symlink(library, system / "libkestrovin.so.1")
    ways = [("KESTROVIN_LIBRARY", dict(KESTROVIN_LIBRARY=library), library),
            ("the system's search path", dict(LD_LIBRARY_PATH=str(system)), "libkestrovin.so.1")]
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if multiarch and os.path.exists("/usr/lib/%s/libkestrovin.so.1" % multiarch):
        ways.append(("the installed package's library", {}, "libkestrovin.so.1"))
    for number, (way, settings, loaded) in enumerate(ways):
        source, target = directory / ("in%d.bmp" % number), directory / ("out%d.bmp" % number)
        expected = write_image(source, seed=40 + number)
        done = processes.run([python, "-c", PROGRAM, str(source), str(target)], cwd=directory,
                             env=dict(environment, **settings), text=True, timeout=60)
        lines = done.stdout.splitlines()
        if not checks.check(done.returncode == 0 and len(lines) == 3,
                            "venv, %s: exit %d\n%s%s" % (way, done.returncode, done.stdout,
                                                          done.stderr)):
            continue
        checks.check(lines[0] == loaded, "venv, %s: loaded %r" % (way, lines[0]))
        checks.check(lines[1].startswith(str(venv) + os.sep),
                     "venv, %s: imported %r, not the venv's module" % (way, lines[1]))
        checks.check(lines[2] == version,
                     "venv: version %r, the project's is %r" % (lines[2], version))
        checks.check(target.exists() and read(target) == expected,
                     "venv, %s: the output differs from the oracle" % way)


# Environments for pip and the installed module: no index, no variable of
# ours, nothing else on the module search path.
OURS = ("KESTROVIN_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")
PIP = dict(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_CACHE_DIR="1")


def bare_environment(**settings):
    environment = {key: value for key, value in os.environ.items() if key not in OURS}
    environment.update(PIP, **settings)
    return environment


def other_python():
    """The python3 first on PATH when it is not Debian's, or None."""
    found = shutil.which("python3")
    if not found:
        return None
    done = processes.run([found, "-c", "import os, sys; print(os.path.realpath(sys.executable))"],
                         text=True, timeout=60)
    own = os.path.realpath("/usr/bin/python3")
    if done.returncode != 0 or done.stdout.strip() in ("", own):
        return None
    return done.stdout.strip()


def make_venv(checks, interpreter, venv):
    done = processes.run([interpreter, "-m", "venv", str(venv)], text=True, timeout=300)
    if not checks.check(done.returncode == 0, "%s -m venv: %s" % (interpreter, done.stderr)):
        return None
    return str(venv / "bin" / "python")


def pip(checks, python, what, *args, cwd):
    done = processes.run([python, "-m", "pip", *args], cwd=cwd, env=bare_environment(),
                         text=True, timeout=300)
    return checks.check(done.returncode == 0, "%s: pip %s: %s%s"
                        % (what, " ".join(args), done.stdout, done.stderr))


def emboss_in(checks, python, what, directory, seed, loaded, **settings):
    """The installed module embosses a new image exactly, loading `loaded`
    (a path, or a callable that judges it)."""
    source, target = directory / ("in%d.bmp" % seed), directory / ("out%d.bmp" % seed)
    expected = write_image(source, seed=seed)
    done = processes.run([python, "-c", PROGRAM, str(source), str(target)], cwd=directory,
                         env=bare_environment(**settings), text=True, timeout=60)
    lines = done.stdout.splitlines()
    if not checks.check(done.returncode == 0 and len(lines) == 3, "%s: exit %d\n%s%s"
                        % (what, done.returncode, done.stdout, done.stderr)):
        return
    checks.check(loaded(lines[0]) if callable(loaded) else lines[0] == loaded,
                 "%s: loaded %r" % (what, lines[0]))
    checks.check(read(target) == expected, "%s: the output differs from the oracle" % what)


def test_wheel(checks, directory, build, version):
    wheels = sorted((pathlib.Path(build) / "dist").glob("kestrovin-*.whl"))
    name = "kestrovin-%s-py3-none-linux_%s.whl" % (version, platform.machine().lower())
    if not checks.check([wheel.name for wheel in wheels] == [name],
                        "the build's wheels are %s, not %s" % ([w.name for w in wheels], name)):
        return
    interpreters = [("Debian's python3", "/usr/bin/python3")]
    other = other_python()
    if other:
        interpreters.append(("python3 on PATH (%s)" % other, other))
    else:
        print("the wheel under a second interpreter not tried: python3 on PATH is Debian's")
    for number, (who, interpreter) in enumerate(interpreters):
        venv = directory / ("wheel-venv%d" % number)
        python = make_venv(checks, interpreter, venv)
        if not python or not pip(checks, python, who, "install", str(wheels[0]), cwd=directory):
            continue
        inside = [path for path in venv.rglob("libkestrovin.so.1")]
        checks.check(len(inside) == 1 and inside[0].parent.name == "kestrovin",
                     "%s: the wheel's library is at %s" % (who, inside))
        emboss_in(checks, python, "%s, the wheel" % who, directory, 50 + number,
                  lambda loaded: inside and loaded == str(inside[0]))
        if pip(checks, python, who, "uninstall", "-y", "kestrovin", cwd=directory):
            left = [str(path) for path in venv.rglob("*kestrovin*")]
            checks.check(not left, "%s: pip uninstall left %s" % (who, left))


def test_source_install(checks, directory, library):
    """`pip install ./python` and the sdist with a python3 that is not
    Debian's: offline, build isolation on, nothing but the venv's own pip."""
    other = other_python()
    if not other:
        print("pip install ./python under another interpreter not tried: none on PATH")
        return
    source_tree = directory / "source-plain"
    shutil.copytree(ROOT / "python", source_tree,
                    ignore=shutil.ignore_patterns("__pycache__", "*.egg-info", "build"))
    shutil.copy(ROOT / "LICENSE", source_tree)
    python = make_venv(checks, other, directory / "plain-venv")
    if not python:
        return
    system = directory / "system-lib-plain"
    system.mkdir()
    os.symlink(library, system / "libkestrovin.so.1")
    sdists = directory / "sdist"
    sdists.mkdir()
    done = processes.run([python, "-c", "import sys; sys.path.insert(0, sys.argv[1]); "
                          "import build_backend; print(build_backend.build_sdist(sys.argv[2]))",
                          str(source_tree), str(sdists)],
                         text=True, timeout=60)
    if not checks.check(done.returncode == 0, "the sdist: %s" % done.stderr):
        return
    sdist = sdists / done.stdout.strip()
    for number, (what, target) in enumerate([("pip install ./python", source_tree),
                                             ("pip install the sdist", sdist)]):
        if not pip(checks, python, what, "install", str(target), cwd=directory):
            continue
        emboss_in(checks, python, "%s (%s)" % (what, other), directory, 60 + number,
                  "libkestrovin.so.1", LD_LIBRARY_PATH=str(system))
        pip(checks, python, what, "uninstall", "-y", "kestrovin", cwd=directory)
    left = set(os.listdir(source_tree)) - set(os.listdir(ROOT / "python")) - {"LICENSE"}
    checks.check(not left, "pip install ./python left %s in the folder" % sorted(left))


def main():
    global processes
    cmake, build, library, version = sys.argv[1:5]
    library = os.path.abspath(library)
    checks = Checks()
    with tempfile.TemporaryDirectory() as name, Processes() as processes:
        directory = pathlib.Path(name)
        prefix = directory / "prefix"
        done = processes.run([cmake, "--install", build, "--prefix", str(prefix)],
                             text=True, timeout=120)
        if not checks.check(done.returncode == 0, "cmake --install: %s" % done.stderr):
            return checks.report()
        packages = prefix / "lib" / "python3" / "dist-packages"
        checks.check((packages / "kestrovin" / "__init__.py").exists(),
                     "the module is not in %s" % packages)
        checks.check(not list(packages.rglob("__pycache__")), "a __pycache__ was installed")

        source, target = directory / "in.bmp", directory / "out.bmp"
        expected = write_image(source, seed=30)
        environment = {key: value for key, value in os.environ.items()
                       if key not in ("KESTROVIN_LIBRARY", "LD_LIBRARY_PATH")}
        environment.update(PYTHONPATH=str(packages), PYTHONDONTWRITEBYTECODE="1")
        done = processes.run([sys.executable, "-c", PROGRAM, str(source), str(target)],
                             cwd=directory, env=environment, text=True, timeout=60)
        lines = done.stdout.splitlines()
        checks.check(done.returncode == 0 and len(lines) >= 3,
                     "import and emboss: exit %d\n%s%s" % (done.returncode, done.stdout, done.stderr))
        if len(lines) >= 2:
            loaded, module = lines[0], lines[1]
            checks.check(loaded.startswith(str(prefix) + os.sep)
                         and os.path.basename(loaded) == "libkestrovin.so.1",
                         "loaded %r, not the library installed in %s" % (loaded, prefix))
            checks.check(module.startswith(str(packages) + os.sep),
                         "imported %r, not the installed module" % module)
        checks.check(target.exists() and read(target) == expected,
                     "the output differs from the oracle")
        test_pip_install(checks, directory, library, version)
        test_wheel(checks, directory, build, version)
        test_source_install(checks, directory, library)
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
