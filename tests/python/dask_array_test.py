"""kestrovin.dask.emboss_array: a Dask array embossed block by block is
byte for byte the one call on the whole image.

- a 3,000 x 2,000 image in chunks of 257 x 311 (uneven, the last of each
  axis one pixel), on the threaded scheduler and on a local cluster of two
  worker processes (every server on 127.0.0.1, on free ports);
- chunkings that split the colour channels, and one chunk in all;
- the result keeps the chunks along H and W and is lazy;
- refused arrays say what to pass; without Dask, kestrovin.dask still
  imports and emboss_array names what to install.

Usage: dask_array_test.py PATH/TO/libkestrovin.so
"""
import logging
import os
import pathlib
import sys
import tempfile

import dask
import dask.array as da
import numpy as np

from processes import Processes
from python_support import Checks, image

ROOT = pathlib.Path(__file__).resolve().parents[2]
os.environ["KESTROVIN_LIBRARY"] = os.path.abspath(sys.argv[1])
# The workers of the local cluster import the module from the tree too.
os.environ["PYTHONPATH"] = os.pathsep.join(
    [str(ROOT / "python")] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
sys.path.insert(0, str(ROOT / "python"))
import kestrovin  # noqa: E402
import kestrovin.dask  # noqa: E402

checks = Checks()
check = checks.check
# The test's processes, all ended when main's block is left, however it is
# left (see support/processes.py).
processes = None

HEIGHT, WIDTH = 2000, 3000
# 257 x 311 chunks, the last of each axis a single row or column.
CHUNKS = ((257,) * 7 + (200, 1), (311,) * 9 + (200, 1), (3,))


def test_threads(rgb, expected):
    x = da.from_array(rgb, chunks=CHUNKS)
    result = kestrovin.dask.emboss_array(x)
    check(isinstance(result, da.Array) and result.chunks == x.chunks
          and result.dtype == np.uint8, "the result: %r" % (result,))
    computed = result.compute(scheduler="threads")
    check(computed.shape == rgb.shape and (computed == expected).all(),
          "threaded scheduler: differs from the one call")


def test_cluster(rgb, expected):
    from dask.distributed import Client, LocalCluster
    # The cluster's worker processes carry the block's marker: the nanny puts
    # these variables in the environment they are started with, so the
    # block's end, or its watchdog if the test is killed, ends any left.
    marked = {"distributed.nanny.pre-spawn-environ": {processes.marker: "1"}}
    with tempfile.TemporaryDirectory() as scratch, dask.config.set(marked), \
            LocalCluster(n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
                         scheduler_port=0, dashboard_address=None,
                         worker_dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR,
                         scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                         local_directory=scratch) as cluster, \
            Client(cluster, timeout=60) as client:
        x = da.from_array(rgb, chunks=CHUNKS)
        computed = client.compute(kestrovin.dask.emboss_array(x)).result(timeout=240)
        workers = client.scheduler_info()["workers"]
        check(all(address.startswith("tcp://127.0.0.1:") for address in workers),
              "workers not on the loopback: %s" % list(workers))
        check(len(workers) == 2, "%d workers, not 2" % len(workers))
    # The nanny left the marker in this process's environment too: what
    # starts after it is no longer the cluster's.
    os.environ.pop(processes.marker, None)
    check((computed == expected).all(), "local cluster: differs from the one call")


def test_chunkings(rgb, expected):
    """Channels split across chunks are rechunked to whole pixels."""
    small, small_expected = rgb[:301, :203], kestrovin.emboss_array(rgb[:301, :203])
    for name, chunks in [("channels one by one", (100, 64, 1)),
                         ("channels two and one", (77, 50, (2, 1))),
                         ("one chunk", (301, 203, 3)),
                         ("single pixels", (1, 203, 3))]:
        x = da.from_array(small, chunks=chunks)
        result = kestrovin.dask.emboss_array(x)
        computed = result.compute(scheduler="threads")
        check(result.chunks[:2] == x.chunks[:2] and result.chunks[2] == (3,)
              and (computed == small_expected).all(), "%s: differs from the one call" % name)


def test_refused():
    cases = [
        ("grey (H, W)", da.zeros((4, 5), dtype=np.uint8), ValueError, "(H, W, 3)"),
        ("(H, W, 4)", da.zeros((4, 5, 4), dtype=np.uint8), ValueError, "[:, :, :3]"),
        ("no rows", da.zeros((0, 5, 3), dtype=np.uint8), ValueError, "at least one pixel"),
        ("float", da.zeros((4, 5, 3), dtype=np.float64), TypeError, "uint8"),
        ("a NumPy array", np.zeros((4, 5, 3), np.uint8), TypeError, "kestrovin.emboss_array"),
    ]
    for name, argument, kind, words in cases:
        try:
            kestrovin.dask.emboss_array(argument)
            check(False, "%s: accepted" % name)
        except kind as error:
            check(words in str(error), "%s: %s" % (name, error))


def test_without_dask():
    code = ("import sys; sys.modules['dask'] = None\n"
            "import kestrovin.dask\n"
            "try:\n"
            "    kestrovin.dask.emboss_array(None)\n"
            "except ImportError as error:\n"
            "    print(error)\n")
    environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    done = processes.run([sys.executable, "-c", code], text=True, env=environment, timeout=60)
    check(done.returncode == 0 and "python3-dask" in done.stdout and "dask[array]" in done.stdout,
          "without Dask: exit %d, %r %r" % (done.returncode, done.stdout, done.stderr[-300:]))


def main():
    global processes
    rgb = image(25, height=HEIGHT, width=WIDTH)
    expected = kestrovin.emboss_array(rgb)
    # SIGTERM or SIGHUP raises Stopped in here, so the cluster's with-block
    # closes it before the block ends what is left.
    with Processes() as processes:
        with dask.config.set(scheduler="threads"):
            test_threads(rgb, expected)
            test_chunkings(rgb, expected)
        test_refused()
        test_without_dask()
        test_cluster(rgb, expected)
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
