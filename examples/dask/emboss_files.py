#!/usr/bin/env python3
"""Embosses BMP files on a Dask cluster: a thin command over kestrovin.dask.

Usage: emboss_files.py -o OUTDIR [--scheduler ADDRESS] [options] FILE...
       (emboss_files.py --help lists them; python3 -m kestrovin.dask is the same)

The kestrovin package is looked for first in this repository's python/
folder, then wherever Python finds it; the workers look for it at the same
path first.
"""
import os
import sys

# The module, and the cache of compiled code that Python would write next to
# it: the run writes nothing into the source tree but the outputs.
sys.dont_write_bytecode = True
MODULE_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "python")
if os.path.isdir(os.path.join(MODULE_DIR, "kestrovin")):
    sys.path.insert(0, MODULE_DIR)

try:
    from kestrovin.dask._command import main
except ImportError as error:
    text = " ".join(line.strip() for line in str(error).splitlines() if line.strip())
    print("emboss_files.py: cannot import kestrovin.dask: %s" % text, file=sys.stderr)
    sys.exit(2)

if __name__ == "__main__":
    sys.exit(main(prog="emboss_files.py"))
