#!/usr/bin/env python3
"""Embosses a BMP file by calling the shared library through ctypes.

Usage: emboss.py [--library PATH] INPUT.bmp OUTPUT.bmp

The library is looked up by its usual name (libkestrovin.so.1, or
kestrovin.dll on Windows) unless --library names it. The exit status is 0
when the call returned KESTROVIN_OK (999), 1 otherwise.
"""
import argparse
import ctypes
import sys

KESTROVIN_OK = 999


def load_library(path=None):
    if path is None:
        path = "kestrovin.dll" if sys.platform == "win32" else "libkestrovin.so.1"
    library = ctypes.CDLL(path)
    # c_wchar_p is the platform's wchar_t: UTF-32 on Linux, UTF-16 on
    # Windows, as the library expects on each.
    library.Kestrovin.argtypes = [ctypes.c_wchar_p, ctypes.c_wchar_p]
    library.Kestrovin.restype = ctypes.c_int
    return library


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", help="path of the shared library")
    parser.add_argument("input")
    parser.add_argument("output")
    args = parser.parse_args()
    library = load_library(args.library)
    status = library.Kestrovin(args.input, args.output)
    return 0 if status == KESTROVIN_OK else 1


if __name__ == "__main__":
    sys.exit(main())
