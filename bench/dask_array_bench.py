#!/usr/bin/python3
"""A large image as a Dask array against one emboss() call on it as a file.

    /usr/bin/python3 bench/dask_array_bench.py [--size 20000] [--chunk 2000 ...]
                                               [--rounds 3] [--workers N]
                                               [--scratch /dev/shm] [--library PATH]

One random SIZE x SIZE image (1.2 GB at the default), stored twice in a
folder under SCRATCH (a tmpfs, so that no disk sets the pace): as a BMP
file and as an uncompressed zarr array of CHUNK x CHUNK x 3 chunks. Timed,
in interleaved rounds (the order rotating each round):

- emboss(): one call of the library, the BMP file into a new one;
- for each CHUNK, kestrovin.dask.emboss_array on da.from_zarr(input),
  stored with to_zarr into a new zarr array of the same chunks, on a
  LocalCluster of N worker processes of one thread (default: the CPU
  count), every server on 127.0.0.1; and the same on the threaded
  scheduler in this process, N threads;
- for the first CHUNK, the same on the cluster with the ring at the
  image's edges built by Dask (map_overlap's boundary "nearest") instead
  of left to the library.

The cluster is started once, before the rounds; each Dask time runs from
building the graph to the last chunk stored. Before any time is taken, an
untimed round checks that every way's output holds the same pixels, chunk
by chunk against the embossed BMP file. Medians, and each way's median
ratio to the single call in the same round. Needs python3-dask,
python3-distributed, python3-zarr and python3-numpy, and 6 x the image's
size in SCRATCH (6 GB at the default).
"""
import argparse
import logging
import os
import platform
import shutil
import statistics
import sys
import tempfile
import time

from bench_support import cpu_model, release_library

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))


def machine(workers):
    import dask
    import distributed
    import zarr
    model = cpu_model()
    return ("%s, %d CPUs, Linux %s, Python %s, Dask %s, distributed %s, zarr %s; %d workers; "
            "load %s" % (model, os.cpu_count(), platform.release(), platform.python_version(),
                         dask.__version__, distributed.__version__, zarr.__version__, workers,
                         " ".join("%.1f" % x for x in os.getloadavg())))


def make_inputs(folder, size, chunks):
    """The BMP file (top-down, so its rows are the arrays' rows) and one
    zarr array per chunk size, written a band of rows at a time."""
    import numpy as np
    import zarr
    stride = (size * 3 + 3) // 4 * 4
    bmp = os.path.join(folder, "in.bmp")
    header = (b"BM" + (54 + size * stride).to_bytes(4, "little") + bytes(4)
              + (54).to_bytes(4, "little") + (40).to_bytes(4, "little")
              + size.to_bytes(4, "little") + (-size).to_bytes(4, "little", signed=True)
              + (1).to_bytes(2, "little") + (24).to_bytes(2, "little") + bytes(24))
    stores = {chunk: zarr.open(os.path.join(folder, "in-%d.zarr" % chunk), mode="w",
                               shape=(size, size, 3), chunks=(chunk, chunk, 3), dtype="u1",
                               compressor=None) for chunk in chunks}
    rng = np.random.default_rng(1)
    band = 1
    for chunk in chunks:
        band = band * chunk // np.gcd(band, chunk)  # whole chunks of every size a band
    band = min(band, size)
    with open(bmp, "wb") as f:
        f.write(header)
        for top in range(0, size, band):
            rows = rng.integers(0, 256, size=(min(band, size - top), size, 3), dtype=np.uint8)
            padded = np.zeros((rows.shape[0], stride), np.uint8)
            padded[:, :size * 3] = rows.reshape(rows.shape[0], -1)
            f.write(padded.tobytes())
            for store in stores.values():
                store[top:top + rows.shape[0]] = rows
    return bmp, stride


def check(folder, size, stride, chunks):
    """Every zarr output holds the embossed BMP file's pixels."""
    import numpy as np
    import zarr
    rows = np.memmap(os.path.join(folder, "out.bmp"), np.uint8, "r", 54, (size, stride))
    for chunk in chunks:
        ways = ("cluster", "threads") + (("nearest",) if chunk == chunks[0] else ())
        for scheduler in ways:
            out = zarr.open(os.path.join(folder, "out-%s-%d.zarr" % (scheduler, chunk)), mode="r")
            for top in range(0, size, chunk):
                band = rows[top:top + chunk, :size * 3].reshape(-1, size, 3)
                if not (out[top:top + chunk] == band).all():
                    sys.exit("%s, chunks of %d: rows from %d differ from the single call"
                             % (scheduler, chunk, top))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=20000)
    parser.add_argument("--chunk", type=int, nargs="+", default=[2000])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--workers", type=int, default=os.cpu_count())
    parser.add_argument("--scratch", default="/dev/shm")
    parser.add_argument("--library")
    arguments = parser.parse_args()
    os.environ["KESTROVIN_LIBRARY"] = release_library(arguments.library)
    # The workers import the module from this tree too.
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [os.path.join(ROOT, "python")] + [p for p in os.environ.get("PYTHONPATH", "").split(
            os.pathsep) if p])
    import dask
    import dask.array as da
    import kestrovin
    import kestrovin.dask
    from dask.distributed import Client, LocalCluster

    size, chunks, workers = arguments.size, arguments.chunk, arguments.workers
    print(machine(workers))
    folder = tempfile.mkdtemp(prefix="kestrovin-dask-array-", dir=arguments.scratch)
    try:
        bmp, stride = make_inputs(folder, size, chunks)
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                          host="127.0.0.1", scheduler_port=0, dashboard_address=None,
                          worker_dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR,
                          scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                          local_directory=folder) as cluster, Client(cluster):

            def single():
                kestrovin.emboss(bmp, os.path.join(folder, "out.bmp"))

            def remove_single():  # each call writes a new file
                if os.path.exists(os.path.join(folder, "out.bmp")):
                    os.unlink(os.path.join(folder, "out.bmp"))

            def nearest(x):
                """The ring built by Dask at the image's edges too."""
                import numpy
                from kestrovin.dask._array import _emboss_block
                return x.map_overlap(_emboss_block, depth={0: 1, 1: 1, 2: 0},
                                     boundary={0: "nearest", 1: "nearest", 2: "none"},
                                     dtype=numpy.uint8, meta=numpy.empty((0, 0, 0), numpy.uint8))

            def dask_way(scheduler, chunk, emboss=kestrovin.dask.emboss_array):
                target = os.path.join(folder, "out-%s-%d.zarr" % (scheduler, chunk))

                def remove():
                    shutil.rmtree(target, ignore_errors=True)

                def run():
                    x = da.from_zarr(os.path.join(folder, "in-%d.zarr" % chunk))
                    result = emboss(x)
                    if scheduler != "threads":
                        result.to_zarr(target, compressor=None)
                    else:
                        with dask.config.set(scheduler="threads", num_workers=workers):
                            result.to_zarr(target, compressor=None)
                return remove, run

            # The client is dask's default scheduler while it is open.
            named = [("one emboss() call, file to file", (remove_single, single))]
            for chunk in chunks:
                named.append(("Dask array, chunks of %d, local cluster" % chunk,
                              dask_way("cluster", chunk)))
                if chunk == chunks[0]:
                    named.append(("the same, a ring of edge pixels built by Dask",
                                  dask_way("nearest", chunk, nearest)))
                named.append(("Dask array, chunks of %d, threaded scheduler" % chunk,
                              dask_way("threads", chunk)))
            for _, (remove, run) in named:
                remove()
                run()
            check(folder, size, stride, chunks)
            times = {name: [] for name, _ in named}
            ratios = {name: [] for name, _ in named}
            for round_number in range(arguments.rounds):
                shift = round_number % len(named)
                seconds = {}
                for name, (remove, run) in named[shift:] + named[:shift]:
                    remove()
                    start = time.perf_counter()
                    run()
                    seconds[name] = time.perf_counter() - start
                for name, _ in named:
                    times[name].append(seconds[name])
                    ratios[name].append(seconds[name] / seconds[named[0][0]])
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("\n%d x %d (%.2f GB), %d rounds; medians" % (size, size, size * stride / 1e9,
                                                      arguments.rounds))
    print("| way | s | / one call |")
    print("|---|---:|---:|")
    for name, _ in named:
        print("| %s | %.3f | %.2f x |" % (name, statistics.median(times[name]),
                                         statistics.median(ratios[name])))


if __name__ == "__main__":
    main()
