"""The module as installed: `cmake --install` into a new prefix, then, with
PREFIX/lib/python3/dist-packages on PYTHONPATH and no KESTROVIN_LIBRARY,
`import kestrovin` must load the library installed next to it (not the
build tree's, not the system's) and emboss a file to the oracle's bytes. No
compiled-code cache is installed.

Usage: python_install_test.py PATH/TO/cmake BUILD_DIR
"""
import os
import pathlib
import subprocess
import sys
import tempfile

from python_support import Checks, read, write_image

PROGRAM = """
import sys, kestrovin
print(kestrovin.library_path)
print(kestrovin.__file__)
kestrovin.emboss(sys.argv[1], sys.argv[2])
"""


def main():
    cmake, build = sys.argv[1], sys.argv[2]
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
        checks.check(done.returncode == 0 and len(lines) >= 2,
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
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
