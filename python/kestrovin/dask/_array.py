"""kestrovin.dask.emboss_array: a Dask array of any size, embossed block
by block.

Each block is embossed by one call of the library with a ring of one pixel
from its neighbours around it (the kernel reaches one pixel each way), and
the ring is then cut off, so every pixel is computed from the same nine
pixels as in one call on the whole image. A block at the image's edge has
no ring on that side, and the library repeats its edge pixels there, as it
does for the whole image. The result is therefore byte for byte the one
call's.
"""
from __future__ import annotations

from typing import TYPE_CHECKING

from ._files import DaskMissingError

if TYPE_CHECKING:
    import dask.array
    import numpy


def _emboss_block(block: "numpy.ndarray") -> "numpy.ndarray":
    from .. import emboss_array as emboss_block_array  # on the worker, at run time
    return emboss_block_array(block)


def emboss_array(x: "dask.array.Array") -> "dask.array.Array":
    """Embosses an (H, W, 3) uint8 Dask array; returns a Dask array.

    The result has x's shape and its chunks along H and W, and holds, byte
    for byte, what kestrovin.emboss_array gives for the whole image at once
    (see its docstring: each channel alone, so RGB and BGR alike). Nothing is
    computed until the result is (compute(), to_zarr(), store()...), on
    whatever scheduler is in use: threads, processes or a distributed
    cluster, whose workers must be able to import kestrovin and load its
    library. Each block is embossed with a one-pixel overlap from its
    neighbours (map_overlap; the image's edge pixels repeated beyond it); an
    array whose colour channels are split across chunks is first rechunked
    to hold whole pixels.

    Raises:
        DaskMissingError: Dask or NumPy is not installed (an ImportError
            that names the packages).
        TypeError: x is not a Dask array, or its dtype is not uint8.
        ValueError: x is not (H, W, 3), or holds no pixel.
    """
    try:
        import dask.array as da
        import numpy
    except ImportError as error:
        raise DaskMissingError("kestrovin.dask.emboss_array needs Dask and NumPy: install "
                               "python3-dask and python3-numpy (Debian), or dask[array] (pip) "
                               "(%s)" % error) from None

    if not isinstance(x, da.Array):
        raise TypeError("kestrovin.dask.emboss_array takes a dask.array.Array, not %s; "
                        "kestrovin.emboss_array takes a NumPy array" % type(x).__name__)
    if x.dtype != numpy.uint8:
        raise TypeError("kestrovin.dask.emboss_array takes an array of dtype uint8, not %s; "
                        "convert it with x.astype(numpy.uint8) if its values are 0-255"
                        % x.dtype)
    if x.ndim != 3 or x.shape[2] != 3:
        hint = ""
        if x.ndim == 2:
            hint = "; stack a grey image as da.stack([x, x, x], axis=2) to emboss it as colour"
        elif x.ndim == 3 and x.shape[2] == 4:
            hint = "; pass x[:, :, :3] to emboss the colour channels (alpha is not embossed)"
        raise ValueError("kestrovin.dask.emboss_array takes an (H, W, 3) array, not one of "
                         "shape %s%s" % (x.shape, hint))
    if x.shape[0] == 0 or x.shape[1] == 0:
        raise ValueError("kestrovin.dask.emboss_array takes an image of at least one pixel, "
                         "not one of shape %s" % (x.shape,))
    if len(x.chunks[2]) > 1:
        x = x.rechunk({2: 3})
    # No ring at the image's edges (boundary "none"): there the library
    # repeats the edge pixels itself, as a ring of "nearest" would, and the
    # graph has no tasks to build one (a third less time on a 20,000 x
    # 20,000 image in blocks of 2,000 x 2,000).
    return x.map_overlap(_emboss_block, depth={0: 1, 1: 1, 2: 0}, boundary="none",
                         trim=True, dtype=numpy.uint8,
                         meta=numpy.empty((0, 0, 0), numpy.uint8))
