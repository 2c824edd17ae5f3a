"""The module as installed, both ways:

- `cmake --install` into a new prefix, then, with PREFIX/lib/python3/
  dist-packages on PYTHONPATH and no KESTROVIN_LIBRARY, `import kestrovin`
  must load the library installed next to it (not the build tree's, not the
  system's) and emboss a file to the oracle's bytes. No compiled-code cache
  is installed.
- `pip install --no-build-isolation ./python` into a new virtual environment
  (Debian's setuptools and wheel, no network), then the venv's python
  imports the installed module, reports the project's version, and embosses
  with the library KESTROVIN_LIBRARY names and with the one the system's
  search path finds.

Usage: python_install_test.py PATH/TO/cmake BUILD_DIR PATH/TO/libkestrovin.so VERSION
"""
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tempfile

from python_support import Checks, read, write_image

PROGRAM = """
import sys, kestrovin
print(kestrovin.library_path)
print(kestrovin.__file__)
print(kestrovin.__version__)
kestrovin.emboss(sys.argv[1], sys.argv[2])
"""
ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_pip_install(checks, directory, library, version):
    # A copy, so that the build leaves nothing in the source tree.
    source_tree = directory / "source"
    shutil.copytree(ROOT / "python", source_tree,
                    ignore=shutil.ignore_patterns("__pycache__", "*.egg-info", "build"))
    venv = directory / "venv"
    # --system-site-packages: the build's setuptools and wheel are Debian's.
    done = subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)],
                          capture_output=True, text=True, timeout=300)
    if not checks.check(done.returncode == 0, "python3 -m venv: %s" % done.stderr):
        return
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("KESTROVIN_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    environment.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_CACHE_DIR="1")
    python = str(venv / "bin" / "python")
    done = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", str(source_tree)],
                          cwd=directory, env=environment, capture_output=True, text=True,
                          timeout=300)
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
        done = subprocess.run([python, "-c", PROGRAM, str(source), str(target)], cwd=directory,
                              env=dict(environment, **settings), capture_output=True, text=True,
                              timeout=60)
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


def main():
    cmake, build, library, version = sys.argv[1:5]
    library = os.path.abspath(library)
    checks = Checks()
    with tempfile.TemporaryDirectory() as name:
        directory = pathlib.Path(name)
        prefix = directory / "prefix"
        done = subprocess.run([cmake, "--install", build, "--prefix", str(prefix)],
                              capture_output=True, text=True, timeout=120)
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
        done = subprocess.run([sys.executable, "-c", PROGRAM, str(source), str(target)],
                              cwd=directory, env=environment, capture_output=True, text=True,
                              timeout=60)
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
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
