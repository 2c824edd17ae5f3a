"""python3 -m kestrovin.dask: see kestrovin.dask._command."""
import sys

from ._command import main

sys.exit(main(prog="kestrovin.dask"))
