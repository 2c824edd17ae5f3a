"""The kestrovin Python module (python/kestrovin) as a caller uses it.

- emboss() writes the oracle's bytes, for os.PathLike paths with names that
  are not ASCII, and returns None;
- a refused file, a missing input and a missing output directory raise
  KestrovinError naming both paths, with the operating system's reason where
  the library prints none, and leave no output;
- the library is found in the order documented, and when it can't be, the
  ImportError lists every place tried and names KESTROVIN_LIBRARY;
- emboss_many() with one bad file among good ones returns exactly that
  failure, and every good output is exact.

Usage: python_module_test.py PATH/TO/libkestrovin.so
"""
import errno
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

from python_support import SHORT_FILE, Checks, read, write_image

ROOT = pathlib.Path(__file__).resolve().parents[2]
LIBRARY = os.path.abspath(sys.argv[1])
os.environ["KESTROVIN_LIBRARY"] = LIBRARY
sys.path.insert(0, str(ROOT / "python"))
import kestrovin  # noqa: E402

checks = Checks()
check = checks.check


def leftovers(directory):
    return [name for name in os.listdir(directory) if name.startswith(".kestrovin-")]


def test_emboss(directory):
    source = directory / "r\u00e9sum\u00e9-\u65e5\u672c.bmp"
    target = directory / "\U0001F600 embossed.bmp"
    expected = write_image(source, seed=1)
    result = kestrovin.emboss(source, target)
    check(result is None, "emboss returned %r" % (result,))
    check(target.exists() and read(target) == expected, "emboss: output differs from the oracle")
    # str paths, and the output over the input itself.
    kestrovin.emboss(str(target), str(target))
    check(read(target) != expected and len(read(target)) == len(expected),
          "emboss onto its input: the file was not embossed again")


def test_failures(directory):
    short = directory / "short.bmp"
    short.write_bytes(SHORT_FILE)
    good = directory / "good.bmp"
    write_image(good, seed=2)
    missing_dir = directory / "no such directory"
    cases = [
        # name, input, output, errno, the path the reason names
        ("short file", short, directory / "out-short.bmp", None, None),
        ("missing input", directory / "missing.bmp", directory / "out-missing.bmp",
         errno.ENOENT, directory / "missing.bmp"),
        ("missing output directory", good, missing_dir / "out.bmp", errno.ENOENT, missing_dir),
        ("output directory is a file", good, short / "out.bmp", errno.ENOTDIR, short),
    ]
    for name, source, target, code, culprit in cases:
        try:
            kestrovin.emboss(source, target)
        except kestrovin.KestrovinError as error:
            check((error.input, error.output) == (str(source), str(target)),
                  "%s: the error names %r, %r" % (name, error.input, error.output))
            check(error.errno == code and error.filename == (culprit and str(culprit)),
                  "%s: errno %r, filename %r" % (name, error.errno, error.filename))
            message = str(error)
            check(str(source) in message and str(target) in message,
                  "%s: the message %r does not name the paths" % (name, message))
            if code is not None:
                check(error.strerror == os.strerror(code) and os.strerror(code) in message,
                      "%s: the message %r lacks the reason" % (name, message))
            else:
                check(error.strerror is None and error.reason is None,
                      "%s: a reason %r where the library printed its own" % (name, error.reason))
        else:
            check(False, "%s: no KestrovinError" % name)
        check(not target.exists(), "%s: an output was created" % name)
    check(not leftovers(directory), "failures left temporary files: %s" % leftovers(directory))
    check(read(short) == SHORT_FILE, "a refused input was changed")


def import_module(module_root, **settings):
    """Imports a copy of the module in a child, with only the given settings
    of the search's variables; returns (status, stdout, stderr)."""
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("KESTROVIN_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    environment.update(settings, PYTHONPATH=str(module_root))
    done = subprocess.run([sys.executable, "-c", "import kestrovin; print(kestrovin.library_path)"],
                          capture_output=True, text=True, env=environment, timeout=60)
    return done.returncode, done.stdout.strip(), done.stderr


def looked_in(stderr):
    """The places an ImportError lists, one per indented line after "Looked in:"."""
    lines = stderr.split("Looked in:\n", 1)[-1].splitlines()
    places = []
    for line in lines:
        if not line.startswith("  "):
            break
        places.append(line.strip())
    return places


def test_library_search(directory):
    # A copy of the source tree's layout: ROOT/python/kestrovin, ROOT/build/...
    tree = directory / "tree"
    shutil.copytree(ROOT / "python" / "kestrovin", tree / "python" / "kestrovin")
    release = tree / "build" / "release" / "libkestrovin.so.1"
    test = tree / "build" / "test" / "libkestrovin.so.1"

    status, out, err = import_module(tree / "python")
    if status == 0:
        # The system has a library installed: the search fell through to it.
        check(out == "libkestrovin.so.1", "nothing in the tree, yet it loaded %r" % out)
    else:
        places = looked_in(err)
        check("ImportError" in err and "KESTROVIN_LIBRARY" in err and len(places) == 3
              and places[0] == "%s: not found" % release and places[1] == "%s: not found" % test
              and places[2].startswith("libkestrovin.so.1 (the system"),
              "nothing found: the error does not list every place:\n" + err)

    test.parent.mkdir(parents=True)
    os.symlink(LIBRARY, test)
    status, out, err = import_module(tree / "python")
    check(status == 0 and out == str(test), "build/test only: loaded %r\n%s" % (out, err))
    release.parent.mkdir(parents=True)
    os.symlink(LIBRARY, release)
    status, out, err = import_module(tree / "python")
    check(status == 0 and out == str(release), "build/release first: loaded %r\n%s" % (out, err))

    # KESTROVIN_LIBRARY wins, and when it is wrong nothing else is tried.
    named = directory / "elsewhere.so"
    os.symlink(LIBRARY, named)
    status, out, err = import_module(tree / "python", KESTROVIN_LIBRARY=str(named))
    check(status == 0 and out == str(named), "KESTROVIN_LIBRARY set: loaded %r\n%s" % (out, err))
    not_a_library = directory / "not-a-library.so"
    not_a_library.write_bytes(SHORT_FILE)
    for wrong in (directory / "missing.so", not_a_library):
        status, out, err = import_module(tree / "python", KESTROVIN_LIBRARY=str(wrong))
        places = looked_in(err)
        check(status != 0 and "ImportError" in err and len(places) == 1
              and places[0].startswith("KESTROVIN_LIBRARY=%s: " % wrong),
              "wrong KESTROVIN_LIBRARY %s: status %d, loaded %r\n%s" % (wrong, status, out, err))


def test_emboss_many(directory):
    inputs = directory / "in"
    outputs = directory / "out"
    inputs.mkdir()
    outputs.mkdir()
    pairs, expected = [], {}
    for number in range(7):
        source = inputs / ("%d.bmp" % number)
        if number == 4:
            source.write_bytes(SHORT_FILE)
        else:
            expected[number] = write_image(source, seed=10 + number, height=5 + number)
        pairs.append((source, outputs / source.name))
    failures = kestrovin.emboss_many(pairs, workers=3)
    check(len(failures) == 1 and isinstance(failures[0], kestrovin.KestrovinError)
          and failures[0].input == str(pairs[4][0]) and failures[0].errno is None,
          "emboss_many: failures %r" % (failures,))
    for number, data in expected.items():
        check(read(pairs[number][1]) == data, "emboss_many: output %d differs" % number)
    check(sorted(os.listdir(outputs)) == sorted("%d.bmp" % n for n in expected),
          "emboss_many: the outputs are %s" % sorted(os.listdir(outputs)))
    good = [pair for number, pair in enumerate(pairs) if number != 4]
    check(kestrovin.emboss_many(good) == [], "emboss_many: good files gave failures")
    check(kestrovin.emboss_many([]) == [], "emboss_many: no files gave failures")


def main():
    with tempfile.TemporaryDirectory() as name:
        directory = pathlib.Path(name)
        for test in (test_emboss, test_failures, test_library_search, test_emboss_many):
            scratch = directory / test.__name__
            scratch.mkdir()
            test(scratch)
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
