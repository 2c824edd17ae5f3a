"""Why a file failed, told alike by the three ways in: the program, the Python
module and the Dask example (on a local cluster of one worker).

Usage: diagnosis_agreement_test.py PROGRAM LIBRARY EXAMPLE

Each case is an input the three are given the same way (the Dask example
writes into a directory under the input's own name). The program's line on
standard error is "kestrovin: " and the module's message; the Dask example's
failure line carries the module's reason. A directory given to the Dask
example is a usage error instead, said in one line before any cluster
starts (it walks folders only when asked).
"""
import os
import pathlib
import re
import sys
import tempfile

from processes import Processes
from python_support import SHORT_FILE, Checks, write_image

PROGRAM, LIBRARY, EXAMPLE = sys.argv[1:4]
ROOT = pathlib.Path(__file__).resolve().parents[2]
os.environ["KESTROVIN_LIBRARY"] = LIBRARY
sys.path.insert(0, str(ROOT / "python"))
import kestrovin  # noqa: E402

# The program brings its own sanitizer runtime, if any: none is preloaded for it.
PROGRAM_ENVIRONMENT = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}

checks = Checks()
check = checks.check
# The test's processes, each in a session of its own, all ended when main's
# block is left, however it is left (see support/processes.py).
processes = None

# name, how the input is made, what the module's message must be ({F} the
# input, {O} the output).
CASES = [
    ("a missing input", None, "cannot open '{F}': No such file or directory"),
    ("a directory as input", "directory", "cannot open '{F}': Is a directory"),
    ("a refused file (32 bits a pixel)", "p32", "'{F}': Only 24-bit BMP files are supported"),
    ("a file shorter than its header", "short", "'{F}': Cannot read BMP file header"),
    # The output a link to /dev/full: the write's own errno, after the line.
    ("a full device as output", "full",
     "'{F}': Cannot write {ROW}\ncannot write '{O}': No space left on device"),
]


def make_input(path, kind):
    if kind == "directory":
        path.mkdir()
    elif kind == "short":
        path.write_bytes(SHORT_FILE)
    elif kind == "full":
        write_image(path, seed=4, height=40, width=41)
    elif kind == "p32":
        write_image(path, seed=3)
        data = bytearray(path.read_bytes())
        data[28:30] = (32).to_bytes(2, "little")  # biBitCount
        path.write_bytes(bytes(data))


def dask_reasons(directory, inputs):
    """The Dask example's reason for each input that failed."""
    environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    done = processes.run(
        [sys.executable, EXAMPLE, "-o", str(directory / "dask-out"), "--workers", "1",
         "--no-progress"] + [str(path) for path in inputs],
        text=True, timeout=120, env=environment)
    check(done.returncode == 1, "the Dask example exits %d: %s" % (done.returncode, done.stderr))
    reasons = {}
    for line in (done.stdout + done.stderr).splitlines():
        found = re.match(r"failed: (.*?): (.*) \(on [a-z]+://[^)]*\)(, \d+ attempts)?$", line)
        if found:
            reasons[found.group(1)] = found.group(2)
    return reasons


def main():
    global processes
    with tempfile.TemporaryDirectory() as scratch, Processes() as processes:
        directory = pathlib.Path(scratch)
        inputs = []
        for index, (name, kind, _) in enumerate(CASES):
            path = directory / ("case%d.bmp" % index)
            make_input(path, kind)
            inputs.append(path)
        (directory / "dask-out").mkdir()
        for (_, kind, _), path in zip(CASES, inputs):
            if kind == "full":
                os.symlink("/dev/full", directory / "dask-out" / path.name)
                os.symlink("/dev/full", directory / ("out-" + path.name))
        folders = [path for path in inputs if path.is_dir()]
        reasons = dask_reasons(directory, [path for path in inputs if path not in folders])
        for folder in folders:
            refused = processes.run([sys.executable, EXAMPLE, "-o", str(directory / "dask-out"),
                                     str(folder)], text=True, timeout=60)
            check(refused.returncode == 2 and refused.stderr.count("\n") == 1
                  and str(folder) in refused.stderr,
                  "the Dask example given a folder: exit %d, %r"
                  % (refused.returncode, refused.stderr))
        for (name, kind, template), path in zip(CASES, inputs):
            output = directory / ("out-" + path.name)
            message = template.replace("{F}", str(path)).replace("{O}", str(output))
            said = processes.run([PROGRAM, str(path), str(output)], text=True, timeout=60,
                                 env=PROGRAM_ENVIRONMENT)
            if "{ROW}" in message:  # where the write stopped: the program's word for it
                found = re.search(r"Cannot write ([^\n]*)", said.stderr)
                message = message.replace("{ROW}", found.group(1) if found else "?")
            program_said = said.stderr.replace("\nkestrovin: ", "\n")
            check(said.returncode == 1 and program_said == "kestrovin: %s\n" % message,
                  "%s: the program says %r" % (name, said.stderr))
            try:
                kestrovin.emboss(path, output)
                check(False, "%s: the module raised nothing" % name)
                continue
            except kestrovin.KestrovinError as error:
                check(str(error) == message, "%s: the module says %r" % (name, str(error)))
                reason = error.reason
            # The reason ends the message; a failed write's joins its two lines.
            joined = message.replace("\ncannot write '%s'" % output, "")
            check(joined.endswith(": " + reason), "%s: the reason %r ends no message" % (name, reason))
            # A folder's reason on a worker: dask_files_test.
            check(path in folders or reasons.get(str(path)) == reason,
                  "%s: the Dask example says %r, not %r" % (name, reasons.get(str(path)), reason))
            check(kind == "full" or not output.exists(), "%s: an output appeared" % name)
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
