"""Kestrovin on a Dask cluster.

    from dask.distributed import Client
    from kestrovin.dask import emboss_files

    result = emboss_files(["in/a.bmp", "sftp://host/data/*.bmp"], "out/",
                          client=Client("tcp://scheduler:8786"))
    for failure in result.failures:
        print(failure)      # in/b.bmp: Only 24-bit BMP files are supported (on tcp://...)

emboss_files embosses files in batches, one task a batch, with the files
where fsspec reaches them; `python3 -m kestrovin.dask --help` is the same as
a command. Dask and distributed (Debian: python3-dask python3-distributed)
are needed only when a function here runs; fsspec only for URLs.
"""
from ._files import (DaskMissingError, EmbossResult, Failure, FileRecord, LostWorker,
                     NoWorkersError, UsageError, WorkersError, emboss_files)

__all__ = ["emboss_files", "EmbossResult", "Failure", "FileRecord", "LostWorker",
           "UsageError", "DaskMissingError", "WorkersError", "NoWorkersError"]
