"""Embossing on a Dask cluster: an image held as a Dask array.

    import dask.array as da
    import kestrovin.dask

    image = da.from_zarr("big.zarr")                    # (H, W, 3) uint8
    embossed = kestrovin.dask.emboss_array(image)       # lazy, as Dask arrays are
    embossed.to_zarr("big-embossed.zarr")

Dask is optional for the rest of kestrovin: this package needs dask with
its array module (Debian's python3-dask and python3-numpy; pip's
"dask[array]"), and distributed for a cluster.
"""
try:
    import dask.array  # noqa: F401  (what every function here needs)
except ImportError as error:
    raise ImportError("kestrovin.dask needs Dask and NumPy: install python3-dask and "
                      "python3-numpy (Debian), or dask[array] (pip); python3-distributed "
                      "or distributed for a cluster (%s)" % error, name="dask") from error

from ._array import emboss_array

__all__ = ["emboss_array"]
