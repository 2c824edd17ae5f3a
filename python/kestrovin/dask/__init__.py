"""Kestrovin on a Dask cluster.

    from dask.distributed import Client
    from kestrovin.dask import emboss_files

    result = emboss_files(["in/a.bmp", "sftp://host/data/*.bmp"], "out/",
                          client=Client("tcp://scheduler:8786"))
    for failure in result.failures:
        print(failure)      # in/b.bmp: Only 24-bit BMP files are supported (on tcp://...)

    image = dask.array.from_zarr("big.zarr")          # (H, W, 3) uint8, any chunks
    kestrovin.dask.emboss_array(image).to_zarr("big-embossed.zarr")

emboss_files embosses files in batches, one task a batch, with the files
where fsspec reaches them; `python3 -m kestrovin.dask --help` is the same as
a command. emboss_array embosses an image held as a Dask array, block by
block, exactly as one call on the whole image. Dask and distributed
(Debian: python3-dask python3-distributed) are needed only when a function
here runs (emboss_array needs Dask's array module and NumPy); fsspec only
for URLs.
"""
from ._array import emboss_array
from ._files import (DaskMissingError, EmbossResult, Failure, FileRecord, LostWorker,
                     NoWorkersError, UsageError, WorkersError, emboss_files)

__all__ = ["emboss_files", "emboss_array", "EmbossResult", "Failure", "FileRecord", "LostWorker",
           "UsageError", "DaskMissingError", "WorkersError", "NoWorkersError"]
