"""The functions that the client hands to Dask.

Dask sends these by value (cloudpickle), not by name, so that a worker can
run them before it has the kestrovin package on its path: each puts the
folder that the client imported kestrovin from at the front of the worker's
sys.path when that folder exists there (a source tree checked out at the
same path everywhere), then calls kestrovin.dask._worker as the worker's
Python finds it. They write no compiled code beside the module.
"""


def _worker(module_folder):
    import importlib
    import os
    import sys
    sys.dont_write_bytecode = True
    if module_folder and os.path.isdir(module_folder) and module_folder not in sys.path:
        sys.path.insert(0, module_folder)
    return importlib.import_module("kestrovin.dask._worker")


def check_worker(module_folder, protocols):
    """None when this worker can emboss, else why not, in one line."""
    try:
        worker = _worker(module_folder)
    except Exception as error:
        text = "%s: %s" % (type(error).__name__, error)
        return " ".join(line.strip() for line in text.splitlines() if line.strip())
    return worker.check(protocols)


def emboss_batch(batch, module_folder, settings):
    return _worker(module_folder).emboss_batch(batch, settings)


def emboss_again(job, module_folder, settings):
    return _worker(module_folder).emboss_again(job, settings)
