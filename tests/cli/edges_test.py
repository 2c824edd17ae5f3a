"""The edges of a run of the kestrovin program: standard descriptors closed
at the start, standard output that can't be written or has no name, a
one-file run stopped while it waits for a FIFO's reader, a batch whose
output directory refuses files, and a replaced output's group.

Every run is in a session of its own with a deadline; a run past it is
ended with its whole group and fails its check. Whatever the test started
ends with it, however it ends (see support/processes.py).
Usage: edges_test.py PATH/TO/kestrovin SOURCE_DIR
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from processes import Processes

program, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
DEADLINE = 20  # seconds; a run that takes longer hangs
results = []


def check(name, ok, detail=""):
    results.append(ok)
    print("%s %s%s" % ("ok  " if ok else "FAIL", name, "" if ok else "  (%s)" % detail))


def run(command, **options):
    """Runs a shell command line in its own session; (status, stdout, stderr),
    status None when it passed the deadline and was ended with its group."""
    try:
        done = processes.run(["bash", "-c", command, program], timeout=DEADLINE, **options)
        return done.returncode, done.stdout, done.stderr.decode(errors="replace")
    except subprocess.TimeoutExpired as late:
        return None, late.output or b"", (late.stderr or b"").decode(errors="replace")


def read(path):
    with open(path, "rb") as f:
        return f.read()


# The test's processes, each in a session of its own, all ended when the
# block is left.
with Processes() as processes:
    work = tempfile.mkdtemp()
    os.chdir(work)
    os.chmod(work, 0o755)
    with open(os.path.join(source, "samples", "sample.bmp"), "rb") as f:
        image = f.read()
    with open("in.bmp", "wb") as f:
        f.write(image)
    processes.run([program, "in.bmp", "expected.bmp"], stdout=subprocess.DEVNULL,
                  timeout=DEADLINE).check_returncode()
    expected = read("expected.bmp")

    # Descriptors 0, 1 and 2 closed in turn, for each form. Each run either
    # succeeds or fails with its line; none hangs.
    forms = {
        "one file": ('"$0" in.bmp out.bmp', "out.bmp"),
        "- -": ('"$0" - - <in.bmp >out.bmp', "out.bmp"),
        "-o DIR": ('"$0" -o dir in.bmp', "dir/in.bmp"),
    }
    # What each run ends with: (status, its stderr's last line, or None for
    # no line at all, and whether the output is the image).
    outcomes = {
        ("one file", 0): (0, None, True), ("one file", 1): (0, None, True),
        ("one file", 2): (0, None, True),
        ("- -", 0): (1, "kestrovin: standard input: Cannot read BMP file header", False),
        ("- -", 1): (1, "kestrovin: write error: Bad file descriptor", False),
        ("- -", 2): (0, None, True),
        ("-o DIR", 0): (0, "kestrovin: 1 embossed, 0 failed, 1 file", True),
        ("-o DIR", 1): (0, "kestrovin: 1 embossed, 0 failed, 1 file", True),
        ("-o DIR", 2): (0, None, True),
    }
    os.mkdir("dir")
    for (form, fd), (want_status, want_line, want_image) in outcomes.items():
        command, output = forms[form]
        for stale in (output, "out.bmp"):
            if os.path.exists(stale):
                os.unlink(stale)
        # The closing comes last, so that a redirection of the form to that
        # descriptor is undone: it is closed when the program starts.
        status, out, err = run("exec %s %d>&-" % (command, fd))
        name = "descriptor %d closed, %s" % (fd, form)
        last = err.splitlines()[-1] if err.splitlines() else None
        line_ok = last is None if want_line is None else (last or "").startswith(want_line)
        check(name + ": exits %d in time with its line" % want_status,
              status == want_status and line_ok, "status %r, stderr %r" % (status, err))
        has_image = os.path.exists(output) and read(output) == expected
        check(name + ": " + ("the image exact" if want_image else "no image"),
              has_image == want_image or (not want_image and not os.path.exists(output)
                                          or not want_image and read(output) == b""))

    # Standard output that takes nothing: every write to it is an error,
    # named, with its reason; the image on a device names the device.
    full_cases = [
        ("--help", '"$0" --help >/dev/full', "kestrovin: write error: No space left on device"),
        ("--version", '"$0" --version >/dev/full',
         "kestrovin: write error: No space left on device"),
        ("the progress lines", '"$0" in.bmp full-lines.bmp >/dev/full',
         "kestrovin: write error: No space left on device"),
        ("-v progress", 'mkdir -p vdir && "$0" -v -o vdir in.bmp >/dev/full',
         "kestrovin: write error: No space left on device"),
        ("the image on -", '"$0" - - <in.bmp >/dev/full',
         "kestrovin: write error: No space left on device"),
        ("the output file", '"$0" -q in.bmp /dev/full',
         "kestrovin: cannot write '/dev/full': No space left on device"),
    ]
    for what, command, line in full_cases:
        status, out, err = run(command)
        check("/dev/full for %s: exit 1 and %r" % (what, line),
              status == 1 and err.splitlines()[-1:] == [line], "status %r, stderr %r" % (status, err))
    status, out, err = run('"$0" -q in.bmp /dev/full')
    check("/dev/full as the output file: the library's line names the input first",
          err.splitlines()[:1] == ["kestrovin: 'in.bmp': Cannot write pixel data at row 200"]
          or err.startswith("kestrovin: 'in.bmp': Cannot write "), err)

    # Standard output a file with no name: the image goes into it, and no
    # other file appears.
    before = sorted(os.listdir("."))
    unnamed = os.open(".", os.O_TMPFILE | os.O_RDWR, 0o600)
    status, _, err = run('"$0" in.bmp -', stdout=unnamed)
    os.lseek(unnamed, 0, os.SEEK_SET)
    written = b""
    while True:
        piece = os.read(unnamed, 1 << 20)
        if not piece:
            break
        written += piece
    os.close(unnamed)
    check("stdout an unnamed file: exit 0, the image exact in it",
          status == 0 and written == expected, "status %r, %d bytes, %r" % (status, len(written), err))
    check("stdout an unnamed file: no other file appears", sorted(os.listdir(".")) == before,
          sorted(set(os.listdir(".")) - set(before)))

    # One signal stops a one-file run waiting for a FIFO's reader: 128 + its
    # number, nothing left in the folder.
    for number, name in ((signal.SIGINT, "SIGINT"), (signal.SIGTERM, "SIGTERM")):
        folder = tempfile.mkdtemp(dir=work)
        fifo = os.path.join(folder, "fifo.bmp")
        os.mkfifo(fifo)
        process = processes.start([program, "in.bmp", fifo], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        try:
            # Waiting: the progress line of the input is out, the FIFO not open.
            first = process.stdout.readline()
            time.sleep(0.2)
            process.send_signal(number)
            try:
                status = process.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                status = None
        finally:
            processes.stop(process)
            process.stdout.close()
            process.stderr.close()
        check("one %s to a run waiting for a FIFO's reader: exit %d" % (name, 128 + number),
              first.startswith(b"Input image") and status == 128 + number, "status %r" % status)
        check("one %s: nothing but the FIFO in its folder" % name, os.listdir(folder) == ["fifo.bmp"],
              os.listdir(folder))

    # A batch into a directory its user can't write: one line about the
    # directory, every file not started, exit 1.
    if os.getuid() == 0:
        inputs = os.path.join(work, "many")
        os.mkdir(inputs)
        for n in range(50):
            with open(os.path.join(inputs, "f%02d.bmp" % n), "wb") as f:
                f.write(image)
        os.mkdir("ro")
        os.chmod("ro", 0o555)
        # nobody runs a copy of the program and its library from the work
        # folder, opened to it: the tree may lie in a folder nobody can't enter.
        os.chmod(work, 0o755)
        os.mkdir("bin", 0o755)
        os.chmod("bin", 0o755)  # whatever the umask
        for name in (program, os.path.join(os.path.dirname(program), "libkestrovin.so.1")):
            os.chmod(shutil.copy(name, "bin"), 0o755)
        status, out, err = run('cd "%s" && LD_LIBRARY_PATH="$PWD/bin" exec setpriv --reuid=65534 '
                               '--regid=65534 --clear-groups -- bin/kestrovin -o ro many/*.bmp' % work)
        lines = err.splitlines()
        check("a batch of 50 into an unwritable directory: exit 1, two lines",
              status == 1 and len(lines) == 2, "status %r, %r" % (status, err[:500]))
        check("... the directory named once, with the reason",
              lines[:1] == ["kestrovin: cannot use 'ro' as the output directory: Permission denied"],
              lines[:1])
        check("... the summary: 50 not started",
              len(lines) == 2 and lines[1].startswith("kestrovin: 0 embossed, 0 failed, 50 not started, "
                                                      "50 files"), lines[1:])
        check("... no file made", os.listdir("ro") == [], os.listdir("ro"))

        # A directory that takes the first file's name but not its bytes (a
        # full file system): that file's lines, one line that the directory
        # takes no more, the rest not started.
        status, _, err = run("mkdir -p full && exec unshare -m sh -c 'mount -t tmpfs -o size=64k "
                             "kestrovin-full full && exec \"$0\" -j 2 -o full many/*.bmp' \"$0\"")
        lines = err.splitlines()
        if status != 1 and "mount" in err and not err.startswith("kestrovin"):
            print("skip the full directory: a small file system can't be mounted here")
        else:
            summary = lines[-1] if lines else ""
            counts = summary.split(", ")
            check("a batch into a full directory: exit 1, the directory named once",
                  status == 1 and
                  [line for line in lines if "takes no more files" in line]
                  == ["kestrovin: 'full' takes no more files: no other file is started"],
                  err[-600:])
            check("... the first failure says why: No space left on device",
                  any(line.endswith(": No space left on device") for line in lines[:3]), lines[:3])
            not_started = [part for part in counts if part.endswith(" not started")]
            check("... at most the files in hand tried, the rest not started",
                  len(not_started) == 1 and int(not_started[0].split()[0]) >= 50 - 2 * 3
                  and len(lines) <= 2 * 2 + 2, summary)
        os.rmdir("full") if os.path.isdir("full") else None

        # A replaced output keeps its group, as it keeps its mode and owner.
        with open("grouped.bmp", "wb") as f:
            f.write(b"old")
        os.chown("grouped.bmp", 65534, 65534)
        os.chmod("grouped.bmp", 0o640)
        processes.run([program, "-q", "in.bmp", "grouped.bmp"],
                      timeout=DEADLINE).check_returncode()
        info = os.stat("grouped.bmp")
        check("a replaced output keeps its owner, group and mode",
              (info.st_uid, info.st_gid, info.st_mode & 0o7777) == (65534, 65534, 0o640)
              and read("grouped.bmp") == expected, (info.st_uid, info.st_gid, oct(info.st_mode)))
    else:
        print("skip the unwritable directory and the group: they need root")

    processes.run(["rm", "-rf", work], timeout=120)
    print("%d passed, %d failed" % (results.count(True), results.count(False)))
    sys.exit(0 if all(results) else 1)
