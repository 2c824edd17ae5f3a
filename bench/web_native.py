#!/usr/bin/python3
"""The native side of bench/web: Kestrovin called in this process through
ctypes, on files in a directory on disk, the output removed before each call
(a new output, as the WebAssembly side writes). Prints one JSON object:
{size: [milliseconds of each call]}, the library's lines sent to /dev/null.
  web_native.py LIBRARY DIRECTORY REPETITIONS INPUT...
"""
import ctypes
import json
import os
import sys
import time


def main():
    library, directory, repetitions = sys.argv[1], sys.argv[2], int(sys.argv[3])
    kestrovin = ctypes.CDLL(library)
    kestrovin.Kestrovin.argtypes = [ctypes.c_wchar_p, ctypes.c_wchar_p]
    kestrovin.Kestrovin.restype = ctypes.c_int
    output = os.path.join(directory, "native-out.bmp")
    saved = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    times = {}
    try:
        os.dup2(null, 1)
        for path in sys.argv[4:]:
            runs = []
            for _ in range(repetitions):
                if os.path.exists(output):
                    os.unlink(output)
                start = time.perf_counter()
                status = kestrovin.Kestrovin(path, output)
                runs.append((time.perf_counter() - start) * 1000)
                if status != 999:
                    raise SystemExit(f"{path}: status {status}")
            times[os.path.basename(path)] = runs
    finally:
        os.dup2(saved, 1)
    print(json.dumps(times))


main()
